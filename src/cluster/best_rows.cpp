#include "cluster/best_rows_internal.h"

#include <algorithm>
#include <bit>

namespace quivra::cluster::detail {

namespace {
// Room reserved up front at most; the heap grows past it on demand.
constexpr size_t kMaxReserve = 1 << 16;
}  // namespace

BestRows::BestRows(size_t cap) : cap_(cap) {
  rows_.reserve(std::min(cap, kMaxReserve));
  position_.reserve(std::min(cap, kMaxReserve));
}

bool BestRows::better(const Row& a, const Row& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.id != b.id) return a.id < b.id;
  return std::bit_cast<uint32_t>(a.score) < std::bit_cast<uint32_t>(b.score);
}

void BestRows::place(size_t i, const Row& row) {
  rows_[i] = row;
  position_[row.id] = i;
}

void BestRows::sift_up(size_t i) {
  const Row row = rows_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!better(rows_[parent], row)) break;
    place(i, rows_[parent]);
    i = parent;
  }
  place(i, row);
}

void BestRows::sift_down(size_t i) {
  const Row row = rows_[i];
  const size_t n = rows_.size();
  while (true) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    const size_t right = left + 1;
    const size_t worse = right < n && better(rows_[left], rows_[right]) ? right : left;
    if (!better(row, rows_[worse])) break;
    place(i, rows_[worse]);
    i = worse;
  }
  place(i, row);
}

void BestRows::offer(uint64_t id, float score) {
  if (cap_ == 0) return;
  const Row row{id, score};
  // Once full, a row no better than the worst kept changes nothing: were its
  // id kept, that row would be at least as good as the worst.
  if (rows_.size() == cap_ && !better(row, rows_.front())) return;
  if (const auto it = position_.find(id); it != position_.end()) {
    // A better score moves the row away from the worst, down the heap.
    const size_t i = it->second;
    if (better(row, rows_[i])) {
      rows_[i] = row;
      sift_down(i);
    }
    return;
  }
  if (rows_.size() < cap_) {
    rows_.push_back(row);
    sift_up(rows_.size() - 1);
  } else if (better(row, rows_.front())) {
    position_.erase(rows_.front().id);
    rows_.front() = row;
    sift_down(0);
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
  position_.clear();
  return out;
}

}  // namespace quivra::cluster::detail
