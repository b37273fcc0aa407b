/*
 * Renders user text for parser error messages: a UTF-8 excerpt capped at 32 bytes, or the
 * character that starts at a byte.
 */
#include "sql/text_excerpt_internal.h"

#include "core/unicode.h"

namespace quivra::sql::detail {

namespace {

constexpr size_t kExcerptBytes = 32;

}  // namespace

std::string excerpt(std::string_view text) { return core::utf8_excerpt(text, kExcerptBytes); }

std::string utf8_char_at(std::string_view text, size_t pos) {
  const core::Utf8Char c = core::decode_utf8(text, pos);
  if (c.valid) return std::string(text.substr(pos, c.len));
  static const char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(text[pos]);
  // High nibble first, so a lone byte 0xC3 gives "byte 0xC3".
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

}  // namespace quivra::sql::detail
