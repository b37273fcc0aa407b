#include "simd/kernel_table.h"

#include "simd/scalar_kernels.h"

namespace quivra::simd {

KernelTable init_kernel_table() {
  return KernelTable{
      &scalar::dot_f32_kernel,
      &scalar::dequantize_u8_kernel,
      &scalar::popcount_u64_kernel,
      &scalar::popcount_words_kernel,
      &scalar::adc4_kernel,
      kBackendScalar,
  };
}

const KernelTable& kernel_table() {
  // A function-local static is initialised exactly once, and concurrent first
  // callers wait for that initialisation to finish.
  static const KernelTable table = init_kernel_table();
  return table;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  return kernel_table().dot_f32_kernel(a, b);
}

void dequantize_u8(std::span<const uint8_t> codes, float min, float scale, std::span<float> out) {
  kernel_table().dequantize_u8_kernel(codes, min, scale, out);
}

}  // namespace quivra::simd
