// The many-rows TurboQuant distances on every backend against the one-row
// functions, bit for bit: adc_score row by row, and a literal loop for the
// sign-bit sums.
#include "simd/tq_adc_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "simd/float_values.h"
#include "simd/kernel_table.h"
#include "simd/tq_adc.h"
#include "simd/tq_adc_rows_internal.h"

namespace quivra::simd {
namespace {

using detail::TqRowsBackend;

// The sign-bit sum of one row, written out as its contract reads.
float literal_sign_sum(const std::vector<float>& terms, const uint8_t* row) {
  // Starts from positive zero and adds the terms one at a time in index order, so with no terms
  // the sum is +0 and each backend must round in this same order to match bit for bit.
  float t = 0.0f;
  for (size_t j = 0; j < terms.size(); ++j) {
    // Bit j sits in byte j / 8 at position j % 8, lowest bit first; for example j = 10 reads bit 2
    // of byte 1.
    const bool set = ((row[j / 8] >> (j % 8)) & 1u) != 0;
    // A set bit adds the term and a clear bit adds its negation; terms {1, 2} with byte 0x01 give
    // (0 + 1) + -2 = -1.
    t = t + (set ? terms[j] : -terms[j]);
  }
  return t;
}

// Keeps the low 8 bits of each 64-bit draw, so a fixed seed gives the same bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937_64& rng) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Packed byte length unwrapped from its result; the callers here pass only bits 1..=4, which
// packed_codes_len accepts.
size_t packed(size_t n, uint8_t bits) { return packed_codes_len(n, bits).value(); }

// Row counts on both sides of the table threshold and of the 4-, 8- and
// 16-row steps of the loops.
const std::vector<size_t> kRowCounts = {0, 1, 3, 4, 5, 8, 15, 16, 17, 33,
                                        detail::kTableMinRows - 1, detail::kTableMinRows, 300};

// Each test body runs once for every backend listed in the instantiation below, and GetParam()
// passes that backend to the detail entry points.
class TqRowsTest : public ::testing::TestWithParam<TqRowsBackend> {
 protected:
  void SetUp() override {
    // Only the Avx2 parameter depends on the processor; the other backends run on any machine.
    if (GetParam() == TqRowsBackend::Avx2 && !simd_level_supported(SimdLevel::Avx2)) {
      GTEST_SKIP() << "processor lacks AVX2";
    }
  }
};

// out is prefilled with 123 so that a row the backend never writes shows up as a mismatch instead
// of passing by chance.
TEST_P(TqRowsTest, StridedRowsEqualAdcScoreRowByRow) {
  // Lengths cover whole groups, a lone last coordinate (odd n) and the one to
  // three trailing coordinates of 2 bits; code bytes take every value, so the
  // ignored top bit of 3-bit nibbles is set too.
  const std::vector<size_t> lengths = {1, 2, 3, 4, 5, 7, 8, 16, 17, 31, 64, 512};
  std::mt19937_64 rng(21);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    for (const size_t n : lengths) {
      for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
        const std::vector<float> query = make_values(n, fill, rng);
        const std::vector<float> centroids = make_values(size_t{1} << bits, Fill::Wide, rng);
        for (const size_t count : kRowCounts) {
          // Adds 0 to 2 padding bytes per row (count 5 gives 2); the padding is random and must
          // not change any score.
          const size_t stride = packed(n, bits) + count % 3;  // padded rows too
          const std::vector<uint8_t> codes = random_bytes(count * stride, rng);
          std::vector<float> out(count, 123.0f);
          ASSERT_OK(detail::adc_score_rows_on(GetParam(), query, codes, stride, bits, centroids, out));
          for (size_t r = 0; r < count; ++r) {
            // The span stops at the packed length, so the reference score never sees the padding
            // bytes.
            const std::span<const uint8_t> row(codes.data() + r * stride, packed(n, bits));
            ASSERT_TRUE(same_float(out[r], adc_score(query, row, bits, centroids).value()))
                << "bits=" << int(bits) << " n=" << n << " fill=" << int(fill) << " count=" << count
                << " r=" << r;
          }
        }
      }
    }
  }
}

// Rows are passed as pointers here, so the backend cannot assume any stride between them.
TEST_P(TqRowsTest, ScatteredRowsEqualAdcScoreRowByRow) {
  std::mt19937_64 rng(22);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    for (const size_t n : {size_t{3}, size_t{64}, size_t{384}}) {
      const size_t len = packed(n, bits);
      const std::vector<uint8_t> pool = random_bytes(50 * len, rng);
      const std::vector<float> query = make_values(n, Fill::Wide, rng);
      const std::vector<float> centroids = make_values(size_t{1} << bits, Fill::Wide, rng);
      // Rows start anywhere in the pool: unaligned, overlapping, repeated.
      std::uniform_int_distribution<size_t> start(0, pool.size() - len);
      for (const size_t count : kRowCounts) {
        std::vector<const uint8_t*> rows(count);
        for (const uint8_t*& p : rows) p = pool.data() + start(rng);
        std::vector<float> out(count);
        ASSERT_OK(detail::adc_score_rows_on(GetParam(), query, rows, bits, centroids, out));
        for (size_t r = 0; r < count; ++r) {
          ASSERT_TRUE(same_float(out[r], adc_score(query, {rows[r], len}, bits, centroids).value()))
              << "bits=" << int(bits) << " n=" << n << " count=" << count << " r=" << r;
        }
      }
    }
  }
}

TEST_P(TqRowsTest, SignSumsEqualTheLiteralLoop) {
  // Lengths around the 32-bit words the AVX2 loop reads, including rows whose
  // last word is only partly there.
  const std::vector<size_t> lengths = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 512};
  std::mt19937_64 rng(23);
  for (const size_t n : lengths) {
    for (const Fill fill : {Fill::Wide, Fill::Specials, Fill::Zeros}) {
      const std::vector<float> terms = make_values(n, fill, rng);
      // One bit per term rounded up to whole bytes: n = 9 needs 2 bytes, n = 0 needs none.
      const size_t row_bytes = (n + 7) / 8;
      for (const size_t count : kRowCounts) {
        // Odd counts get one padding byte per row, so the bit rows are not always packed back to
        // back.
        const size_t stride = row_bytes + count % 2;
        const std::vector<uint8_t> bits = random_bytes(count * stride, rng);
        std::vector<float> out(count, 123.0f);
        ASSERT_OK(detail::sign_sum_rows_on(GetParam(), terms, bits, stride, out));
        std::vector<const uint8_t*> rows(count);
        // Pointer r addresses stored row count - 1 - r, so reversed[count - 1 - r] must equal
        // out[r]; this checks that the pointer form follows the given order.
        for (size_t r = 0; r < count; ++r) rows[r] = bits.data() + (count - 1 - r) * stride;
        std::vector<float> reversed(count, 123.0f);
        ASSERT_OK(detail::sign_sum_rows_on(GetParam(), terms, rows, reversed));
        for (size_t r = 0; r < count; ++r) {
          const float want = literal_sign_sum(terms, bits.data() + r * stride);
          ASSERT_TRUE(same_float(out[r], want)) << "n=" << n << " fill=" << int(fill) << " r=" << r;
          ASSERT_TRUE(same_float(reversed[count - 1 - r], want)) << "n=" << n << " r=" << r;
        }
      }
    }
  }
}

TEST_P(TqRowsTest, ShortCodebooks) {
  // Fewer than 2^bits centroids: rows whose codes stay in range score as
  // adc_score does; one code beyond the codebook refuses the whole call.
  std::mt19937_64 rng(24);
  // Ten 4-bit codes pack into 5 bytes per row.
  const size_t n = 10;
  const std::vector<float> query = make_values(n, Fill::Wide, rng);
  const std::vector<float> centroids = {0.5f, -1.25f, 3.0f};
  std::vector<uint8_t> codes(200 * packed(n, 4));
  // Both nibbles of every byte stay in 0..2, all inside the three centroids; i = 4 gives low
  // nibble 1 and high nibble 1, so the byte is 0x11.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>((i % 3) | ((i / 3 % 3) << 4));
  std::vector<float> out(200);
  ASSERT_OK(detail::adc_score_rows_on(GetParam(), query, codes, packed(n, 4), 4, centroids, out));
  for (size_t r = 0; r < out.size(); ++r) {
    const std::span<const uint8_t> row(codes.data() + r * packed(n, 4), packed(n, 4));
    ASSERT_TRUE(same_float(out[r], adc_score(query, row, 4, centroids).value())) << "r=" << r;
  }
  // Byte 2 of a 5-byte row holds coordinates 4 and 5; 0x30 sets coordinate 5 to code 3, one past
  // the three centroids.
  codes[150 * packed(n, 4) + 2] = 0x30;  // code 3 in row 150
  std::fill(out.begin(), out.end(), 7.0f);
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(GetParam(), query, codes, packed(n, 4), 4, centroids, out),
                    "code index out of range of centroids");
  // Even rows before 150 keep 7.0, so the range check finishes before any output is written.
  EXPECT_EQ(out, std::vector<float>(200, 7.0f));
}

// With 8 query values and 4-bit codes a row packs into 4 bytes; the codes hold 11 bytes, and out
// has 3 slots.
TEST_P(TqRowsTest, RefusesMismatchedShapes) {
  const std::vector<float> query(8, 1.0f);
  const std::vector<float> centroids(16, 0.5f);
  const std::vector<uint8_t> codes(3 * 4 - 1, 0x11);  // three rows of 4 bytes, one byte short
  std::vector<float> out(3, 9.0f);
  const TqRowsBackend b = GetParam();
  // A width of 5 is refused before stride or length are looked at.
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(b, query, codes, 4, 5, centroids, out), "bits must be 1..=4");
  // A stride of 3 would cut a 4-byte row short.
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(b, query, codes, 3, 4, centroids, out),
                    "row stride shorter than the packed length");
  // Three rows of stride 4 need 12 bytes, one more than the 11 given.
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(b, query, codes, 4, 4, centroids, out),
                    "codes shorter than out length x row stride");
  // n x stride would wrap around.
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(b, query, codes, std::numeric_limits<size_t>::max() / 2 + 1, 4,
                                              centroids, out),
                    "codes shorter than out length x row stride");
  // Two row pointers against three output slots.
  const std::vector<const uint8_t*> two_rows = {codes.data(), codes.data() + 4};
  EXPECT_ERROR_TEXT(detail::adc_score_rows_on(b, query, two_rows, 4, centroids, out),
                    "row count differs from out length");
  // Eight terms fill one byte per row, so a stride of 0 is too short.
  EXPECT_ERROR_TEXT(detail::sign_sum_rows_on(b, query, codes, 0, out), "row stride shorter than the bit row");
  // Forty terms need 5 bytes per row; rows at 0, 5 and 10 would end at byte 15, past the 11 given.
  EXPECT_ERROR_TEXT(detail::sign_sum_rows_on(b, std::vector<float>(40, 1.0f), codes, 5, out),
                    "bits shorter than out length x row stride");
  EXPECT_ERROR_TEXT(detail::sign_sum_rows_on(b, query, two_rows, out), "row count differs from out length");
  // None of the refused calls wrote to out.
  EXPECT_EQ(out, std::vector<float>(3, 9.0f));

  // Exactly long enough: the last row ends at its packed length.
  const std::vector<uint8_t> exact(2 * 6 + 4, 0x21);
  // Sixteen bytes with stride 6 put rows at 0, 6 and 12, and the last ends at byte 16, so the
  // check counts only the packed length for the final row.
  ASSERT_OK(detail::adc_score_rows_on(b, query, exact, 6, 4, centroids, out));
  // Stride 7 puts the last 1-byte row at offset 14, inside 16 bytes, although 3 x 7 = 21 exceeds
  // the buffer length.
  ASSERT_OK(detail::sign_sum_rows_on(b, query, exact, 7, out));
}

// The lambda turns each backend into the suffix of the generated test names.
INSTANTIATE_TEST_SUITE_P(Backends, TqRowsTest,
                         ::testing::Values(TqRowsBackend::Auto, TqRowsBackend::Scalar, TqRowsBackend::Table,
                                           TqRowsBackend::Avx2),
                         [](const ::testing::TestParamInfo<TqRowsBackend>& info) {
                           switch (info.param) {
                             case TqRowsBackend::Auto:
                               return std::string("Auto");
                             case TqRowsBackend::Scalar:
                               return std::string("Scalar");
                             case TqRowsBackend::Table:
                               return std::string("Table");
                             case TqRowsBackend::Avx2:
                               return std::string("Avx2");
                           }
                           // Reached only for a value outside the four listed enumerators.
                           return std::string("Unknown");
                         });

// The public overloads take no backend; the pointer form with rows 5 and 0 must return exactly
// out[5] and out[0].
TEST(TqRowsPublicTest, DefaultBackendMatchesAdcScore) {
  std::mt19937_64 rng(25);
  const size_t n = 512;
  const std::vector<float> query = make_values(n, Fill::Wide, rng);
  const std::vector<float> centroids = make_values(16, Fill::Wide, rng);
  const std::vector<uint8_t> codes = random_bytes(200 * packed(n, 4), rng);
  std::vector<float> out(200);
  ASSERT_OK(adc_score_rows(query, codes, packed(n, 4), 4, centroids, out));
  std::vector<const uint8_t*> rows = {codes.data() + 5 * packed(n, 4), codes.data()};
  std::vector<float> two(2);
  ASSERT_OK(adc_score_rows(query, rows, 4, centroids, two));
  for (size_t r = 0; r < out.size(); ++r) {
    const std::span<const uint8_t> row(codes.data() + r * packed(n, 4), packed(n, 4));
    ASSERT_TRUE(same_float(out[r], adc_score(query, row, 4, centroids).value())) << "r=" << r;
  }
  EXPECT_TRUE(same_float(two[0], out[5]));
  EXPECT_TRUE(same_float(two[1], out[0]));
}

}  // namespace
}  // namespace quivra::simd
