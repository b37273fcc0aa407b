// Internals of the many-rows dot product: the backend choice and the raw
// per-backend loops. Only dot_rows.cpp and the tests use these.
#pragma once

#include <cstddef>
#include <span>

#include "core/status.h"

namespace quivra::simd::detail {

enum class DotRowsBackend {
  Auto,     // AVX2 when the processor has it, else scalar
  Scalar,   // portable loop
  Avx2,     // 8 rows per 256-bit register; error when the processor lacks AVX2
};

// True when the processor (and operating system) support AVX2. Detected once.
bool cpu_has_avx2();

// dot_f32_rows (both forms) on an explicit backend. Same contracts and errors
// as the public functions, plus "processor lacks AVX2" for Avx2 on a
// processor without it.
core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float> rows, size_t dim, std::span<float> out);
core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float* const> rows, size_t dim,
                             std::span<float> out);

// Raw loops. `len` coordinates are summed per row; row r starts at
// rows + r * stride (strided form) or at rows[r] (pointer form); n rows;
// out has n elements. REQUIRES: every row has `len` readable floats.
void dot_rows_scalar_strided(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out);
void dot_rows_scalar_pointers(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out);

// Defined in dot_rows_avx2.cpp, the only file compiled with -mavx2.
// REQUIRES: cpu_has_avx2().
void dot_rows_avx2_strided(const float* query, size_t len, const float* rows, size_t stride,
                           size_t n, float* out);
void dot_rows_avx2_pointers(const float* query, size_t len, const float* const* rows, size_t n,
                            float* out);

}  // namespace quivra::simd::detail
