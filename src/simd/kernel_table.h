// The process-wide kernel table and the dispatchers that call through it.
//
// Every dot product, 8-bit dequantisation and 4-bit asymmetric distance of the
// engine goes through one table of kernel entries, so that a vectorised
// backend could be installed without changing any caller. The engine installs
// the scalar kernels (scalar_kernels.h) and backend 0, always; no processor
// feature is consulted. Whatever backend is installed must give the scalar
// results bit for bit.
//
// Thread-safety: the table is filled exactly once, at the first call of any
// dispatcher (dot_f32, dequantize_u8, adc_score with 4 bits), under a one-time
// initialisation that is safe when several threads arrive together; it is
// read-only afterwards. The dispatchers are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quivra::simd {

// Value of the backend byte for the scalar kernels.
inline constexpr uint8_t kBackendScalar = 0;

// The kernel entries, in this order. Contracts of each entry: the scalar
// kernel of the same name in scalar_kernels.h.
struct KernelTable {
  float (*dot_f32_kernel)(std::span<const float> a, std::span<const float> b);
  void (*dequantize_u8_kernel)(std::span<const uint8_t> codes, float min, float scale,
                               std::span<float> out);
  uint32_t (*popcount_u64_kernel)(uint64_t word);
  uint64_t (*popcount_words_kernel)(std::span<const uint64_t> words);
  float (*adc4_kernel)(std::span<const float> query, std::span<const uint8_t> codes,
                       std::span<const float> centroids);
  uint8_t backend;
};

// Builds the table the engine installs: the scalar kernels, backend 0.
KernelTable init_kernel_table();

// The installed table; the first call fills it (once, thread-safe).
const KernelTable& kernel_table();

// Dot product over the first min(a.size(), b.size()) elements, one sequential
// f32 sum from index 0 starting at -0.0f, no fused multiply-add. Empty
// overlap gives -0.0f. Through entry dot_f32_kernel.
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[i] = code[i] * scale + min (product rounded first) for
// i < min(codes.size(), out.size()); the other elements of `out` are left
// untouched. Through entry dequantize_u8_kernel.
void dequantize_u8(std::span<const uint8_t> codes, float min, float scale, std::span<float> out);

}  // namespace quivra::simd
