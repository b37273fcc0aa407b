// The SQL lexer: the text of a statement or script to the list of tokens that
// every parser of the dialect reads. There is no keyword table: every word is
// an `Ident` whose text is upper-cased, so keywords are recognised by comparing
// with an upper-case word and the parsers lower-case the names they keep.
//
// The lexer drops nothing that would change what a statement means: an
// integer that does not fit 32 bits, a malformed number run ("1.5.2"), a
// non-ASCII character outside a string literal, a "!" without "=", a minus
// sign that does not stand directly before a digit and an unterminated string
// literal are errors that name what was found. Characters of no meaning to the
// dialect (the double quote, "+", "/", "%", ":", "?", "@", "#", "$", "&", "|",
// "^", "~", "`", "{", "}", "\" and control characters other than white space)
// are skipped.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quivra::sql {

// Tag order matters: a comparison operator is its token kind minus `Eq`.
enum class SqlTokenKind : uint8_t {
  Ident = 0,      // a word, upper-cased
  Int = 1,        // integer literal: magnitude up to 4294967295 and a sign
  Float = 2,      // decimal literal with a point, as a 32-bit float
  Str = 3,        // quoted string literal
  LParen = 4,     // (
  RParen = 5,     // )
  LBracket = 6,   // [
  RBracket = 7,   // ]
  Comma = 8,      // ,
  Dot = 9,        // .
  Semicolon = 10, // ;
  Eq = 11,        // =
  NotEq = 12,     // !=
  Lt = 13,        // <
  LtEq = 14,      // <=
  Gt = 15,        // >
  GtEq = 16,      // >=
  Star = 17,      // *
  Eof = 18,       // end of input
};

// One token. Only the payload fields of its kind are meaningful:
//   Ident, Str: `text` (the upper-cased word; the string body with doubled
//               quotes collapsed).
//   Int:        `int_value` (the magnitude) and `negative` (a minus sign stood
//               directly before the digits).
//   Float:      `float_value`, sign included (finite).
struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::Eof;
  std::string text;
  uint32_t int_value = 0;
  bool negative = false;
  float float_value = 0;

  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

// The tokens of `text`, ending with exactly one `Eof` token, or the first
// lexical error:
//   "integer {} out of range"            digits above 4294967295
//   "number {} out of range"             a decimal beyond the float range
//   "invalid number {}"                  a run with two or more points
//   "unexpected character {}"            a non-ASCII character outside a string,
//                                        a "!" not followed by "="
//   "unexpected - (a minus sign must stand directly before a number)"
//   "unterminated string literal {}"     the literal as written, shortened
core::Result<std::vector<SqlToken>> tokenize(std::string_view text);

// How error messages name a token: a word by its (upper-case) text, a number
// as written in decimal, a string between single quotes (shortened when
// long), punctuation by its characters, Eof as "end of input".
std::string describe_token(const SqlToken& token);

// The decimal text of an Int token: its digits, with "-" in front when it is
// negative and not zero.
std::string int_token_text(const SqlToken& token);

// The value of a number token (Int converted to the nearest float, sign kept,
// so "-0" gives negative zero; Float as stored). REQUIRES: Int or Float.
float number_token_value(const SqlToken& token);

}  // namespace quivra::sql
