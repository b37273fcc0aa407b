/*
 * Tests the SELECT parser at three levels: the parsed tree's defaults and copy semantics, text
 * descriptions of parsed statements, and where parse_select leaves its token cursor. The
 * description tests cover the select list, FROM and JOIN, and the loop of trailing clauses,
 * including what that loop refuses. Most of them run SQL through parse_select_text and compare
 * against a description or an "error: " message. The last test tokenizes directly and drives
 * parse_select through a TokenCursor to see which token it stops on.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "sql/lexer.h"
#include "sql/select_parser.h"
#include "sql/token_cursor.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;
using testing::parse_select_text;

// Comparing against a default-constructed tree with only from and the wildcard item set shows that
// every other field keeps its default. The following checks pin those defaults: limit 20, offset
// 0, fusion_k 60, graph_expand_hops 1.
TEST(SqlSelectTree, Defaults) {
  ASSERT_OK_AND_ASSIGN(std::vector<SqlStatement> statements, parse_statements("SELECT * FROM t"));
  ASSERT_EQ(statements.size(), 1u);
  // std::get throws std::bad_variant_access if the statement is not a Select, which fails the
  // test.
  const SelectStatement& s = std::get<Select>(statements[0]).select;
  SelectStatement expected;
  expected.from = "t";
  expected.items.push_back(SelectItem{SelectItem::Wildcard{}});
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.limit, 20u);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.fusion_k, 60u);
  EXPECT_EQ(s.graph_expand_hops, 1u);
}

// The CTE's SELECT and its WHERE clause are reached through pointers. The test mutates both
// through the copy and then checks that the original's description is unchanged, which holds only
// if copying clones the pointees.
TEST(SqlSelectTree, CopiesAreDeep) {
  ASSERT_OK_AND_ASSIGN(std::vector<SqlStatement> statements,
                       parse_statements("WITH a AS (SELECT id FROM t WHERE x = 1) SELECT * FROM a"));
  const SelectStatement original = std::get<Select>(statements[0]).select;
  SelectStatement copy = original;
  // This equality holds only because operator== compares the pointed-to trees, since a deep copy's
  // pointers differ from the original's.
  ASSERT_EQ(copy, original);
  ASSERT_EQ(copy.ctes.size(), 1u);
  copy.ctes[0].select->from = "u";
  // Assumes the CTE's WHERE node is a single Compare, which "x = 1" produces.
  std::get<SqlPredicate::Compare>(copy.ctes[0].select->where_clause->node).value = "2";
  EXPECT_EQ(testing::describe(original), "ctes=[a:{from=t items=[id] where=(= x '1')}] from=a items=[*]");
  EXPECT_NE(copy, original);
  SelectStatement assigned;
  // Copy assignment is checked separately from copy construction.
  assigned = copy;
  EXPECT_EQ(assigned, copy);
}

// A bare count becomes count(*), and an alias may follow without AS. Numeric function arguments
// come out quoted, as in round(p, '2'). Identifiers are lowercased and a trailing comma before
// FROM is dropped. A statement with no FROM ends in the comma-or-FROM error once the list is read,
// and an unknown function name is refused.
TEST(SqlSelectParser, SelectList) {
  const Case cases[] = {
      {"SELECT * FROM t", "from=t items=[*]"},
      {"SELECT FROM t", "from=t items=[]"},
      {"SELECT a, FROM t", "from=t items=[a]"},
      {"SELECT DISTINCT Title FROM t", "from=t items=[title] distinct"},
      {"SELECT *, title FROM t", "from=t items=[*, title]"},
      {"SELECT count FROM docs", "from=docs items=[count(*)]"},
      {"SELECT COUNT(*) n, lower(title) AS t FROM docs", "from=docs items=[count(*) as n, lower(title) as t]"},
      {"SELECT count(), sum(price) AS total, avg(round(p, 2)), min(a), max('x') FROM t",
       "from=t items=[count(*), sum(price) as total, avg(round(p, '2')), min(a), max('x')]"},
      {"SELECT title t2 FROM docs", "from=docs items=[title as t2]"},
      {"SELECT min FROM docs", "error: aggregate requires a column argument"},
      {"SELECT sum() FROM docs", "error: aggregate requires column argument"},
      {"SELECT avg(*) FROM docs", "error: aggregate * only supported for COUNT"},
      {"SELECT count(a b) FROM docs", "error: expected ) after aggregate"},
      {"SELECT title AS FROM docs", "error: AS requires an alias name"},
      {"SELECT title AS 5 FROM docs", "error: AS requires an alias name"},
      {"SELECT docs.title FROM docs", "error: expected comma or FROM in select list"},
      {"SELECT * t FROM docs", "error: expected comma or FROM in select list"},
      {"SELECT a b c FROM docs", "error: expected comma or FROM in select list"},
      {"SELECT 1 FROM docs", "error: expected select expression"},
      {"SELECT", "error: expected select expression"},
      {"SELECT a,", "error: expected select expression"},
      {"SELECT a", "error: expected comma or FROM in select list"},
      {"SELECT foo(a) FROM docs", "error: unknown function foo"},
      {"SELECT * FROM", "error: expected table name"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_select_text(c.input), c.expected) << c.input;
}

// The ON condition must put the FROM table on the left and the joined table on the right. A bare
// table name also matches a namespaced FROM table. The description keeps only the two column
// names, as in id=doc_id.
TEST(SqlSelectParser, FromAndJoin) {
  const Case cases[] = {
      {"SELECT id FROM Docs", "from=docs items=[id]"},
      {"SELECT id FROM ns.docs", "from=ns.docs items=[id]"},
      {"SELECT id FROM docs JOIN meta ON docs.id = meta.doc_id", "from=docs join=meta(id=doc_id) items=[id]"},
      {"SELECT id FROM ns.docs JOIN ns.meta ON ns.docs.id = ns.meta.doc_id",
       "from=ns.docs join=ns.meta(id=doc_id) items=[id]"},
      // Within the statement the bare name names the qualified table.
      {"SELECT id FROM ns.docs JOIN meta ON docs.id = meta.doc_id", "from=ns.docs join=meta(id=doc_id) items=[id]"},
      {"SELECT id FROM docs JOIN meta ON meta.doc_id = docs.id", "error: JOIN ON left side must use docs, got meta"},
      {"SELECT id FROM docs JOIN meta ON docs.id = docs.x", "error: JOIN ON right side must use meta, got docs"},
      {"SELECT id FROM docs JOIN meta ON other.docs.id = meta.x",
       "error: JOIN ON left side must use docs, got other.docs"},
      {"SELECT id FROM docs JOIN 5", "error: table name after JOIN"},
      {"SELECT id FROM docs JOIN meta docs.id = meta.x", "error: expected ON, got DOCS"},
      {"SELECT id FROM docs JOIN meta ON 1", "error: expected table.column in JOIN ON"},
      {"SELECT id FROM docs JOIN meta ON docs = meta.x", "error: expected . after table name in JOIN ON"},
      {"SELECT id FROM docs JOIN meta ON docs. = meta.x", "error: expected column after table. in JOIN ON"},
      {"SELECT id FROM docs JOIN meta ON docs.id meta.x", "error: JOIN ON requires ="},
      {"SELECT id FROM ns.", "error: expected table after namespace."},
      // A table alias is not part of the dialect.
      {"SELECT id FROM docs d", "error: unexpected D in SELECT"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_select_text(c.input), c.expected) << c.input;
}

// Clauses may come in any order, and a repeated clause replaces the earlier one. BOOST instead
// merges per field, with the last factor winning. An AND followed by a clause word ends the WHERE
// or HAVING predicate rather than failing. ORDER BY score defaults to desc and other keys to asc.
// A function key is recorded both as column text and as an expression. LIMIT accepts 0 and the
// largest 32-bit unsigned value.
TEST(SqlSelectParser, ClauseLoop) {
  const Case cases[] = {
      {"SELECT id FROM docs LIMIT 5 OFFSET 10 FUSION K = 30 GRAPH EXPAND 2",
       "from=docs items=[id] limit=5 offset=10 fusion_k=30 graph_expand hops=2"},
      {"SELECT id FROM docs GRAPH EXPAND 2 FUSION K 30 OFFSET 10 LIMIT 5",
       "from=docs items=[id] limit=5 offset=10 fusion_k=30 graph_expand hops=2"},
      {"SELECT id FROM docs GRAPH EXPAND", "from=docs items=[id] graph_expand"},
      {"SELECT id FROM docs WHERE a = 1 AND SPARSE SEARCH body BM25('x')",
       "from=docs items=[id] where=(= a '1') sparse=bm25 query='x'"},
      {"SELECT id FROM docs ORDER BY SCORE ASC LIMIT 3", "from=docs items=[id] order_by=score asc limit=3"},
      {"SELECT id FROM docs ORDER BY score", "from=docs items=[id] order_by=score desc"},
      {"SELECT id FROM docs ORDER BY Title", "from=docs items=[id] order_by=title asc"},
      {"SELECT id FROM docs ORDER BY title DESC", "from=docs items=[id] order_by=title desc"},
      {"SELECT id FROM docs ORDER BY lower(title) DESC",
       "from=docs items=[id] order_by=lower(title) desc key=lower(title)"},
      {"SELECT id FROM docs ORDER BY concat(title, 'a b')",
       "from=docs items=[id] order_by=concat(title,a b) asc key=concat(title, 'a b')"},
      {"SELECT id FROM docs GROUP BY lower(title), year",
       "from=docs items=[id] group_by=[lower(title){lower(title)}, year]"},
      {"SELECT id FROM docs HYDE CRAG DISTRIBUTED STREAM EXPLAIN",
       "from=docs items=[id] hyde crag distributed stream explain"},
      {"SELECT id FROM docs BOOST(a, 2) BOOST(a, 3) BOOST(b, 1.5)", "from=docs items=[id] boosts={a: 3, b: 1.5}"},
      // Later clauses replace earlier ones.
      {"SELECT id FROM docs WHERE a = 1 LIMIT 2 WHERE b = 2 LIMIT 3", "from=docs items=[id] where=(= b '2') limit=3"},
      {"SELECT id FROM docs FACETS(a) FACETS(b, c)", "from=docs items=[id] facets=[b, c]"},
      {"SELECT id FROM docs WHERE a = 1 AND crag", "from=docs items=[id] where=(= a '1') crag"},
      {"SELECT id FROM docs WHERE a = 1 AND ORDER BY b", "from=docs items=[id] where=(= a '1') order_by=b asc"},
      {"SELECT id FROM docs HAVING n > 1 AND LIMIT 4", "from=docs items=[id] having=(> n '1') limit=4"},
      {"SELECT id FROM docs LIMIT 0", "from=docs items=[id] limit=0"},
      {"SELECT id FROM docs LIMIT 4294967295", "from=docs items=[id] limit=4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_select_text(c.input), c.expected) << c.input;
}

// Anything the loop does not recognize is reported as "unexpected" with the token as written,
// words shown uppercased. ORDER BY takes a single key, and numeric clauses take only non-negative
// integers. A GRAPH EXPAND followed by "=" or a negative number takes no count, leaving that token
// for the loop to refuse.
TEST(SqlSelectParser, ClauseLoopRefusesWhatItDoesNotKnow) {
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 1 b = 2", "error: unexpected B in SELECT"},
      {"SELECT id FROM docs UNION SELECT x FROM other", "error: unexpected UNION in SELECT"},
      {"SELECT id FROM docs ORDER BY a, b", "error: unexpected , in SELECT"},
      {"SELECT id FROM docs AND LIMIT 5", "error: unexpected AND in SELECT"},
      {"SELECT id FROM docs LIMIT 2.5", "error: LIMIT requires a non-negative integer"},
      {"SELECT id FROM docs LIMIT -5", "error: LIMIT requires a non-negative integer"},
      {"SELECT id FROM docs LIMIT", "error: LIMIT requires a non-negative integer"},
      {"SELECT id FROM docs OFFSET 'x'", "error: OFFSET requires a non-negative integer"},
      {"SELECT id FROM docs FUSION K", "error: FUSION K requires a non-negative integer"},
      {"SELECT id FROM docs FUSION 30", "error: expected K"},
      {"SELECT id FROM docs FUSION X 30", "error: expected K, got X"},
      {"SELECT id FROM docs GRAPH 2", "error: expected EXPAND"},
      {"SELECT id FROM docs GRAPH EXPAND = 2", "error: unexpected = in SELECT"},
      {"SELECT id FROM docs GRAPH EXPAND -2", "error: unexpected -2 in SELECT"},
      {"SELECT id FROM docs 'x'", "error: unexpected 'x' in SELECT"},
      {"SELECT id FROM docs *", "error: unexpected * in SELECT"},
      {"SELECT id FROM docs DISTINCT", "error: unexpected DISTINCT in SELECT"},
      {"SELECT id FROM docs ORDER title", "error: expected BY, got TITLE"},
      {"SELECT id FROM docs ORDER BY 5", "error: ORDER BY requires a column name or SCORE"},
      {"SELECT id FROM docs ORDER BY foo(a)", "error: unknown function foo"},
      {"SELECT id FROM docs GROUP year", "error: expected BY, got YEAR"},
      {"SELECT id FROM docs GROUP BY", "error: GROUP BY requires at least one column"},
      {"SELECT id FROM docs GROUP BY a,", "error: GROUP BY requires at least one column"},
      {"SELECT id FROM docs GROUP BY 'a'", "error: GROUP BY requires at least one column"},
      {"SELECT id FROM docs WHERE", "error: predicate requires column name"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_select_text(c.input), c.expected) << c.input;
}

// parse_select must leave ")", ";" and the end of input unconsumed, so an enclosing parser such as
// a CTE or a multi-statement reader can check them.
TEST(SqlSelectParser, StopsOnTheEndingTokenWithoutConsumingIt) {
  struct Stop {
    const char* sql;
    SqlTokenKind kind;
  };
  const Stop cases[] = {
      {"SELECT id FROM docs LIMIT 5) x", SqlTokenKind::RParen},
      {"SELECT id FROM docs WHERE a = 1; SELECT", SqlTokenKind::Semicolon},
      {"SELECT id FROM docs", SqlTokenKind::Eof},
  };
  for (const Stop& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::vector<SqlToken> tokens, tokenize(c.sql));
    TokenCursor cursor(tokens);
    ASSERT_OK(parse_select(cursor));
    // A non-null peek in the Eof case means the tokenizer ends its list with an Eof token that the
    // cursor still points at.
    ASSERT_NE(cursor.peek(), nullptr);
    EXPECT_EQ(cursor.peek()->kind, c.kind) << c.sql;
  }
}

}  // namespace
}  // namespace quivra::sql
