#include "runtime/dense_route.h"

#include <vector>

#include "runtime/dense_routing.h"

namespace quivra::runtime {
namespace {

bool table_graph_usable(const std::optional<vector::NeighbourGraph>& graph) {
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
  return "none";
}

DenseRoute corpus_dense_route(const TableCorpus* corpus, bool diskann, size_t query_dim) {
  if (corpus == nullptr || corpus->documents.empty()) return {};
  if (diskann && table_graph_usable(corpus_diskann_graph(*corpus))) return {DenseRouteKind::DiskannGraph, 1, 0};
  if (table_graph_usable(corpus->hnsw_graph)) {
    if (corpus->turboquant_segments.empty()) return {DenseRouteKind::MainGraph, 1, 0};
    DenseRoute route{DenseRouteKind::TurboQuant, 0, 0};
    for (const vector::TurboQuantSnapshot& segment : corpus->turboquant_segments) {
      if (segment.rows() < kTqExactScanRows) {
        route.scanned_rows += segment.rows();
      } else {
        route.graph_walks = 1;
      }
    }
    return route;
  }
  if (!corpus->partition_graphs.empty()) {
    return {DenseRouteKind::PartitionGraphs, static_cast<uint32_t>(corpus->partition_graphs.size()), 0};
  }
  return {DenseRouteKind::ExactScan, 0, count_embeddings(*corpus, query_dim, [](uint64_t) { return true; })};
}

DenseRoute partition_stage_route(const TableCorpus* corpus, size_t query_dim) {
  if (corpus == nullptr) return {};
  const uint32_t partitions = corpus_dense_partitions(*corpus);
  DenseRoute route{DenseRouteKind::PartitionGraphs, 0, 0};
  std::vector<bool> walked(partitions, false);
  for (const auto& [p, graph] : corpus->partition_graphs) {
    if (p < partitions) {
      walked[p] = true;
      ++route.graph_walks;
    }
  }
  if (route.graph_walks < partitions) {
    route.scanned_rows = count_embeddings(*corpus, query_dim, [&](uint64_t id) { return !walked[id % partitions]; });
  }
  return route;
}

}  // namespace quivra::runtime
