"""A table whose files are missing or damaged, seen through the module.

A segment file that the manifest lists but that is gone makes every read of
its table (search, SQL, sql_stream, fetch, counts) answer one error naming the
table and the file, while the other tables answer as before and nothing on
disk changes; with the file back, the table answers as before. A derived index
file that does not decode fails the open with an error naming the table and the
file; removed, it is rebuilt by the next open, which answers as before. A
bulk-loaded table reads its segments' side files only when it is searched: a
damaged one is then the error of every search that reads it, naming the table
and the file, and removed, it is rebuilt by the next open. A "manifest.json"
that does not parse is named, with its table, by every open and operation that
reads it.
"""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys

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


# ---- side files of bulk-loaded tables ------------------------------------


def bulk_fill(path):
    """Table "docs" of three bulk batches (three segments, picked by their
    lexicons) and table "routed" of eight (picked by a term-route file);
    every segment has all five side files."""
    saved = os.environ.get("QUIVRA_VECTOR_CODEC")
    os.environ["QUIVRA_VECTOR_CODEC"] = "turboquant_ip"
    try:
        db = _quivra_sdk.Database(path)
        for table, batches in (("docs", 3), ("routed", 8)):
            db.create_table(table)
            db.begin_bulk_ingest(table)
            for b in range(batches):
                db.table(table).add([document(i) for i in range(b * 30, (b + 1) * 30)])
            db.finish_bulk_ingest(table)
    finally:
        if saved is None:
            del os.environ["QUIVRA_VECTOR_CODEC"]
        else:
            os.environ["QUIVRA_VECTOR_CODEC"] = saved


QUERY_VECTOR = ",".join(repr(x) for x in VECTORS[3])


def side_file_routes(table):
    """Every search route of a table, by name."""
    sparse = f"SELECT id FROM {table} SPARSE SEARCH text BM25('apple w3') LIMIT 8"
    return {
        "search": lambda db: db.table(table).search("apple w3", top_k=8).to_pandas(),
        "dense": lambda db: db.table(table).search("", query_vector=VECTORS[3], strategy="dense", top_k=5).to_pandas(),
        "dense by text": lambda db: db.table(table).search("apple", strategy="dense", top_k=5).to_pandas(),
        "hybrid": lambda db: db.table(table).search("apple w3", query_vector=VECTORS[7], top_k=5).to_pandas(),
        "sql search": lambda db: db.sql(sparse).to_pandas(),
        "sql vector": lambda db: db.sql(
            f"SELECT id FROM {table} VECTOR SEARCH embedding ANN([{QUERY_VECTOR}]) LIMIT 5"
        ).to_pandas(),
        "sql_stream": lambda db: [batch.to_pandas() for batch in db.sql_stream(sparse)],
    }


class Failed(str):
    """A route's error, as its text (keeping no traceback, so no frame keeps
    the database object open)."""


def side_file_answers(path):
    """What every route of both tables answers on a database object of its
    own, closed afterwards: its rows, or its error."""
    db = _quivra_sdk.Database(path)
    out = {}
    for table in ("docs", "routed"):
        for name, route in side_file_routes(table).items():
            try:
                out[f"{table} {name}"] = route(db)
            except Exception as error:  # noqa: BLE001 - the error is the answer
                out[f"{table} {name}"] = Failed(error)
    del db
    return out


@pytest.fixture(scope="module")
def bulk_pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bulk") / "db")
    bulk_fill(path)
    intact = side_file_answers(path)
    for name, answer in intact.items():
        assert not isinstance(answer, Failed), f"{name}: {answer}"
        assert answer, name
    return path, intact


def postings_middle(data, word):
    """The middle of the postings of `word` in a block-max postings file (its
    dictionary: a 20-byte header, then per term a u16 length, the term and
    u32 document frequency, offset and length of its postings)."""
    count = int.from_bytes(data[16:20], "little")
    at, entries = 20, []
    for _ in range(count):
        length = int.from_bytes(data[at : at + 2], "little")
        term = bytes(data[at + 2 : at + 2 + length])
        offset = int.from_bytes(data[at + 6 + length : at + 10 + length], "little")
        size = int.from_bytes(data[at + 10 + length : at + 14 + length], "little")
        entries.append((term, offset, size))
        at += 14 + length
    offset, size = next((o, n) for t, o, n in entries if t == word.encode())
    return at + offset + size // 2


BM25_READERS = {"search", "hybrid", "sql search", "sql_stream"}
# (table, file in its "indexes" directory, the routes that read it, where a
# change lies, whether an open writes the file again when it is cut). A vector
# file's bytes past its header carry values only (no checksum): its change is
# of the header. A postings file's change lies in a list the searches read (a
# list no query reads is never read).
SIDE_FILES = [
    ("docs", "seg_00001.bm25.bin", BM25_READERS, "apple", False),
    ("docs", "seg_00001.bm25.lex.bin", BM25_READERS, "middle", False),
    ("docs", "seg_00001.vectors.bin", {"dense", "dense by text", "hybrid", "sql vector"}, "header", False),
    # The 8-bit rows give the dimension of a query given as text.
    ("docs", "seg_00001.vectors.q.bin", {"dense by text"}, "header", False),
    # No search of a table held in segment files reads its TurboQuant files.
    ("docs", "seg_00001.vectors.tq.bin", set(), "header", False),
    # A route whose recorded segment list is cut off is stale: an open builds
    # it again.
    ("routed", "bm25.route.bin", BM25_READERS, "middle", True),
]


@pytest.mark.parametrize("how", ["cut", "change"])
@pytest.mark.parametrize("table,name,readers,where,rebuilt_when_cut", SIDE_FILES, ids=[f[1] for f in SIDE_FILES])
def test_a_damaged_side_file_of_a_bulk_table_is_named_by_every_search_that_reads_it(
    tmp_path, bulk_pristine, table, name, readers, where, rebuilt_when_cut, how
):
    pristine, intact = bulk_pristine
    path = str(tmp_path / "db")
    shutil.copytree(pristine, path)
    file = os.path.join(path, table, "indexes", name)
    with open(file, "rb") as f:
        sound = f.read()
    data = bytearray(sound)
    if how == "cut":
        del data[len(data) // 2 :]
    else:
        at = {"header": 4, "middle": len(data) // 2}.get(where) or postings_middle(data, where)
        for i in range(at, at + 4):
            data[i] ^= 0xFF
    with open(file, "wb") as f:
        f.write(data)
    rebuilt = how == "cut" and rebuilt_when_cut

    for _ in range(2):  # every later open answers the same
        got = side_file_answers(path)
        for key, answer in got.items():
            on_table, route = key.split(" ", 1)
            if on_table == table and route in readers and not rebuilt:
                assert isinstance(answer, Failed), f"{key} answered without a word"
                assert str(answer).startswith(f"table {table}: {file}: "), f"{key}: {answer}"
            else:
                assert answer == intact[key], key
    with open(file, "rb") as f:
        assert f.read() == (sound if rebuilt else bytes(data))

    os.remove(file)
    assert side_file_answers(path) == intact
    if name.endswith(".vectors.tq.bin"):
        assert not os.path.exists(file)  # an index build writes it, not an open
    else:
        with open(file, "rb") as f:
            assert f.read() == sound


# ---- a manifest that does not parse ---------------------------------------

MANIFEST_OPERATIONS = {
    "search": lambda db, t: db.table(t).search("apple", top_k=5),
    "dense search": lambda db, t: db.table(t).search("", query_vector=VECTORS[3], strategy="dense", top_k=5),
    "sql search": lambda db, t: db.sql(f"SELECT id FROM {t} SPARSE SEARCH text BM25('apple') LIMIT 5"),
    "sql_stream": lambda db, t: list(db.sql_stream(f"SELECT id FROM {t} SPARSE SEARCH text BM25('apple') LIMIT 5")),
    "count": lambda db, t: db.sql(f"SELECT COUNT(*) FROM {t}"),
    "fetch": lambda db, t: db.fetch_documents(t, [1]),
    "describe": lambda db, t: db.sql(f"DESCRIBE {t}"),
    "add": lambda db, t: db.table(t).add([document(200)]),
    "delete": lambda db, t: db.sql(f"DELETE FROM {t} WHERE id = 1"),
    "compact": lambda db, t: db.sql(f"COMPACT TABLE {t} FULL"),
    "reindex": lambda db, t: db.reindex(t),
    "resume": lambda db, t: db.resume_index_build(t, False),
}


@pytest.mark.parametrize("segment_only", [False, True], ids=["merged", "segment-only"])
def test_a_manifest_that_does_not_parse_is_named_with_its_table(tmp_path, segment_only):
    path = str(tmp_path / "db")
    fill(path, segment_only)
    manifest = os.path.join(path, "docs", "manifest.json")
    with open(manifest, "rb") as f:
        sound = f.read()
    with open(manifest, "wb") as f:
        f.write(sound[: len(sound) // 2])
    prefix = f"table docs: {manifest}: "

    with pytest.raises(OSError) as raised:
        _quivra_sdk.Database(path)
    assert str(raised.value).startswith(prefix), str(raised.value)

    db = _quivra_sdk.local(path, reload=False)
    for name, operation in MANIFEST_OPERATIONS.items():
        with pytest.raises(Exception) as raised:
            operation(db, "docs")
        assert str(raised.value).startswith(prefix), f"{name}: {raised.value}"
    assert sorted(db.list_tables()) == ["docs", "other"]
    assert db.sql("SELECT COUNT(*) FROM other").to_pandas()["count"][0] == 5
    del db

    with open(manifest, "wb") as f:
        f.write(sound)
    assert _quivra_sdk.Database(path).sql("SELECT COUNT(*) FROM docs").to_pandas()["count"][0] == 120


# ---- errors that name what failed -----------------------------------------


def errors_of(operations):
    """Each operation's error as "<exception>: <message>", None when it
    answered."""
    out = {}
    for name, operation in operations.items():
        try:
            operation()
            out[name] = None
        except Exception as error:  # noqa: BLE001 - the error is the answer
            out[name] = f"{type(error).__name__}: {error}"
    return out


def root_is_a_file(tmp_path):
    file = tmp_path / "plain"
    file.write_text("x")
    return errors_of({"open": lambda: _quivra_sdk.Database(str(file))}), \
        re.escape(f"OSError: database {file}: File exists (os error 17)")


def root_below_a_file(tmp_path):
    file = tmp_path / "plain"
    file.write_text("x")
    return errors_of({"open": lambda: _quivra_sdk.local(f"{file}/sub", reload=False)}), \
        re.escape(f"OSError: database {file}/sub: Not a directory (os error 20)")


# Adds under a file-size limit: the first add fits, the second does not.
FILE_SIZE_LIMIT = r"""
import json, resource, sys
import _quivra_sdk
db = _quivra_sdk.Database(sys.argv[1])
t = db.table("t")
t.add(["small"])
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
out = {}
try:
    t.add([f"long text {i} " + "word " * 40 for i in range(2000)])
except Exception as error:
    out["add"] = f"{type(error).__name__}: {error}"
out["count"] = int(db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0])
print(json.dumps(out))
"""


def add_past_the_file_size_limit(tmp_path):
    path = str(tmp_path / "db")
    run = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, path], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    assert out["count"] == 1  # the refused add stored nothing
    return {"add": out.get("add")}, \
        "OSError: table t: " + re.escape(os.path.join(path, "t")) + r"/\S+: File too large \(os error 27\)"


def cut_tombstones(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.table("t").add(["apple one", "apple two", "apple three"])
    db.sql("DELETE FROM t WHERE id IN (1, 2)")
    del db
    tombstones = os.path.join(path, "t", "indexes", "tombstones.bin")
    with open(tombstones, "r+b") as f:
        f.truncate(3)
    db = _quivra_sdk.Database(path)
    return errors_of({
        "count": lambda: db.sql("SELECT COUNT(*) FROM t"),
        "scan": lambda: db.sql("SELECT id FROM t LIMIT 5"),
        "fetch": lambda: db.fetch_documents("t", [0]),
        "search": lambda: db.table("t").search("apple", top_k=5),
        "describe": lambda: db.sql("DESCRIBE t"),
        "delete": lambda: db.sql("DELETE FROM t WHERE id = 0"),
        "reopened count": lambda: _quivra_sdk.local(path, reload=False).sql("SELECT COUNT(*) FROM t"),
    }), r"\w+: table t: " + re.escape(tombstones) + ": EOF while parsing .*"


def cut_quantised_vectors_of_a_bulk_table(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t")
    db.begin_bulk_ingest("t")
    rng = random.Random(3)
    db.table("t").add([{"text": f"apple {i}", "embedding": [rng.gauss(0.0, 1.0) for _ in range(16)]}
                       for i in range(40)])
    db.finish_bulk_ingest("t")
    assert "vector_dim: 16" in db.sql("DESCRIBE t").splitlines()
    del db
    quantised = os.path.join(path, "t", "indexes", "seg_00001.vectors.q.bin")
    with open(quantised, "r+b") as f:
        f.truncate(os.path.getsize(quantised) // 2)
    db = _quivra_sdk.Database(path)
    return errors_of({
        "describe": lambda: db.sql("DESCRIBE t"),
        "dense by text": lambda: db.table("t").search("apple", strategy="dense", top_k=5),
    }), r"\w+: table t: " + re.escape(quantised) + ": index blob failed validation"


NAMED_ERRORS = {
    "database path is a file": root_is_a_file,
    "database path below a file": root_below_a_file,
    "add past the file-size limit": add_past_the_file_size_limit,
    "cut tombstones.bin": cut_tombstones,
    "cut .vectors.q.bin of a bulk table": cut_quantised_vectors_of_a_bulk_table,
}


@pytest.mark.parametrize("case", sorted(NAMED_ERRORS))
def test_an_error_names_the_file_and_the_table(tmp_path, case):
    errors, expected = NAMED_ERRORS[case](tmp_path)
    for name, error in errors.items():
        assert error is not None, f"{name} answered without a word"
        assert re.fullmatch(expected, error), f"{name}: {error}"
