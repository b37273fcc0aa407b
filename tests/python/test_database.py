"""The Database class and the module functions local and connect, through
the module against real database directories in a temporary folder."""

import json
import os
import shutil
import threading

import numpy as np
import pyarrow as pa
import pytest

import _quivra_sdk
from _quivra_sdk import AnalyticsResults, Database, SearchResults

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon"]


def filled(db, name="docs", n=5):
    table = db.create_table(name)
    assert table.add([{"text": f"{WORDS[i % 5]} shared words {i}", "n": i} for i in range(n)]) == n
    return table


def ids_of(db, table="docs"):
    return sorted(db.sql(f"SELECT id FROM {table} LIMIT 100").to_pandas()["id"])


# ---- opening -----------------------------------------------------------------------------


@pytest.mark.parametrize("opener", [Database, _quivra_sdk.local, _quivra_sdk.connect])
def test_opening_creates_the_directory_and_keeps_the_path_text(tmp_path, opener):
    path = str(tmp_path / "new" / "db")
    db = opener(path)
    assert os.path.isdir(path)
    assert repr(db) == f"Database({path})"
    assert type(db) is Database


def test_database_text_signature_and_module_functions():
    assert Database.__text_signature__ == "(path)"
    assert _quivra_sdk.local.__text_signature__ == "(path, reload=None)"
    assert _quivra_sdk.connect.__text_signature__ == "(path, reload=None)"
    assert _quivra_sdk.__all__[:2] == ["local", "connect"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: Database(5), TypeError, "argument 'path': "),
        (lambda p: Database(), TypeError, "missing 1 required positional argument: 'path'"),
        (lambda p: Database(p, p), TypeError, "takes 1 positional arguments but 2 were given"),
        (lambda p: _quivra_sdk.connect(p, reload=1), TypeError, "argument 'reload': "),
        (lambda p: _quivra_sdk.local(p, bogus=True), TypeError, "unexpected keyword argument 'bogus'"),
        (lambda p: _quivra_sdk.local(p.encode()), TypeError, "argument 'path': "),
    ],
)
def test_open_argument_errors(tmp_path, call, error, message):
    with pytest.raises(error, match=message or None):
        call(str(tmp_path / "db"))


@pytest.mark.parametrize("opener", [Database, _quivra_sdk.local, _quivra_sdk.connect])
@pytest.mark.parametrize(
    "path, message",
    [
        ("", "database path is empty"),
        ("cut\0rest", "database path contains a NUL character"),
        ("\0", "database path contains a NUL character"),
        ("db/\0", "database path contains a NUL character"),
    ],
)
def test_an_empty_or_nul_path_is_refused_before_the_disk_is_touched(tmp_path, monkeypatch, opener, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        opener(path)
    assert str(caught.value) == message
    assert os.listdir(tmp_path) == []


def test_open_over_a_file_raises_oserror(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(OSError):
        Database(str(blocker / "db"))


@pytest.mark.parametrize("contents", [b"{not json", b"[1, 2", b"\xff\xfe"])
def test_an_unreadable_catalog_fails_the_open_and_is_left_alone(tmp_path, contents):
    path = tmp_path / "db"
    path.mkdir()
    (path / "catalog.json").write_bytes(contents)
    with pytest.raises(OSError, match="catalog.json"):
        Database(str(path))
    assert (path / "catalog.json").read_bytes() == contents


def test_a_reopened_database_holds_its_tables_and_documents(tmp_path):
    path = str(tmp_path / "db")
    db = Database(path)
    filled(db)
    del db
    again = Database(path)
    assert again.list_tables() == ["docs"]
    assert ids_of(again) == ids_of(Database(path))
    assert len(ids_of(again)) == 5
    assert "docs" in again.sql("SHOW CREATE TABLE docs").lower()
    assert len(again.table("docs").search("alpha").to_pandas()["id"]) == 1


def test_connect_without_reload_still_answers_from_disk(tmp_path):
    path = str(tmp_path / "db")
    filled(Database(path))
    lazy = _quivra_sdk.connect(path, reload=False)
    assert lazy.list_tables() == ["docs"]
    assert len(ids_of(lazy)) == 5


# ---- sql --------------------------------------------------------------------------------------


def test_sql_answers_by_kind(db):
    assert db.sql("") == "ok:0 stmts"
    assert db.sql("CREATE TABLE docs USING text") == "ok: created table docs"
    db.table("docs").add(["alpha one", "beta two"])
    shown = db.sql("SHOW TABLES")
    assert isinstance(shown, AnalyticsResults)
    assert shown.to_pandas()["table"] == ["docs"]
    rows = db.sql("SELECT id, text FROM docs ORDER BY id")
    assert isinstance(rows, SearchResults)
    assert list(rows.to_pandas()) == ["id", "text"]
    assert sorted(rows.to_pandas()["text"]) == ["alpha one", "beta two"]
    grouped = db.sql("SELECT COUNT(*) FROM docs")
    assert isinstance(grouped, AnalyticsResults)


@pytest.mark.parametrize(
    "query, error",
    [
        ("SELEKT 1", ValueError),
        ("SELECT id FROM docs WHERE", ValueError),
        ("CREATE TABLE t USING bogus", ValueError),
        ("CREATE INDEX i ON nothing_here (text) USING BM25", ValueError),
    ],
)
def test_sql_errors_raise_the_dispatchers_kind(db, query, error):
    with pytest.raises(error):
        db.sql(query)


def test_sql_argument_errors(db):
    with pytest.raises(TypeError, match="^argument 'query': "):
        db.sql(5)
    with pytest.raises(TypeError, match=r"Database.sql\(\) missing 1 required positional argument: 'query'"):
        db.sql()


# ---- tables -------------------------------------------------------------------------------------


def test_create_table_folds_the_name_like_sql(db):
    table = db.create_table("Docs")
    assert repr(table) == "Table(docs)"
    table.add(["alpha one"])
    assert db.list_tables() == ["docs"]
    assert db.sql("SELECT text FROM DOCS").to_pandas()["text"] == ["alpha one"]
    assert db.table("DOCS").search("alpha").to_pandas()["id"] == db.table("docs").search("alpha").to_pandas()["id"]


def test_create_table_with_a_schema_declares_its_columns(db):
    db.create_table("docs", "hybrid", {"title": "text", "year": "int"})
    shown = db.sql("SHOW CREATE TABLE docs")
    assert shown == "CREATE TABLE docs (title text, year int) USING HYBRID"
    db.create_table("plain")
    assert db.sql("SHOW CREATE TABLE plain") == "CREATE TABLE plain USING TEXT"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("docs; DROP TABLE keep",), {}, ValueError, "invalid table name"),
        (("two words",), {}, ValueError, "invalid table name"),
        (("docs",), {"mode": "text; DROP TABLE keep"}, ValueError, "invalid mode"),
        (("docs",), {"mode": "bogus"}, ValueError, "unsupported CREATE TABLE USING BOGUS"),
        (("docs",), {"schema": {"a": "text) USING text; DROP TABLE keep; CREATE TABLE x (b"}}, ValueError,
         "invalid column"),
        (("docs",), {"schema": ["title"]}, TypeError, "argument 'schema': "),
        (("docs",), {"schema": {"title": 5}}, TypeError, "argument 'schema': "),
        (("docs",), {"schema": {5: "text"}}, TypeError, "argument 'schema': "),
        ((5,), {}, TypeError, "argument 'name': "),
        (("_hidden",), {}, ValueError, "invalid table name"),
        (("v",), {"schema": {"title": "text", "embedding": "vector(4)"}}, ValueError,
         "^typed column name `embedding` is reserved$"),
        (("keep",), {"schema": {"ID": "int"}}, ValueError, "^typed column name `id` is reserved$"),
    ],
)
def test_create_table_refusals_change_nothing(db, args, kwargs, error, message):
    db.create_table("keep").add(["kept"])
    with pytest.raises(error, match=message or None):
        db.create_table(*args, **kwargs)
    assert db.list_tables() == ["keep"]
    assert db.sql("SELECT text FROM keep").to_pandas()["text"] == ["kept"]


@pytest.mark.parametrize("column", ["embedding", "id", "Text", "metadata_json"])
@pytest.mark.parametrize("how", ["sql", "create_table"])
def test_a_reserved_column_name_leaves_no_table(tmp_path, column, how):
    path = tmp_path / "db"
    db = _quivra_sdk.Database(str(path))
    # The parser lower-cases column names.
    with pytest.raises(ValueError, match=f"^typed column name `{column.lower()}` is reserved$"):
        if how == "sql":
            db.sql(f"CREATE TABLE v (title text, {column} vector(4))")
        else:
            db.create_table("v", schema={"title": "text", column: "vector(4)"})
    assert db.list_tables() == []
    assert db.sql("SHOW TABLES").to_pandas()["table"] == []
    assert not (path / "v").exists()
    assert "\"v\"" not in ((path / "catalog.json").read_text() if (path / "catalog.json").exists() else "")
    with pytest.raises(ValueError, match="^unknown table v$"):
        db.sql("SHOW CREATE TABLE v")
    del db
    assert _quivra_sdk.Database(str(path)).list_tables() == []


def test_table_of_an_unknown_name_is_listed_once_it_has_documents(db):
    table = db.table("Later")
    assert repr(table) == "Table(later)"
    assert db.list_tables() == []
    table.add(["first document"])
    assert db.list_tables() == ["later"]


@pytest.mark.parametrize("name", ["_x", ".hidden", "a/b", "catalog.json", "", "tab\tle"])
@pytest.mark.parametrize(
    "method",
    ["table", "create_table", "reindex", "search_log", "index_build_status", "bulk_ingest_active",
     "begin_bulk_ingest", "fetch_documents", "finish_bulk_ingest", "resume_index_build"],
)
def test_every_method_refuses_an_invalid_table_name(db, name, method):
    extra = {"fetch_documents": ([1],), "resume_index_build": (False,)}.get(method, ())
    with pytest.raises(ValueError, match="invalid table name"):
        getattr(db, method)(name, *extra)
    assert db.list_tables() == []


def test_list_tables_is_sorted(db):
    for name in ["zeta", "alpha", "mid"]:
        db.create_table(name).add(["x"])
    assert db.list_tables() == ["alpha", "mid", "zeta"]


def test_reindex(db):
    filled(db)
    assert db.reindex("docs") == "ok: created index SDK_REINDEX on docs (TEXT) USING BM25"
    assert db.reindex("DOCS", using="hnsw").startswith("ok: created index ")
    db.create_table("empty")
    with pytest.raises(ValueError, match="table empty not found or has no documents"):
        db.reindex("empty")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"table": "docs (text) USING BM25; DROP TABLE docs; --"}, "invalid table name"),
        ({"table": "docs", "column": "text) USING BM25; DROP TABLE docs; --"}, "invalid column"),
        ({"table": "docs", "using": "BM25; DROP TABLE docs"}, "invalid index method"),
        ({"table": "docs", "using": "bogus"}, "unsupported index type BOGUS"),
    ],
)
def test_reindex_refusals_run_nothing(db, kwargs, message):
    filled(db)
    with pytest.raises(ValueError, match=message):
        db.reindex(**kwargs)
    assert db.list_tables() == ["docs"]
    assert len(ids_of(db)) == 5


# ---- sql_stream -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, query, batch_size, pages",
    [
        (5, "SELECT id FROM docs", 2, [2, 2, 1]),
        (4, "SELECT id FROM docs", 2, [2, 2]),
        (3, "SELECT id FROM docs", 0, [1, 1, 1]),
        (5, "SELECT id FROM docs OFFSET 3", 10, [2]),
        (5, "SELECT id FROM docs LIMIT 1", 128, [5]),
        (0, "SELECT id FROM docs", 2, []),
    ],
)
def test_sql_stream_pages(db, rows, query, batch_size, pages):
    db.create_table("docs")
    db.table("docs").add([f"{WORDS[i]} row" for i in range(rows)])
    got = db.sql_stream(query, batch_size)
    assert all(isinstance(p, SearchResults) for p in got)
    assert [len(p.to_pandas()["id"]) for p in got] == pages
    seen = [i for p in got for i in p.to_pandas()["id"]]
    assert len(seen) == len(set(seen))
    assert set(seen) <= set(ids_of(db))


def test_sql_stream_offset_starts_at_the_fourth_row(db):
    filled(db)
    everything = [i for p in db.sql_stream("SELECT id FROM docs ORDER BY id", 10) for i in p.to_pandas()["id"]]
    tail = [i for p in db.sql_stream("SELECT id FROM docs ORDER BY id OFFSET 3", 10) for i in p.to_pandas()["id"]]
    assert tail == everything[3:]


def test_sql_stream_runs_only_the_first_statement(db):
    filled(db)
    pages = db.sql_stream("SELECT id FROM docs; DROP TABLE docs", 2)
    assert sum(len(p.to_pandas()["id"]) for p in pages) == 5
    assert db.list_tables() == ["docs"]


@pytest.mark.parametrize(
    "query, batch_size, error, message",
    [
        ("SHOW TABLES", 2, ValueError, "sql_stream requires a retrieval SELECT"),
        (";", 2, ValueError, "expected a single SELECT"),
        ("", 2, ValueError, "expected a single SELECT"),
        ("SELECT n, COUNT(*) FROM docs GROUP BY n", 2, ValueError, "sql_stream does not support GROUP BY"),
        ("EXPLAIN SELECT id FROM docs", 2, ValueError, "sql_stream does not support EXPLAIN"),
        ("SELEKT", 2, ValueError, ""),
        ("SELECT id FROM docs", -1, OverflowError, ""),
        ("SELECT id FROM docs", 2**32, OverflowError, ""),
        ("SELECT id FROM docs", "2", TypeError, "argument 'batch_size': "),
        (b"SELECT id FROM docs", 2, TypeError, "argument 'query': "),
    ],
)
def test_sql_stream_refusals(db, query, batch_size, error, message):
    filled(db)
    with pytest.raises(error, match=message or None):
        db.sql_stream(query, batch_size)


def test_sql_stream_of_an_analytics_select_is_refused(db):
    filled(db)
    with pytest.raises(ValueError, match="sql_stream requires a retrieval SELECT"):
        db.sql_stream("SELECT COUNT(*) FROM docs", 2)


# ---- search_log ----------------------------------------------------------------------------


def test_search_log_holds_the_explained_searches(db):
    table = filled(db)
    assert db.search_log("docs") == []
    table.search("alpha")
    for word in ["alpha", "beta", "gamma"]:
        table.search(word, explain=True)
    log = db.search_log("Docs")
    assert [r["query"] for r in log] == ["alpha", "beta", "gamma"]
    assert list(log[0]) == sorted(log[0])
    assert [r["query"] for r in db.search_log("docs", limit=2)] == ["beta", "gamma"]
    assert db.search_log("docs", 0) == []
    assert db.search_log("never") == []
    last = table.search("gamma", explain=True)
    (logged,) = db.search_log("docs", 1)
    assert same_shape_and_f32_values(logged, last.provenance_dict)


def same_shape_and_f32_values(logged, shown):
    """The log's dict and provenance_dict hold the same keys, lists and
    values, floats equal once narrowed to f32 (each dict has its own digits)."""
    if isinstance(logged, dict):
        return list(logged) == list(shown) and all(same_shape_and_f32_values(logged[k], shown[k]) for k in logged)
    if isinstance(logged, list):
        return len(logged) == len(shown) and all(map(same_shape_and_f32_values, logged, shown))
    if isinstance(logged, float):
        return type(shown) is float and np.float32(logged) == np.float32(shown)
    return type(logged) is type(shown) and logged == shown


def f32_values(trace):
    """The f32 members of a trace dict: candidate scores and the breakdown."""
    tiers = [trace[t] for t in ("tier1", "tier2", "tier3")]
    scores = [d["score"] for tier in tiers for key in ("bm25_candidates", "hnsw_candidates", "rrf_merged")
              for d in tier[key]]
    parts = [b[k] for b in trace["score_breakdown"] for k in ("base", "boost", "decay", "final_score")]
    return scores + parts


def test_search_log_floats_are_the_exact_values_of_the_recorded_f32(db):
    table = filled(db)
    for i in range(3):
        table.add([{"text": f"alpha boosted {i}", "tag": "yes"}])
    shown = table.search("alpha", boosts={"tag": 0.1}, explain=True).provenance_dict
    (logged,) = db.search_log("docs")
    assert same_shape_and_f32_values(logged, shown)
    # A factor of 0.1 is recorded as the f32 nearest 0.1: the log shows that
    # f32's exact value, provenance_dict its shortest decimal text.
    boosted = [b for b in logged["score_breakdown"] if b["boost"] != 1.0]
    assert boosted and all(b["boost"] == 0.10000000149011612 for b in boosted)
    assert {b["boost"] for b in shown["score_breakdown"] if b["boost"] != 1.0} == {0.1}
    values = f32_values(logged)
    assert len(values) > 10
    assert all(float(np.float32(v)) == v for v in values)
    # The shortest decimal texts are not all exact f32 values: the two dicts
    # differ in their digits, as the two readings do.
    assert f32_values(shown) != values
    assert logged["total_latency_ms"] == shown["total_latency_ms"]


def test_search_log_argument_errors(db):
    with pytest.raises(OverflowError):
        db.search_log("docs", -1)
    with pytest.raises(TypeError, match="argument 'limit': "):
        db.search_log("docs", 1.5)


# ---- bulk ingest, index builds, cache -------------------------------------------------------


# A retrieval over a table whose searches are refused raises Table.search's
# refusal (as ValueError), in every form and from sql_stream; nothing answers
# as if no row matched, and no "quivra: " line is written.
@pytest.mark.parametrize(
    "query",
    [
        "SELECT id FROM docs SPARSE SEARCH text BM25('alpha')",
        "SELECT id FROM docs VECTOR SEARCH embedding ANN([1.0, 0.0])",
        "SELECT id FROM docs VECTOR SEARCH embedding ANN('alpha')",
        "SELECT id FROM docs SPARSE SEARCH text BM25('alpha') VECTOR SEARCH embedding ANN([1.0, 0.0])",
        "SELECT id FROM docs SPARSE SEARCH text BM25('alpha') FACETS(n)",
    ],
    ids=["bm25", "vector", "vector text", "combined", "facets"],
)
def test_sql_retrieval_of_a_bulk_ingested_table_raises_the_search_refusal(db, capfd, query):
    table = db.create_table("docs", "hybrid")
    table.add([{"text": f"alpha {i}", "n": i, "embedding": [1.0, float(i)]} for i in range(3)])
    assert len(db.sql(query).to_pandas()["id"]) > 0
    db.begin_bulk_ingest("docs")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as searched:
        table.search("alpha")
    assert str(searched.value) == "bulk ingest in progress for table docs"
    with pytest.raises(ValueError) as refused:
        db.sql(query)
    assert str(refused.value) == str(searched.value)
    with pytest.raises(ValueError) as streamed:
        db.sql_stream(query, batch_size=2)
    assert str(streamed.value) == str(searched.value)
    assert "quivra: " not in capfd.readouterr().err
    # A SELECT that retrieves nothing still answers.
    assert sorted(db.sql("SELECT id FROM docs").to_pandas()["id"]) == [0, 1, 2]
    db.finish_bulk_ingest("docs")
    assert len(db.sql(query).to_pandas()["id"]) > 0
    assert sum(len(page.to_pandas()["id"]) for page in db.sql_stream(query, batch_size=2)) > 0


def test_bulk_ingest_round_trip(db):
    table = db.create_table("docs")
    assert db.bulk_ingest_active("docs") is False
    assert db.begin_bulk_ingest("Docs") is None
    assert db.bulk_ingest_active("docs") is True
    with pytest.raises(RuntimeError, match="bulk ingest in progress for table docs"):
        table.search("alpha")
    batch = pa.table({"text": ["alpha one", "beta two", "gamma three"]})
    assert table.add_arrow(batch) == 3
    assert db.finish_bulk_ingest("docs", compact=True, reindex_bm25=True) is None
    assert db.bulk_ingest_active("docs") is False
    status = db.index_build_status("docs")
    assert status.state == "ready"
    assert status.phase is None and status.message is None
    assert isinstance(status.updated_unix_secs, int) and status.updated_unix_secs > 0
    assert isinstance(status.segments_done, int) and isinstance(status.segments_total, int)
    assert type(status).__name__ == "IndexBuildStatusPy"
    assert not hasattr(_quivra_sdk, "IndexBuildStatusPy")
    with pytest.raises(TypeError):
        type(status)()
    with pytest.raises(AttributeError):
        status.state = "failed"
    assert len(table.search("alpha").to_pandas()["id"]) == 1


def test_a_listed_segment_gets_its_bm25_file_back_on_open(tmp_path):
    # A crash after a segment was listed but before its BM25 side file was
    # written leaves this state: the reopened table must still find the
    # segment's documents, with its build status ready.
    path = tmp_path / "db"
    db = Database(str(path))
    table = db.create_table("docs")
    db.begin_bulk_ingest("docs")
    for word in ["alpha", "beta", "gamma"]:
        table.add_arrow(pa.table({"text": [f"{word} {k}" for k in range(4)]}))
    db.finish_bulk_ingest("docs")
    del table, db
    manifest = json.loads((path / "docs" / "manifest.json").read_text())
    stem = manifest["segments"][1].removesuffix(".parquet")
    (path / "docs" / "indexes" / f"{stem}.bm25.bin").unlink()

    again = Database(str(path))
    assert again.index_build_status("docs").state == "ready"
    assert again.sql("SELECT COUNT(*) FROM docs").to_pandas()["count"] == [12]
    assert len(again.table("docs").search("beta").to_pandas()["id"]) == 4


def test_finish_without_begin_raises_oserror(db):
    db.create_table("docs")
    with pytest.raises(OSError, match="table docs is not in bulk ingest mode"):
        db.finish_bulk_ingest("docs")


def test_index_build_status_of_a_table_never_built_is_none(db):
    filled(db)
    assert db.index_build_status("docs") is None
    assert db.index_build_status("never") is None


def test_resume_index_build(db):
    table = filled(db)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'compact'"):
        db.resume_index_build("docs")
    with pytest.raises(TypeError, match="argument 'compact': "):
        db.resume_index_build("docs", 0)
    assert db.resume_index_build("docs", False) is None
    assert db.index_build_status("docs").state == "ready"
    assert len(table.search("alpha").to_pandas()["id"]) == 1


@pytest.mark.parametrize("compact", [True, False])
def test_resume_index_build_of_a_missing_table_makes_nothing(tmp_path, compact):
    db = Database(str(tmp_path / "db"))
    filled(db)
    db.table("memory_only")  # an index set in memory, nothing on disk
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    for name in ["ghost", "memory_only"]:
        with pytest.raises(OSError, match=f"^table {name} not found$"):
            db.resume_index_build(name, compact)
        assert db.index_build_status(name) is None
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert db.list_tables() == ["docs"]


def test_cache_stats_are_two_counters(db):
    filled(db)
    hits, misses = db.cache_stats()
    assert isinstance(hits, int) and isinstance(misses, int)
    assert hits >= 0 and misses >= 0


# ---- fetch_documents -----------------------------------------------------------------------


def test_fetch_documents(db):
    table = db.create_table("docs")
    table.add([{"text": "alpha one", "n": 1, "tag": "x"}, "beta two"])
    ids = ids_of(db)
    missing = max(ids) + 1000
    got = db.fetch_documents("DOCS", [ids[0], missing, ids[1]])
    assert list(got) == [ids[0], ids[1]]
    assert got[ids[0]] == {"id": ids[0], "text": "alpha one", "metadata": {"n": "1", "tag": "x"}}
    assert got[ids[1]] == {"id": ids[1], "text": "beta two", "metadata": {}}
    assert db.fetch_documents("docs", ()) == {}
    db.sql(f"DELETE FROM docs WHERE id = {ids[0]}")
    assert list(db.fetch_documents("docs", ids)) == [ids[1]]


@pytest.mark.parametrize(
    "ids, error, message",
    [
        ("12", TypeError, "argument 'ids': "),
        (5, TypeError, "argument 'ids': "),
        ([1, "2"], TypeError, "argument 'ids': "),
        ([-1], OverflowError, ""),
        ([2**64], OverflowError, ""),
    ],
)
def test_fetch_documents_argument_errors(db, ids, error, message):
    filled(db)
    with pytest.raises(error, match=message or None):
        db.fetch_documents("docs", ids)


# ---- engine failures by entry point ---------------------------------------------------------


def test_engine_failures_raise_the_kind_of_their_entry_point(tmp_path):
    path = tmp_path / "db"
    db = Database(str(path))
    table = filled(db)
    table.search("alpha", explain=True)
    log = path / "docs" / "_search_log.ndjson"
    log.unlink()
    log.mkdir()
    with pytest.raises(RuntimeError):
        db.search_log("docs")
    # The whole directory gone and a file in its place: every disk access fails.
    shutil.rmtree(path)
    path.write_text("in the way")
    failing = [
        (db.list_tables, OSError),
        (lambda: db.sql("SHOW TABLES"), OSError),
        (lambda: table.add(["more"]), OSError),
        (lambda: db.sql("CREATE TABLE other USING text"), ValueError),
        (lambda: (db.begin_bulk_ingest("docs"), db.finish_bulk_ingest("docs")), OSError),
    ]
    for call, error in failing:
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error, call


# ---- lifetimes and threads ---------------------------------------------------------------


def test_a_table_keeps_its_database_alive(tmp_path):
    table = Database(str(tmp_path / "db")).create_table("docs")
    assert table.add(["alpha one", "beta two"]) == 2
    assert len(table.search("beta").to_pandas()["id"]) == 1


def test_results_outlive_their_database(tmp_path):
    db = Database(str(tmp_path / "db"))
    filled(db)
    rows = db.sql("SELECT id, text FROM docs")
    hits = db.table("docs").search("alpha", explain=True)
    del db
    assert len(rows.to_pandas()["text"]) == 5
    assert hits.provenance_dict["query"] == "alpha"


def is_panic(e):
    return isinstance(e, BaseException) and not isinstance(e, Exception) and type(e).__name__ == "PanicException"


def test_a_second_thread_meets_the_borrow_flag_during_sql(tmp_path):
    # The first thread runs sql statements (the interpreter lock released)
    # until the second has met every refusal once; the second never waits.
    db = Database(str(tmp_path / "db"))
    table = db.create_table("docs")
    table.add([f"{WORDS[i % 5]} document number {i} " + " ".join(WORDS) * 3 for i in range(3000)])
    seen = {}
    done = threading.Event()
    failures = []

    def run_sql():
        try:
            for _ in range(2000):
                if done.is_set():
                    break
                db.sql("SELECT id, text FROM docs WHERE text LIKE '%number 2%' ORDER BY text DESC LIMIT 5")
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            failures.append(e)
        finally:
            done.set()

    calls = {
        "list_tables": lambda: db.list_tables(),
        "cache_stats": lambda: db.cache_stats(),
        "sql": lambda: db.sql("SHOW TABLES"),
        "table.search": lambda: table.search("alpha"),
        "table.add": lambda: table.add([]),
    }
    worker = threading.Thread(target=run_sql)
    worker.start()
    try:
        while not done.is_set() and len(seen) < len(calls):
            for name, call in calls.items():
                try:
                    call()
                except BaseException as e:  # noqa: BLE001
                    seen.setdefault(name, e)
    finally:
        done.set()
        worker.join()
    assert failures == []
    assert set(seen) == set(calls), f"refusals met: {sorted(seen)}"
    for name in ["list_tables", "cache_stats"]:
        assert type(seen[name]) is RuntimeError and str(seen[name]) == "Already mutably borrowed"
    assert type(seen["sql"]) is RuntimeError and str(seen["sql"]) == "Already borrowed"
    for name in ["table.search", "table.add"]:
        assert is_panic(seen[name]) and str(seen[name]).startswith("Already borrowed")
    # Every refusal gave its use back.
    assert db.list_tables() == ["docs"]
    assert table.add(["one more"]) == 1


class CallsBack:
    """An integer (or float) whose conversion calls back into the database,
    as user code may: the methods convert before they take the database."""

    def __init__(self, db, value):
        self.db, self.value, self.calls = db, value, 0

    def __index__(self):
        self.calls += 1
        self.db.list_tables()
        self.db.sql("SELECT id FROM docs LIMIT 1")
        return self.value

    def __float__(self):
        self.__index__()
        return float(self.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda db, t: t.search("alpha", top_k=CallsBack(db, 2)),
        lambda db, t: t.search("alpha", k1=CallsBack(db, 1)),
        lambda db, t: t.add([{"text": "added", "n": CallsBack(db, 3)}]),
        lambda db, t: db.sql_stream("SELECT id FROM docs", CallsBack(db, 2)),
        lambda db, t: db.search_log("docs", CallsBack(db, 2)),
        lambda db, t: db.fetch_documents("docs", [CallsBack(db, 0)]),
    ],
)
def test_arguments_are_converted_before_the_database_is_taken(db, call):
    table = filled(db)
    call(db, table)
    assert db.list_tables() == ["docs"]
