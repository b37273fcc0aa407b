/*
 * Converts between lists of id-vector pairs, one row-major matrix and an id-to-vector map.
 * build_vector_matrix copies items in order after checking each length. validate_vector_matrix
 * checks the length invariant of a matrix read from a file. extend_map_from_matrix copies rows
 * into an existing map, and vector_matrix_to_map runs it on an empty one.
 */
#include "vector/vector_matrix.h"

#include <algorithm>
#include <string>

#include "vector/checked_math_internal.h"

namespace quivra::vector {

core::Result<VectorMatrix> build_vector_matrix(uint32_t dim, std::span<const IdVector> items) {
  if (dim == 0) return core::Status::invalid_argument("vector dim must be > 0");
  VectorMatrix matrix;
  matrix.dim = dim;
  // Reserve what the items actually hold, so a wrong `dim` cannot force a
  // huge allocation before the mismatch is found.
  size_t held = 0;
  for (const IdVector& item : items) held += item.second.size();
  matrix.ids.reserve(items.size());
  matrix.values.reserve(held);
  for (const IdVector& item : items) {
    // A mismatch returns at once, and the partly filled matrix is dropped with it, so a caller
    // never sees the rows copied before the bad item.
    if (item.second.size() != dim) {
      return core::Status::invalid_argument("embedding dim mismatch for doc " + std::to_string(item.first));
    }
    matrix.ids.push_back(item.first);
    matrix.values.insert(matrix.values.end(), item.second.begin(), item.second.end());
  }
  return matrix;
}

core::Status validate_vector_matrix(const VectorMatrix& matrix) {
  if (!detail::product_equals(matrix.ids.size(), matrix.dim, matrix.values.size())) {
    return core::Status::corruption("vector matrix values length does not match rows x dim");
  }
  return core::OkStatus();
}

void extend_map_from_matrix(VectorMap& map, const VectorMatrix& matrix) {
  const size_t dim = matrix.dim;
  // With dim 0 every row is empty, so each id maps to an empty vector. Otherwise only rows that
  // values fully holds are copied: 3 ids, dim 4 and 10 values give min(3, 10 / 4) = 2 rows, and
  // the third id is skipped.
  const size_t rows = dim == 0 ? matrix.ids.size()
                               : std::min(matrix.ids.size(), matrix.values.size() / dim);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = matrix.values.data() + r * dim;
    map.insert_or_assign(matrix.ids[r], std::vector<float>(row, row + dim));
  }
}

VectorMap vector_matrix_to_map(const VectorMatrix& matrix) {
  VectorMap map;
  extend_map_from_matrix(map, matrix);
  return map;
}

}  // namespace quivra::vector
