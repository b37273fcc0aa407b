// The two list operations of tier 2: reciprocal-rank fusion of the tier-1
// list with the tier-2 list, and the CRAG filter that keeps the candidates
// scoring at least the median.
//
// Thread-safety: pure functions over values the caller owns.
#pragma once

#include <cstdint>

#include "core/candidate.h"

namespace quivra::search {

// Fuses two ranked lists by position only (their scores are ignored). The row
// at 0-based position r of either list contributes 1 / ((f32(r) + f32(k)) + 1)
// in f32 to its id; positions restart at 0 in the second list; contributions
// are added in list order (first list, then second), so an id in both lists,
// or twice in one list, gets the sum. The result is NOT sorted: ids stand in
// the order of their first appearance (every id of `first` in order, then the
// ids only `second` holds).
// REQUIRES: k >= 1 (callers pass the request's rrf_k with 0 replaced by 1).
core::CandidateSet rrf_fuse(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k);

// Keeps the rows whose score is at least the median, in their order. With n
// rows (n >= 2) the threshold is element n / 2 of the scores sorted ascending
// (NaN after every number), the upper middle for an even count. A NaN score
// is never kept. When no row would be kept (a NaN threshold), or with at most
// one row, the list is left as it is.
void crag_median_filter(core::CandidateSet& set);

}  // namespace quivra::search
