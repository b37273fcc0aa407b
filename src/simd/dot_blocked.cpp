/*
 * Computes the blocked dot product over the shorter span's length through the kernel table's
 * current entry.
 */
#include "simd/dot_blocked.h"

#include <algorithm>

#include "simd/kernel_table.h"

namespace quivra::simd {

float dot_f32_blocked(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  return kernel_table().dot_blocked_kernel(a.data(), b.data(), n);
}

}  // namespace quivra::simd
