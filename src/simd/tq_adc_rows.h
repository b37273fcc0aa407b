// TurboQuant distances of one rotated query against many rows of codes: the
// fast path of scans that score every row of a segment.
//
// Every result is bit for bit what the one-row function gives for that row
// (adc_score in tq_adc.h, or the sign-bit sum below done row by row): each
// row's additions run in the same order with the same grouping, products are
// rounded before they are added and nothing is fused. Speed comes from doing
// the per-call work once and from computing several rows at a time:
//  - 2 to 4 bits: every byte of codes adds one rounded group sum to its row's
//    total (two products for 3 and 4 bits, ((p0 + p1) + p2) + p3 for 2 bits),
//    so a large batch first tabulates, per byte position, the group sum of all
//    256 byte values and then adds one table entry per byte;
//  - 1 bit and the sign-bit sums: each coordinate adds one of two values, so
//    these go through entry select_sum_rows_kernel of the kernel table: with
//    the AVX2 forms eight rows share a 256-bit register, with the scalar forms
//    a plain loop interleaves rows.
//
// Thread-safety: pure functions of their arguments; safe from any thread. A
// large batch of 2- to 4-bit codes allocates its table for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/status.h"

namespace quivra::simd {

// out[r] = adc_score(query, row r, bits, centroids) for r < out.size(), where
// row r is codes[r * row_stride, r * row_stride + packed length of
// query.size() codes). Extra trailing bytes are ignored.
// Errors, checked before any arithmetic (`out` is then left untouched):
//   "bits must be 1..=4";
//   "row stride shorter than the packed length";
//   "codes shorter than out length x row stride" (the last row may end at its
//     packed length);
//   "code index out of range of centroids" (only with fewer than 2^bits
//     centroids, when some row holds such a code).
core::Status adc_score_rows(std::span<const float> query, std::span<const uint8_t> codes,
                            size_t row_stride, uint8_t bits, std::span<const float> centroids,
                            std::span<float> out);

// The same for rows scattered in memory: rows[r] points at the packed codes
// of row r. REQUIRES: each rows[r] has the packed length of query.size()
// codes readable. Errors: "bits must be 1..=4", "row count differs from out
// length", "code index out of range of centroids".
core::Status adc_score_rows(std::span<const float> query, std::span<const uint8_t* const> rows,
                            uint8_t bits, std::span<const float> centroids, std::span<float> out);

// The sign-bit sum of rows of bits: out[r] = t_r, where t starts at +0.0f and
// for j = 0 .. terms.size() - 1 in order t = t + terms[j] when bit j of row r
// is set and t = t + (-terms[j]) when it is clear. Bit j of a row is bit
// j % 8 (least significant first) of its byte j / 8. Row r starts at
// bits[r * row_stride].
// Errors: "row stride shorter than the bit row" (fewer than
// (terms.size() + 7) / 8 bytes), "bits shorter than out length x row stride"
// (the last row may end at its bit row).
core::Status sign_sum_rows(std::span<const float> terms, std::span<const uint8_t> bits,
                           size_t row_stride, std::span<float> out);

// The same for rows scattered in memory. REQUIRES: each rows[r] has
// (terms.size() + 7) / 8 readable bytes. Error "row count differs from out
// length".
core::Status sign_sum_rows(std::span<const float> terms, std::span<const uint8_t* const> rows,
                           std::span<float> out);

}  // namespace quivra::simd
