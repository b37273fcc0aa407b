"""Dense search of a table whose documents are mostly deleted, with no
compaction since: every dense route answers top_k live rows whenever that
many are live, the best of them (recall@10 against an exact search of the
live rows at least 0.95), at 95%, 99% and 99.9% deleted; for a table filled
by adds, for the same files reopened, and for a bulk-loaded table searched
in its segment files. The explain line of the search and the SQL EXPLAIN
name the route taken and the live rows it scanned."""

import numpy as np
import pytest

import _quivra_sdk
from dense_helpers import dense_route_fields, dense_routes, search_ids

N = 4000
DIM = 16
TOP = 10
QUERIES = 12
SHARES = (0.95, 0.99, 0.999)
MIN_RECALL = 0.95


def clustered(rows, seed):
    rng = np.random.default_rng(seed)
    centres = 3.0 * np.random.default_rng(99).standard_normal((20, DIM))
    return (centres[rng.integers(0, 20, rows)] + 0.5 * rng.standard_normal((rows, DIM))).astype(np.float32)


VECTORS = clustered(N, 1)
QUERY_VECTORS = clustered(QUERIES, 2)


# Searches whose rows are the dense ones; a hybrid search's rows are fused
# with BM25's, so it is held only to its row count and its live rows.
DENSE_ROUTES = dense_routes(TOP)
HYBRID = search_ids("hybrid", TOP, "shared")


def docs(lo, hi):
    return [{"text": f"doc {i} shared", "embedding": VECTORS[i].tolist()} for i in range(lo, hi)]


def filled_by_adds(db):
    table = db.create_table("t")
    for lo in range(0, N, 1000):
        assert table.add(docs(lo, lo + 1000)) == 1000


def bulk_loaded(db):
    table = db.create_table("t")
    db.begin_bulk_ingest("t")
    for lo in range(0, N, 2000):
        assert table.add(docs(lo, lo + 2000)) == 2000
    db.finish_bulk_ingest("t", compact=False)


def deletion_order():
    return np.random.default_rng(5).permutation(N)


def check_answers(db, first, gone, where, routes):
    """Every route answers min(TOP, live) live rows; the dense ones find the
    live rows' exact top 10."""
    live = np.setdiff1d(np.arange(N), gone)
    deleted = {int(i) + first for i in gone}
    want = min(TOP, len(live))
    for route, search in list(routes.items()) + [("hybrid", HYBRID)]:
        hits = 0
        for query in QUERY_VECTORS:
            found = search(db, query)
            assert len(found) == want, (where, route, len(found), want)
            assert not set(found) & deleted, (where, route)
            if route != "hybrid":
                scores = VECTORS[live] @ query
                truth = {int(i) + first for i in live[np.argsort(-scores, kind="stable")[:TOP]]}
                hits += len(truth & set(found))
        if route != "hybrid":
            recall = hits / (want * len(QUERY_VECTORS))
            assert recall >= MIN_RECALL, (where, route, recall)
    return len(live)


@pytest.mark.parametrize("load", [filled_by_adds, bulk_loaded], ids=["adds", "bulk"])
def test_mostly_deleted_table_answers_top_k_live_rows(tmp_path, load):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    load(db)
    first = min(db.fetch_documents("t", [0, 1]) or [0])
    routes = dict(DENSE_ROUTES)
    if load is bulk_loaded:
        # Without a strategy a search of a table held only in its segment
        # files is a sparse one.
        del routes["no strategy"]
    order = deletion_order()
    done = 0
    for share in SHARES:
        upto = int(round(share * N))
        db.sql(f"DELETE FROM t WHERE id IN ({', '.join(str(int(i) + first) for i in order[done:upto])})")
        done = upto
        gone = order[:done]
        for where, opened in (("live", db), ("reopened", _quivra_sdk.Database(path))):
            live = check_answers(opened, first, gone, (where, share), routes)
            searched, planned = dense_route_fields(opened, QUERY_VECTORS[0], TOP)
            for fields in (searched, planned):
                if load is bulk_loaded:
                    assert fields["dense_route"] == "segment_files", (where, share, fields)
                else:
                    # Partitions this empty are scanned, their live rows only.
                    assert fields["dense_route"] == "partition_graphs", (where, share, fields)
                    assert int(fields["graph_walks"]) == 0, (where, share, fields)
                    assert int(fields["scanned_rows"]) == live, (where, share, fields)
