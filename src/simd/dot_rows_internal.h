// Internals of the many-rows dot product: running it on a chosen form of the
// kernels. Only dot_rows.cpp, the tests and the benchmarks use these.
#pragma once

#include <cstddef>
#include <span>

#include "core/status.h"

namespace quivra::simd::detail {

enum class DotRowsBackend {
  Auto,     // the installed kernel table (kernel_table.h)
  Scalar,   // the scalar forms
  Avx2,     // 8 rows per 256-bit register; error when the processor lacks AVX2
};

// dot_f32_rows (both forms) on an explicit backend. Same contracts and errors
// as the public functions, plus "processor lacks AVX2" for Avx2 on a
// processor without it.
core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float> rows, size_t dim, std::span<float> out);
core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float* const> rows, size_t dim,
                             std::span<float> out);

}  // namespace quivra::simd::detail
