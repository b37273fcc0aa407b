// The 8-bit dot product: exact against a 64-bit reference, including the
// extremes and lengths past one chunk. Its forms are checked in
// kernel_forms_test.cpp.
#include "simd/dot_i8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace quivra::simd {
namespace {

int64_t reference(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int64_t s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += int64_t{a[i]} * int64_t{b[i]};
  return s;
}

std::vector<int8_t> codes(size_t n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(-128, 127);
  std::vector<int8_t> v(n);
  for (int8_t& x : v) x = static_cast<int8_t>(pick(rng));
  return v;
}

TEST(DotI8Test, ExactOnEveryLength) {
  std::mt19937_64 rng(3);
  for (size_t n : {0, 1, 15, 16, 31, 32, 33, 100, 384, 1000}) {
    const std::vector<int8_t> a = codes(n, rng);
    const std::vector<int8_t> b = codes(n + 5, rng);  // extra elements are ignored
    const int64_t want = reference(a, b);
    EXPECT_EQ(dot_i8(a, b), want) << "n " << n;
    EXPECT_EQ(dot_i8(b, a), want) << "n " << n;
  }
}

TEST(DotI8Test, ExtremesDoNotOverflow) {
  // -128 x -128 everywhere: 2^14 per element; 200,000 elements pass 2^31 and
  // cross the 65,536-element chunks.
  for (size_t n : {size_t{384}, size_t{65536}, size_t{200000}}) {
    const std::vector<int8_t> a(n, -128);
    EXPECT_EQ(dot_i8(a, a), static_cast<int64_t>(n) * 16384) << "n " << n;
    const std::vector<int8_t> b(n, 127);
    EXPECT_EQ(dot_i8(a, b), -static_cast<int64_t>(n) * 16256) << "n " << n;
  }
}

}  // namespace
}  // namespace quivra::simd
