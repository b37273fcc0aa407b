// AVX2 form of the blocked dot product. This file alone is compiled with
// -mavx2 (never -mfma; -ffp-contract=off as everywhere) and is entered only
// through the kernel table after run-time detection, so it includes no library
// header whose inline functions could be shared with callers on processors
// without AVX2 (avx2_kernels_internal.h only declares).
//
// Register k lane l holds partial sum p[8k + l]; the reduction adds register 2
// into 0 and 3 into 1 (w = 16), then 1 into 0 (w = 8), then the high half into
// the low half (w = 4), then lanes 2-3 into 0-1 (w = 2) and lane 1 into lane 0
// (w = 1), exactly the scalar order.
#include <immintrin.h>

#include <cstddef>

#include "simd/avx2_kernels_internal.h"

namespace quivra::simd::avx2 {

float dot_blocked_kernel(const float* a, const float* b, size_t n) {
  __m256 r0 = _mm256_set1_ps(-0.0f);
  __m256 r1 = r0;
  __m256 r2 = r0;
  __m256 r3 = r0;
  const size_t m = n - n % 32;
  for (size_t i = 0; i < m; i += 32) {
    r0 = _mm256_add_ps(r0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    r1 = _mm256_add_ps(r1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    r2 = _mm256_add_ps(r2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    r3 = _mm256_add_ps(r3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  r0 = _mm256_add_ps(r0, r2);
  r1 = _mm256_add_ps(r1, r3);
  r0 = _mm256_add_ps(r0, r1);
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(r0), _mm256_extractf128_ps(r0, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  float s = _mm_cvtss_f32(x);
  for (size_t i = m; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

}  // namespace quivra::simd::avx2
