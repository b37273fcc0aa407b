// Visited marks of a graph walk, reusable across walks: one bit per node,
// and a walk clears only the words it set, so a walk costs what it visits
// and the marks of a million nodes (128 KiB) stay in cache.
//
// Thread-safety: one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quivra::vector::detail {

class VisitedMarks {
 public:
  // Starts a walk over a graph of n nodes: no node marked.
  void begin(size_t n) {
    for (size_t w : touched_) bits_[w] = 0;
    touched_.clear();
    if (bits_.size() < (n + 63) / 64) bits_.resize((n + 63) / 64, 0);
  }

  // Marks v; false when it was marked already. REQUIRES: v < n of begin().
  bool visit(size_t v) {
    uint64_t& word = bits_[v / 64];
    const uint64_t bit = uint64_t{1} << (v % 64);
    if (word & bit) return false;
    if (word == 0) touched_.push_back(v / 64);
    word |= bit;
    return true;
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<size_t> touched_;  // words with a bit set by the current walk
};

}  // namespace quivra::vector::detail
