/*
 * Validates bit widths, computes packed code lengths, packs one code per coordinate into bytes,
 * and scores a query against packed codes. adc_score checks bit width, code length and code range,
 * then hands off to detail::adc_unchecked. That function picks a per-width loop for 1 to 3 bits
 * and the kernel table for 4 bits.
 */
#include "simd/tq_adc.h"

#include "simd/kernel_table.h"
#include "simd/tq_adc_rows_internal.h"

namespace quivra::simd {
namespace {

constexpr const char* kBadBits = "bits must be 1..=4";

bool valid_bits(uint8_t bits) { return bits >= 1 && bits <= 4; }

// Bits one code occupies in the packed bytes.
size_t stored_bits(uint8_t bits) { return bits == 3 ? 4 : bits; }

// (n * stored + 7) / 8 computed without overflow: with n = 8q + r it equals
// q * stored + (r * stored + 7) / 8.
size_t packed_len_unchecked(size_t n, uint8_t bits) {
  const size_t stored = stored_bits(bits);
  // Example: n = 13 and bits = 3 give stored = 4, so 1 * 4 + (5 * 4 + 7) / 8 = 7, which is (13 * 4
  // + 7) / 8.
  return (n / 8) * stored + ((n % 8) * stored + 7) / 8;
}

float adc1(const float* q, size_t n, const uint8_t* codes, const float* cent) {
  float total = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // Bit i % 8 of byte i / 8 picks centroid 0 or 1, so cent must hold at least two values unless
    // adc_score has checked every code.
    const float p = q[i] * cent[(codes[i / 8] >> (i % 8)) & 1u];
    total = total + p;
  }
  return total;
}

float adc2(const float* q, size_t n, const uint8_t* codes, const float* cent) {
  float total = 0.0f;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint8_t byte = codes[i / 4];
    const float p0 = q[i] * cent[byte & 3u];
    const float p1 = q[i + 1] * cent[(byte >> 2) & 3u];
    const float p2 = q[i + 2] * cent[(byte >> 4) & 3u];
    const float p3 = q[i + 3] * cent[(byte >> 6) & 3u];
    // This grouping is part of the result: build_group_table in tq_adc_rows.cpp forms the same
    // sums, so changing it breaks bit-for-bit agreement.
    total = total + (((p0 + p1) + p2) + p3);
  }
  for (; i < n; ++i) {
    // Example: n = 6 leaves i = 4 and 5 for this loop, read from byte 1 at shifts 0 and 2.
    const float p = q[i] * cent[(codes[i / 4] >> (2 * (i % 4))) & 3u];
    total = total + p;
  }
  return total;
}

float adc3(const float* q, size_t n, const uint8_t* codes, const float* cent) {
  float total = 0.0f;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint8_t byte = codes[i / 2];
    const float p_even = q[i] * cent[byte & 7u];
    // Masking with 7 ignores the top bit of each nibble, which pack_codes may set from code AND
    // 15.
    const float p_odd = q[i + 1] * cent[(byte >> 4) & 7u];
    total = total + (p_even + p_odd);
  }
  if (i < n) {
    // With odd n the last code sits alone in the low nibble of the last byte.
    const float p = q[i] * cent[codes[i / 2] & 7u];
    total = total + p;
  }
  return total;
}

}  // namespace

core::Result<size_t> packed_codes_len(size_t n, uint8_t bits) {
  if (!valid_bits(bits)) return core::Status::invalid_argument(kBadBits);
  return packed_len_unchecked(n, bits);
}

core::Result<std::vector<uint8_t>> pack_codes(std::span<const uint8_t> codes, uint8_t bits) {
  if (!valid_bits(bits)) return core::Status::invalid_argument(kBadBits);
  // The buffer starts zeroed because each code is ORed into place and never cleared.
  std::vector<uint8_t> out(packed_len_unchecked(codes.size(), bits), 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint32_t code = codes[i];
    switch (bits) {
      case 1:
        out[i / 8] |= static_cast<uint8_t>((code & 1u) << (i % 8));
        break;
      case 2:
        out[i / 4] |= static_cast<uint8_t>((code & 3u) << (2 * (i % 4)));
        break;
      default:
        // Both 3- and 4-bit codes land here, one nibble each.
        out[i / 2] |= static_cast<uint8_t>((code & 15u) << (4 * (i % 2)));
        break;
    }
  }
  return out;
}

core::Result<float> adc_score(std::span<const float> query, std::span<const uint8_t> codes,
                              uint8_t bits, std::span<const float> centroids) {
  if (!valid_bits(bits)) return core::Status::invalid_argument(kBadBits);
  const size_t n = query.size();
  if (codes.size() < packed_len_unchecked(n, bits)) {
    return core::Status::invalid_argument("codes shorter than the packed length");
  }
  // With 2^bits centroids every code is in range; otherwise check each one.
  if (centroids.size() < (size_t{1} << bits)) {
    for (size_t i = 0; i < n; ++i) {
      if (detail::code_at(codes.data(), i, bits) >= centroids.size()) {
        return core::Status::invalid_argument("code index out of range of centroids");
      }
    }
  }
  return detail::adc_unchecked(query.data(), n, codes.data(), bits, centroids);
}

namespace detail {

float adc_unchecked(const float* query, size_t n, const uint8_t* codes, uint8_t bits,
                    std::span<const float> centroids) {
  switch (bits) {
    case 1:
      return adc1(query, n, codes, centroids.data());
    case 2:
      return adc2(query, n, codes, centroids.data());
    case 3:
      return adc3(query, n, codes, centroids.data());
    default:
      // The codes span is exactly the packed length, so the kernel reads no further.
      return kernel_table().adc4_kernel({query, n}, {codes, packed_len_unchecked(n, bits)}, centroids);
  }
}

}  // namespace detail

}  // namespace quivra::simd
