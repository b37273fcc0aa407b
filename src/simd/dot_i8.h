// Exact dot product of two signed 8-bit code vectors: the fast, approximate
// scoring of the neighbour graph build, which walks the graph over 8-bit
// copies of its vectors (a quarter of the memory traffic of f32).
//
// Integer arithmetic is exact, so the result does not depend on the order of
// the sum, the form of entry dot_i8_kernel the kernel table holds (AVX2 or
// scalar) or the argument order.
//
// Thread-safety: pure functions; safe from any thread; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quivra::simd {

// sum of a[i] * b[i] over the first min(a.size(), b.size()) elements.
// The kernel entry sums chunks of at most 65,536 elements in 32 bits; the
// chunks are added in 64 bits.
int64_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b);

}  // namespace quivra::simd
