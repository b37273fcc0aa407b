"""What the README tells a user to expect, each note by the call it describes.

Threads and objects, the interpreter lock, the candidate budgets of SQL
retrieval, a candidate without an embedding among dot products, graph
expansion after a reopen, the word rule, comparisons of text columns, WHERE
on a retrieval's candidates, HAVING and ORDER BY of GROUP BY, the Python
types of answers, and searches of a database opened with reload off.
"""

import errno
import os
import sys
import threading

import pyarrow as pa
import pytest

import _quivra_sdk


def is_panic(e):
    return not isinstance(e, Exception) and type(e).__name__ == "PanicException"


def ids(results):
    return results.to_pandas()["id"]


# ---- one object per thread -------------------------------------------------------------


class ManifestHeld:
    """Puts a named pipe where table docs keeps "manifest.json", so that the
    next call that reads it waits inside the engine, with its Database held
    and the interpreter lock released, until the block ends and the file is
    given back."""

    def __init__(self, path):
        self.manifest = os.path.join(path, "docs", "manifest.json")
        self.kept = self.manifest + ".kept"

    def __enter__(self):
        with open(self.manifest, "rb") as f:
            self.content = f.read()
        os.rename(self.manifest, self.kept)
        os.mkfifo(self.manifest)
        return self

    def wait_for_reader(self, caller):
        # Opening the write end without waiting succeeds once a reader has
        # the pipe open: the call is then inside the engine, reading.
        while caller.is_alive():
            try:
                self.writer = os.open(self.manifest, os.O_WRONLY | os.O_NONBLOCK)
                return
            except OSError as e:
                assert e.errno == errno.ENXIO
        raise AssertionError("the call ended without reading the table's manifest")

    def __exit__(self, *exc):
        os.rename(self.kept, self.manifest)
        if hasattr(self, "writer"):
            os.write(self.writer, self.content)
            os.close(self.writer)


@pytest.fixture
def two_tables(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("docs").add(["alpha one", "beta two", "alpha three"])
    db.create_table("notes").add(["gamma note"])
    del db
    return path


@pytest.mark.parametrize("held_call, answer", [
    (lambda db: db.fetch_documents("docs", [1]), lambda r: r[1]["text"] == "beta two"),
    (lambda db: db.sql_stream("SELECT id, text FROM docs WHERE id = 1"),
     lambda r: [p.to_pandas()["text"] for p in r] == [["beta two"]]),
    (lambda db: db.sql("SELECT id, text FROM docs WHERE id = 1"), lambda r: r.to_pandas()["text"] == ["beta two"]),
], ids=["fetch_documents", "sql_stream", "sql"])
def test_another_thread_meets_the_object_held(two_tables, held_call, answer):
    held = _quivra_sdk.Database(two_tables)
    table = held.table("docs")
    own = _quivra_sdk.Database(two_tables)
    own_notes = own.table("notes")
    out = []
    with ManifestHeld(two_tables) as pipe:
        worker = threading.Thread(target=lambda: out.append(held_call(held)))
        worker.start()
        pipe.wait_for_reader(worker)

        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            held.list_tables()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            held.sql("SHOW TABLES")
        for call in [lambda: table.search("alpha"), lambda: table.add(["more"])]:
            caught = []
            try:
                try:
                    call()
                except Exception as e:  # noqa: BLE001 - the panic is not one
                    caught.append(("Exception", e))
            except BaseException as e:  # noqa: BLE001
                caught.append(("BaseException", e))
            [(clause, e)] = caught
            assert clause == "BaseException" and is_panic(e) and str(e).startswith("Already borrowed")

        # An object of this thread's own answers meanwhile.
        assert ids(own_notes.search("gamma")) == [0]
        assert ids(own.sql("SELECT id FROM notes WHERE id = 0")) == [0]
    worker.join()
    assert len(out) == 1 and answer(out[0])
    # The refused calls changed nothing and every use was given back.
    assert held.sql("SELECT COUNT(*) FROM docs").to_pandas()["count"] == [3.0]
    assert ids(table.search("alpha")) == [0, 2]
    assert held.list_tables() == ["docs", "notes"]


def test_one_object_per_thread_never_meets_a_borrow(two_tables):
    failures, answers = [], []

    def work():
        try:
            db = _quivra_sdk.Database(two_tables)
            docs = db.table("docs")
            for _ in range(30):
                answers.append((
                    ids(docs.search("alpha")),
                    ids(db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('alpha')")),
                    sorted(db.fetch_documents("docs", [0, 1])),
                    len(db.sql_stream("SELECT id FROM docs WHERE id IN (0, 1, 2)", batch_size=1)),
                ))
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert answers == [([0, 2], [0, 2], [0, 1], 3)] * 120


class PreparedStream:
    """An Arrow stream made before the call, so that only the engine's work
    runs inside add_arrow (pyarrow may let go of the lock while its own
    stream is made or freed)."""

    def __init__(self, table):
        self.capsule = table.__arrow_c_stream__()

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


@pytest.mark.parametrize("prepare", [
    lambda t, docs: lambda: t.add(docs),
    lambda t, docs: (lambda stream: lambda: t.add_arrow(stream))(PreparedStream(pa.table({"text": docs}))),
    lambda t, docs: lambda: t.search("alpha", top_k=100, strategy="hybrid"),
], ids=["add", "add_arrow", "search"])
def test_add_and_search_hold_the_interpreter_lock(db, prepare):
    table = db.create_table("docs")
    docs = [f"alpha document {i}" for i in range(3000)]
    table.add(docs)
    call = prepare(table, docs)
    go = threading.Event()
    steps = []

    def other_thread():
        go.wait()
        for i in range(100):
            steps.append(i)

    other = threading.Thread(target=other_thread)
    interval = sys.getswitchinterval()
    # The lock changes hands only when its holder lets go of it.
    sys.setswitchinterval(1000.0)
    try:
        other.start()
        go.set()
        call()
        steps_during_the_call = len(steps)
    finally:
        sys.setswitchinterval(interval)
        other.join()
    assert steps_during_the_call == 0
    assert len(steps) == 100


# ---- candidate budgets -----------------------------------------------------------------


@pytest.fixture(scope="module")
def many_matches(tmp_path_factory):
    """1,500 rows holding the word alpha, in a table filled by adds and in a
    bulk-loaded one."""
    db = _quivra_sdk.Database(str(tmp_path_factory.mktemp("budgets") / "db"))
    texts = [f"alpha word{i} beta" for i in range(1500)]
    db.create_table("added").add([{"text": t, "embedding": [1.0, (i % 7) / 7.0]} for i, t in enumerate(texts)])
    bulk = db.create_table("bulk")
    db.begin_bulk_ingest("bulk")
    bulk.add_arrow(pa.table({"text": texts}))
    db.finish_bulk_ingest("bulk")
    return db


SPARSE_CLAUSES = [
    "SPARSE SEARCH text BM25('alpha')",
    "SPARSE SEARCH text BM25('alpha') HYDE",
    "SPARSE SEARCH text BM25('alpha') CRAG",
    "SPARSE SEARCH text BM25('alpha') GRAPH EXPAND",
    "SPARSE SEARCH text BM25('alpha') GRAPH EXPAND 3",
    "SPARSE SEARCH text BM25('alpha') ORDER BY score",
]
VECTOR_CLAUSES = [
    "VECTOR SEARCH embedding ANN([1.0, 0.5])",
    "SPARSE SEARCH text BM25('alpha') VECTOR SEARCH embedding ANN([1.0, 0.5])",
]


@pytest.mark.parametrize("table, clauses", [("added", c) for c in SPARSE_CLAUSES + VECTOR_CLAUSES]
                         + [("bulk", c) for c in SPARSE_CLAUSES])
def test_a_sql_retrieval_answers_up_to_100_rows(many_matches, table, clauses):
    db = many_matches
    assert len(ids(db.sql(f"SELECT id FROM {table} {clauses} LIMIT 1000"))) == 100
    pages = db.sql_stream(f"SELECT id FROM {table} {clauses}", batch_size=30)
    assert sum(len(ids(p)) for p in pages) == 100


@pytest.mark.parametrize("table, strategy, rows", [
    ("added", None, 100), ("added", "bm25", 75), ("added", "sparse", 75), ("added", "hyde", 150),
    ("added", "crag", 150), ("added", "hybrid", 200), ("added", "graph", 200), ("bulk", None, 75),
])
def test_table_search_budgets_differ_from_sql(many_matches, table, strategy, rows):
    found = ids(many_matches.table(table).search("alpha", top_k=1000, strategy=strategy))
    assert len(found) == rows


# ---- a query vector and candidates without an embedding ---------------------------------


@pytest.fixture
def apples(db):
    table = db.create_table("docs")
    table.add([
        {"text": "apple pie", "embedding": [1.0, 0.0]},
        {"text": "apple tart", "embedding": [0.5, 0.0]},
        {"text": "apple juice"},
        {"text": "apple sauce", "embedding": [-1.0, 0.0]},
        {"text": "apple cider", "embedding": [0.001, 0.0]},
    ])
    return db, table


@pytest.mark.parametrize("search", [
    lambda db, t, v: t.search("apple", query_vector=v) if v else t.search("apple"),
    lambda db, t, v: t.search("apple", query_vector=v, strategy="bm25") if v else t.search("apple", strategy="bm25"),
    lambda db, t, v: db.sql("SELECT id, score FROM docs SPARSE SEARCH text BM25('apple')"
                            + (" VECTOR SEARCH embedding ANN([1.0, 0.0])" if v else "")),
], ids=["default", "bm25", "sql"])
def test_a_candidate_without_an_embedding_keeps_its_fused_score(apples, search):
    db, table = apples
    fused = dict(zip(*search(db, table, None).to_pandas().values()))
    page = search(db, table, [1.0, 0.0]).to_pandas()
    scores = dict(zip(page["id"], page["score"]))
    # Embedded rows score their dot product; the row without one keeps the
    # score the words gave it, and the page is ordered by score, so it lands
    # between the dot products above and below that score.
    assert {i: round(scores[i], 4) for i in (0, 1, 3, 4)} == {0: 1.0, 1: 0.5, 3: -1.0, 4: 0.001}
    assert 0.001 < scores[2] == fused[2] < 0.5
    assert page["id"] == [0, 1, 2, 4, 3]


# ---- graph expansion after a reopen -----------------------------------------------------


@pytest.mark.parametrize("search", [
    lambda db: db.table("docs").search("needle", strategy="hybrid"),
    lambda db: db.table("docs").search("needle", strategy="graph"),
    lambda db: db.table("docs").search("needle", graph_expand=True),
    lambda db: db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('needle') GRAPH EXPAND 2"),
], ids=["hybrid", "graph", "graph_expand", "sql"])
def test_graph_expansion_links_are_made_by_adds_only(tmp_path, search):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("docs").add([f"filler{i}" for i in range(5)] + ["needle"] + [f"filler{i}" for i in range(6, 11)])
    live = ids(search(db))
    assert live[0] == 5 and sorted(live[1:]) in ([3, 4, 6, 7], [4, 6])
    del db
    db = _quivra_sdk.Database(path)
    assert ids(search(db)) == [5]
    # An add links its rows to the rows just before them again.
    db.table("docs").add(["needle again"])
    assert sorted(ids(search(db))) == [5, 10, 11]


# ---- words -----------------------------------------------------------------------------


@pytest.mark.parametrize("query, found, snippet", [
    ("café", [0], "<em>caf</em>é au lait"),
    ("caf", [0], "<em>caf</em>é au lait"),
    ("cafe", [], None),
    ("Brücke", [1], "die <em>Br</em>ü<em>cke</em>"),
    ("cke", [1], "die Brü<em>cke</em>"),
    ("brucke", [], None),
    ("Москва", [], None),
    ("東京", [], None),
    ("tower", [3], "東京 <em>tower</em>"),
])
def test_a_word_is_a_run_of_ascii_letters_and_digits(db, query, found, snippet):
    table = db.create_table("docs")
    table.add(["café au lait", "die Brücke", "Москва", "東京 tower"])
    hits = table.search(query, highlight=True)
    assert ids(hits) == found
    assert hits.snippets == ([snippet] if snippet else [])
    assert ids(db.sql(f"SELECT id FROM docs SPARSE SEARCH text BM25('{query}')")) == found


# ---- comparisons of text columns -------------------------------------------------------


@pytest.mark.parametrize("where, found", [
    ("title > 'm'", []),
    ("title < 'm'", []),
    ("title >= 'apple'", []),
    ("title BETWEEN 'a' AND 'n'", []),
    ("note > 'm'", []),
    ("title = 'zebra'", [1]),
    ("title != 'zebra'", [0, 2]),
    ("lower(title) > 'm'", [1, 2]),
    ("price > 10", [0]),
    ("price < '10'", [1]),
    ("code = '10'", [0, 1]),
    ("code != '10'", [2]),
    ("year > 2000", [0, 2]),
])
def test_order_of_text_columns_needs_numbers(db, where, found):
    table = db.create_table("docs", schema={"title": "text", "year": "int"})
    table.add([
        {"text": "a", "title": "apple", "note": "x", "price": "12.5", "code": "10", "year": 2020},
        {"text": "b", "title": "zebra", "note": "y", "price": " 9 ", "code": "10.0", "year": 1999},
        {"text": "c", "title": "mango", "note": "z", "price": "cheap", "code": "ten", "year": 2024},
    ])
    assert ids(db.sql(f"SELECT id FROM docs WHERE {where}")) == found


# ---- WHERE on the candidates of a retrieval ---------------------------------------------


def test_where_filters_the_candidates_of_a_retrieval(db):
    table = db.create_table("docs")
    table.add([{"text": f"alpha {i}", "lang": "en" if i % 10 == 0 else "fr"} for i in range(200)])
    assert db.sql("SELECT COUNT(*) FROM docs WHERE lang = 'en'").to_pandas()["count"] == [20.0]
    assert len(ids(db.sql("SELECT id FROM docs WHERE lang = 'en' LIMIT 20"))) == 20
    # The search keeps its 100 best candidates; WHERE, or JOIN, then keeps
    # the English ones among them.
    assert len(ids(db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('alpha') WHERE lang = 'en' LIMIT 20"))) == 10
    db.create_table("langs").add([{"text": "english", "code": "en"}])
    assert len(ids(db.sql("SELECT id FROM docs JOIN langs ON docs.lang = langs.code LIMIT 20"))) == 20
    joined = "SELECT id FROM docs JOIN langs ON docs.lang = langs.code SPARSE SEARCH text BM25('alpha') LIMIT 20"
    assert len(ids(db.sql(joined))) == 10


# ---- GROUP BY --------------------------------------------------------------------------


@pytest.fixture
def cities(db):
    table = db.create_table("docs", schema={"year": "int", "price": "float"})
    table.add([{"text": f"doc {i}", "city": ["paris", "rome", "oslo"][i % 3] if i < 9 else "paris",
                "year": 2000 + i, "price": i * 1.5} for i in range(12)])
    return db


@pytest.mark.parametrize("statement, answer", [
    ("SELECT city, COUNT(*) AS n FROM docs GROUP BY city HAVING n > 3", {"city": ["paris"], "n": [6.0]}),
    ("SELECT city, COUNT(*) FROM docs GROUP BY city HAVING count > 3", {"city": ["paris"], "count": [6.0]}),
    ("SELECT city, COUNT(*) AS n FROM docs GROUP BY city ORDER BY n DESC",
     {"city": ["oslo", "paris", "rome"], "n": [3.0, 6.0, 3.0]}),
    ("SELECT city, SUM(price), AVG(price) AS a, MIN(year), MAX(year) FROM docs GROUP BY city",
     {"city": ["oslo", "paris", "rome"], "sum_price": [22.5, 58.5, 18.0], "a": [7.5, 9.75, 6.0],
      "min_year": [2002.0, 2000.0, 2001.0], "max_year": [2008.0, 2011.0, 2007.0]}),
    ("SELECT COUNT(*) FROM docs", {"_all": ["_all"], "count": [12.0]}),
    ("SELECT city, COUNT(*) FROM docs GROUP BY city HAVING COUNT(*) > 3", ValueError("expected expression")),
    ("SELECT city, COUNT(*) AS n FROM docs GROUP BY city ORDER BY COUNT(*)", ValueError("expected expression")),
])
def test_group_by_answers(cities, statement, answer):
    if isinstance(answer, Exception):
        with pytest.raises(type(answer), match=f"^{answer}$"):
            cities.sql(statement)
        return
    got = cities.sql(statement).to_pandas()
    assert got == answer
    for values in list(got.values())[1:]:
        assert all(type(v) is float for v in values)


def test_declared_columns_come_back_as_text(cities):
    db = cities
    scan = db.sql("SELECT id, year, price FROM docs WHERE id < 2").to_pandas()
    assert scan == {"id": [0, 1], "year": ["2000", "2001"], "price": ["0", "1.5"]}
    found = db.sql("SELECT id, year FROM docs SPARSE SEARCH text BM25('doc') ORDER BY year LIMIT 2").to_pandas()
    assert found == {"id": [0, 1], "year": ["2000", "2001"]}
    assert db.fetch_documents("docs", [1])[1]["metadata"]["year"] == "2001"
    # A declared column still compares and sorts by its type: descending, a
    # price of 10.5 comes before one of 9 (as texts, "9" would).
    assert ids(db.sql("SELECT id FROM docs WHERE year >= 2010")) == [10, 11]
    assert ids(db.sql("SELECT id FROM docs WHERE id IN (6, 7) ORDER BY price DESC")) == [7, 6]


# ---- reload off ------------------------------------------------------------------------


@pytest.mark.parametrize("search", [
    lambda db, words, v: db.table("docs").search(words, query_vector=v, top_k=5),
    lambda db, words, v: db.table("docs").search(words, query_vector=v, top_k=5, strategy="hybrid"),
    lambda db, words, v: db.sql(("SELECT id FROM docs SPARSE SEARCH text BM25('" + words + "') " if words
                                 else "SELECT id FROM docs ")
                                + f"VECTOR SEARCH embedding ANN({v}) LIMIT 5"),
], ids=["default", "hybrid", "sql"])
def test_reload_off_orders_the_words_candidates_by_the_vector(tmp_path, search):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    # Every tenth row holds the word apple; the embeddings spread around.
    docs = [{"text": ("apple " if i % 10 == 0 else "pear ") + f"w{i}",
             "embedding": [float((i * 7) % 13 - 6), float((i * 5) % 11 - 5)]} for i in range(200)]
    db.create_table("docs").add(docs)
    v = [1.0, 0.5]
    dot = {i: d["embedding"][0] * v[0] + d["embedding"][1] * v[1] for i, d in enumerate(docs)}
    by_dot = sorted(dot, key=lambda i: (-dot[i], i))
    apples_by_dot = [i for i in by_dot if i % 10 == 0]
    assert apples_by_dot[:5] != by_dot[:5]
    assert ids(search(db, "apple", v)) == by_dot[:5]
    del db

    reader = _quivra_sdk.local(path, reload=False)
    assert ids(search(reader, "apple", v)) == apples_by_dot[:5]
    assert ids(search(reader, "", v)) == []
    del reader
    assert ids(search(_quivra_sdk.local(path), "apple", v)) == by_dot[:5]
