// The many-rows dot product on every backend against dot_f32 row by row, bit
// for bit.
#include "simd/dot_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "simd/float_values.h"
#include "simd/dot_rows_internal.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

using detail::DotRowsBackend;

class DotRowsTest : public ::testing::TestWithParam<DotRowsBackend> {
 protected:
  void SetUp() override {
    // Auto and Scalar run everywhere, so only the explicit Avx2 backend depends on the processor.
    if (GetParam() == DotRowsBackend::Avx2 && !simd_level_supported(SimdLevel::Avx2)) {
      GTEST_SKIP() << "processor lacks AVX2";
    }
  }
};

TEST_P(DotRowsTest, MatrixEqualsDotF32RowByRow) {
  // The dims include 0 and sit around multiples of 8, so each backend meets every tail length
  // after its vector step.
  const std::vector<size_t> dims = {0, 1, 7, 8, 9, 15, 16, 17, 100, 384, 1000};
  std::vector<size_t> row_counts;
  // Every shape of pass: full blocks of rows and each tail size after them.
  for (size_t n = 1; n <= 72; ++n) row_counts.push_back(n);
  row_counts.push_back(1000);
  std::mt19937_64 rng(7);
  for (const size_t dim : dims) {
    for (const size_t n : row_counts) {
      for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
        const std::vector<float> rows = make_values(n * dim, fill, rng);
        const std::vector<float> query = make_values(dim, fill, rng);
        // The 123 fill makes a row the backend forgot to write fail the comparison.
        std::vector<float> out(n, 123.0f);
        // detail::dot_f32_rows_on picks the backend directly. Auto must give the same bits as the
        // forced ones.
        ASSERT_OK(detail::dot_f32_rows_on(GetParam(), query, rows, dim, out));
        for (size_t r = 0; r < n; ++r) {
          const std::span<const float> row(rows.data() + r * dim, dim);
          ASSERT_TRUE(same_float(out[r], dot_f32(query, row)))
              << "dim=" << dim << " n=" << n << " fill=" << static_cast<int>(fill) << " r=" << r;
        }
      }
    }
  }
}

TEST_P(DotRowsTest, QueryLengthDiffersFromDim) {
  std::mt19937_64 rng(11);
  const size_t dim = 37, n = 29;
  // rows may be longer than n * dim: the shape check only refuses rows that are too short.
  const std::vector<float> rows = make_values(n * dim + 5, Fill::Wide, rng);  // 5 spare floats
  // Query lengths below and above dim 37 must give exactly dot_f32(query, row).
  for (const size_t query_len : {size_t{0}, size_t{3}, size_t{36}, size_t{40}, size_t{100}}) {
    const std::vector<float> query = make_values(query_len, Fill::Wide, rng);
    std::vector<float> out(n);
    ASSERT_OK(detail::dot_f32_rows_on(GetParam(), query, rows, dim, out));
    for (size_t r = 0; r < n; ++r) {
      const std::span<const float> row(rows.data() + r * dim, dim);
      ASSERT_TRUE(same_float(out[r], dot_f32(query, row))) << "query_len=" << query_len;
    }
  }
}

TEST_P(DotRowsTest, ScatteredRowPointers) {
  std::mt19937_64 rng(13);
  for (const size_t dim : {size_t{1}, size_t{8}, size_t{13}, size_t{384}}) {
    // The pool has room for 40 rows plus 16 floats. Starts run up to pool.size() - dim, so every
    // row ends inside the pool.
    const std::vector<float> pool = make_values(40 * dim + 16, Fill::Specials, rng);
    const std::vector<float> query = make_values(dim, Fill::Wide, rng);
    // Rows start anywhere in the pool (unaligned, overlapping, repeated).
    std::uniform_int_distribution<size_t> start(0, pool.size() - dim);
    // n = 0 checks that an empty pointer list with empty out succeeds.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{8}, size_t{33}, size_t{70}}) {
      std::vector<const float*> ptrs(n);
      for (const float*& p : ptrs) p = pool.data() + start(rng);
      std::vector<float> out(n);
      ASSERT_OK(detail::dot_f32_rows_on(GetParam(), query, ptrs, dim, out));
      for (size_t r = 0; r < n; ++r) {
        ASSERT_TRUE(same_float(out[r], dot_f32(query, std::span<const float>(ptrs[r], dim))))
            << "dim=" << dim << " n=" << n << " r=" << r;
      }
    }
  }
}

TEST_P(DotRowsTest, EmptyOverlapGivesNegativeZero) {
  const std::vector<float> rows = {1, 2, 3, 4};
  std::vector<float> out(4, 9.0f);
  // With an empty query each output is -0.0 (bits 0x80000000), the same empty sum that dot_f32
  // gives, not +0.0.
  ASSERT_OK(detail::dot_f32_rows_on(GetParam(), {}, rows, 1, out));
  for (const float v : out) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0x80000000u);

  std::vector<float> out2(3, 9.0f);
  const std::vector<const float*> null_rows(3, nullptr);
  const std::vector<float> query = {1, 2};
  // With dim 0 the null row pointers are accepted, and every output is still -0.0.
  ASSERT_OK(detail::dot_f32_rows_on(GetParam(), query, null_rows, 0, out2));
  for (const float v : out2) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0x80000000u);
}

TEST_P(DotRowsTest, RefusesMismatchedShapes) {
  const std::vector<float> query = {1, 2, 3};
  // 11 floats is one short of 4 rows of 3.
  const std::vector<float> rows(3 * 4 - 1, 1.0f);
  std::vector<float> out(4, 9.0f);
  EXPECT_ERROR_TEXT(detail::dot_f32_rows_on(GetParam(), query, rows, 3, out),
                    "rows shorter than out length x dim");
  // A refused call leaves out holding its 9s. In the next call, with 64-bit size_t, dim is 2^63,
  // and 2^63 * 4 rows is 2^65, which wraps to 0 and could pass a length check done on the product.
  EXPECT_EQ(out, std::vector<float>(4, 9.0f));
  // n * dim would wrap around.
  EXPECT_ERROR_TEXT(detail::dot_f32_rows_on(GetParam(), query, rows,
                                            std::numeric_limits<size_t>::max() / 2 + 1, out),
                    "rows shorter than out length x dim");
  // The pointer form takes the row count from the pointer list: 2 pointers against 4 outputs is
  // refused.
  const std::vector<const float*> ptrs = {rows.data(), rows.data() + 3};
  EXPECT_ERROR_TEXT(detail::dot_f32_rows_on(GetParam(), query, ptrs, 3, out),
                    "row count differs from out length");
}

INSTANTIATE_TEST_SUITE_P(Backends, DotRowsTest,
                         ::testing::Values(DotRowsBackend::Auto, DotRowsBackend::Scalar,
                                           DotRowsBackend::Avx2),
                         [](const ::testing::TestParamInfo<DotRowsBackend>& info) {
                           // These names become the test-name suffixes, for example
                           // DotRowsTest/Avx2.
                           switch (info.param) {
                             case DotRowsBackend::Auto:
                               return std::string("Auto");
                             case DotRowsBackend::Scalar:
                               return std::string("Scalar");
                             case DotRowsBackend::Avx2:
                               return std::string("Avx2");
                           }
                           return std::string("Unknown");
                         });

TEST(DotF32RowsTest, PublicFormsMatchDotF32) {
  std::mt19937_64 rng(17);
  const size_t dim = 24, n = 19;
  const std::vector<float> rows = make_values(n * dim, Fill::Wide, rng);
  const std::vector<float> query = make_values(dim, Fill::Wide, rng);
  std::vector<float> out(n);
  // The public entry points dispatch through the installed table, not through a backend named by
  // the test.
  ASSERT_OK(dot_f32_rows(query, rows, dim, out));
  std::vector<const float*> ptrs(n);
  // The pointers run in reverse, so out_ptrs[n - 1 - r] belongs to row r. The results must follow
  // pointer order, not memory order.
  for (size_t r = 0; r < n; ++r) ptrs[n - 1 - r] = rows.data() + r * dim;
  std::vector<float> out_ptrs(n);
  ASSERT_OK(dot_f32_rows(query, ptrs, dim, out_ptrs));
  for (size_t r = 0; r < n; ++r) {
    const float want = dot_f32(query, std::span<const float>(rows.data() + r * dim, dim));
    EXPECT_TRUE(same_float(out[r], want)) << "r=" << r;
    EXPECT_TRUE(same_float(out_ptrs[n - 1 - r], want)) << "r=" << r;
  }
}

}  // namespace
}  // namespace quivra::simd
