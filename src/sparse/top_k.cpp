#include "sparse/top_k.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quivra::sparse {

namespace {

// Entries reserved up front at most; the heap grows past this on demand.
constexpr size_t kMaxReservedEntries = 4096;

// With ranks_ahead as the heap's "less", the front of `entries` is the entry
// every other entry ranks ahead of: the worst one.
void top_k_heap_push(std::vector<ScoredId>& entries, const ScoredId& entry) {
  entries.push_back(entry);
  std::push_heap(entries.begin(), entries.end(), ranks_ahead);
}

// Removes the worst entry. REQUIRES: !entries.empty().
void top_k_heap_pop(std::vector<ScoredId>& entries) {
  std::pop_heap(entries.begin(), entries.end(), ranks_ahead);
  entries.pop_back();
}

}  // namespace

TopKHeap::TopKHeap(size_t k) : k_(k) { entries_.reserve(std::min(k, kMaxReservedEntries)); }

float TopKHeap::threshold() const {
  if (k_ == 0 || entries_.size() < k_ || std::isnan(entries_.front().score)) {
    return -std::numeric_limits<float>::infinity();
  }
  return entries_.front().score;
}

bool offer_top_k(TopKHeap& heap, uint64_t id, float score) {
  const ScoredId entry{id, score};
  auto& entries = heap.entries_;
  if (entries.size() < heap.k_) {
    top_k_heap_push(entries, entry);
    return true;
  }
  if (entries.empty() || !ranks_ahead(entry, entries.front())) return false;
  top_k_heap_pop(entries);
  top_k_heap_push(entries, entry);
  return true;
}

core::CandidateSet top_k_into_candidates(TopKHeap&& heap) {
  auto& entries = heap.entries_;
  std::sort(entries.begin(), entries.end(), ranks_ahead);
  core::CandidateSet out = core::candidate_set_with_capacity(entries.size());
  for (const ScoredId& e : entries) core::candidate_set_push(out, e.id, e.score);
  entries.clear();
  return out;
}

}  // namespace quivra::sparse
