#include "simd/tq_adc_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "simd/dot_rows_internal.h"
#include "simd/tq_adc.h"
#include "simd/tq_adc_rows_internal.h"

namespace quivra::simd {
namespace detail {
namespace {

// The rows of one call: row r starts at ptrs[r], or at base + r * stride when
// ptrs is null.
struct ByteRows {
  const uint8_t* base = nullptr;
  size_t stride = 0;
  const uint8_t* const* ptrs = nullptr;

  const uint8_t* row(size_t r) const { return ptrs != nullptr ? ptrs[r] : base + r * stride; }
};

struct Plan {
  bool table_always = false;  // byte tables at every batch size
  bool table_never = false;   // no byte tables
  bool avx2 = false;          // AVX2 two-value sums
};

core::Status plan_for(TqRowsBackend backend, Plan* plan) {
  switch (backend) {
    case TqRowsBackend::Auto:
      plan->avx2 = cpu_has_avx2();
      return core::OkStatus();
    case TqRowsBackend::Scalar:
      plan->table_never = true;
      return core::OkStatus();
    case TqRowsBackend::Table:
      plan->table_always = true;
      return core::OkStatus();
    case TqRowsBackend::Avx2:
      if (!cpu_has_avx2()) return core::Error("processor lacks AVX2");
      plan->avx2 = true;
      return core::OkStatus();
  }
  return core::Error("unknown backend");
}


// Coordinates that one byte of codes covers, when it adds one group sum.
size_t group_width(uint8_t bits) { return bits == 2 ? 4 : 2; }

// ---------------------------------------------------------- byte tables

// table[256 j + b] = the group sum that byte value b adds at byte position j,
// for j < groups: (p_even + p_odd) for 3 and 4 bits, ((p0 + p1) + p2) + p3
// for 2 bits, with p_k = query[i + k] * centroids[code k of b]. These are the
// very sums adc_score adds, so a table entry has the same bits.
// REQUIRES: centroids holds 2^bits values.
void build_group_table(const float* q, size_t groups, uint8_t bits, const float* cent, float* table) {
  if (bits == 2) {
    for (size_t j = 0; j < groups; ++j) {
      float p[4][4];
      for (size_t k = 0; k < 4; ++k) {
        for (uint32_t c = 0; c < 4; ++c) p[k][c] = q[4 * j + k] * cent[c];
      }
      float* t = table + 256 * j;
      for (uint32_t b = 0; b < 256; ++b) {
        t[b] = ((p[0][b & 3u] + p[1][(b >> 2) & 3u]) + p[2][(b >> 4) & 3u]) + p[3][b >> 6];
      }
    }
    return;
  }
  const uint32_t mask = bits == 3 ? 7u : 15u;
  for (size_t j = 0; j < groups; ++j) {
    float even[16];
    float odd[16];
    for (uint32_t c = 0; c < 16; ++c) {
      even[c] = q[2 * j] * cent[c & mask];
      odd[c] = q[2 * j + 1] * cent[c & mask];
    }
    float* t = table + 256 * j;
    for (uint32_t hi = 0; hi < 16; ++hi) {
      const float o = odd[hi];
      for (uint32_t lo = 0; lo < 16; ++lo) t[16 * hi + lo] = even[lo] + o;
    }
  }
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;  // little-endian hosts only (x86-64)
}

// Rows per block and byte positions per block of the table scan: a block's
// table slice (8 x 1 KB) and code bytes stay in the first-level cache while
// every row of the block adds its eight entries.
constexpr size_t kBlockRows = 256;
constexpr size_t kBlockBytes = 8;

// out[r] = sum over byte positions j < groups, in order from +0.0f, of
// table[256 j + byte j of row r]. Four rows at a time: four independent
// addition chains, each one the exact sequence of its row.
void table_sum_rows(const float* table, size_t groups, ByteRows rows, size_t count, float* out) {
  for (size_t r0 = 0; r0 < count; r0 += kBlockRows) {
    const size_t r1 = std::min(count, r0 + kBlockRows);
    std::fill(out + r0, out + r1, 0.0f);
    for (size_t j0 = 0; j0 < groups; j0 += kBlockBytes) {
      const float* t = table + 256 * j0;
      size_t r = r0;
      if (j0 + kBlockBytes <= groups) {
        // The rows' next cache line is fetched while this one is summed:
        // the codes of a large batch stream from memory.
        const bool fetch_next_line = j0 % 64 == 0 && j0 + 64 < groups;
        for (; r + 4 <= r1; r += 4) {
          if (fetch_next_line) {
            for (size_t i = 0; i < 4; ++i) __builtin_prefetch(rows.row(r + i) + j0 + 64);
          }
          uint64_t w0 = load_u64(rows.row(r) + j0);
          uint64_t w1 = load_u64(rows.row(r + 1) + j0);
          uint64_t w2 = load_u64(rows.row(r + 2) + j0);
          uint64_t w3 = load_u64(rows.row(r + 3) + j0);
          float s0 = out[r];
          float s1 = out[r + 1];
          float s2 = out[r + 2];
          float s3 = out[r + 3];
#pragma GCC unroll 8
          for (size_t k = 0; k < kBlockBytes; ++k) {
            const float* tk = t + 256 * k;
            s0 = s0 + tk[w0 & 255u];
            s1 = s1 + tk[w1 & 255u];
            s2 = s2 + tk[w2 & 255u];
            s3 = s3 + tk[w3 & 255u];
            w0 >>= 8;
            w1 >>= 8;
            w2 >>= 8;
            w3 >>= 8;
          }
          out[r] = s0;
          out[r + 1] = s1;
          out[r + 2] = s2;
          out[r + 3] = s3;
        }
      }
      const size_t j1 = std::min(groups, j0 + kBlockBytes);
      for (; r < r1; ++r) {
        const uint8_t* codes = rows.row(r);
        float s = out[r];
        for (size_t j = j0; j < j1; ++j) s = s + table[256 * j + codes[j]];
        out[r] = s;
      }
    }
  }
}

// adc_score of `count` rows of 2 to 4 bits through a byte table; the
// coordinates past the last whole group are added one by one, as adc_score
// adds them. REQUIRES: centroids holds 2^bits values.
void adc_rows_table(const float* q, size_t n, uint8_t bits, const float* cent, ByteRows rows,
                    size_t count, float* out) {
  const size_t width = group_width(bits);
  const size_t groups = n / width;
  if (groups > 0) {
    std::unique_ptr<float[]> table(new float[256 * groups]);
    build_group_table(q, groups, bits, cent, table.get());
    table_sum_rows(table.get(), groups, rows, count, out);
  } else {
    std::fill(out, out + count, 0.0f);
  }
  for (size_t i = groups * width; i < n; ++i) {
    for (size_t r = 0; r < count; ++r) {
      const float p = q[i] * cent[code_at(rows.row(r), i, bits)];
      out[r] = out[r] + p;
    }
  }
}

// ------------------------------------------------------- two-value sums

// The two-value sums of `count` rows, on the AVX2 loop when `avx2`.
void select_sum_rows(bool avx2, const float* when_set, const float* when_clear, size_t n, ByteRows rows,
                     size_t count, float* out) {
  (avx2 ? select_sum_rows_avx2 : select_sum_rows_scalar)(when_set, when_clear, n, rows.base, rows.stride, rows.ptrs,
                                                         count, out);
}

// 1-bit codes add query[i] * centroids[bit i] per coordinate: a two-value sum
// over the two products of every coordinate.
void adc_rows_one_bit(const float* q, size_t n, const float* cent, bool avx2, ByteRows rows, size_t count,
                      float* out) {
  std::vector<float> when_set(n);
  std::vector<float> when_clear(n);
  for (size_t i = 0; i < n; ++i) {
    when_set[i] = q[i] * cent[1];
    when_clear[i] = q[i] * cent[0];
  }
  select_sum_rows(avx2, when_set.data(), when_clear.data(), n, rows, count, out);
}

core::Status adc_rows(const Plan& plan, std::span<const float> query, ByteRows rows, size_t count, uint8_t bits,
                      std::span<const float> centroids, std::span<float> out) {
  const size_t n = query.size();
  if (centroids.size() < (size_t{1} << bits)) {
    // Only a caller with a short codebook gets here; every code is checked
    // before any row is scored.
    for (size_t r = 0; r < count; ++r) {
      for (size_t i = 0; i < n; ++i) {
        if (code_at(rows.row(r), i, bits) >= centroids.size()) {
          return core::Status::invalid_argument("code index out of range of centroids");
        }
      }
    }
    for (size_t r = 0; r < count; ++r) out[r] = adc_unchecked(query.data(), n, rows.row(r), bits, centroids);
    return core::OkStatus();
  }
  if (count == 0) return core::OkStatus();
  if (bits == 1 && !plan.table_never) {
    adc_rows_one_bit(query.data(), n, centroids.data(), plan.avx2, rows, count, out.data());
    return core::OkStatus();
  }
  const bool table = bits >= 2 && !plan.table_never && (plan.table_always || count >= kTableMinRows);
  if (table) {
    adc_rows_table(query.data(), n, bits, centroids.data(), rows, count, out.data());
  } else {
    for (size_t r = 0; r < count; ++r) out[r] = adc_unchecked(query.data(), n, rows.row(r), bits, centroids);
  }
  return core::OkStatus();
}

void sign_rows(const Plan& plan, std::span<const float> terms, ByteRows rows, size_t count, float* out) {
  const size_t n = terms.size();
  std::vector<float> negated(n);
  for (size_t j = 0; j < n; ++j) negated[j] = -terms[j];
  select_sum_rows(plan.avx2, terms.data(), negated.data(), n, rows, count, out);
}

// Whether `count` rows of `row_bytes` bytes each, `stride` apart, fit in
// `size` bytes (the last row may end at its own length).
bool strided_rows_fit(size_t count, size_t stride, size_t row_bytes, size_t size) {
  if (count == 0) return true;
  const size_t before_last = count - 1;
  if (stride != 0 && before_last > std::numeric_limits<size_t>::max() / stride) return false;
  const size_t start = before_last * stride;
  return start <= size && row_bytes <= size - start;
}

}  // namespace

void select_sum_rows_scalar(const float* when_set, const float* when_clear, size_t n, const uint8_t* base,
                            size_t stride, const uint8_t* const* ptrs, size_t count, float* out) {
  const ByteRows rows{base, stride, ptrs};
  // pick[2 j + bit] is the value coordinate j adds for that bit.
  std::vector<float> pick(2 * n);
  for (size_t j = 0; j < n; ++j) {
    pick[2 * j] = when_clear[j];
    pick[2 * j + 1] = when_set[j];
  }
  const float* p = pick.data();
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* b0 = rows.row(r);
    const uint8_t* b1 = rows.row(r + 1);
    const uint8_t* b2 = rows.row(r + 2);
    const uint8_t* b3 = rows.row(r + 3);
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
  for (; r < count; ++r) {
    const uint8_t* b = rows.row(r);
    float s = 0.0f;
    for (size_t j = 0; j < n; ++j) s = s + p[2 * j + ((b[j / 8] >> (j % 8)) & 1u)];
    out[r] = s;
  }
}

core::Status adc_score_rows_on(TqRowsBackend backend, std::span<const float> query,
                               std::span<const uint8_t> codes, size_t row_stride, uint8_t bits,
                               std::span<const float> centroids, std::span<float> out) {
  Plan plan;
  RETURN_IF_ERROR(plan_for(backend, &plan));
  ASSIGN_OR_RETURN(const size_t row_bytes, packed_codes_len(query.size(), bits));
  if (row_stride < row_bytes) return core::Status::invalid_argument("row stride shorter than the packed length");
  if (!strided_rows_fit(out.size(), row_stride, row_bytes, codes.size())) {
    return core::Status::invalid_argument("codes shorter than out length x row stride");
  }
  return adc_rows(plan, query, ByteRows{codes.data(), row_stride, nullptr}, out.size(), bits, centroids, out);
}

core::Status adc_score_rows_on(TqRowsBackend backend, std::span<const float> query,
                               std::span<const uint8_t* const> rows, uint8_t bits,
                               std::span<const float> centroids, std::span<float> out) {
  Plan plan;
  RETURN_IF_ERROR(plan_for(backend, &plan));
  RETURN_IF_ERROR(packed_codes_len(query.size(), bits).status());
  if (rows.size() != out.size()) return core::Status::invalid_argument("row count differs from out length");
  return adc_rows(plan, query, ByteRows{nullptr, 0, rows.data()}, out.size(), bits, centroids, out);
}

core::Status sign_sum_rows_on(TqRowsBackend backend, std::span<const float> terms,
                              std::span<const uint8_t> bits, size_t row_stride, std::span<float> out) {
  Plan plan;
  RETURN_IF_ERROR(plan_for(backend, &plan));
  const size_t row_bytes = terms.size() / 8 + (terms.size() % 8 != 0 ? 1 : 0);
  if (row_stride < row_bytes) return core::Status::invalid_argument("row stride shorter than the bit row");
  if (!strided_rows_fit(out.size(), row_stride, row_bytes, bits.size())) {
    return core::Status::invalid_argument("bits shorter than out length x row stride");
  }
  sign_rows(plan, terms, ByteRows{bits.data(), row_stride, nullptr}, out.size(), out.data());
  return core::OkStatus();
}

core::Status sign_sum_rows_on(TqRowsBackend backend, std::span<const float> terms,
                              std::span<const uint8_t* const> rows, std::span<float> out) {
  Plan plan;
  RETURN_IF_ERROR(plan_for(backend, &plan));
  if (rows.size() != out.size()) return core::Status::invalid_argument("row count differs from out length");
  sign_rows(plan, terms, ByteRows{nullptr, 0, rows.data()}, out.size(), out.data());
  return core::OkStatus();
}

}  // namespace detail

core::Status adc_score_rows(std::span<const float> query, std::span<const uint8_t> codes, size_t row_stride,
                            uint8_t bits, std::span<const float> centroids, std::span<float> out) {
  return detail::adc_score_rows_on(detail::TqRowsBackend::Auto, query, codes, row_stride, bits, centroids, out);
}

core::Status adc_score_rows(std::span<const float> query, std::span<const uint8_t* const> rows, uint8_t bits,
                            std::span<const float> centroids, std::span<float> out) {
  return detail::adc_score_rows_on(detail::TqRowsBackend::Auto, query, rows, bits, centroids, out);
}

core::Status sign_sum_rows(std::span<const float> terms, std::span<const uint8_t> bits, size_t row_stride,
                           std::span<float> out) {
  return detail::sign_sum_rows_on(detail::TqRowsBackend::Auto, terms, bits, row_stride, out);
}

core::Status sign_sum_rows(std::span<const float> terms, std::span<const uint8_t* const> rows,
                           std::span<float> out) {
  return detail::sign_sum_rows_on(detail::TqRowsBackend::Auto, terms, rows, out);
}

}  // namespace quivra::simd
