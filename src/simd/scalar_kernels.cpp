/*
 * Reference scalar forms of the table kernels, each adding in the exact order its header states.
 * The strided and pointer many-rows kernels share scalar_rows, which walks four rows at once with
 * separate accumulators and sends leftover rows through dot_f32_kernel, so every row gets the same
 * sum whichever path it takes. select_sum_rows_kernel builds a per-call table of both values for
 * each coordinate, then indexes it by each row's bits.
 */
#include "simd/scalar_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace quivra::simd::scalar {

float dot_f32_kernel(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  // Starting at -0.0f keeps the sign of a lone -0.0f product, since -0.0f + -0.0f is -0.0f,
  // whereas +0.0f would turn it into +0.0f.
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float p = pa[i] * pb[i];
    s = s + p;
  }
  return s;
}

void dequantize_u8_kernel(std::span<const uint8_t> codes, float min, float scale,
                          std::span<float> out) {
  const size_t n = std::min(codes.size(), out.size());
  for (size_t i = 0; i < n; ++i) {
    const float p = static_cast<float>(codes[i]) * scale;
    out[i] = p + min;
  }
}

uint32_t popcount_u64_kernel(uint64_t word) {
  return static_cast<uint32_t>(std::popcount(word));
}

uint64_t popcount_words_kernel(std::span<const uint64_t> words) {
  uint64_t total = 0;
  for (const uint64_t w : words) total += static_cast<uint64_t>(std::popcount(w));
  return total;
}

float adc4_kernel(std::span<const float> query, std::span<const uint8_t> codes,
                  std::span<const float> centroids) {
  const size_t n = query.size();
  const float* q = query.data();
  const uint8_t* c = codes.data();
  const float* cent = centroids.data();
  float total = 0.0f;
  size_t i = 0;
  // Each pair is summed before joining the total. For n = 5 the total is ((0 + (p0 + p1)) + (p2 +
  // p3)) + p4, with p4 added by the tail branch. Any regrouping changes the rounding.
  for (; i + 2 <= n; i += 2) {
    const uint8_t byte = c[i / 2];
    const float p_even = q[i] * cent[byte & 0x0F];
    const float p_odd = q[i + 1] * cent[byte >> 4];
    total = total + (p_even + p_odd);
  }
  if (i < n) {
    const float p = q[i] * cent[c[i / 2] & 0x0F];
    total = total + p;
  }
  return total;
}

namespace {

// Four rows at a time: four independent addition chains, each one the exact
// scalar sequence of its row.
template <typename RowAt>
void scalar_rows(const float* q, size_t len, RowAt row_at, size_t n, float* out) {
  size_t r = 0;
  // q[i] is read once for four rows, but each s_k still adds its own row's products in index
  // order, so each result equals dot_f32_kernel for that row.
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
  // The 0 to 3 leftover rows go straight through dot_f32_kernel. For n = 6, rows 0-3 come from the
  // loop above and rows 4 and 5 from here.
  for (; r < n; ++r) {
    out[r] = dot_f32_kernel({q, len}, {row_at(r), len});
  }
}

}  // namespace

void dot_rows_strided_kernel(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out) {
  scalar_rows(query, len, [rows, stride](size_t r) { return rows + r * stride; }, n, out);
}

void dot_rows_pointers_kernel(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out) {
  scalar_rows(query, len, [rows](size_t r) { return rows[r]; }, n, out);
}

void dot_interleaved_kernel(const float* query, size_t len, const float* groups, size_t dim,
                            size_t group_count, float* out) {
  constexpr size_t kRows = 16;
  for (size_t g = 0; g < group_count; ++g) {
    // Group g spans dim * 16 floats, and coordinate i of lane l sits at i * 16 + l. Only the first
    // len coordinates of each row are read.
    const float* group = groups + g * dim * kRows;
    float s[kRows];
    for (float& x : s) x = -0.0f;
    for (size_t i = 0; i < len; ++i) {
      for (size_t l = 0; l < kRows; ++l) {
        const float p = query[i] * group[i * kRows + l];
        s[l] = s[l] + p;
      }
    }
    for (size_t l = 0; l < kRows; ++l) out[g * kRows + l] = s[l];
  }
}

float dot_blocked_kernel(const float* a, const float* b, size_t n) {
  constexpr size_t kBlock = 32;
  float p[kBlock];
  for (float& x : p) x = -0.0f;
  // m is the largest multiple of 32 not above n. For n = 70, m is 64, and elements 64..69 are
  // added to p[0] after the reduction.
  const size_t m = n - n % kBlock;
  for (size_t i = 0; i < m; i += kBlock) {
    for (size_t l = 0; l < kBlock; ++l) p[l] = p[l] + a[i + l] * b[i + l];
  }
  // Adds p[16..31] into p[0..15], then halves again for 8, 4, 2 and 1, leaving the grouped total
  // in p[0]. The loop ends when w reaches 0.
  for (size_t w = kBlock / 2; w >= 1; w /= 2) {
    for (size_t l = 0; l < w; ++l) p[l] = p[l] + p[l + w];
  }
  float s = p[0];
  for (size_t i = m; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

int32_t dot_i8_kernel(const int8_t* a, const int8_t* b, size_t n) {
  int32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return s;
}

float quantize_i8_kernel(const float* v, size_t n, int8_t* out) {
  // m starts at 0, so a vector that is all zeros or all non-finite keeps m at 0 and takes the
  // all-zero branch.
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(v[i])) m = std::max(m, std::fabs(v[i]));
  }
  if (m == 0.0f) {
    std::fill(out, out + n, int8_t{0});
    return 0.0f;
  }
  // For m = 2.0, inv is 63.5. Then x = 1.0 gives lrint(63.5) = 64 (ties to even) and x = -2.0
  // gives -127. The clamp holds x = ±m to ±127 should the f64 product land just past it.
  const double inv = 127.0 / static_cast<double>(m);
  for (size_t i = 0; i < n; ++i) {
    const float x = v[i];
    out[i] = std::isfinite(x) ? static_cast<int8_t>(std::lrint(std::clamp(x * inv, -127.0, 127.0))) : 0;
  }
  return static_cast<float>(static_cast<double>(m) / 127.0);
}

void select_sum_rows_kernel(const float* when_set, const float* when_clear, size_t n,
                            const uint8_t* base, size_t stride, const uint8_t* const* ptrs,
                            size_t count, float* out) {
  const auto row = [&](size_t r) { return ptrs != nullptr ? ptrs[r] : base + r * stride; };
  // pick[2 j + bit] is the value coordinate j adds for that bit.
  std::vector<float> pick(2 * n);
  // Interleaving both choices lets a bit select index 2j + bit without a branch. For example, a
  // set bit at coordinate 3 reads pick[7], which is when_set[3].
  for (size_t j = 0; j < n; ++j) {
    pick[2 * j] = when_clear[j];
    pick[2 * j + 1] = when_set[j];
  }
  const float* p = pick.data();
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* b0 = row(r);
    const uint8_t* b1 = row(r + 1);
    const uint8_t* b2 = row(r + 2);
    const uint8_t* b3 = row(r + 3);
    // These sums start at +0.0f, unlike the dot kernels' -0.0f, so n = 0 gives +0.0f for every
    // row.
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      const size_t byte = j / 8;
      const unsigned shift = j % 8;
      s0 = s0 + p[2 * j + ((b0[byte] >> shift) & 1u)];
      s1 = s1 + p[2 * j + ((b1[byte] >> shift) & 1u)];
      s2 = s2 + p[2 * j + ((b2[byte] >> shift) & 1u)];
      s3 = s3 + p[2 * j + ((b3[byte] >> shift) & 1u)];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  // Leftover rows add in the same single-accumulator order, so they match what the four-row loop
  // would give.
  for (; r < count; ++r) {
    const uint8_t* b = row(r);
    float s = 0.0f;
    for (size_t j = 0; j < n; ++j) s = s + p[2 * j + ((b[j / 8] >> (j % 8)) & 1u)];
    out[r] = s;
  }
}

}  // namespace quivra::simd::scalar
