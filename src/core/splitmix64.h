// One step of the SplitMix64 generator, for reproducible pseudo-random words
// (random signs of a rotation, the start of a basis search): the same seed
// gives the same words on every platform.
//
// Thread-safety: a pure function of the state the caller owns.
#pragma once

#include <cstdint>

namespace quivra::core {

// Advances `state` by 0x9E3779B97F4A7C15 and returns the mixed state.
inline uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace quivra::core
