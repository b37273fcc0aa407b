// BestRows: the bounded merge of ranked answers. Keeps the best `cap` rows
// offered so far, better meaning a higher score, then a smaller id (then, for
// a zero score, +0 before -0), in a heap whose top is the worst row kept, so
// every offer costs O(log cap). The kept set does not depend on the order of
// the offers.
//
// Scores must not be NaN (answers cannot hold one: they come from JSON
// numbers).
//
// Thread-safety: not safe for concurrent use; one per thread, merged after.
#pragma once

#include <cstddef>
#include <cstdint>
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

  size_t cap_;
  std::vector<Row> rows_;  // a heap with the worst row on top
};

}  // namespace quivra::cluster::detail
