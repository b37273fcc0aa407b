"""A table's embeddings all have one length, the table's dimension: the first
embedding it holds fixes it. An add (Python list or Arrow stream, in bulk
ingest too) holding an embedding of another length is refused whole before
anything is written, so the index files stay as they were and dense search
keeps its graphs; a query vector of another length is refused too. An empty
embedding is no embedding, the same live and after a reopen. The values of a
declared vector(n) column have n numbers."""

import os

import numpy as np
import pyarrow as pa
import pytest

import _quivra_sdk
from dense_helpers import explain_fields, table_files, vector_text

DIM = 8
ROWS = 40  # enough for the main and "diskann" graphs


def vectors(rows, dim=DIM, seed=7):
    return np.random.default_rng(seed).standard_normal((rows, dim)).astype(np.float32)


def docs(first, count, dim=DIM):
    rows = vectors(first + count, dim)
    return [{"text": f"doc {i} word{i % 5}", "embedding": rows[i].tolist()} for i in range(first, first + count)]


def dense_route(table):
    found = table.search("", query_vector=[0.25] * DIM, strategy="dense", top_k=5, explain=True)
    fields = explain_fields(found.explain())
    return fields["dense_route"], fields["scanned_rows"]


def row_count(db, table="t"):
    return int(db.sql(f"SELECT COUNT(*) AS n FROM {table}").to_pandas()["n"][0])


def arrow_stream(*batches):
    """A table whose record batches are `batches`, each a list of (text,
    embedding or None)."""
    schema = pa.schema([("text", pa.string()), ("embedding", pa.list_(pa.float32()))])
    return pa.Table.from_batches(
        [pa.record_batch([pa.array([t for t, _ in rows]), pa.array([e for _, e in rows], pa.list_(pa.float32()))],
                         schema=schema) for rows in batches])


def good(i):
    return (f"fine {i}", [0.5] * DIM)


ADDS = {
    "one of 5": ("add", lambda: [{"text": "short", "embedding": [1.0] * 5}], 0, 5),
    "third of 9": ("add", lambda: docs(ROWS, 2) + [{"text": "long", "embedding": [1.0] * 9}], 2, 9),
    "vector key": ("add", lambda: [{"text": "x", "vector": [1.0] * 7}], 0, 7),
    "arrow, later batch": ("add_arrow", lambda: arrow_stream([good(0), good(1)], [good(2), ("odd", [1.0] * 5)]),
                           3, 5),
}


@pytest.fixture
def filled(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    assert table.add(docs(0, ROWS)) == ROWS
    return path, db, table


@pytest.mark.parametrize("case", list(ADDS))
def test_an_embedding_of_another_length_refuses_the_whole_add(filled, case):
    path, db, table = filled
    method, make, document, length = ADDS[case]
    files, described, route = table_files(path), db.sql("DESCRIBE t"), dense_route(table)
    assert "hnsw" in described and "diskann" in described and route == ("partition_graphs", "0")

    with pytest.raises(ValueError) as caught:
        getattr(table, method)(make())
    assert str(caught.value) == f"document {document}: embedding has {length} numbers, table t holds embeddings of 8"

    # Nothing was stored or written: the index files, DESCRIBE's index list
    # and the dense route are those of before.
    assert table_files(path) == files
    assert db.sql("DESCRIBE t") == described
    assert row_count(db) == ROWS
    assert dense_route(table) == route
    # Adds of the table's length go on as before and keep the graphs.
    assert table.add(docs(ROWS, 3)) == 3
    assert "hnsw" in db.sql("DESCRIBE t") and "diskann" in db.sql("DESCRIBE t")
    assert dense_route(table) == route


def test_the_first_embedding_of_an_add_fixes_the_length_of_a_new_table(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    files = table_files(path)
    with pytest.raises(ValueError) as caught:
        table.add([{"text": "a", "embedding": [1.0] * 4}, {"text": "b"}, {"text": "c", "embedding": [1.0] * 3}])
    assert str(caught.value) == "document 2: embedding has 3 numbers, document 0 of the same add has 4 (table t)"
    assert table_files(path) == files and row_count(db) == 0
    assert table.add([{"text": "a", "embedding": [1.0] * 3}]) == 1
    with pytest.raises(ValueError, match=r"^document 0: embedding has 4 numbers, table t holds embeddings of 3$"):
        table.add([{"text": "b", "embedding": [1.0] * 4}])


SHAPES = {
    "2-d array (1, 8)": ("add", lambda: [{"text": "a", "embedding": np.ones((1, DIM))}],
                         "document 0: embedding is an array of shape (1, 8), not a list of numbers"),
    "2-d array (2, 4)": ("add", lambda: ["a", {"text": "b", "vector": np.ones((2, 4), dtype=np.float32)}],
                         "document 1: embedding is an array of shape (2, 4), not a list of numbers"),
    "2-d array (8, 1)": ("add", lambda: [{"text": "a", "embedding": np.ones((DIM, 1))}],
                         "document 0: embedding is an array of shape (8, 1), not a list of numbers"),
    "list of lists": ("add", lambda: [{"text": "a", "embedding": [[0.5] * 4, [0.5] * 4]}],
                      "document 0: embedding item 0 is not a number (list)"),
    "arrow null item": ("add_arrow", lambda: arrow_stream([good(0)], [good(1), ("b", [0.5, None] + [0.5] * 6)]),
                        "embedding at row 1 has a null value at item 1"),
    "arrow list of lists": (
        "add_arrow", lambda: pa.table({"text": ["a"], "embedding": pa.array([[[0.5] * 4] * 2])}),
        "Arrow embedding column `embedding` has unsupported type list<item: list<item: double>>"),
}


@pytest.mark.parametrize("case", list(SHAPES))
def test_an_embedding_that_is_no_list_of_numbers_refuses_the_whole_add(tmp_path, case):
    """Never stored as no embedding: the add is refused naming the document,
    and nothing is stored, also in bulk ingest."""
    method, make, message = SHAPES[case]
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    for bulk in (False, True):
        if bulk:
            db.begin_bulk_ingest("t")
        files = table_files(path)
        with pytest.raises(ValueError) as caught:
            getattr(table, method)(make())
        assert str(caught.value).endswith(message)
        assert table_files(path) == files
        assert row_count(db) == 0
        if bulk:
            db.finish_bulk_ingest("t")
    assert "vector_dim: none" in db.sql("DESCRIBE t")


@pytest.mark.parametrize("method", ["add", "add_arrow"])
def test_bulk_ingest_refuses_another_length_also_after_a_reopen(tmp_path, method):
    """In bulk ingest the documents stay in segment files only; the table's
    length is known from them, also by a database object that did not write
    them."""
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    db.begin_bulk_ingest("t")
    assert table.add(docs(0, 3)) == 3
    files = table_files(path)
    odd = [{"text": "fine", "embedding": [0.5] * DIM}, {"text": "odd", "embedding": [0.5] * 5}]
    if method == "add":
        with pytest.raises(ValueError, match=r"^document 1: embedding has 5 numbers, table t holds embeddings of 8$"):
            table.add(odd)
    else:
        # The first batch is fine, the second is not: no batch is written.
        with pytest.raises(ValueError, match=r"^document 2: embedding has 5 numbers, table t holds embeddings of 8$"):
            table.add_arrow(arrow_stream([good(0), good(1)], [("odd", [0.5] * 5)]))
    assert table_files(path) == files

    # Closed without a finish: the open builds the segment's side files. With
    # its vector files gone the table's length is read from the segment file
    # itself.
    del table, db
    db = _quivra_sdk.Database(path)
    table = db.table("t")
    db.begin_bulk_ingest("t")
    for name in list(table_files(path)):
        if ".vectors" in os.path.basename(name):
            os.remove(name)
    files = table_files(path)
    with pytest.raises(ValueError, match=r"^document 0: embedding has 5 numbers, table t holds embeddings of 8$"):
        getattr(table, method)(odd[1:] if method == "add" else arrow_stream([("odd", [0.5] * 5)]))
    assert table_files(path) == files
    db.finish_bulk_ingest("t")
    assert row_count(db) == 3
    with pytest.raises(ValueError, match=r"^query vector has 5 numbers, table t holds embeddings of 8$"):
        table.search("doc", query_vector=[0.5] * 5)


def test_an_empty_embedding_is_no_embedding_live_and_after_a_reopen(filled):
    path, db, table = filled
    described, route = db.sql("DESCRIBE t"), dense_route(table)
    assert table.add([{"text": "without numbers", "embedding": []}]) == 1
    assert table.add_arrow(arrow_stream([("also without", [])])) == 1
    # The graphs and their files stay; the dense search still walks them.
    now = db.sql("DESCRIBE t")
    assert now.replace("rows: 42", "rows: 40") == described
    assert dense_route(table) == route
    found = table.search("without", strategy="bm25", top_k=5).to_pandas()["id"]
    assert sorted(found) == [ROWS, ROWS + 1]

    # A reopen finds what the live table held: it rebuilds and writes nothing.
    del table, db
    files = table_files(path)
    db = _quivra_sdk.Database(path)
    assert table_files(path) == files
    assert db.sql("DESCRIBE t") == now
    assert dense_route(db.table("t")) == route


def test_an_empty_embedding_does_not_fix_the_length(tmp_path):
    db = _quivra_sdk.Database(str(tmp_path / "db"))
    table = db.create_table("t")
    assert table.add([{"text": "nothing", "embedding": []}]) == 1
    assert "vector_dim: none" in db.sql("DESCRIBE t")
    assert table.add(docs(0, 2)) == 2
    assert "vector_dim: 8" in db.sql("DESCRIBE t")


@pytest.mark.parametrize(("value", "refused"), [
    ("1,2,3", True),
    ("[1, 2, 3]", True),
    ("1", True),
    ("[]", True),
    ("1,2", False),
    ("[0.5, 1]", False),
])
@pytest.mark.parametrize("method", ["add", "add_arrow"])
def test_values_of_a_declared_vector_column_have_its_dimension(tmp_path, value, refused, method):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.sql("CREATE TABLE v (loc vector(2))")
    table = db.table("v")
    if method == "add":
        def add():
            return table.add([{"text": "here", "loc": "0,0"}, {"text": "there", "loc": value}])
    else:
        def add():
            return table.add_arrow(pa.table({"text": ["here", "there"], "loc": ["0,0", value]}))
    if refused:
        files = table_files(path, "v")
        with pytest.raises(ValueError) as caught:
            add()
        assert str(caught.value) == f"value `{value}` of column loc of table v does not parse as vector(2)"
        assert table_files(path, "v") == files
        assert row_count(db, "v") == 0
    else:
        assert add() == 2
        assert row_count(db, "v") == 2


QUERY_ROUTES = {
    "no strategy": lambda db, q: db.table("t").search("doc", query_vector=q, top_k=5),
    "dense": lambda db, q: db.table("t").search("doc", query_vector=q, strategy="dense", top_k=5),
    "hybrid": lambda db, q: db.table("t").search("doc", query_vector=q, strategy="hybrid", top_k=5),
    "sql": lambda db, q: db.sql(f"SELECT id FROM t VECTOR SEARCH embedding ANN([{vector_text(q)}]) LIMIT 5"),
    "sql with bm25": lambda db, q: db.sql(
        f"SELECT id FROM t SPARSE SEARCH text BM25('doc') VECTOR SEARCH embedding ANN([{vector_text(q)}]) LIMIT 5"),
}


@pytest.mark.parametrize("length", [0, 7, 9])
@pytest.mark.parametrize("route", list(QUERY_ROUTES))
def test_a_query_vector_of_another_length_is_refused(filled, route, length):
    _, db, _ = filled
    search = QUERY_ROUTES[route]
    if route.startswith("sql") and length == 0:
        expected = "empty vector literal"  # the parser's own refusal
    else:
        expected = f"query vector has {length} numbers, table t holds embeddings of 8"
    with pytest.raises(ValueError) as caught:
        search(db, [0.5] * length)
    assert str(caught.value) == expected
    # The table's own length answers on the same route.
    assert len(search(db, [0.5] * DIM).to_pandas()["id"]) == 5


def test_a_table_without_embeddings_takes_any_query_vector(tmp_path):
    db = _quivra_sdk.Database(str(tmp_path / "db"))
    table = db.create_table("t")
    assert table.add([f"doc {i}" for i in range(5)]) == 5
    for length in (0, 3):
        assert len(table.search("doc", query_vector=[0.5] * length, top_k=3).to_pandas()["id"]) == 3


# ---- the length of a table that changed under the object that adds -------------------------

ADDS_OF_LENGTH = {
    "add": lambda table, dim: table.add([{"text": f"length {dim}", "embedding": [0.5] * dim}]),
    "add_arrow": lambda table, dim: table.add_arrow(arrow_stream([(f"length {dim}", [0.5] * dim)])),
}


def dense_ids(db, dim):
    found = db.table("t").search("", query_vector=[0.5] * dim, strategy="dense", top_k=50)
    return sorted(int(i) for i in found.to_pandas()["id"])


@pytest.mark.parametrize("reload", [True, False])
@pytest.mark.parametrize("method", sorted(ADDS_OF_LENGTH))
def test_a_table_made_again_with_another_length_takes_adds_of_its_new_length(tmp_path, method, reload):
    """Object R read table t (embeddings of 8) and tried an add while another
    object was the writer; that object then drops t, makes it again with
    embeddings of 16 and goes. R's adds are checked against t as R takes it
    when it becomes the writer: 16 numbers are taken, 8 refused, and the
    table holds one length."""
    path = str(tmp_path / "db")
    add = ADDS_OF_LENGTH[method]
    setup = _quivra_sdk.Database(path)
    setup.create_table("t").add(docs(0, ROWS))
    del setup
    reader = _quivra_sdk.local(path, reload=reload)
    table = reader.table("t")
    assert row_count(reader) == ROWS
    other = _quivra_sdk.Database(path)
    other.create_table("u")  # the writer from here on
    with pytest.raises(OSError, match="is being written by another object"):
        add(table, DIM)
    other.sql("DROP TABLE t")
    other.create_table("t").add(docs(0, 3, dim=16))
    del other

    assert add(table, 16) == 1
    with pytest.raises(ValueError, match=r"^document 0: embedding has 8 numbers, table t holds embeddings of 16$"):
        add(table, DIM)
    for db in (reader, _quivra_sdk.Database(path)):
        assert row_count(db) == 4
        assert "vector_dim: 16" in db.sql("DESCRIBE t")
        assert dense_ids(db, 16) == [0, 1, 2, 3]


def fill_with_text_rows(db):
    db.create_table("t").add(docs(0, ROWS) + [{"text": f"plain {i}"} for i in range(5)])


def fill_by_bulk_ingest(db):
    db.create_table("t")
    db.begin_bulk_ingest("t")
    db.table("t").add_arrow(arrow_stream([(d["text"], d["embedding"]) for d in docs(0, ROWS)]))
    db.finish_bulk_ingest("t")


FILLS = {
    "added": lambda db: db.create_table("t").add(docs(0, ROWS)),
    "added with rows without embeddings": fill_with_text_rows,
    "bulk ingest": fill_by_bulk_ingest,
}


@pytest.mark.parametrize("reopened", [False, True])
@pytest.mark.parametrize("fill", sorted(FILLS))
def test_a_table_whose_embeddings_were_all_compacted_away_takes_a_new_length(tmp_path, fill, reopened):
    """Every row with an embedding deleted and COMPACT TABLE t FULL: the
    table holds no embedding, so the next add fixes its length again, in the
    object that compacted as in one opened after it."""
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    FILLS[fill](db)
    kept = row_count(db) - ROWS
    deleted = ", ".join(str(i) for i in range(ROWS))
    assert db.sql(f"DELETE FROM t WHERE id IN ({deleted})") == f"ok: deleted {ROWS} rows from t"
    db.sql("COMPACT TABLE t FULL")
    if reopened:
        del db
        db = _quivra_sdk.Database(path)
    assert "vector_dim: none" in db.sql("DESCRIBE t")

    table = db.table("t")
    assert table.add(docs(100, 3, dim=16)) == 3
    with pytest.raises(ValueError, match=r"^document 0: embedding has 8 numbers, table t holds embeddings of 16$"):
        table.add(docs(200, 1))
    first = ROWS + kept
    for db in (db, _quivra_sdk.Database(path)):
        assert row_count(db) == kept + 3
        assert "vector_dim: 16" in db.sql("DESCRIBE t")
        assert dense_ids(db, 16) == [first, first + 1, first + 2]
        found = db.table("t").search("plain", strategy="bm25", top_k=10).to_pandas()["id"]
        assert sorted(int(i) for i in found) == list(range(ROWS, ROWS + kept))
