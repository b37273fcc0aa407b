/*
 * Stably sorts scored nodes in place: higher scores first, NaN scores last.
 */
#include "vector/dense_order.h"

#include <algorithm>

namespace quivra::vector {

void sort_dense(std::span<ScoredNode> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const ScoredNode& a, const ScoredNode& b) {
    return dense_score_before(a.score, b.score);
  });
}

}  // namespace quivra::vector
