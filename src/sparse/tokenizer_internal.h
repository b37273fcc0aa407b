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

// Calls `emit(size_t begin, size_t end)` with the byte span [begin, end) of
// each token of `text`, in order. Spans are never empty and never overlap.
template <typename Emit>
void for_each_token_span(std::string_view text, Emit&& emit) {
  enum class Class : uint8_t { none, latin, khmer };
  Class current = Class::none;
  size_t begin = 0;
  const size_t n = text.size();
  size_t i = 0;
  // On a change of class: ends the open token (if any) at `at` and opens the
  // next one there.
  auto switch_to = [&](Class next, size_t at) {
    if (current != next) {
      if (current != Class::none) emit(begin, at);
      begin = at;
      current = next;
    }
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      switch_to(word ? Class::latin : Class::none, i);
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(text, i);
    switch_to(len == 3 && is_khmer_sequence(text, i) ? Class::khmer : Class::none, i);
    i += (len == 0) ? 1 : len;
  }
  switch_to(Class::none, n);
}

// Appends the token text of the span [begin, end) of `text` to `out`: ASCII
// capitals lower-cased, every other byte as it is.
inline void append_token_text(std::string& out, std::string_view text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    out.push_back(static_cast<char>(c));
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
