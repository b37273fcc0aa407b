// AVX2 loop of the two-value sums behind the many-rows TurboQuant distances
// (1-bit codes and sign-bit sums). This file alone is compiled with -mavx2
// (never -mfma; -ffp-contract=off as everywhere) and is entered only through
// the kernel table after run-time detection, so it includes no library header
// whose inline functions could be emitted here with AVX2 code and then shared,
// through the linker, with callers on processors without AVX2
// (avx2_kernels_internal.h only declares).
//
// Arithmetic: lane l of an accumulator belongs to one row and performs exactly
// the scalar sequence s = s + v_j for j = 0, 1, ... starting at +0.0f, where
// v_j is when_set[j] or when_clear[j] as bit j of the row says. The row's bits
// are read 32 at a time into its lane; shifting bit j of the word into the
// lane's top bit lets one blend pick v_j for eight rows.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "simd/avx2_kernels_internal.h"

namespace quivra::simd::avx2 {

namespace {

constexpr size_t kLanes = 8;
// Groups of eight rows interleaved in the main loop: two independent
// addition chains hide the latency of the additions.
constexpr size_t kGroups = 2;

uint32_t load_word(const uint8_t* row, size_t byte, size_t available) {
  uint32_t w = 0;
  std::memcpy(&w, row + byte, available < 4 ? available : 4);
  return w;  // little-endian: bit j of the word is bit j % 8 of byte j / 8
}

template <size_t G>
struct Block {
  __m256 acc[G];
};

// Adds coordinate 32 w + K for every group, K a constant so that the shift
// takes an immediate.
template <size_t G, int K>
inline void add_bit(Block<G>& block, const __m256i words[G], const float* when_set, const float* when_clear,
                    size_t j) {
  const __m256 set = _mm256_broadcast_ss(when_set + j + K);
  const __m256 clear = _mm256_broadcast_ss(when_clear + j + K);
  for (size_t g = 0; g < G; ++g) {
    const __m256 mask = _mm256_castsi256_ps(_mm256_slli_epi32(words[g], 31 - K));
    block.acc[g] = _mm256_add_ps(block.acc[g], _mm256_blendv_ps(clear, set, mask));
  }
}

template <size_t G, int... K>
inline void add_word(Block<G>& block, const __m256i words[G], const float* when_set, const float* when_clear,
                     size_t j, std::integer_sequence<int, K...>) {
  (add_bit<G, K>(block, words, when_set, when_clear, j), ...);
}

// acc[g] lane l = the sum of row p[8 g + l] over n coordinates.
template <size_t G>
inline void sum_groups(const float* when_set, const float* when_clear, size_t n, const uint8_t* const* p,
                       Block<G>& block) {
  const size_t row_bytes = (n + 7) / 8;
  for (size_t g = 0; g < G; ++g) block.acc[g] = _mm256_setzero_ps();
  size_t j = 0;
  __m256i words[G];
  for (; j + 32 <= n; j += 32) {
    for (size_t g = 0; g < G; ++g) {
      const uint8_t* const* pg = p + kLanes * g;
      words[g] = _mm256_setr_epi32(
          static_cast<int>(load_word(pg[0], j / 8, 4)), static_cast<int>(load_word(pg[1], j / 8, 4)),
          static_cast<int>(load_word(pg[2], j / 8, 4)), static_cast<int>(load_word(pg[3], j / 8, 4)),
          static_cast<int>(load_word(pg[4], j / 8, 4)), static_cast<int>(load_word(pg[5], j / 8, 4)),
          static_cast<int>(load_word(pg[6], j / 8, 4)), static_cast<int>(load_word(pg[7], j / 8, 4)));
    }
    add_word<G>(block, words, when_set, when_clear, j, std::make_integer_sequence<int, 32>());
  }
  if (j < n) {
    // The last, partial word: its bytes are read as far as the row goes.
    const size_t available = row_bytes - j / 8;
    for (size_t g = 0; g < G; ++g) {
      const uint8_t* const* pg = p + kLanes * g;
      alignas(32) uint32_t w[kLanes];
      for (size_t l = 0; l < kLanes; ++l) w[l] = load_word(pg[l], j / 8, available);
      words[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
    }
    for (size_t k = 0; j + k < n; ++k) {
      const __m256 set = _mm256_broadcast_ss(when_set + j + k);
      const __m256 clear = _mm256_broadcast_ss(when_clear + j + k);
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(31 - k));
      for (size_t g = 0; g < G; ++g) {
        const __m256 mask = _mm256_castsi256_ps(_mm256_sll_epi32(words[g], shift));
        block.acc[g] = _mm256_add_ps(block.acc[g], _mm256_blendv_ps(clear, set, mask));
      }
    }
  }
}

}  // namespace

void select_sum_rows_kernel(const float* when_set, const float* when_clear, size_t n, const uint8_t* base,
                            size_t stride, const uint8_t* const* ptrs, size_t count, float* out) {
  const auto row = [&](size_t r) { return ptrs != nullptr ? ptrs[r] : base + r * stride; };
  size_t r = 0;
  for (; r + kLanes * kGroups <= count; r += kLanes * kGroups) {
    const uint8_t* p[kLanes * kGroups];
    for (size_t l = 0; l < kLanes * kGroups; ++l) p[l] = row(r + l);
    Block<kGroups> block;
    sum_groups<kGroups>(when_set, when_clear, n, p, block);
    for (size_t g = 0; g < kGroups; ++g) _mm256_storeu_ps(out + r + kLanes * g, block.acc[g]);
  }
  while (r < count) {
    // Eight rows, or the last few with the spare lanes repeating the last
    // row (their results are dropped).
    const uint8_t* p[kLanes];
    for (size_t l = 0; l < kLanes; ++l) p[l] = row(r + l < count ? r + l : count - 1);
    Block<1> block;
    sum_groups<1>(when_set, when_clear, n, p, block);
    alignas(32) float lanes[kLanes];
    _mm256_store_ps(lanes, block.acc[0]);
    for (size_t l = 0; l < kLanes && r < count; ++l, ++r) out[r] = lanes[l];
  }
}

}  // namespace quivra::simd::avx2
