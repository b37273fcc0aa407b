// The scalar kernels: the reference arithmetic of every vector kernel. Any
// other backend installed in the kernel table must reproduce their results
// bit for bit, including the order and grouping of the additions.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
// None of them allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quivra::simd::scalar {

// Dot product over the first n = min(a.size(), b.size()) elements:
// s = -0.0f; for i = 0 .. n-1 in order: s = s + (a[i] * b[i]), the product
// rounded to f32 before the addition (no fused multiply-add, one accumulator).
// An empty overlap gives -0.0f.
float dot_f32_kernel(std::span<const float> a, std::span<const float> b);

// out[i] = (float(codes[i]) * scale) + min for i < min(codes.size(),
// out.size()), the product rounded before the addition. Elements of `out`
// past that are left as they are.
void dequantize_u8_kernel(std::span<const uint8_t> codes, float min, float scale,
                          std::span<float> out);

// Number of set bits of `word` (0 to 64).
uint32_t popcount_u64_kernel(uint64_t word);

// Total number of set bits of `words` (0 for an empty list).
uint64_t popcount_words_kernel(std::span<const uint64_t> words);

// Asymmetric distance over 4-bit codes, n = query.size(): code i is the low
// nibble (even i) or high nibble (odd i) of codes[i / 2]. Starting from +0.0f,
// each pair (2k, 2k+1) adds (p_2k + p_2k+1) to the total, with
// p_i = query[i] * centroids[code i]; a last odd coordinate is added by itself.
// REQUIRES: codes.size() >= (n + 1) / 2 and every code < centroids.size()
// (adc_score checks both before calling through the table).
float adc4_kernel(std::span<const float> query, std::span<const uint8_t> codes,
                  std::span<const float> centroids);

}  // namespace quivra::simd::scalar
