// Short renderings of user text for error messages of the SQL parsers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quivra::sql::detail {

// `text` when it has at most 32 bytes; otherwise its first 32 bytes, cut back
// to the start of a UTF-8 character, followed by "...".
std::string excerpt(std::string_view text);

// The character that starts at byte `pos`: its bytes when they form a
// well-formed UTF-8 sequence, otherwise "byte 0x" and the byte in two
// upper-case hex digits. REQUIRES: pos < text.size().
std::string utf8_char_at(std::string_view text, size_t pos);

}  // namespace quivra::sql::detail
