// Byte codecs of the binary file formats: little-endian fixed-width integers
// and floats, and unsigned LEB128 varints, appended to and read from byte
// strings. Every index file and snapshot encodes its numbers through these,
// so a file reads the same on any host.
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/status.h"

namespace quivra::core {

// `v` with its bytes in little-endian order, or back (the conversion is its
// own inverse); a no-op on little-endian hosts.
template <std::integral T>
constexpr T le_order(T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    U r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      r = static_cast<U>((r << 8) | (u & 0xFF));
      u = static_cast<U>(u >> 8);
    }
    return static_cast<T>(r);
  }
  return v;
}

// ---- fixed width ----------------------------------------------------------

// Appends the sizeof(T) bytes of `v`, least significant first.
template <std::integral T>
void put_le(std::string& out, T v) {
  v = le_order(v);
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// The sizeof(T) bytes at `p` as a little-endian T. REQUIRES: p[0, sizeof(T))
// readable; no alignment needed.
template <std::integral T>
T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return le_order(v);
}

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, uint16_t v) { put_le(out, v); }
inline void put_u32(std::string& out, uint32_t v) { put_le(out, v); }
inline void put_u64(std::string& out, uint64_t v) { put_le(out, v); }
// The IEEE-754 bits of `v` as a u32.
inline void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }

inline uint32_t load_le32(const char* p) { return load_le<uint32_t>(p); }
inline uint64_t load_le64(const char* p) { return load_le<uint64_t>(p); }

// Readers at byte offset `at`. REQUIRES: [at, at + width) lies inside `bytes`.
inline uint16_t get_u16(std::string_view bytes, uint64_t at) { return load_le<uint16_t>(bytes.data() + at); }
inline uint32_t get_u32(std::string_view bytes, uint64_t at) { return load_le<uint32_t>(bytes.data() + at); }
inline uint64_t get_u64(std::string_view bytes, uint64_t at) { return load_le<uint64_t>(bytes.data() + at); }
inline float get_f32(std::string_view bytes, uint64_t at) { return std::bit_cast<float>(get_u32(bytes, at)); }

// ---- varints --------------------------------------------------------------

// Unsigned LEB128 of a 64-bit value: 7 bits per byte, least significant group
// first, high bit (0x80) set on every byte but the last, at most 10 bytes.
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
inline Status get_varint(std::string_view bytes, size_t& pos, size_t end, uint64_t& value) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) return Status::corruption("varbyte: unexpected end");
    const auto byte = static_cast<uint8_t>(bytes[pos++]);
    if (i == 9) {
      if (byte & 0x80) return Status::corruption("varbyte: overflow");
      result |= static_cast<uint64_t>(byte & 0x01) << 63;
      break;
    }
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  value = result;
  return OkStatus();
}

}  // namespace quivra::core
