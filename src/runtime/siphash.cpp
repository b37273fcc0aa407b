/*
 * Computes SipHash incrementally. write() packs the incoming bytes into little-endian 64-bit words
 * and holds any leftover bytes in tail_ between calls. compress() mixes each full word into the
 * four-word state with c rounds. finish() works on a copy of the state: it folds in the leftover
 * bytes and the length, then runs the d rounds. Because of the carried tail, writing a message in
 * pieces reaches the same state as writing it whole.
 */
#include "runtime/siphash.h"

#include <bit>

namespace quivra::runtime {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;
};

// The add-rotate-xor mixing step over all four state words; compression runs it c_rounds_ times
// per word and finalisation d_rounds_ times.
inline void sip_round(State& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

}  // namespace

// Each state word starts as a key word XORed with its own fixed constant: v0 and v2 take k0, v1
// and v3 take k1.
SipHasher::SipHasher(uint64_t k0, uint64_t k1, unsigned c_rounds, unsigned d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

// The word is XORed into v3 before the rounds and into v0 after them; the rounds run on a local
// copy that is written back.
void SipHasher::compress(uint64_t word) {
  State s{v0_, v1_, v2_, v3_ ^ word};
  for (unsigned r = 0; r < c_rounds_; ++r) sip_round(s);
  s.v0 ^= word;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Complete a pending partial word first.
  while (tail_len_ != 0 && i < bytes.size()) {
    // For example, after a 5-byte write tail_len_ is 5; a following 3-byte write places its bytes
    // at bit offsets 40, 48 and 56, then compresses the full word.
    tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * tail_len_);
    ++i;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Here either the tail is empty or every byte has been used, so whole words come straight from
  // the input, byte b landing in bits 8b to 8b+7.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(bytes[i + b]) << (8 * b);
    compress(word);
  }
  // Fewer than 8 bytes remain and tail_len_ is 0 here, so they fill the tail from its lowest byte.
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * tail_len_);
    ++tail_len_;
  }
}

void SipHasher::write(std::string_view bytes) {
  write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher::write_u8(uint8_t byte) { write(std::span<const uint8_t>(&byte, 1)); }

uint64_t SipHasher::finish() const {
  // Last word: the pending bytes with the message length (mod 256) in the top byte.
  const uint64_t last = tail_ | (length_ << 56);
  // A local State leaves the hasher untouched, which is what lets finish() be const and lets
  // writes continue afterwards.
  State s{v0_, v1_, v2_, v3_ ^ last};
  for (unsigned r = 0; r < c_rounds_; ++r) sip_round(s);
  s.v0 ^= last;
  // This XOR into v2 separates the finalisation rounds from the compression of the last word.
  s.v2 ^= 0xff;
  for (unsigned r = 0; r < d_rounds_; ++r) sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quivra::runtime
