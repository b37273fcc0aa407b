// Parsers of the pieces that several statements share: table names and
// column types (CREATE TABLE, ALTER, INSERT, SELECT ... FROM, SHOW, ...).
// Both the statement parser and the SELECT parser build on these, so they
// live below both.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>

#include "core/status.h"
#include "sql/statement.h"
#include "sql/token_cursor.h"

namespace quivra::sql {

// The lower-cased word at the cursor, consumed, or the error `message` when
// no word stands there.
core::Result<std::string> take_lower_word(TokenCursor& cursor, const char* message);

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
