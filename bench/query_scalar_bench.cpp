// Per-row costs of SQL execution: LIKE over long texts with many wildcards,
// a WHERE clause on one row, and scalar expressions on one row. Items are
// rows (or matches) per second.
#include <benchmark/benchmark.h>

#include <string>

#include "query/row_predicate.h"
#include "query/scalar_functions.h"
#include "sql/expression_parser.h"
#include "sql/lexer.h"
#include "sql/token_cursor.h"

namespace {

using quivra::core::ColumnType;
using namespace quivra::query;

// Builds a text of `chars` characters in which each 100th one (indexes 99, 199, ...) is é rather
// than a, so the text is not plain ASCII; 10,000 characters give 9,900 a's and 100 é's.
std::string long_text(size_t chars) {
  std::string text;
  for (size_t i = 0; i < chars; ++i) text += (i % 100 == 99) ? "é" : "a";
  return text;
}

// 10,000 characters against 50 "%a" pairs followed by "b" (never matches, so
// the last wildcard is retried at every position) or by "%" (matches).
void BM_LikeManyWildcards(benchmark::State& state) {
  const std::string text = long_text(10'000);
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "%a";
  pattern += state.range(0) != 0 ? "%" : "b";
  for (auto _ : state) benchmark::DoNotOptimize(like_match(text, pattern));
  // One item is one like_match call over the whole text, so items per second counts texts matched,
  // not characters.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LikeManyWildcards)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Tokenizes and parses the text as a whole WHERE clause that runs to the end of the statement; the
// benchmarks call it once before their loops, so parsing is never timed.
quivra::sql::SqlPredicate predicate(const std::string& text) {
  auto tokens = quivra::sql::tokenize(text).value();
  quivra::sql::TokenCursor cursor(tokens);
  return quivra::sql::parse_or_predicate(cursor, quivra::sql::PredicateEnd::Statement).value();
}

quivra::sql::SqlExpr expression(const std::string& text) {
  auto tokens = quivra::sql::tokenize(text).value();
  quivra::sql::TokenCursor cursor(tokens);
  return quivra::sql::parse_expr(cursor).value();
}

// Every value is held as a string, and the static is built on first call, so each iteration reads
// the same row without copying it.
const PredicateRow& row() {
  static const PredicateRow r = {
      {"id", "7"},         {"title", "A short title of a document"}, {"lang", "en"},
      {"price", "12.5"},   {"published", "19723"},                   {"views", "1200"},
  };
  return r;
}

// Only four of the six row columns get a type here; title and lang have no entry.
const ColumnTypeMap& types() {
  static const ColumnTypeMap t = {
      {"id", ColumnType::Int}, {"price", ColumnType::Float}, {"published", ColumnType::Date},
      {"views", ColumnType::Int}};
  return t;
}

void BM_WhereOnOneRow(benchmark::State& state) {
  const quivra::sql::SqlPredicate where = predicate(
      "lang = 'en' AND price BETWEEN 10 AND 20 AND published >= '2024-01-01' AND title LIKE '%document' "
      "AND length(title) > 10");
  // Each iteration evaluates all five AND terms (equality, BETWEEN, date comparison, LIKE and
  // length) against the one row.
  for (auto _ : state) benchmark::DoNotOptimize(eval_row_predicate(where, row(), types(), 1'700'000'000'000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhereOnOneRow);

void BM_ExpressionOnOneRow(benchmark::State& state) {
  static const char* kExprs[] = {
      "upper(substr(title, 3, 5))",
      "round(price, 1)",
      "date_trunc('month', published)",
  };
  // The argument indexes kExprs, so only 0 to 2 are valid, matching the DenseRange below.
  const quivra::sql::SqlExpr expr = expression(kExprs[state.range(0)]);
  ScalarRow scalar_row;
  scalar_row.id = 7;
  // The row points at the static from row(), so the pointer stays valid for the whole run.
  scalar_row.metadata = &row();
  for (auto _ : state) benchmark::DoNotOptimize(eval_scalar_function(expr, scalar_row, types(), 0));
  state.SetLabel(kExprs[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpressionOnOneRow)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
