/*
 * Turns the tier-1 candidates into the tier-2 list. acorn_filter_candidates keeps the candidates
 * that pass the query's key-value word, or, when there is none, those with a positive score. When
 * graph expansion is asked for and room is left, expand_candidates_by_graph then appends the
 * candidates followed by their document-graph neighbours, which corpus_graph_neighbours finds by a
 * breadth-first walk. The list is capped at budget.tier2 and replaces request.results.
 */
#include "runtime/tier2_expand.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "runtime/query_words.h"

namespace quivra::runtime {
namespace {

// Rows of a candidate set that have both an id and a score.
size_t row_count(const core::CandidateSet& set) { return std::min(set.ids.size(), set.scores.size()); }

core::CandidateSet copy_rows(const core::CandidateSet& set) {
  const size_t n = row_count(set);
  core::CandidateSet out = core::candidate_set_with_capacity(n);
  for (size_t i = 0; i < n; ++i) core::candidate_set_push(out, set.ids[i], set.scores[i]);
  return out;
}

void fill(core::CandidateSet& out, const core::CandidateSet& source, size_t k) {
  const size_t n = row_count(source);
  for (size_t i = 0; i < n && out.size() < k; ++i) {
    core::candidate_set_push(out, source.ids[i], source.scores[i]);
  }
}

}  // namespace

void expand_and_filter_candidates(const TableCorpus* corpus, core::SearchRequest& request, const TierBudget& budget,
                                  const core::IdSet* excluded) {
  // A request without a table leaves its results as they are.
  if (request.table.empty()) return;
  const size_t k2 = budget.tier2;
  core::CandidateSet out = acorn_filter_candidates(corpus, request, request.query, k2);
  // A full filter list leaves no room for expansion rows, so none are built.
  if (request.graph_expand && out.size() < k2) {
    const core::CandidateSet expansion =
        expand_candidates_by_graph(corpus, request, std::max<uint32_t>(request.expand_hops, 1), excluded);
    fill(out, expansion, k2);
  }
  request.results = std::move(out);
}

core::CandidateSet expand_candidates_by_graph(const TableCorpus* corpus, const core::SearchRequest& request,
                                              uint32_t hops, const core::IdSet* excluded) {
  // The expansion list begins with the seed rows themselves, so its fill appends the tier-1
  // candidates before any neighbour.
  core::CandidateSet out = copy_rows(request.results);
  if (corpus == nullptr) return out;
  const size_t seeds = row_count(request.results);
  // Once the cap is reached later seeds could add nothing, so they are not walked.
  for (size_t i = 0; i < seeds && out.size() < kGraphExpansionCap; ++i) {
    fill(out,
         corpus_graph_neighbours(*corpus, request.results.ids[i], hops, kGraphExpansionCap - out.size(),
                                 excluded),
         kGraphExpansionCap);
  }
  return out;
}

core::CandidateSet corpus_graph_neighbours(const TableCorpus& corpus, uint64_t seed, uint32_t hops, size_t limit,
                                           const core::IdSet* excluded) {
  core::CandidateSet out;
  if (limit == 0) return out;
  // The seed is marked visited up front, so it is never listed as its own neighbour.
  std::unordered_set<uint64_t> visited{seed};  // membership only
  std::vector<uint64_t> frontier{seed};
  std::vector<uint64_t> next;
  // Example with only the edges corpus_store_document adds: seed 5 with two hops lists 4 and 6 on
  // the first step, then 3 from 4 and 7 from 6, giving 4, 6, 3, 7.
  for (uint32_t step = 0; step < hops && !frontier.empty(); ++step) {
    next.clear();
    for (uint64_t q : frontier) {
      for (uint64_t neighbour : corpus.doc_graph_edges.neighbours(q)) {
        if (!visited.insert(neighbour).second) continue;
        next.push_back(neighbour);
        // An excluded id still joins the next frontier, so the walk passes through it to the ids
        // beyond without listing it.
        if (excluded != nullptr && excluded->count(neighbour) != 0) continue;
        core::candidate_set_push(out, neighbour, kGraphNeighbourScore);
        if (out.size() >= limit) return out;
      }
    }
    frontier.swap(next);
  }
  return out;
}

core::CandidateSet acorn_filter_candidates(const TableCorpus* corpus, const core::SearchRequest& request,
                                           std::string_view query, size_t k2) {
  const core::CandidateSet& candidates = request.results;
  const size_t n = row_count(candidates);
  core::CandidateSet out = core::candidate_set_with_capacity(std::min(n, k2));
  const std::optional<KeyValuePredicate> predicate = split_key_value_predicate(query);
  // Without a corpus no metadata can be read, so nothing passes, even when there is no key-value
  // word.
  if (corpus == nullptr) return out;
  for (size_t i = 0; i < n && out.size() < k2; ++i) {
    const uint64_t id = candidates.ids[i];
    const float score = candidates.scores[i];
    bool keep = false;
    if (!predicate.has_value()) {
      // Without a key-value word only positive scores pass, so zero-scored rows drop out.
      keep = score > 0.0f;
    } else {
      // With a key-value word the score is ignored and only the document's exact metadata value
      // decides.
      keep = corpus->documents.metadata_value(id, predicate->key) == std::string_view(predicate->value);
    }
    if (keep) core::candidate_set_push(out, id, score);
  }
  return out;
}

}  // namespace quivra::runtime
