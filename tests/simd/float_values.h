// Seeded float data for the kernel tests, and a bit-for-bit comparison.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quivra::simd {

// Equal bit patterns, or both NaN (NaN payloads are not part of the contract).
inline ::testing::AssertionResult same_float(float got, float want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex
                                       << std::bit_cast<uint32_t>(got) << "), want " << want
                                       << " (0x" << std::bit_cast<uint32_t>(want) << ")";
}

enum class Fill {
  Wide,       // finite values over a wide range of magnitudes
  Specials,   // sprinkled with +0, -0, +inf, -inf and NaN
  Zeros,      // only +0 and -0 (signs of zero sums)
};

inline std::vector<float> make_values(size_t n, Fill fill, std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::uniform_int_distribution<int> pick(0, 63);
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  std::vector<float> v(n);
  for (float& x : v) {
    switch (fill) {
      case Fill::Wide:
        x = std::ldexp(normal(rng), exponent(rng));
        break;
      case Fill::Specials: {
        const int k = pick(rng);
        x = k < 5 ? specials[k] : std::ldexp(normal(rng), exponent(rng));
        break;
      }
      case Fill::Zeros:
        x = pick(rng) % 2 ? 0.0f : -0.0f;
        break;
    }
  }
  return v;
}

}  // namespace quivra::simd
