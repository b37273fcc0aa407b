"""A table whose files are missing or damaged, seen through the module.

A segment file that the manifest lists but that is gone makes every read of
its table (search, SQL, sql_stream, fetch, counts) answer one error naming the
table and the file, while the other tables answer as before and nothing on
disk changes; with the file back, the table answers as before. A derived index
file that does not decode fails the open with an error naming the table and the
file; removed, it is rebuilt by the next open, which answers as before.
"""

import hashlib
import os
import random
import shutil

import pytest

import _quivra_sdk

DIM = 8


def vectors(n, seed=7):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(n)]


VECTORS = vectors(240)


def document(i):
    return {
        "text": f"doc {i} {'apple' if i % 3 == 0 else 'pear'} w{i % 17}",
        "embedding": VECTORS[i],
        "metadata": {"g": str(i % 5)},
    }


def fill(path, segment_only):
    """Table "docs" of two segments of 60 documents (bulk loaded or added)
    and table "other" of five."""
    db = _quivra_sdk.Database(path)
    db.create_table("docs")
    if segment_only:
        db.begin_bulk_ingest("docs")
    docs = db.table("docs")
    docs.add([document(i) for i in range(60)])
    docs.add([document(i) for i in range(60, 120)])
    if segment_only:
        db.finish_bulk_ingest("docs")
    db.create_table("other").add([{"text": "other apple"} for _ in range(5)])


def files_of(path):
    """Every file under `path` with a digest of its bytes (the search log,
    which searches append to, left out)."""
    out = {}
    for folder, _, names in os.walk(path):
        for name in names:
            if name != "_search_log.ndjson":
                full = os.path.join(folder, name)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, path)] = hashlib.sha256(f.read()).hexdigest()
    return out


READS = {
    "count": lambda db: db.sql("SELECT COUNT(*) FROM docs"),
    "scan": lambda db: db.sql("SELECT id FROM docs LIMIT 5"),
    "group by": lambda db: db.sql("SELECT g, COUNT(*) FROM docs GROUP BY g"),
    "by id": lambda db: db.sql("SELECT id, text FROM docs WHERE id = 70"),
    "fetch": lambda db: db.fetch_documents("docs", [1, 70]),
    "search": lambda db: db.table("docs").search("apple", top_k=5),
    "dense search": lambda db: db.table("docs").search("", query_vector=VECTORS[3], strategy="dense", top_k=5),
    "sql search": lambda db: db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('apple') LIMIT 5"),
    "sql_stream": lambda db: list(db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('apple') LIMIT 5")),
    "show tables": lambda db: db.sql("SHOW TABLES"),
    "describe": lambda db: db.sql("DESCRIBE docs"),
    "compact": lambda db: db.sql("COMPACT TABLE docs FULL"),
    "delete": lambda db: db.sql("DELETE FROM docs WHERE id = 70"),
}


def answers(db):
    """What the reads of READS that succeed on a whole table answer."""
    out = {}
    for name in ("count", "scan", "group by", "by id", "sql search"):
        out[name] = READS[name](db).to_pandas()
    out["fetch"] = db.fetch_documents("docs", [1, 70])
    out["search"] = list(db.table("docs").search("apple", top_k=5).to_pandas()["id"])
    out["dense search"] = list(READS["dense search"](db).to_pandas()["id"])
    return {k: str(v) for k, v in out.items()}


@pytest.mark.parametrize("segment_only", [False, True], ids=["merged", "segment-only"])
@pytest.mark.parametrize("reload", [True, False], ids=["reload", "no-reload"])
def test_a_missing_segment_file_is_the_tables_error_and_nothing_else_changes(tmp_path, segment_only, reload):
    path = str(tmp_path / "db")
    fill(path, segment_only)
    expected = answers(_quivra_sdk.local(path, reload=reload))
    segments = sorted(os.listdir(os.path.join(path, "docs", "segments")))
    assert len(segments) == 2
    missing = os.path.join(path, "docs", "segments", segments[0])
    with open(missing, "rb") as f:
        kept = f.read()
    os.remove(missing)
    before = files_of(os.path.join(path, "docs"))

    db = _quivra_sdk.local(path, reload=reload)
    damage = f"table docs is damaged: missing segment file {segments[0]}"
    for name, read in READS.items():
        with pytest.raises(Exception) as raised:
            read(db)
        assert str(raised.value) == damage, name
    with pytest.raises(Exception, match=damage):
        db.table("docs").add([document(200)])
    assert db.sql("SELECT COUNT(*) FROM other").to_pandas()["count"][0] == 5
    assert sorted(db.fetch_documents("other", [0, 4])) == [0, 4]
    assert list(db.table("other").search("apple", top_k=10).to_pandas()["id"]) != []
    del db
    assert files_of(os.path.join(path, "docs")) == before

    with open(missing, "wb") as f:
        f.write(kept)
    assert answers(_quivra_sdk.local(path, reload=reload)) == expected


def damage(path, how):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if how == "flip":
        for i in range(4, 8):  # the format version
            data[i] ^= 0xFF
    else:
        del data[len(data) // 2 :]
    with open(path, "wb") as f:
        f.write(data)


# The files an open decodes; each can be removed and is rebuilt, or is not
# needed, by the next open.
DERIVED = ["hnsw.bin", "diskann.bin", "vectors.bin", "shard_00.hnsw.bin", "shard_02.hnsw.bin", "seg_00001.vectors.bin",
           "partition_graphs.json"]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pristine") / "db")
    fill(path, segment_only=False)
    indexes = os.path.join(path, "docs", "indexes")
    assert set(DERIVED) <= set(os.listdir(indexes)), sorted(os.listdir(indexes))
    return path


@pytest.mark.parametrize("how", ["flip", "truncate"])
@pytest.mark.parametrize("name", DERIVED)
def test_a_damaged_index_file_is_named_and_removing_it_rebuilds_it(tmp_path, pristine, name, how):
    path = str(tmp_path / "db")
    shutil.copytree(pristine, path)
    expected = answers(_quivra_sdk.Database(path))
    file = os.path.join(path, "docs", "indexes", name)
    damage(file, how)
    with pytest.raises(OSError) as raised:
        _quivra_sdk.Database(path)
    assert str(raised.value).startswith(f"table docs: {file}: "), str(raised.value)

    os.remove(file)
    assert answers(_quivra_sdk.Database(path)) == expected
    assert answers(_quivra_sdk.Database(path)) == expected


@pytest.mark.parametrize("removed", [".vectors.bin", ".vectors.q.bin"])
@pytest.mark.parametrize("reload", [True, False], ids=["reload", "no-reload"])
def test_a_removed_segment_vector_file_of_a_bulk_table_comes_back(tmp_path, removed, reload):
    path = str(tmp_path / "db")
    fill(path, segment_only=True)
    expected = answers(_quivra_sdk.local(path, reload=reload))
    indexes = os.path.join(path, "docs", "indexes")
    for name in os.listdir(indexes):
        if name.endswith(removed):
            os.remove(os.path.join(indexes, name))
    assert answers(_quivra_sdk.local(path, reload=reload)) == expected
    assert sum(name.endswith(removed) for name in os.listdir(indexes)) == 2
