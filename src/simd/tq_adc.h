// Packed 1- to 4-bit codes and the asymmetric distance of such codes against
// a rotated query (the scoring step of TurboQuant).
//
// Layout: one small unsigned code per coordinate, packed least significant
// bits first.
//   bits | stored bits | codes per byte | code i lies in
//   1    | 1           | 8              | bit (i mod 8) of byte i/8
//   2    | 2           | 4              | bits 2(i mod 4), 2(i mod 4)+1 of byte i/4
//   3    | 4           | 2              | low 3 bits of the low (even i) or high (odd i) nibble of byte i/2
//   4    | 4           | 2              | low (even i) or high (odd i) nibble of byte i/2
// Packed length of n codes: (n * stored bits + 7) / 8 bytes.
//
// Thread-safety: pure functions; safe from any thread. Only pack_codes
// allocates (its result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"

namespace quivra::simd {

// Packed length in bytes of n codes of `bits` bits. Never overflows.
// Error "bits must be 1..=4" for other bit widths.
core::Result<size_t> packed_codes_len(size_t n, uint8_t bits);

// Packs one code per coordinate into a new zeroed byte list of the packed
// length: code i contributes (code AND 1) for 1 bit, (code AND 3) for 2 bits
// and (code AND 15) for 3 and 4 bits, ORed into its place (so a 3-bit code
// fills a whole nibble whose top bit readers ignore).
// Error "bits must be 1..=4" for other bit widths.
core::Result<std::vector<uint8_t>> pack_codes(std::span<const uint8_t> codes, uint8_t bits);

// Sum over i < n = query.size() of query[i] * centroids[code i], in f32,
// starting from +0.0f, with this grouping (part of the result):
//   1 bit:   total = total + p_i, coordinate by coordinate;
//   2 bits:  per byte of four codes, total = total + (((p0 + p1) + p2) + p3);
//            the last one to three coordinates are added one by one;
//   3, 4 bits: per byte of two codes, total = total + (p_even + p_odd);
//            a last single coordinate is added by itself.
// The 4-bit case runs through the kernel table (entry adc4_kernel).
// Errors, checked before any arithmetic:
//   "bits must be 1..=4"                     bits outside 1..4;
//   "codes shorter than the packed length"   codes.size() < packed length of n;
//   "code index out of range of centroids"   some code i >= centroids.size()
//                                            (possible only with fewer than
//                                            2^bits centroids).
core::Result<float> adc_score(std::span<const float> query, std::span<const uint8_t> codes,
                              uint8_t bits, std::span<const float> centroids);

}  // namespace quivra::simd
