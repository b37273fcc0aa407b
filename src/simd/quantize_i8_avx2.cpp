// AVX2 form of the symmetric 8-bit quantisation. This file alone is compiled
// with -mavx2 and is entered only through the kernel table after run-time
// detection, so it includes no library header whose inline functions could
// be shared with callers on processors without AVX2 (avx2_kernels_internal.h
// only declares). Four elements at a time are widened to f64, multiplied,
// clamped and rounded (round to nearest, ties to even, as the scalar form's
// lrint in the default rounding mode), then narrowed to bytes with
// saturation that never applies (|code| <= 127). The largest finite |x| is a
// maximum, exact in any order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/avx2_kernels_internal.h"

namespace quivra::simd::avx2 {
namespace {

constexpr float kLargestFinite = 3.40282346638528859811704183484516925e+38f;

// |x| of the finite elements, 0 for the others.
inline __m256 finite_abs(__m256 x) {
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  return _mm256_and_ps(a, _mm256_cmp_ps(a, _mm256_set1_ps(kLargestFinite), _CMP_LE_OQ));
}

inline bool finite(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  return (bits & 0x7f800000u) != 0x7f800000u;
}

inline float abs_of(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  bits &= 0x7fffffffu;
  std::memcpy(&x, &bits, sizeof(bits));
  return x;
}

// The code of one element (the scalar form's arithmetic).
inline int8_t code_of(float x, double inv) {
  if (!finite(x)) return 0;
  __m128d d = _mm_mul_sd(_mm_set_sd(static_cast<double>(x)), _mm_set_sd(inv));
  d = _mm_min_sd(_mm_max_sd(d, _mm_set_sd(-127.0)), _mm_set_sd(127.0));
  return static_cast<int8_t>(_mm_cvtsd_si32(d));
}

}  // namespace

float quantize_i8_kernel(const float* v, size_t n, int8_t* out) {
  size_t i = 0;
  __m256 most = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) most = _mm256_max_ps(most, finite_abs(_mm256_loadu_ps(v + i)));
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(most), _mm256_extractf128_ps(most, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
  float m = _mm_cvtss_f32(m4);
  for (; i < n; ++i) {
    if (finite(v[i]) && abs_of(v[i]) > m) m = abs_of(v[i]);
  }
  if (m == 0.0f) {
    for (size_t k = 0; k < n; ++k) out[k] = 0;
    return 0.0f;
  }
  const double inv = 127.0 / static_cast<double>(m);
  const __m256d vinv = _mm256_set1_pd(inv);
  const __m256d lo = _mm256_set1_pd(-127.0);
  const __m256d hi = _mm256_set1_pd(127.0);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    const __m256 keep = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(kLargestFinite),
                                      _CMP_LE_OQ);
    // Non-finite elements become 0 before the product (their code is 0).
    const __m256 xs = _mm256_and_ps(x, keep);
    __m256d a = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(xs)), vinv);
    __m256d b = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(xs, 1)), vinv);
    a = _mm256_min_pd(_mm256_max_pd(a, lo), hi);
    b = _mm256_min_pd(_mm256_max_pd(b, lo), hi);
    const __m128i ia = _mm256_cvtpd_epi32(a);  // the current rounding: to nearest, ties to even
    const __m128i ib = _mm256_cvtpd_epi32(b);
    const __m128i words = _mm_packs_epi32(ia, ib);
    const __m128i bytes = _mm_packs_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  for (; i < n; ++i) out[i] = code_of(v[i], inv);
  return static_cast<float>(static_cast<double>(m) / 127.0);
}

}  // namespace quivra::simd::avx2
