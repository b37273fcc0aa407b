// The exact vector matrix: building, row access through the id map.
#include "vector/vector_matrix.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.h"

namespace quivra::vector {
namespace {

// build_vector_matrix keeps duplicate ids as separate rows in input order: id 7 appears twice, so
// ids stay {7, 3, 7} and values hold 3 rows × 2 = 6 floats.
TEST(BuildVectorMatrixTest, CopiesRowsInOrder) {
  const std::vector<IdVector> items = {{7, {1.0f, 2.0f}}, {3, {-1.0f, 0.5f}}, {7, {9.0f, 8.0f}}};
  ASSERT_OK_AND_ASSIGN(VectorMatrix m, build_vector_matrix(2, items));
  EXPECT_EQ(m.dim, 2u);
  EXPECT_EQ(m.ids, (std::vector<uint64_t>{7, 3, 7}));
  EXPECT_EQ(m.values, (std::vector<float>{1.0f, 2.0f, -1.0f, 0.5f, 9.0f, 8.0f}));
  EXPECT_OK(validate_vector_matrix(m));
}

TEST(BuildVectorMatrixTest, Errors) {
  const std::vector<IdVector> none;
  // A zero dim fails before any item is examined.
  EXPECT_ERROR_TEXT(build_vector_matrix(0, none), "vector dim must be > 0");
  const std::vector<IdVector> items = {{1, {1.0f, 2.0f}}, {42, {1.0f}}, {43, {}}};
  // Doc 42 has 1 float against dim 2. Doc 43's empty vector also mismatches, but only the first
  // failing item is named.
  EXPECT_ERROR_TEXT(build_vector_matrix(2, items), "embedding dim mismatch for doc 42");
  // The first item is checked against dim too, not against itself.
  EXPECT_ERROR_TEXT(build_vector_matrix(3, items), "embedding dim mismatch for doc 1");
}

TEST(BuildVectorMatrixTest, NoItemsGiveEmptyMatrix) {
  // No items is not an error, and dim is still kept.
  ASSERT_OK_AND_ASSIGN(VectorMatrix m, build_vector_matrix(4, std::vector<IdVector>{}));
  EXPECT_EQ(m.dim, 4u);
  EXPECT_TRUE(m.ids.empty());
  EXPECT_TRUE(m.values.empty());
}

TEST(VectorMatrixMapTest, LaterRowWinsAndExtendReplaces) {
  const std::vector<IdVector> items = {{7, {1.0f, 2.0f}}, {3, {-1.0f, 0.5f}}, {7, {9.0f, 8.0f}}};
  ASSERT_OK_AND_ASSIGN(VectorMatrix m, build_vector_matrix(2, items));
  // When the map is built, later rows overwrite earlier ones, so id 7 keeps {9, 8} and the map has
  // 2 entries.
  VectorMap map = vector_matrix_to_map(m);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(7), (std::vector<float>{9.0f, 8.0f}));
  EXPECT_EQ(map.at(3), (std::vector<float>{-1.0f, 0.5f}));

  VectorMatrix other;
  other.dim = 2;
  other.ids = {3, 11};
  other.values = {5.0f, 6.0f, 7.0f, 8.0f};
  // Extending the map overwrites existing id 3, adds id 11 and leaves id 7 untouched.
  extend_map_from_matrix(map, other);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(3), (std::vector<float>{5.0f, 6.0f}));
  EXPECT_EQ(map.at(11), (std::vector<float>{7.0f, 8.0f}));
  EXPECT_EQ(map.at(7), (std::vector<float>{9.0f, 8.0f}));
}

TEST(VectorMatrixMapTest, IncompleteRowsAreSkippedAndRejectedByValidation) {
  VectorMatrix m;
  m.dim = 2;
  m.ids = {1, 2};
  m.values = {1.0f, 2.0f, 3.0f};  // row 1 incomplete
  // Two rows × dim 2 needs 4 floats, but only 3 are given.
  EXPECT_ERROR_TEXT(validate_vector_matrix(m),
                    "vector matrix values length does not match rows x dim");
  // Row 1 would need floats 2 and 3, but only float 2 exists, so that row is dropped and only id 1
  // is mapped.
  VectorMap map = vector_matrix_to_map(m);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(1), (std::vector<float>{1.0f, 2.0f}));
  m.values.push_back(4.0f);
  m.values.push_back(5.0f);  // one float too many is also a mismatch
  EXPECT_ERROR_TEXT(validate_vector_matrix(m),
                    "vector matrix values length does not match rows x dim");
}

}  // namespace
}  // namespace quivra::vector
