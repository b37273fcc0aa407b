// Which dense structure answers a dense query of a table held in memory,
// told without scoring a row: the main or "diskann" graph's walk, the
// TurboQuant segments' walk, the partition graphs' walks (with the
// partitions that have no graph scanned exactly), or an exact scan of the
// embeddings. The searches of dense_routing.h take exactly these routes;
// the explain lines of a search and of SQL EXPLAIN report them.
//
// Thread-safety: read-only over the corpus, as the searches are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/table_corpus.h"

namespace quivra::runtime {

enum class DenseRouteKind : uint8_t {
  None,             // no dense search ran (or nothing to search)
  MainGraph,        // the main graph's walk
  DiskannGraph,     // the "diskann" graph's walk
  TurboQuant,       // the TurboQuant segments, walked on the main graph
  PartitionGraphs,  // the partition graphs' walks, graph-less partitions scanned
  ExactScan,        // every embedding of the query's length scored
  SegmentFiles,     // the segment files' vectors of a table not held in memory
};

// A route with its work: the graph walks it makes and the rows it scores by
// an exact scan.
struct DenseRoute {
  DenseRouteKind kind = DenseRouteKind::None;
  uint32_t graph_walks = 0;
  uint64_t scanned_rows = 0;

  friend bool operator==(const DenseRoute&, const DenseRoute&) = default;
};

// The route's word in explain lines: "none", "main_graph", "diskann_graph",
// "turboquant", "partition_graphs", "exact_scan", "segment_files".
std::string_view dense_route_name(DenseRouteKind kind);

// The route of corpus_dense_search (with `diskann`: search_table_diskann)
// for a query of `query_dim` floats: the first of the diskann graph (with
// `diskann`, at least 32 nodes: one walk), the TurboQuant segments with a
// main graph of at least 32 nodes (one walk, unless every segment is small
// enough to be scanned; the rows of the scanned segments), the main graph
// (one walk), the partition graphs (one walk each; partitions without a
// graph are not searched on this route), an exact scan (the embeddings of
// exactly query_dim floats). None without a corpus or documents.
DenseRoute corpus_dense_route(const TableCorpus* corpus, bool diskann, size_t query_dim);

// The route of the search's partition stage (search_partitions_dense over
// corpus_dense_partitions(corpus) partitions): one walk per partition below
// the count that has a graph, and an exact scan of the embeddings of
// exactly query_dim floats of the partitions that have none. None without
// a corpus.
DenseRoute partition_stage_route(const TableCorpus* corpus, size_t query_dim);

}  // namespace quivra::runtime
