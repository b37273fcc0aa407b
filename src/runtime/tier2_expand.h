// Tier 2 of a table search, over the tier-1 candidates held in the request's
// results: a filter list (the candidates that pass the query's key-value
// predicate, or without one the candidates with a positive score) followed,
// when the request asks for graph expansion, by an expansion list (every
// candidate, then its document-graph neighbours scored 0.4). The two lists are
// concatenated up to budget.tier2; nothing is de-duplicated.
//
// Thread-safety: read-only over the corpus; runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/candidate.h"
#include "core/search_request.h"
#include "runtime/table_corpus.h"
#include "runtime/tier_budget.h"

namespace quivra::runtime {

// Score of every document reached by the graph walk.
inline constexpr float kGraphNeighbourScore = 0.4f;
// The expansion list stops taking neighbours at this many rows.
inline constexpr size_t kGraphExpansionCap = 256;

// Replaces request.results by the tier-2 list: the filter list
// (acorn_filter_candidates with the request's query and budget.tier2), then,
// when request.graph_expand is set and the filter list holds fewer than
// budget.tier2 rows, the expansion list (expand_candidates_by_graph with
// expand_hops, 0 used as 1), appended while fewer than budget.tier2 rows are
// held. Neighbours whose ids are in `excluded` (the table's deleted ids) are
// never taken. `corpus` is the corpus of request.table (nullptr when the
// table has none). Does nothing when request.table is empty.
void expand_and_filter_candidates(const TableCorpus* corpus, core::SearchRequest& request, const TierBudget& budget,
                                  const core::IdSet* excluded = nullptr);

// A copy of all of request.results, then for each candidate in order its
// corpus_graph_neighbours appended while fewer than 256 rows are held (each
// walk stops once it found the rows still free, so a huge hop count never
// walks a whole chain first). Without a corpus: a copy of the candidates only.
core::CandidateSet expand_candidates_by_graph(const TableCorpus* corpus, const core::SearchRequest& request,
                                              uint32_t hops, const core::IdSet* excluded = nullptr);

// The documents reached from `seed` within `hops` steps of the document graph
// (read as undirected), breadth first, each once, the seed excluded, score
// 0.4, stopping as soon as `limit` rows are held. Within one step the
// frontier is taken in order and each id's neighbours in edge-list order.
// Ids in `excluded` are walked through but not returned.
core::CandidateSet corpus_graph_neighbours(const TableCorpus& corpus, uint64_t seed, uint32_t hops,
                                           size_t limit = SIZE_MAX, const core::IdSet* excluded = nullptr);

// At most k2 candidates of request.results, in order with their scores: with
// a key-value predicate in `query` those whose document maps the key to
// exactly the value (candidates without a document are dropped); without one
// those with a score above 0 (NaN is not). Empty without a corpus.
core::CandidateSet acorn_filter_candidates(const TableCorpus* corpus, const core::SearchRequest& request,
                                           std::string_view query, size_t k2);

}  // namespace quivra::runtime
