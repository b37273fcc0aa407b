// Dense search routing: which of a corpus's dense structures answers one
// dense query (TurboQuant segments re-ranked exactly, the main graph, the
// partition graphs, or an exact scan), and the two per-partition searches that
// the partition-parallel search runs once per partition.
//
// Similarity is dot_f32 (higher is better). Every ranked list is in the dense
// score order (dense_order.h): score descending by a stable sort, equal scores
// in the order the rows were collected, no id tie-break. Documents are
// collected in ascending id order and partitions in ascending number, so
// every answer is reproducible.
//
// Every search leaves out the documents whose ids `deleted` holds (deleted,
// not yet purged by a compaction): a walk passes through their nodes without
// listing them, a scan never scores them, and where a walk through them
// would cost more than a scan of the graph's live rows that scan answers
// (live_scan_replaces_walk, dense_route.h). So a search lists the k best
// live documents it finds, as many as there are up to min(k, ef) on a walk.
// Without deleted ids every search is the one it always was.
//
// Nothing fails: no corpus (nullptr), an empty corpus, k = 0 or a query whose
// length matches no embedding give an empty set.
//
// Thread-safety: read-only over the corpus and graphs; any number of searches
// may run at once while nothing changes the corpus. The environment
// (QUIVRA_TQ_RERANK_FACTOR, QUIVRA_HNSW_EF_SEARCH) is read at every search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "runtime/deleted_rows.h"
#include "runtime/table_corpus.h"
#include "runtime/tier_budget.h"
#include "vector/neighbour_graph.h"
#include "vector/turboquant.h"
#include "vector/vector_matrix.h"

namespace quivra::runtime {

// Re-rank factor when QUIVRA_TQ_RERANK_FACTOR is unset or invalid.
inline constexpr uint64_t kDefaultTqRerankFactor = 4;

// QUIVRA_TQ_RERANK_FACTOR read now: an unsigned decimal (optional leading
// "+", nothing else); unset, empty or invalid gives 4; 0 gives 1; no upper
// bound.
uint64_t tq_rerank_factor_from_env();

// The exact vectors that re-score TurboQuant hits: document id -> row of
// dim() floats, a view of a corpus's embeddings (no copy).
class RerankRows {
 public:
  // The corpus documents whose embedding has exactly vector_dim values. With
  // vector_dim absent or 0 nothing is found. REQUIRES: the corpus outlives
  // the view and does not change meanwhile.
  static RerankRows view_corpus(const TableCorpus& corpus);

  // The row of `id` (dim() floats), or nullptr.
  const float* find(uint64_t id) const;
  size_t dim() const { return dim_; }

 private:
  RerankRows() = default;

  size_t dim_ = 0;
  const TableCorpus* corpus_ = nullptr;
};

// Answers one dense query from the corpus, first route that applies:
//  0. a main graph of at least 32 nodes that gives way to a scan of its live
//     rows: an exact scan of the corpus's live rows;
//  1. TurboQuant segments and a main graph of at least 32 nodes:
//     search_turboquant_segments over all segments (re-ranked by the
//     corpus's embeddings of length vector_dim, segments under
//     kTqExactScanRows rows scanned); when no node or row came from a
//     segment, search_graph on the main graph;
//  2. a main graph of at least 32 nodes: search_graph;
//  3. partition graphs: search_graph on each (ascending partition; those
//     that give way to a scan: their partition's live rows scanned), all
//     rows sorted, first k;
//  4. otherwise an exact scan of the embeddings of exactly the query's
//     length, sorted, first k.
core::CandidateSet corpus_dense_search(const TableCorpus& corpus, std::span<const float> query,
                                       size_t k, const DeletedIds& deleted = nullptr);

// corpus_dense_search; empty without a corpus.
core::CandidateSet search_table_dense(const TableCorpus* corpus, std::span<const float> query, size_t k,
                                      const DeletedIds& deleted = nullptr);

// search_graph on the "diskann" graph when it has at least 32 nodes (an
// exact scan of the live rows where that graph gives way to one), else
// corpus_dense_search; empty without a corpus.
core::CandidateSet search_table_diskann(const TableCorpus* corpus, std::span<const float> query, size_t k,
                                        const DeletedIds& deleted = nullptr);

// The graph whose walk alone answers search_table_diskann (`diskann` set) or
// corpus_dense_search: the answer is search_graph(graph, query, k) for every
// query and k. Null when the route takes another way (TurboQuant segments,
// partition graphs, an exact scan).
const vector::NeighbourGraph* dense_route_walk_graph(const TableCorpus& corpus, bool diskann);

// Segments with fewer rows than this are scanned exactly on the TurboQuant
// route instead of being estimated in the walk.
inline constexpr size_t kTqExactScanRows = 10000;

// The TurboQuant candidates of a list of segments, from one walk. A document
// belongs to the first segment in list order that holds its id (its last row
// there). search_graph_adc over `graph` asks for k x factor rows (wrapping
// product, at least k; at most ef come back), each node scored by its
// segment's estimate, negative infinity when no segment holds it. Segments
// with fewer than `scan_below` rows are scanned instead: each of their
// documents is listed with its exact score, and in the walk their nodes are
// scored exactly too (by their estimate when `rerank` lacks the row); when
// every segment is scanned there is no walk. With `rerank`, every walk hit
// whose id has a row is re-scored by dot_f32(query, row). The rows (walk
// hits first, then scanned rows in segment and row order) are sorted by the
// dense score order, later rows of an id already listed dropped, first k.
// `held`, when given, receives the number of nodes and rows scored from a
// segment (0: the segments gave nothing). With `skip`, the walk passes
// through the nodes of its ids (vector::search_graph) and the scans score
// their rows but list none of them. Empty when k is 0 or the graph has no
// nodes.
core::CandidateSet search_turboquant_segments(const vector::NeighbourGraph& graph,
                                              std::span<const vector::TurboQuantSnapshot> segments,
                                              const RerankRows* rerank, std::span<const float> query,
                                              size_t k, uint64_t factor, size_t scan_below,
                                              size_t* held = nullptr, const core::IdSet* skip = nullptr);

// One segment's TurboQuant candidates: search_turboquant_segments with that
// segment alone and no scan.
core::CandidateSet search_turboquant_segment(const vector::NeighbourGraph& graph,
                                             const vector::TurboQuantSnapshot& segment,
                                             const RerankRows* rerank,
                                             std::span<const float> query, size_t k,
                                             uint64_t factor);

// The BM25 hits (k1 1.2, b 0.75) of the documents of one partition, best
// first, at most budget.tier1; the whole corpus is ranked, then filtered.
core::CandidateSet search_partition_bm25(const TableCorpus* corpus, uint32_t partition, std::string_view query,
                                         const TierBudget& budget);
core::CandidateSet corpus_search_partition_bm25(const TableCorpus& corpus, std::string_view query,
                                                uint32_t partition, size_t k);

// One partition's dense hits (partition p of corpus_dense_partitions: the
// documents whose id modulo that count is p): search_graph on its graph
// when it has one that does not give way to a scan, else an exact scan of
// that partition's live embeddings of exactly the query's length
// (partition_scanned).
core::CandidateSet search_partition_dense(const TableCorpus* corpus, uint32_t partition, std::span<const float> query,
                                          size_t k, const DeletedIds& deleted = nullptr);
// search_partition_dense for partitions 0 .. partitions - 1 with the same
// query and k (`partitions` is corpus_dense_partitions(*corpus), the count
// the partition graphs keep; partitions at or past it answer nothing):
// result p is that partition's answer, bit for bit. The graph
// walks run side by side on the calling thread (vector::search_graphs); the
// partitions scanned (partition_scanned) in one pass (exact_scan.h).
std::vector<core::CandidateSet> search_partitions_dense(const TableCorpus* corpus, uint32_t partitions,
                                                        std::span<const float> query, size_t k,
                                                        const DeletedIds& deleted = nullptr);
// The first n rows, by descending score with equal scores by ascending id
// (NaN last), of all the rows search_partitions_dense(corpus, partitions,
// query, k) answers together, for any k of at least n: the walks' best n
// expanded nodes (vector::search_graphs_best), which reads fewer rows. None
// when some partition below the count has no graph (or there is no corpus).
std::optional<core::CandidateSet> search_partitions_dense_best(const TableCorpus* corpus, uint32_t partitions,
                                                               std::span<const float> query, size_t n);
core::CandidateSet corpus_search_partition_dense(const TableCorpus& corpus,
                                                 std::span<const float> query, uint32_t partition,
                                                 size_t k, const DeletedIds& deleted = nullptr);

}  // namespace quivra::runtime
