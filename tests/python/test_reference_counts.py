"""Reference counts stay balanced: repeating a conversion leaves no objects
behind. Each test runs its loop twice and compares the memory the second run
leaves allocated (Python objects through tracemalloc, Arrow buffers through
pyarrow's pool) with what the first left: a single leaked object per call
would add far more than the allowance."""

import gc
import tracemalloc

import numpy as np
import pyarrow as pa
import pytest

ROUNDS = 2000
ALLOWANCE = 32 * 1024  # bytes; one leaked float per call would be about 64 KB


def growth_of_second_round(run):
    gc.collect()
    tracemalloc.start()
    try:
        run()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        run()
        gc.collect()
        second = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return second - first


def documents_round(probe):
    docs = [
        "plain",
        {"text": "t", "n": 2**70, "f": 0.5, "flag": True, "embedding": [1.0, 2.0], "sparse": {"a": 1.0}},
        {"text": "u", "vector": np.ones(8, dtype=np.float32), "skip": None},
    ]
    for _ in range(ROUNDS):
        probe.add(docs)


def refused_documents_round(probe):
    for _ in range(ROUNDS):
        for docs in (["a", 5], [{"body": 1}], [{"text": "t", "embedding": [float("nan")]}]):
            with pytest.raises((TypeError, ValueError)):
                probe.add(docs)


def search_arguments_round(probe):
    for _ in range(ROUNDS):
        probe.search("q", top_k=3, query_vector=[0.5, 1.5], facets=["a"], boosts={"a": 2.0}, decay=("d", 1.0))
        with pytest.raises(TypeError):
            probe.search("q", explain=1)


def results_round(probe):
    line = (
        '{"query":"q","strategy":null,"tier1":[[],[],[],[],0],"tier2":[[],[],[],[],0],'
        '"tier3":[[],[],[],[],0],"final_ids":[1],"total_latency_ms":0.5}'
    )
    for _ in range(ROUNDS):
        r = probe.table_search_results([1, 2], [0.5, 0.25], facets=[("g", [("x", 1)])], snippets=["s"], provenance=line)
        r.to_pandas(), r.facets, r.snippets, r.provenance, r.provenance_dict, r.explain()
        a = probe.analytics_results(["a", "b"], ["x|y"], ["n"], [[1.0]])
        a.to_polars()


@pytest.mark.parametrize(
    "round_of", [documents_round, refused_documents_round, search_arguments_round, results_round]
)
def test_repeated_calls_leave_no_python_objects(probe, round_of):
    assert growth_of_second_round(lambda: round_of(probe)) < ALLOWANCE


def test_arrow_streams_are_released(probe):
    def run():
        for _ in range(50):
            table = pa.table({"text": ["a"] * 100, "embedding": [np.ones(16)] * 100})
            probe.add_arrow(table)
            del table

    gc.collect()
    before = pa.total_allocated_bytes()
    run()
    gc.collect()
    assert pa.total_allocated_bytes() == before
