// BestRows: the bounded merge of ranked answers, one row per id. Keeps the
// best `cap` ids offered so far, each with the best score offered for it,
// better meaning a higher score, then a smaller id (then, for a zero score,
// +0 before -0), in a heap whose top is the worst row kept, so every offer
// costs O(log cap). An id offered again keeps the better of its two scores,
// and an id pushed out comes back when it is offered again with a score good
// enough: the kept set is the best `cap` ids by their best score, whatever
// the order of the offers.
//
// Scores must not be NaN (answers cannot hold one: the answer reader takes
// only finite scores).
//
// Thread-safety: not safe for concurrent use; one per thread, merged after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"

namespace quivra::cluster::detail {

class BestRows {
 public:
  explicit BestRows(size_t cap);

  void offer(uint64_t id, float score);
  // Every row of `set`. REQUIRES: ids and scores of equal length.
  void offer_all(const core::CandidateSet& set);
  void offer_all(const BestRows& other);

  size_t size() const { return rows_.size(); }

  // The rows kept, best first; leaves this empty.
  core::CandidateSet take_sorted();

 private:
  struct Row {
    uint64_t id;
    float score;
  };
  static bool better(const Row& a, const Row& b);
  // Restore the heap order around position `i`, which moved towards the
  // worst (up) or the best (down).
  void sift_up(size_t i);
  void sift_down(size_t i);
  void place(size_t i, const Row& row);

  size_t cap_;
  // A heap with the worst row on top: no row is better than its children.
  std::vector<Row> rows_;
  std::unordered_map<uint64_t, size_t> position_;  // id -> index in rows_
};

}  // namespace quivra::cluster::detail
