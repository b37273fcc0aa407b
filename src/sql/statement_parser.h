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

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/statement.h"
#include "sql/token_cursor.h"

namespace quivra::sql {

// Tokenizes `text` once and parses every statement in it, in order. An empty
// text, or one of semicolons only, gives an empty list.
core::Result<std::vector<SqlStatement>> parse_statements(std::string_view text);

// A table name: a word, optionally followed by "." and a second word (the
// first is then the namespace), both lower-cased. Reads at most one point.
// Errors "expected table name", "expected table after namespace.".
core::Result<QualifiedTableName> parse_table_name(TokenCursor& cursor);

// A column type: a word (as typed) with an optional bracketed parameter list,
// ASCII lower-cased ("VECTOR(384)" gives "vector(384)"). Errors "expected
// column type" and those of append_type_parameters.
core::Result<std::string> parse_column_type(TokenCursor& cursor);

// When "(" or "[" stands at the cursor, appends the parameter list to `out`
// without blanks ("DECIMAL (10, 2)" gives "DECIMAL(10,2)"): the opening
// character, then words as typed, non-negative integers in decimal and commas,
// then the closing character. Any other token inside is
// "unexpected {} in type parameters"; a list that is not closed is
// "expected {closing} to close type parameters". Without an opening bracket
// nothing is appended or consumed.
core::Status append_type_parameters(TokenCursor& cursor, std::string& out);

}  // namespace quivra::sql
