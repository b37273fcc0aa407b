"""The Table class through the module: add, add_arrow and search against a
real table, and what comes back (SearchResults and its data-frame dicts)."""

import math

import numpy as np
import pyarrow as pa
import pytest

from _quivra_sdk import SearchResults

CORPUS = [
    {"text": "the quick brown fox jumps", "genre": "drama", "year": 2001},
    {"text": "a lazy dog sleeps all day", "genre": "comedy", "year": 1999},
    {"text": "the fox and the dog are friends", "genre": "drama", "year": 2010},
    {"text": "brown bread for breakfast", "genre": "drama", "year": 2020},
    {"text": "quiet night in the city", "genre": "comedy", "year": 2015},
]


@pytest.fixture
def table(db):
    t = db.create_table("docs")
    assert t.add(CORPUS) == len(CORPUS)
    return t


def texts(db, table="docs"):
    return sorted(db.sql(f"SELECT text FROM {table} LIMIT 100").to_pandas()["text"])


def metadata_of(db, text):
    rows = db.sql("SELECT id, text FROM docs LIMIT 100").to_pandas()
    doc_id = rows["id"][rows["text"].index(text)]
    return db.fetch_documents("docs", [doc_id])[doc_id]["metadata"]


# ---- add ------------------------------------------------------------------------------------


def test_add_counts_and_stores_documents(db):
    table = db.create_table("docs")
    assert table.add([]) == 0
    assert texts(db) == []
    assert table.add(["plain text", {"text": "dict text"}]) == 2
    assert texts(db) == ["dict text", "plain text"]


@pytest.mark.parametrize(
    "docs, error, message",
    [
        (("a", "b"), TypeError, "argument 'docs': "),
        ("a", TypeError, "argument 'docs': "),
        (["kept?", 5], TypeError, "^document must be str or dict$"),
        (["kept?", {"body": "x"}], ValueError, "^dict document requires a 'text' field$"),
        (["kept?", {"Text": "x"}], ValueError, "^dict document requires a 'text' field$"),
        (["kept?", {"text": 5}], TypeError, "'int' object is not an instance of 'str'"),
        (["kept?", {"text": None}], TypeError, "'None' is not an instance of 'str'"),
        (["kept?", {"text": "t", 7: "x"}], TypeError, "'int' object is not an instance of 'str'"),
        (["kept?", {"text": "t", "embedding": [1.0, float("nan")]}], ValueError, "item 1 is not a finite"),
        (["kept?", {"text": "t", "vector": [1e300]}], ValueError, "item 0 is not a finite"),
        (["kept?", {"text": "t", "embedding": np.array([np.inf], dtype=np.float32)}], ValueError, "not a finite"),
    ],
)
def test_a_refused_document_adds_nothing(db, docs, error, message):
    table = db.create_table("docs")
    table.add(["before"])
    with pytest.raises(error, match=message or None):
        table.add(docs)
    assert texts(db) == ["before"]


def test_add_metadata_texts(db):
    table = db.create_table("docs")
    table.add([
        {"text": "typed", "n": 3, "f": 2.0, "flag": True, "none": None, "tags": ["a"], "id": 77,
         "big": 2**70, "neg": -(2**65) - 1, "tenth": 0.1, "huge": 1e20, "nan": float("nan"), "inf": -math.inf,
         "np": np.int16(-4), "s": "as is"},
    ])
    assert metadata_of(db, "typed") == {
        "n": "3", "f": "2", "flag": "1", "id": "77", "big": str(2**70), "neg": str(-(2**65) - 1),
        "tenth": "0.1", "huge": "1" + "0" * 20, "nan": "NaN", "inf": "-inf", "np": "-4", "s": "as is",
    }


def test_add_metadata_from_numpy_and_pandas_values(db):
    pd = pytest.importorskip("pandas")
    table = db.create_table("docs")
    assert table.add([
        {"text": "arrays", "pair": np.array([1, 2]), "zero_d": np.array(3.5), "count": np.array(4),
         "series": pd.Series([1.5]), "missing": pd.NA, "when": pd.Timestamp("2024-01-01"), "s": "kept"},
    ]) == 1
    assert metadata_of(db, "arrays") == {"zero_d": "3.5", "count": "4", "s": "kept"}


def test_add_embeddings_and_lenient_values(db):
    table = db.create_table("docs", "hybrid")
    table.add([
        {"text": "first", "embedding": [1, 2], "vector": [0.0, 1.0]},
        {"text": "second", "vector": np.array([1.0, 0.0], dtype=np.float64)},
        {"text": "third", "vector": "abc", "sparse": "not a dict"},
    ])
    assert texts(db) == ["first", "second", "third"]
    # The later "vector" replaced the first document's embedding: the query
    # [0, 1] finds it first, [1, 0] finds the second.
    nearest = table.search("", strategy="dense", query_vector=[0.0, 1.0], top_k=1).to_pandas()["id"]
    assert db.fetch_documents("docs", nearest)[nearest[0]]["text"] == "first"
    nearest = table.search("", strategy="dense", query_vector=(1.0, 0.0), top_k=1).to_pandas()["id"]
    assert db.fetch_documents("docs", nearest)[nearest[0]]["text"] == "second"


# ---- search ---------------------------------------------------------------------------------


def test_search_ranks_pages_and_converts(table, db):
    r = table.search("fox")
    assert isinstance(r, SearchResults)
    cols = r.to_pandas()
    assert list(cols) == ["id", "score"]
    assert len(cols["id"]) == 2
    assert cols["score"] == sorted(cols["score"], reverse=True)
    assert r.to_polars() == cols and r.to_polars() is not r.to_pandas()
    hit_texts = {db.fetch_documents("docs", [i])[i]["text"] for i in cols["id"]}
    assert all("fox" in t for t in hit_texts)
    assert r.provenance is None and r.provenance_dict is None
    assert r.snippets == [] and r.facets == {}
    first = table.search("fox", top_k=1).to_pandas()["id"]
    second = table.search("fox", top_k=1, offset=1).to_pandas()["id"]
    assert first + second == cols["id"]


def test_results_feed_pandas_and_polars(table, db):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    r = table.search("the")
    frame = pd.DataFrame(r.to_pandas())
    assert list(frame.columns) == ["id", "score"] and len(frame) == 3
    polars_frame = pl.DataFrame(r.to_polars())
    assert polars_frame.columns == ["id", "score"] and polars_frame.height == 3
    assert polars_frame["id"].to_list() == frame["id"].to_list()
    rows = db.sql("SELECT id, text, score FROM docs ORDER BY id")
    assert pd.DataFrame(rows.to_pandas())["text"].tolist() == [d["text"] for d in CORPUS]
    assert pl.DataFrame(rows.to_polars()).columns == ["id", "text", "score"]
    grouped = db.sql("SELECT genre, COUNT(*) AS n FROM docs GROUP BY genre")
    counts = dict(zip(*pd.DataFrame(grouped.to_pandas()).to_dict("list").values()))
    assert counts == {"drama": 3.0, "comedy": 2.0}
    assert pl.DataFrame(grouped.to_polars()).shape == (2, 2)


def test_search_facets_snippets_explain_and_trace(table):
    r = table.search("the", facets=["genre"], highlight=True, snippet_len=40, explain=True)
    assert r.facets == {"genre": {"drama": 2, "comedy": 1}}
    assert len(r.snippets) == 3 and all("the" in s.lower() for s in r.snippets)
    assert r.explain().startswith("table=docs ")
    trace = r.provenance_dict
    assert trace["query"] == "the"
    assert list(trace) == sorted(trace)
    assert trace["final_ids"] == r.to_pandas()["id"]
    assert r.provenance.startswith("{\n  ")


def test_search_boosts_and_decay_reorder(table, db):
    plain = table.search("brown")
    ids = plain.to_pandas()["id"]
    assert len(ids) == 2
    weaker = ids[-1]
    genre = db.fetch_documents("docs", [weaker])[weaker]["metadata"]["genre"]
    boosted = table.search("brown", boosts={genre: 50.0}).to_pandas()["id"]
    assert sorted(boosted) == sorted(ids)
    decayed = table.search("brown", decay=("year", 30.0)).to_pandas()["id"]
    assert sorted(decayed) == sorted(ids)


@pytest.mark.parametrize("factor", [float("nan"), math.inf, -math.inf, 1e300, np.float64(-1e39)])
def test_non_finite_boosts_are_refused_and_log_nothing(table, db, factor):
    with pytest.raises(ValueError, match="^boosts factor of genre is not a finite 32-bit float$"):
        table.search("brown", boosts={"genre": factor}, explain=True)
    assert db.search_log("docs") == []
    # A large finite factor is taken, and the explained search is logged.
    r = table.search("brown", boosts={"year": 1.0, "genre": 1e30}, explain=True)
    assert all(math.isfinite(score) for score in r.to_pandas()["score"])
    assert len(db.search_log("docs")) == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"explain": 1}, TypeError, "^argument 'explain': "),
        ({"highlight": "yes"}, TypeError, "^argument 'highlight': "),
        ({"top_k": -1}, OverflowError, ""),
        ({"top_k": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"offset": 2**32}, OverflowError, ""),
        ({"facet_top_n": 2**64}, OverflowError, ""),
        ({"top_k": 1.5}, TypeError, "^argument 'top_k': "),
        ({"query_vector": "abc"}, TypeError, "^argument 'query_vector': "),
        ({"query_vector": [1.0, float("inf")]}, ValueError, "query_vector item 1 is not a finite"),
        ({"facets": "genre"}, TypeError, "^argument 'facets': "),
        ({"decay": ("year", 1.0, 2)}, ValueError, "^expected tuple of length 2, but got tuple of length 3$"),
        ({"decay": ["year", 1.0]}, TypeError, "^argument 'decay': "),
        ({"sparse": ["a"]}, TypeError, "^argument 'sparse': "),
        ({"boosts": {"a": "b"}}, TypeError, "^argument 'boosts': "),
        ({"k1": -1.0}, ValueError, "k1"),
        ({"k1": float("nan")}, ValueError, "k1"),
        ({"b": 1.5}, ValueError, "b"),
        ({"b": -0.1}, ValueError, "b"),
        ({"query": 5}, TypeError, "^argument 'query': "),
        ({"bogus": 1}, TypeError, "got an unexpected keyword argument 'bogus'"),
    ],
)
def test_search_argument_errors(table, kwargs, error, message):
    kwargs = {"query": "fox", **kwargs}
    with pytest.raises(error, match=message or None):
        table.search(**kwargs)


def test_search_takes_every_argument_by_position(table):
    r = table.search("fox", 5, 0, None, False, None, 2, None, ["genre"], 10, None, 1.2, 0.75, {}, None, True, 30)
    assert len(r.to_pandas()["id"]) == 2
    assert r.facets == {"genre": {"drama": 2}}


def test_k1_and_b_reach_the_bm25_scores_and_pair_with_defaults(table):
    def bm25_scores(**kwargs):
        trace = table.search("the fox", explain=True, **kwargs).provenance_dict
        return [c["score"] for c in trace["tier1"]["bm25_candidates"]]

    base = bm25_scores()
    assert base
    assert bm25_scores(k1=1.2, b=0.75) == base
    assert bm25_scores(k1=1.2) == base
    assert bm25_scores(b=0.75) == base
    assert bm25_scores(k1=0.1, b=0.0) != base
    assert bm25_scores(k1=0.1) == bm25_scores(k1=0.1, b=0.75)
    assert bm25_scores(b=0.0) == bm25_scores(k1=1.2, b=0.0)


def test_search_of_an_empty_table_is_empty(db):
    r = db.create_table("docs").search("anything")
    assert r.to_pandas() == {"id": [], "score": []}
    assert r.explain().startswith("tier1=")


# ---- add_arrow ------------------------------------------------------------------------------


class Stream:
    """An object with only the stream dunder, answering `value`."""

    def __init__(self, value):
        self.value = value

    def __arrow_c_stream__(self, requested_schema=None):
        return self.value


def test_add_arrow_of_a_pyarrow_table(db):
    table = db.create_table("docs")
    data = pa.table({
        "id": [100, 200, 300],
        "text": ["alpha one", "", "beta two"],
        "n": pa.array([1, 2, 3], pa.int64()),
        "f": pa.array([2.0, 0.5, 0.1], pa.float32()),
        "flag": [True, False, True],
        "day": pa.array([1, 2, 3], pa.timestamp("s")),
    })
    assert table.add_arrow(data) == 2
    assert texts(db) == ["alpha one", "beta two"]
    assert metadata_of(db, "beta two") == {"n": "3", "f": "0.1"}
    # Outside bulk ingest the "id" column is plain data the engine ignores.
    assert db.fetch_documents("docs", [100, 200, 300]) == {}


def test_add_arrow_of_polars_and_readers(db):
    pl = pytest.importorskip("polars")
    table = db.create_table("docs")
    frame = pl.DataFrame({"body": ["alpha one", "beta two"], "n": [1, 2], "embedding": [[1.0, 0.0], [0.0, 1.0]]})
    assert table.add_arrow(frame) == 2
    assert metadata_of(db, "alpha one") == {"body": "alpha one", "n": "1"}
    schema = pa.schema([("text", pa.string())])
    reader = pa.RecordBatchReader.from_batches(
        schema, [pa.record_batch([pa.array(["gamma three"])], schema=schema)] * 2
    )
    assert table.add_arrow(reader) == 2
    sliced = pa.table({"text": ["skip", "delta four", "skip"]}).slice(1, 1)
    assert table.add_arrow(sliced) == 1
    assert texts(db) == ["alpha one", "beta two", "delta four", "gamma three", "gamma three"]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([1, 2], ValueError, "^Expected an object with dunder __arrow_c_stream__$"),
        (Stream((1, 2)), TypeError, "^argument 'table': "),
        (pa.table({"text": pa.array([1], pa.int64())}), ValueError, "^missing text at row 0$"),
        (pa.table({"n": [1]}), ValueError, "^Arrow batch requires a Utf8 text column$"),
        (pa.table({"text": ["ok", None]}), ValueError, "^missing text at row 1$"),
        (pa.table({"text": ["t"], "embedding": [[float("nan")]]}), ValueError, "non-finite"),
    ],
)
def test_add_arrow_refusals_add_nothing(db, value, error, message):
    table = db.create_table("docs")
    table.add(["before"])
    with pytest.raises(error, match=message or None):
        table.add_arrow(value)
    assert texts(db) == ["before"]


def test_add_arrow_of_an_empty_batch_adds_nothing(db):
    table = db.create_table("docs")
    assert table.add_arrow(pa.table({"n": pa.array([], pa.int64())})) == 0


def test_bulk_add_arrow_keeps_the_batches_before_a_failure(db):
    table = db.create_table("docs")
    db.begin_bulk_ingest("docs")
    schema = pa.schema([("text", pa.string())])
    batches = [
        pa.record_batch([pa.array(["alpha one", "beta two"])], schema=schema),
        pa.record_batch([pa.array([None], pa.string())], schema=schema),
        pa.record_batch([pa.array(["gamma three"])], schema=schema),
    ]
    with pytest.raises(OSError, match="missing text at row 0"):
        table.add_arrow(pa.RecordBatchReader.from_batches(schema, batches))
    db.finish_bulk_ingest("docs")
    assert texts(db) == ["alpha one", "beta two"]


def test_bulk_add_arrow_takes_ids_from_the_batch(db):
    table = db.create_table("docs")
    db.begin_bulk_ingest("docs")
    assert table.add_arrow(pa.table({"id": [10, 20], "text": ["alpha one", "beta two"]})) == 2
    db.finish_bulk_ingest("docs")
    assert sorted(db.fetch_documents("docs", [10, 20])) == [10, 20]
    assert db.fetch_documents("docs", [20])[20]["text"] == "beta two"


# ---- declared column types --------------------------------------------------------------------

# Per declared type: values the column reads, each with the text it reads
# back as after a reopen, and values it does not read.
DECLARED = {
    "int": ([("5", "5"), (" -12 ", "-12"), (7, "7")], ["abc", "12.5", "", 12.5, "1e3"]),
    "float": ([("12.5", "12.5"), ("-1e3", "-1000"), ("nan", "NaN"), (3, "3")], ["abc", "1,5", ""]),
    "bool": ([("true", "true"), (" YES ", "true"), ("0", "false"), (True, "true")], ["maybe", "off", "", 2]),
    "date": ([("2024-01-15", "19737"), ("2024/02/29", "19782")], ["2024-13-01", "15.01.2024", ""]),
    "timestamp": (
        [("2024-01-15T10:20:30.5Z", "1705314030500"), ("2024-01-15", "1705276800000")],
        ["2024-01-15T10", "yesterday", ""],
    ),
    "json": ([('{"a": 1}', '{"a": 1}'), ("{not json", "{not json"), ("", "")], []),
    "uuid": ([("123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"),
              ("not-a-uuid", "not-a-uuid")], []),
    "vector": ([("[1, 2]", "[1.0,2.0]"), ("0.5, 1", "[0.5,1.0]"), ("[]", "[]")], ["abc", "1,x,3", "", "[1, 2"]),
}


def files_of(path):
    """Every file under the directory: relative path -> bytes."""
    import pathlib

    root = pathlib.Path(path)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def text_of(value):
    """The metadata text Table.add makes of a value (of those used here)."""
    if isinstance(value, bool):
        return "1" if value else "0"
    return value if isinstance(value, str) else repr(value)


def missing(kind, in_memory):
    """The metadata of a document added without a value for the declared
    column: a vector column reads back as an empty list, never as absent."""
    return {"c": "[]"} if kind == "vector" and not in_memory else {}


# The ways an add reaches a declared column: plain or Arrow, each outside
# or inside a bulk ingest.
ADD_MODES = ["add", "arrow", "bulk add", "bulk arrow"]


def declared_add(db, mode, docs):
    """Adds the documents (dicts of text and c) one way: a list, an Arrow table
    of strings, or a list in bulk-ingest mode."""
    table = db.table("t")
    if mode == "arrow":
        return table.add_arrow(pa.table({
            "text": [d["text"] for d in docs],
            "c": pa.array([None if "c" not in d else text_of(d["c"]) for d in docs], pa.string()),
        }))
    return table.add(docs)


@pytest.mark.parametrize("mode", ADD_MODES)
@pytest.mark.parametrize("kind", sorted(DECLARED))
def test_declared_values_that_do_not_parse_are_refused_and_nothing_is_stored(tmp_path, kind, mode):
    import _quivra_sdk

    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t", schema={"c": kind})
    accepted, refused = DECLARED[kind]
    good = accepted[0][0]
    assert db.table("t").add([{"text": "first", "c": good}, {"text": "no value", "c": None}]) == 2
    bulk = mode.startswith("bulk")
    if bulk:
        db.begin_bulk_ingest("t")
    before = files_of(path)
    for bad in refused:
        docs = [{"text": "kept?", "c": good}, {"text": "refused", "C": bad} if mode == "add" else
                {"text": "refused", "c": bad}]
        with pytest.raises(ValueError) as caught:
            declared_add(db, mode.removeprefix("bulk "), docs)
        assert str(caught.value) == f"value `{text_of(bad)}` of column c of table t does not parse as {kind}"
        assert files_of(path) == before
    if bulk:
        db.finish_bulk_ingest("t")
    # Nothing of the refused adds, in memory or after a reopen.
    for opened in (db, _quivra_sdk.Database(path)):
        stored = opened.fetch_documents("t", range(10))
        assert sorted(d["text"] for d in stored.values()) == ["first", "no value"]
        in_memory = opened is db and not bulk
        assert [d["metadata"] for d in stored.values() if d["text"] == "no value"] == [missing(kind, in_memory)]


@pytest.mark.parametrize("mode", ADD_MODES)
def test_a_declared_column_given_twice_in_a_document_is_refused(tmp_path, mode):
    # The column keeps one value: of "N" and "n" the other would be lost.
    import _quivra_sdk

    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t", schema={"n": "int"})
    assert db.table("t").add([{"text": "first", "n": "1"}]) == 1
    bulk = mode.startswith("bulk")
    if bulk:
        db.begin_bulk_ingest("t")
    before = files_of(path)
    table = db.table("t")
    with pytest.raises(ValueError) as caught:
        if mode.endswith("arrow"):
            table.add_arrow(pa.table({"text": ["kept?", "twice"], "n": ["2", "6"], "N": [None, "5"]}))
        else:
            table.add([{"text": "kept?", "n": "2"}, {"text": "twice", "N": "5", "n": "6"}])
    assert str(caught.value) == "column n of table t is given twice in one document, as `N` and `n`"
    assert files_of(path) == before
    if bulk:
        db.finish_bulk_ingest("t")
    for opened in (db, _quivra_sdk.Database(path)):
        assert [d["text"] for d in opened.fetch_documents("t", range(10)).values()] == ["first"]


@pytest.mark.parametrize("mode", ADD_MODES)
@pytest.mark.parametrize("kind", sorted(DECLARED))
def test_declared_values_that_parse_survive_a_reopen(tmp_path, kind, mode):
    import _quivra_sdk

    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t", schema={"C": kind})
    accepted, _ = DECLARED[kind]
    docs = [{"text": f"doc {i}", "c": value} for i, (value, _) in enumerate(accepted)]
    docs.append({"text": "no value"})
    bulk = mode.startswith("bulk")
    if bulk:
        db.begin_bulk_ingest("t")
    assert declared_add(db, mode.removeprefix("bulk "), docs) == len(docs)
    if bulk:
        db.finish_bulk_ingest("t")
    stored = _quivra_sdk.Database(path).fetch_documents("t", range(len(docs)))
    by_text = {d["text"]: d["metadata"] for d in stored.values()}
    assert by_text == {**{f"doc {i}": {"c": back} for i, (_, back) in enumerate(accepted)},
                       "no value": missing(kind, False)}


@pytest.mark.parametrize("bulk", [False, True])
def test_typed_arrow_columns_fill_declared_columns_by_their_text(db, bulk):
    db.create_table("t", schema={"n": "int", "f": "float"})
    table = db.table("t")
    if bulk:
        db.begin_bulk_ingest("t")
    assert table.add_arrow(pa.table({
        "text": ["one", "two", "three"],
        "n": pa.array([1, None, -3], pa.int64()),
        "f": pa.array([2.5, None, 3.0], pa.float64()),
    })) == 3
    # A float column holding a fraction does not fill an int column, in any
    # batch of the stream; no batch is written.
    schema = pa.schema([("text", pa.string()), ("n", pa.float64())])
    batches = [pa.record_batch([["four"], [4.0]], schema=schema), pa.record_batch([["five"], [4.5]], schema=schema)]
    with pytest.raises(ValueError, match=r"^value `4\.5` of column n of table t does not parse as int$"):
        table.add_arrow(pa.RecordBatchReader.from_batches(schema, batches))
    if bulk:
        db.finish_bulk_ingest("t")
    stored = db.fetch_documents("t", range(10))
    assert {d["text"]: d["metadata"] for d in stored.values()} == {
        "one": {"n": "1", "f": "2.5"}, "two": {}, "three": {"n": "-3", "f": "3"},
    }
