// Unsigned LEB128 varints of 64-bit values, as stored in the sparse index
// files: 7 bits per byte, least significant group first, high bit (0x80) set
// on every byte but the last, at most 10 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace quivra::sparse::detail {

inline void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads one varint from bytes[pos, end) and moves `pos` past it. Errors:
// "varbyte: unexpected end" when a byte it needs lies at or beyond `end`;
// "varbyte: overflow" when a tenth byte has its high bit set (of a tenth
// byte only the lowest bit is used, as bit 63).
// REQUIRES: end <= bytes.size().
inline core::Status get_varint(std::string_view bytes, size_t& pos, size_t end, uint64_t& value) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) return core::Error("varbyte: unexpected end");
    const auto byte = static_cast<uint8_t>(bytes[pos++]);
    if (i == 9) {
      if (byte & 0x80) return core::Error("varbyte: overflow");
      result |= static_cast<uint64_t>(byte & 0x01) << 63;
      break;
    }
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  value = result;
  return core::OkStatus();
}

}  // namespace quivra::sparse::detail
