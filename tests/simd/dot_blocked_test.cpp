// The blocked dot product: the summation order is the documented one, and
// short inputs equal dot_f32. Its forms are compared with each other in
// kernel_forms_test.cpp.
#include "simd/dot_blocked.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/test_util.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

std::vector<float> values(size_t n, bool specials, std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::uniform_int_distribution<int> pick(0, 40);
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  std::vector<float> v(n);
  for (float& x : v) {
    const int k = pick(rng);
    x = specials && k < 5 ? special[k] : std::ldexp(normal(rng), exponent(rng));
  }
  return v;
}

TEST(DotBlockedTest, SumsThirtyTwoStridesBeforeTheTail) {
  // Sequentially 2^25 swallows each following 1 (the float spacing there is
  // 4) and the total is 0; the blocked order puts 2^25 and -2^25 in the same
  // partial sum and the 31 ones in the others, so it returns exactly 31.
  std::vector<float> a(64, 0.0f);
  const std::vector<float> b(64, 1.0f);
  a[0] = 33554432.0f;
  for (size_t i = 1; i < 32; ++i) a[i] = 1.0f;
  a[32] = -33554432.0f;
  EXPECT_EQ(dot_f32(a, b), 0.0f);
  EXPECT_EQ(dot_f32_blocked(a, b), 31.0f);
  ASSERT_OK_AND_ASSIGN(const KernelTable scalar, kernel_table_for(SimdLevel::Scalar));
  EXPECT_EQ(scalar.dot_blocked_kernel(a.data(), b.data(), a.size()), 31.0f);

  // The elements after the last full block go onto the reduced sum in order:
  // 32 + 2^25 - 2^25 is exactly 32, where adding them into the partial sums
  // before the reduction would round the ones away.
  std::vector<float> tail(34, 1.0f);
  tail[32] = 33554432.0f;
  tail[33] = -33554432.0f;
  const std::vector<float> ones(tail.size(), 1.0f);
  EXPECT_EQ(dot_f32_blocked(tail, ones), 32.0f);
  EXPECT_EQ(scalar.dot_blocked_kernel(tail.data(), ones.data(), tail.size()), 32.0f);
}

TEST(DotBlockedTest, ShortInputsEqualDotF32AndOrderOfArgumentsIsFree) {
  std::mt19937_64 rng(9);
  for (size_t n = 0; n < 32; ++n) {
    const std::vector<float> a = values(n, true, rng);
    const std::vector<float> b = values(n, true, rng);
    EXPECT_TRUE(same_float(dot_f32_blocked(a, b), dot_f32(a, b))) << "n " << n;
  }
  for (size_t n : {40, 384}) {
    const std::vector<float> a = values(n, false, rng);
    const std::vector<float> b = values(n + 3, false, rng);  // extra elements are ignored
    EXPECT_TRUE(same_float(dot_f32_blocked(a, b), dot_f32_blocked(b, a)));
    EXPECT_TRUE(same_float(dot_f32_blocked(a, b),
                           dot_f32_blocked(a, std::span<const float>(b.data(), n))));
  }
  EXPECT_TRUE(same_float(dot_f32_blocked({}, {}), -0.0f));
}

}  // namespace
}  // namespace quivra::simd
