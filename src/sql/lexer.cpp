/*
 * Scans the text once from left to right with a single position, and the first character picks the
 * branch: white space is skipped, a quote starts a string, a digit or a minus before a digit reads
 * a number through read_number, and a letter or underscore reads an upper-cased word. Non-ASCII
 * bytes are errors, and the other characters become one- or two-character punctuation or are
 * skipped. The list always ends with one Eof token. int_token_text, number_token_value and
 * describe_token turn tokens back into values or text for the parsers and their error messages.
 */
#include "sql/lexer.h"

#include <cmath>

#include "core/number_text.h"
#include "sql/text_excerpt_internal.h"

namespace quivra::sql {

namespace {

using core::Result;
using core::Status;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
// ASCII only; a vertical tab is not white space here, but it still falls to the skipped default of
// the punctuation switch.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only the kind is set; the payload fields keep their defaults, which keeps tokens comparable with
// operator==.
SqlToken punct(SqlTokenKind kind) {
  SqlToken t;
  t.kind = kind;
  return t;
}

// Reads the number run that starts at `pos` (a digit); `negative` when a minus
// sign stood directly before it. Advances `pos` past the run.
Result<SqlToken> read_number(std::string_view text, size_t& pos, bool negative) {
  size_t start = pos;
  int points = 0;
  // Points are taken into the run too, so "1.5.2" is read whole and refused instead of being split
  // into two numbers.
  while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '.')) {
    if (text[pos] == '.') ++points;
    ++pos;
  }
  std::string_view run = text.substr(start, pos - start);
  // The shown text puts the minus sign back, so messages name the number as it was written.
  std::string shown = negative ? "-" : "";
  shown += detail::excerpt(run);
  if (points > 1) return Status::invalid_argument("invalid number " + shown);
  SqlToken t;
  if (points == 1) {
    std::optional<float> v = core::parse_f32(run);
    if (!v || !std::isfinite(*v)) return Status::invalid_argument("number " + shown + " out of range");
    t.kind = SqlTokenKind::Float;
    // The magnitude is parsed without its sign, and the sign is applied afterwards.
    t.float_value = negative ? -*v : *v;
    return t;
  }
  std::optional<uint32_t> v = core::parse_u32(run);
  if (!v) return Status::invalid_argument("integer " + shown + " out of range");
  t.kind = SqlTokenKind::Int;
  t.int_value = *v;
  // The magnitude and the sign stay apart, so "-4294967295" is an Int whose int_value is
  // 4294967295.
  t.negative = negative;
  return t;
}

}  // namespace

Result<std::vector<SqlToken>> tokenize(std::string_view text) {
  std::vector<SqlToken> out;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    const char c = text[pos];
    if (is_white(c)) {
      ++pos;
      continue;
    }
    if (c == '\'') {
      // Body up to the next quote that is not doubled; '' stands for '.
      SqlToken t;
      t.kind = SqlTokenKind::Str;
      size_t i = pos + 1;
      bool closed = false;
      while (i < n) {
        if (text[i] == '\'') {
          // A doubled quote inside the body stands for one quote: 'it''s' gives the text it's.
          // Other bytes, non-ASCII included, are copied unchanged.
          if (i + 1 < n && text[i + 1] == '\'') {
            t.text.push_back('\'');
            i += 2;
            continue;
          }
          closed = true;
          break;
        }
        t.text.push_back(text[i]);
        ++i;
      }
      if (!closed) {
        return Status::invalid_argument("unterminated string literal '" + detail::excerpt(text.substr(pos + 1)));
      }
      pos = i + 1;
      out.push_back(std::move(t));
      continue;
    }
    if (is_digit(c)) {
      ASSIGN_OR_RETURN(SqlToken t, read_number(text, pos, false));
      out.push_back(std::move(t));
      continue;
    }
    // A minus sign is only ever a number's sign: "x-1" gives the word X and the Int -1, while "x -
    // 1" is an error.
    if (c == '-') {
      if (pos + 1 < n && is_digit(text[pos + 1])) {
        ++pos;
        ASSIGN_OR_RETURN(SqlToken t, read_number(text, pos, true));
        out.push_back(std::move(t));
        continue;
      }
      return Status::invalid_argument("unexpected - (a minus sign must stand directly before a number)");
    }
    // Words start with a letter or an underscore; "2x" is read as the Int 2 followed by the word
    // X. Only ASCII letters are upper-cased.
    if (is_letter(c) || c == '_') {
      size_t start = pos;
      while (pos < n && is_word_char(text[pos])) ++pos;
      SqlToken t;
      t.kind = SqlTokenKind::Ident;
      t.text.assign(text.substr(start, pos - start));
      for (char& ch : t.text) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      out.push_back(std::move(t));
      continue;
    }
    // The message names the whole UTF-8 character that starts at this byte, not the single byte.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Status::invalid_argument("unexpected character " + detail::utf8_char_at(text, pos));
    }
    // The position moves past this character first, so text[pos] below is the character after it,
    // which two-character operators check; "<>" gives Lt then Gt.
    ++pos;
    switch (c) {
      case '(': out.push_back(punct(SqlTokenKind::LParen)); break;
      case ')': out.push_back(punct(SqlTokenKind::RParen)); break;
      case '[': out.push_back(punct(SqlTokenKind::LBracket)); break;
      case ']': out.push_back(punct(SqlTokenKind::RBracket)); break;
      case ',': out.push_back(punct(SqlTokenKind::Comma)); break;
      case '.': out.push_back(punct(SqlTokenKind::Dot)); break;
      case ';': out.push_back(punct(SqlTokenKind::Semicolon)); break;
      case '*': out.push_back(punct(SqlTokenKind::Star)); break;
      case '=': out.push_back(punct(SqlTokenKind::Eq)); break;
      case '!':
        if (pos < n && text[pos] == '=') {
          ++pos;
          out.push_back(punct(SqlTokenKind::NotEq));
          break;
        }
        return Status::invalid_argument("unexpected character !");
      case '<':
        if (pos < n && text[pos] == '=') {
          ++pos;
          out.push_back(punct(SqlTokenKind::LtEq));
        } else {
          out.push_back(punct(SqlTokenKind::Lt));
        }
        break;
      case '>':
        if (pos < n && text[pos] == '=') {
          ++pos;
          out.push_back(punct(SqlTokenKind::GtEq));
        } else {
          out.push_back(punct(SqlTokenKind::Gt));
        }
        break;
      default:
        break;  // a character of no meaning to the dialect
    }
  }
  // Empty or all-white input gives just this Eof token.
  out.push_back(punct(SqlTokenKind::Eof));
  return out;
}

std::string int_token_text(const SqlToken& token) {
  std::string digits = std::to_string(token.int_value);
  // Negative zero prints as "0", with no sign.
  return token.negative && token.int_value != 0 ? "-" + digits : digits;
}

float number_token_value(const SqlToken& token) {
  if (token.kind == SqlTokenKind::Float) return token.float_value;
  // The conversion can round: 4294967295 becomes 4294967296.
  float v = static_cast<float>(token.int_value);
  return token.negative ? -v : v;
}

std::string describe_token(const SqlToken& token) {
  switch (token.kind) {
    case SqlTokenKind::Ident: return token.text;
    case SqlTokenKind::Int: return int_token_text(token);
    case SqlTokenKind::Float: return core::format_f32_plain(token.float_value);
    case SqlTokenKind::Str: {
      std::string body;
      // The text is shortened first, and its quotes are then doubled again, so the message shows
      // the literal as it would be written.
      for (char ch : detail::excerpt(token.text)) {
        body.push_back(ch);
        if (ch == '\'') body.push_back('\'');
      }
      return "'" + body + "'";
    }
    case SqlTokenKind::LParen: return "(";
    case SqlTokenKind::RParen: return ")";
    case SqlTokenKind::LBracket: return "[";
    case SqlTokenKind::RBracket: return "]";
    case SqlTokenKind::Comma: return ",";
    case SqlTokenKind::Dot: return ".";
    case SqlTokenKind::Semicolon: return ";";
    case SqlTokenKind::Eq: return "=";
    case SqlTokenKind::NotEq: return "!=";
    case SqlTokenKind::Lt: return "<";
    case SqlTokenKind::LtEq: return "<=";
    case SqlTokenKind::Gt: return ">";
    case SqlTokenKind::GtEq: return ">=";
    case SqlTokenKind::Star: return "*";
    case SqlTokenKind::Eof: return "end of input";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace quivra::sql
