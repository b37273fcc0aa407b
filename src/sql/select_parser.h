// The SELECT parser: a fixed head (SELECT [DISTINCT], the select list, FROM
// with an optional JOIN) followed by a loop that reads the remaining clauses
// in any order and any number of times: WHERE, GROUP BY, HAVING, ORDER BY,
// LIMIT, OFFSET, FUSION K, GRAPH EXPAND, SPARSE SEARCH, VECTOR SEARCH, BOOST,
// DECAY, FACETS, HIGHLIGHT and the flags HYDE, CRAG, DISTRIBUTED, STREAM and
// EXPLAIN. A later WHERE, ORDER BY, GROUP BY, HAVING, DECAY, FACETS, SPARSE
// SEARCH or VECTOR SEARCH replaces an earlier one; BOOST accumulates.
//
// The loop refuses every token it does not know ("unexpected {} in SELECT");
// the one exception is an AND left by a WHERE or HAVING predicate that
// stopped before a clause word ("WHERE a = 1 AND SPARSE SEARCH ...").
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "sql/select_statement.h"
#include "sql/token_cursor.h"

namespace quivra::sql {

// One SELECT starting on the word SELECT. On success the cursor stands on the
// token that ended it, not consumed: ")" (the end of a WITH body), ";" or
// Eof. `ctes`, `stream` and `explain` of a statement prefix are the
// statement parser's to set.
core::Result<SelectStatement> parse_select(TokenCursor& cursor);

// The FROM clause after the word FROM: the table and an optional JOIN.
struct FromClause {
  std::string table;
  std::optional<JoinClause> join;
};
core::Result<FromClause> parse_from_clause(TokenCursor& cursor);

// ORDER BY key [ASC|DESC], starting on ORDER.
core::Result<OrderBy> parse_order_by(TokenCursor& cursor);

// GROUP BY key {, key}, starting on GROUP: the key texts and, parallel to
// them, the expressions of function keys.
struct GroupByClause {
  std::vector<std::string> keys;
  std::vector<std::optional<SqlExpr>> exprs;
};
core::Result<GroupByClause> parse_group_by(TokenCursor& cursor);

// An optional alias after a select item: AS name, or a bare word other than
// FROM.
core::Result<std::optional<std::string>> parse_select_alias(TokenCursor& cursor);

}  // namespace quivra::sql
