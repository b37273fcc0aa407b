// Exact dot product of two signed 8-bit code vectors: the fast, approximate
// scoring of the neighbour graph build, which walks the graph over 8-bit
// copies of its vectors (a quarter of the memory traffic of f32).
//
// Integer arithmetic is exact, so the result does not depend on the order of
// the sum, the processor (AVX2 when present, detected at run time) or the
// argument order.
//
// Thread-safety: pure functions; safe from any thread; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quivra::simd {

// sum of a[i] * b[i] over the first min(a.size(), b.size()) elements.
int64_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b);

namespace detail {

// The implementations behind dot_i8, for the tests. REQUIRES: n <= 65536 (the
// 32-bit sum cannot overflow: 65536 x 128 x 128 = 2^30), a and b point at n
// readable bytes; the AVX2 one only after cpu_has_avx2().
int32_t dot_i8_scalar(const int8_t* a, const int8_t* b, size_t n);
int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n);

}  // namespace detail

}  // namespace quivra::simd
