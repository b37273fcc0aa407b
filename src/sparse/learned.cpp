/*
 * Finds the top k documents by dot product between query weights and learned posting weights.
 * Query terms are matched to index term ids and filtered to non-zero weights with non-empty lists.
 * The filtered terms are capped at 256, and in seismic mode long lists are cut to their heaviest
 * 512 entries. Each term becomes a WandCursor with an upper bound from term_bound, and
 * wand_traverse scores the candidates into a TopKHeap that becomes the result.
 */
#include "sparse/learned.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "sparse/top_k.h"
#include "sparse/wand_internal.h"

namespace quivra::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 256;
constexpr size_t kSeismicListLength = 512;

struct ActiveTerm {
  const std::vector<LearnedPosting>* list;
  float weight;
};

// Weight order of the seismic cut: larger weight first, NaN after every
// number, equal weights by smaller document id.
bool heavier(const LearnedPosting& a, const LearnedPosting& b) {
  const bool a_nan = std::isnan(a.weight);
  const bool b_nan = std::isnan(b.weight);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.weight != b.weight) return a.weight > b.weight;
  return a.doc_id < b.doc_id;
}

// Upper bound of q x w over the list's weights, never below 0 (a term a
// document lacks contributes 0). NaN weights are passed over: their scores
// rank below every number, so no bound is needed for them.
float term_bound(const std::vector<LearnedPosting>& list, float q) {
  // A NaN query weight gets no finite bound, so the term can never be skipped.
  if (std::isnan(q)) return std::numeric_limits<float>::infinity();
  float high = 0.0f;
  float low = 0.0f;
  for (const LearnedPosting& p : list) {
    if (p.weight > high) high = p.weight;
    if (p.weight < low) low = p.weight;
  }
  // high and low start at 0, which keeps the bound at or above 0. The max of both products covers
  // negative query weights: with q = -2 and weights in [-3, 5], the bound is max(-10, 6) = 6.
  const float bound = std::max(q * high, q * low);
  // Also catches NaN, which comes from an infinite weight multiplied by 0.
  if (!(bound >= 0.0f)) return std::numeric_limits<float>::infinity();  // inf x 0
  return bound * detail::kBoundSlack;
}

}  // namespace

std::vector<LearnedQueryTerm> learned_sparse_query_terms(const LearnedSparseIndex& index,
                                                         const core::SparseQueryWeights& query) {
  std::vector<LearnedQueryTerm> terms;
  for (const auto& [term, weight] : query) {
    // Zero and negative zero are dropped, while NaN passes this test.
    if (weight == 0.0f) continue;
    auto it = index.term_ids.find(term);
    if (it != index.term_ids.end()) terms.push_back(LearnedQueryTerm{it->second, weight});
  }
  return terms;
}

core::CandidateSet learned_sparse_wand_search(const LearnedPostingMap& postings,
                                              std::span<const LearnedQueryTerm> terms, size_t k, bool seismic) {
  if (k == 0 || terms.empty()) return core::CandidateSet();
  std::vector<ActiveTerm> active;
  // The reserve is capped, so a huge term span does not allocate up front.
  active.reserve(std::min(terms.size(), size_t{4096}));
  for (const LearnedQueryTerm& t : terms) {
    if (t.weight == 0.0f) continue;
    auto it = postings.find(t.term_id);
    if (it == postings.end() || it->second.empty()) continue;
    active.push_back(ActiveTerm{&it->second, t.weight});
  }
  if (active.size() > kMaxQueryTerms) {
    std::stable_sort(active.begin(), active.end(), [](const ActiveTerm& a, const ActiveTerm& b) {
      const bool a_nan = std::isnan(a.weight);
      const bool b_nan = std::isnan(b.weight);
      if (a_nan != b_nan) return b_nan;
      // A stable sort keeps the query order among equal weights, and NaN weights go after every
      // number before the cut.
      return !a_nan && a.weight > b.weight;
    });
    active.resize(kMaxQueryTerms);
  }
  if (active.empty()) return core::CandidateSet();

  // Cut lists for this query, owned here.
  std::vector<std::unique_ptr<std::vector<LearnedPosting>>> cut_lists;
  if (seismic) {
    for (ActiveTerm& t : active) {
      if (t.list->size() <= kSeismicListLength) continue;
      // Works on a copy, so the index's list is unchanged. The unique_ptr keeps each cut vector at
      // a fixed address while cut_lists grows, because t.list points to it.
      auto cut = std::make_unique<std::vector<LearnedPosting>>(*t.list);
      // Moves the 512 heaviest entries by heavier into the front, unordered. The following sort
      // restores ascending document order, which the traversal requires.
      std::nth_element(cut->begin(), cut->begin() + (kSeismicListLength - 1), cut->end(), heavier);
      cut->resize(kSeismicListLength);
      std::sort(cut->begin(), cut->end(),
                [](const LearnedPosting& a, const LearnedPosting& b) { return a.doc_id < b.doc_id; });
      t.list = cut.get();
      cut_lists.push_back(std::move(cut));
    }
  }

  using Cursor = detail::WandCursor<LearnedPosting>;
  std::vector<Cursor> cursors(active.size());
  // Points into cursors, which is sized once and never reallocated, so these pointers stay valid.
  std::vector<Cursor*> order(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    Cursor& c = cursors[i];
    c.entries = active[i].list->data();
    c.size = active[i].list->size();
    c.weight = active[i].weight;
    c.bound = term_bound(*active[i].list, c.weight);
    c.rank = static_cast<uint32_t>(i);
    order[i] = &c;
  }
  TopKHeap heap(k);
  detail::wand_traverse(order.data(), order.size(), heap, [](uint64_t, Cursor* const* at_doc, size_t m) {
    float score = 0.0f;
    // Sums query weight times each matching cursor's weight at its current position, over the m
    // cursors positioned at this document.
    for (size_t i = 0; i < m; ++i) score += at_doc[i]->weight * at_doc[i]->entries[at_doc[i]->pos].weight;
    return score;
  });
  return top_k_into_candidates(std::move(heap));
}

core::CandidateSet learned_sparse_search(const LearnedSparseIndex& index, const core::SparseQueryWeights& query,
                                         size_t k, bool seismic) {
  // Returns before building the term list, because k = 0 yields no rows.
  if (k == 0) return core::CandidateSet();
  const std::vector<LearnedQueryTerm> terms = learned_sparse_query_terms(index, query);
  return learned_sparse_wand_search(index.postings, terms, k, seismic);
}

}  // namespace quivra::sparse
