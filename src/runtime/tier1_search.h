// Tier 1 of a table search: the wide first list of candidates, gathered from
// four independent sources over the table's corpus and concatenated without
// fusion or de-duplication, plus the two query set-up operations that live
// beside it (the hashed query embedding and the pseudo-relevance-feedback
// expansion).
//
// Sources, in order, each asked for k rows and appended while the output
// holds fewer than k (k = budget.tier1):
//  1. sparse (flag `sparse`): learned sparse when `method` is exactly
//     "seismic" or "splade", `sparse_query` has an entry and the corpus's
//     learned-sparse index holds documents; BM25 otherwise;
//  2. dense (flag `dense`, non-empty `query_vector`): the diskann route when
//     `diskann` is set, else the corpus's dense routing (dense_routing.h),
//     either leaving out the deleted ids given;
//  3. exact metadata match for the query's key-value word;
//  4. metadata key match for the query's first tag word.
// Sources 1 and 2 are recorded in the request's trace (every row of their
// lists, before the cut); 3 and 4 are not.
//
// Thread-safety: read-only over the corpus; runs on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate.h"
#include "core/search_request.h"
#include "runtime/deleted_rows.h"
#include "runtime/table_corpus.h"
#include "runtime/tier_budget.h"

namespace quivra::runtime {

// Dense rows a table keeps outside its corpus (the segment files of a
// segment-only table), asked for at most k rows: the k best in the dense
// score order, no deleted id among them.
using StoredDenseRows = std::function<core::CandidateSet(size_t k)>;

// Replaces request.results by the tier-1 candidates (at most budget.tier1
// rows) from `corpus`, the corpus of request.table (nullptr when the table
// has none); the earlier results are dropped unread. An empty request.table,
// no corpus or a corpus without documents gives an empty list and leaves
// the trace untouched, unless `stored` is given: the dense source (when the
// request asks for it) then also takes the stored rows, merged with the
// corpus's own in the dense score order (the corpus's first among equal
// scores), each id once, first k; with no corpus documents it is the only
// source. `dense_rows`, when given, receives the dense source's whole list
// (best first, before the fill; empty when the source does not run). The
// corpus's dense rows hold no id that `deleted` holds (the other sources may
// list such ids).
void hybrid_search(const TableCorpus* corpus, core::SearchRequest& request, const TierBudget& budget,
                   const StoredDenseRows* stored = nullptr, core::CandidateSet* dense_rows = nullptr,
                   const DeletedIds& deleted = nullptr);

// How many rows hybrid_search(corpus, request, budget) with no stored rows
// answers, told without walking a graph, when its dense source is one graph's
// walk (dense_route_walk_graph), that graph's ids are known to ascend and no
// other source can answer a row (the sparse flag off, no key-value or tag
// word); the rows are then that walk's first rows, each id once. None
// otherwise, and whenever the request carries a trace.
std::optional<size_t> hybrid_search_walk_rows(const TableCorpus* corpus, const core::SearchRequest& request,
                                              const TierBudget& budget);

// The documents whose metadata maps the key of the query's key-value word to
// exactly its value, score 1.0, at most k, ascending id; empty without a
// key-value word or without a corpus (nullptr).
core::CandidateSet search_metadata_token(const TableCorpus* corpus, std::string_view query, size_t k);

// Walks the documents in ascending id, stopping once k rows are held, and
// keeps (id, 1.0) for each whose metadata maps `key` to exactly `value`.
core::CandidateSet corpus_search_metadata_equals(const TableCorpus& corpus, std::string_view key,
                                                 std::string_view value, size_t k);

// The same walk keeping the documents whose metadata has `tag` as a key,
// whatever its value; empty without a corpus.
core::CandidateSet search_tag(const TableCorpus* corpus, std::string_view tag, size_t k);

// The feature-hashed embedding of `text`, d values: each token (tokenizer
// tokens, repeats counted, n of them) adds 1/sqrt(n) at position
// SipHash-1-3(key 0, 0; token bytes then 0xFF) mod d; the vector is then
// divided by its Euclidean norm when that exceeds 1e-8. d zeros for a text
// without tokens; empty for d = 0. All arithmetic in f32.
std::vector<float> hash_embed_text(std::string_view text, size_t d);

// The query's tokens (repeats kept) followed by the tokens of more than 3
// bytes of the texts of its top 3 BM25 hits (k1 1.2, b 0.75), in hit and text
// order, each appended only when not yet among the words; joined by single
// spaces. No corpus gives the query unchanged.
std::string expand_query_by_feedback(const TableCorpus* corpus, std::string_view query);

}  // namespace quivra::runtime
