// AVX2 loops of the many-rows dot product. This file alone is compiled with
// -mavx2 (never -mfma; -ffp-contract=off as everywhere), and it is entered
// only through the kernel table after run-time detection, so it includes no
// library header whose inline functions could be emitted here with AVX2 code
// and then shared, through the linker, with callers on processors without
// AVX2 (avx2_kernels_internal.h only declares).
//
// Arithmetic: lane j of an accumulator belongs to one row and performs exactly
// the scalar sequence s = s + (q[i] * row[i]) for i = 0, 1, ... starting at
// -0.0f: _mm256_mul_ps rounds the product, _mm256_add_ps adds it. Eight rows
// are read four coordinates at a time and transposed in registers, so every
// row is streamed sequentially and no gather is needed; up to four such groups
// share one pass, and in a scan of strided rows the next block's rows are
// prefetched meanwhile, which keeps a scan of a matrix larger than the caches
// close to the plain memory-read rate.
#include <immintrin.h>

#include <cstddef>

#include "simd/avx2_kernels_internal.h"

namespace quivra::simd::avx2 {

namespace {

// Rows per group (one 256-bit accumulator) and the most groups one pass
// interleaves. A row's sum is a chain of dependent additions, so a pass costs
// about the same whether it carries one group or four; with four, the adds of
// independent chains fill the adder's latency and a batch of up to 32 rows
// (a graph node's neighbours) is one pass. More groups run out of registers.
constexpr size_t kLanes = 8;
constexpr size_t kMaxGroups = 4;
constexpr size_t kBlock = kLanes * kMaxGroups;

struct StridedRows {
  static constexpr bool kScattered = false;
  const float* base;
  size_t stride;
  const float* row(size_t r) const { return base + r * stride; }
};

struct PointerRows {
  static constexpr bool kScattered = true;
  const float* const* ptrs;
  const float* row(size_t r) const { return ptrs[r]; }
};

// Transposes coordinates [o, o+4) of eight rows into c[k] = (p0[o+k], ...,
// p7[o+k]): the 128-bit pieces of rows j and j+4 go into the two halves of one
// register, then a 4x4 transpose runs inside each 128-bit half. Its last step
// uses one shuffle and two blends per pair of outputs instead of two shuffles,
// since the shuffle port is the limit once the data is in cache.
inline void load_transposed4(const float* const* p, size_t o, __m256 c[4]) {
  const __m256 t0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[0] + o)),
                                         _mm_loadu_ps(p[4] + o), 1);
  const __m256 t1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[1] + o)),
                                         _mm_loadu_ps(p[5] + o), 1);
  const __m256 t2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[2] + o)),
                                         _mm_loadu_ps(p[6] + o), 1);
  const __m256 t3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[3] + o)),
                                         _mm_loadu_ps(p[7] + o), 1);
  const __m256 u0 = _mm256_unpacklo_ps(t0, t1);  // r0[0] r1[0] r0[1] r1[1] | r4.. r5..
  const __m256 u1 = _mm256_unpackhi_ps(t0, t1);  // r0[2] r1[2] r0[3] r1[3] | r4.. r5..
  const __m256 u2 = _mm256_unpacklo_ps(t2, t3);
  const __m256 u3 = _mm256_unpackhi_ps(t2, t3);
  const __m256 v0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 3, 2));
  const __m256 v1 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 3, 2));
  c[0] = _mm256_blend_ps(u0, v0, 0xCC);
  c[1] = _mm256_blend_ps(v0, u2, 0xCC);
  c[2] = _mm256_blend_ps(u1, v1, 0xCC);
  c[3] = _mm256_blend_ps(v1, u3, 0xCC);
}

// Floats ahead of the coordinates being read at which scattered rows are
// prefetched: the first 512 bytes of a graph's fresh row were asked for when
// the walk found it, and the rest follows this far ahead of the reads.
constexpr size_t kAheadFloats = 128;

// acc[g] lane j = dot of query with row p[8g + j] over `len` coordinates.
// `pn` (8G pointers or null) are the rows of the next call; their lines are
// prefetched while this block streams, one line per row every 16 coordinates.
// With `ahead`, the rows of this block are too, kAheadFloats ahead of the
// reads: scattered rows (a graph walk's) have no sequential stream for the
// hardware to follow.
template <size_t G, bool ahead = false>
inline void dot_groups(const float* q, size_t len, const float* const* p, const float* const* pn,
                       __m256 acc[G]) {
  for (size_t g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    if ((i % 16) == 0) {
      if (pn != nullptr) {
        for (size_t j = 0; j < kLanes * G; ++j) {
          _mm_prefetch(reinterpret_cast<const char*>(pn[j] + i), _MM_HINT_T0);
        }
      }
      if (ahead && i + kAheadFloats < len) {
        for (size_t j = 0; j < kLanes * G; ++j) {
          _mm_prefetch(reinterpret_cast<const char*>(p[j] + i + kAheadFloats), _MM_HINT_T0);
        }
      }
    }
    const __m256 q0 = _mm256_broadcast_ss(q + i);
    const __m256 q1 = _mm256_broadcast_ss(q + i + 1);
    const __m256 q2 = _mm256_broadcast_ss(q + i + 2);
    const __m256 q3 = _mm256_broadcast_ss(q + i + 3);
    for (size_t g = 0; g < G; ++g) {
      __m256 c[4];
      load_transposed4(p + kLanes * g, i, c);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q0, c[0]));
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q1, c[1]));
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q2, c[2]));
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q3, c[3]));
    }
  }
  for (; i < len; ++i) {
    const __m256 qi = _mm256_broadcast_ss(q + i);
    for (size_t g = 0; g < G; ++g) {
      const float* const* pg = p + kLanes * g;
      const __m256 c = _mm256_set_ps(pg[7][i], pg[6][i], pg[5][i], pg[4][i], pg[3][i], pg[2][i],
                                     pg[1][i], pg[0][i]);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qi, c));
    }
  }
}

// One pass over rows [r, r + 8G) clamped to the last row n - 1 (spare lanes
// repeat it; their results are dropped), writing out[r .. min(r + 8G, n)).
template <size_t G, typename Rows>
inline void tail_pass(const float* q, size_t len, Rows rows, size_t r, size_t n, float* out) {
  const float* p[kLanes * G];
  for (size_t j = 0; j < kLanes * G; ++j) p[j] = rows.row(r + j < n ? r + j : n - 1);
  __m256 acc[G];
  dot_groups<G, Rows::kScattered>(q, len, p, nullptr, acc);
  alignas(32) float lanes[kLanes * G];
  for (size_t g = 0; g < G; ++g) _mm256_store_ps(lanes + kLanes * g, acc[g]);
  for (size_t j = 0; r + j < n && j < kLanes * G; ++j) out[r + j] = lanes[j];
}

template <typename Rows>
void dot_rows(const float* q, size_t len, Rows rows, size_t n, float* out) {
  size_t r = 0;
  for (; r + kBlock <= n; r += kBlock) {
    const float* p[kBlock];
    for (size_t j = 0; j < kBlock; ++j) p[j] = rows.row(r + j);
    // A scan of strided rows asks for the next block while this one streams.
    // Scattered rows are not asked for a block ahead: the walk that found
    // them asked for their first lines, the rest stream kAheadFloats ahead
    // of the reads, and the whole of 32 more rows (48 KiB, the size of the
    // first-level cache) asked for on top of that evicts this block's lines
    // before they are read: 70 rows at random from a large matrix scored
    // at half the rate with it.
    const float* pn[kBlock];  // next block, clamped to the last row
    const float* const* next = nullptr;
    if (!Rows::kScattered && r + kBlock < n) {
      for (size_t j = 0; j < kBlock; ++j) {
        const size_t row = r + kBlock + j;
        pn[j] = rows.row(row < n ? row : n - 1);
      }
      next = pn;
    }
    __m256 acc[kMaxGroups];
    dot_groups<kMaxGroups, Rows::kScattered>(q, len, p, next, acc);
    for (size_t g = 0; g < kMaxGroups; ++g) _mm256_storeu_ps(out + r + kLanes * g, acc[g]);
  }
  // The rest, fewer than 32 rows, in one pass of as many groups as it needs.
  switch ((n - r + kLanes - 1) / kLanes) {
    case 1:
      tail_pass<1>(q, len, rows, r, n, out);
      break;
    case 2:
      tail_pass<2>(q, len, rows, r, n, out);
      break;
    case 3:
      tail_pass<3>(q, len, rows, r, n, out);
      break;
    case 4:
      tail_pass<4>(q, len, rows, r, n, out);
      break;
    default:
      break;
  }
}

}  // namespace

void dot_rows_strided_kernel(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out) {
  dot_rows(query, len, StridedRows{rows, stride}, n, out);
}

void dot_rows_pointers_kernel(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out) {
  dot_rows(query, len, PointerRows{rows}, n, out);
}

}  // namespace quivra::simd::avx2
