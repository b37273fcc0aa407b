// Which dense structure answers a dense query of a table held in memory,
// told without scoring a row: the main or "diskann" graph's walk, the
// TurboQuant segments' walk, the partition graphs' walks (with the
// partitions that have no graph scanned exactly), or an exact scan of the
// embeddings. The searches of dense_routing.h take exactly these routes;
// the explain lines of a search and of SQL EXPLAIN report them.
//
// Deleted documents stay in the corpus and its graphs until a compaction
// purges them. A walk passes through their nodes without listing them
// (vector::search_graph's `skip`), expanding about ef x nodes / live nodes
// of them; once that costs more than scoring the live rows one by one, an
// exact scan of the graph's live documents answers instead
// (live_scan_replaces_walk).
//
// Thread-safety: read-only over the corpus, as the searches are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/deleted_rows.h"
#include "runtime/table_corpus.h"
#include "vector/neighbour_graph.h"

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

// An exact scan scores about this many rows in the time a walk takes to
// expand one node: the walk scores the node's fresh neighbours, each read at
// its own place, the scan reads its rows in sequence, many at a time.
inline constexpr uint64_t kScanRowsPerExpansion = 32;

// True when an exact scan of the `live` rows of a graph of `nodes` nodes
// costs no more than a walk of breadth ef that passes through the others:
// that walk expands about ef x nodes / live nodes, so the scan wins when
// live x live <= kScanRowsPerExpansion x ef x nodes.
bool scan_beats_walk(uint64_t nodes, uint64_t live, size_t ef);

// Whether a dense search answers for `graph`, whose nodes are the corpus's
// documents of partition `partition` of `partitions` (1 and 0: the main and
// "diskann" graphs), by an exact scan of their live rows instead of a walk:
// the query has the graph's length, some of those documents are deleted
// (DeletedRowCounts), and scan_beats_walk holds for the graph's nodes less
// the deleted ones at the breadth of QUIVRA_HNSW_EF_SEARCH. Never without
// deleted ids, so a table without deletes is walked as it always was.
bool live_scan_replaces_walk(const TableCorpus& corpus, const vector::NeighbourGraph& graph, size_t query_dim,
                             const DeletedIds& deleted, uint32_t partitions, uint32_t partition);

// Whether a dense search of the whole corpus scans its live rows instead of
// walking the main or the "diskann" graph (live_scan_replaces_walk for
// either, when it has at least 32 nodes).
bool corpus_live_rows_scanned(const TableCorpus& corpus, size_t query_dim, const DeletedIds& deleted);

// The partitions below corpus_dense_partitions, ascending, whose graph the
// partition route of corpus_dense_search scans instead of walking
// (live_scan_replaces_walk; the partitions without a graph are not searched
// on that route). Empty without deleted ids.
std::vector<uint32_t> graph_partitions_scanned(const TableCorpus& corpus, size_t query_dim,
                                               const DeletedIds& deleted);

// Whether the partition searches scan partition p (below
// corpus_dense_partitions) exactly: it has no graph, or
// live_scan_replaces_walk for its graph.
bool partition_scanned(const TableCorpus& corpus, uint32_t partition, size_t query_dim, const DeletedIds& deleted);

// The route's word in explain lines: "none", "main_graph", "diskann_graph",
// "turboquant", "partition_graphs", "exact_scan", "segment_files".
std::string_view dense_route_name(DenseRouteKind kind);

// The route of corpus_dense_search (with `diskann`: search_table_diskann)
// for a query of `query_dim` floats, leaving out `deleted`: the first of the
// diskann graph (with `diskann`, at least 32 nodes: one walk), the
// TurboQuant segments with a main graph of at least 32 nodes (one walk,
// unless every segment is small enough to be scanned; the rows of the
// scanned segments), the main graph (one walk), the partition graphs (one
// walk each; partitions without a graph are not searched on this route), an
// exact scan (the live embeddings of exactly query_dim floats). Where a
// graph gives way to a scan of its live rows (live_scan_replaces_walk), the
// diskann or main graph's route is an exact scan of the live rows, and a
// partition graph's walk becomes its partition's live rows scanned. None
// without a corpus or documents.
DenseRoute corpus_dense_route(const TableCorpus* corpus, bool diskann, size_t query_dim,
                              const DeletedIds& deleted = nullptr);

// The route of the search's partition stage (search_partitions_dense over
// corpus_dense_partitions(corpus) partitions, leaving out `deleted`): one
// walk per partition below the count that has a graph, and an exact scan of
// the live embeddings of exactly query_dim floats of the partitions that
// have none or whose graph gives way to a scan (partition_scanned). None
// without a corpus.
DenseRoute partition_stage_route(const TableCorpus* corpus, size_t query_dim, const DeletedIds& deleted = nullptr);

}  // namespace quivra::runtime
