#include "simd/dot_rows.h"

#include <algorithm>
#include <limits>

#include "simd/dot_rows_internal.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

core::Status strided_rows(const KernelTable& kernels, std::span<const float> query,
                          std::span<const float> rows, size_t dim, std::span<float> out) {
  const size_t n = out.size();
  if (dim != 0 && n > std::numeric_limits<size_t>::max() / dim) {
    return core::Status::invalid_argument("rows shorter than out length x dim");
  }
  if (rows.size() < n * dim) return core::Status::invalid_argument("rows shorter than out length x dim");
  const size_t len = std::min(query.size(), dim);
  if (len == 0) {
    std::fill(out.begin(), out.end(), -0.0f);
    return core::OkStatus();
  }
  kernels.dot_rows_strided_kernel(query.data(), len, rows.data(), dim, n, out.data());
  return core::OkStatus();
}

core::Status pointer_rows(const KernelTable& kernels, std::span<const float> query,
                          std::span<const float* const> rows, size_t dim, std::span<float> out) {
  if (rows.size() != out.size()) return core::Status::invalid_argument("row count differs from out length");
  const size_t len = std::min(query.size(), dim);
  if (len == 0) {
    std::fill(out.begin(), out.end(), -0.0f);
    return core::OkStatus();
  }
  kernels.dot_rows_pointers_kernel(query.data(), len, rows.data(), rows.size(), out.data());
  return core::OkStatus();
}

core::Result<KernelTable> kernels_of(detail::DotRowsBackend backend) {
  switch (backend) {
    case detail::DotRowsBackend::Auto:
      return kernel_table();
    case detail::DotRowsBackend::Scalar:
      return kernel_table_for(SimdLevel::Scalar);
    case detail::DotRowsBackend::Avx2:
      return kernel_table_for(SimdLevel::Avx2);
  }
  return core::Error("unknown backend");
}

}  // namespace

namespace detail {

core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float> rows, size_t dim, std::span<float> out) {
  ASSIGN_OR_RETURN(const KernelTable kernels, kernels_of(backend));
  return strided_rows(kernels, query, rows, dim, out);
}

core::Status dot_f32_rows_on(DotRowsBackend backend, std::span<const float> query,
                             std::span<const float* const> rows, size_t dim,
                             std::span<float> out) {
  ASSIGN_OR_RETURN(const KernelTable kernels, kernels_of(backend));
  return pointer_rows(kernels, query, rows, dim, out);
}

}  // namespace detail

core::Status dot_f32_rows(std::span<const float> query, std::span<const float> rows, size_t dim,
                          std::span<float> out) {
  return strided_rows(kernel_table(), query, rows, dim, out);
}

core::Status dot_f32_rows(std::span<const float> query, std::span<const float* const> rows,
                          size_t dim, std::span<float> out) {
  return pointer_rows(kernel_table(), query, rows, dim, out);
}

}  // namespace quivra::simd
