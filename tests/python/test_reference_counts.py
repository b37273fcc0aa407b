"""Reference counts stay balanced: repeating a conversion leaves no objects
behind. Each test runs its loop twice and compares the memory the second run
leaves allocated (Python objects through tracemalloc, Arrow buffers through
pyarrow's pool) with what the first left: a single leaked object per call
would add far more than the allowance."""

import gc
import os
import sys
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


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_a_long_loop_of_searches_and_adds_does_not_grow(tmp_path):
    # 100,000 rounds of a search (answer objects built and dropped) and an add
    # (documents converted, handed to the engine); a leaked object per round
    # shows as 100,000 interpreter blocks, a leaked engine answer as
    # megabytes of resident memory. Real documents are added only every
    # 10,000 rounds (each writes a segment), so the table itself barely grows.
    import _quivra_sdk

    db = _quivra_sdk.Database(str(tmp_path / "db"))
    table = db.create_table("docs")
    table.add([{"text": f"fox number {i} jumps", "tag": "a" if i % 2 else "b"} for i in range(6)])
    docs = [{"text": "x", "n": 1, "f": 0.5, "embedding": [1.0, 2.0]}, "y"]

    def round_of(i):
        r = table.search("fox jumps", top_k=3, k1=1.1)
        r.to_pandas(), r.snippets, r.explain()
        table.add([])
        try:
            table.add(["z", 5])
        except TypeError:
            pass
        if i % 10_000 == 0:
            table.add(docs)

    for i in range(2000):  # warm up caches and allocator pools
        round_of(i + 1)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    for i in range(100_000):
        round_of(i)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 2_000
    assert rss_bytes() - rss < 16 * 1024 * 1024
