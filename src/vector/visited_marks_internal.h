// Visited marks of a graph walk, reusable across walks without clearing: a
// node is marked when its stamp equals the current epoch, and each walk
// starts a new epoch (the stamps are cleared only when the epoch wraps).
//
// Thread-safety: one object per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quivra::vector::detail {

class VisitedMarks {
 public:
  // Starts a walk over a graph of n nodes: no node marked.
  void begin(size_t n) {
    if (stamp_.size() < n) stamp_.resize(n, 0);
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
  }

  // Marks v; false when it was marked already. REQUIRES: v < n of begin().
  bool visit(size_t v) {
    if (stamp_[v] == epoch_) return false;
    stamp_[v] = epoch_;
    return true;
  }

 private:
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
};

}  // namespace quivra::vector::detail
