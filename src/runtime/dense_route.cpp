/*
 * Works out, without scoring a row, which dense structure a table query takes and how many walks
 * and scanned rows it costs. Each graph's walk-or-scan choice comes from live_scan_replaces_walk.
 * It reads cached per-partition deleted counts from corpus.deleted_rows and weighs the graph's
 * remaining live nodes with scan_beats_walk. corpus_dense_route tries, in order, the diskann
 * graph, the main graph with its TurboQuant segments, the partition graphs, then an exact scan.
 * partition_stage_route covers every partition below the count separately.
 */
#include "runtime/dense_route.h"

#include <optional>
#include <vector>

#include "runtime/dense_routing.h"
#include "runtime/exact_scan.h"

namespace quivra::runtime {
namespace {

bool table_graph_usable(const std::optional<vector::NeighbourGraph>& graph) {
  // A graph below kMinTableGraphNodes counts as absent, so the route falls through to the next
  // structure.
  return graph.has_value() && graph->size() >= kMinTableGraphNodes;
}

// The embedded documents of exactly `dim` floats that `keep(id)` accepts.
template <typename Keep>
uint64_t count_embeddings(const TableCorpus& corpus, size_t dim, Keep&& keep) {
  uint64_t n = 0;
  for (const auto& [id, doc] : corpus.documents) {
    if (doc.embedding.has_value() && doc.embedding->size() == dim && keep(id)) ++n;
  }
  return n;
}

}  // namespace

std::vector<uint32_t> graph_partitions_scanned(const TableCorpus& corpus, size_t query_dim,
                                               const DeletedIds& deleted) {
  std::vector<uint32_t> out;
  if (deleted_or_null(deleted) == nullptr) return out;
  const uint32_t count = corpus_dense_partitions(corpus);
  for (const auto& [p, graph] : corpus.partition_graphs) {
    // Graphs kept for partitions at or above the current count are ignored.
    if (p < count && live_scan_replaces_walk(corpus, graph, query_dim, deleted, count, p)) out.push_back(p);
  }
  return out;
}

bool scan_beats_walk(uint64_t nodes, uint64_t live, size_t ef) {
  // In long double: the products of 64-bit counts must not wrap.
  const long double l = static_cast<long double>(live);
  // Example at ef = 64: with 1000 nodes and 100 live, 10000 <= 32 x 64 x 1000, so the scan wins.
  // With 100000 nodes and 90000 live, 8.1e9 > 2.048e8, so the walk stays.
  return l * l <= static_cast<long double>(kScanRowsPerExpansion) * static_cast<long double>(ef) *
                      static_cast<long double>(nodes);
}

bool live_scan_replaces_walk(const TableCorpus& corpus, const vector::NeighbourGraph& graph, size_t query_dim,
                             const DeletedIds& deleted, uint32_t partitions, uint32_t partition) {
  // A query of another length than the graph, or a partition outside the count, always keeps the
  // walk.
  if (deleted_or_null(deleted) == nullptr || query_dim != graph.dim || partitions == 0 || partition >= partitions) {
    return false;
  }
  const std::vector<uint64_t> gone = corpus.deleted_rows.count(corpus.documents, deleted, query_dim, partitions);
  const uint64_t dead = gone[partition];
  if (dead == 0) return false;
  const uint64_t nodes = graph.size();
  // std::min keeps live at 0 rather than wrapping when the deleted count exceeds the nodes. A live
  // count of 0 always picks the scan. ef is read from the environment on each call.
  return scan_beats_walk(nodes, nodes - std::min(nodes, dead), vector::ef_search_from_env());
}

bool corpus_live_rows_scanned(const TableCorpus& corpus, size_t query_dim, const DeletedIds& deleted) {
  if (deleted_or_null(deleted) == nullptr) return false;
  // One graph of either kind giving way is enough to report a scan.
  for (const std::optional<vector::NeighbourGraph>* graph : {&corpus.hnsw_graph, &corpus_diskann_graph(corpus)}) {
    if (table_graph_usable(*graph) && live_scan_replaces_walk(corpus, **graph, query_dim, deleted, 1, 0)) return true;
  }
  return false;
}

bool partition_scanned(const TableCorpus& corpus, uint32_t partition, size_t query_dim, const DeletedIds& deleted) {
  const auto graph = corpus.partition_graphs.find(partition);
  // A partition without a graph is always scanned.
  if (graph == corpus.partition_graphs.end()) return true;
  return live_scan_replaces_walk(corpus, graph->second, query_dim, deleted, corpus_dense_partitions(corpus),
                                 partition);
}

std::string_view dense_route_name(DenseRouteKind kind) {
  switch (kind) {
    case DenseRouteKind::None:
      return "none";
    case DenseRouteKind::MainGraph:
      return "main_graph";
    case DenseRouteKind::DiskannGraph:
      return "diskann_graph";
    case DenseRouteKind::TurboQuant:
      return "turboquant";
    case DenseRouteKind::PartitionGraphs:
      return "partition_graphs";
    case DenseRouteKind::ExactScan:
      return "exact_scan";
    case DenseRouteKind::SegmentFiles:
      return "segment_files";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

DenseRoute corpus_dense_route(const TableCorpus* corpus, bool diskann, size_t query_dim, const DeletedIds& deleted) {
  if (corpus == nullptr || corpus->documents.empty()) return {};
  auto scan_of_live_rows = [&] {
    return DenseRoute{DenseRouteKind::ExactScan, 0, exact_scan_corpus_row_count(*corpus, query_dim, deleted)};
  };
  // The diskann graph wins over every other structure when asked for and usable.
  if (const auto& graph = corpus_diskann_graph(*corpus); diskann && table_graph_usable(graph)) {
    if (live_scan_replaces_walk(*corpus, *graph, query_dim, deleted, 1, 0)) return scan_of_live_rows();
    return {DenseRouteKind::DiskannGraph, 1, 0};
  }
  if (table_graph_usable(corpus->hnsw_graph)) {
    if (live_scan_replaces_walk(*corpus, *corpus->hnsw_graph, query_dim, deleted, 1, 0)) return scan_of_live_rows();
    if (corpus->turboquant_segments.empty()) return {DenseRouteKind::MainGraph, 1, 0};
    DenseRoute route{DenseRouteKind::TurboQuant, 0, 0};
    for (const vector::TurboQuantSnapshot& segment : corpus->turboquant_segments) {
      // Segments under kTqExactScanRows rows add their rows to the scan. Any larger segment makes
      // the single walk, so graph_walks stays 0 when all segments are small.
      if (segment.rows() < kTqExactScanRows) {
        route.scanned_rows += segment.rows();
      } else {
        route.graph_walks = 1;
      }
    }
    return route;
  }
  if (!corpus->partition_graphs.empty()) {
    const std::vector<uint32_t> scanned = graph_partitions_scanned(*corpus, query_dim, deleted);
    // Each graph not given over to a scan is one walk. Scanned rows are counted only when some
    // graph was given over.
    return {DenseRouteKind::PartitionGraphs, static_cast<uint32_t>(corpus->partition_graphs.size() - scanned.size()),
            scanned.empty() ? 0 : exact_scan_row_count(*corpus, scanned, query_dim, deleted)};
  }
  // With deletes only the live rows count; otherwise every embedding of exactly query_dim floats
  // does.
  if (deleted_or_null(deleted) != nullptr) return scan_of_live_rows();
  return {DenseRouteKind::ExactScan, 0, count_embeddings(*corpus, query_dim, [](uint64_t) { return true; })};
}

DenseRoute partition_stage_route(const TableCorpus* corpus, size_t query_dim, const DeletedIds& deleted) {
  if (corpus == nullptr) return {};
  const uint32_t partitions = corpus_dense_partitions(*corpus);
  DenseRoute route{DenseRouteKind::PartitionGraphs, 0, 0};
  std::vector<bool> walked(partitions, false);
  std::vector<uint32_t> scanned;
  for (uint32_t p = 0; p < partitions; ++p) {
    if (partition_scanned(*corpus, p, query_dim, deleted)) {
      scanned.push_back(p);
    } else {
      walked[p] = true;
      ++route.graph_walks;
    }
  }
  // When every partition is walked, no rows are scanned.
  if (scanned.empty()) return route;
  if (deleted_or_null(deleted) != nullptr) {
    route.scanned_rows = exact_scan_row_count(*corpus, scanned, query_dim, deleted);
  } else {
    // Without deletes, rows are assigned to partitions by id % partitions, and only those of
    // unwalked partitions are counted.
    route.scanned_rows = count_embeddings(*corpus, query_dim, [&](uint64_t id) { return !walked[id % partitions]; });
  }
  return route;
}

}  // namespace quivra::runtime
