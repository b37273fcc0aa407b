#include "search/retrieval_dag.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/coordinator.h"
#include "core/logger.h"
#include "runtime/dense_route.h"
#include "runtime/dense_routing.h"
#include "runtime/table_corpus.h"
#include "runtime/query_words.h"
#include "runtime/tier1_search.h"
#include "runtime/tier2_expand.h"
#include "search/fan_out.h"
#include "search/fusion.h"
#include "search/rescore.h"
#include "sparse/bm25.h"
#include "sparse/tokenizer.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/segment_dense.h"
#include "db/segment_search.h"
#include "db/table_paths.h"

namespace quivra::search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCragReason = "removed by CRAG median relevance filter";
constexpr std::string_view kTier2CutReason = "cut at tier2\u2192tier3 budget";

uint64_t elapsed_us(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

bool trace_enabled(const core::SearchRequest& request) { return request.trace && request.trace->enabled; }

core::QueryTrace* enabled_trace(core::SearchRequest& request) {
  return trace_enabled(request) ? &*request.trace : nullptr;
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

// The largest k1 for which every BM25 score of a matching document is a
// positive finite number (no overflow to infinity or NaN, no underflow to 0).
constexpr float kPositiveScoreMaxK1 = 1000.0f;
// The BM25 search ranks by at most this many distinct query terms (those of
// the highest idf), so a longer query may not use its widest posting list.
constexpr size_t kBm25QueryTermCap = 32;

// The number of distinct live documents (ids outside `deleted`) the posting
// lists hold together, counted up to `cap`: `cap` once there are that many.
// None when it cannot be told by a walk in id order (several lists, or one
// shorter than `cap` plus the deleted ids, not known to be in id order).
// Each list names a document once.
std::optional<uint64_t> live_documents(const std::vector<const sparse::Bm25PostingList*>& lists,
                                       bool sorted, const core::IdSet& deleted, uint64_t cap) {
  uint64_t longest = 0;
  for (const auto* list : lists) longest = std::max<uint64_t>(longest, list->size());
  // Deleted ids take at most deleted.size() of the longest list's documents.
  if (longest >= cap + deleted.size()) return cap;
  if (lists.empty()) return 0;
  if (!sorted) return std::nullopt;
  const auto live = [&](uint64_t id) { return deleted.empty() || deleted.count(id) == 0; };
  uint64_t count = 0;
  if (lists.size() == 1) {
    for (const sparse::Bm25Posting& p : *lists[0]) {
      if (live(p.doc_id) && ++count >= cap) return cap;
    }
    return count;
  }
  // A merge in id order: each step takes the smallest head, passing it in
  // every list that holds it.
  std::vector<size_t> next(lists.size(), 0);
  while (true) {
    uint64_t low = std::numeric_limits<uint64_t>::max();
    bool any = false;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (next[l] < lists[l]->size()) {
        low = std::min<uint64_t>(low, (*lists[l])[next[l]].doc_id);
        any = true;
      }
    }
    if (!any) return count;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (next[l] < lists[l]->size() && (*lists[l])[next[l]].doc_id == low) ++next[l];
    }
    if (live(low) && ++count >= cap) return cap;
  }
}

// A BM25-only search that ranks fewer tier-1 rows than its budget: the rows
// to rank and the exact tier-1 and tier-2 counters of the full search.
struct Bm25OnlyDepth {
  uint32_t depth = 0;
  uint32_t tier1 = 0;
  uint32_t tier2 = 0;
};

// How many tier-1 rows a request can use, when that is fewer than the
// budget's tier1: min(tier2, tier3) for a BM25-only search (the BM25 source
// alone, no query vector, no metadata words, BM25 rather than learned
// weights) with no graph expansion, no CRAG and no trace. There every BM25
// score of a matching document is positive and the source answers the best
// min(L, tier1) of the L live matching documents, so the filter list is the
// first tier2 rows of tier 1, fusion scores row r at 2 / (r + k + 1) and any
// later row at most 1 / (r + k + 1), and the tier-2 cut keeps exactly the
// first min(L, tier2) rows in their order, whatever tier 1 holds below them.
// Nothing re-scores them (no query vector), so the final cut keeps the first
// tier3 of them, or a segment stage replaces them all: ranking only the rows
// both cuts keep answers the same list. The counters are those of the full
// search: tier 1 held min(L, tier1) rows and the tier-2 cut kept
// min(L, tier2), L counted from the query terms' posting lists (up to
// tier1). None: tier 1 ranks its whole budget.
std::optional<Bm25OnlyDepth> bm25_only_tier1_depth(const runtime::TableCorpus* corpus,
                                                   const core::SearchRequest& request,
                                                   const runtime::TierBudget& budget, const core::IdSet& deleted) {
  if (budget.tier2 >= budget.tier1 || request.trace.has_value() || !request.sparse || request.graph_expand ||
      request.crag) {
    return std::nullopt;
  }
  // A query vector re-scores the list, dense retrieval on or off.
  if (request.query_vector && !request.query_vector->empty()) return std::nullopt;
  const bool learned = (request.method == "seismic" || request.method == "splade") && request.sparse_query &&
                       !request.sparse_query->empty();
  if (learned) return std::nullopt;
  if (request.bm25_params && !(request.bm25_params->k1 <= kPositiveScoreMaxK1)) return std::nullopt;
  if (runtime::split_key_value_predicate(request.query) || runtime::find_tag_word(request.query)) {
    return std::nullopt;
  }
  if (corpus == nullptr) return std::nullopt;
  const sparse::Bm25Index& index = corpus->bm25;
  std::vector<std::string> terms = sparse::tokenize_text(request.query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.size() > kBm25QueryTermCap) return std::nullopt;  // the search keeps some terms only
  std::vector<const sparse::Bm25PostingList*> lists;
  for (const std::string& term : terms) {
    const auto list = index.postings.find(term);
    if (list == index.postings.end()) continue;
    // A term counted in more documents than the index holds would weigh
    // below zero.
    const auto df = index.doc_freq.find(term);
    if (df != index.doc_freq.end() && df->second > std::max<uint32_t>(index.doc_count, 1)) return std::nullopt;
    lists.push_back(&list->second);
  }
  const std::optional<uint64_t> live = live_documents(lists, index.postings_sorted, deleted, budget.tier1);
  if (!live) return std::nullopt;
  return Bm25OnlyDepth{std::min(budget.tier2, budget.tier3), clamp_u32(*live),
                       clamp_u32(std::min<uint64_t>(*live, budget.tier2))};
}

// Tier 1 with the deleted ids left out (see fetch_live_rows), `depth` live
// rows asked for; the trace keeps the source lists of the last fetch only.
// `dense_rows`, when given, receives the live rows of the dense source's
// list of the last fetch, best first. The dense source leaves the deleted
// ids out itself. REQUIRES: `deleted` is not null.
void run_tier1(const runtime::TableCorpus* corpus, core::SearchRequest& request, const runtime::TierBudget& budget,
               uint32_t depth, const runtime::DeletedIds& deleted, const runtime::StoredDenseRows* stored,
               core::CandidateSet* dense_rows) {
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
    runtime::hybrid_search(corpus, request, asked, stored, dense_rows, deleted);
    return std::move(request.results);
  };
  request.results = fetch_live_rows(depth, *deleted, UINT32_MAX, fetch).value();
  if (dense_rows != nullptr) core::candidate_set_exclude_ids(*dense_rows, *deleted);
}

// Whether the search ranks by its query vector with sparse retrieval on:
// its dense hits then widen the candidates the words found (the union of
// both), whichever source found them (tier 1's dense search, the partition
// graphs or the segment files), and the dense re-scoring orders them all by
// dot product. A dense-only search lets its dense stage replace the list.
bool widens_with_dense_hits(const core::SearchRequest& request) {
  return request.sparse && request.dense && request.query_vector && !request.query_vector->empty();
}

// Appends to `results` the rows of `hits` (live rows, best first) whose ids
// it does not hold, from the first `limit` rows of `hits`, in their order.
void widen_with_dense_hits(core::CandidateSet& results, const core::CandidateSet& hits, size_t limit) {
  std::unordered_set<uint64_t> held(results.ids.begin(), results.ids.end());
  const size_t n = std::min({hits.ids.size(), hits.scores.size(), limit});
  for (size_t i = 0; i < n; ++i) {
    if (held.insert(hits.ids[i]).second) core::candidate_set_push(results, hits.ids[i], hits.scores[i]);
  }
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

void run_tier2(const runtime::TableCorpus* corpus, core::SearchRequest& request, const runtime::TierBudget& budget,
               const core::IdSet& deleted, RetrievalStats& stats) {
  const core::CandidateSet tier1 = request.results;
  runtime::expand_and_filter_candidates(corpus, request, budget, &deleted);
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
// side file; a missing file gives none. Errors: the search's.
core::Result<core::CandidateSet> search_one_segment(db::EngineDatabase& db, const TableSnapshot& table,
                                                    const std::optional<std::string>& path, std::string_view query,
                                                    uint64_t hits) {
  if (!path) return core::CandidateSet{};
  return db::search_segment_bm25_cached(*path, query, hits, db.storage_cache(), db.fs(), &table.deleted());
}

// The error of a search that met a side file it could not read: the table
// and the file named before the reader's text.
core::Status side_file_error(const TableSnapshot& table, const std::string& path, const core::Status& error) {
  return core::Status::error(error.kind(), db::table_file_error_prefix(table.table(), path) + error.message());
}

std::vector<uint32_t> all_targets(uint32_t count) {
  std::vector<uint32_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

FanOutPlan fan_out_plan(const db::EngineDatabase& db, uint32_t threads) {
  FanOutPlan plan;
  plan.threads = threads;
  if (db.storage_cache()) {
    plan.numa_node = db.storage_cache()->numa_node();
    plan.prefetch = db.storage_cache()->prefetch();
  }
  return plan;
}

// Replaces the results by a stage's merged list when it holds live rows,
// ranked and cut to `tier2` (truncate_ranked). True when it replaced them.
bool adopt_stage_rows(core::SearchRequest& request, core::CandidateSet merged, const core::IdSet& deleted,
                      uint32_t tier2) {
  core::candidate_set_exclude_ids(merged, deleted);
  if (merged.empty()) return false;
  request.results = std::move(merged);
  truncate_ranked(request.results, tier2);
  return true;
}

// A dense stage's merged list: it replaces the results as adopt_stage_rows
// does, or, for a search that widens with its dense hits, its best tier2
// live rows join them. True when it replaced them.
bool adopt_dense_stage_rows(core::SearchRequest& request, core::CandidateSet merged, const core::IdSet& deleted,
                            uint32_t tier2) {
  if (!widens_with_dense_hits(request)) return adopt_stage_rows(request, std::move(merged), deleted, tier2);
  core::candidate_set_exclude_ids(merged, deleted);
  truncate_ranked(merged, tier2);
  widen_with_dense_hits(request.results, merged, tier2);
  return false;
}

// True when the fan-out's rows replaced the list. Errors: a damaged route
// file, lexicon or side file that the segments' search met (named by the
// table and the file), and the side files' reads; a search never answers
// without a segment it could not read.
core::Result<bool> run_segment_bm25(db::EngineDatabase& db, core::SearchRequest& request,
                                    const runtime::TierBudget& budget, TableSnapshot& table, SegmentMode mode,
                                    RetrievalStats& stats) {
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
  db::SegmentSearchPlan plan;
  bool planned = false;
  if (mode == SegmentMode::Segment && partitions >= 2 && table.manifest() != nullptr) {
    auto selected =
        db::plan_segment_bm25_search(db::Table(table.root(), table.table(), db.fs()), *table.manifest(),
                                     table.segment_bm25_paths(), table.term_memo(), partitions, request.query,
                                     db.storage_cache());
    if (selected.is_ok()) {
      plan = std::move(selected).value();
      planned = true;
      if (plan.lexicon_missing) table.note_missing_file();
    } else if (selected.status().is_corruption()) {
      // Searching every segment instead would answer, but from a table
      // whose damage nobody hears of.
      return selected.status();
    }
  }
  if (!planned) {
    plan.positions = all_targets(partitions);
    plan.paths.clear();
    for (uint32_t p : plan.positions) plan.paths.push_back(table.segment_bm25_path(p));
  }
  const std::vector<uint32_t>& targets = plan.positions;
  stats.segments_scanned = clamp_u32(targets.size());
  if (targets.empty()) return false;

  const core::IdSet& deleted = table.deleted();
  if (request.distributed && db.cluster() && mode == SegmentMode::Segment) {
    // One stage: one time limit for all its requests, and the rows of ids
    // the table's segments cannot hold dropped.
    std::optional<cluster::IdBounds> ids;
    if (const std::optional<storage::IdRange> span = table.segment_id_span()) {
      ids = cluster::IdBounds{span->min_id, span->max_id};
    }
    cluster::DistributedStage stage(ids);
    // Workers know nothing of deletes: ask for more rows while deleted ones
    // took places.
    auto merged = fetch_live_rows(hits, deleted, UINT32_MAX, [&](uint64_t want) {
      return cluster::cluster_segment_bm25_search(*db.cluster(), table.table(), request.query, want, targets,
                                                  table.segment_count(), stage);
    });
    if (merged.is_error()) {
      // The failure names its worker and quotes at most the start of the
      // worker's own text, already made one line (coordinator.h).
      core::log_format("distributed segment BM25 failed for table %s: %s", table.table().c_str(),
                       merged.message().c_str());
      return false;
    }
    return adopt_stage_rows(request, std::move(merged).value(), deleted, budget.tier2);
  }

  const std::string& query = request.query;
  const FanOutPlan fan_out = fan_out_plan(db, workers);
  if (budget.tier2 >= 1) {
    // Only the best tier2 rows of the merged answers are kept when there are
    // more, and those are the best tier2 rows of all segments' answers: the
    // segments share the tier2-th score found so far as a floor, below which
    // their rows are left out. With as many rows as that or fewer every
    // segment's whole answer is kept. Either way the kept rows are ranked
    // across segments, so the final cut keeps the best of them.
    const db::SegmentJobRunner runner = [&](size_t count, const std::function<void(size_t)>& job) {
      search_partitions(fan_out, clamp_u32(count), true, [&job](uint32_t i) {
        job(i);
        return core::CandidateSet();
      });
    };
    db::SegmentsBm25Hits found =
        db::search_segments_bm25_whole(plan.paths, query, hits, budget.tier2, db.storage_cache(), db.fs(),
                                           &deleted, parallel ? &runner : nullptr, plan.terms.get());
    if (!found.missing.empty()) table.note_missing_file();
    if (!found.failures.empty()) {
      const db::SegmentBm25Failure& first = found.failures.front();
      return side_file_error(table, first.path, first.error);
    }
    core::CandidateSet merged;
    for (core::CandidateSet& answer : found.answers) merge_partition_candidates(merged, std::move(answer));
    return adopt_stage_rows(request, std::move(merged), deleted, budget.tier2);
  }
  // Each job keeps its own error; the first in target order answers.
  std::vector<core::Status> errors(targets.size());
  const PartitionJob job = [&](uint32_t i) {
    core::Result<core::CandidateSet> found = search_one_segment(db, table, plan.paths[i], query, hits);
    if (found.is_ok()) return std::move(found).value();
    errors[i] = side_file_error(table, *plan.paths[i], found.status());
    return core::CandidateSet();
  };
  core::CandidateSet merged = search_partitions(fan_out, clamp_u32(targets.size()), parallel, job);
  for (const core::Status& error : errors) RETURN_IF_ERROR(error);
  return adopt_stage_rows(request, std::move(merged), deleted, budget.tier2);
}

// The partitions the partition-parallel dense search walks: those of the
// table's partition graphs in memory, which keep the count they were built
// for whatever the table's partition count is now (another object's
// compaction included); the manifest's count without a corpus.
uint32_t dense_partitions(db::EngineDatabase& db, const TableSnapshot& table) {
  const runtime::TableCorpus* corpus = db.find_corpus(table.table());
  return corpus != nullptr ? runtime::corpus_dense_partitions(*corpus) : table.partitions();
}

// The partition-parallel dense search's merged rows, before the deleted ids
// are left out.
core::CandidateSet partition_dense_rows(db::EngineDatabase& db, const core::SearchRequest& request,
                                        const runtime::TierBudget& budget, TableSnapshot& table) {
  const uint32_t partitions = dense_partitions(db, table);
  const uint32_t workers = table.segment_workers();
  const core::IdSet& deleted = table.deleted();
  const std::vector<float>& vector = *request.query_vector;
  const runtime::TableCorpus* corpus = db.find_corpus(table.table());
  const FanOutPlan plan = fan_out_plan(db, workers);
  // Jobs that run one after the other find their first answers (tier2 rows
  // each) walked side by side up front; deeper asks walk again.
  std::vector<core::CandidateSet> first;
  if (!runs_in_parallel(plan, partitions, request.distributed)) {
    // When nothing but the best tier3 rows can outlive the stage (no deleted
    // id to make up for, no trace of the rows the cuts drop, scores that the
    // re-scoring keeps), those are all it needs: the walks' best tier3
    // expanded nodes, whose rows alone are then scored.
    if (deleted.empty() && !trace_enabled(request) && budget.tier3 >= 1 &&
        budget.tier3 <= budget.tier2 && runtime::corpus_partition_rows_current(corpus)) {
      std::optional<core::CandidateSet> best =
          runtime::search_partitions_dense_best(corpus, partitions, vector, budget.tier3);
      if (best) return std::move(*best);
    }
    first = runtime::search_partitions_dense(corpus, partitions, vector, budget.tier2, table.shared_deleted());
  }
  const PartitionJob job = [&](uint32_t partition) {
    return fetch_live_rows(budget.tier2, deleted, std::numeric_limits<uint64_t>::max(), [&](uint64_t want) {
             if (want == budget.tier2 && partition < first.size()) {
               return core::Result<core::CandidateSet>(std::move(first[partition]));
             }
             return core::Result<core::CandidateSet>(
                 runtime::search_partition_dense(corpus, partition, vector, want, table.shared_deleted()));
           })
        .value();
  };
  return search_partitions(plan, partitions, request.distributed, job);
}

// The partition-parallel dense search; `found`, when given, holds its rows
// found earlier in the same search. Its rows replace the list, or widen it
// (adopt_dense_stage_rows). True when they replaced the list
// with the scores of the documents' own embeddings: every row came from a
// partition graph whose rows are its documents' embeddings
// (runtime::corpus_partition_rows_current) or from an exact scan of the
// embeddings, so re-scoring them would give the same bits.
bool run_partition_dense(db::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
                         TableSnapshot& table, RetrievalStats& stats, std::optional<core::CandidateSet>& found) {
  const uint32_t partitions = dense_partitions(db, table);
  const uint32_t workers = table.segment_workers();
  stats.segments_scanned = partitions;
  stats.dense_route = runtime::partition_stage_route(db.find_corpus(table.table()), request.query_vector->size(),
                                                     table.shared_deleted());
  stats.segment_workers = request.distributed && workers >= 2 && partitions >= 2 ? workers : 1;
  core::CandidateSet merged = found ? std::move(*found) : partition_dense_rows(db, request, budget, table);
  return adopt_dense_stage_rows(request, std::move(merged), table.deleted(), budget.tier2) &&
         runtime::corpus_partition_rows_current(db.find_corpus(table.table()));
}

// The dense rows of a segment-only table's segment files (its documents are
// not in memory), searched once per request at the largest depth asked for:
// the best k rows of a deeper search are its first k.
class SegmentDenseRows {
 public:
  SegmentDenseRows(db::EngineDatabase& db, const core::SearchRequest& request, TableSnapshot& table)
      : db_(db), request_(request), table_(table) {}

  // Whether the request searches them: a dense request with a query vector
  // on a segment-only table.
  bool applies() const {
    return request_.dense && request_.query_vector && !request_.query_vector->empty() && table_.has_root() &&
           table_.segment_only();
  }

  // The k best live rows, best first; none after a failure, which status()
  // then answers.
  core::CandidateSet rows(size_t k) {
    if (!searched_ || (k > depth_ && rows_.size() == depth_)) search(k);
    core::CandidateSet out = rows_;
    cut_rows(out, k);
    return out;
  }

  // The error of the first failed search of the segment files (a damaged or
  // unreadable vector file, named with the table); OK when none failed.
  const core::Status& status() const { return status_; }

 private:
  void search(size_t k) {
    searched_ = true;
    depth_ = std::max(k, depth_);
    const FanOutPlan fan_out = fan_out_plan(db_, table_.segment_workers());
    const db::SegmentJobRunner runner = [&](size_t count, const std::function<void(size_t)>& job) {
      search_partitions(fan_out, clamp_u32(count), true, [&job](uint32_t i) {
        job(i);
        return core::CandidateSet();
      });
    };
    bool missing = false;
    auto found = db::search_segments_dense(db::Table(table_.root(), table_.table(), db_.fs()), table_.segment_names(),
                                           *request_.query_vector, depth_, &table_.deleted(), db_.storage_cache(),
                                           fan_out.threads > 1 ? &runner : nullptr, &missing);
    if (missing) table_.note_missing_file();
    if (found.is_error()) {
      if (status_.is_ok()) status_ = found.status();
      rows_ = core::CandidateSet();
      return;
    }
    rows_ = std::move(found).value();
  }

  db::EngineDatabase& db_;
  const core::SearchRequest& request_;
  TableSnapshot& table_;
  bool searched_ = false;
  core::Status status_;
  size_t depth_ = 0;
  core::CandidateSet rows_;
};

// The route of a dense search over the segment files: an exact scan of the
// rows of the listed segments.
runtime::DenseRoute segment_files_route(const TableSnapshot& table) {
  runtime::DenseRoute route{runtime::DenseRouteKind::SegmentFiles, 0, 0};
  if (const storage::TableManifestFile* manifest = table.manifest()) {
    for (const storage::SegmentMeta& meta : manifest->segment_meta) route.scanned_rows += meta.row_count;
  }
  return route;
}

// The dense stage of a segment-only table: its segment files' dense rows
// replace the list, cut to the tier-2 budget, or widen it
// (adopt_dense_stage_rows), as the partition-parallel dense search does for
// a table held in memory.
void run_segment_dense(SegmentDenseRows& dense, core::SearchRequest& request, const runtime::TierBudget& budget,
                       TableSnapshot& table, RetrievalStats& stats) {
  stats.segments_scanned = clamp_u32(table.segment_count());
  stats.segment_workers = table.segment_count() > 1 ? table.segment_workers() : 1;
  adopt_dense_stage_rows(request, dense.rows(budget.tier2), table.deleted(), budget.tier2);
  stats.dense_route = segment_files_route(table);
}

bool memory_bm25_empty(const runtime::TableCorpus* corpus) { return corpus == nullptr || corpus->bm25.doc_count == 0; }

enum class SegmentStage { None, SegmentBm25, PartitionBm25, SegmentDense, PartitionDense };

// The segment stage a bound table's search takes.
SegmentStage segment_stage_of(db::EngineDatabase& db, const core::SearchRequest& request, TableSnapshot& table,
                              const SegmentDenseRows& dense) {
  if (request.sparse) {
    // Lazy order: a table held in memory never has its segment files probed.
    if (table.segment_only() && table.has_segment_bm25()) return SegmentStage::SegmentBm25;
    if (!table.segment_only() && memory_bm25_empty(db.find_corpus(request.table)) && table.has_segment_bm25()) {
      return SegmentStage::PartitionBm25;
    }
  }
  if (dense.applies()) return SegmentStage::SegmentDense;
  // A table in memory is searched by partition whenever its corpus has
  // partitions to search, files or not (graphs that wait for their rebuild,
  // or built by an open that may not write them): never by the main graph
  // alone.
  if (request.dense && request.query_vector && !request.query_vector->empty() &&
      (runtime::corpus_partitions_searchable(db.find_corpus(request.table)) || table.has_partition_graphs())) {
    return SegmentStage::PartitionDense;
  }
  return SegmentStage::None;
}

// True when the stage left rows whose scores are already those of the dense
// re-scoring (run_partition_dense). Errors: those of the segment files' BM25
// searches; a failed search of their vectors is left in `dense`
// (SegmentDenseRows::status), which the caller checks after every stage.
core::Result<bool> run_segment_stage(db::EngineDatabase& db, core::SearchRequest& request,
                                     const runtime::TierBudget& budget, TableSnapshot& table,
                                     SegmentDenseRows& dense, RetrievalStats& stats, SegmentStage stage,
                                     std::optional<core::CandidateSet>& partition_rows) {
  switch (stage) {
    case SegmentStage::SegmentBm25: {
      ASSIGN_OR_RETURN(const bool replaced, run_segment_bm25(db, request, budget, table, SegmentMode::Segment, stats));
      if (replaced && dense.applies()) {
        // The fan-out replaced the fused list, dense half included: the
        // dense rows of the segment files join it again by reciprocal-rank
        // fusion, and the best fused rows make the tier-2 cut. Without any
        // (a table without embeddings) the fan-out's rows stand as they are.
        stats.dense_route = segment_files_route(table);
        const core::CandidateSet rows = dense.rows(budget.tier2);
        if (!rows.empty()) {
          request.results = rrf_fuse(request.results, rows, std::max<uint32_t>(request.rrf_k, 1));
          core::candidate_set_exclude_ids(request.results, table.deleted());
          core::candidate_set_sort_by_score(request.results, true);
          cut_rows(request.results, budget.tier2);
        }
      }
      return false;
    }
    case SegmentStage::PartitionBm25:
      RETURN_IF_ERROR(run_segment_bm25(db, request, budget, table, SegmentMode::Partition, stats).status());
      return false;
    case SegmentStage::SegmentDense:
      run_segment_dense(dense, request, budget, table, stats);
      return false;
    case SegmentStage::PartitionDense:
      return run_partition_dense(db, request, budget, table, stats, partition_rows);
    case SegmentStage::None:
      return false;
  }
  return false;
}

// The vectors that re-score rows held by no corpus: the exact rows of the
// segments' vector files, the 8-bit quantised rows for whatever those lack.
// Both read the segments of the snapshot's manifest; a segment whose files
// were missing is noted on the snapshot.
core::Result<SegmentVectorMap> load_rescore_vectors(db::EngineDatabase& db, TableSnapshot& table,
                                                    std::span<const uint64_t> ids) {
  const storage::TableManifestFile* manifest = table.manifest();
  if (manifest == nullptr) return SegmentVectorMap();
  const db::Table files(table.root(), table.table(), db.fs());
  bool missing = false;
  core::Result<SegmentVectorMap> out =
      db::load_segment_exact_vectors(files, *manifest, ids, db.storage_cache(), &missing);
  if (missing) table.note_missing_file();
  if (out.is_error()) return out;
  std::vector<uint64_t> rest;
  for (uint64_t id : ids) {
    if (!out->contains(id)) rest.push_back(id);
  }
  if (rest.empty()) return out;
  core::Result<SegmentVectorMap> quantised =
      db::load_segment_vectors(files, *manifest, rest, db.storage_cache(), &missing);
  if (missing) table.note_missing_file();
  if (quantised.is_error()) return quantised;
  for (auto& [id, vector] : *quantised) out->emplace(id, std::move(vector));
  return out;
}

// `scores_current`: the list's scores are already those of the documents'
// embeddings (run_segment_stage). Errors: a vector file of the segments
// that the re-scoring could not read (it would leave those rows with the
// scores of another stage).
core::Status run_tier3(db::EngineDatabase& db, core::SearchRequest& request, const runtime::TierBudget& budget,
                       TableSnapshot& table, RetrievalStats& stats, bool scores_current) {
  const std::vector<uint64_t> before = request.results.ids;
  if (!db.root().empty()) {
    SegmentVectorSource segments;
    core::Status unread;
    if (table.has_root()) {
      segments.has_quantized_vectors = [&table]() -> core::Result<bool> { return table.has_quantized_vectors(); };
      segments.load_vectors = [&](std::span<const uint64_t> ids) {
        core::Result<SegmentVectorMap> loaded = load_rescore_vectors(db, table, ids);
        if (loaded.is_error()) unread = loaded.status();
        return loaded;
      };
    }
    dense_rescore(request, budget, db.find_corpus(request.table), segments, scores_current);
    RETURN_IF_ERROR(unread);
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
  return core::OkStatus();
}

}  // namespace

core::Status check_bm25_params(const std::optional<core::Bm25Params>& params) {
  if (!params) return core::OkStatus();
  return sparse::check_bm25_params(params->k1, params->b);
}

core::Result<RetrievalStats> execute_retrieval_dag(db::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget) {
  RETURN_IF_ERROR(check_bm25_params(request.bm25_params));
  if (request.table.empty()) {
    TableSnapshot unbound = TableSnapshot::unbound();
    return execute_retrieval_dag(db, request, budget, unbound);
  }
  RETURN_IF_ERROR(db::ensure_no_build_in_progress(db, request.table));
  ASSIGN_OR_RETURN(TableSnapshot table, TableSnapshot::read(db, request.table));
  return execute_retrieval_dag(db, request, budget, table);
}

namespace {

core::Result<RetrievalStats> run_retrieval_dag(db::EngineDatabase& db, core::SearchRequest& request,
                                               const runtime::TierBudget& budget, TableSnapshot& table,
                                               bool may_skip_main_walk) {
  RETURN_IF_ERROR(check_bm25_params(request.bm25_params));
  RetrievalStats stats;
  const bool bound = !request.table.empty();
  if (bound && request.hyde) {
    request.query = runtime::expand_query_by_feedback(db.find_corpus(request.table), request.query);
  }
  const core::IdSet& deleted = table.deleted();
  // Only where the dense re-scoring orders the widened list.
  const bool widening = bound && table.has_root() && widens_with_dense_hits(request);
  core::CandidateSet tier1_dense;

  Clock::time_point start = Clock::now();
  const std::optional<Bm25OnlyDepth> bm25_depth =
      bound ? bm25_only_tier1_depth(db.find_corpus(request.table), request, budget, deleted) : std::nullopt;
  const uint32_t depth = bm25_depth ? bm25_depth->depth : budget.tier1;
  SegmentDenseRows dense(db, request, table);
  std::optional<SegmentStage> stage;
  const auto stage_of = [&] {
    if (!stage) stage = segment_stage_of(db, request, table, dense);
    return *stage;
  };
  // A dense search whose partition stage replaces the list whatever tiers 1
  // and 2 hold needs of them only their counters. Where those follow from
  // the main walk's row count (its ids distinct, none deleted, no other
  // source, no CRAG, expansion or trace), the partition graphs are
  // walked first and the main graph not at all, unless they answer nothing.
  std::optional<core::CandidateSet> partition_rows;
  std::optional<size_t> walk_rows;
  if (may_skip_main_walk && bound && table.has_root() && !bm25_depth && !request.crag && !request.graph_expand &&
      !request.trace.has_value() && deleted.empty() && stage_of() == SegmentStage::PartitionDense) {
    walk_rows = runtime::hybrid_search_walk_rows(db.find_corpus(request.table), request, budget);
    if (walk_rows) {
      partition_rows = partition_dense_rows(db, request, budget, table);
      if (partition_rows->empty()) walk_rows.reset();
    }
  }
  if (walk_rows) {
    // Tier 1 would hold the walk's rows, each id once; tier 2 fuses them with
    // a subset of themselves and cuts.
    stats.tier1 = clamp_u32(std::min<uint64_t>(*walk_rows, budget.tier1));
    stats.tier2 = std::min(stats.tier1, budget.tier2);
    request.results = core::CandidateSet{};
  } else {
    const runtime::StoredDenseRows stored = [&dense](size_t k) { return dense.rows(k); };
    run_tier1(db.find_corpus(request.table), request, budget, depth, table.shared_deleted(),
              bound && dense.applies() ? &stored : nullptr, widening ? &tier1_dense : nullptr);
    RETURN_IF_ERROR(dense.status());
    stats.tier1 =
        bm25_depth ? bm25_depth->tier1 : clamp_u32(std::min<uint64_t>(request.results.size(), budget.tier1));
    cut_rows(request.results, depth);
    if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier1.latency_us = elapsed_us(start);

    start = Clock::now();
    run_tier2(db.find_corpus(request.table), request, budget, deleted, stats);
    if (bm25_depth) stats.tier2 = bm25_depth->tier2;
    if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier2.latency_us = elapsed_us(start);
  }

  bool scores_current = false;
  if (bound && table.has_root()) {
    ASSIGN_OR_RETURN(scores_current,
                     run_segment_stage(db, request, budget, table, dense, stats, stage_of(), partition_rows));
    RETURN_IF_ERROR(dense.status());
  }
  // Tier 1's dense hits join the candidates whatever the tier-2 cut or a
  // BM25 stage kept of them, as the dense stages' hits do: the candidates do
  // not depend on which dense source found the hits.
  if (widening) widen_with_dense_hits(request.results, tier1_dense, budget.tier2);
  // No stage searched the table's vectors: tier 1's dense source answered.
  if (stats.dense_route.kind == runtime::DenseRouteKind::None && bound && request.dense &&
      request.query_vector && !request.query_vector->empty()) {
    stats.dense_route = runtime::corpus_dense_route(db.find_corpus(request.table), request.diskann,
                                                    request.query_vector->size(), table.shared_deleted());
  }

  start = Clock::now();
  // A widened list keeps, like every other, at most tier2 rows: the best of
  // the union by dot product.
  runtime::TierBudget final_budget = budget;
  if (widening) final_budget.tier3 = std::min(budget.tier2, budget.tier3);
  RETURN_IF_ERROR(run_tier3(db, request, final_budget, table, stats, scores_current));
  if (core::QueryTrace* trace = enabled_trace(request)) trace->record.tier3.latency_us = elapsed_us(start);

  if (bound && table.has_root() && table.has_quantized_vectors()) stats.decompressions = stats.tier3;
  return stats;
}

// The refusal of a search whose table's segments were merged away under
// every attempt: the caller may search again.
core::Status merged_during_search(std::string_view table) {
  return core::Status::invalid_argument("compaction in progress for table " + std::string(table) +
                                        ": its segments were merged away during the search; search again");
}

// run_retrieval_dag over one state of the table's files. A run that found a
// listed segment's file missing, or failed, while a compaction beside merged
// segments of its snapshot away, answered from files of two states (or from
// fewer than its state held): it is made again from a new snapshot, which
// replaces `table`, and from the request as it was given, a few times at
// most; the refusal after the last. A file missing while the segments are
// still listed keeps its meaning, and the run's answer (error or not)
// stands.
core::Result<RetrievalStats> run_from_one_state(db::EngineDatabase& db, core::SearchRequest& request,
                                                const runtime::TierBudget& budget, TableSnapshot& table,
                                                bool may_skip_main_walk) {
  if (request.table.empty() || !table.has_root()) {
    return run_retrieval_dag(db, request, budget, table, may_skip_main_walk);
  }
  const core::SearchRequest given = request;
  for (int attempt = 1;; ++attempt) {
    core::Result<RetrievalStats> stats = run_retrieval_dag(db, request, budget, table, may_skip_main_walk);
    if ((stats.is_ok() && !table.missing_file_seen()) || !table.merged_away()) return stats;
    if (attempt == db::kReadAttempts) return merged_during_search(request.table);
    ASSIGN_OR_RETURN(table, TableSnapshot::read(db, given.table));
    request = given;
  }
}

}  // namespace

core::Result<RetrievalStats> execute_retrieval_dag(db::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget, TableSnapshot& table) {
  return run_from_one_state(db, request, budget, table, /*may_skip_main_walk=*/true);
}

runtime::DenseRoute plan_dense_route(db::EngineDatabase& db, const std::string& table, bool diskann,
                                     size_t query_dim) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (query_dim == 0) query_dim = corpus != nullptr ? corpus->vector_dim.value_or(0) : 0;
  auto snapshot = TableSnapshot::read(db, table);
  // Without a root no segment stage runs: tier 1's dense source answers.
  if (snapshot.is_error() || !snapshot->has_root()) return runtime::corpus_dense_route(corpus, diskann, query_dim);
  core::SearchRequest request;
  request.table = table;
  request.sparse = false;
  request.dense = true;
  request.diskann = diskann;
  request.query_vector = std::vector<float>(std::max<size_t>(query_dim, 1), 0.0f);
  SegmentDenseRows dense(db, request, *snapshot);
  switch (segment_stage_of(db, request, *snapshot, dense)) {
    case SegmentStage::SegmentDense:
      return segment_files_route(*snapshot);
    case SegmentStage::PartitionDense:
      return runtime::partition_stage_route(corpus, query_dim, snapshot->shared_deleted());
    default:
      return runtime::corpus_dense_route(corpus, diskann, query_dim, snapshot->shared_deleted());
  }
}

namespace detail {

core::Result<RetrievalStats> execute_retrieval_dag_walking_main_graph(db::EngineDatabase& db,
                                                                      core::SearchRequest& request,
                                                                      const runtime::TierBudget& budget,
                                                                      TableSnapshot& table) {
  return run_from_one_state(db, request, budget, table, /*may_skip_main_walk=*/false);
}

}  // namespace detail

}  // namespace quivra::search
