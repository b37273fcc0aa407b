#include "simd/fht.h"

#include <bit>
#include <cmath>
#include <cstddef>

#include "core/splitmix64.h"

namespace quivra::simd {
namespace {

float sign_of_bit(uint64_t word, size_t k) { return ((word >> k) & 1u) != 0 ? 1.0f : -1.0f; }

}  // namespace

void fill_random_signs(uint64_t seed, std::span<float> out) {
  uint64_t state = seed;
  for (size_t block = 0; block < out.size(); block += 64) {
    const uint64_t z = core::splitmix64_next(state);
    const size_t end = out.size() - block < 64 ? out.size() - block : 64;
    for (size_t k = 0; k < end; ++k) out[block + k] = sign_of_bit(z, k);
  }
}

core::Status fht_rotate(uint64_t seed, std::span<float> values) {
  const size_t n = values.size();
  if (n == 0) return core::OkStatus();
  if (!std::has_single_bit(n)) return core::Status::invalid_argument("rotation length must be a power of two");
  float* x = values.data();

  // Step 2: the signs are drawn block by block exactly as fill_random_signs
  // draws them, without a temporary list. A real multiplication (not a sign
  // flip) keeps NaN inputs identical to the multiply-by-sign rule.
  uint64_t state = seed;
  for (size_t block = 0; block < n; block += 64) {
    const uint64_t z = core::splitmix64_next(state);
    const size_t end = n - block < 64 ? n - block : 64;
    for (size_t k = 0; k < end; ++k) x[block + k] = x[block + k] * sign_of_bit(z, k);
  }

  // Step 3: Walsh-Hadamard butterflies in Sylvester order.
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t s = 0; s < n; s += 2 * h) {
      for (size_t j = s; j < s + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }

  // Step 4: normalisation.
  const float f = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * f;
  return core::OkStatus();
}

}  // namespace quivra::simd
