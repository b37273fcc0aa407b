"""One writer at a time. Two processes write one table for a while (adds of
1 to 100 documents, deletes by id, compactions), each in sessions: it opens
the database, makes a few writes and lets the database go. A write while
the other process's database object is the writer is refused with an
OSError that says so, and changes nothing; the session then ends and the
process tries again later. Afterwards the database opens, every table
answers, every acknowledged add is there exactly once, no refused add left a
row, no acknowledged delete is back, and the database takes writes again.

In one process, every write entry of a second database object beside the
writer is refused the same way and changes no file, while reads answer.

QUIVRA_TWO_WRITERS_SECONDS sets how long the processes write (default 8)."""

import json
import os
import subprocess
import sys

import pytest

import _quivra_sdk

SECONDS = float(os.environ.get("QUIVRA_TWO_WRITERS_SECONDS", "8"))
REFUSAL = "is being written by another object"

WRITER = r"""
import json, os, random, sys, time
import _quivra_sdk

path, name, seed, seconds, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
REFUSAL = "is being written by another object"
rng = random.Random(seed)
journal = []      # one record per write: what it was and how it ended
counter = 0
deadline = time.monotonic() + seconds


def add(t):
    global counter
    keys = [f"{name}{counter + i}" for i in range(rng.randint(1, 100))]
    counter += len(keys)
    record = {"op": "add", "keys": keys}
    journal.append(record)
    t.add([{"text": f"tok{k}x shared", "k": k} for k in keys])
    record["end"] = "acked"


def delete(db):
    rows = db.sql("SELECT id, k FROM t LIMIT 100000000").to_pandas()
    mine = [(int(i), k) for i, k in zip(rows["id"], rows["k"]) if k.startswith(name)]
    if not mine:
        return
    chosen = rng.sample(mine, min(len(mine), rng.randint(1, 5)))
    record = {"op": "delete", "keys": [k for _, k in chosen]}
    journal.append(record)
    answer = db.sql(f"DELETE FROM t WHERE id IN ({', '.join(str(i) for i, _ in chosen)})")
    assert answer.startswith("ok: deleted "), answer
    record["end"] = "acked"


def compact(db):
    record = {"op": "compact"}
    journal.append(record)
    db.sql("COMPACT TABLE t FULL" if rng.random() < 0.3 else "COMPACT TABLE t")
    record["end"] = "acked"


sessions = refused = 0
while time.monotonic() < deadline:
    db = _quivra_sdk.Database(path)
    t = db.table("t")
    sessions += 1
    # Another writer may come and go between this open and its first write.
    time.sleep(rng.random() * 0.02)
    try:
        for _ in range(rng.randint(1, 6)):
            roll = rng.random()
            if roll < 0.6:
                add(t)
            elif roll < 0.85:
                delete(db)
            else:
                compact(db)
    except OSError as error:
        if REFUSAL not in str(error):
            journal[-1]["end"] = f"error: {type(error).__name__}: {error}"
            break
        journal[-1]["end"] = "refused"
        journal[-1]["error"] = str(error)
        refused += 1
    except Exception as error:
        if journal and "end" not in journal[-1]:
            journal[-1]["end"] = f"error: {type(error).__name__}: {error}"
        else:
            journal.append({"op": "read", "end": f"error: {type(error).__name__}: {error}"})
        break
    finally:
        del t, db
    time.sleep(rng.random() * 0.01)

with open(out, "w") as f:
    json.dump({"journal": journal, "sessions": sessions, "refused": refused}, f)
"""


def test_two_processes_writing_one_table_take_turns(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t")
    del db

    writers = []
    for name, seed in (("a", 1), ("b", 2)):
        out = str(tmp_path / f"{name}.json")
        process = subprocess.Popen([sys.executable, "-c", WRITER, path, name, str(seed), str(SECONDS), out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        writers.append((name, process, out))
    reports = {}
    for name, process, out in writers:
        _, stderr = process.communicate(timeout=SECONDS * 20 + 300)
        assert process.returncode == 0, stderr[-3000:]
        with open(out) as f:
            reports[name] = json.load(f)

    errors = [(name, r) for name, report in reports.items() for r in report["journal"]
              if r["end"].startswith("error")]
    assert errors == []
    acked_keys, refused_keys, deleted_keys = set(), set(), set()
    for name, report in reports.items():
        added = [r for r in report["journal"] if r["op"] == "add"]
        # Both took turns: each wrote, and each was refused while the other wrote.
        assert any(r["end"] == "acked" for r in added), name
        assert report["refused"] > 0, name
        for r in report["journal"]:
            if r["end"] == "refused":
                assert r["error"] == f"database {path} is being written by another object"
            if r["op"] == "add":
                (acked_keys if r["end"] == "acked" else refused_keys).update(r["keys"])
            elif r["op"] == "delete" and r["end"] == "acked":
                deleted_keys.update(r["keys"])
    assert acked_keys.isdisjoint(refused_keys)

    db = _quivra_sdk.Database(path)
    assert db.list_tables() == ["t"]
    rows = db.sql("SELECT id, k, text FROM t LIMIT 100000000").to_pandas()
    keys = list(rows["k"])
    assert len(keys) == len(set(keys)), "a row is there twice"
    assert len(set(rows["id"])) == len(keys), "an id is used twice"
    assert set(keys) == acked_keys - deleted_keys
    for k, text in zip(rows["k"], rows["text"]):
        assert text == f"tok{k}x shared"
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == len(keys)
    t = db.table("t")
    for k in sorted(acked_keys)[:: max(1, len(acked_keys) // 40)]:
        found = list(t.search(f"tok{k}x", strategy="bm25", top_k=5).to_pandas()["id"])
        assert len(found) == (0 if k in deleted_keys else 1), k
    # It takes writes again.
    assert t.add([{"text": "tokafterx shared", "k": "after"}]) == 1
    db.sql("COMPACT TABLE t FULL")
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == len(keys) + 1
    assert list(t.search("tokafterx", strategy="bm25", top_k=5).to_pandas()["id"]) == [int(max(rows["id"])) + 1]


# ---- one process, two objects -----------------------------------------------------------

@pytest.fixture
def beside_a_writer(tmp_path):
    """A database with a table "t" (and a table "u" and a view "v"), a
    writer object that has written, and a second object opened beside it,
    held where the test may let the writer go."""
    path = str(tmp_path / "db")
    setup = _quivra_sdk.Database(path)
    t = setup.create_table("t")
    t.add([{"text": f"doc{i}x shared", "n": i} for i in range(30)])
    setup.create_table("u").add(["first of u"])
    setup.sql("CREATE MATERIALIZED VIEW v AS SELECT id FROM t SPARSE SEARCH text BM25('shared') LIMIT 5")
    del t, setup
    objects = {"path": path, "writer": _quivra_sdk.Database(path)}
    objects["writer"].table("t").add(["written by the writer"])
    objects["other"] = _quivra_sdk.Database(path)
    return objects


def files_below(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[p] = (os.stat(p).st_mtime_ns, f.read())
    return out


def arrow_table():
    pyarrow = pytest.importorskip("pyarrow")
    return pyarrow.table({"text": ["from arrow one", "from arrow two"]})


WRITES = {
    "add": lambda db: db.table("t").add(["refused add"]),
    "add_arrow": lambda db: db.table("t").add_arrow(arrow_table()),
    "DELETE": lambda db: db.sql("DELETE FROM t WHERE id = 3"),
    "COMPACT": lambda db: db.sql("COMPACT TABLE t"),
    "COMPACT FULL": lambda db: db.sql("COMPACT TABLE t FULL"),
    "CREATE TABLE": lambda db: db.sql("CREATE TABLE w (title TEXT)"),
    "create_table": lambda db: db.create_table("w"),
    "DROP TABLE": lambda db: db.sql("DROP TABLE u"),
    "ALTER": lambda db: db.sql("ALTER TABLE t ALTER COLUMN n TYPE INT"),
    "CREATE INDEX": lambda db: db.sql("CREATE INDEX i ON t (text) USING BM25"),
    "reindex": lambda db: db.reindex("t"),
    "CREATE MATERIALIZED VIEW": lambda db: db.sql(
        "CREATE MATERIALIZED VIEW w AS SELECT id FROM t SPARSE SEARCH text BM25('shared') LIMIT 5"),
    "REFRESH": lambda db: db.sql("REFRESH MATERIALIZED VIEW v"),
    "DROP MATERIALIZED VIEW": lambda db: db.sql("DROP MATERIALIZED VIEW v"),
    "segment_workers": lambda db: db.sql("ALTER TABLE t SET segment_workers = 2"),
    "begin_bulk_ingest": lambda db: db.begin_bulk_ingest("t"),
    "resume_index_build": lambda db: db.resume_index_build("t", False),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_every_write_beside_the_writer_is_refused_and_changes_nothing(beside_a_writer, write):
    path, other = beside_a_writer["path"], beside_a_writer["other"]
    before = files_below(path)
    count = other.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]
    with pytest.raises(OSError) as refused:
        WRITES[write](other)
    assert str(refused.value) == f"database {path} is being written by another object"
    assert files_below(path) == before
    # Nothing changed in memory either; reads answer.
    assert other.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == count
    assert other.list_tables() == ["t", "u", "v"]
    assert not other.bulk_ingest_active("t")
    assert list(other.table("t").search("doc7x", strategy="bm25", top_k=3).to_pandas()["id"]) == [7]
    # The writer goes on writing; once it is gone the other object writes,
    # and has what the writer wrote since it opened.
    beside_a_writer.pop("writer").table("t").add(["the writer again"])
    t = other.table("t")
    assert t.add(["now the other"]) == 1
    assert other.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 33
    for word in ("again", "other"):
        assert len(t.search(word, strategy="bm25", top_k=5).to_pandas()["id"]) == 1, word


def test_the_next_writer_keeps_what_the_writer_before_it_did(beside_a_writer):
    """The other object read the catalog and loaded the tables before the
    writer created, dropped and filled tables; when it writes after the
    writer has gone, the catalog keeps the writer's tables and not the one
    it dropped, and a dropped table's rows stay gone."""
    path, writer, other = beside_a_writer["path"], beside_a_writer["writer"], beside_a_writer["other"]
    writer.sql("CREATE TABLE made (n INT)")
    writer.sql("DROP TABLE u")
    del writer, beside_a_writer["writer"]
    other.sql("CREATE TABLE later (x FLOAT)")
    other.table("u").add(["u made again"])
    for db in (other, _quivra_sdk.Database(path)):
        assert db.sql("SHOW CREATE TABLE made") == "CREATE TABLE made (n int) USING HYBRID"
        assert db.sql("SHOW CREATE TABLE later") == "CREATE TABLE later (x float) USING HYBRID"
        assert db.sql("SELECT text FROM u LIMIT 10").to_pandas()["text"] == ["u made again"]
        with pytest.raises(ValueError, match="unknown table u"):
            db.sql("SHOW CREATE TABLE u")


def fork_running(body):
    """Forks a child that runs body() and exits, with status 0 when it
    returned and 1 when it raised; answers the child's pid."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    return pid


def test_a_forked_copy_of_the_writer_is_no_writer(tmp_path):
    """A child process made by fork holds a copy of the writer object: its
    writes are refused while the parent's object writes, and once that
    object is gone the child writes as the next writer, with what the
    parent wrote meanwhile (rows and catalog). Nothing is lost or written
    twice."""
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    t = db.create_table("t")
    t.add(["before the fork"])
    db.create_table("early")
    to_child, from_parent = os.pipe()
    to_parent, from_child = os.pipe()

    def child():
        os.close(from_parent)
        os.close(to_parent)
        answers = []
        try:
            t.add(["child while the parent writes"])
            answers.append("written")
        except OSError as error:
            answers.append(str(error))
        os.write(from_child, b"1")
        assert os.read(to_child, 1) == b"1"
        try:
            t.add(["child after the parent"])
            db.create_table("by_child")
            answers.append("written")
        except OSError as error:
            answers.append(str(error))
        os.write(from_child, json.dumps(answers).encode())

    pid = fork_running(child)
    os.close(to_child)
    os.close(from_child)
    assert os.read(to_parent, 1) == b"1"
    t.add(["parent after the fork"])
    db.create_table("by_parent")
    del t, db
    os.write(from_parent, b"1")
    answers = json.loads(os.read(to_parent, 4096))
    _, status = os.waitpid(pid, 0)
    assert status == 0
    assert answers == [f"database {path} is being written by another object", "written"]
    db = _quivra_sdk.Database(path)
    texts = sorted(db.sql("SELECT text FROM t LIMIT 100").to_pandas()["text"])
    assert texts == ["before the fork", "child after the parent", "parent after the fork"]
    ids = list(db.sql("SELECT id FROM t LIMIT 100").to_pandas()["id"])
    assert len(set(ids)) == 3
    for name in ("early", "by_parent", "by_child"):
        assert db.sql(f"SHOW CREATE TABLE {name}") == f"CREATE TABLE {name} USING TEXT"
    db.sql("COMPACT TABLE t FULL")
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 3


def _batch(first, count):
    import pyarrow as pa
    return pa.table({"text": [f"bulk row tok{i}" for i in range(first, first + count)]})


def test_a_forked_copy_of_a_bulk_ingest_takes_its_ids_from_the_files(tmp_path):
    """The parent bulk-ingests, forks, goes on writing, finishes and goes;
    the child, a copy of the ingesting object, then writes as the next
    writer: its rows get ids past every id the parent wrote, so no row of
    either is hidden behind another's id."""
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    b = db.create_table("b")
    b.add(["before the ingest"])
    db.begin_bulk_ingest("b")
    assert b.add_arrow(_batch(0, 300)) == 300
    to_child, from_parent = os.pipe()

    def child():
        os.close(from_parent)
        assert os.read(to_child, 1) == b"1"
        assert b.add_arrow(_batch(5000, 300)) == 300
        db.finish_bulk_ingest("b")

    pid = fork_running(child)
    os.close(to_child)
    assert b.add_arrow(_batch(300, 300)) == 300
    db.finish_bulk_ingest("b")
    del b, db
    os.write(from_parent, b"1")
    _, status = os.waitpid(pid, 0)
    assert status == 0
    db = _quivra_sdk.Database(path)
    rows = db.sql("SELECT id, text FROM b LIMIT 2000").to_pandas()
    ids = [int(i) for i in rows["id"]]
    assert len(ids) == 901
    assert len(set(ids)) == 901
    by_text = dict(zip(rows["text"], ids))
    for word in ("tok5100", "tok100", "tok400"):
        found = [int(i) for i in db.table("b").search(word).to_pandas()["id"]]
        assert found == [by_text[f"bulk row {word}"]], word
        assert db.fetch_documents("b", found)[found[0]]["text"] == f"bulk row {word}"


# ---- what an object holds when it becomes the writer ---------------------------------------

def rows_of(db, table):
    """(id, text) of every row a scan of the table answers, by id."""
    rows = db.sql(f"SELECT id, text FROM {table} LIMIT 1000").to_pandas()
    return sorted(zip((int(i) for i in rows["id"]), rows["text"]))


# What the other object does to table y between the reader's first read and
# its first write, and the rows y holds after it (the reader saw a0, a1, a3:
# a2 deleted).
CHANGES_BEFORE_THE_FIRST_WRITE = {
    "dropped": (lambda w: w.sql("DROP TABLE y"), []),
    "made again": (lambda w: (w.sql("DROP TABLE y"), w.table("y").add(["b0", "b1", "b2"])),
                   [(0, "b0"), (1, "b1"), (2, "b2")]),
    "deleted from": (lambda w: w.sql("DELETE FROM y WHERE id = 0"), [(1, "a1"), (3, "a3")]),
}


@pytest.mark.parametrize("change", sorted(CHANGES_BEFORE_THE_FIRST_WRITE))
def test_a_reader_that_becomes_the_writer_writes_the_tables_as_the_last_writer_left_them(tmp_path, change):
    """The reader loaded y with a deleted row; another object changes y and
    goes; the reader's first write then works on y as it is on disk: its new
    rows are all there, its deletes tombstone only what they name, and every
    later open answers the same."""
    path = str(tmp_path / "db")
    setup = _quivra_sdk.Database(path)
    setup.table("y").add(["a0", "a1", "a2", "a3"])
    setup.sql("DELETE FROM y WHERE id = 2")
    del setup
    reader = _quivra_sdk.Database(path)
    assert rows_of(reader, "y") == [(0, "a0"), (1, "a1"), (3, "a3")]
    other = _quivra_sdk.Database(path)
    act, left = CHANGES_BEFORE_THE_FIRST_WRITE[change]
    act(other)
    del other
    reader.sql("SELECT COUNT(*) FROM y")

    first = max([i for i, _ in left], default=-1) + 1
    added = [(first + i, f"r{i}") for i in range(4)]
    assert reader.table("y").add([text for _, text in added]) == 4
    expected = left + added
    assert rows_of(reader, "y") == expected
    assert reader.sql("SELECT COUNT(*) FROM y").to_pandas()["count"][0] == len(expected)
    assert sorted(reader.fetch_documents("y", [i for i, _ in expected])) == [i for i, _ in expected]
    assert [int(i) for i in reader.table("y").search("r2", strategy="bm25", top_k=3).to_pandas()["id"]] == [first + 2]

    gone = added[1][0]
    assert reader.sql(f"DELETE FROM y WHERE id = {gone}") == "ok: deleted 1 rows from y"
    expected = [row for row in expected if row[0] != gone]
    assert rows_of(reader, "y") == expected
    reader.sql("COMPACT TABLE y FULL")
    assert rows_of(reader, "y") == expected
    del reader
    again = _quivra_sdk.Database(path)
    assert rows_of(again, "y") == expected
    assert again.sql("SELECT COUNT(*) FROM y").to_pandas()["count"][0] == len(expected)


def test_a_reader_answers_catalog_statements_from_the_files_its_scans_read(tmp_path):
    """A table another object created after the reader opened is listed,
    counted and scanned by the reader, and SHOW CREATE TABLE and DESCRIBE
    answer it too; one the other object dropped is unknown to them."""
    path = str(tmp_path / "db")
    _quivra_sdk.Database(path).sql("CREATE TABLE old (n INT) USING TEXT")
    reader = _quivra_sdk.Database(path)
    assert reader.sql("SHOW CREATE TABLE old") == "CREATE TABLE old (n int) USING TEXT"
    other = _quivra_sdk.Database(path)
    other.sql("CREATE TABLE x (year INT) USING VECTOR")
    other.table("x").add([{"text": "one", "embedding": [1.0, 0.0, 0.0], "year": "2001"},
                          {"text": "two", "embedding": [0.0, 1.0, 0.0], "year": "2002"}])
    other.sql("DROP TABLE old")
    del other

    assert reader.list_tables() == ["x"]
    assert reader.sql("SHOW TABLES").to_pandas()["rows"] == [2.0]
    assert reader.sql("SELECT COUNT(*) FROM x").to_pandas()["count"][0] == 2
    assert rows_of(reader, "x") == [(0, "one"), (1, "two")]
    assert reader.sql("SHOW CREATE TABLE x") == "CREATE TABLE x (year int) USING VECTOR"
    assert reader.sql("DESCRIBE x").splitlines()[:3] == ["table: x", "rows: 2", "vector_dim: 3"]
    with pytest.raises(ValueError, match="^unknown table old$"):
        reader.sql("SHOW CREATE TABLE old")
