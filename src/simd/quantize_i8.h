// Symmetric 8-bit copies of f32 vectors: the codes the neighbour graph build
// walks the graph over (dot_i8.h scores them), made once per vector a build
// touches.
//
// The arithmetic is exact up to the one rounding it names, so the AVX2 form
// of entry quantize_i8_kernel gives the scalar form's bytes and scale bit for
// bit.
//
// Thread-safety: pure function; safe from any thread; no allocation.
#pragma once

#include <cstdint>
#include <span>

namespace quivra::simd {

// With m the largest |x| over the finite elements of `v`: code i =
// round(v[i] * (127 / m)) (the product and the quotient in f64, the product
// clamped to [-127, 127], rounded to nearest, ties to even), 0 for a
// non-finite v[i]; answers the scale m / 127 (in f64, then to f32). When m is
// 0 every code and the scale are 0. REQUIRES: `out` has v.size() bytes.
float quantize_i8(std::span<const float> v, int8_t* out);

}  // namespace quivra::simd
