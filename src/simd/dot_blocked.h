// A dot product with a fixed blocked summation order, for work that needs a
// reproducible result on every processor but not the engine's sequential sum:
// the neighbour graph build scores millions of pairs one at a time, where the
// sequential sum (one dependent addition per coordinate) is the bottleneck.
//
// Arithmetic over the first n = min(a.size(), b.size()) elements, products
// rounded before every addition, never fused:
//   1. 32 partial sums p[0..31] start at -0.0f; for i < m = n - n % 32 in
//      ascending order, p[i % 32] = p[i % 32] + a[i] * b[i].
//   2. For w = 16, 8, 4, 2, 1 and l < w: p[l] = p[l] + p[l + w].
//   3. s = p[0]; for i = m .. n-1 in ascending order, s = s + a[i] * b[i].
// The result does not depend on the order of a and b, and for n < 32 it equals
// dot_f32. Through entry dot_blocked_kernel of the kernel table: with the
// AVX2 forms four 256-bit registers hold the partial sums, with the scalar
// forms a plain loop does the same sums; both give the same bits (NaN
// payloads aside).
//
// Thread-safety: pure functions; safe from any thread; no allocation.
#pragma once

#include <cstddef>
#include <span>

namespace quivra::simd {

float dot_f32_blocked(std::span<const float> a, std::span<const float> b);

}  // namespace quivra::simd
