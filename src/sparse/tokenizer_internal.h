// The tokenizer's scanning loop, for callers inside the sparse subsystem that
// consume tokens without materialising a list.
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

// Calls `emit(std::string_view token)` for each token of `text` in order. The
// view points into `buffer` (reused scratch space, cleared first) and is valid
// only during the call.
template <typename Emit>
void for_each_token(std::string_view text, std::string& buffer, Emit&& emit) {
  enum class Class : uint8_t { None, Latin, Khmer };
  Class current = Class::None;
  buffer.clear();
  auto flush = [&] {
    if (!buffer.empty()) {
      emit(std::string_view(buffer));
      buffer.clear();
    }
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (current == Class::Khmer) flush();
        buffer.push_back(static_cast<char>(c));
        current = Class::Latin;
      } else {
        flush();
        current = Class::None;
      }
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(text, i);
    if (len == 3 && is_khmer_sequence(text, i)) {
      if (current == Class::Latin) flush();
      buffer.append(text.data() + i, 3);
      current = Class::Khmer;
      i += 3;
      continue;
    }
    flush();
    current = Class::None;
    i += (len == 0) ? 1 : len;
  }
  flush();
}

}  // namespace quivra::sparse::detail
