// The records a table search passes between the binding, the search entry,
// the retrieval executor, the facet counts and the SQL result records: the
// arguments of a search, the counters of a retrieval, the facet counts and
// the answer. The candidate budget of each tier is runtime::TierBudget. Plain
// values, copied or moved between stages; none is persisted.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "core/search_request.h"
#include "runtime/dense_route.h"
#include "runtime/tier_budget.h"

namespace quivra::search {

// What an absent option of TableSearchOptions means.
inline constexpr uint32_t kDefaultTopK = 20;
inline constexpr uint32_t kDefaultOffset = 0;
inline constexpr uint32_t kDefaultExpandDepth = 2;
inline constexpr uint64_t kDefaultFacetTopN = 20;
inline constexpr uint32_t kDefaultSnippetLen = 160;  // used when snippet_len is 0

// The arguments of one table search.
struct TableSearchOptions {
  std::string table;
  std::string query;
  std::optional<uint32_t> top_k;            // page size; absent: kDefaultTopK
  std::optional<uint32_t> offset;           // page start; absent: 0
  std::optional<std::string> strategy;      // strategy word; absent: none
  bool explain = false;                     // build the explain text and the provenance trace
  std::optional<bool> graph_expand;         // tier-2 graph expansion when true
  std::optional<uint32_t> depth;            // graph-expansion hops; absent: kDefaultExpandDepth
  std::optional<std::vector<float>> query_vector;
  std::vector<std::string> facets;          // metadata fields to count; empty: no facets
  std::optional<uint64_t> facet_top_n;      // values kept per facet field; absent: kDefaultFacetTopN
  std::optional<core::SparseQueryWeights> sparse;  // learned-sparse query weights
  std::optional<core::Bm25Params> bm25_params;     // k1 and b, both or neither
  core::BoostMap boosts;                    // BOOST factor per metadata field; empty: no BOOST
  std::optional<core::DecaySpec> decay;     // DECAY field and half-life in days
  bool highlight = false;                   // build snippets for the page
  uint32_t snippet_len = 0;                 // window in bytes; 0: kDefaultSnippetLen

  friend bool operator==(const TableSearchOptions&, const TableSearchOptions&) = default;
};

// The counters of one retrieval; all start at 0.
struct RetrievalStats {
  uint32_t tier1 = 0;             // tier-1 candidates after deleted ids, before the tier-1 cut (at most its budget)
  uint32_t tier2 = 0;             // candidates kept by the tier-2 cut
  uint32_t tier3 = 0;             // candidates kept by the final cut
  uint32_t decompressions = 0;    // tier3 when the table has quantised segment vectors, else 0
  uint32_t segments_scanned = 0;  // partitions or segments searched by the segment stage; 0 when none ran
  uint32_t segment_workers = 0;   // threads of that stage (1 when sequential); 0 when none ran
  // The dense route that answered: the partition stage's when it ran, the
  // segment files' for a table searched over them, else tier 1's dense
  // source; none when the search had no dense part.
  runtime::DenseRoute dense_route;

  friend bool operator==(const RetrievalStats&, const RetrievalStats&) = default;
};

// The counts of one facet field: (value, count) pairs in output order.
struct FacetCounts {
  std::string field;
  core::FacetValueCounts counts;

  friend bool operator==(const FacetCounts&, const FacetCounts&) = default;
};

// The answer of a table search.
struct TableSearchResult {
  core::CandidateSet results;                       // rows [offset, offset + top_k) of the final list
  std::vector<FacetCounts> facets;                  // one per requested field
  std::vector<std::string> snippets;                // one per page row with highlight, else empty
  std::optional<std::string> explain;               // the explain line, only with explain
  std::optional<std::string> strategy;              // the effective strategy, when there was one
  std::optional<core::ProvenanceRecord> provenance;  // the finished trace, only with explain
  RetrievalStats stats;

  friend bool operator==(const TableSearchResult&, const TableSearchResult&) = default;
};

}  // namespace quivra::search
