// The expression and predicate parser: scalar expressions (function calls in
// the select list, aggregate arguments, function keys of ORDER BY and GROUP
// BY) and predicates (WHERE and HAVING of a SELECT, the condition of DELETE),
// with the helpers that every SQL parser function uses: the keyword check, the
// literal reader and the scalar function table.
//
// Every function works on a TokenCursor (see token_cursor.h) and returns its
// result or an error text that the statement parser returns unchanged.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"
#include "sql/select_statement.h"
#include "sql/token_cursor.h"

namespace quivra::sql {

// Consumes the word `keyword` (given in upper case). Errors, with the cursor
// left in place: "expected {keyword}, got {word}" when another word stands
// there, "expected {keyword}" otherwise.
core::Status expect_keyword(TokenCursor& cursor, std::string_view keyword);

// One literal value token: a word (lower-cased), an integer (its decimal
// digits with "-" when negative) or a string (unchanged). Anything else, a
// Float included, is "expected literal value".
core::Result<std::string> parse_literal_value(TokenCursor& cursor);

// The scalar function table: lower, upper, length, trim, abs, floor, ceil,
// age (1 argument), substr (2..3), concat, coalesce (at least 1), round
// (1..2), mod, date_trunc, extract, nullif, ifnull (2), now (0). Errors:
// "unknown function {}" and "function {} expects {} argument(s), got {}" with
// the expected count as "1", "at least 1" or "2..3".
core::Status check_scalar_function_arity(std::string_view name, size_t arg_count);

// A column, a literal or a scalar function call (arguments recursively).
core::Result<SqlExpr> parse_expr(TokenCursor& cursor);

// The words at which an AND chain of a SELECT's WHERE or HAVING stops, leaving
// the AND for the clause loop: JOIN, HYDE, CRAG, GROUP, ORDER, LIMIT, GRAPH,
// BOOST, DECAY, HAVING, OFFSET, SPARSE, VECTOR, FUSION, STREAM, FACETS,
// EXPLAIN, HIGHLIGHT, DISTRIBUTED (upper case, compared exactly).
bool is_and_stop_word(std::string_view word);

// Where a predicate ends.
enum class PredicateEnd : uint8_t {
  // A SELECT clause: outside parentheses, an AND followed by a clause word
  // (is_and_stop_word) ends the predicate and is left unconsumed, so that
  // "WHERE a = 1 AND SPARSE SEARCH ..." reads as two clauses.
  SelectClause,
  // A whole statement (DELETE): AND always continues the predicate.
  Statement,
};

// WHERE, then an OR chain (PredicateEnd::SelectClause).
core::Result<SqlPredicate> parse_predicate(TokenCursor& cursor);
// HAVING, then an OR chain (PredicateEnd::SelectClause).
core::Result<SqlPredicate> parse_having(TokenCursor& cursor);
// An OR chain of AND chains of primaries, without a leading keyword.
// Parentheses group; NOT is accepted only before LIKE and BETWEEN.
core::Result<SqlPredicate> parse_or_predicate(TokenCursor& cursor, PredicateEnd end);

}  // namespace quivra::sql
