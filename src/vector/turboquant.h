// TurboQuant: 1- to 4-bit compression of a set of dense vectors (one
// segment's embeddings) with dot-product estimates computed from the codes.
//
// Each vector is zero-padded to padded_dim (the next power of two), turned by
// the random-sign Walsh-Hadamard rotation of `rotation_seed` shared by the
// whole set, divided by its own root-mean-square K, and every coordinate is
// replaced by the index of the nearest codebook level (tq_codebook.h). In Ip
// mode one codebook bit is given up for one sign bit per coordinate of the
// quantisation residual, which corrects the estimate.
//
// Thread-safety: snapshots are plain values, built once and then only read;
// scoring is pure and may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

// Stored as one byte.
enum class TurboQuantMode : uint8_t {
  Mse = 0,  // codebook indices only
  Ip = 1,   // one codebook bit fewer, plus residual sign bits and scale
};

// Root-mean-square floor of a rotated vector: 2^-23.
inline constexpr float kTurboQuantScaleFloor = 0x1p-23f;
// sqrt(pi / 2) as the nearest f32.
inline constexpr float kTurboQuantResidualFactor = 1.2533141f;

struct TurboQuantSnapshot {
  TurboQuantMode mode = TurboQuantMode::Mse;
  uint8_t bits = 0;               // codebook bits c, 1 to 4 (requested bits - 1 in Ip mode)
  uint32_t dim = 0;               // length of the input vectors, at least 1
  uint32_t padded_dim = 0;        // dim rounded up to a power of two (1 stays 1)
  uint64_t rotation_seed = 0;
  uint64_t residual_seed = 0;     // stored in both modes, used in Ip mode
  std::vector<float> scales;           // per row: K, at least 2^-23
  std::vector<float> residual_scales;  // per row: residual scale (Ip), 0.0 (Mse)
  std::vector<uint64_t> ids;           // document id of row r at position r
  // rows x packed_codes_len(padded_dim, bits) bytes of packed codebook indices.
  std::vector<uint8_t> codes;
  // Ip mode: rows x (padded_dim + 7) / 8 bytes; bit j of a row is bit j % 8 of
  // byte j / 8 (least significant first). Mse mode: empty.
  std::vector<uint8_t> signs;

  size_t rows() const { return ids.size(); }
  friend bool operator==(const TurboQuantSnapshot&, const TurboQuantSnapshot&) = default;
};

// Encodes `items` in order. `bits` is the requested bits per coordinate.
// Errors, checked in this order: "empty turboquant snapshot";
// "turboquant bits must be 1..=4"; "vector dim must be > 0" (first vector
// empty); "Ip mode requires bits >= 2"; "embedding dim mismatch for doc {id}"
// (first item whose length differs from the first one's). No partial result.
core::Result<TurboQuantSnapshot> turboquant_encode(std::span<const IdVector> items,
                                                   TurboQuantMode mode, uint8_t bits,
                                                   uint64_t rotation_seed,
                                                   uint64_t residual_seed);

// The seeds the table store derives from a segment's ids: h = 0, then
// h = h x 40503 + id per id in order (wrapping); rotation = h | 1;
// residual = rotl(h, 17) | 1.
struct TurboQuantSeeds {
  uint64_t rotation_seed = 0;
  uint64_t residual_seed = 0;
};
TurboQuantSeeds turboquant_seeds_for_ids(std::span<const uint64_t> ids);

// A query prepared for one snapshot: done once per query and snapshot.
struct TurboQuantQuery {
  // padded_dim values: the first min(dim, query length) query values, zero
  // padding, rotated with the snapshot's rotation seed.
  std::vector<float> values;
  // Ip mode: values[j] x s_j with s the residual signs of the snapshot, so
  // that rows need not regenerate the signs. Empty in Mse mode.
  std::vector<float> residual_terms;
};

// Prepares `query` (a longer one is cut to dim, a shorter one zero-padded).
// A snapshot whose padded_dim is not a power of two (an invalid one) gives a
// query with no values, which scores every row as negative infinity.
TurboQuantQuery prepare_turboquant_query(const TurboQuantSnapshot& snapshot,
                                         std::span<const float> query);

// Estimated dot product of the prepared query with the vector of row `row`:
//   base = adc_score(q, row codes, bits, codebook) x scales[row];
//   Mse: base;  Ip: base + residual_scales[row] x t, where t sums, over j in
//   order from +0.0, q_j s_j when sign bit j is set and -(q_j s_j) otherwise.
// A row outside the snapshot, a query not prepared for a snapshot of this
// padded_dim, or a snapshot breaking its invariants scores negative infinity.
float turboquant_score_row(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                           size_t row);

// turboquant_score_row for rows first_row, first_row + 1, ... into out, bit
// for bit, with the checks made once per call: out[i] is the score of row
// first_row + i, negative infinity wherever turboquant_score_row gives it.
// Many rows are scored at a time (simd/tq_adc_rows.h); a large batch builds
// a table of the query's products first, so scoring a whole segment costs a
// fraction of scoring its rows one by one.
void turboquant_score_rows(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                           size_t first_row, std::span<float> out);

// The same for the rows listed in `rows` (any order, repeats allowed): out[i]
// is the score of row rows[i]. Error "row count differs from out length"
// (`out` is then left untouched).
core::Status turboquant_score_rows(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                                   std::span<const size_t> rows, std::span<float> out);

// The invariants a snapshot read from a file must satisfy before it is scored:
// mode Mse or Ip, bits 1 to 4, dim at least 1 and padded_dim the next power of
// two of dim, at least one row, scales, residual_scales and ids of equal
// length, codes and signs of exactly the lengths above (64-bit arithmetic).
// Errors name the broken invariant.
core::Status validate_turboquant_snapshot(const TurboQuantSnapshot& snapshot);

}  // namespace quivra::vector
