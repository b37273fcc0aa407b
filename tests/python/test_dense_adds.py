"""Dense search of a table filled by many adds: after every add the live
table finds the exact nearest neighbours of clustered vectors as well as the
same table reopened does, on every dense route.

A table's partition count follows its segment count, which the adds and the
automatic compactions they trigger move up and down; after a change the
partition graphs wait for their rebuild and the partitions are searched
exactly. Well separated clusters show a search that is left to the main
graph alone: one walk from one entry misses whole clusters."""

import numpy as np
import pytest

import _quivra_sdk
from dense_helpers import dense_route_fields, dense_routes, explain_fields, table_files, vector_text

TOP = 10
QUERIES = 20
CLUSTERS = 20
MIN_MEAN_RECALL = 0.95
REOPEN_MARGIN = 0.02


def clustered(dim, rows, seed):
    """Rows around 20 centres far apart (3 per coordinate against 0.5 of
    noise), the queries drawn the same way."""
    rng = np.random.default_rng(seed)
    centres = 3.0 * rng.standard_normal((CLUSTERS, dim))

    def draw(n):
        return (centres[rng.integers(0, CLUSTERS, n)] + 0.5 * rng.standard_normal((n, dim))).astype(np.float32)

    return draw(rows), draw(QUERIES)


def exact_tops(vectors, queries):
    scores = vectors @ queries.T
    return [set(np.argsort(-scores[:, q], kind="stable")[:TOP].tolist()) for q in range(len(queries))]


ROUTES = dense_routes(TOP)


def recalls(db, search, queries, tops):
    return np.array([len(tops[q] & {int(i) for i in search(db, query)}) / TOP for q, query in enumerate(queries)])


def assert_near_exact(found, where):
    assert found.mean() >= MIN_MEAN_RECALL and found.min() > 0, (where, found.tolist())


@pytest.mark.parametrize(("dim", "adds", "batch"), [(8, 12, 1000), (96, 12, 1000), (384, 12, 1000)],
                         ids=["8d", "96d", "384d"])
def test_dense_search_after_each_add_finds_what_the_reopened_table_finds(tmp_path, dim, adds, batch):
    vectors, queries = clustered(dim, adds * batch, seed=dim)
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    for a in range(adds):
        rows = range(a * batch, (a + 1) * batch)
        assert table.add([{"text": f"doc {i}", "embedding": vectors[i].tolist()} for i in rows]) == batch
        held = (a + 1) * batch
        tops = exact_tops(vectors[:held], queries)
        found = recalls(db, ROUTES["dense"], queries, tops)
        assert_near_exact(found, (held, "dense"))
        # The same files opened by a second database object: its load builds
        # every index afresh.
        fresh = recalls(_quivra_sdk.Database(path), ROUTES["dense"], queries, tops)
        assert abs(found.mean() - fresh.mean()) <= REOPEN_MARGIN, (held, found.tolist(), fresh.tolist())
        # EXPLAIN names the stage the search takes: the partitions, whether
        # their graphs are on disk or wait for their rebuild.
        plan = db.sql(f"EXPLAIN SELECT id FROM t VECTOR SEARCH embedding ANN([{vector_text(queries[0])}]) LIMIT {TOP}")
        assert "segment_scan=hnsw_shards" in plan.explain(), (held, plan.explain())

    live = {route: recalls(db, search, queries, tops) for route, search in ROUTES.items()}
    del table, db
    reopened = _quivra_sdk.Database(path)
    for route, search in ROUTES.items():
        again = recalls(reopened, search, queries, tops)
        assert_near_exact(live[route], ("live", route))
        assert_near_exact(again, ("reopened", route))
        assert abs(live[route].mean() - again.mean()) <= REOPEN_MARGIN, (route, live[route].tolist(), again.tolist())


def test_partition_graphs_stay_searched_while_adds_and_compactions_move_the_partition_count(tmp_path, monkeypatch):
    """The table's partition count follows its segment count, which the adds
    raise and the compactions lower; after every add the dense search walks
    the partition graphs (scanning no partition of the table) and finds the
    exact neighbours, and a reopen of the files the adds left writes none of
    them and answers the same."""
    monkeypatch.setenv("QUIVRA_COMPACT_TIER_THRESHOLD", "6")
    dim, batch = 96, 500
    vectors, queries = clustered(dim, 30 * batch, seed=55)
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    counts, held = set(), 0
    for a in range(24):
        rows = range(held, held + batch)
        assert table.add([{"text": f"doc {i}", "embedding": vectors[i].tolist()} for i in rows]) == batch
        held += batch
        tops = exact_tops(vectors[:held], queries)
        found = recalls(db, ROUTES["dense"], queries, tops)
        assert_near_exact(found, (held, "dense"))
        searched, planned = dense_route_fields(db, queries[0], TOP)
        for fields in (searched, planned):
            assert fields["dense_route"] == "partition_graphs", (held, fields)
            assert int(fields["graph_walks"]) == 4 and int(fields["scanned_rows"]) == 0, (held, fields)
        counts.add(int(planned["segments"]))
    assert len(counts) > 1 and max(counts) > 4, counts

    # A reopen of the files the adds left loads them as they are: no file
    # is written, and the search answers as the live table did.
    live = recalls(db, ROUTES["dense"], queries, tops)
    del table, db
    before = table_files(path)
    db = _quivra_sdk.Database(path)
    again = recalls(db, ROUTES["dense"], queries, tops)
    assert table_files(path) == before
    assert_near_exact(again, "reopened")
    assert abs(again.mean() - live.mean()) <= REOPEN_MARGIN, (live.tolist(), again.tolist())
    searched, planned = dense_route_fields(db, queries[0], TOP)
    assert searched["dense_route"] == planned["dense_route"] == "partition_graphs", (searched, planned)

    # Deleted documents purged by a full compaction leave the graphs; the
    # others stay found through them, and a reopen after it writes nothing.
    gone = list(range(0, held, 7))
    db.sql(f"DELETE FROM t WHERE id IN ({', '.join(map(str, gone))})")
    db.sql("COMPACT TABLE t FULL")
    keep = np.array(sorted(set(range(held)) - set(gone)))
    tops = [set(keep[list(t)].tolist()) for t in exact_tops(vectors[keep], queries)]
    live = recalls(db, ROUTES["dense"], queries, tops)
    assert_near_exact(live, "after the full compaction")
    searched, _ = dense_route_fields(db, queries[0], TOP)
    assert searched["dense_route"] == "partition_graphs" and int(searched["scanned_rows"]) == 0, searched
    del db
    before = table_files(path)
    assert_near_exact(recalls(_quivra_sdk.Database(path), ROUTES["dense"], queries, tops), "reopened again")
    assert table_files(path) == before
