// Size arithmetic with overflow checks, for lengths that come from files.
#pragma once

#include <cstdint>
#include <optional>

namespace quivra::vector::detail {

// a x b, or none when the product does not fit in 64 bits.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// True when a x b == expected without overflow.
inline bool product_equals(uint64_t a, uint64_t b, uint64_t expected) {
  std::optional<uint64_t> p = checked_mul(a, b);
  return p.has_value() && *p == expected;
}

}  // namespace quivra::vector::detail
