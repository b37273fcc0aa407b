#include "sparse/utf8_text_internal.h"

#include <string>

#include "core/unicode.h"

namespace quivra::sparse::detail {

core::Status check_utf8_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const core::Utf8Char c = core::decode_utf8(text, pos);
    if (c.valid) {
      pos += c.len;
      continue;
    }
    // The maximal subpart is a prefix of a well-formed sequence, or a single
    // byte that starts none (80..C1, F5..FF). A prefix that reaches the end
    // of the text is merely cut short.
    const auto lead = static_cast<unsigned char>(text[pos]);
    const bool starts_sequence = c.len > 1 || (lead >= 0xC2 && lead <= 0xF4);
    if (starts_sequence && pos + c.len == text.size()) {
      return core::Status::corruption("incomplete utf-8 byte sequence from index " + std::to_string(pos));
    }
    return core::Status::corruption("invalid utf-8 sequence of " + std::to_string(c.len) + " bytes from index " +
                                    std::to_string(pos));
  }
  return core::OkStatus();
}

}  // namespace quivra::sparse::detail
