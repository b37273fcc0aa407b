// The dense score order: how every dense ranked list (graph candidates, the
// graph search frontier and its results, exact scans, TurboQuant re-ranking)
// is ordered. Higher dot products rank first; the sort is stable, so pairs
// with equal scores keep the order they had before it; there is no id
// tie-break. A NaN score is placed after every number (also after negative
// infinity), NaN pairs among themselves in their prior order, which makes the
// order a strict weak ordering that std::stable_sort may use.
//
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace quivra::vector {

// One graph node (or row) with its score.
struct ScoredNode {
  size_t node = 0;
  float score = 0.0f;

  friend bool operator==(const ScoredNode&, const ScoredNode&) = default;
};

// True when score `a` ranks strictly before score `b`.
inline bool dense_score_before(float a, float b) {
  return !std::isnan(a) && (std::isnan(b) || a > b);
}

// Sorts `nodes` by the dense score order (stable).
void sort_dense(std::span<ScoredNode> nodes);

}  // namespace quivra::vector
