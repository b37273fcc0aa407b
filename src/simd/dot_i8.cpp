#include "simd/dot_i8.h"

#include <algorithm>

#include "simd/dot_rows_internal.h"

namespace quivra::simd {
namespace detail {

int32_t dot_i8_scalar(const int8_t* a, const int8_t* b, size_t n) {
  int32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return s;
}

}  // namespace detail

int64_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b) {
  static const bool avx2 = detail::cpu_has_avx2();
  constexpr size_t kChunk = 65536;
  const size_t n = std::min(a.size(), b.size());
  int64_t total = 0;
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t len = std::min(kChunk, n - i);
    total += avx2 ? detail::dot_i8_avx2(a.data() + i, b.data() + i, len)
                  : detail::dot_i8_scalar(a.data() + i, b.data() + i, len);
  }
  return total;
}

}  // namespace quivra::simd
