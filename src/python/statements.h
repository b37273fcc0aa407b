// The SQL that Database methods build from their arguments, and the checks
// that keep an argument from changing what runs.
//
// create_table and reindex place their arguments into statement text. The
// built text is parsed and must be exactly one statement of the expected
// kind whose table, columns and method are the arguments; anything else
// (a name with a blank, a second statement after a ";", a column list hidden
// in a type) is refused before anything runs.
//
// Table names from Python follow the SQL parser's rule for unquoted names:
// ASCII letters are lower-cased, so "Docs" and FROM Docs name one table.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "sql/select_statement.h"

namespace quivra::python {

// The table name as the SQL parser folds an unquoted name.
std::string fold_table_name(std::string_view name);

struct BuiltStatement {
  std::string table;  // the folded table name the statement names
  std::string text;   // the SQL text to run
};

// "CREATE TABLE {name} ({key} {value}, ...) USING {mode}", the column list
// only when `columns` is not empty. Each argument is first checked alone in
// its place of the statement; a refusal names it: "invalid table name {}",
// "invalid mode {}", "invalid column {} {}", followed by ": " and the parser's
// message when the text did not parse.
core::Result<BuiltStatement> create_table_statement(std::string_view name, std::string_view mode,
                                                    const std::vector<std::pair<std::string, std::string>>& columns);

// "CREATE INDEX sdk_reindex ON {table} ({column}) USING {method}". Errors as
// above: "invalid table name {}", "invalid column {}", "invalid index method
// {}".
core::Result<BuiltStatement> reindex_statement(std::string_view table, std::string_view column,
                                               std::string_view method);

// The first statement of `query` as a SELECT that can be run in pages.
// Errors: the parser's message, "expected a single SELECT" (no statement),
// "sql_stream requires a retrieval SELECT" (another kind), "sql_stream does
// not support GROUP BY", "sql_stream does not support EXPLAIN". Statements
// after the first are dropped unchecked.
core::Result<sql::SelectStatement> stream_select(std::string_view query);

}  // namespace quivra::python
