/*
 * Table-driven tests of parse_statements. Each Case row feeds SQL text through testing::parse,
 * which renders either the parsed statements or the error message as one string, and that string
 * is compared exactly. The tables pin down the shape of every statement, error wording,
 * EXPLAIN/STREAM prefixes and WITH clauses, multi-statement scripts, rejection of leftover tokens,
 * and qualified table names. One test checks that every kind of refusal is reported as an
 * invalid-argument result. The last test drives parse_table_name, parse_column_type and
 * append_type_parameters directly on a TokenCursor to check where each one leaves the cursor.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "sql/lexer.h"
#include "sql/name_parsers.h"
#include "sql/statement_parser.h"
#include "sql/token_cursor.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;
using testing::parse;

// Table, namespace and column names of CREATE TABLE, ALTER and DELETE come out lowercase. The
// USING word, column types in CREATE TABLE, and the index name, column and method of CREATE INDEX
// come out uppercase. HYBRID and HNSW fill in when USING is omitted. An ALTER COLUMN type is
// instead lowercased with its spaces removed, so "Decimal (10, 2)" becomes "decimal(10,2)". A
// worker count of 0 is accepted.
TEST(SqlStatementRecords, FieldForms) {
  const Case cases[] = {
      {"CREATE TABLE Docs", "create-table docs using=HYBRID"},
      {"CREATE TABLE Lib.Docs (Body text, v vector(3)) USING text",
       "create-table docs using=TEXT ns=lib columns=[body:TEXT, v:VECTOR(3)]"},
      {"create table t (a Int) using Vector", "create-table t using=VECTOR columns=[a:INT]"},
      {"CREATE INDEX idx ON Docs (Emb) USING hnsw", "create-index IDX on=docs column=EMB method=HNSW"},
      {"CREATE INDEX i ON t (c)", "create-index I on=t column=C method=HNSW"},
      {"ALTER TABLE T ALTER COLUMN C TYPE VECTOR[8] REWRITE", "alter-column t c type=vector[8] rewrite"},
      {"ALTER TABLE t ALTER COLUMN c TYPE Decimal (10, 2)", "alter-column t c type=decimal(10,2)"},
      {"ALTER TABLE T SET SEGMENT_WORKERS = 4", "set-segment-workers t 4"},
      {"ALTER TABLE t SET SEGMENT_WORKERS = 0", "set-segment-workers t 0"},
      {"COMPACT TABLE T", "compact t"},
      {"COMPACT TABLE t full", "compact t full"},
      {"DROP TABLE T", "drop-table t"},
      {"DELETE FROM t", "delete t"},
      {"DELETE FROM T WHERE Lang = 'EN'", "delete t where=(= lang 'EN')"},
      {"SHOW TABLES", "show-tables"},
      {"SHOW MATERIALIZED VIEWS", "show-views"},
      {"SHOW INDEX FROM T", "show-indexes t"},
      {"SHOW INDEXES FROM t", "show-indexes t"},
      {"SHOW CREATE TABLE T", "show-create-table t"},
      {"DESC T", "describe t"},
      {"DESCRIBE t", "describe t"},
      {"CREATE MATERIALIZED VIEW V AS SELECT id FROM docs LIMIT 5",
       "create-view v {from=docs items=[id] limit=5}"},
      {"REFRESH MATERIALIZED VIEW V", "refresh-view v"},
      {"DROP MATERIALIZED VIEW V", "drop-view v"},
  };
  // Every row shares one EXPECT, so the input is streamed into the failure message to show which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

TEST(SqlStatementParser, CreateTableColumns) {
  // Empty parentheses give no columns and a trailing comma is accepted. A column without a type
  // defaults to TEXT, and a bare parameter list attaches to that default, so "a (3)" gives
  // TEXT(3). Type parameters accept only non-negative integers: a float, a negative number, a
  // nested parenthesis or a mismatched bracket is refused with the offending token named. Column
  // constraints such as NOT NULL end the list with an error.
  const Case cases[] = {
      {"CREATE TABLE t ()", "create-table t using=HYBRID"},
      {"CREATE TABLE t (a,)", "create-table t using=HYBRID columns=[a:TEXT]"},
      {"CREATE TABLE t (v VECTOR[3], d DECIMAL(10, 2))",
       "create-table t using=HYBRID columns=[v:VECTOR[3], d:DECIMAL(10,2)]"},
      {"CREATE TABLE t (a (3))", "create-table t using=HYBRID columns=[a:TEXT(3)]"},
      {"CREATE TABLE t (a INT NOT NULL)", "error: expected ',' or ')' in CREATE TABLE column list"},
      {"CREATE TABLE t (a INT", "error: expected ',' or ')' in CREATE TABLE column list"},
      {"CREATE TABLE t (5)", "error: expected column name in CREATE TABLE"},
      {"CREATE TABLE t (", "error: expected column name in CREATE TABLE"},
      {"CREATE TABLE t (v VECTOR(3)", "error: expected ',' or ')' in CREATE TABLE column list"},
      {"CREATE TABLE t (v VECTOR(3.5))", "error: unexpected 3.5 in type parameters"},
      {"CREATE TABLE t (v VECTOR(-3))", "error: unexpected -3 in type parameters"},
      {"CREATE TABLE t (v VECTOR((3)))", "error: unexpected ( in type parameters"},
      {"CREATE TABLE t (v VECTOR[3)", "error: unexpected ) in type parameters"},
      {"CREATE TABLE 5", "error: expected table name"},
      {"CREATE TABLE t USING 5", "error: expected word after USING, got 5"},
      {"CREATE TABLE t USING", "error: expected word after USING"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

TEST(SqlStatementParser, StatementErrors) {
  // Each row is a statement cut short or with a wrong keyword, checked against its exact message.
  // "got X" shows the offending word in its uppercase form. The "DROP TABLE a; ALTER TABLE" row
  // shows that an error in a later statement is still reported even though the first statement
  // parsed.
  const Case cases[] = {
      {"CREATE INDEX ON t (c)", "error: CREATE INDEX requires ON table"},
      {"CREATE INDEX 5", "error: index name after CREATE INDEX"},
      {"CREATE INDEX i ON t c", "error: CREATE INDEX requires (column)"},
      {"CREATE INDEX i ON t (5)", "error: column name in CREATE INDEX"},
      {"CREATE INDEX i ON t (c", "error: CREATE INDEX missing closing paren"},
      {"CREATE INDEX i ON t (c) USING", "error: expected word after USING"},
      {"CREATE MATERIALIZED VIEW 5", "error: materialized view name"},
      {"CREATE MATERIALIZED x", "error: expected VIEW, got X"},
      {"CREATE MATERIALIZED VIEW v SELECT id FROM t", "error: expected AS, got SELECT"},
      {"CREATE MATERIALIZED VIEW v AS id FROM t", "error: expected SELECT, got ID"},
      {"REFRESH VIEW v", "error: expected MATERIALIZED, got VIEW"},
      {"REFRESH MATERIALIZED VIEW", "error: materialized view name after REFRESH"},
      {"DROP TABLE", "error: table name after DROP TABLE"},
      {"DROP MATERIALIZED VIEW", "error: materialized view name after DROP MATERIALIZED VIEW"},
      {"DROP TABLE a; ALTER TABLE", "error: table name after ALTER TABLE"},
      {"ALTER VIEW v", "error: expected TABLE, got VIEW"},
      {"ALTER TABLE t FOO", "error: expected SET, got FOO"},
      {"ALTER TABLE t SET X", "error: expected SEGMENT_WORKERS, got X"},
      {"ALTER TABLE t SET SEGMENT_WORKERS 2", "error: ALTER TABLE SET SEGMENT_WORKERS requires ="},
      {"ALTER TABLE t SET SEGMENT_WORKERS = 2.5", "error: segment worker count after ="},
      {"ALTER TABLE t SET SEGMENT_WORKERS = -1", "error: segment worker count after ="},
      {"ALTER TABLE t ALTER c", "error: expected COLUMN, got C"},
      {"ALTER TABLE t ALTER COLUMN 5", "error: column name after ALTER COLUMN"},
      {"ALTER TABLE t ALTER COLUMN c int", "error: expected TYPE, got INT"},
      {"ALTER TABLE t ALTER COLUMN c TYPE", "error: expected column type"},
      {"ALTER TABLE t ALTER COLUMN c TYPE vector(3", "error: expected ) to close type parameters"},
      {"ALTER TABLE t ALTER COLUMN c TYPE vector[3", "error: expected ] to close type parameters"},
      {"COMPACT t", "error: expected TABLE, got T"},
      {"COMPACT TABLE", "error: table name after COMPACT TABLE"},
      {"DELETE t", "error: expected FROM, got T"},
      {"DELETE FROM", "error: expected table name"},
      {"SHOW", "error: expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
      {"SHOW VIEWS", "error: expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
      {"SHOW INDEXES t", "error: expected FROM, got T"},
      {"SHOW MATERIALIZED", "error: expected VIEWS"},
      {"SHOW CREATE t", "error: expected TABLE, got T"},
      {"DESCRIBE", "error: expected table name"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

// Whichever layer refuses a statement (lexer, expression, SELECT, retrieval
// clause, statement, nesting), the error is about the text the caller gave.
TEST(SqlStatementParser, EveryRefusalIsAnInvalidArgument) {
  const char* const texts[] = {
      "SELECT 'open",                                     // lexer
      "SELECT 1e999 FROM t",                              // lexer, number range
      "SELECT id FROM t WHERE a = ",                      // expression
      "SELECT id FROM t WHERE f(",                        // expression
      "SELECT FROM",                                      // SELECT
      "SELECT id FROM t SPARSE BM25('q', x=1)",           // retrieval clause
      "SELECT id FROM t VECTOR ANN([], 3)",               // retrieval clause
      "CREATE INDEX i ON t (c",                           // statement
      "ALTER TABLE t SET SEGMENT_WORKERS = 2.5",          // statement
      "FROB",                                             // statement
  };
  // SCOPED_TRACE tags failures with the text. Because ASSERT_TRUE returns from the whole test
  // function, texts after the first unexpected success go unchecked.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const core::Result<std::vector<SqlStatement>> parsed = parse_statements(text);
    ASSERT_TRUE(parsed.is_error());
    EXPECT_TRUE(parsed.is_invalid_argument()) << parsed.message();
  }
  // Two hundred opening parentheses around a = 1 exercise the nesting layer named above. The test
  // only requires an invalid-argument error, not any particular depth limit.
  const std::string deep = "SELECT id FROM t WHERE " + std::string(200, '(') + "a = 1" + std::string(200, ')');
  const core::Result<std::vector<SqlStatement>> nested = parse_statements(deep);
  ASSERT_TRUE(nested.is_error());
  EXPECT_TRUE(nested.is_invalid_argument()) << nested.message();
}

TEST(SqlStatementParser, PrefixesAndWith) {
  // STREAM may come before EXPLAIN but not after it. A trailing EXPLAIN or STREAM after the SELECT
  // sets the same flag, and a repeated EXPLAIN still prints once. CTE names are lowercased ("A"
  // becomes a). A WITH nested inside a CTE body is refused. An unclosed CTE fails in the inner
  // SELECT when a further token follows it, but reports the missing ')' when a ";" follows it.
  const Case cases[] = {
      {"STREAM EXPLAIN SELECT * FROM t", "select {from=t items=[*] stream explain}"},
      {"EXPLAIN SELECT * FROM t EXPLAIN", "select {from=t items=[*] explain}"},
      {"SELECT * FROM t STREAM", "select {from=t items=[*] stream}"},
      {"EXPLAIN STREAM SELECT * FROM t", "error: EXPLAIN requires a SELECT statement"},
      {"STREAM", "error: STREAM requires a SELECT statement"},
      {"EXPLAIN DELETE FROM t", "error: EXPLAIN requires a SELECT statement"},
      {"WITH a AS (SELECT * FROM t), b AS (SELECT id FROM u LIMIT 5) SELECT * FROM a",
       "select {ctes=[a:{from=t items=[*]}, b:{from=u items=[id] limit=5}] from=a items=[*]}"},
      {"EXPLAIN WITH A AS (SELECT * FROM t) SELECT * FROM a",
       "select {ctes=[a:{from=t items=[*]}] from=a items=[*] explain}"},
      {"WITH a AS SELECT * FROM t", "error: CTE requires AS (<select>)"},
      {"WITH a AS (SELECT * FROM t)", "error: WITH requires a trailing SELECT"},
      {"WITH a AS (SELECT * FROM t),", "error: CTE name after WITH"},
      {"WITH", "error: CTE name after WITH"},
      {"WITH a (SELECT * FROM t) SELECT * FROM a", "error: expected AS"},
      {"WITH a AS (SELECT * FROM t LIMIT 5 SELECT * FROM a", "error: unexpected SELECT in SELECT"},
      {"WITH a AS (SELECT * FROM t; SELECT * FROM a", "error: CTE missing closing ')'"},
      {"WITH a AS (WITH b AS (SELECT * FROM t) SELECT * FROM b) SELECT * FROM a", "error: expected SELECT, got WITH"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

TEST(SqlStatementParser, Scripts) {
  // Empty statements between semicolons are dropped, so text containing only separators gives zero
  // statements, which renders as "".
  const Case cases[] = {
      {"", ""},
      {";;;", ""},
      {"SELECT * FROM a; SELECT * FROM b", "select {from=a items=[*]}; select {from=b items=[*]}"},
      {"DROP TABLE a; DROP TABLE b;", "drop-table a; drop-table b"},
      {";DROP TABLE a;;", "drop-table a"},
      // The first error rejects the whole text.
      {"CREATE TABLE a; DROP TABLE", "error: table name after DROP TABLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

// A statement ends where it ends: only ";" or the end of the text may follow,
// and a token that starts no statement is an error that names it.
TEST(SqlStatementParser, NothingIsSilentlySkipped) {
  // After a complete statement, a leftover token is reported "after end of statement", but within
  // a SELECT it is reported "in SELECT". A word that starts no statement gives "unknown
  // statement", while a number, a string or punctuation gives "expected a statement, got". In
  // a.b.c the table name takes a.b and leaves the second dot over. In the SPARSE row the stray ")"
  // ends the SELECT and is reported as trailing.
  const Case cases[] = {
      {"hello world", "error: unknown statement HELLO"},
      {"INSERT INTO t VALUES (1)", "error: unknown statement INSERT"},
      {"UPDATE t SET a = 1", "error: unknown statement UPDATE"},
      {"CREATE VIEW v AS SELECT * FROM t", "error: expected TABLE, INDEX or MATERIALIZED VIEW after CREATE, got VIEW"},
      {"CREATE", "error: expected TABLE, INDEX or MATERIALIZED VIEW after CREATE, got end of input"},
      {"DROP INDEX x", "error: expected TABLE or MATERIALIZED VIEW after DROP, got INDEX"},
      {"DROP TABLE a; FOO; DROP TABLE b", "error: unknown statement FOO"},
      {"DROP TABLE a b c", "error: unexpected B after end of statement"},
      {"DROP TABLE a DROP TABLE b", "error: unexpected DROP after end of statement"},
      {"DROP TABLE a.b.c", "error: unexpected . after end of statement"},
      {"COMPACT TABLE t FULLY", "error: unexpected FULLY after end of statement"},
      {"CREATE TABLE IF NOT EXISTS t", "error: unexpected NOT after end of statement"},
      {"CREATE TABLE t (a) PRIMARY", "error: unexpected PRIMARY after end of statement"},
      {"CREATE INDEX i ON t (c) USING hnsw WITH x", "error: unexpected WITH after end of statement"},
      {"SHOW TABLES t", "error: unexpected T after end of statement"},
      {"DELETE FROM t WHERE a = 1 LIMIT 5", "error: unexpected LIMIT after end of statement"},
      {"DELETE FROM t WHERE a = 1 b = 2", "error: unexpected B after end of statement"},
      {"DELETE FROM t a = 1", "error: unexpected A after end of statement"},
      {"SELECT id FROM t SPARSE SEARCH body BM25('q') ) WHERE x = 1",
       "error: unexpected ) after end of statement"},
      {"SELECT * FROM t WHERE a = 1 b = 2", "error: unexpected B in SELECT"},
      {")", "error: expected a statement, got )"},
      {"5", "error: expected a statement, got 5"},
      {"'x'", "error: expected a statement, got 'x'"},
      {"SELECT * FROM t; 'it''s'", "error: expected a statement, got 'it''s'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

TEST(SqlStatementParser, DeletePredicateRunsToTheEndOfTheStatement) {
  // Within a DELETE predicate, limit and crag are plain column names rather than clause keywords,
  // and the predicate stops at ";". A negative number keeps its sign in the quoted value, giving
  // '-5'.
  const Case cases[] = {
      {"DELETE FROM t WHERE a = 1 AND limit = 5", "delete t where=(and (= a '1') (= limit '5'))"},
      {"DELETE FROM t WHERE a = 1 AND crag = 2; DROP TABLE t",
       "delete t where=(and (= a '1') (= crag '2')); drop-table t"},
      {"DELETE FROM t WHERE x > -5", "delete t where=(> x '-5')"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

// "ns.t" names the same table in every statement that takes a table.
TEST(SqlStatementParser, QualifiedNameNamesTheSameTableEverywhere) {
  // CREATE TABLE keeps the namespace as a separate field (ns=ns), while every other statement
  // holds the joined text "ns.t".
  const Case cases[] = {
      {"CREATE TABLE Ns.T", "create-table t using=HYBRID ns=ns"},
      {"CREATE INDEX i ON Ns.T (c)", "create-index I on=ns.t column=C method=HNSW"},
      {"SELECT id FROM Ns.T", "select {from=ns.t items=[id]}"},
      {"DELETE FROM Ns.T WHERE a = 1", "delete ns.t where=(= a '1')"},
      {"DROP TABLE Ns.T", "drop-table ns.t"},
      {"ALTER TABLE Ns.T SET SEGMENT_WORKERS = 2", "set-segment-workers ns.t 2"},
      {"ALTER TABLE Ns.T ALTER COLUMN c TYPE int", "alter-column ns.t c type=int"},
      {"COMPACT TABLE Ns.T FULL", "compact ns.t full"},
      {"SHOW INDEXES FROM Ns.T", "show-indexes ns.t"},
      {"SHOW CREATE TABLE Ns.T", "show-create-table ns.t"},
      {"DESCRIBE Ns.T", "describe ns.t"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;

  // catalog_key joins the namespace and name of a CreateTable, giving "ns.t", or just "t" without
  // a namespace. This is the same string the other statements store.
  ASSERT_OK_AND_ASSIGN(std::vector<SqlStatement> created, parse_statements("CREATE TABLE Ns.T"));
  EXPECT_EQ(catalog_key(std::get<CreateTable>(created[0])), "ns.t");
  ASSERT_OK_AND_ASSIGN(std::vector<SqlStatement> plain, parse_statements("CREATE TABLE T"));
  EXPECT_EQ(catalog_key(std::get<CreateTable>(plain[0])), "t");
}

TEST(SqlStatementParser, TableNameAndTypeHelpers) {
  // parse_table_name reads at most two dotted parts, so A.B.C gives namespace a and name b and
  // leaves the cursor on the second ".".
  ASSERT_OK_AND_ASSIGN(std::vector<SqlToken> tokens, tokenize("A.B.C"));
  TokenCursor cursor(tokens);
  ASSERT_OK_AND_ASSIGN(QualifiedTableName name, parse_table_name(cursor));
  EXPECT_EQ(name.namespace_name, std::optional<std::string>("a"));
  EXPECT_EQ(name.name, "b");
  EXPECT_EQ(name.qualified(), "a.b");
  EXPECT_EQ(describe_token(*cursor.peek()), ".");

  ASSERT_OK_AND_ASSIGN(std::vector<SqlToken> type_tokens, tokenize("x VECTOR [ 384 ] y"));
  TokenCursor type_cursor(type_tokens);
  // Skips x so the cursor starts on VECTOR. The type is read as "vector[384]", lowercased with no
  // spaces, and the cursor stops on y.
  type_cursor.advance();
  ASSERT_OK_AND_ASSIGN(std::string type, parse_column_type(type_cursor));
  EXPECT_EQ(type, "vector[384]");
  EXPECT_EQ(describe_token(*type_cursor.peek()), "Y");

  // The cursor is on Y, which is not a bracket, so the call appends nothing and succeeds. Position
  // 5 means tokens 0 to 4 (x, VECTOR, [, 384, ]) are consumed, and the call did not move the
  // cursor.
  std::string text = "T";
  EXPECT_OK(append_type_parameters(type_cursor, text));  // no bracket: nothing appended
  EXPECT_EQ(text, "T");
  EXPECT_EQ(type_cursor.position(), 5u);
}

}  // namespace
}  // namespace quivra::sql
