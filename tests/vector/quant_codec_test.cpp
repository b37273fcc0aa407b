// 8-bit per-vector min-max quantisation: codes, decoding and error bounds.
#include "vector/quant_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/test_util.h"
#include "simd/kernel_table.h"
#include "vector_test_data.h"

namespace quivra::vector {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BuildQuantSnapshotTest, WorkedRows) {
  const std::vector<IdVector> items = {
      {5, {-1.0f, 0.0f, 1.0f}},
      {6, {3.0f, 3.0f, 3.0f}},     // all equal: floor scale, all codes 0
      {7, {kNaN, 2.0f, 4.0f}},     // NaN ignored for min/max, coded 0
      {8, {0.0f, 1.0f, 0.5f}},     // the largest coordinate gets 254, not 255
  };
  ASSERT_OK_AND_ASSIGN(QuantSnapshot q, build_quant_snapshot(items));
  EXPECT_EQ(q.dim, 3u);
  EXPECT_EQ(q.ids, (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(q.mins, (std::vector<float>{-1.0f, 3.0f, 2.0f, 0.0f}));
  EXPECT_EQ(q.scales, (std::vector<float>{0.007843138f, 0x1p-23f, 0.007843138f, 0.003921569f}));
  EXPECT_EQ(q.codes, (std::vector<uint8_t>{0, 127, 254, 0, 0, 0, 0, 0, 254, 0, 254, 127}));
  EXPECT_OK(validate_quant_snapshot(q));

  ASSERT_OK_AND_ASSIGN(std::vector<float> row0, dequantize_quant_row(q, 0));
  EXPECT_EQ(row0, (std::vector<float>{-1.0f, -0.0039215088f, 0.99215698f}));
  ASSERT_OK_AND_ASSIGN(std::vector<float> row1, dequantize_quant_row(q, 1));
  EXPECT_EQ(row1, (std::vector<float>{3.0f, 3.0f, 3.0f}));
}

TEST(BuildQuantSnapshotTest, NonFiniteInputsGiveDefinedCodes) {
  const std::vector<IdVector> items = {
      {1, {kNaN, kNaN, kNaN}},     // no number at all: min +inf, floor scale
      {2, {-kInf, 0.0f, kInf}},    // infinite range
  };
  ASSERT_OK_AND_ASSIGN(QuantSnapshot q, build_quant_snapshot(items));
  EXPECT_EQ(q.mins[0], kInf);
  EXPECT_EQ(q.scales[0], 0x1p-23f);
  EXPECT_EQ(q.mins[1], -kInf);
  EXPECT_EQ(q.scales[1], kInf);
  // (inf - inf) and (x - -inf) / inf are NaN: code 0.
  EXPECT_EQ(q.codes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  ASSERT_OK_AND_ASSIGN(std::vector<float> row, dequantize_quant_row(q, 0));
  EXPECT_EQ(row, (std::vector<float>{kInf, kInf, kInf}));
}

TEST(BuildQuantSnapshotTest, Errors) {
  EXPECT_ERROR_TEXT(build_quant_snapshot(std::vector<IdVector>{}), "empty quant snapshot");
  EXPECT_ERROR_TEXT(build_quant_snapshot(std::vector<IdVector>{{1, {}}, {2, {1.0f}}}),
                    "vector dim must be > 0");
  EXPECT_ERROR_TEXT(
      build_quant_snapshot(std::vector<IdVector>{{1, {1.0f, 2.0f}}, {9, {1.0f, 2.0f}}, {77, {1.0f}}}),
      "embedding dim mismatch for doc 77");
}

TEST(DequantizeQuantRowTest, RowRange) {
  ASSERT_OK_AND_ASSIGN(QuantSnapshot q,
                       build_quant_snapshot(std::vector<IdVector>{{1, {0.0f, 1.0f}}, {2, {2.0f, 4.0f}}}));
  ASSERT_OK_AND_ASSIGN(std::vector<float> last, dequantize_quant_row(q, 1));
  EXPECT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], 2.0f);
  EXPECT_ERROR_TEXT(dequantize_quant_row(q, 2), "quant index out of range");
  EXPECT_ERROR_TEXT(dequantize_quant_row(q, std::numeric_limits<size_t>::max()),
                    "quant index out of range");
  q.codes.pop_back();  // a damaged in-memory snapshot: the last row is incomplete
  EXPECT_ERROR_TEXT(dequantize_quant_row(q, 1), "quant index out of range");
}

TEST(ValidateQuantSnapshotTest, BrokenInvariants) {
  ASSERT_OK_AND_ASSIGN(QuantSnapshot good,
                       build_quant_snapshot(std::vector<IdVector>{{1, {0.0f, 1.0f}}, {2, {2.0f, 4.0f}}}));
  struct Case {
    void (*damage)(QuantSnapshot&);
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](QuantSnapshot& q) { q.dim = 0; }, "quant snapshot dim must be > 0"},
      {[](QuantSnapshot& q) { q.mins.pop_back(); },
       "quant snapshot mins and scales must have one entry per row"},
      {[](QuantSnapshot& q) { q.scales.push_back(1.0f); },
       "quant snapshot mins and scales must have one entry per row"},
      {[](QuantSnapshot& q) { q.codes.push_back(0); },
       "quant snapshot codes length does not match rows x dim"},
      {[](QuantSnapshot& q) { q.dim = 3; }, "quant snapshot codes length does not match rows x dim"},
  };
  for (const Case& c : cases) {
    QuantSnapshot q = good;
    c.damage(q);
    EXPECT_ERROR_TEXT(validate_quant_snapshot(q), c.text);
  }
}

// Truncation puts each decoded coordinate at most one step below the
// original, never above it (up to one rounding of code x scale + min), so a
// dot product with the decoded row differs from the exact one by at most
// scale x sum |q_j| plus rounding.
TEST(QuantErrorBoundTest, DecodedRowsAndDotProductsStayWithinOneStep) {
  const auto vectors = testing::clustered_vectors(300, 48, 6, 0.3f, 11);
  const auto queries = testing::random_vectors(20, 48, 12);
  ASSERT_OK_AND_ASSIGN(QuantSnapshot q, build_quant_snapshot(testing::as_items(vectors)));
  for (size_t r = 0; r < vectors.size(); ++r) {
    ASSERT_OK_AND_ASSIGN(std::vector<float> decoded, dequantize_quant_row(q, r));
    const float step = q.scales[r];
    for (size_t j = 0; j < decoded.size(); ++j) {
      const float x = vectors[r][j];
      const float slack = 1e-6f * std::max(1.0f, std::fabs(x));
      ASSERT_LE(decoded[j], x + slack) << "row " << r << " coord " << j;
      ASSERT_GT(decoded[j], x - step - slack) << "row " << r << " coord " << j;
    }
    for (const auto& query : queries) {
      float abs_sum = 0.0f;
      for (float v : query) abs_sum += std::fabs(v);
      const float exact = simd::dot_f32(query, vectors[r]);
      const float approx = simd::dot_f32(query, decoded);
      ASSERT_LE(std::fabs(exact - approx), step * abs_sum * 1.0001f + 1e-4f);
    }
  }
}

}  // namespace
}  // namespace quivra::vector
