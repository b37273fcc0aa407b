// TopKHeap: the bounded collection that every sparse top-k search (BM25,
// block-max BM25, learned sparse) keeps its best documents in.
//
// Ranking: higher score first, equal scores by smaller document id. A NaN
// score ranks below every number (NaN entries among themselves by smaller
// id), which makes the ranking a total order: a NaN never displaces a number
// and the final order is the same in every run.
//
// Thread-safety: a plain value; one heap belongs to one search.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/candidate.h"

namespace quivra::sparse {

struct ScoredId {
  uint64_t id = 0;
  float score = 0.0f;
  friend bool operator==(const ScoredId&, const ScoredId&) = default;
};

// True when `a` ranks strictly ahead of `b` (see the ranking above).
inline bool ranks_ahead(const ScoredId& a, const ScoredId& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

class TopKHeap {
 public:
  // A heap that keeps at most `k` entries. Memory grows with the entries
  // actually held, so a huge `k` reserves nothing up front.
  explicit TopKHeap(size_t k);

  size_t k() const { return k_; }
  size_t size() const { return entries_.size(); }

  // The score an offer has to beat (or equal with a smaller id) to enter:
  // minus infinity while fewer than k entries are held or when the worst held
  // entry is NaN, otherwise the worst held entry's score.
  float threshold() const;

  // Offers a document: admitted while fewer than k entries are held; when
  // full, it replaces the worst entry only when it ranks ahead of it. Returns
  // true when the document was admitted.
  friend bool offer_top_k(TopKHeap& heap, uint64_t id, float score);

  // The entries, best first, as a new candidate set; the heap is left empty.
  friend core::CandidateSet top_k_into_candidates(TopKHeap&& heap);

 private:
  std::vector<ScoredId> entries_;  // binary heap whose front is the worst entry
  size_t k_;
};

bool offer_top_k(TopKHeap& heap, uint64_t id, float score);
core::CandidateSet top_k_into_candidates(TopKHeap&& heap);

}  // namespace quivra::sparse
