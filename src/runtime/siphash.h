// SipHash: the keyed 64-bit hash with a configurable number of compression
// rounds per 8-byte word (c) and finalisation rounds (d). SipHash-2-4 is the
// standard variant; SipHash-1-3 is the faster one the query embedding uses.
// The key is two 64-bit words k0, k1 (for a 16-byte key, k0 is bytes 0..7 and
// k1 bytes 8..15, each read little-endian).
//
// Thread-safety: a SipHasher is a plain value owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quivra::runtime {

// Incremental SipHash over a byte stream: writing a message in pieces gives
// the same result as writing it whole.
class SipHasher {
 public:
  // REQUIRES: c_rounds >= 1 and d_rounds >= 1 (0 is accepted but is not SipHash).
  SipHasher(uint64_t k0, uint64_t k1, unsigned c_rounds, unsigned d_rounds);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(uint8_t byte);

  // The hash of every byte written so far; the hasher is not changed, so more
  // bytes may follow.
  uint64_t finish() const;

 private:
  void compress(uint64_t word);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian, fewer than 8
  size_t tail_len_ = 0;
  uint64_t length_ = 0;  // bytes written (only its low byte enters the hash)
  unsigned c_rounds_;
  unsigned d_rounds_;
};

}  // namespace quivra::runtime
