"""Dense search of documents loaded through bulk ingest: every dense route
(a dense search, a VECTOR SEARCH, the dense half of a hybrid search) finds
the bulk-loaded embeddings, from each kind of input, with and without
compaction at the finish, before and after a reopen with reload on and off.
Answers are held against the exact top 10 computed by brute force."""

import numpy as np
import pyarrow as pa
import pytest

import _quivra_sdk
from dense_helpers import search_ids, sql_ids

N = 3000
DIM = 32
BATCHES = 3
QUERIES = 6
TOP = 10


def corpus():
    rng = np.random.default_rng(30)
    vectors = rng.standard_normal((N, DIM)).astype(np.float32)
    queries = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    return vectors, queries


VECTORS, QUERY_VECTORS = corpus()


def text_of(i):
    return f"document {i} shared word{i % 7}"


def batch_rows(lo, hi):
    return range(lo, hi)


def as_dicts(lo, hi):
    return [{"text": text_of(i), "embedding": VECTORS[i].tolist()} for i in batch_rows(lo, hi)]


def as_arrow(item_type):
    def make(lo, hi):
        values = [VECTORS[i].astype(np.float64 if item_type == pa.float64() else np.float32).tolist()
                  for i in batch_rows(lo, hi)]
        return pa.table({
            "text": [text_of(i) for i in batch_rows(lo, hi)],
            "embedding": pa.array(values, type=pa.list_(item_type)),
        })
    return make


def as_polars(lo, hi):
    pl = pytest.importorskip("polars")
    return pl.DataFrame({
        "text": [text_of(i) for i in batch_rows(lo, hi)],
        "embedding": [VECTORS[i].tolist() for i in batch_rows(lo, hi)],
    })


SOURCES = {
    "dicts": ("add", as_dicts),
    "arrow_f32": ("add_arrow", as_arrow(pa.float32())),
    "arrow_f64": ("add_arrow", as_arrow(pa.float64())),
    "polars": ("add_arrow", as_polars),
}


def bulk_load(db, source, compact):
    method, make = SOURCES[source]
    table = db.create_table("t")
    db.begin_bulk_ingest("t")
    step = N // BATCHES
    for lo in range(0, N, step):
        assert getattr(table, method)(make(lo, min(N, lo + step))) == min(N, lo + step) - lo
    db.finish_bulk_ingest("t", compact=compact)
    return table


def exact_top(vectors, query, deleted=()):
    scores = vectors @ query
    scores[list(deleted)] = -np.inf
    return set(np.argsort(-scores, kind="stable")[:TOP].tolist())


def recall(found, query, vectors=VECTORS, deleted=()):
    return len(set(found) & exact_top(vectors, query, deleted)) / TOP


# "shared" is in every text, so the hybrid search's segment BM25 fan-out
# answers and the dense rows must come back through the fusion.
ROUTES = {"dense": search_ids("dense", TOP), "sql": sql_ids(TOP), "hybrid": search_ids("hybrid", TOP, "shared")}


def assert_every_route_finds(db, vectors=VECTORS):
    for route, search in ROUTES.items():
        recalls = [recall(search(db, q), q, vectors) for q in QUERY_VECTORS]
        assert min(recalls) >= 0.9, (route, recalls)


@pytest.mark.parametrize("compact", [False, True], ids=["finish", "finish_compact"])
@pytest.mark.parametrize("source", list(SOURCES))
def test_bulk_loaded_embeddings_are_found_by_every_dense_route(tmp_path, source, compact):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    bulk_load(db, source, compact)
    assert_every_route_finds(db)
    del db
    assert_every_route_finds(_quivra_sdk.Database(path))
    assert_every_route_finds(_quivra_sdk.connect(path, reload=False))


def test_a_dense_search_by_text_alone_embeds_it_in_the_bulk_loaded_dimension(tmp_path):
    # Without a query vector the text is embedded in the table's dimension,
    # which a table held only in segment files knows from them.
    path = str(tmp_path / "db")
    bulk_load(_quivra_sdk.Database(path), "dicts", False)
    for db in (_quivra_sdk.Database(path), _quivra_sdk.connect(path, reload=False)):
        found = db.table("t").search("document shared", strategy="dense", top_k=TOP).to_pandas()["id"]
        assert len(found) == TOP and all(0 <= i < N for i in found)


def test_a_normal_add_after_a_bulk_load_leaves_both_findable(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = bulk_load(db, "arrow_f32", False)
    rng = np.random.default_rng(31)
    extra = rng.standard_normal((20, DIM)).astype(np.float32)
    assert table.add([{"text": f"late {j}", "embedding": extra[j].tolist()} for j in range(len(extra))]) == 20
    everything = np.vstack([VECTORS, extra])

    def check(db):
        assert_every_route_finds(db, everything)
        # Queried by their own vectors, the added documents are found beside
        # the bulk-loaded ones that score near them.
        for j in (0, 7, 19):
            assert N + j in exact_top(everything, extra[j])
            assert recall(ROUTES["dense"](db, extra[j]), extra[j], everything) >= 0.9
            assert N + j in ROUTES["dense"](db, extra[j])

    check(db)
    del db
    check(_quivra_sdk.Database(path))
    check(_quivra_sdk.connect(path, reload=False))


def test_deleted_bulk_rows_stay_out_of_dense_answers(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    bulk_load(db, "arrow_f32", False)
    query = QUERY_VECTORS[0]
    best = sorted(exact_top(VECTORS, query))
    db.sql(f"DELETE FROM t WHERE id IN ({', '.join(str(i) for i in best[:3])})")
    for search in ROUTES.values():
        found = search(db, query)
        assert not set(found) & set(best[:3])
        assert recall(found, query, deleted=best[:3]) >= 0.9
