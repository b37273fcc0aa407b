// The statement parser, the entry of the SQL dialect: a text that may hold
// several statements to the list of `SqlStatement` records, or one error text
// (the first error rejects the whole text).
//
// Statements are separated by ";". A statement must end where it ends: after
// a complete statement only ";" or the end of the text may follow, and a token
// that starts no statement of the dialect is an error that names it. Empty
// statements (";;") are allowed.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/statement.h"

namespace quivra::sql {

// Tokenizes `text` once and parses every statement in it, in order. An empty
// text, or one of semicolons only, gives an empty list.
core::Result<std::vector<SqlStatement>> parse_statements(std::string_view text);

}  // namespace quivra::sql
