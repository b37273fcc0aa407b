/*
 * Forwards the span as pointer and length to the installed quantize_i8_kernel.
 */
#include "simd/quantize_i8.h"

#include "simd/kernel_table.h"

namespace quivra::simd {

float quantize_i8(std::span<const float> v, int8_t* out) {
  return kernel_table().quantize_i8_kernel(v.data(), v.size(), out);
}

}  // namespace quivra::simd
