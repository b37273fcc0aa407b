// Internals of the many-rows TurboQuant distances: the backend choice and the
// one-row helpers. Only tq_adc_rows.cpp and the tests use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/status.h"

namespace quivra::simd::detail {

enum class TqRowsBackend {
  Auto,    // byte tables for batches of kTableMinRows rows or more; two-value
           // sums through the installed kernel table (kernel_table.h)
  Scalar,  // row by row, no table, scalar forms (the reference loops)
  Table,   // byte tables at every batch size; scalar two-value sums
  Avx2,    // as Auto with the AVX2 forms; error "processor lacks AVX2"
           // without AVX2
};

// Smallest batch whose 2- to 4-bit rows are scored through a byte table in
// Auto: building the table costs about as much as scoring this many rows
// directly.
inline constexpr size_t kTableMinRows = 96;

// adc_score_rows and sign_sum_rows (both forms) on an explicit backend. Same
// contracts and errors as the public functions, plus "processor lacks AVX2".
core::Status adc_score_rows_on(TqRowsBackend backend, std::span<const float> query,
                               std::span<const uint8_t> codes, size_t row_stride, uint8_t bits,
                               std::span<const float> centroids, std::span<float> out);
core::Status adc_score_rows_on(TqRowsBackend backend, std::span<const float> query,
                               std::span<const uint8_t* const> rows, uint8_t bits,
                               std::span<const float> centroids, std::span<float> out);
core::Status sign_sum_rows_on(TqRowsBackend backend, std::span<const float> terms,
                              std::span<const uint8_t> bits, size_t row_stride,
                              std::span<float> out);
core::Status sign_sum_rows_on(TqRowsBackend backend, std::span<const float> terms,
                              std::span<const uint8_t* const> rows, std::span<float> out);

// Code i of a packed list of codes of `bits` bits. REQUIRES: bits 1..4,
// codes long enough for i.
inline uint32_t code_at(const uint8_t* codes, size_t i, uint8_t bits) {
  switch (bits) {
    case 1:
      return (codes[i / 8] >> (i % 8)) & 1u;
    case 2:
      return (codes[i / 4] >> (2 * (i % 4))) & 3u;
    case 3:
      return (codes[i / 2] >> (4 * (i % 2))) & 7u;
    default:
      return (codes[i / 2] >> (4 * (i % 2))) & 15u;
  }
}

// One row of adc_score without checks. REQUIRES: bits 1..4, `codes` holds the
// packed length of n codes, every code indexes `centroids`. 4 bits go through
// the kernel table.
float adc_unchecked(const float* query, size_t n, const uint8_t* codes, uint8_t bits,
                    std::span<const float> centroids);

}  // namespace quivra::simd::detail
