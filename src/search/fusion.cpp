/*
 * Reciprocal-rank fusion, which sums scores per id through one map from id to output row, and the
 * CRAG median cut, which takes its threshold from a sorted copy of the scores.
 */
#include "search/fusion.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace quivra::search {

core::CandidateSet rrf_fuse(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k) {
  core::CandidateSet out = core::candidate_set_with_capacity(first.size() + second.size());
  std::unordered_map<uint64_t, size_t> position;  // id -> its row in `out`
  position.reserve(first.size() + second.size());
  const float fk = static_cast<float>(k);
  for (const core::CandidateSet* list : {&first, &second}) {
    for (size_t r = 0; r < list->ids.size(); ++r) {
      // With k 60, rank 0 contributes 1/61 and rank 2 contributes 1/63.
      const float contribution = 1.0f / ((static_cast<float>(r) + fk) + 1.0f);
      const uint64_t id = list->ids[r];
      // The first appearance fixes the id's row, so later appearances only add to that row's
      // score.
      const auto [it, inserted] = position.try_emplace(id, out.size());
      if (inserted) {
        core::candidate_set_push(out, id, contribution);
      } else {
        out.scores[it->second] += contribution;
      }
    }
  }
  return out;
}

void crag_median_filter(core::CandidateSet& set) {
  const size_t n = set.size();
  if (n <= 1) return;
  std::vector<float> sorted = set.scores;
  // Ascending with NaN last: a total order, so the sort is well defined.
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  // Example: scores 1, 3, 2, NaN sort to 1, 2, 3, NaN; index 4 / 2 = 2 gives threshold 3, so only
  // the row scoring 3 is kept.
  const float threshold = sorted[n / 2];
  std::vector<size_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (set.scores[i] >= threshold) keep.push_back(i);
  }
  // A NaN threshold makes every comparison false, so nothing is kept and the list stays whole.
  if (keep.empty()) return;
  core::candidate_set_keep_positions(set, keep);
}

}  // namespace quivra::search
