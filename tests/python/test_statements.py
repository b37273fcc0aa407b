"""The SQL that Database.create_table, reindex and sql_stream build from their
arguments, and the refusal of arguments that would change what runs.

The probe's functions of those names take the methods' arguments and answer
(table, SQL text) for create_table and reindex, and (table, page size, first
offset) of the SELECT that sql_stream pages.
"""

import pytest


@pytest.mark.parametrize(
    "args, expected",
    [
        (("docs",), ("docs", "CREATE TABLE docs USING text")),
        (("Docs", "hybrid"), ("docs", "CREATE TABLE Docs USING hybrid")),
        (("docs", None, {}), ("docs", "CREATE TABLE docs USING text")),
        (
            ("docs", None, {"title": "text", "year": "int"}),
            ("docs", "CREATE TABLE docs (title text, year int) USING text"),
        ),
        (("docs", "text", {"v": "vector(384)"}), ("docs", "CREATE TABLE docs (v vector(384)) USING text")),
        (("docs", "text", {"p": "DECIMAL(10, 2)"}), ("docs", "CREATE TABLE docs (p DECIMAL(10, 2)) USING text")),
        (("ns.Docs",), ("ns.docs", "CREATE TABLE ns.Docs USING text")),
    ],
)
def test_create_table_statements(probe, args, expected):
    assert probe.create_table(*args) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (("docs; DROP TABLE x",), "invalid table name docs; DROP TABLE x"),
        (("my docs",), "invalid table name my docs: unexpected DOCS after end of statement"),
        (("",), "invalid table name : expected table name"),
        (("docs (a int)",), "invalid table name docs (a int)"),
        (("docs", "text; DROP TABLE a"), "invalid mode text; DROP TABLE a"),
        (("docs", ""), "invalid mode : expected word after USING"),
        (("docs", None, {"a": "int, b int"}), "invalid column a int, b int"),
        (("docs", None, {"a": "int) USING text; DROP TABLE docs"}), "invalid column a int) USING text; DROP TABLE docs"),
        (("docs", None, {"a b": "int"}), "invalid column a b int"),
    ],
)
def test_create_table_refuses_arguments_that_change_the_statement(probe, args, message):
    with pytest.raises(ValueError) as caught:
        probe.create_table(*args)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "args, message",
    [
        ((5,), "argument 'name': 'int' object is not an instance of 'str'"),
        (("docs", 1), "argument 'mode': 'int' object is not an instance of 'str'"),
        (("docs", None, [("a", "int")]), "argument 'schema': 'list' object is not an instance of 'dict'"),
        (("docs", None, {"a": 1}), "argument 'schema': 'int' object is not an instance of 'str'"),
        (("docs", None, {1: "int"}), "argument 'schema': 'int' object is not an instance of 'str'"),
    ],
)
def test_create_table_argument_types(probe, args, message):
    with pytest.raises(TypeError) as caught:
        probe.create_table(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "args, expected",
    [
        (("docs",), ("docs", "CREATE INDEX sdk_reindex ON docs (text) USING BM25")),
        (("Docs", "hnsw", "embedding"), ("docs", "CREATE INDEX sdk_reindex ON Docs (embedding) USING hnsw")),
    ],
)
def test_reindex_statements(probe, args, expected):
    assert probe.reindex(*args) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (("docs) USING x; DROP TABLE y",), "invalid table name docs) USING x; DROP TABLE y"),
        (("docs", "bm25; DROP TABLE docs"), "invalid index method bm25; DROP TABLE docs"),
        (("docs", "bm25", "text) USING hnsw"), "invalid column text) USING hnsw"),
        (("docs", "bm25", "a, b"), "invalid column a, b"),
    ],
)
def test_reindex_refuses_arguments_that_change_the_statement(probe, args, message):
    with pytest.raises(ValueError) as caught:
        probe.reindex(*args)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("SELECT id FROM docs",), ("docs", 128, 0)),
        (("SELECT id FROM docs OFFSET 3 LIMIT 7", 10), ("docs", 10, 3)),
        (("SELECT id FROM docs", 0), ("docs", 1, 0)),
        (("SELECT id FROM docs", 2**32 - 1), ("docs", 2**32 - 1, 0)),
        (("SELECT id FROM docs; DROP TABLE docs", 2), ("docs", 2, 0)),
    ],
)
def test_sql_stream_pages_the_first_select(probe, args, expected):
    assert probe.sql_stream(*args) == expected


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((";",), ValueError, "expected a single SELECT"),
        (("",), ValueError, "expected a single SELECT"),
        (("SHOW TABLES",), ValueError, "sql_stream requires a retrieval SELECT"),
        (("SELECT a, COUNT(*) FROM docs GROUP BY a",), ValueError, "sql_stream does not support GROUP BY"),
        (("EXPLAIN SELECT id FROM docs",), ValueError, "sql_stream does not support EXPLAIN"),
        (("SELECT id FROM docs", 2**32), OverflowError, "out of range integral type conversion attempted"),
        (("SELECT id FROM docs", -1), OverflowError, None),
        (("SELECT id FROM docs", None), TypeError, None),
        ((b"SELECT id FROM docs",), TypeError, "argument 'query': 'bytes' object is not an instance of 'str'"),
    ],
)
def test_sql_stream_refusals(probe, args, error, message):
    with pytest.raises(error) as caught:
        probe.sql_stream(*args)
    if message is not None:
        assert str(caught.value) == message
