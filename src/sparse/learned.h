// Learned-sparse search: the best k documents of a LearnedSparseIndex for a
// query's term weights, scored by the dot product sum over shared terms of
// query weight x document weight, found by a WAND document-at-a-time
// traversal. Two modes: "splade" reads the full posting lists; "seismic"
// first cuts every list longer than 512 entries to its 512 largest weights.
//
// Thread-safety: read-only over the index; any number of searches may run at
// once while nothing changes the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "core/search_request.h"
#include "sparse/learned_sparse.h"

namespace quivra::sparse {

struct LearnedQueryTerm {
  uint32_t term_id = 0;
  float weight = 0.0f;
  friend bool operator==(const LearnedQueryTerm&, const LearnedQueryTerm&) = default;
};

// The query's non-zero weights of terms the index knows, in the query's
// order; unknown terms and zero weights are dropped.
std::vector<LearnedQueryTerm> learned_sparse_query_terms(const LearnedSparseIndex& index,
                                                         const core::SparseQueryWeights& query);

// The search over `postings` for `terms`:
//  - terms with weight 0 or without postings take no part; of more than 256
//    terms only the 256 with the largest weights are used (stable by weight
//    descending; a NaN weight sorts after every number);
//  - seismic: a list of more than 512 entries is replaced, for this query, by
//    its 512 entries of largest weight (equal weights: smaller document id
//    first; NaN weights rank below every number), in document order;
//  - a document's score is the sum of query weight x document weight over its
//    terms, in the order of `terms` (by the weight order above when capped);
//  - result: at most k rows, score descending, equal scores by smaller id,
//    NaN scores after all others.
// With finite weights of any sign the traversal's bounds hold, so "splade"
// returns exactly the k best documents; "seismic" the k best of what the cut
// lists hold.
// REQUIRES: every list of `postings` in ascending document order.
core::CandidateSet learned_sparse_wand_search(const LearnedPostingMap& postings,
                                              std::span<const LearnedQueryTerm> terms, size_t k, bool seismic);

// learned_sparse_wand_search over the index's postings with the query's terms.
core::CandidateSet learned_sparse_search(const LearnedSparseIndex& index, const core::SparseQueryWeights& query,
                                         size_t k, bool seismic);

}  // namespace quivra::sparse
