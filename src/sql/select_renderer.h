// Turns parts of the SELECT syntax tree back into text.
//
// `render_select_sql` writes the query of a materialized view, which REFRESH
// parses again with parse_statements, so its text is a persisted format: it
// must read back as the same query. It keeps every part that decides which ids
// and scores the SELECT yields, and each value reads back equal (bit for bit
// for floats).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/select_statement.h"

namespace quivra::sql {

// One line, clauses joined by single spaces, in this order (each only when
// present or not at its default, except the always-written ones):
//   SELECT id | SELECT DISTINCT list · FROM t · JOIN j ON t.c = j.c · WHERE p ·
//   SPARSE SEARCH body METHOD('query', k1=n, b=n) · VECTOR SEARCH embedding
//   ANN([n, ...]) | ANN('text') | ANN() · ORDER BY key ASC|DESC ·
//   GROUP BY k, ... · FACETS (f, ...) · BOOST(f, n) per field in byte order ·
//   DECAY(f, half_life=n) · HIGHLIGHT[(n)] · FUSION K n · GRAPH EXPAND n ·
//   HYDE · CRAG · DISTRIBUTED · LIMIT n (always) · OFFSET n.
// The select list is written only with DISTINCT, whose rows it keys (an empty
// list as id); the WITH list, HAVING and the STREAM and EXPLAIN flags are
// not written. Texts are string literals with doubled quotes; floats are written
// by sql_number_text. Never fails.
//
// A tree that the parser produced reads back equal in every part written.
// Trees the parser cannot produce (a vector text holding a comma, a
// non-finite number, an And list whose first element is an And list) are
// written all the same but do not read back equal.
std::string render_select_sql(const SelectStatement& select);

// A select list as SQL that the SELECT parser reads back equal: items joined
// by ", ", each "*", a column, an expression (expr_to_sql) or an aggregate
// call ("COUNT(*)", "SUM(price)"), with " AS alias" when aliased.
std::string select_list_sql(const std::vector<SelectItem>& items);

// The key text of an expression: a column or literal as its stored text (no
// quotes), a call as name "(" args joined by "," ")" ("concat(a,b)",
// "now()").
std::string expr_to_sql_text(const SqlExpr& expr);

// An expression as SQL that parse_expr reads back equal: like
// expr_to_sql_text, but literals as string literals and arguments joined by
// ", " ("concat(a, 'x y')").
std::string expr_to_sql(const SqlExpr& expr);

// A predicate as SQL that parse_or_predicate reads back equal in a SELECT's
// WHERE or HAVING and in DELETE: values as string literals, nested lists and
// AND operands that would read as clause words in parentheses.
std::string predicate_to_sql(const SqlPredicate& predicate);

// The output column name of a select item: the alias when present, else the
// column name (NamedColumn) or expr_to_sql_text (Computed); none for Wildcard
// and AggregateCall.
std::optional<std::string> select_item_output_name(const SelectItem& item);

// `text` between single quotes with each quote doubled.
std::string sql_string_literal(std::string_view text);

// A float as the lexer reads it back to the same value: shortest round-trip
// digits, positional, "-" when negative ("1", "0.75", "-0"); a whole value
// beyond the 32-bit integer range gets ".0" so that it reads as a float.
// "NaN" and "inf" / "-inf" for non-finite values (which do not read back).
std::string sql_number_text(float value);

}  // namespace quivra::sql
