#include "simd/dot_blocked.h"

#include <algorithm>

#include "simd/dot_rows_internal.h"

namespace quivra::simd {
namespace detail {

float dot_blocked_scalar(const float* a, const float* b, size_t n) {
  constexpr size_t kBlock = 32;
  float p[kBlock];
  for (float& x : p) x = -0.0f;
  const size_t m = n - n % kBlock;
  for (size_t i = 0; i < m; i += kBlock) {
    for (size_t l = 0; l < kBlock; ++l) p[l] = p[l] + a[i + l] * b[i + l];
  }
  for (size_t w = kBlock / 2; w >= 1; w /= 2) {
    for (size_t l = 0; l < w; ++l) p[l] = p[l] + p[l + w];
  }
  float s = p[0];
  for (size_t i = m; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

}  // namespace detail

float dot_f32_blocked(std::span<const float> a, std::span<const float> b) {
  static const bool avx2 = detail::cpu_has_avx2();
  const size_t n = std::min(a.size(), b.size());
  return avx2 ? detail::dot_blocked_avx2(a.data(), b.data(), n)
              : detail::dot_blocked_scalar(a.data(), b.data(), n);
}

}  // namespace quivra::simd
