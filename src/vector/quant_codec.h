// QuantSnapshot: per-vector min-max 8-bit scalar quantisation of a set of
// dense vectors. Each vector keeps its own minimum and step; coordinate j of a
// row is decoded as code_j x scale + min. Written as each segment's quantised
// vector file; single rows are decoded to re-score candidates whose vectors
// are no longer in memory.
//
// Thread-safety: plain value; built once and then only read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

// The smallest step of a row: 2^-23.
inline constexpr float kQuantScaleFloor = 0x1p-23f;

struct QuantSnapshot {
  uint32_t dim = 0;              // length of every vector, at least 1
  std::vector<uint64_t> ids;     // document id of row r at position r
  std::vector<float> mins;       // per row: smallest coordinate (NaN ignored)
  std::vector<float> scales;     // per row: step between two codes, >= 2^-23
  std::vector<uint8_t> codes;    // rows x dim bytes, row-major

  size_t rows() const { return ids.size(); }
  friend bool operator==(const QuantSnapshot&, const QuantSnapshot&) = default;
};

// Quantises `items` in order, all arithmetic in f32: min/max ignore NaN;
// scale = (max - min) / 255, or 2^-23 when that is not greater than 2^-23 or
// NaN; code = trunc(clamp((x - min) / scale, 0, 255)), NaN giving 0.
// Errors: "empty quant snapshot" (no items), "vector dim must be > 0" (first
// vector empty), "embedding dim mismatch for doc {id}" (first item whose
// length differs from the first one's). No partial snapshot.
core::Result<QuantSnapshot> build_quant_snapshot(std::span<const IdVector> items);

// Row `row` decoded to dim floats (through the 8-bit dequantisation kernel).
// Error "quant index out of range" when codes holds fewer than (row + 1) x dim
// bytes (or mins/scales lack the row).
core::Result<std::vector<float>> dequantize_quant_row(const QuantSnapshot& snapshot, size_t row);

// The invariants a snapshot read from a file must satisfy before use: dim at
// least 1, mins and scales one entry per id, codes exactly rows x dim bytes
// (64-bit arithmetic). Errors name the broken invariant.
core::Status validate_quant_snapshot(const QuantSnapshot& snapshot);
// The same checks on the lengths alone (rows = the number of ids), for a
// file whose arrays are read in place.
core::Status validate_quant_shape(uint32_t dim, uint64_t rows, uint64_t mins, uint64_t scales, uint64_t codes);

}  // namespace quivra::vector
