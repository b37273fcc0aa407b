// Dispatchers of the kernel table: dot product, dequantisation, population
// counts and the installed backend.
#include "simd/kernel_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quivra::simd {
namespace {

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

struct DotCase {
  const char* name;
  std::vector<float> a;
  std::vector<float> b;
  uint32_t expected_bits;
};

TEST(DotF32Test, WorkedExamplesAndRounding) {
  const float x = 1.0f + 0x1p-12f;  // x * x = 1 + 2^-11 + 2^-24: not exact in f32
  const std::vector<DotCase> cases = {
      {"extra element ignored", {1, 2, 3}, {4, 5}, bits_of(14.0f)},
      {"extra element of b ignored", {4, 5}, {1, 2, 3}, bits_of(14.0f)},
      {"empty is negative zero", {}, {}, 0x80000000u},
      {"one empty side is negative zero", {1, 2}, {}, 0x80000000u},
      {"zero product gives positive zero", {0}, {5}, 0x00000000u},
      {"negative zero products keep the sign", {-0.0f, 0.0f}, {1, -1}, 0x80000000u},
      // Sequential from index 0: 1 + 1e8 rounds back to 1e8, then cancels.
      {"sequential order", {1, 1e8f, -1e8f}, {1, 1, 1}, bits_of(0.0f)},
      // -(1 + 2^-11) + round(x * x) is exactly 0; a fused multiply-add would
      // keep the 2^-24 that rounding the product drops.
      {"product rounded before the add", {-1.0f, x}, {1.0f + 0x1p-11f, x}, bits_of(0.0f)},
  };
  for (const DotCase& c : cases) {
    EXPECT_EQ(bits_of(dot_f32(c.a, c.b)), c.expected_bits) << c.name;
  }
}

TEST(DotF32Test, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(dot_f32(std::vector<float>{inf, 1}, std::vector<float>{1, 2}), inf);
  EXPECT_TRUE(std::isnan(dot_f32(std::vector<float>{inf, 1}, std::vector<float>{0, 2})));
  EXPECT_TRUE(std::isnan(dot_f32(std::vector<float>{inf, -inf}, std::vector<float>{1, 1})));
}

TEST(DequantizeU8Test, WritesOnlyTheOverlap) {
  std::vector<float> out = {7.0f, 7.0f, 42.0f};
  const std::vector<uint8_t> codes = {0, 255};
  dequantize_u8(codes, -1.0f, 0.5f, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 126.5f, 42.0f}));

  std::vector<float> short_out = {9.0f, 9.0f};
  const std::vector<uint8_t> long_codes = {1, 2, 3};
  dequantize_u8(long_codes, 10.0f, 2.0f, short_out);
  EXPECT_EQ(short_out, (std::vector<float>{12.0f, 14.0f}));

  std::vector<float> untouched = {5.0f};
  dequantize_u8(std::vector<uint8_t>{}, 0.0f, 1.0f, untouched);
  EXPECT_EQ(untouched, std::vector<float>{5.0f});
}

TEST(DequantizeU8Test, ProductRoundedBeforeTheAdd) {
  // 3 * 0.33333334f = 1.00000003 rounds to 1; adding -1 gives exactly 0. A
  // fused multiply-add would give about 3e-8.
  std::vector<float> out(1);
  dequantize_u8(std::vector<uint8_t>{3}, -1.0f, 1.0f / 3.0f, out);
  EXPECT_EQ(bits_of(out[0]), bits_of(0.0f));
}

TEST(KernelTableTest, ScalarBackendAndPopcounts) {
  const KernelTable& table = kernel_table();
  EXPECT_EQ(table.backend, 0);  // 0 = scalar
  EXPECT_EQ(&table, &kernel_table());

  EXPECT_EQ(table.popcount_u64_kernel(0), 0u);
  EXPECT_EQ(table.popcount_u64_kernel(~uint64_t{0}), 64u);
  EXPECT_EQ(table.popcount_u64_kernel(0x8000000000000001ull), 2u);
  EXPECT_EQ(table.popcount_u64_kernel(0x00F0F0F000000000ull), 12u);

  EXPECT_EQ(table.popcount_words_kernel({}), 0u);
  const std::vector<uint64_t> words = {~uint64_t{0}, 1, 0xF0, 0};
  EXPECT_EQ(table.popcount_words_kernel(words), 69u);
}

}  // namespace
}  // namespace quivra::simd
