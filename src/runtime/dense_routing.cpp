#include "runtime/dense_routing.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "runtime/dense_route.h"
#include "runtime/exact_scan.h"
#include "simd/dot_rows.h"
#include "simd/kernel_table.h"
#include "sparse/bm25.h"
#include "vector/dense_order.h"

namespace quivra::runtime {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// A row of a dense ranked list with its collection position.
struct RankedRow {
  uint64_t id;
  float score;
  size_t seq;
};

// The dense score order made total by the collection position: sorting by it
// with any sort gives exactly the stable sort by the dense score order.
bool ranked_before(const RankedRow& a, const RankedRow& b) {
  if (vector::dense_score_before(a.score, b.score)) return true;
  if (vector::dense_score_before(b.score, a.score)) return false;
  return a.seq < b.seq;
}

// Sorts `rows` by the dense score order and keeps the first k.
void keep_best(std::vector<RankedRow>& rows, size_t k) {
  if (k < rows.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end(),
                      ranked_before);
    rows.resize(k);
  } else {
    std::sort(rows.begin(), rows.end(), ranked_before);
  }
}

core::CandidateSet to_candidates(const std::vector<RankedRow>& rows) {
  core::CandidateSet out = core::candidate_set_with_capacity(rows.size());
  for (const RankedRow& r : rows) core::candidate_set_push(out, r.id, r.score);
  return out;
}

// Appends the rows of `set` to `rows`, numbering them on from rows.size().
void append_rows(std::vector<RankedRow>& rows, const core::CandidateSet& set) {
  const size_t n = std::min(set.ids.size(), set.scores.size());
  for (size_t i = 0; i < n; ++i) rows.push_back(RankedRow{set.ids[i], set.scores[i], rows.size()});
}

bool table_graph_usable(const std::optional<vector::NeighbourGraph>& graph) {
  return graph.has_value() && graph->size() >= kMinTableGraphNodes;
}

// Row lookup in one TurboQuant segment: id -> its last row. Segments written
// in id order are searched in place (after a range check); others get a hash
// index for the query.
class SegmentRows {
 public:
  explicit SegmentRows(const vector::TurboQuantSnapshot& segment)
      : ids_(segment.ids), sorted_(std::is_sorted(ids_.begin(), ids_.end())) {
    if (sorted_) return;
    rows_.reserve(ids_.size());
    for (size_t r = 0; r < ids_.size(); ++r) rows_.insert_or_assign(ids_[r], r);
  }

  std::optional<size_t> find(uint64_t id) const {
    if (sorted_) {
      if (ids_.empty() || id < ids_.front() || id > ids_.back()) return std::nullopt;
      auto it = std::upper_bound(ids_.begin(), ids_.end(), id);
      if (it == ids_.begin() || *(it - 1) != id) return std::nullopt;
      return static_cast<size_t>(it - ids_.begin()) - 1;
    }
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const std::vector<uint64_t>& ids_;
  bool sorted_;
  std::unordered_map<uint64_t, size_t> rows_;
};

// One segment prepared for one query.
struct PreparedSegment {
  const vector::TurboQuantSnapshot* segment;
  vector::TurboQuantQuery query;
  SegmentRows rows;
  bool scanned;  // scored exactly by a scan instead of in the walk

  float estimate(size_t row) const { return vector::turboquant_score_row(*segment, query, row); }
};

// The segment (first in list order) that holds an id, with the row.
struct Holder {
  const PreparedSegment* segment = nullptr;
  size_t row = 0;
};

Holder find_holder(const std::vector<PreparedSegment>& segments, uint64_t id) {
  for (const PreparedSegment& p : segments) {
    if (std::optional<size_t> row = p.rows.find(id)) return Holder{&p, *row};
  }
  return {};
}

float exact_or(const RerankRows* rerank, std::span<const float> query, uint64_t id, float otherwise) {
  const float* row = rerank != nullptr ? rerank->find(id) : nullptr;
  return row != nullptr ? simd::dot_f32(query, std::span<const float>(row, rerank->dim())) : otherwise;
}

// Lists every document of a scanned segment that the segment holds (its first
// holder in list order, its last row there), in row order: the exact score
// when `rerank` has its row, else the segment's estimate. Both kinds are
// scored many rows at a time, with the same bits as one by one.
void scan_segment(const std::vector<PreparedSegment>& prepared, const PreparedSegment& p,
                  const RerankRows* rerank, std::span<const float> query, const core::IdSet* skip,
                  std::vector<RankedRow>& collected, size_t& held_count) {
  const std::vector<uint64_t>& ids = p.segment->ids;
  std::vector<size_t> listed;
  listed.reserve(ids.size());
  for (size_t row = 0; row < ids.size(); ++row) {
    const Holder h = find_holder(prepared, ids[row]);
    if (h.segment == &p && h.row == row) listed.push_back(row);  // else listed by an earlier segment or a later row
  }
  held_count += listed.size();

  std::vector<const float*> exact_rows;
  std::vector<size_t> exact_at;      // positions in `listed`
  std::vector<size_t> estimated;     // rows without an exact vector
  std::vector<size_t> estimated_at;  // their positions in `listed`
  for (size_t i = 0; i < listed.size(); ++i) {
    const float* row = rerank != nullptr ? rerank->find(ids[listed[i]]) : nullptr;
    if (row != nullptr) {
      exact_rows.push_back(row);
      exact_at.push_back(i);
    } else {
      estimated.push_back(listed[i]);
      estimated_at.push_back(i);
    }
  }
  // Both row scorers fail only on a row count other than the out length,
  // which the sizes below rule out.
  std::vector<float> scores(listed.size());
  std::vector<float> part(exact_rows.size());
  if (!exact_rows.empty()) core::ignore_error(simd::dot_f32_rows(query, exact_rows, rerank->dim(), part));
  for (size_t k = 0; k < exact_at.size(); ++k) scores[exact_at[k]] = part[k];
  part.assign(estimated.size(), 0.0f);
  core::ignore_error(vector::turboquant_score_rows(*p.segment, p.query, estimated, part));
  for (size_t k = 0; k < estimated_at.size(); ++k) scores[estimated_at[k]] = part[k];
  for (size_t i = 0; i < listed.size(); ++i) {
    const uint64_t id = ids[listed[i]];
    if (skip == nullptr || !skip->contains(id)) collected.push_back(RankedRow{id, scores[i], collected.size()});
  }
}

}  // namespace

uint64_t tq_rerank_factor_from_env() {
  // 0 counts as 1: every search re-ranks at least k candidates.
  return std::max<uint64_t>(core::env_u64("QUIVRA_TQ_RERANK_FACTOR").value_or(kDefaultTqRerankFactor), 1);
}

RerankRows RerankRows::view_corpus(const TableCorpus& corpus) {
  RerankRows r;
  if (corpus.vector_dim.has_value() && *corpus.vector_dim > 0) {
    r.dim_ = *corpus.vector_dim;
    r.corpus_ = &corpus;
  }
  return r;
}

const float* RerankRows::find(uint64_t id) const {
  if (corpus_ == nullptr) return nullptr;
  const CorpusDocument* doc = corpus_->documents.find(id);
  if (doc == nullptr) return nullptr;
  const std::optional<std::vector<float>>& e = doc->embedding;
  return e.has_value() && e->size() == dim_ ? e->data() : nullptr;
}

core::CandidateSet search_turboquant_segments(const vector::NeighbourGraph& graph,
                                              std::span<const vector::TurboQuantSnapshot> segments,
                                              const RerankRows* rerank, std::span<const float> query,
                                              size_t k, uint64_t factor, size_t scan_below,
                                              size_t* held, const core::IdSet* skip) {
  if (skip != nullptr && skip->empty()) skip = nullptr;
  size_t held_count = 0;
  struct Report {
    size_t* out;
    const size_t& count;
    ~Report() {
      if (out != nullptr) *out = count;
    }
  } report{held, held_count};
  if (k == 0 || graph.size() == 0) return {};
  std::vector<PreparedSegment> prepared;
  prepared.reserve(segments.size());
  bool any_walked = false;
  for (const vector::TurboQuantSnapshot& segment : segments) {
    const bool scanned = segment.rows() < scan_below;
    prepared.push_back(PreparedSegment{&segment, vector::prepare_turboquant_query(segment, query),
                                       SegmentRows(segment), scanned});
    any_walked = any_walked || !scanned;
  }

  std::vector<RankedRow> collected;
  if (any_walked) {
    uint64_t wanted = static_cast<uint64_t>(k) * factor;  // wraps, as unsigned arithmetic does
    if (wanted < k) wanted = k;
    // A node held by a scanned segment is scored exactly, so the walk still
    // finds its way through such nodes; the scan below lists them anyway.
    const core::CandidateSet hits = vector::search_graph_adc(graph, wanted, [&](size_t node) -> float {
      const Holder h = find_holder(prepared, graph.ids[node]);
      if (h.segment == nullptr) return kMinusInfinity;
      ++held_count;
      const float estimate = h.segment->estimate(h.row);
      return h.segment->scanned ? exact_or(rerank, query, graph.ids[node], estimate) : estimate;
    }, skip);
    for (size_t i = 0; i < hits.size(); ++i) {
      const float score = rerank != nullptr ? exact_or(rerank, query, hits.ids[i], hits.scores[i]) : hits.scores[i];
      collected.push_back(RankedRow{hits.ids[i], score, collected.size()});
    }
  }
  for (const PreparedSegment& p : prepared) {
    if (p.scanned) scan_segment(prepared, p, rerank, query, skip, collected, held_count);
  }

  keep_best(collected, collected.size());
  std::vector<RankedRow> kept;
  std::unordered_set<uint64_t> seen;
  for (const RankedRow& r : collected) {
    if (kept.size() == k) break;
    if (seen.insert(r.id).second) kept.push_back(r);
  }
  return to_candidates(kept);
}

core::CandidateSet search_turboquant_segment(const vector::NeighbourGraph& graph,
                                             const vector::TurboQuantSnapshot& segment,
                                             const RerankRows* rerank,
                                             std::span<const float> query, size_t k,
                                             uint64_t factor) {
  return search_turboquant_segments(graph, std::span<const vector::TurboQuantSnapshot>(&segment, 1), rerank,
                                    query, k, factor, /*scan_below=*/0);
}

core::CandidateSet corpus_dense_search(const TableCorpus& corpus, std::span<const float> query,
                                       size_t k, const DeletedIds& deleted) {
  const core::IdSet* skip = deleted_or_null(deleted);
  const bool main_graph = table_graph_usable(corpus.hnsw_graph);
  if (main_graph && live_scan_replaces_walk(corpus, *corpus.hnsw_graph, query.size(), deleted, 1, 0)) {
    return exact_scan_corpus(corpus, query, k, 0, deleted);
  }
  if (main_graph && !corpus.turboquant_segments.empty()) {
    const RerankRows rerank = RerankRows::view_corpus(corpus);
    size_t held = 0;
    const core::CandidateSet found =
        search_turboquant_segments(*corpus.hnsw_graph, corpus.turboquant_segments, &rerank, query, k,
                                   tq_rerank_factor_from_env(), kTqExactScanRows, &held, skip);
    if (held > 0) return found;
    return vector::search_graph(*corpus.hnsw_graph, query, k, skip);
  }
  if (main_graph) return vector::search_graph(*corpus.hnsw_graph, query, k, skip);
  if (!corpus.partition_graphs.empty()) {
    // Each graph's rows in partition order: walked, or its partition's live
    // rows scanned where the walk gives way to a scan.
    const std::vector<uint32_t> scanned = graph_partitions_scanned(corpus, query.size(), deleted);
    std::vector<const vector::NeighbourGraph*> graphs;
    std::vector<bool> is_scanned;
    for (const auto& [partition, graph] : corpus.partition_graphs) {
      const bool scan = std::binary_search(scanned.begin(), scanned.end(), partition);
      if (!scan) graphs.push_back(&graph);
      is_scanned.push_back(scan);
    }
    const std::vector<core::CandidateSet> walked = vector::search_graphs(graphs, query, k, skip);
    const std::vector<core::CandidateSet> found =
        scanned.empty() ? std::vector<core::CandidateSet>()
                        : exact_scan_partitions(corpus, scanned, query, k, 0, deleted);
    std::vector<RankedRow> all;
    size_t w = 0;
    size_t f = 0;
    for (const bool scan : is_scanned) append_rows(all, scan ? found[f++] : walked[w++]);
    keep_best(all, k);
    return to_candidates(all);
  }
  return exact_scan_corpus(corpus, query, k, 0, deleted);
}

core::CandidateSet search_table_dense(const TableCorpus* corpus, std::span<const float> query, size_t k,
                                      const DeletedIds& deleted) {
  return corpus == nullptr ? core::CandidateSet{} : corpus_dense_search(*corpus, query, k, deleted);
}

core::CandidateSet search_table_diskann(const TableCorpus* corpus, std::span<const float> query, size_t k,
                                        const DeletedIds& deleted) {
  if (corpus == nullptr) return {};
  const std::optional<vector::NeighbourGraph>& diskann = corpus_diskann_graph(*corpus);
  if (table_graph_usable(diskann)) {
    if (live_scan_replaces_walk(*corpus, *diskann, query.size(), deleted, 1, 0)) {
      return exact_scan_corpus(*corpus, query, k, 0, deleted);
    }
    return vector::search_graph(*diskann, query, k, deleted_or_null(deleted));
  }
  return corpus_dense_search(*corpus, query, k, deleted);
}

const vector::NeighbourGraph* dense_route_walk_graph(const TableCorpus& corpus, bool diskann) {
  if (diskann) {
    const std::optional<vector::NeighbourGraph>& graph = corpus_diskann_graph(corpus);
    if (table_graph_usable(graph)) return &*graph;
  }
  if (table_graph_usable(corpus.hnsw_graph) && corpus.turboquant_segments.empty()) return &*corpus.hnsw_graph;
  return nullptr;
}

core::CandidateSet search_partition_bm25(const TableCorpus* corpus, uint32_t partition, std::string_view query,
                                         const TierBudget& budget) {
  if (corpus == nullptr) return {};
  return corpus_search_partition_bm25(*corpus, query, partition, budget.tier1);
}

core::CandidateSet corpus_search_partition_bm25(const TableCorpus& corpus, std::string_view query,
                                                uint32_t partition, size_t k) {
  if (k == 0) return {};
  const core::CandidateSet full =
      sparse::bm25_search(corpus.bm25, query, corpus.documents.size(), 1.2f, 0.75f);
  core::CandidateSet out = core::candidate_set_with_capacity(std::min(k, full.size()));
  for (size_t i = 0; i < full.size() && out.size() < k; ++i) {
    if (corpus.documents.contains(full.ids[i]) && corpus_partition_of(corpus, full.ids[i]) == partition) {
      core::candidate_set_push(out, full.ids[i], full.scores[i]);
    }
  }
  return out;
}

core::CandidateSet search_partition_dense(const TableCorpus* corpus, uint32_t partition, std::span<const float> query,
                                          size_t k, const DeletedIds& deleted) {
  if (corpus == nullptr) return {};
  return corpus_search_partition_dense(*corpus, query, partition, k, deleted);
}

namespace {

// The graph of each partition below the count; null where it has none.
std::vector<const vector::NeighbourGraph*> partition_graph_list(const TableCorpus& corpus, uint32_t partitions) {
  std::vector<const vector::NeighbourGraph*> graphs(partitions, nullptr);
  for (uint32_t p = 0; p < partitions; ++p) {
    auto graph = corpus.partition_graphs.find(p);
    if (graph != corpus.partition_graphs.end()) graphs[p] = &graph->second;
  }
  return graphs;
}

}  // namespace

std::vector<core::CandidateSet> search_partitions_dense(const TableCorpus* corpus, uint32_t partitions,
                                                        std::span<const float> query, size_t k,
                                                        const DeletedIds& deleted) {
  std::vector<core::CandidateSet> out(partitions);
  if (corpus == nullptr) return out;
  std::vector<const vector::NeighbourGraph*> graphs = partition_graph_list(*corpus, partitions);
  // A graph that gives way to a scan of its live rows is not walked.
  if (deleted_or_null(deleted) != nullptr) {
    for (uint32_t p = 0; p < partitions; ++p) {
      if (graphs[p] != nullptr && partition_scanned(*corpus, p, query.size(), deleted)) graphs[p] = nullptr;
    }
  }
  std::vector<core::CandidateSet> walked = vector::search_graphs(graphs, query, k, deleted_or_null(deleted));
  // The partitions without a graph to walk are scanned exactly (a table
  // whose graphs wait for their rebuild has none).
  std::vector<uint32_t> scanned;
  for (uint32_t p = 0; p < partitions; ++p) {
    if (graphs[p] != nullptr) {
      out[p] = std::move(walked[p]);
    } else {
      scanned.push_back(p);
    }
  }
  std::vector<core::CandidateSet> found = exact_scan_partitions(*corpus, scanned, query, k, 0, deleted);
  for (size_t i = 0; i < scanned.size(); ++i) out[scanned[i]] = std::move(found[i]);
  return out;
}

std::optional<core::CandidateSet> search_partitions_dense_best(const TableCorpus* corpus, uint32_t partitions,
                                                               std::span<const float> query, size_t n) {
  if (corpus == nullptr) return std::nullopt;
  const std::vector<const vector::NeighbourGraph*> graphs = partition_graph_list(*corpus, partitions);
  if (std::find(graphs.begin(), graphs.end(), nullptr) != graphs.end()) return std::nullopt;
  return vector::search_graphs_best(graphs, query, n);
}

core::CandidateSet corpus_search_partition_dense(const TableCorpus& corpus,
                                                 std::span<const float> query, uint32_t partition,
                                                 size_t k, const DeletedIds& deleted) {
  auto graph = corpus.partition_graphs.find(partition);
  if (graph != corpus.partition_graphs.end() &&
      !live_scan_replaces_walk(corpus, graph->second, query.size(), deleted, corpus_dense_partitions(corpus),
                               partition)) {
    return vector::search_graph(graph->second, query, k, deleted_or_null(deleted));
  }
  return exact_scan_partition(corpus, partition, query, k, 0, deleted);
}

}  // namespace quivra::runtime
