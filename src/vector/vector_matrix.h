// VectorMatrix: a set of dense vectors kept exactly, as one row-major array of
// 32-bit floats with the document id of each row. Written as the table's and
// each segment's exact vector file, turned back into an id -> vector map when
// a table is loaded, and the input of the graph build from a matrix.
//
// Thread-safety: plain value; built once and then only read, so any number of
// threads may read one matrix.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/status.h"

namespace quivra::vector {

// One input vector with its document id.
using IdVector = std::pair<uint64_t, std::vector<float>>;

struct VectorMatrix {
  uint32_t dim = 0;            // length of every row
  std::vector<uint64_t> ids;   // document id of row r at position r; not required distinct
  std::vector<float> values;   // ids.size() x dim, row-major

  size_t rows() const { return ids.size(); }
  friend bool operator==(const VectorMatrix&, const VectorMatrix&) = default;
};

// Copies `items` into a new matrix, in order. Errors: "vector dim must be > 0"
// when dim is 0 (even without items); "embedding dim mismatch for doc {id}"
// for the first item whose vector is not `dim` long (no matrix then). No
// items give an empty matrix of that dim.
core::Result<VectorMatrix> build_vector_matrix(uint32_t dim, std::span<const IdVector> items);

// The invariant a matrix read from a file must satisfy before its rows are
// used: values.size() == ids.size() x dim (computed in 64 bits). Error
// "vector matrix values length does not match rows x dim" otherwise.
core::Status validate_vector_matrix(const VectorMatrix& matrix);

using VectorMap = std::unordered_map<uint64_t, std::vector<float>>;

// For each row r in order, map[ids[r]] = copy of row r, replacing what was
// stored under that id (with repeated ids the last row wins). Rows that the
// values do not fully hold (an invalid matrix) are skipped.
void extend_map_from_matrix(VectorMap& map, const VectorMatrix& matrix);

// A new map filled by extend_map_from_matrix.
VectorMap vector_matrix_to_map(const VectorMatrix& matrix);

}  // namespace quivra::vector
