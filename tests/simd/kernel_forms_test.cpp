// Every kernel with a vector form, in every form this processor runs, against
// its scalar form bit for bit, as one test over the forms; and the installed
// table follows the processor and the QUIVRA_SIMD setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/env.h"
#include "simd/dot_blocked.h"
#include "simd/float_values.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

// This name serves both the skip message and the suffix of each instantiated test.
std::string level_name(SimdLevel level) { return level == SimdLevel::Avx2 ? "Avx2" : "Scalar"; }

class KernelFormsTest : public ::testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    if (!simd_level_supported(GetParam())) GTEST_SKIP() << "processor lacks " << level_name(GetParam());
    // forms_ is the table under test; scalar_ is the reference every vector form is compared with
    // bit for bit.
    ASSERT_OK_AND_ASSIGN(forms_, kernel_table_for(GetParam()));
    ASSERT_OK_AND_ASSIGN(scalar_, kernel_table_for(SimdLevel::Scalar));
  }

  // Both tables start value-initialised and are filled in SetUp, before each test body runs.
  KernelTable forms_{};
  KernelTable scalar_{};
};

TEST_P(KernelFormsTest, TableHoldsTheFormsOfItsLevel) {
  EXPECT_EQ(forms_.level, GetParam());
  // The entries without a vector form are the scalar kernels in every table.
  EXPECT_EQ(forms_.dot_f32_kernel, scalar_.dot_f32_kernel);
  EXPECT_EQ(forms_.dequantize_u8_kernel, scalar_.dequantize_u8_kernel);
  EXPECT_EQ(forms_.popcount_u64_kernel, scalar_.popcount_u64_kernel);
  EXPECT_EQ(forms_.popcount_words_kernel, scalar_.popcount_words_kernel);
  EXPECT_EQ(forms_.adc4_kernel, scalar_.adc4_kernel);
  EXPECT_EQ(forms_.backend, kBackendScalar);
  // The others are those of the level: the AVX2 table shares none with the
  // scalar one.
  const bool scalar = GetParam() == SimdLevel::Scalar;
  EXPECT_EQ(forms_.dot_rows_strided_kernel == scalar_.dot_rows_strided_kernel, scalar);
  EXPECT_EQ(forms_.dot_rows_pointers_kernel == scalar_.dot_rows_pointers_kernel, scalar);
  EXPECT_EQ(forms_.dot_interleaved_kernel == scalar_.dot_interleaved_kernel, scalar);
  EXPECT_EQ(forms_.dot_blocked_kernel == scalar_.dot_blocked_kernel, scalar);
  EXPECT_EQ(forms_.dot_i8_kernel == scalar_.dot_i8_kernel, scalar);
  EXPECT_EQ(forms_.select_sum_rows_kernel == scalar_.select_sum_rows_kernel, scalar);
  EXPECT_EQ(forms_.quantize_i8_kernel == scalar_.quantize_i8_kernel, scalar);
}

TEST_P(KernelFormsTest, RowDotProductsEqualTheScalarForm) {
  std::mt19937_64 rng(31);
  for (const size_t len : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{17}, size_t{384}}) {
    for (const size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{40}}) {
      for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
        // The stride is len plus 0 to 2 floats, so a kernel that steps by len instead of stride
        // reads the wrong rows.
        const size_t stride = len + n % 3;
        const std::vector<float> rows = make_values(n * stride, fill, rng);
        const std::vector<float> query = make_values(len, fill, rng);
        std::vector<float> got(n), want(n);
        forms_.dot_rows_strided_kernel(query.data(), len, rows.data(), stride, n, got.data());
        scalar_.dot_rows_strided_kernel(query.data(), len, rows.data(), stride, n, want.data());
        for (size_t r = 0; r < n; ++r) ASSERT_TRUE(same_float(got[r], want[r])) << "len " << len << " n " << n;

        std::vector<const float*> ptrs(n);
        // Reversed pointers make row r start at (n - 1 - r) * stride, so the pointer kernel cannot
        // assume the rows are contiguous.
        for (size_t r = 0; r < n; ++r) ptrs[r] = rows.data() + (n - 1 - r) * stride;
        forms_.dot_rows_pointers_kernel(query.data(), len, ptrs.data(), n, got.data());
        scalar_.dot_rows_pointers_kernel(query.data(), len, ptrs.data(), n, want.data());
        for (size_t r = 0; r < n; ++r) ASSERT_TRUE(same_float(got[r], want[r])) << "len " << len << " n " << n;
      }
    }
  }
}

// Specials are drawn when pick is below 5, a chance of 5 in 41. Other values are normal values
// scaled by 2^-12 to 2^12.
std::vector<float> blocked_values(size_t n, bool specials, std::mt19937_64& rng) {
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

TEST_P(KernelFormsTest, BlockedDotEqualsTheScalarForm) {
  std::mt19937_64 rng(5);
  for (bool specials : {false, true}) {
    // The lengths surround multiples of 32, where the blocked order's partial sums and tail meet.
    // Twenty rounds per length vary the data.
    for (size_t n : {0, 1, 7, 31, 32, 33, 63, 64, 65, 100, 384, 385, 1000}) {
      for (int round = 0; round < 20; ++round) {
        const std::vector<float> a = blocked_values(n, specials, rng);
        const std::vector<float> b = blocked_values(n, specials, rng);
        const float scalar = scalar_.dot_blocked_kernel(a.data(), b.data(), n);
        EXPECT_TRUE(same_float(forms_.dot_blocked_kernel(a.data(), b.data(), n), scalar)) << "n " << n;
        // The public dot_f32_blocked must give the scalar kernel's bits whatever table is
        // installed.
        EXPECT_TRUE(same_float(dot_f32_blocked(a, b), scalar)) << "n " << n;
      }
    }
  }
}

TEST_P(KernelFormsTest, Int8DotIsExactInEveryForm) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> pick(-128, 127);
  // 65536 is one whole chunk, the largest length here.
  for (size_t n : {0, 1, 15, 16, 31, 32, 33, 100, 384, 1000, 65536}) {
    std::vector<int8_t> a(n), b(n);
    for (int8_t& x : a) x = static_cast<int8_t>(pick(rng));
    for (int8_t& x : b) x = static_cast<int8_t>(pick(rng));
    int64_t want = 0;
    for (size_t i = 0; i < n; ++i) want += int64_t{a[i]} * int64_t{b[i]};
    EXPECT_EQ(forms_.dot_i8_kernel(a.data(), b.data(), n), want) << "n " << n;
    EXPECT_EQ(scalar_.dot_i8_kernel(a.data(), b.data(), n), want) << "n " << n;
  }
  // The extremes of a whole chunk: 65536 x (-128) x (-128) = 2^30.
  const std::vector<int8_t> low(65536, -128);
  // The product 65536 * 16384 is 2^30, which still fits in int32_t. The exact result is compared
  // against the int64_t return.
  EXPECT_EQ(forms_.dot_i8_kernel(low.data(), low.data(), low.size()), int32_t{1} << 30);
}

// The 8-bit codes and scale of every form are the scalar form's, for lengths
// around the AVX2 step of 8, with non-finite elements, ties of the rounding
// (halves of the code step), all-zero and single-element vectors; and the
// scalar form follows its formula.
TEST_P(KernelFormsTest, Int8QuantisationEqualsTheScalarForm) {
  std::mt19937_64 rng(41);
  // The buffers are one code longer and start at 99, so a write past n, or a code left unwritten
  // where scalar writes, shows up.
  const auto check = [&](const std::vector<float>& v, const char* what) {
    std::vector<int8_t> got(v.size() + 1, 99), want(v.size() + 1, 99);
    const float got_scale = forms_.quantize_i8_kernel(v.data(), v.size(), got.data());
    const float want_scale = scalar_.quantize_i8_kernel(v.data(), v.size(), want.data());
    ASSERT_TRUE(same_float(got_scale, want_scale)) << what << " n " << v.size();
    ASSERT_EQ(got, want) << what << " n " << v.size();
    ASSERT_EQ(got.back(), 99) << what;  // nothing past n is written
  };
  for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{33},
                         size_t{384}}) {
    for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
      check(make_values(n, fill, rng), "values");
    }
    // Ties: with the largest |x| 127, x * (127 / m) is x, so halves round to
    // even both ways.
    std::vector<float> ties(n);
    // The values run from -9.5 to 10.5 in steps of 1, each exactly half way between two codes once
    // the scale is 1.
    for (size_t i = 0; i < n; ++i) ties[i] = static_cast<float>(static_cast<int>(i % 21) - 10) + 0.5f;
    // For n = 0 the vector stays empty and checks that nothing is written.
    if (n > 0) ties[n / 2] = -127.0f;
    check(ties, "ties");
  }
  const float inf = std::numeric_limits<float>::infinity();
  // -inf and NaN are left out of the largest magnitude, which is 254, so the scale is 254 / 127 =
  // 2. Each x / 2 rounds half to even, and the non-finite elements get code 0.
  const std::vector<float> v = {2.5f, -inf, 254.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 0.0f, 1.0f,
                                -254.0f, 3.0f};
  std::vector<int8_t> codes(v.size());
  const float scale = scalar_.quantize_i8_kernel(v.data(), v.size(), codes.data());
  EXPECT_EQ(scale, 2.0f);
  EXPECT_EQ(codes, (std::vector<int8_t>{1, 0, 127, 0, 0, 0, 0, -127, 2}));  // 1.25 -> 1, 0.5 -> 0, 1.5 -> 2
  check(v, "formula");
  const std::vector<float> only_specials = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f};
  // With no finite nonzero element the scale is 0.0f.
  EXPECT_EQ(scalar_.quantize_i8_kernel(only_specials.data(), only_specials.size(), codes.data()), 0.0f);
  check(only_specials, "specials only");
}

TEST_P(KernelFormsTest, TwoValueSumsEqualTheScalarForm) {
  std::mt19937_64 rng(37);
  // Lengths around the 32-bit words the AVX2 loop reads, row counts around
  // its 8- and 16-row steps.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{31}, size_t{32}, size_t{33}, size_t{100}}) {
    for (const size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17}, size_t{50}}) {
      for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
        const std::vector<float> when_set = make_values(n, fill, rng);
        const std::vector<float> when_clear = make_values(n, fill, rng);
        // The stride is ceil(n / 8) bytes per bit row, plus one spare byte when count is odd. For
        // example n 33 and count 7 give 5 + 1 = 6.
        const size_t stride = (n + 7) / 8 + count % 2;
        std::vector<uint8_t> bits(count * stride);
        for (uint8_t& b : bits) b = static_cast<uint8_t>(rng());
        std::vector<float> got(count), want(count);
        // The strided call passes nullptr for the row pointers, and the pointer call passes
        // nullptr and stride 0 for the bits. Each form takes exactly one of the two.
        forms_.select_sum_rows_kernel(when_set.data(), when_clear.data(), n, bits.data(), stride, nullptr, count,
                                      got.data());
        scalar_.select_sum_rows_kernel(when_set.data(), when_clear.data(), n, bits.data(), stride, nullptr, count,
                                       want.data());
        for (size_t r = 0; r < count; ++r) ASSERT_TRUE(same_float(got[r], want[r])) << "n " << n << " r " << r;

        std::vector<const uint8_t*> ptrs(count);
        for (size_t r = 0; r < count; ++r) ptrs[r] = bits.data() + (count - 1 - r) * stride;
        forms_.select_sum_rows_kernel(when_set.data(), when_clear.data(), n, nullptr, 0, ptrs.data(), count,
                                      got.data());
        scalar_.select_sum_rows_kernel(when_set.data(), when_clear.data(), n, nullptr, 0, ptrs.data(), count,
                                       want.data());
        for (size_t r = 0; r < count; ++r) ASSERT_TRUE(same_float(got[r], want[r])) << "n " << n << " r " << r;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, KernelFormsTest, ::testing::Values(SimdLevel::Scalar, SimdLevel::Avx2),
                         [](const ::testing::TestParamInfo<SimdLevel>& info) { return level_name(info.param); });

TEST(KernelTableTest, Avx2TableOnlyWhereTheProcessorRunsIt) {
  // Scalar is always runnable. Only the AVX2 table can be refused, and then with the text below.
  EXPECT_TRUE(simd_level_supported(SimdLevel::Scalar));
  const core::Result<KernelTable> avx2 = kernel_table_for(SimdLevel::Avx2);
  if (simd_level_supported(SimdLevel::Avx2)) {
    EXPECT_TRUE(avx2.is_ok());
  } else {
    EXPECT_ERROR_TEXT(avx2, "processor lacks AVX2");
  }
}

TEST(KernelTableTest, SettingChoosesTheLevel) {
  struct Case {
    std::optional<std::string> setting;
    bool avx2;
    SimdLevel want;
  };
  // Only "scalar" in any letter case forces scalar. Any other value, even with a trailing space or
  // a missing letter, defers to the processor.
  const std::vector<Case> cases = {
      {std::nullopt, true, SimdLevel::Avx2},
      {std::nullopt, false, SimdLevel::Scalar},
      {"scalar", true, SimdLevel::Scalar},
      {"SCALAR", true, SimdLevel::Scalar},
      {"Scalar", false, SimdLevel::Scalar},
      // Anything else leaves the choice to the processor.
      {"", true, SimdLevel::Avx2},
      {"avx2", false, SimdLevel::Scalar},
      {"avx2", true, SimdLevel::Avx2},
      {"scalar ", true, SimdLevel::Avx2},
      {"scala", true, SimdLevel::Avx2},
      {"scalars", true, SimdLevel::Avx2},
      {"none", true, SimdLevel::Avx2},
  };
  for (const Case& c : cases) {
    // value_or only labels a failure; an unset setting prints as "(unset)".
    EXPECT_EQ(choose_simd_level(c.setting, c.avx2), c.want) << c.setting.value_or("(unset)") << " avx2 " << c.avx2;
  }
}

// The table every dispatcher uses holds the forms the processor and this
// process's QUIVRA_SIMD call for (CI runs the suite with and without
// QUIVRA_SIMD=scalar).
TEST(KernelTableTest, InstalledTableFollowsProcessorAndSetting) {
  const std::optional<std::string> setting = core::env_var("QUIVRA_SIMD");
  // The expected level comes from the same setting and processor check the installed table uses.
  const SimdLevel want = choose_simd_level(setting, simd_level_supported(SimdLevel::Avx2));
  const KernelTable& installed = kernel_table();
  EXPECT_EQ(installed.level, want);
  ASSERT_OK_AND_ASSIGN(const KernelTable expected, kernel_table_for(want));
  EXPECT_EQ(installed.dot_rows_strided_kernel, expected.dot_rows_strided_kernel);
  EXPECT_EQ(installed.dot_rows_pointers_kernel, expected.dot_rows_pointers_kernel);
  EXPECT_EQ(installed.dot_interleaved_kernel, expected.dot_interleaved_kernel);
  EXPECT_EQ(installed.dot_blocked_kernel, expected.dot_blocked_kernel);
  EXPECT_EQ(installed.dot_i8_kernel, expected.dot_i8_kernel);
  EXPECT_EQ(installed.select_sum_rows_kernel, expected.select_sum_rows_kernel);
  EXPECT_EQ(installed.quantize_i8_kernel, expected.quantize_i8_kernel);
  // When QUIVRA_SIMD is exactly "scalar", the scalar level is also checked directly, not only
  // through choose_simd_level.
  if (setting.has_value() && *setting == "scalar") {
    EXPECT_EQ(installed.level, SimdLevel::Scalar);
  }
}

}  // namespace
}  // namespace quivra::simd
