"""COMPACT TABLE ... FULL of a table whose documents are held in memory:
the deleted rows leave the segment files and their ids leave the tombstone
list, while searches, counts and fetches answer as before, and a reopen
(reload on or off) does not bring them back."""

import json
import pathlib

import numpy as np
import pyarrow.parquet as pq

import _quivra_sdk

N = 240
DIM = 16
DELETED = [0, 3, 50, 51, 120, 200, 239]
LIVE = [i for i in range(N) if i not in DELETED]
VECTORS = np.random.default_rng(5).standard_normal((N, DIM)).astype(np.float32)


def fill(db):
    table = db.create_table("t")
    for lo in range(0, N, 60):
        docs = [{"text": f"doc {i} common word{i % 5}", "embedding": VECTORS[i].tolist()} for i in range(lo, lo + 60)]
        assert table.add(docs) == 60
    return table


def observe(db):
    """What every reader answers, as sets and counts (scores may move: the
    deleted rows no longer weigh in the BM25 statistics)."""
    table = db.table("t")
    count = db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]
    fetched = sorted(db.fetch_documents("t", list(range(N + 10))))
    # Each text holds its own number as a word.
    bm25 = sorted(i for i in range(N + 10) for hit in table.search(str(i), top_k=3, strategy="bm25").to_pandas()["id"] if hit == i)
    scanned = sorted(db.sql(f"SELECT id FROM t LIMIT {N}").to_pandas()["id"])
    shown = db.sql("SHOW TABLES").to_pandas()["rows"][0]
    dense = {}
    for i in (3, 50, 52, 121):
        scores = VECTORS @ VECTORS[i]
        scores[DELETED] = -np.inf
        exact = set(np.argsort(-scores, kind="stable")[:10].tolist())
        found = table.search("", query_vector=VECTORS[i].tolist(), strategy="dense", top_k=10).to_pandas()["id"]
        assert not set(found) & set(DELETED)
        dense[i] = len(set(found) & exact) >= 9
    return count, fetched, bm25, scanned, shown, dense


def segment_rows(path):
    table_dir = pathlib.Path(path) / "t"
    segments = json.loads((table_dir / "manifest.json").read_text())["segments"]
    ids = []
    for name in segments:
        ids += pq.read_table(table_dir / "segments" / name, columns=["id"]).column("id").to_pylist()
    return segments, sorted(ids)


def listed_tombstones(path):
    file = pathlib.Path(path) / "t" / "indexes" / "tombstones.bin"
    return json.loads(file.read_text()) if file.exists() else []


def test_full_compaction_purges_deleted_rows_of_a_table_in_memory(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    fill(db)
    db.sql(f"DELETE FROM t WHERE id IN ({', '.join(map(str, DELETED))})")
    expected = (len(LIVE), LIVE, LIVE, LIVE, len(LIVE), {3: True, 50: True, 52: True, 121: True})
    assert observe(db) == expected
    assert segment_rows(path)[1] == list(range(N))
    assert sorted(listed_tombstones(path)) == DELETED

    assert db.sql("COMPACT TABLE t FULL").startswith("ok: compacted t merges=1")
    segments, rows = segment_rows(path)
    assert len(segments) == 1
    assert rows == LIVE
    assert listed_tombstones(path) == []
    assert observe(db) == expected

    # A later add and a second full compaction keep it so.
    db.table("t").add([{"text": f"doc {N} late common", "embedding": VECTORS[5].tolist()}])
    db.sql("COMPACT TABLE t FULL")
    assert segment_rows(path)[1] == LIVE + [N]

    del db
    for again in (_quivra_sdk.Database(path), _quivra_sdk.connect(path, reload=False)):
        count, fetched, bm25, scanned, shown, dense = observe(again)
        assert (count, fetched, bm25, scanned, shown) == (len(LIVE) + 1, LIVE + [N], LIVE + [N], LIVE + [N],
                                                          len(LIVE) + 1)
        assert segment_rows(path)[1] == LIVE + [N]
