#include "sparse/top_k.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quivra::sparse {

namespace {
// Entries reserved up front at most; the heap grows past this on demand.
constexpr size_t kMaxReservedEntries = 4096;
}  // namespace

TopKHeap::TopKHeap(size_t k) : k_(k) { entries_.reserve(std::min(k, kMaxReservedEntries)); }

float TopKHeap::threshold() const {
  if (k_ == 0 || entries_.size() < k_ || std::isnan(entries_.front().score)) {
    return -std::numeric_limits<float>::infinity();
  }
  return entries_.front().score;
}

bool offer_top_k(TopKHeap& heap, uint64_t id, float score) {
  // With ranks_ahead as the heap's "less", the front is the entry every other
  // entry ranks ahead of: the worst one.
  const ScoredId entry{id, score};
  auto& entries = heap.entries_;
  if (entries.size() < heap.k_) {
    entries.push_back(entry);
    std::push_heap(entries.begin(), entries.end(), ranks_ahead);
    return true;
  }
  if (entries.empty() || !ranks_ahead(entry, entries.front())) return false;
  std::pop_heap(entries.begin(), entries.end(), ranks_ahead);
  entries.back() = entry;
  std::push_heap(entries.begin(), entries.end(), ranks_ahead);
  return true;
}

core::CandidateSet TopKHeap::take_sorted() {
  std::sort(entries_.begin(), entries_.end(), ranks_ahead);
  core::CandidateSet out = core::candidate_set_with_capacity(entries_.size());
  for (const ScoredId& e : entries_) core::candidate_set_push(out, e.id, e.score);
  entries_.clear();
  return out;
}

}  // namespace quivra::sparse
