// Helpers for the SQL execution tests: expressions and predicates written as
// SQL text, and a compact text form of scalar values, so that cases read as
// tables of (input, expected outcome).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "core/number_text.h"
#include "query/scalar_value.h"
#include "sql/expression_parser.h"
#include "sql/lexer.h"
#include "sql/statement_parser.h"
#include "sql/token_cursor.h"

namespace quivra::query::testing {

// The expression of `text`; fails the test when it does not parse whole.
inline sql::SqlExpr parse_expr_text(std::string_view text) {
  auto tokens = sql::tokenize(text);
  EXPECT_TRUE(tokens.is_ok()) << text << ": " << tokens.message();
  if (tokens.is_error()) return sql::SqlExpr::literal("<lex error>");
  sql::TokenCursor cursor(*tokens);
  auto expr = sql::parse_expr(cursor);
  EXPECT_TRUE(expr.is_ok()) << text << ": " << expr.message();
  EXPECT_TRUE(cursor.at_end()) << text << ": input left over";
  if (expr.is_error()) return sql::SqlExpr::literal("<parse error>");
  return std::move(expr).value();
}

// The predicate of `text` (as after WHERE in a statement); fails the test
// when it does not parse whole.
inline sql::SqlPredicate parse_predicate_text(std::string_view text) {
  auto tokens = sql::tokenize(text);
  EXPECT_TRUE(tokens.is_ok()) << text << ": " << tokens.message();
  if (tokens.is_error()) return sql::SqlPredicate{sql::SqlPredicate::Or{}};
  sql::TokenCursor cursor(*tokens);
  auto predicate = sql::parse_or_predicate(cursor, sql::PredicateEnd::Statement);
  EXPECT_TRUE(predicate.is_ok()) << text << ": " << predicate.message();
  EXPECT_TRUE(cursor.at_end()) << text << ": input left over";
  if (predicate.is_error()) return sql::SqlPredicate{sql::SqlPredicate::Or{}};
  return std::move(predicate).value();
}

// The SELECT of `text`, which must be a single SELECT statement.
inline sql::SelectStatement parse_select_sql(std::string_view text) {
  auto statements = sql::parse_statements(text);
  EXPECT_TRUE(statements.is_ok()) << text << ": " << statements.message();
  if (statements.is_error() || statements->size() != 1 ||
      !std::holds_alternative<sql::Select>(statements->front())) {
    ADD_FAILURE() << text << ": not one SELECT";
    return sql::SelectStatement{};
  }
  return std::get<sql::Select>(statements->front()).select;
}

// "Null", "Text:abc", "Int:-3", "Bool:true", or "Float:" with the shortest
// digits and ".0" on whole values ("Float:3.0", "Float:-0.0",
// "Float:1.7e+308"), "Float:NaN", "Float:inf", "Float:-inf".
inline std::string describe(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarKind::Null:
      return "Null";
    case ScalarKind::Text:
      return "Text:" + std::get<std::string>(v.value);
    case ScalarKind::Int:
      return "Int:" + std::to_string(std::get<int64_t>(v.value));
    case ScalarKind::Float: {
      const double d = std::get<double>(v.value);
      if (std::isnan(d)) return "Float:NaN";
      if (std::isinf(d)) return d > 0 ? "Float:inf" : "Float:-inf";
      return "Float:" + core::format_f64_json(d);
    }
    case ScalarKind::Bool:
      return std::string("Bool:") + (std::get<bool>(v.value) ? "true" : "false");
  }
  return "?";
}

}  // namespace quivra::query::testing
