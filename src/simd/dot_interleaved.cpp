/*
 * Checks the sizes of the interleaved layout, then hands the whole groups to the kernel table's
 * interleaved entry: the running processor's forms, or those of a chosen level.
 */
#include "simd/dot_interleaved.h"

#include <algorithm>
#include <limits>

#include "simd/dot_interleaved_internal.h"
#include "simd/kernel_table.h"

namespace quivra::simd {
namespace {

core::Status interleaved(const KernelTable& kernels, std::span<const float> query, std::span<const float> groups,
                         size_t dim, std::span<float> out) {
  if (out.size() % kInterleavedRows != 0) return core::Status::invalid_argument("out length is not a multiple of 16");
  const size_t n = out.size();
  // The division test rejects an out length whose product with dim would wrap size_t, so the
  // comparison with n * dim is exact; with dim 0 no groups are needed.
  if ((dim != 0 && n > std::numeric_limits<size_t>::max() / dim) || groups.size() < n * dim) {
    return core::Status::invalid_argument("groups shorter than out length x dim");
  }
  const size_t len = std::min(query.size(), dim);
  // With no coordinates to sum, each result is just its starting value, -0.0f, and the kernel is
  // not entered.
  if (len == 0) {
    std::fill(out.begin(), out.end(), -0.0f);
    return core::OkStatus();
  }
  // n is a multiple of 16 here, so n / 16 is the exact group count; groups stay strided by the
  // full dim even when len is shorter.
  kernels.dot_interleaved_kernel(query.data(), len, groups.data(), dim, n / kInterleavedRows, out.data());
  return core::OkStatus();
}

}  // namespace

namespace detail {

core::Status dot_f32_interleaved_on(SimdLevel level, std::span<const float> query, std::span<const float> groups,
                                    size_t dim, std::span<float> out) {
  // An unavailable level's error, such as a missing AVX2, returns before any argument is checked.
  ASSIGN_OR_RETURN(const KernelTable kernels, kernel_table_for(level));
  return interleaved(kernels, query, groups, dim, out);
}

}  // namespace detail

core::Status dot_f32_interleaved(std::span<const float> query, std::span<const float> groups, size_t dim,
                                 std::span<float> out) {
  return interleaved(kernel_table(), query, groups, dim, out);
}

}  // namespace quivra::simd
