/*
 * Sums the 8-bit dot product chunk by chunk through the kernel table, adding the chunks in 64
 * bits.
 */
#include "simd/dot_i8.h"

#include <algorithm>

#include "simd/kernel_table.h"

namespace quivra::simd {

int64_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b) {
  const auto kernel = kernel_table().dot_i8_kernel;
  // A product is at most 2^14 in size, so a chunk's sum stays within 2^30 and fits 32 bits.
  constexpr size_t kChunk = 65536;
  const size_t n = std::min(a.size(), b.size());
  int64_t total = 0;
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t len = std::min(kChunk, n - i);
    total += kernel(a.data() + i, b.data() + i, len);
  }
  return total;
}

}  // namespace quivra::simd
