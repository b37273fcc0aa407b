/*
 * Implements the ordered weight map behind sparse weights and boosts, and the trace helpers a
 * search calls as it runs. Each trace_push and trace_set helper checks enabled and otherwise does
 * nothing, so callers may call them unconditionally. trace_finish then hands back the collected
 * record.
 */
#include "core/search_request.h"

namespace quivra::core {

void TextWeightMap::set(std::string key, float weight) {
  // A linear scan finds an existing key, so a repeated set keeps its first position and changes
  // only the weight.
  for (auto& [k, w] : entries_) {
    if (k == key) {
      w = weight;
      return;
    }
  }
  entries_.emplace_back(std::move(key), weight);
}

const float* TextWeightMap::find(std::string_view key) const {
  for (const auto& [k, w] : entries_) {
    if (k == key) return &w;
  }
  return nullptr;
}

// The enum's value indexes the name table directly.
std::string_view drop_stage_name(DropStage stage) { return kDropStageNames[static_cast<size_t>(stage)]; }

SearchRequest new_search_request() { return SearchRequest(); }

void trace_push_tier1_bm25(QueryTrace& trace, uint64_t id, float score) {
  if (trace.enabled) trace.record.tier1.bm25_candidates.push_back({id, score});
}

void trace_push_tier1_dense(QueryTrace& trace, uint64_t id, float score) {
  if (trace.enabled) trace.record.tier1.hnsw_candidates.push_back({id, score});
}

void trace_push_tier1_drop(QueryTrace& trace, uint64_t id, std::string reason) {
  if (trace.enabled) {
    trace.record.tier1.drops.push_back({id, DropStage::Tier1BudgetCut, std::move(reason)});
  }
}

void trace_push_fused(QueryTrace& trace, uint64_t id, float score) {
  if (trace.enabled) trace.record.tier2.rrf_merged.push_back({id, score});
}

void trace_push_tier2_drop(QueryTrace& trace, uint64_t id, DropStage stage, std::string reason) {
  if (trace.enabled) trace.record.tier2.drops.push_back({id, stage, std::move(reason)});
}

void trace_set_score_breakdown(QueryTrace& trace, std::vector<ScoreBreakdown> breakdown) {
  if (trace.enabled) trace.record.score_breakdown = std::move(breakdown);
}

void trace_set_final_ids(QueryTrace& trace, std::span<const uint64_t> ids) {
  if (trace.enabled) trace.record.final_ids.assign(ids.begin(), ids.end());
}

std::optional<ProvenanceRecord> trace_finish(QueryTrace&& trace) {
  if (!trace.enabled) return std::nullopt;
  // The record is moved out, which leaves the consumed trace's record in a moved-from state.
  return std::move(trace.record);
}

}  // namespace quivra::core
