#include "cluster/best_rows_internal.h"

#include <algorithm>
#include <bit>

namespace quivra::cluster::detail {

namespace {
// Room reserved up front at most; the heap grows past it on demand.
constexpr size_t kMaxReserve = 1 << 16;
}  // namespace

BestRows::BestRows(size_t cap) : cap_(cap) { rows_.reserve(std::min(cap, kMaxReserve)); }

bool BestRows::better(const Row& a, const Row& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.id != b.id) return a.id < b.id;
  return std::bit_cast<uint32_t>(a.score) < std::bit_cast<uint32_t>(b.score);
}

void BestRows::offer(uint64_t id, float score) {
  const Row row{id, score};
  if (rows_.size() < cap_) {
    rows_.push_back(row);
    std::push_heap(rows_.begin(), rows_.end(), better);
  } else if (cap_ > 0 && better(row, rows_.front())) {
    std::pop_heap(rows_.begin(), rows_.end(), better);
    rows_.back() = row;
    std::push_heap(rows_.begin(), rows_.end(), better);
  }
}

void BestRows::offer_all(const core::CandidateSet& set) {
  for (size_t i = 0; i < set.ids.size(); ++i) offer(set.ids[i], set.scores[i]);
}

void BestRows::offer_all(const BestRows& other) {
  for (const Row& r : other.rows_) offer(r.id, r.score);
}

core::CandidateSet BestRows::take_sorted() {
  std::sort(rows_.begin(), rows_.end(), better);
  core::CandidateSet out = core::candidate_set_with_capacity(rows_.size());
  for (const Row& r : rows_) core::candidate_set_push(out, r.id, r.score);
  rows_.clear();
  return out;
}

}  // namespace quivra::cluster::detail
