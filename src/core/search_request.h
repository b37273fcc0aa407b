// SearchRequest: one retrieval request as it travels through the tiered
// search, and QueryTrace, the optional recorder that collects the provenance
// trace (ProvenanceRecord) of a search that explains itself.
//
// Thread-safety: plain values; a request belongs to the one search using it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/candidate.h"

namespace quivra::core {

// A map from text to an f32 weight that remembers insertion order and holds
// each key once (a later set of the same key replaces the value in place).
// Iteration follows insertion order, so every computation over it is
// deterministic across processes.
class TextWeightMap {
 public:
  using Entry = std::pair<std::string, float>;

  void set(std::string key, float weight);
  // The weight of `key`, or nullptr.
  const float* find(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  friend bool operator==(const TextWeightMap&, const TextWeightMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// Learned-sparse query weights: term -> weight, in the query's order.
using SparseQueryWeights = TextWeightMap;
// BOOST factors: metadata field name -> factor, in the order given.
using BoostMap = TextWeightMap;

struct ScoredDoc {
  uint64_t id = 0;
  float score = 0.0f;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

// Serialised by name; the values are stable.
enum class DropStage : uint8_t {
  MetadataFilter = 0,  // "metadata_filter"
  Tier1BudgetCut = 1,  // "tier1_budget_cut"
  Tier2BudgetCut = 2,  // "tier2_budget_cut"
  CragFilter = 3,      // "crag_filter"
  Tier3BudgetCut = 4,  // "tier3_budget_cut"
};
// The names, indexed by the stage's value: the one table its JSON forms use.
inline constexpr std::array<std::string_view, 5> kDropStageNames = {
    "metadata_filter", "tier1_budget_cut", "tier2_budget_cut", "crag_filter", "tier3_budget_cut"};
std::string_view drop_stage_name(DropStage stage);

struct DropRecord {
  uint64_t id = 0;
  DropStage stage = DropStage::MetadataFilter;
  std::string reason;
  friend bool operator==(const DropRecord&, const DropRecord&) = default;
};

// One returned document's re-scoring: final_score = (base x boost) x decay.
struct ScoreBreakdown {
  uint64_t id = 0;
  float base = 0.0f;
  float boost = 1.0f;
  float decay = 1.0f;
  float final_score = 0.0f;
  friend bool operator==(const ScoreBreakdown&, const ScoreBreakdown&) = default;
};

struct TierTrace {
  std::vector<ScoredDoc> bm25_candidates;
  std::vector<ScoredDoc> hnsw_candidates;
  std::vector<ScoredDoc> rrf_merged;
  std::vector<DropRecord> drops;
  uint64_t latency_us = 0;
  friend bool operator==(const TierTrace&, const TierTrace&) = default;
};

// Facet counts of one field: (value, count) pairs.
using FacetValueCounts = std::vector<std::pair<std::string, uint64_t>>;

// The provenance trace of one search. Field order is the key order of its
// JSON forms.
struct ProvenanceRecord {
  std::string query;
  std::optional<std::string> strategy;
  TierTrace tier1;
  TierTrace tier2;
  TierTrace tier3;
  std::vector<uint64_t> final_ids;
  double total_latency_ms = 0.0;
  std::vector<std::pair<std::string, FacetValueCounts>> facets;
  std::vector<ScoreBreakdown> score_breakdown;
  friend bool operator==(const ProvenanceRecord&, const ProvenanceRecord&) = default;
};

// The recorder. When `enabled` is false every operation drops what it is
// given and records nothing.
struct QueryTrace {
  ProvenanceRecord record;
  bool enabled = false;
};

struct Bm25Params {
  float k1 = 1.2f;
  float b = 0.75f;
  friend bool operator==(const Bm25Params&, const Bm25Params&) = default;
};

struct DecaySpec {
  std::string field;
  float half_life = 0.0f;
  friend bool operator==(const DecaySpec&, const DecaySpec&) = default;
};

struct SearchRequest {
  CandidateSet results;                     // working candidate list
  std::string query;
  std::string table;                        // empty: bound to no table
  std::string method = "bm25";              // "seismic"/"splade": learned sparse
  std::optional<std::vector<float>> query_vector;
  std::optional<DecaySpec> decay;
  std::optional<QueryTrace> trace;          // present only when explaining
  BoostMap boosts;
  std::optional<SparseQueryWeights> sparse_query;
  std::optional<Bm25Params> bm25_params;    // absent: k1 1.2, b 0.75
  uint32_t expand_hops = 0;                 // 0 is used as 1
  uint32_t rrf_k = 60;                      // 0 is used as 1
  bool hyde = false;
  bool crag = false;
  bool graph_expand = false;
  bool sparse = true;
  bool dense = true;
  bool diskann = false;                     // checked before ivf
  bool ivf = false;
  bool distributed = false;
};

SearchRequest new_search_request();

void trace_push_tier1_bm25(QueryTrace& trace, uint64_t id, float score);
void trace_push_tier1_dense(QueryTrace& trace, uint64_t id, float score);
// Always recorded with the stage tier1_budget_cut.
void trace_push_tier1_drop(QueryTrace& trace, uint64_t id, std::string reason);
void trace_push_fused(QueryTrace& trace, uint64_t id, float score);
void trace_push_tier2_drop(QueryTrace& trace, uint64_t id, DropStage stage, std::string reason);
// Replaces the whole list.
void trace_set_score_breakdown(QueryTrace& trace, std::vector<ScoreBreakdown> breakdown);
// Replaces final_ids with a copy of `ids`.
void trace_set_final_ids(QueryTrace& trace, std::span<const uint64_t> ids);
// Consumes the trace: the record when enabled, none otherwise.
std::optional<ProvenanceRecord> trace_finish(QueryTrace&& trace);

}  // namespace quivra::core
