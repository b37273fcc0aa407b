#include "search/retrieval_dag.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/coordinator.h"
#include "runtime/dense_routing.h"
#include "runtime/index_runtime.h"
#include "runtime/tier1_search.h"
#include "runtime/tier2_expand.h"
#include "search/fan_out.h"
#include "search/fusion.h"
#include "search/rescore.h"
#include "sparse/bm25.h"
#include "store/document_reads.h"
#include "store/engine_database.h"
#include "store/segment_search.h"
#include "store/table_paths.h"

namespace quivra::search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCragReason = "removed by CRAG median relevance filter";
constexpr std::string_view kTier2CutReason = "cut at tier2\u2192tier3 budget";

uint64_t elapsed_us(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

core::QueryTrace* enabled_trace(core::SearchRequest& request) {
  return request.trace && request.trace->enabled ? &*request.trace : nullptr;
}

uint32_t clamp_u32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

void cut_rows(core::CandidateSet& set, size_t n) {
  if (set.ids.size() > n) set.ids.resize(n);
  if (set.scores.size() > n) set.scores.resize(n);
}

// The live rows of a source that answers at most `want` rows, best first:
// fetch(k) first, then, while deleted rows took places that live rows could
// fill (fewer than k live rows, and the source answered all it was asked),
// fetch again asking for k plus the growing number of rows deleted ids may
// take. Each fetch answers a prefix-extension of the previous one, so the
// live rows are exactly the best live rows of the source. The rows are
// returned uncut. `cap` bounds what the source may be asked for.
template <typename Fetch>
core::Result<core::CandidateSet> fetch_live_rows(uint64_t k, const core::IdSet& deleted, uint64_t cap,
                                                 Fetch&& fetch) {
  uint64_t extra = 0;
  while (true) {
    const uint64_t want = std::min(cap, k + extra);
    ASSIGN_OR_RETURN(core::CandidateSet rows, fetch(want));
    if (deleted.empty()) return rows;
    const size_t answered = rows.size();
    core::candidate_set_exclude_ids(rows, deleted);
    if (rows.size() >= k || answered < want || want >= cap || extra >= deleted.size()) return rows;
    extra = std::min<uint64_t>(deleted.size(), std::max<uint64_t>({extra * 2, k, 16}));
  }
}

// Tier 1 with the deleted ids left out (see fetch_live_rows); the trace keeps
// the source lists of the last fetch only.
void run_tier1(const runtime::IndexRuntime& runtime, core::SearchRequest& request, const runtime::TierBudget& budget,
               const core::IdSet& deleted) {
  core::QueryTrace* trace = enabled_trace(request);
  const size_t bm25_mark = trace ? trace->record.tier1.bm25_candidates.size() : 0;
  const size_t dense_mark = trace ? trace->record.tier1.hnsw_candidates.size() : 0;
  auto fetch = [&](uint64_t want) -> core::Result<core::CandidateSet> {
    if (trace != nullptr) {
      trace->record.tier1.bm25_candidates.resize(bm25_mark);
      trace->record.tier1.hnsw_candidates.resize(dense_mark);
    }
    runtime::TierBudget asked = budget;
    asked.tier1 = clamp_u32(want);
    runtime::hybrid_search(runtime, request, asked);
    return std::move(request.results);
  };
  request.results = fetch_live_rows(budget.tier1, deleted, UINT32_MAX, fetch).value();
}

// Records a CRAG drop for every id of `before` that `after` no longer holds,
// in the order of `before`.
void record_crag_drops(core::QueryTrace& trace, const std::vector<uint64_t>& before,
                       const core::CandidateSet& after) {
  const std::unordered_set<uint64_t> kept(after.ids.begin(), after.ids.end());
  for (uint64_t id : before) {
    if (kept.count(id) == 0) core::trace_push_tier2_drop(trace, id, core::DropStage::CragFilter, std::string(kCragReason));
  }
}

void run_tier2(const runtime::IndexRuntime& runtime, core::SearchRequest& request, const runtime::TierBudget& budget,
               const core::IdSet& deleted, RetrievalStats& stats) {
  const core::CandidateSet tier1 = request.results;
  runtime::expand_and_filter_candidates(runtime, request, budget, &deleted);
  request.results = rrf_fuse(tier1, request.results, std::max<uint32_t>(request.rrf_k, 1));
  core::candidate_set_exclude_ids(request.results, deleted);
  core::QueryTrace* trace = enabled_trace(request);
  if (trace != nullptr) {
    for (size_t i = 0; i < request.results.size(); ++i) {
      core::trace_push_fused(*trace, request.results.ids[i], request.results.scores[i]);
    }
  }
  if (request.crag) {
    const std::vector<uint64_t> before = request.results.ids;
    crag_median_filter(request.results);
    if (trace != nullptr) record_crag_drops(*trace, before, request.results);
  }
  // The cut keeps the best fused rows, not the first ones.
  core::candidate_set_sort_by_score(request.results, true);
  stats.tier2 = clamp_u32(std::min<uint64_t>(request.results.size(), budget.tier2));
  cut_rows(request.results, stats.tier2);
}

enum class SegmentMode { Segment, Partition };

// One segment's BM25 hits (at most `hits`, deleted ids left out) from its
// side file; a missing file gives none. An error is written as a line and
// the segment contributes nothing.
core::CandidateSet search_one_segment(store::EngineDatabase& db, const TableSnapshot& table,
                                      const std::optional<std::string>& path, std::string_view query,
                                      uint64_t hits) {
  if (!path) return {};
  auto found =
      store::search_segment_bm25_cached(*path, query, hits, db.storage_cache.get(), db.fs(), &table.deleted());
  if (found.is_ok()) return std::move(found).value();
  std::fprintf(stderr, "quivra: segment BM25 failed at %s: %s\n", path->c_str(), found.message().c_str());
  return {};
}

std::vector<uint32_t> all_targets(uint32_t count) {
  std::vector<uint32_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

FanOutPlan fan_out_plan(const store::EngineDatabase& db, uint32_t threads) {
  FanOutPlan plan;
  plan.threads = threads;
  if (db.storage_cache) {
    plan.numa_node = db.storage_cache->numa_node();
    plan.prefetch = db.storage_cache->prefetch();
  }
  return plan;
}

// Replaces the results by a stage's merged list when it holds live rows.
void adopt_stage_rows(core::SearchRequest& request, core::CandidateSet merged, const core::IdSet& deleted,
                      uint32_t tier2) {
  core::candidate_set_exclude_ids(merged, deleted);
  if (merged.empty()) return;
  request.results = std::move(merged);
  truncate_ranked(request.results, tier2);
}

void run_segment_bm25(store::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
                      TableSnapshot& table, SegmentMode mode, RetrievalStats& stats) {
  const uint32_t partitions = table.partitions();
  const uint32_t workers = table.segment_workers();
  const bool parallel =
      request.distributed || (mode == SegmentMode::Segment && workers > 1 && partitions > 1);
  stats.segment_workers = partitions < 2 ? 1 : (parallel ? workers : 1);
  // 64-bit products: 2 x tier3 never wraps.
  const uint64_t hits = mode == SegmentMode::Segment
                            ? std::min<uint64_t>(budget.tier1, 2 * uint64_t{budget.tier3})
                            : uint64_t{budget.tier1};
  // Targets and the side file of each: in segment mode the segments the
  // query's terms select (every position when the selection fails), in
  // partition mode every partition.
  store::SegmentSearchPlan plan;
  bool planned = false;
  if (mode == SegmentMode::Segment && partitions >= 2) {
    auto selected = store::plan_segment_bm25_search(table.root(), table.table(), partitions, request.query,
                                                    db.storage_cache.get(), db.fs());
    if (selected.is_ok()) {
      plan = std::move(selected).value();
      planned = true;
    }
  }
  if (!planned) {
    plan.positions = all_targets(partitions);
    plan.paths.clear();
    for (uint32_t p : plan.positions) plan.paths.push_back(table.segment_bm25_path(p));
  }
  const std::vector<uint32_t>& targets = plan.positions;
  stats.segments_scanned = clamp_u32(targets.size());
  if (targets.empty()) return;

  const core::IdSet& deleted = table.deleted();
  if (request.distributed && db.cluster && mode == SegmentMode::Segment) {
    // Workers know nothing of deletes: ask for more rows while deleted ones
    // took places.
    auto merged = fetch_live_rows(hits, deleted, UINT32_MAX, [&](uint64_t want) {
      return cluster::cluster_segment_bm25_search(*db.cluster, table.table(), request.query, want, targets,
                                                  table.segment_count());
    });
    if (merged.is_error()) {
      std::fprintf(stderr, "quivra: distributed segment BM25 failed for table %s: %s\n", table.table().c_str(),
                   merged.message().c_str());
      return;
    }
    adopt_stage_rows(request, std::move(merged).value(), deleted, budget.tier2);
    return;
  }

  const std::string& query = request.query;
  const PartitionJob job = [&](uint32_t i) { return search_one_segment(db, table, plan.paths[i], query, hits); };
  core::CandidateSet merged =
      search_partitions(fan_out_plan(db, workers), clamp_u32(targets.size()), parallel, job);
  adopt_stage_rows(request, std::move(merged), deleted, budget.tier2);
}

void run_partition_dense(store::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
                         TableSnapshot& table, RetrievalStats& stats) {
  const uint32_t partitions = table.partitions();
  const uint32_t workers = table.segment_workers();
  stats.segments_scanned = partitions;
  stats.segment_workers = request.distributed && workers >= 2 && partitions >= 2 ? workers : 1;
  const core::IdSet& deleted = table.deleted();
  const std::vector<float>& vector = *request.query_vector;
  const runtime::IndexRuntime& runtime = db.runtime;
  const std::string& name = table.table();
  const PartitionJob job = [&](uint32_t partition) {
    return fetch_live_rows(budget.tier2, deleted, std::numeric_limits<uint64_t>::max(), [&](uint64_t want) {
             return core::Result<core::CandidateSet>(
                 runtime::search_partition_dense(runtime, name, partition, vector, want));
           })
        .value();
  };
  core::CandidateSet merged = search_partitions(fan_out_plan(db, workers), partitions, request.distributed, job);
  adopt_stage_rows(request, std::move(merged), deleted, budget.tier2);
}

bool memory_bm25_empty(const runtime::IndexRuntime& runtime, std::string_view table) {
  const runtime::TableCorpus* corpus = runtime::find_table_corpus(runtime, table);
  return corpus == nullptr || corpus->bm25.doc_count == 0;
}

void run_segment_stage(store::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
                       TableSnapshot& table, RetrievalStats& stats) {
  if (request.sparse) {
    // Lazy order: a table held in memory never has its segment files probed.
    if (table.segment_only() && table.has_segment_bm25()) {
      run_segment_bm25(db, request, budget, table, SegmentMode::Segment, stats);
      return;
    }
    if (!table.segment_only() && memory_bm25_empty(db.runtime, request.table) && table.has_segment_bm25()) {
      run_segment_bm25(db, request, budget, table, SegmentMode::Partition, stats);
      return;
    }
  }
  if (request.dense && request.query_vector && !request.query_vector->empty() && table.has_partition_graphs()) {
    run_partition_dense(db, request, budget, table, stats);
  }
}

void run_tier3(store::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
               TableSnapshot& table, RetrievalStats& stats) {
  const std::vector<uint64_t> before = request.results.ids;
  if (!db.root.empty()) {
    SegmentVectorSource segments;
    if (table.has_root()) {
      segments.has_quantized_vectors = [&table]() -> core::Result<bool> { return table.has_quantized_vectors(); };
      segments.load_vectors = [&](std::span<const uint64_t> ids) {
        return store::load_segment_vectors(table.root(), table.table(), ids, db.storage_cache.get(), db.fs());
      };
    }
    dense_rescore(request, budget, db.runtime, segments);
  }
  stats.tier3 = clamp_u32(std::min<uint64_t>(request.results.size(), budget.tier3));
  cut_rows(request.results, stats.tier3);
  if (core::QueryTrace* trace = enabled_trace(request)) {
    std::unordered_set<uint64_t> kept(request.results.ids.begin(), request.results.ids.end());
    for (uint64_t id : before) {
      // One record per id, also when the list held it twice.
      if (kept.insert(id).second) {
        core::trace_push_tier2_drop(*trace, id, core::DropStage::Tier2BudgetCut, std::string(kTier2CutReason));
      }
    }
  }
}

}  // namespace

core::Status check_bm25_params(const std::optional<core::Bm25Params>& params) {
  if (!params) return core::OkStatus();
  return sparse::check_bm25_params(params->k1, params->b);
}

core::Result<RetrievalStats> execute_retrieval_dag(store::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget) {
  RETURN_IF_ERROR(check_bm25_params(request.bm25_params));
  if (request.table.empty()) {
    TableSnapshot unbound = TableSnapshot::unbound();
    return execute_retrieval_dag(db, request, budget, unbound);
  }
  const core::Status guard = store::ensure_no_build_in_progress(db, request.table);
  if (guard.is_error()) {
    std::fprintf(stderr, "quivra: %s\n", guard.message().c_str());
    return RetrievalStats{};
  }
  ASSIGN_OR_RETURN(TableSnapshot table, TableSnapshot::read(db, request.table));
  return execute_retrieval_dag(db, request, budget, table);
}

core::Result<RetrievalStats> execute_retrieval_dag(store::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget, TableSnapshot& table) {
  RETURN_IF_ERROR(check_bm25_params(request.bm25_params));
  RetrievalStats stats;
  const bool bound = !request.table.empty();
  if (bound && request.hyde) {
    request.query = runtime::expand_query_by_feedback(db.runtime, request.table, request.query);
  }
  const core::IdSet& deleted = table.deleted();

  Clock::time_point start = Clock::now();
  run_tier1(db.runtime, request, budget, deleted);
  stats.tier1 = clamp_u32(std::min<uint64_t>(request.results.size(), budget.tier1));
  cut_rows(request.results, budget.tier1);
  if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier1.latency_us = elapsed_us(start);

  start = Clock::now();
  run_tier2(db.runtime, request, budget, deleted, stats);
  if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier2.latency_us = elapsed_us(start);

  if (bound && table.has_root()) run_segment_stage(db, request, budget, table, stats);

  start = Clock::now();
  run_tier3(db, request, budget, table, stats);
  if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier3.latency_us = elapsed_us(start);

  if (bound && table.has_root() && table.has_quantized_vectors()) stats.decompressions = stats.tier3;
  return stats;
}

}  // namespace quivra::search
