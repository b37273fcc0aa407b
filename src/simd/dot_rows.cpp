/*
 * Computes one query's dot products against many rows, strided or scattered, with either an AVX2
 * loop or a scalar loop chosen by backend. The public forms use Auto, which follows a single
 * run-time check for AVX2; the detail forms can force Scalar or Avx2. Each form checks sizes,
 * writes -0.0f for every row when no coordinate is summed, and passes len = min(query.size(), dim)
 * to the loop.
 */
#include "simd/dot_rows.h"

#include <algorithm>
#include <limits>

#include "simd/dot_rows_internal.h"
#include "simd/scalar_kernels.h"

namespace quivra::simd {
namespace detail {

// The check runs once, on first call, in a static initialiser; __builtin_cpu_init comes first so
// the feature bits are set before they are read.
bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

namespace {

// Four rows at a time: four independent addition chains, each one the exact
// scalar sequence of its row.
template <typename RowAt>
void scalar_rows(const float* q, size_t len, RowAt row_at, size_t n, float* out) {
  // Each row keeps its own sequential chain from -0.0f, so taking four rows together changes only
  // speed, never a result.
  size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const float* p0 = row_at(r);
    const float* p1 = row_at(r + 1);
    const float* p2 = row_at(r + 2);
    const float* p3 = row_at(r + 3);
    float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
    for (size_t i = 0; i < len; ++i) {
      const float qi = q[i];
      s0 = s0 + qi * p0[i];
      s1 = s1 + qi * p1[i];
      s2 = s2 + qi * p2[i];
      s3 = s3 + qi * p3[i];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  // The rows left after the groups of four, at most three, go one by one through the scalar
  // kernel.
  for (; r < n; ++r) {
    out[r] = scalar::dot_f32_kernel({q, len}, {row_at(r), len});
  }
}

// On error *use_avx2 is left as it was; each caller starts it at false.
core::Status resolve(DotRowsBackend backend, bool* use_avx2) {
  switch (backend) {
    case DotRowsBackend::Auto:
      *use_avx2 = cpu_has_avx2();
      return core::OkStatus();
    case DotRowsBackend::Scalar:
      *use_avx2 = false;
      return core::OkStatus();
    case DotRowsBackend::Avx2:
      // Forcing Avx2 on a processor without it is an error, not a fallback to scalar.
      if (!cpu_has_avx2()) return core::Error("processor lacks AVX2");
      *use_avx2 = true;
      return core::OkStatus();
  }
  // Reached only for a value outside the enum's named cases.
  return core::Error("unknown backend");
}

}  // namespace

void dot_rows_scalar_strided(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out) {
  // Row r begins r * stride floats in; dot_f32_rows_on passes dim as the stride.
  scalar_rows(query, len, [rows, stride](size_t r) { return rows + r * stride; }, n, out);
}

void dot_rows_scalar_pointers(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out) {
  scalar_rows(query, len, [rows](size_t r) { return rows[r]; }, n, out);
}

core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float> rows, size_t dim, std::span<float> out) {
  bool use_avx2 = false;
  RETURN_IF_ERROR(resolve(backend, &use_avx2));
  const size_t n = out.size();
  // Rejects an out length whose n * dim would wrap size_t, so the length check after it compares a
  // true product; with dim 4, any n above max / 4 fails here.
  if (dim != 0 && n > std::numeric_limits<size_t>::max() / dim) {
    return core::Status::invalid_argument("rows shorter than out length x dim");
  }
  if (rows.size() < n * dim) return core::Status::invalid_argument("rows shorter than out length x dim");
  const size_t len = std::min(query.size(), dim);
  // With no coordinates, every result is the starting sum -0.0f and no row is read, which is why
  // rows may be null when dim is 0 or the query is empty.
  if (len == 0) {
    std::fill(out.begin(), out.end(), -0.0f);
    return core::OkStatus();
  }
  if (use_avx2) {
    dot_rows_avx2_strided(query.data(), len, rows.data(), dim, n, out.data());
  } else {
    dot_rows_scalar_strided(query.data(), len, rows.data(), dim, n, out.data());
  }
  return core::OkStatus();
}

core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float* const> rows, size_t dim,
                             std::span<float> out) {
  bool use_avx2 = false;
  RETURN_IF_ERROR(resolve(backend, &use_avx2));
  // Scattered rows get no length check of their own; each pointer must cover dim floats.
  if (rows.size() != out.size()) return core::Status::invalid_argument("row count differs from out length");
  const size_t len = std::min(query.size(), dim);
  if (len == 0) {
    std::fill(out.begin(), out.end(), -0.0f);
    return core::OkStatus();
  }
  if (use_avx2) {
    dot_rows_avx2_pointers(query.data(), len, rows.data(), rows.size(), out.data());
  } else {
    dot_rows_scalar_pointers(query.data(), len, rows.data(), rows.size(), out.data());
  }
  return core::OkStatus();
}

}  // namespace detail

// Auto uses AVX2 when the processor has it, else the scalar loop.
core::Status dot_f32_rows(std::span<const float> query, std::span<const float> rows, size_t dim,
                          std::span<float> out) {
  return detail::dot_f32_rows_on(detail::DotRowsBackend::Auto, query, rows, dim, out);
}

core::Status dot_f32_rows(std::span<const float> query, std::span<const float* const> rows,
                          size_t dim, std::span<float> out) {
  return detail::dot_f32_rows_on(detail::DotRowsBackend::Auto, query, rows, dim, out);
}

}  // namespace quivra::simd
