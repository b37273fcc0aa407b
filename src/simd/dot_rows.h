// Dot products of one query against many rows: the fast path of exact scans,
// dense re-scoring and graph builds.
//
// Every result is bit for bit the value dot_f32(query, row) would give: each
// row's sum runs sequentially from coordinate 0, starts at -0.0f, rounds every
// product before adding it and never fuses. Speed comes only from computing
// several rows at once (one SIMD lane per row), never from reordering a sum.
// The rows go through the kernel table (entries dot_rows_strided_kernel and
// dot_rows_pointers_kernel): with the AVX2 forms eight rows share one vector
// register, with the scalar forms a plain loop interleaves rows.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
// They allocate nothing.
#pragma once

#include <cstddef>
#include <span>

#include "core/status.h"

namespace quivra::simd {

// out[r] = dot_f32(query, rows[r*dim, (r+1)*dim)) for r < n = out.size(), so
// each sum covers the first min(query.size(), dim) coordinates.
// `rows` is an n x dim matrix, row-major; extra trailing elements are ignored.
// Error "rows shorter than out length x dim" when rows.size() < n * dim
// (`out` is then left untouched).
core::Status dot_f32_rows(std::span<const float> query, std::span<const float> rows, size_t dim,
                          std::span<float> out);

// out[r] = dot_f32(query, {rows[r], dim}) for every r, for rows scattered in
// memory (graph neighbours, candidate lists).
// REQUIRES: each rows[r] points at dim readable floats (may be null when
// dim == 0 or query is empty).
// Error "row count differs from out length" when rows.size() != out.size().
core::Status dot_f32_rows(std::span<const float> query, std::span<const float* const> rows,
                          size_t dim, std::span<float> out);

}  // namespace quivra::simd
