// Code packing and the asymmetric distance of packed codes.
#include "simd/tq_adc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/test_util.h"

namespace quivra::simd {
namespace {

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

TEST(PackedCodesLenTest, Lengths) {
  struct Case {
    size_t n;
    uint8_t bits;
    size_t expected;
  };
  const size_t max = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {8, 1, 1}, {9, 1, 2}, {5, 3, 3}, {5, 4, 3}, {0, 1, 0}, {0, 4, 0},
      {1, 2, 1}, {4, 2, 1}, {5, 2, 2}, {1, 3, 1}, {2, 3, 1}, {3, 4, 2},
      // (n * stored + 7) / 8 without the multiplication wrapping around.
      {max, 1, size_t{1} << 61}, {max, 4, size_t{1} << 63}, {max, 3, size_t{1} << 63},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(size_t len, packed_codes_len(c.n, c.bits));
    EXPECT_EQ(len, c.expected) << "n=" << c.n << " bits=" << int{c.bits};
  }
}

TEST(PackCodesTest, RefusesBadBits) {
  const std::vector<uint8_t> codes = {1, 2};
  for (const uint8_t bits : {uint8_t{0}, uint8_t{5}, uint8_t{8}, uint8_t{255}}) {
    EXPECT_ERROR_TEXT(packed_codes_len(3, bits), "bits must be 1..=4");
    EXPECT_ERROR_TEXT(pack_codes(codes, bits), "bits must be 1..=4");
  }
}

TEST(PackCodesTest, Layouts) {
  struct Case {
    std::vector<uint8_t> codes;
    uint8_t bits;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {{1, 0, 1, 1}, 1, {0x0D}},
      {{3, 1, 2}, 2, {0x27}},
      {{5, 2, 7}, 3, {0x25, 0x07}},
      {{}, 1, {}},
      {{}, 4, {}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, {0xFF, 0x01}},
      {{0xFF, 0x02, 0xFE}, 1, {0x01}},          // only bit 0 of each code
      {{0xFF, 0x06, 0x01, 0x02, 3}, 2, {0x9B, 0x03}},  // low two bits
      {{15}, 3, {0x0F}},                         // a 3-bit code fills a nibble
      {{0xAB, 0x1C, 0x0F}, 4, {0xCB, 0x0F}},     // low nibbles
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> packed, pack_codes(c.codes, c.bits));
    EXPECT_EQ(packed, c.expected) << "bits=" << int{c.bits} << " n=" << c.codes.size();
  }
}

// Literal reading of the scoring rule over unpacked codes: independent of the
// packed layout and of the implementation's loops.
float reference_adc(const std::vector<float>& q, const std::vector<uint8_t>& codes, int bits,
                    const std::vector<float>& centroids) {
  const size_t n = q.size();
  auto p = [&](size_t i) { return q[i] * centroids[codes[i]]; };
  float total = 0.0f;
  size_t i = 0;
  if (bits == 1) {
    for (; i < n; ++i) total = total + p(i);
  } else if (bits == 2) {
    for (; n - i >= 4; i += 4) {
      const float p0 = p(i), p1 = p(i + 1), p2 = p(i + 2), p3 = p(i + 3);
      const float group = ((p0 + p1) + p2) + p3;
      total = total + group;
    }
    for (; i < n; ++i) total = total + p(i);
  } else {
    for (; n - i >= 2; i += 2) {
      const float pe = p(i), po = p(i + 1);
      const float pair = pe + po;
      total = total + pair;
    }
    if (i < n) total = total + p(i);
  }
  return total;
}

TEST(AdcScoreTest, OneBitExample) {
  const std::vector<float> query = {1, 2, 3};
  const std::vector<float> centroids = {-1, 1};
  const std::vector<uint8_t> codes = {0x05};
  ASSERT_OK_AND_ASSIGN(float score, adc_score(query, codes, 1, centroids));
  EXPECT_EQ(score, 2.0f);
}

TEST(AdcScoreTest, GroupingChangesTheResult) {
  // All codes 0, centroid 1: the products are the query values. A plain
  // sequential sum would give 2^24 (each +1 rounds away); the grouped sums
  // add 2 at once and keep it.
  const float big = 0x1p24f;
  struct Case {
    uint8_t bits;
    std::vector<float> query;
    float expected;
  };
  const std::vector<Case> cases = {
      {1, {big, 1, 1}, big},
      {2, {big, 0, 0, 0, 1, 1, 0, 0}, big + 2.0f},
      {2, {big, 0, 0, 0, 1, 1}, big},  // tail coordinates are added one by one
      {3, {big, 0, 1, 1}, big + 2.0f},
      {4, {big, 0, 1, 1}, big + 2.0f},
      {4, {big, 0, 1, 1, 1}, big + 4.0f},  // big + 2, then + 1 ties to even
  };
  const std::vector<float> centroids(16, 1.0f);
  const std::vector<uint8_t> zero_codes(8, 0);
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(float score, adc_score(c.query, zero_codes, c.bits, centroids));
    EXPECT_EQ(bits_of(score), bits_of(c.expected)) << "bits=" << int{c.bits};
  }
}

TEST(AdcScoreTest, MatchesLiteralGroupingBitForBit) {
  std::mt19937_64 rng(20240611);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  const std::vector<size_t> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 33, 100, 1023, 1024};
  for (int bits = 1; bits <= 4; ++bits) {
    const size_t levels = size_t{1} << bits;
    for (const size_t n : lengths) {
      // Wide magnitudes so that a different grouping would round differently.
      std::vector<float> query(n), centroids(levels);
      for (float& v : query) v = std::ldexp(normal(rng), exponent(rng));
      for (float& v : centroids) v = std::ldexp(normal(rng), exponent(rng));
      std::vector<uint8_t> codes(n);
      for (uint8_t& c : codes) c = static_cast<uint8_t>(rng() % levels);
      ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> packed,
                           pack_codes(codes, static_cast<uint8_t>(bits)));
      ASSERT_OK_AND_ASSIGN(float score,
                           adc_score(query, packed, static_cast<uint8_t>(bits), centroids));
      EXPECT_EQ(bits_of(score), bits_of(reference_adc(query, codes, bits, centroids)))
          << "bits=" << bits << " n=" << n;
    }
  }
}

TEST(AdcScoreTest, ThreeBitCodesIgnoreTheNibbleTopBit) {
  // Nibbles 0xD and 0xA read as codes 5 and 2.
  const std::vector<float> query = {1.0f, 10.0f};
  std::vector<float> centroids(8);
  for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i);
  const std::vector<uint8_t> codes = {0xAD};
  ASSERT_OK_AND_ASSIGN(float score, adc_score(query, codes, 3, centroids));
  EXPECT_EQ(score, 5.0f + 20.0f);
}

TEST(AdcScoreTest, RefusesBadInput) {
  const std::vector<float> query = {1, 2, 3, 4, 5};
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<float> sixteen(16, 1.0f);
  const std::vector<uint8_t> two_bytes = {0x00, 0x00};
  const std::vector<uint8_t> three_bytes = {0x00, 0x00, 0x00};
  for (const uint8_t bits : {uint8_t{0}, uint8_t{5}, uint8_t{200}}) {
    EXPECT_ERROR_TEXT(adc_score(query, three_bytes, bits, sixteen), "bits must be 1..=4");
  }
  // Five 2-bit codes need two bytes, five 4-bit codes three.
  EXPECT_ERROR_TEXT(adc_score(query, std::vector<uint8_t>{0x00}, 2, four),
                    "codes shorter than the packed length");
  EXPECT_ERROR_TEXT(adc_score(query, two_bytes, 4, sixteen),
                    "codes shorter than the packed length");
  EXPECT_ERROR_TEXT(adc_score(query, std::vector<uint8_t>{}, 1, four),
                    "codes shorter than the packed length");

  // Three centroids for 2-bit codes: fine while no code is 3.
  const std::vector<float> three = {1, 2, 3};
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> ok_codes, pack_codes(std::vector<uint8_t>{0, 1, 2, 2, 1}, 2));
  ASSERT_OK_AND_ASSIGN(float score, adc_score(query, ok_codes, 2, three));
  EXPECT_EQ(score, (((1.0f * 1 + 2.0f * 2) + 3.0f * 3) + 4.0f * 3) + 5.0f * 2);
  ASSERT_OK_AND_ASSIGN(std::vector<uint8_t> bad_codes, pack_codes(std::vector<uint8_t>{0, 1, 2, 2, 3}, 2));
  EXPECT_ERROR_TEXT(adc_score(query, bad_codes, 2, three), "code index out of range of centroids");
  // The 4-bit path checks too, and an empty centroid list refuses any code.
  EXPECT_ERROR_TEXT(adc_score(query, three_bytes, 4, std::vector<float>{}),
                    "code index out of range of centroids");
  // An empty query needs no codes and no centroids.
  ASSERT_OK_AND_ASSIGN(float empty, adc_score({}, {}, 4, {}));
  EXPECT_EQ(bits_of(empty), bits_of(0.0f));
}

}  // namespace
}  // namespace quivra::simd
