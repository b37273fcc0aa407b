// The tokenizer's scanning loop, for callers inside the sparse subsystem that
// consume tokens or their byte spans without materialising a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quivra::sparse::detail {

// Length of a well-formed UTF-8 sequence starting at `pos`, or 0 when the
// bytes there do not form one (only lead/continuation shapes are checked; the
// tokenizer needs no more because only ASCII and two Khmer ranges form tokens).
inline size_t utf8_sequence_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t len = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// True for the 3-byte encodings of U+1780..U+17FF (E1 9E xx, E1 9F xx) and
// U+19E0..U+19FF (E1 A7 A0..BF). REQUIRES: a well-formed 3-byte sequence.
inline bool is_khmer_sequence(std::string_view text, size_t pos) {
  if (static_cast<unsigned char>(text[pos]) != 0xE1) return false;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  return b1 == 0x9E || b1 == 0x9F || (b1 == 0xA7 && b2 >= 0xA0);
}

enum class CharClass : uint8_t { None, Latin, Khmer };

// ASCII letters and digits.
inline bool is_ascii_word_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  const auto lower = static_cast<unsigned char>(c | 0x20);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9');
}

// The class of the character at `pos` and its length in bytes (an ill-formed
// byte is a separator of length 1). REQUIRES: pos < text.size().
inline CharClass char_class_at(std::string_view text, size_t pos, size_t& len) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    len = 1;
    return is_ascii_word_byte(text[pos]) ? CharClass::Latin : CharClass::None;
  }
  len = utf8_sequence_length(text, pos);
  if (len == 3 && is_khmer_sequence(text, pos)) return CharClass::Khmer;
  if (len == 0) len = 1;
  return CharClass::None;
}

// Calls `emit(size_t begin, size_t end)` with the byte span [begin, end) of
// each token of `text`, in order: maximal runs of characters of one class
// other than none. Spans are never empty and never overlap.
template <typename Emit>
void for_each_token_span(std::string_view text, Emit&& emit) {
  const size_t n = text.size();
  size_t i = 0;
  size_t len = 0;
  while (i < n) {
    const CharClass cls = char_class_at(text, i, len);
    if (cls == CharClass::None) {
      i += len;
      continue;
    }
    const size_t begin = i;
    i += len;
    if (cls == CharClass::Latin) {
      while (i < n && is_ascii_word_byte(text[i])) ++i;  // a Latin run is ASCII only
    } else {
      while (i < n && char_class_at(text, i, len) == cls) i += len;
    }
    emit(begin, i);
  }
}

// Appends the token text of the span [begin, end) of `text` to `out`: ASCII
// capitals lower-cased, every other byte as it is.
inline void append_token_text(std::string& out, std::string_view text, size_t begin, size_t end) {
  const size_t at = out.size();
  out.append(text.data() + begin, end - begin);
  for (size_t i = at; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
  }
}

// Calls `emit(std::string_view token)` for each token of `text` in order. The
// view points into `buffer` (reused scratch space, cleared first) and is valid
// only during the call.
template <typename Emit>
void for_each_token(std::string_view text, std::string& buffer, Emit&& emit) {
  for_each_token_span(text, [&](size_t begin, size_t end) {
    buffer.clear();
    append_token_text(buffer, text, begin, end);
    emit(std::string_view(buffer));
  });
}

}  // namespace quivra::sparse::detail
