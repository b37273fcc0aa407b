// The random-sign Walsh-Hadamard rotation and its sign generator.
//
// fht_rotate(seed, x) computes H * D * x / sqrt(n), with D the diagonal of
// random signs drawn from `seed` by fill_random_signs and H the unnormalised
// Hadamard matrix of order n (Sylvester order). The same seed always gives the
// same rotation, so a query and stored codes can be rotated alike.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
// Neither allocates.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"

namespace quivra::simd {

// Fills `out` with +1.0f and -1.0f from the SplitMix64 generator: state =
// seed; for each block b of 64 coordinates (the last may be shorter), state +=
// 0x9E3779B97F4A7C15 and z is the mixed state (shifts 30, 27, 31 with the
// multipliers 0xBF58476D1CE4E5B9 and 0x94D049BB133111EB, wrapping); coordinate
// 64b + k is +1.0f when bit k of z is set (bit 0 least significant), else
// -1.0f.
void fill_random_signs(uint64_t seed, std::span<float> out);

// Rotates `values` (length n) in place:
//   1. n == 0: nothing;
//   2. values[i] = values[i] * sign[i], signs from fill_random_signs(seed);
//   3. butterflies for h = 1, 2, 4, ... < n, blocks s = 0, 2h, ... < n,
//      j in [s, s + h): (x[j], x[j+h]) <- (x[j] + x[j+h], x[j] - x[j+h]);
//   4. values[i] = values[i] * f with f = 1.0f / sqrtf(float(n)), computed once.
// Error "rotation length must be a power of two" when n is neither 0 nor a
// power of two; `values` is then left untouched.
core::Status fht_rotate(uint64_t seed, std::span<float> values);

}  // namespace quivra::simd
