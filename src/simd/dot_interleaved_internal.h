// Internals of the interleaved dot product: running it on a chosen form of
// the kernels. Only dot_interleaved.cpp, the tests and the benchmarks use
// these.
#pragma once

#include <cstddef>
#include <span>

#include "core/status.h"
#include "simd/kernel_table.h"

namespace quivra::simd::detail {

// dot_f32_interleaved on the forms of `level`. Same contract and errors,
// plus "processor lacks AVX2" for Avx2 on a processor without it.
core::Status dot_f32_interleaved_on(SimdLevel level, std::span<const float> query, std::span<const float> groups,
                                    size_t dim, std::span<float> out);

}  // namespace quivra::simd::detail
