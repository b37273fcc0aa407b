#include "simd/scalar_kernels.h"

#include <algorithm>
#include <bit>

namespace quivra::simd::scalar {

float dot_f32_kernel(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float p = pa[i] * pb[i];
    s = s + p;
  }
  return s;
}

void dequantize_u8_kernel(std::span<const uint8_t> codes, float min, float scale,
                          std::span<float> out) {
  const size_t n = std::min(codes.size(), out.size());
  for (size_t i = 0; i < n; ++i) {
    const float p = static_cast<float>(codes[i]) * scale;
    out[i] = p + min;
  }
}

uint32_t popcount_u64_kernel(uint64_t word) {
  return static_cast<uint32_t>(std::popcount(word));
}

uint64_t popcount_words_kernel(std::span<const uint64_t> words) {
  uint64_t total = 0;
  for (const uint64_t w : words) total += static_cast<uint64_t>(std::popcount(w));
  return total;
}

float adc4_kernel(std::span<const float> query, std::span<const uint8_t> codes,
                  std::span<const float> centroids) {
  const size_t n = query.size();
  const float* q = query.data();
  const uint8_t* c = codes.data();
  const float* cent = centroids.data();
  float total = 0.0f;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint8_t byte = c[i / 2];
    const float p_even = q[i] * cent[byte & 0x0F];
    const float p_odd = q[i + 1] * cent[byte >> 4];
    total = total + (p_even + p_odd);
  }
  if (i < n) {
    const float p = q[i] * cent[c[i / 2] & 0x0F];
    total = total + p;
  }
  return total;
}

}  // namespace quivra::simd::scalar
