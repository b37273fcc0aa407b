// The scalar kernels: the reference arithmetic of every vector kernel. Any
// other form installed in the kernel table (avx2_kernels_internal.h) must
// reproduce their results bit for bit, including the order and grouping of
// the additions.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
// None of them allocates, apart from select_sum_rows_kernel (a buffer of 2n
// floats for the call).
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

// The kernels below have a vector form as well; they take raw pointers, and
// their callers (dot_rows.h, dot_interleaved.h, dot_blocked.h, dot_i8.h, quantize_i8.h,
// tq_adc_rows.h) check the shapes first.

// Many rows against one query: out[r] = dot_f32_kernel({query, len},
// {row r, len}) for r < n, row r starting at rows + r * stride (strided form)
// or at rows[r] (pointer form). Rows are interleaved four at a time, each its
// own sequential sum. REQUIRES: every row has `len` readable floats; out has
// n elements.
void dot_rows_strided_kernel(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out);
void dot_rows_pointers_kernel(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out);

// Rows interleaved in groups of 16 (dot_interleaved.h): out[16g + l] =
// dot_f32_kernel({query, len}, row l of group g) for g < group_count, where
// coordinate i of that row is groups[(g * dim + i) * 16 + l]. REQUIRES:
// len <= dim; group_count * 16 * dim readable floats; out has
// group_count * 16 elements.
void dot_interleaved_kernel(const float* query, size_t len, const float* groups, size_t dim,
                            size_t group_count, float* out);

// The blocked dot product of dot_blocked.h over n elements: 32 partial sums
// from -0.0f, p[i % 32] += a[i] * b[i] for i below the last multiple of 32,
// pairwise reduction for w = 16, 8, 4, 2, 1, then the tail added to p[0] in
// order. REQUIRES: a and b point at n readable floats.
float dot_blocked_kernel(const float* a, const float* b, size_t n);

// Sum of a[i] * b[i] for i < n, in 32-bit integers. REQUIRES: n <= 65536
// (65536 x 128 x 128 = 2^30 cannot overflow); n readable bytes at a and b.
int32_t dot_i8_kernel(const int8_t* a, const int8_t* b, size_t n);

// The symmetric 8-bit codes of v[0..n) into out[0..n) and their scale
// (quantize_i8.h): with m the largest finite |v[i]|, code i =
// lrint(clamp(v[i] * (127.0 / m), -127, 127)) in f64, 0 for a non-finite
// v[i]; scale (float)(m / 127.0). All 0 when m is 0. REQUIRES: n readable
// floats at v, n writable bytes at out.
float quantize_i8_kernel(const float* v, size_t n, int8_t* out);

// Two-value sums: out[r] = s_r, s starting at +0.0f, for j < n in order
// s = s + (bit j of row r set ? when_set[j] : when_clear[j]). Bit j of a row
// is bit j % 8 (least significant first) of its byte j / 8. Row r starts at
// ptrs[r] when ptrs is not null, else at base + r * stride, and has
// (n + 7) / 8 readable bytes; out has `count` elements.
void select_sum_rows_kernel(const float* when_set, const float* when_clear, size_t n,
                            const uint8_t* base, size_t stride, const uint8_t* const* ptrs,
                            size_t count, float* out);

}  // namespace quivra::simd::scalar
