// The interleaved dot product in every form this processor runs against
// dot_f32 row by row, bit for bit, and its shape checks.
#include "simd/dot_interleaved.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "simd/dot_interleaved_internal.h"
#include "simd/float_values.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

// kInterleavedRows rows share one group; the error text below and the 48-float output for 40 rows
// show a group of 16.
constexpr size_t kLanes = kInterleavedRows;

// Rows r = 16g + l of `rows` (n x dim, row-major) in the interleaved layout,
// `pad` in the lanes past the last row.
std::vector<float> interleave(const std::vector<float>& rows, size_t n, size_t dim, float pad) {
  const size_t groups = (n + kLanes - 1) / kLanes;
  // Groups are rounded up, so 17 rows need 2 groups; every lane past the last row keeps `pad`.
  std::vector<float> out(groups * kLanes * dim, pad);
  for (size_t r = 0; r < n; ++r) {
    // Group g = r / kLanes takes dim * kLanes consecutive floats, and inside it element i of all
    // its rows sit side by side. For example, with 16 lanes, dim 3, r 17 and i 2, the index is (1
    // * 3 + 2) * 16 + 1 = 81.
    for (size_t i = 0; i < dim; ++i) out[((r / kLanes) * dim + i) * kLanes + r % kLanes] = rows[r * dim + i];
  }
  return out;
}

class DotInterleavedTest : public ::testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    // A level the processor cannot run is skipped, not failed, so the suite passes on machines
    // without AVX2.
    if (!simd_level_supported(GetParam())) GTEST_SKIP() << "processor lacks this form";
  }
};

TEST_P(DotInterleavedTest, EveryRowEqualsDotF32) {
  std::mt19937_64 rng(17);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const size_t dim : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 96, 127, 384}) {
    // Groups of every pass shape: one, two, three, and a longer run.
    for (const size_t n : {1, 7, 16, 17, 31, 32, 33, 48, 200}) {
      for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
        const std::vector<float> rows = make_values(n * dim, fill, rng);
        const std::vector<float> query = make_values(dim, fill, rng);
        // Padding lanes may hold anything: their results are ignored.
        const std::vector<float> groups = interleave(rows, n, dim, fill == Fill::Wide ? nan : 1e30f);
        // The kernel writes a full group of results, so out is n rounded up to whole groups. The
        // 123 fill shows any real row left unwritten.
        std::vector<float> out((n + kLanes - 1) / kLanes * kLanes, 123.0f);
        ASSERT_OK(detail::dot_f32_interleaved_on(GetParam(), query, groups, dim, out));
        for (size_t r = 0; r < n; ++r) {
          // The reference is dot_f32 on the row-major row, so every form must add in dot_f32's
          // order to match bit for bit.
          ASSERT_TRUE(same_float(out[r], dot_f32(query, std::span<const float>(rows.data() + r * dim, dim))))
              << "dim=" << dim << " n=" << n << " fill=" << static_cast<int>(fill) << " r=" << r;
        }
      }
    }
  }
}

TEST_P(DotInterleavedTest, QueryLengthDiffersFromDim) {
  std::mt19937_64 rng(19);
  const size_t dim = 21, n = 40;
  const std::vector<float> rows = make_values(n * dim, Fill::Wide, rng);
  const std::vector<float> groups = interleave(rows, n, dim, 0.0f);
  // The query lengths are shorter than, equal to and longer than dim 21. The kernel must treat
  // each mismatch the way dot_f32 does on the same row.
  for (const size_t len : {0, 1, 20, 21, 22, 64}) {
    const std::vector<float> query = make_values(len, Fill::Wide, rng);
    // 48 is 40 rows rounded up to 3 groups of 16.
    std::vector<float> out(48);
    ASSERT_OK(detail::dot_f32_interleaved_on(GetParam(), query, groups, dim, out));
    for (size_t r = 0; r < n; ++r) {
      ASSERT_TRUE(same_float(out[r], dot_f32(query, std::span<const float>(rows.data() + r * dim, dim))))
          << "len=" << len << " r=" << r;
    }
  }
}

TEST_P(DotInterleavedTest, ShapesAreChecked) {
  const std::vector<float> query(4, 1.0f);
  const std::vector<float> groups(2 * kLanes * 4, 1.0f);
  // 17 outputs is not a whole number of groups, so the first check refuses it.
  std::vector<float> out(17, 7.0f);
  EXPECT_ERROR_TEXT(detail::dot_f32_interleaved_on(GetParam(), query, groups, 4, out),
                    "out length is not a multiple of 16");
  // 3 groups need 3 * 16 * 4 floats, but groups holds only 2 * 16 * 4.
  out.assign(3 * kLanes, 7.0f);
  EXPECT_ERROR_TEXT(detail::dot_f32_interleaved_on(GetParam(), query, groups, 4, out),
                    "groups shorter than out length x dim");
  EXPECT_EQ(out, std::vector<float>(3 * kLanes, 7.0f));  // untouched
  out.assign(2 * kLanes, 7.0f);
  ASSERT_OK(detail::dot_f32_interleaved_on(GetParam(), query, groups, 4, out));
  // With all-ones inputs and dim 4, each output is 1 * 1 summed four times, which is 4.
  EXPECT_EQ(out, std::vector<float>(2 * kLanes, 4.0f));
  std::vector<float> none;
  // No outputs need no groups, so an empty groups span is accepted.
  ASSERT_OK(detail::dot_f32_interleaved_on(GetParam(), query, {}, 4, none));
}

INSTANTIATE_TEST_SUITE_P(Forms, DotInterleavedTest, ::testing::Values(SimdLevel::Scalar, SimdLevel::Avx2),
                         [](const auto& info) { return info.param == SimdLevel::Avx2 ? "Avx2" : "Scalar"; });

}  // namespace
}  // namespace quivra::simd
