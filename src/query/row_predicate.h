// Row predicates: whether one row satisfies a WHERE or HAVING condition, the
// LIKE matcher, and the comparison of a row value with a literal.
//
// Every value is text; typing comes only from the declared column types. There
// is no NULL in a row: an absent column is simply not in it, and a predicate on
// an absent column is false, under NOT and != too.
//
// Thread-safety: pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/scalar_value.h"
#include "sql/select_statement.h"

namespace quivra::query {

// One row: column name to value text, keys matched by exact bytes.
using PredicateRow = MetadataMap;

// Whether `row` satisfies `predicate`. `types` types the row's columns;
// `now_ms` is the statement's current time (read by function comparisons).
//
// Compare, In and Between order a value and a literal by
// compare_column_values; = and != (and In) fall back to byte equality when
// the two have no order, the others are false then. A function comparison
// evaluates the call on the row (its "id" read as an unsigned integer, 0 when
// it does not read; its "text" as the row text; the whole row as metadata),
// then compares the value's text with the literal by the function's result
// type (scalar_function_result_type), and without one numerically when both
// sides are numbers, else by bytes. A Null value makes every operator false.
// An empty And is true, an empty Or false.
bool eval_row_predicate(const sql::SqlPredicate& predicate, const PredicateRow& row,
                        const ColumnTypeMap& types, int64_t now_ms);

// The columns `predicate` reads (those of its comparisons and of the
// arguments of its function calls), sorted, each once.
std::vector<std::string> predicate_columns(const sql::SqlPredicate& predicate);

// SQL LIKE over Unicode characters: '%' matches any run of characters (the
// empty one too), '_' exactly one character, every other character only
// itself, case-sensitively; there is no escape character. Ill-formed UTF-8
// sequences count as characters that match only the same bytes. Runs in
// O(|text| x |pattern|) steps at worst (one backtrack point, no recursion).
bool like_match(std::string_view text, std::string_view pattern);

namespace detail {

// like_match with the number of steps its walk took: one per character or
// '%' consumed, and one per retry of the last '%' run.
struct LikeMatchWork {
  bool matched = false;
  uint64_t steps = 0;
};
LikeMatchWork like_match_counted(std::string_view text, std::string_view pattern);

}  // namespace detail

// The order of a row value against a literal. A column declared with a type
// other than text compares by that type first (compare_declared_values: date
// and timestamp values may also be day and millisecond counts); when it is
// untyped, declared text, or the typed comparison gives no order, both texts
// are trimmed and compared as 64-bit floats, and have no order when either
// does not parse or is NaN. So two non-numeric texts have no order.
std::partial_ordering compare_column_values(const ColumnTypeMap& types, std::string_view column,
                                            std::string_view value, std::string_view literal);

// Equal by compare_column_values; when the two have no order, equal when the
// untrimmed texts are equal byte for byte.
bool column_values_equal(const ColumnTypeMap& types, std::string_view column, std::string_view value,
                         std::string_view literal);

}  // namespace quivra::query
