// UTF-8 decoding and validation, the Unicode White_Space set, lossy
// conversion and full case mapping (through ICU).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::core {

// One decoded code point. On an invalid sequence `valid` is false, `cp` is
// U+FFFD and `len` is the length of the maximal subpart of an ill-formed
// sequence (at least 1), the unit that lossy conversion replaces.
struct Utf8Char {
  char32_t cp = 0;
  uint32_t len = 0;
  bool valid = false;
};
// REQUIRES: pos < text.size().
Utf8Char decode_utf8(std::string_view text, size_t pos);

// The length of the well-formed UTF-8 sequence that `s` begins with, or 0
// when it begins with none (as decode_utf8 tells valid from not, without the
// code point). `left` is the bytes there are from `s` on, at least 1. Inline
// for loops that check text a byte at a time.
inline uint32_t utf8_sequence_length(const unsigned char* s, size_t left) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  const auto continues = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (b0 <= 0xDF) return left >= 2 && continues(s[1]) ? 2 : 0;
  if (b0 <= 0xEF) {
    // No overlong forms, no surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return left >= 3 && s[1] >= lo && s[1] <= hi && continues(s[2]) ? 3 : 0;
  }
  if (b0 <= 0xF4) {
    // No overlong forms, nothing above U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && s[1] >= lo && s[1] <= hi && continues(s[2]) && continues(s[3]) ? 4 : 0;
  }
  return 0;
}

// True when the whole text is well-formed UTF-8 (no surrogates, no overlong
// forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` when it has at most `max_bytes` bytes; otherwise its first
// `max_bytes` bytes, cut back to the start of a UTF-8 character, followed by
// "...". For quoting foreign text of any length in a message or a line.
std::string utf8_excerpt(std::string_view text, size_t max_bytes);

// `text` as one line of printable text, for quoting foreign text (a peer's
// message) in an error or a log line: a backslash becomes "\\"; tab, line
// feed, carriage return and NUL become "\t", "\n", "\r" and "\0"; every
// other unprintable character (is_unprintable: controls, line and paragraph
// separators, format characters, ...) becomes "\u{hex}" with lower-case
// digits; an ill-formed sequence becomes U+FFFD. So the result holds no line
// break and no control character, and printable text without a backslash
// comes back unchanged. `quote`, when not NUL, is one more ASCII character
// escaped with a backslash (the quotation mark of a text shown between
// quotes). The result is at most six times as long as `text`.
std::string escape_for_line(std::string_view text, char quote = '\0');

// Appends the UTF-8 encoding of `cp`; a surrogate or a value above U+10FFFF
// is appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// True for the characters a debugging text shows escaped: the general
// categories Cc (control), Cf (format), Zl (line separator), Zp (paragraph
// separator), Co (private use) and Cn (unassigned, by the ICU version
// linked).
bool is_unprintable(char32_t cp);

// The text without White_Space characters at either end. Invalid bytes are
// not white space. The view points into `text`.
std::string_view trim_white_space(std::string_view text);

// The maximal runs of characters without the White_Space property, in order;
// ill-formed sequences count as non-white-space characters. The views point
// into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// ASCII-only case conversion (only A-Z / a-z change).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Full Unicode case mapping (context-free except for the final sigma), the
// language-neutral (root locale) mapping; may change the length ("ß"
// upper-cases to "SS", "İ" lower-cases to "i" and U+0307). Ill-formed input is
// converted lossily first (each maximal subpart becomes U+FFFD).
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

}  // namespace quivra::core
