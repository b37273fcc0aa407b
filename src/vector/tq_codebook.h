// The TurboQuant codebooks: for b bits, the 2^b Lloyd-Max optimal levels of a
// zero-mean, unit-variance Gaussian, to four decimals, each stored as the
// nearest f32 of that decimal, in ascending order. A code is the index of a
// level in this order.
//
// Thread-safety: immutable static tables.
#pragma once

#include <cstdint>
#include <span>

namespace quivra::vector {

// The levels for `bits` codebook bits (1 to 4); an empty span for any other
// bit count.
std::span<const float> tq_codebook(uint8_t bits);

}  // namespace quivra::vector
