// AVX2 loop of the interleaved dot product. This file alone is compiled with
// -mavx2 (never -mfma; -ffp-contract=off as everywhere) and is entered only
// through the kernel table after run-time detection, so it includes no
// library header whose inline functions could be emitted here with AVX2 code
// (avx2_kernels_internal.h only declares).
//
// Arithmetic: lane j of an accumulator belongs to one row and performs
// exactly the scalar sequence s = s + (q[i] * row[i]) for i = 0, 1, ...
// starting at -0.0f: _mm256_mul_ps rounds the product, _mm256_add_ps adds
// it. A coordinate of a group is one 64-byte piece, read as two registers
// (rows 0-7 and 8-15), so a scan reads its groups as one sequential stream.
// Two groups share a pass: their four sums are independent chains of
// additions, which keeps the adder busy; the stream ahead is prefetched a
// fixed distance before it is read.
#include <immintrin.h>

#include <cstddef>

#include "simd/avx2_kernels_internal.h"

namespace quivra::simd::avx2 {
namespace {

constexpr size_t kRows = 16;
// Floats ahead of the coordinate being read (2 KiB) at which a group's
// stream is prefetched: far enough for memory to answer before the read,
// near enough to stay in the first-level cache until then.
constexpr size_t kAheadFloats = 512;

template <size_t G>
inline void groups_pass(const float* q, size_t len, const float* group, size_t stride, float* out) {
  __m256 lo[G];
  __m256 hi[G];
  for (size_t g = 0; g < G; ++g) {
    lo[g] = _mm256_set1_ps(-0.0f);
    hi[g] = _mm256_set1_ps(-0.0f);
  }
  for (size_t i = 0; i < len; ++i) {
    const __m256 qi = _mm256_broadcast_ss(q + i);
    for (size_t g = 0; g < G; ++g) {
      const float* c = group + g * stride + i * kRows;
      _mm_prefetch(reinterpret_cast<const char*>(c + kAheadFloats), _MM_HINT_T0);
      lo[g] = _mm256_add_ps(lo[g], _mm256_mul_ps(qi, _mm256_loadu_ps(c)));
      hi[g] = _mm256_add_ps(hi[g], _mm256_mul_ps(qi, _mm256_loadu_ps(c + 8)));
    }
  }
  for (size_t g = 0; g < G; ++g) {
    _mm256_storeu_ps(out + g * kRows, lo[g]);
    _mm256_storeu_ps(out + g * kRows + 8, hi[g]);
  }
}

}  // namespace

void dot_interleaved_kernel(const float* query, size_t len, const float* groups, size_t dim,
                            size_t group_count, float* out) {
  const size_t stride = dim * kRows;
  size_t g = 0;
  for (; g + 2 <= group_count; g += 2) groups_pass<2>(query, len, groups + g * stride, stride, out + g * kRows);
  if (g < group_count) groups_pass<1>(query, len, groups + g * stride, stride, out + g * kRows);
}

}  // namespace quivra::simd::avx2
