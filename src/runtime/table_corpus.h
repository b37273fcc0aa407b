// TableCorpus: one table's documents held in memory together with every
// in-memory index over them (BM25, learned sparse, the document graph, the
// main and "diskann" neighbour graphs, the per-partition graphs and the
// TurboQuant-coded segment vectors). The database's table object owns it
// (db/table.h); the table store fills it as documents are ingested or loaded
// and installs the indexes it read from files (corpus_operations.h); the
// candidate searches read it.
//
// Orders: `documents` and `partition_graphs` are visited in ascending id
// (partition) order, so every walk "in map order" is reproducible and no
// result depends on a per-process hash seed.
//
// Thread-safety: no internal locking. Changes need exclusive access; any
// number of threads may read one corpus while nothing changes it (the
// partition searches do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/learned_sparse.h"
#include "runtime/deleted_rows.h"
#include "runtime/document_table.h"
#include "runtime/ingest_flush_options.h"
#include "runtime/scan_rows.h"
#include "vector/neighbour_graph.h"
#include "vector/turboquant.h"

namespace quivra::runtime {

// The document graph: an append-only list of edges (a, b), read as
// undirected, with an adjacency index kept in step so that a walk need not
// scan the whole list per visited id.
class DocumentGraph {
 public:
  using Edge = std::pair<uint64_t, uint64_t>;

  void append_edge(uint64_t a, uint64_t b);

  // Every edge in the order it was appended.
  std::span<const Edge> edges() const { return edges_; }
  size_t size() const { return edges_.size(); }

  // The ids linked to `id`, in the order of the edges that link them: for
  // each edge (a, b) in list order, b when id == a, else a when id == b. A
  // neighbour equal to the one listed just before it is listed once (such a
  // repeat can never change a walk's result). Empty for an id without edges.
  // The view is valid until the next append.
  std::span<const uint64_t> neighbours(uint64_t id) const;

  // Drops every edge that names an id `drop` accepts (the others keep their
  // order and the adjacency is rebuilt from them); answers how many went.
  size_t remove_nodes(const std::function<bool(uint64_t id)>& drop);

  friend bool operator==(const DocumentGraph& a, const DocumentGraph& b) { return a.edges_ == b.edges_; }

 private:
  void link(uint64_t from, uint64_t to);

  std::vector<Edge> edges_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> adjacency_;  // lookups only, never iterated
};

// Partition number -> that partition's neighbour graph (at least 8 nodes).
using PartitionGraphMap = std::map<uint32_t, vector::NeighbourGraph>;

// Main and "diskann" graphs answer searches, are installed and are cloned
// only from this many nodes on; partition graphs from kMinPartitionGraphNodes.
inline constexpr size_t kMinTableGraphNodes = 32;
inline constexpr size_t kMinPartitionGraphNodes = 8;

struct TableCorpus {
  // Length of the first embedding the corpus received; set once, never
  // compared with later embeddings.
  std::optional<size_t> vector_dim;
  sparse::LearnedSparseIndex learned_sparse;
  DocumentGraph doc_graph_edges;                       // only ever appended to
  std::vector<vector::TurboQuantSnapshot> turboquant_segments;  // installed, never built here
  std::optional<vector::NeighbourGraph> hnsw_graph;
  // Searched only on the diskann route; read it through corpus_diskann_graph.
  std::optional<vector::NeighbourGraph> diskann_graph;
  // Set while the "diskann" graph is the main graph itself (diskann_graph is
  // then empty): a diskann slot filled from the main graph and extended by
  // the same adds holds the same bytes, so one graph serves both. Whatever
  // replaces hnsw_graph by another graph goes through corpus_set_main_graph,
  // which hands the diskann slot its own graph first.
  bool diskann_follows_main = false;
  sparse::Bm25Index bm25;
  PartitionGraphMap partition_graphs;
  DocumentTable documents;
  // documents.generation() when every partition graph's node rows were last
  // known to equal the embeddings of their ids' documents: graphs built or
  // extended here copy them, and a removal takes nodes and documents out
  // together. A graph installed from elsewhere (a file) leaves it unknown.
  // Read through corpus_partition_rows_current.
  std::optional<uint64_t> partition_rows_generation = documents.generation();
  uint64_t next_doc_id = 0;  // one past the largest id ever stored
  // The table's partition count: the partitions of the partition-mode BM25
  // search are ids modulo this count (corpus_partition_of); 0 while no count
  // was given. It follows the table's segment count.
  uint32_t partition_count = 0;
  // The partition count of the partition graphs: the graph of a document is
  // the one of partition id modulo this count (corpus_graph_partition_of),
  // whatever the table's partition count is now. Chosen when the partition
  // graphs are first built (the table's count then) or installed from files
  // (the count they were written for), and changed only by
  // corpus_rebuild_partition_graphs; 0 while the corpus has none chosen.
  uint32_t graph_partitions = 0;
  // Nodes inserted into the main, "diskann" and partition graphs by builds
  // and extensions in memory since the corpus was made (graphs installed
  // from files count nothing): the graph work of the adds and rebuilds.
  uint64_t graph_nodes_inserted = 0;
  // Copies of the embeddings that exact scans read (exact_scan.h), filled
  // and dropped by the scans themselves; safe to use from searches that run
  // at once (scan_rows.h).
  ScanRowCache scan_rows;
  // How many embedded rows the deleted ids take from each partition, kept
  // by the dense searches that weigh a walk against a scan (deleted_rows.h);
  // safe to use from searches that run at once.
  DeletedRowCounts deleted_rows;
};

// ---- changes ---------------------------------------------------------------

// Stores `doc` under `id` (in partition id mod `partitions`; a count of 0 is
// taken as 1) and, unless the flags say otherwise, adds its text to `bm25`,
// its sparse weights (when present) to `learned_sparse`, and the edges
// (id - 1, id), (id, id - 1) when id > 0. Raises next_doc_id past id and sets
// vector_dim from the first embedding. A document already stored under id is
// replaced. Rebuilds no graph.
void corpus_store_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc,
                           uint32_t partitions, const IngestFlushOptions& options);
// The same with the document's metadata taken from `fields` (its own map is
// ignored).
void corpus_store_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc, const PlainMetadataMap& fields,
                           uint32_t partitions, const IngestFlushOptions& options);

// Makes `partitions` (0 taken as 1) the corpus's partition count (the
// partitions of the partition-mode BM25 search). Nothing is visited and no
// graph changes: the partition graphs keep their own count
// (graph_partitions). Returns true when the count changed while documents
// are stored. Storing a
// document under another count than the corpus's does this first.
bool corpus_repartition(TableCorpus& corpus, uint32_t partitions);

// True when every node row of every partition graph is bit for bit the
// embedding of the corpus's document under the node's id (none of them
// replaced or removed since the graphs copied them), so a walk's score of a
// row is the score of that document's embedding. False for a null corpus.
inline bool corpus_partition_rows_current(const TableCorpus* corpus) {
  return corpus != nullptr &&
         (corpus->partition_graphs.empty() || corpus->partition_rows_generation == corpus->documents.generation());
}

// Records that every partition graph's node rows are, as of now, the
// embeddings of their ids' documents (the graphs were just built from them,
// or a loader compared them after installing the graphs):
// corpus_partition_rows_current holds until a stored document is replaced
// or another graph is installed.
inline void corpus_note_partition_rows_current(TableCorpus& corpus) {
  corpus.partition_rows_generation = corpus.documents.generation();
}

// The partition of the document `id`: id modulo partition_count (0 while the
// count is 0).
inline uint32_t corpus_partition_of(const TableCorpus& corpus, uint64_t id) {
  return corpus.partition_count == 0 ? 0u : static_cast<uint32_t>(id % corpus.partition_count);
}

// The partitions the dense partition stage searches: graph_partitions once
// chosen, else the table's partition count (at least 1).
inline uint32_t corpus_dense_partitions(const TableCorpus& corpus) {
  if (corpus.graph_partitions != 0) return corpus.graph_partitions;
  return corpus.partition_count == 0 ? 1u : corpus.partition_count;
}

// The partition graph the document `id` belongs to: id modulo
// corpus_dense_partitions.
inline uint32_t corpus_graph_partition_of(const TableCorpus& corpus, uint64_t id) {
  return static_cast<uint32_t>(id % corpus_dense_partitions(corpus));
}

// A document read back from a segment file, placed as corpus_upsert_document
// would place it (no learned-sparse weights) but for its metadata, which
// comes by column with the rest of its run: stores the document and leaves
// its metadata alone; returns its slot. corpus_load_metadata_rows then sets
// the run's metadata.
size_t corpus_load_document_text(TableCorpus& corpus, uint64_t id, std::string&& text,
                                 std::optional<std::vector<float>>&& embedding, uint32_t partitions);
// Makes row r of `columns` the metadata of the document at slots[r]
// (DocumentTable::set_metadata_rows).
void corpus_load_metadata_rows(TableCorpus& corpus, std::span<const size_t> slots,
                               std::span<const MetadataRunColumn> columns);

// Stores or replaces the document under `id` and updates next_doc_id and
// vector_dim, touching no index and no edge (the caller rebuilds what it
// needs).
void corpus_upsert_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc,
                            uint32_t partitions);

// Takes the documents `ids` out of the corpus, with everything that names
// them: their BM25 postings and lengths, their learned-sparse postings, the
// document-graph edges through them, and their nodes in the main, "diskann"
// and partition graphs (remove_graph_nodes: no graph is rebuilt; a
// partition graph left below kMinPartitionGraphNodes nodes goes). The
// TurboQuant segments, whose rows cannot be taken out one by one, are
// dropped (the graph route answers until the store installs them again).
// next_doc_id, vector_dim and the partition count stay. Ids the corpus does
// not hold are passed over. Answers the documents removed and, through
// `embedded`, how many of them had an embedding.
size_t corpus_remove_documents(TableCorpus& corpus, const std::unordered_set<uint64_t>& ids,
                               size_t* embedded = nullptr);

// Replaces `bm25` by an index of every document's text, added in ascending id
// order. Does not touch the graphs.
void corpus_rebuild_bm25(TableCorpus& corpus);

// The graph over the embedded documents in ascending id order (no node-count
// threshold), or nothing (no embedded document, or embeddings of unequal
// lengths).
std::optional<vector::NeighbourGraph> corpus_build_graph(const TableCorpus& corpus);

// Builds the partition graphs for `partitions` (0 taken as 1): for each
// partition p < `partitions` that has embedded documents (ids modulo the
// count), a graph over them (ascending id order), kept when it has at least
// 8 nodes. The new graphs are built beside the old ones, which go only once
// every new one is ready; graph_partitions becomes `partitions`. The
// table's partition count (partition_count) is not touched.
void corpus_rebuild_partition_graphs(TableCorpus& corpus, uint32_t partitions);

// Brings a main graph slot up to the corpus after an add, without rebuilding
// what it holds: a graph in the slot is extended (extend_graph) by the
// embedded documents whose ids lie past its largest id, in ascending id
// order; an empty slot gets corpus_build_graph. A graph that cannot take the
// new embeddings (another length) leaves the slot empty, as a build over all
// documents would.
void corpus_extend_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph>& slot);

// Brings `partition_graphs` up to the corpus after an add whose first new id
// was `first_new_id`, by the graphs' own partition count (graph_partitions;
// when none is chosen yet, the table's partition_count becomes it): each
// graph is extended by the embedded documents of its partition past its
// largest id; a partition without a graph that received a new embedded
// document gets a graph over all of its embedded documents when they are at
// least 8. Graphs that cannot take the new embeddings are dropped. No graph
// is ever rebuilt here: the cost follows the documents added.
void corpus_extend_partition_graphs(TableCorpus& corpus, uint64_t first_new_id);

// The "diskann" graph slot: the main graph's while diskann_follows_main,
// else diskann_graph. Valid until the corpus changes.
const std::optional<vector::NeighbourGraph>& corpus_diskann_graph(const TableCorpus& corpus);

// Makes the partition graphs read their rows in the main graph's block
// (vector::share_graph_rows), so a table holds each row once and the rows a
// main walk loaded are the ones the partition walks read. Without a main
// graph the partition graphs keep what they read. Every change of the main
// or the partition graphs ends with it.
void corpus_share_partition_rows(TableCorpus& corpus);

// Replaces the main graph. A diskann slot that followed it keeps the graph
// it had (the old main graph) as its own.
void corpus_set_main_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph> graph);

// Replaces the diskann graph; the slot no longer follows the main graph.
void corpus_set_diskann_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph> graph);

// Replaces `learned_sparse` by an index of the documents that carry sparse
// weights, added in ascending id order.
void corpus_rebuild_learned_sparse(TableCorpus& corpus);

// Installs a loaded BM25 index: its maps, document count, average length and
// sortedness replace those of `bm25`; the token total becomes the sum of the
// snapshot's document lengths.
void corpus_install_bm25(TableCorpus& corpus, sparse::Bm25Snapshot&& snapshot);
// The same with the live index a load built (its term table in step).
void corpus_install_bm25(TableCorpus& corpus, sparse::Bm25Index&& index);

// ---- read-only accessors ---------------------------------------------------

// True when some stored document has an embedding (vector_dim is set then).
// O(1).
bool corpus_has_vectors(const TableCorpus& corpus);

// True when the corpus holds embeddings and partition graphs: the search's
// partition stage walks them (and scans the partitions below
// corpus_dense_partitions that have none). Their files need not be on
// disk: an open beside another object builds them in memory only. False
// for a null corpus.
bool corpus_partitions_searchable(const TableCorpus* corpus);

// Number of stored documents.
size_t corpus_document_count(const TableCorpus& corpus);

// The BM25 index's document count.
uint32_t corpus_bm25_document_count(const TableCorpus& corpus);

// Calls `visit(id, metadata)` once per document, in ascending id order. The
// map reference is valid during the call only.
void corpus_visit_metadata(const TableCorpus& corpus,
                           const std::function<void(uint64_t id, const MetadataMap& metadata)>& visit);

// A copy of the document `doc` stored in `documents` under `id` as a record.
CorpusDocumentRecord corpus_document_record(const DocumentTable& documents, uint64_t id, const CorpusDocument& doc);

}  // namespace quivra::runtime
