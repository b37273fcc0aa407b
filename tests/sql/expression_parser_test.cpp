/*
 * Tests predicate and expression parsing by running text through parse_statements, or through
 * tokenize and then parse_expr on a TokenCursor, and comparing the describe() rendering with
 * expected strings. The three helpers turn each entry point into one string: where_of for a SELECT
 * WHERE, delete_where_of for a DELETE predicate, and expr_of for a bare expression plus the token
 * the cursor stopped on. The cases cover comparisons, scalar functions and their arity,
 * IN/BETWEEN/LIKE, AND/OR grouping, the clause-word stop rule, cursor positions after failed
 * expects, and the shared 128-level nesting limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "sql/expression_parser.h"
#include "sql/lexer.h"
#include "sql/statement_parser.h"
#include "sql/token_cursor.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;
using testing::describe;

// The WHERE predicate of "SELECT id FROM t WHERE {text}", or the error.
std::string where_of(const std::string& text) {
  // Whatever the predicate parser leaves unconsumed falls to the SELECT clause loop, so some
  // errors here come from the clause loop and not from the predicate itself.
  auto r = parse_statements("SELECT id FROM t WHERE " + text);
  if (r.is_error()) return "error: " + r.message();
  // This relies on the first parsed statement being a Select, which the fixed prefix supplies;
  // std::get would throw on any other alternative.
  const SelectStatement& s = std::get<Select>(r->front()).select;
  return s.where_clause ? describe(*s.where_clause) : "none";
}

// The predicate of "DELETE FROM t WHERE {text}", or the error.
std::string delete_where_of(const std::string& text) {
  // A DELETE has no clauses after its predicate, so this helper shows how the predicate parses
  // when no clause word can end it.
  auto r = parse_statements("DELETE FROM t WHERE " + text);
  if (r.is_error()) return "error: " + r.message();
  const Delete& d = std::get<Delete>(r->front());
  return d.predicate ? describe(*d.predicate) : "none";
}

// parse_expr over the tokens of `text`: the expression and the kind of token
// the cursor stopped on, or the error.
std::string expr_of(const std::string& text) {
  auto tokens = tokenize(text);
  if (tokens.is_error()) return "lex error: " + tokens.message();
  // The cursor starts at the first token and parse_expr advances it. Peeking afterwards shows
  // where the expression ended: for "title = 1" it stops on "=".
  TokenCursor cursor(*tokens);
  auto r = parse_expr(cursor);
  if (r.is_error()) return "error: " + r.message();
  return describe(*r) + " | " + describe_token(*cursor.peek());
}

// Unquoted words on the right become lowercased values ("Active" gives 'active'), while quoted
// strings keep their case. Integers lose leading zeros ("007" gives '7'). A float is not accepted
// as a predicate value, and a dotted name is not taken as a column.
TEST(SqlPredicate, Comparisons) {
  const Case cases[] = {
      {"price > 9", "(> price '9')"},
      {"price > 9.5", "error: expected literal value"},
      {"status = Active", "(= status 'active')"},
      {"status = 'Active'", "(= status 'Active')"},
      {"a != 'x'", "(!= a 'x')"},
      {"a < 1", "(< a '1')"},
      {"a <= 1", "(<= a '1')"},
      {"a >= 1", "(>= a '1')"},
      {"Title = 007", "(= title '7')"},
      {"x > -5", "(> x '-5')"},
      {"x = -0", "(= x '0')"},
      {"a =", "error: expected literal value"},
      {"a = (1)", "error: expected literal value"},
      {"a", "error: predicate requires comparison operator"},
      {"= 1", "error: predicate requires column name"},
      {"'a' = 1", "error: predicate requires column name"},
      {"docs.lang = 'en'", "error: predicate requires comparison operator"},
  };
  for (const Case& c : cases) EXPECT_EQ(where_of(c.input), c.expected) << c.input;
}

// A call may stand where a column would. Its integer arguments render as quoted values, and an
// unknown name or a wrong argument count is reported before the operator is looked at.
TEST(SqlPredicate, FunctionComparisons) {
  const Case cases[] = {
      {"lower(title) = 'x'", "(= lower(title) 'x')"},
      {"substr(title, 1, 3) != 'abc'", "(!= substr(title, '1', '3') 'abc')"},
      {"now() > 5", "(> now() '5')"},
      {"foo(title) = 'x'", "error: unknown function foo"},
      {"substr(title) = 'x'", "error: function substr expects 2..3 argument(s), got 1"},
      {"lower(title) 'x'", "error: function predicate requires a comparison operator"},
      {"lower(title) = 2.5", "error: expected literal value"},
  };
  for (const Case& c : cases) EXPECT_EQ(where_of(c.input), c.expected) << c.input;
}

// An IN list tolerates one trailing comma. NOT is accepted only before BETWEEN and LIKE. BETWEEN
// consumes its own AND first, so a later AND starts a conjunction, as in "a BETWEEN 1 AND 5 AND b
// = 2".
TEST(SqlPredicate, InBetweenLike) {
  const Case cases[] = {
      {"a IN (1, 'b', c)", "(in a '1' 'b' 'c')"},
      {"a IN (1, 2,)", "(in a '1' '2')"},
      {"a IN ()", "error: IN requires at least one value"},
      {"a IN 1", "error: IN requires ("},
      {"a IN (1 2)", "error: expected , or ) in IN list"},
      {"a IN (1, 2", "error: expected , or ) in IN list"},
      {"a IN (1.5)", "error: expected literal value"},
      {"a NOT IN (1)", "error: predicate requires comparison operator"},
      {"a BETWEEN 1 AND 5", "(between a '1' '5')"},
      {"a NOT BETWEEN 1 AND 5", "(not-between a '1' '5')"},
      {"a BETWEEN 1 AND 5 AND b = 2", "(and (between a '1' '5') (= b '2'))"},
      {"a BETWEEN 1 OR 5", "error: expected AND, got OR"},
      {"a BETWEEN 1 5", "error: expected AND"},
      {"a LIKE 'x%'", "(like a 'x%')"},
      {"a NOT LIKE 'x%'", "(not-like a 'x%')"},
      {"a NOT = 1", "error: predicate requires comparison operator"},
  };
  for (const Case& c : cases) EXPECT_EQ(where_of(c.input), c.expected) << c.input;
}

// AND binds tighter than OR. A parenthesised group of the same operator is merged into the list
// only when it comes first; a group on the right stays nested, as the second and third cases show.
TEST(SqlPredicate, AndOrLists) {
  const Case cases[] = {
      {"a = 1 AND b = 2 AND c = 3", "(and (= a '1') (= b '2') (= c '3'))"},
      {"(a = 1 AND b = 2) AND c = 3", "(and (= a '1') (= b '2') (= c '3'))"},
      {"a = 1 AND (b = 2 AND c = 3)", "(and (= a '1') (and (= b '2') (= c '3')))"},
      {"a = 1 OR b = 2 AND c = 3", "(or (= a '1') (and (= b '2') (= c '3')))"},
      {"a = 1 AND b = 2 OR c = 3", "(or (and (= a '1') (= b '2')) (= c '3'))"},
      {"(a = 1 OR b = 2) OR c = 3", "(or (= a '1') (= b '2') (= c '3'))"},
      {"a = 1 OR (b = 2 OR c = 3)", "(or (= a '1') (or (= b '2') (= c '3')))"},
      {"((a = 1))", "(= a '1')"},
      {"(a = 1", "error: expected ) after grouped predicate"},
      {"a = 1 OR", "error: predicate requires column name"},
      // OR has no stop rule; inside parentheses AND has none either.
      {"a = 1 OR crag = 2", "(or (= a '1') (= crag '2'))"},
      {"(a = 1 AND crag = 2)", "(and (= a '1') (= crag '2'))"},
      // Words are names wherever a column stands.
      {"and = 1 AND or = 2", "(and (= and '1') (= or '2'))"},
  };
  for (const Case& c : cases) EXPECT_EQ(where_of(c.input), c.expected) << c.input;
}

// In a SELECT, "AND crag" ends the WHERE and hands crag to the clause loop. The clause loop then
// meets "=" and fails, or LIMIT finds "=" where it needs an integer. The same words after AND in a
// DELETE parse as plain columns.
TEST(SqlPredicate, AndStopRuleServesTheSelectClauseLoopOnly) {
  // In a SELECT the AND before a clause word belongs to the clause loop.
  EXPECT_EQ(testing::parse_select_text("SELECT id FROM t WHERE a = 1 AND crag"),
            "from=t items=[id] where=(= a '1') crag");
  EXPECT_EQ(testing::parse_select_text("SELECT id FROM t WHERE a = 1 AND crag = 2"),
            "error: unexpected = in SELECT");
  EXPECT_EQ(testing::parse_select_text("SELECT id FROM t WHERE a = 1 AND limit = 5"),
            "error: LIMIT requires a non-negative integer");
  // A DELETE predicate runs to the end of its statement.
  const Case cases[] = {
      {"a = 1 AND crag = 2", "(and (= a '1') (= crag '2'))"},
      {"a = 1 AND limit = 5", "(and (= a '1') (= limit '5'))"},
      {"a = 1 AND order = 'x' OR hyde = 1", "(or (and (= a '1') (= order 'x')) (= hyde '1'))"},
  };
  for (const Case& c : cases) EXPECT_EQ(delete_where_of(c.input), c.expected) << c.input;
}

// HAVING takes a plain column comparison, but a count(*) call is rejected, consistent with count
// being absent from the scalar function table.
TEST(SqlPredicate, Having) {
  EXPECT_EQ(testing::parse_select_text("SELECT id FROM t HAVING cnt > 5"),
            "from=t items=[id] having=(> cnt '5')");
  EXPECT_EQ(testing::parse_select_text("SELECT id FROM t HAVING count(*) > 5"),
            "error: expected expression");
}

// Unlike predicate values, function arguments accept floats, which render normalised ("2.50" as
// '2.5', "3.0" as '3'). Call names match in any case here, and an inner call's arity error is
// reported first. Neither "*" nor a parenthesised expression counts as an expression.
TEST(SqlExpression, ParseExpr) {
  const Case cases[] = {
      {"title = 1", "title | ="},
      {"lower(Title)", "lower(title) | end of input"},
      {"concat(a, 'b c', 1, 2.50, -3, 3.0)", "concat(a, 'b c', '1', '2.5', '-3', '3') | end of input"},
      {"round(upper(x), 2) x", "round(upper(x), '2') | X"},
      {"now()", "now() | end of input"},
      {"'it''s'", "'it''s' | end of input"},
      {"f(a b)", "error: expected , or ) in function arguments"},
      {"lower(a", "error: expected , or ) in function arguments"},
      {"lower(a,)", "error: expected expression"},
      {"lower(a, b)", "error: function lower expects 1 argument(s), got 2"},
      {"concat()", "error: function concat expects at least 1 argument(s), got 0"},
      {"LOWER(upper(a, b))", "error: function upper expects 1 argument(s), got 2"},
      {"*", "error: expected expression"},
      {"(a)", "error: expected expression"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_of(c.input), c.expected) << c.input;
}

TEST(SqlExpression, ScalarFunctionTable) {
  // One row per check: a function name, an argument count, and the exact Status message expected.
  struct Arity {
    const char* name;
    size_t args;
    const char* error;  // empty: accepted
  };
  const Arity cases[] = {
      {"lower", 1, ""},
      {"trim", 0, "function trim expects 1 argument(s), got 0"},
      {"substr", 3, ""},
      {"substr", 4, "function substr expects 2..3 argument(s), got 4"},
      {"concat", 9, ""},
      {"coalesce", 0, "function coalesce expects at least 1 argument(s), got 0"},
      {"round", 2, ""},
      {"round", 3, "function round expects 1..2 argument(s), got 3"},
      {"mod", 1, "function mod expects 2 argument(s), got 1"},
      {"now", 0, ""},
      {"now", 1, "function now expects 0 argument(s), got 1"},
      {"date_trunc", 2, ""},
      {"extract", 2, ""},
      {"age", 1, ""},
      {"nullif", 2, ""},
      {"ifnull", 3, "function ifnull expects 2 argument(s), got 3"},
      {"abs", 1, ""},
      {"floor", 1, ""},
      {"ceil", 1, ""},
      {"length", 1, ""},
      {"upper", 1, ""},
      {"count", 1, "unknown function count"},
      {"LOWER", 1, "unknown function LOWER"},
  };
  for (const Arity& c : cases) {
    // An OK status has an empty message, so the empty error string in a row means the call is
    // accepted. Unlike parse_expr, this lookup is case-sensitive: "LOWER" is unknown.
    core::Status st = check_scalar_function_arity(c.name, c.args);
    EXPECT_EQ(st.message(), c.error) << c.name << " " << c.args;
  }
}

// A failed expect_keyword or parse_literal_value leaves the cursor where it was. Position stays 1
// after "BY" fails on TITLE, and stays 2 after both fail on 2.5. parse_literal_value accepts the
// bare word and yields it lowercased. The message names the found token only for the word, not for
// the float.
TEST(SqlExpression, ExpectKeywordAndLiteralLeaveTheCursorOnFailure) {
  ASSERT_OK_AND_ASSIGN(std::vector<SqlToken> tokens, tokenize("ORDER title 2.5 'x'"));
  TokenCursor cursor(tokens);
  EXPECT_OK(expect_keyword(cursor, "ORDER"));
  EXPECT_ERROR_TEXT(expect_keyword(cursor, "BY"), "expected BY, got TITLE");
  EXPECT_EQ(cursor.position(), 1u);
  ASSERT_OK_AND_ASSIGN(std::string title, parse_literal_value(cursor));
  EXPECT_EQ(title, "title");
  EXPECT_ERROR_TEXT(expect_keyword(cursor, "BY"), "expected BY");
  EXPECT_ERROR_TEXT(parse_literal_value(cursor), "expected literal value");
  EXPECT_EQ(cursor.position(), 2u);
}

// Parentheses and call levels share one counter with a limit of 128. For example, 100 parentheses
// plus 28 calls is 128 and passes, while 29 calls makes 129 and fails. Prefixes are compared so
// the deep rendering need not be spelled out in full.
TEST(SqlNesting, DepthLimitIs128Levels) {
  auto parens = [](int n) { return std::string(n, '(') + "a = 1" + std::string(n, ')'); };
  auto calls = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "lower(";
    return s + "x" + std::string(n, ')') + " = 1";
  };
  EXPECT_EQ(where_of(parens(128)), "(= a '1')");
  EXPECT_EQ(where_of(parens(129)), "error: nesting deeper than 128 levels");
  EXPECT_EQ(delete_where_of(parens(129)), "error: nesting deeper than 128 levels");
  EXPECT_EQ(where_of(calls(128)).substr(0, 14), "(= lower(lower");
  EXPECT_EQ(where_of(calls(129)), "error: nesting deeper than 128 levels");
  // Parentheses and calls count together.
  EXPECT_EQ(where_of(std::string(100, '(') + calls(28) + std::string(100, ')')).substr(0, 9), "(= lower(");
  EXPECT_EQ(where_of(std::string(100, '(') + calls(29) + std::string(100, ')')),
            "error: nesting deeper than 128 levels");
  // Levels that have been closed again do not count.
  EXPECT_EQ(where_of(parens(128) + " AND " + parens(128)), "(and (= a '1') (= a '1'))");
}

// With 100,000 levels the same error appears as at level 129, whether or not the parentheses are
// closed, in a WHERE, a DELETE or a SELECT list.
TEST(SqlNesting, HundredThousandParenthesesFailWithoutCrashing) {
  const std::string open(100000, '(');
  const std::string close(100000, ')');
  EXPECT_EQ(where_of(open + "a = 1" + close), "error: nesting deeper than 128 levels");
  EXPECT_EQ(where_of(open), "error: nesting deeper than 128 levels");
  EXPECT_EQ(delete_where_of(open + "a = 1" + close), "error: nesting deeper than 128 levels");
  std::string calls;
  for (int i = 0; i < 100000; ++i) calls += "lower(";
  EXPECT_EQ(where_of(calls + "x" + close + " = 1"), "error: nesting deeper than 128 levels");
  EXPECT_EQ(testing::parse("SELECT " + calls + "x" + close + " FROM t"),
            "error: nesting deeper than 128 levels");
  // Here the statement parser rejects the leading "(" before any expression parsing, so the
  // nesting limit is never reached.
  EXPECT_EQ(testing::parse(open), "error: expected a statement, got (");
}

}  // namespace
}  // namespace quivra::sql
