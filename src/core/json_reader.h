// The engine's JSON reader: one whole text to one JsonValue tree with source
// positions, or an error of kind Corruption with the text "{message} at line
// {L} column {C}" (positions as in JsonPosition). Strict JSON: no comments, no
// trailing commas, no leading zeros, strings must be valid UTF-8.
//
// Messages: "EOF while parsing a value" / "a list" / "an object" / "a string",
// "expected value", "expected ident" (a misspelt true, false or null),
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a
// string", "trailing comma", "trailing characters", "invalid escape",
// "invalid number", "number out of range", "invalid unicode code point",
// "control character (\u0000-\u001F) found while parsing a string",
// "lone leading surrogate in hex escape", "unexpected end of hex escape",
// "recursion limit exceeded", "duplicate field `{key}`".
//
// Numbers: digits without fraction or exponent are an integer (u64 when
// non-negative, i64 when negative) when they fit; "-0" and integers out of
// range are floats, as is every number with a fraction or exponent (the
// correctly rounded double). A number whose magnitude rounds beyond the
// largest double fails with "number out of range".
//
// The reader builds the tree over JsonScanner (core/json_scanner.h) with an
// explicit stack, so nesting depth costs no machine stack; the recursion limit
// bounds the tree instead.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/status.h"

namespace quivra::core {

struct JsonReadOptions {
  // An array or object opened while `recursion_limit - 1` are already open
  // fails with "recursion limit exceeded" at its bracket (so at most 127 levels
  // by default). Values below 1 count as 1.
  uint32_t recursion_limit = 128;
  // false: a key given twice in one object fails with "duplicate field `{key}`"
  // at the end of the second key. true: every member is kept in order, so that
  // a record decoder can refuse only the keys it knows.
  bool keep_duplicate_keys = false;
};

// Parses the whole of `text`: JSON white space (space, tab, line feed,
// carriage return) may surround the value; anything else after it fails with
// "trailing characters".
Result<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace quivra::core
