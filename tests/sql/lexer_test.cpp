/*
 * Tests the lexer through testing::lex, which renders a token stream as text. Identifiers appear
 * uppercased, integers as int:, floats as float:, strings as str: with their source quoting, and
 * the stream ends with <eof>. The cases cover whitespace, operators, string literals, signed
 * numbers and their ranges, skipped characters, error messages and their shortening, and the
 * numeric accessors on tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/test_util.h"
#include "sql/lexer.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;
using testing::lex;

// There are no two-character forms beyond "!=", "<=" and ">=": "==" gives two "=" tokens and "<>"
// gives "<" and ">".
TEST(SqlLexer, TokensOfTypicalText) {
  const Case cases[] = {
      {"", "<eof>"},
      {" \t\n\f\r ", "<eof>"},
      {"SELECT * FROM t;", "SELECT * FROM T ; <eof>"},
      {"order_By2 _x", "ORDER_BY2 _X <eof>"},
      {"k1=1.2", "K1 = float:1.2 <eof>"},
      {"vector(384)", "VECTOR ( int:384 ) <eof>"},
      {"( ) [ ] , . ; = != < <= > >= *", "( ) [ ] , . ; = != < <= > >= * <eof>"},
      {"==", "= = <eof>"},
      {"<>", "< > <eof>"},
      {"a!=b", "A != B <eof>"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.expected) << c.input;
}

// A doubled quote stays inside the literal, and the token text keeps the source form with its
// quotes.
TEST(SqlLexer, StringLiterals) {
  const Case cases[] = {
      {"'it''s'", "str:'it''s' <eof>"},
      {"''", "str:'' <eof>"},
      {"'Mixed Case'", "str:'Mixed Case' <eof>"},
      {"'café'", "str:'café' <eof>"},
      // A backslash has no escaping role: the quote after it ends the literal.
      {"'a\\' b", "str:'a\\' B <eof>"},
      {"'a;b' 'c'", "str:'a;b' str:'c' <eof>"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.expected) << c.input;
}

// Integers are accepted up to 4294967295 in magnitude, and that bound holds for either sign. There
// is no exponent syntax ("1e5" gives 1 and E5) and no leading-dot float, but "3." is a float.
// Because a minus sign before a digit makes the number negative, "5-3" yields two integers.
TEST(SqlLexer, Numbers) {
  const Case cases[] = {
      {"4294967295", "int:4294967295 <eof>"},
      {"007", "int:7 <eof>"},
      {"1.5", "float:1.5 <eof>"},
      {"2.50", "float:2.5 <eof>"},
      {"3.", "float:3 <eof>"},
      {"0.1", "float:0.1 <eof>"},
      {".5", ". int:5 <eof>"},
      {"1e5", "int:1 E5 <eof>"},
      // A minus sign directly before a digit makes the number negative.
      {"x > -5", "X > int:-5 <eof>"},
      {"x>-5", "X > int:-5 <eof>"},
      {"[-0.5, 1]", "[ float:-0.5 , int:1 ] <eof>"},
      {"-0", "int:-0 <eof>"},
      {"-4294967295", "int:-4294967295 <eof>"},
      {"5-3", "int:5 int:-3 <eof>"},
      // "+" is a character of no meaning and is skipped.
      {"+5", "int:5 <eof>"},
      // The largest float that 39 digits can write still fits.
      {"340282346638528859811704183484516925440.0", "float:340282350000000000000000000000000000000 <eof>"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.expected) << c.input;
}

TEST(SqlLexer, SkippedCharacters) {
  const Case cases[] = {
      {"\"Title\"", "TITLE <eof>"},
      {"a\vb", "A B <eof>"},
      {"a%b:c?d@e#f$g&h|i^j~k`l{m}n\\o", "A B C D E F G H I J K L M N O <eof>"},
      {"/*", "* <eof>"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.expected) << c.input;
}

// Non-ASCII letters are reported as the decoded character, while bytes that are not valid UTF-8
// are shown in hex. Because a minus sign must be followed by a digit, "--" comments and "-.5" are
// rejected.
TEST(SqlLexer, ErrorsNameWhatWasFound) {
  const Case cases[] = {
      {"4294967296", "error: integer 4294967296 out of range"},
      {"-4294967296", "error: integer -4294967296 out of range"},
      {"LIMIT 99999999999", "error: integer 99999999999 out of range"},
      {"1.5.2", "error: invalid number 1.5.2"},
      {"1..2", "error: invalid number 1..2"},
      {"-1.5.2", "error: invalid number -1.5.2"},
      {"café", "error: unexpected character é"},
      {"SELECT naïve FROM t", "error: unexpected character ï"},
      {"\xff", "error: unexpected character byte 0xFF"},
      {"a \xe2\x82", "error: unexpected character byte 0xE2"},
      {"a!b", "error: unexpected character !"},
      {"!", "error: unexpected character !"},
      {"'abc", "error: unterminated string literal 'abc"},
      {"'a''b", "error: unterminated string literal 'a''b"},
      {"x - 5", "error: unexpected - (a minus sign must stand directly before a number)"},
      {"-- comment", "error: unexpected - (a minus sign must stand directly before a number)"},
      {"-.5", "error: unexpected - (a minus sign must stand directly before a number)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.expected) << c.input;
}

// Quoted text in messages keeps at most 32 bytes before "...". In the accents case, 31 'a' bytes
// plus the two-byte "é" would make 33, so the "é" is dropped whole.
TEST(SqlLexer, LongRunsAreShortenedInMessages) {
  const std::string huge_float = "1" + std::string(40, '0') + ".5";
  EXPECT_EQ(lex(huge_float), "error: number 1" + std::string(31, '0') + "... out of range");
  const std::string open_string = "'" + std::string(100, 'x');
  EXPECT_EQ(lex(open_string), "error: unterminated string literal '" + std::string(32, 'x') + "...");
  // The cut never splits a character: 31 ASCII bytes, then a two-byte "é".
  const std::string accents = "'" + std::string(31, 'a') + "é" + std::string(10, 'b');
  EXPECT_EQ(lex(accents), "error: unterminated string literal '" + std::string(31, 'a') + "...");
}

// There are four tokens, counting the end token. number_token_value keeps the sign bit of -0 while
// int_token_text drops it. describe_token renders numbers plainly and the end token as "end of
// input".
TEST(SqlLexer, NumberTokenValues) {
  auto r = tokenize("-0 7 -2.5");
  ASSERT_OK(r);
  const std::vector<SqlToken>& t = *r;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(std::signbit(number_token_value(t[0])));
  EXPECT_EQ(number_token_value(t[0]), 0.0f);
  EXPECT_EQ(int_token_text(t[0]), "0");
  EXPECT_EQ(number_token_value(t[1]), 7.0f);
  EXPECT_EQ(number_token_value(t[2]), -2.5f);
  EXPECT_EQ(describe_token(t[2]), "-2.5");
  EXPECT_EQ(describe_token(t[3]), "end of input");
}

}  // namespace
}  // namespace quivra::sql
