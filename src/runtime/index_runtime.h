// IndexRuntime: the in-memory registry of one open database, a TableCorpus
// per table name. The table store adds and upserts documents, installs the
// indexes it loaded from files, asks for rebuilds and clones indexes to save
// them; the candidate searches (tier1_search.h, tier2_expand.h,
// dense_routing.h) read it.
//
// No operation fails: an unknown table gives the empty answer stated per
// operation. Operations marked "get-or-create" insert an empty corpus under
// the name first when there is none; the others never create one.
//
// Thread-safety: no internal locking. Changes need exclusive access (the
// binding serialises calls on one database); any number of threads may read
// while nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/learned_sparse.h"
#include "runtime/ingest_flush_options.h"
#include "vector/neighbour_graph.h"
#include "runtime/table_corpus.h"
#include "vector/turboquant.h"

namespace quivra::runtime {

struct IndexRuntime {
  // Table name (exact bytes) -> corpus. Looked up only, never iterated.
  std::unordered_map<std::string, TableCorpus, sparse::TermHash, sparse::TermEqual> corpora;
};

IndexRuntime new_index_runtime();

// ---- registry --------------------------------------------------------------

// The table's corpus, or nullptr. Valid until the runtime changes.
const TableCorpus* find_table_corpus(const IndexRuntime& runtime, std::string_view table);
// Get-or-create. Valid until the corpus is removed.
TableCorpus& get_or_create_table_corpus(IndexRuntime& runtime, std::string_view table);
// Removes and releases the table's corpus, if any.
void remove_table_corpus(IndexRuntime& runtime, std::string_view table);

// ---- documents -------------------------------------------------------------

// Get-or-create. Stores the documents under ids next_doc_id, next_doc_id + 1,
// ... in list order (see corpus_store_document for what each updates). Then,
// unless options.defer_vector_indexes, and only when the corpus has vectors:
// with at least 32 documents (embedded or not) extends the main and
// "diskann" graphs by the new embedded documents (corpus_extend_graph; an
// empty "diskann" slot takes a copy of the main graph), and extends the
// partition graphs for `partitions` whatever the count
// (corpus_extend_partition_graphs) unless they are stale (a repartition,
// which storing under another count than the corpus's makes first, dropped
// them and they wait for rebuild_table_partition_graphs). Adding n documents
// over many calls thus costs about one build of n. Returns the number of
// documents stored.
// `partitions` should be at least 1 (0 is taken as 1 for the stored
// partitions and builds no partition graph).
size_t add_table_documents(IndexRuntime& runtime, std::string_view table,
                           std::vector<DocumentInput> documents, uint32_t partitions,
                           const IngestFlushOptions& options);

// Get-or-create. Raises the corpus's next_doc_id to `next` when that is
// larger (ids below it are never handed out again); nothing else changes.
void raise_table_next_doc_id(IndexRuntime& runtime, std::string_view table, uint64_t next);

// Existing table only: corpus_repartition with `partitions`. True when the
// documents' partition numbers changed (the partition graphs are then gone
// until rebuild_table_partition_graphs).
bool repartition_table_corpus(IndexRuntime& runtime, std::string_view table, uint32_t partitions);

// Existing table only: corpus_remove_documents. 0 for an unknown table.
size_t remove_table_documents(IndexRuntime& runtime, std::string_view table,
                              const std::unordered_set<uint64_t>& ids, size_t* embedded = nullptr);

// Get-or-create. Stores or replaces the document under `id` (next_doc_id and
// vector_dim updated) without touching BM25, learned sparse, edges or graphs.
void upsert_table_document(IndexRuntime& runtime, std::string_view table, uint64_t id,
                           DocumentInput document, uint32_t partitions);

// One record per id that has a document, in the order of `ids` (repeats
// repeat); absent ids are skipped.
std::vector<CorpusDocumentRecord> fetch_table_documents(const IndexRuntime& runtime,
                                                        std::string_view table,
                                                        std::span<const uint64_t> ids);
// Every document, ascending id.
std::vector<CorpusDocumentRecord> export_table_documents(const IndexRuntime& runtime,
                                                         std::string_view table);
// The documents with id >= first_id, ascending id.
std::vector<CorpusDocumentRecord> export_table_documents_from(const IndexRuntime& runtime,
                                                              std::string_view table,
                                                              uint64_t first_id);

// The value under `key` in document `id`'s metadata, borrowed from the corpus
// (valid until the corpus changes); nothing when the table, the document or
// the key is missing.
std::optional<std::string_view> document_metadata_value(const IndexRuntime& runtime,
                                                         std::string_view table, uint64_t id,
                                                         std::string_view key);
// True when some document's metadata maps `key` to exactly `value`.
bool table_has_metadata_value(const IndexRuntime& runtime, std::string_view table,
                              std::string_view key, std::string_view value);

std::optional<size_t> lookup_table_vector_dim(const IndexRuntime& runtime, std::string_view table);
// 0 for an unknown table.
uint64_t table_next_doc_id(const IndexRuntime& runtime, std::string_view table);
bool table_has_partition_graphs(const IndexRuntime& runtime, std::string_view table);

// ---- index maintenance -----------------------------------------------------

// Get-or-create. Rebuilds BM25 from every document (ascending id), then the
// main graph.
void rebuild_table_bm25(IndexRuntime& runtime, std::string_view table);
// Existing table only. The slot takes the graph over every embedded document
// (ascending id, no node-count threshold), or becomes empty when none results.
void rebuild_table_hnsw_graph(IndexRuntime& runtime, std::string_view table);
void rebuild_table_diskann_graph(IndexRuntime& runtime, std::string_view table);
// Existing table only. See corpus_rebuild_partition_graphs.
void rebuild_table_partition_graphs(IndexRuntime& runtime, std::string_view table,
                                    uint32_t partitions);
// Get-or-create. See corpus_rebuild_learned_sparse.
void rebuild_table_learned_sparse(IndexRuntime& runtime, std::string_view table);

// Get-or-create installs. A main or "diskann" graph of fewer than 32 nodes
// and a partition graph of fewer than 8 are discarded (the slot stays as it
// was).
void set_table_bm25(IndexRuntime& runtime, std::string_view table, sparse::Bm25Snapshot snapshot);
// Get-or-create. Adds the documents of a BM25 snapshot of new documents to
// the table's BM25 index (bm25_add_snapshot): the same index as adding their
// texts one by one, for a caller that tokenized them already.
void add_table_bm25_snapshot(IndexRuntime& runtime, std::string_view table, sparse::Bm25Snapshot snapshot);
void set_table_hnsw_graph(IndexRuntime& runtime, std::string_view table, vector::NeighbourGraph graph);
void set_table_diskann_graph(IndexRuntime& runtime, std::string_view table, vector::NeighbourGraph graph);
void set_table_partition_graph(IndexRuntime& runtime, std::string_view table, uint32_t partition,
                               vector::NeighbourGraph graph);
// Finishes the index (finish_learned_sparse_index) and installs it.
void set_table_learned_sparse(IndexRuntime& runtime, std::string_view table,
                              sparse::LearnedSparseIndex index);
// Replaces the TurboQuant segments by `segments` without those holding no
// ids, order kept.
void set_table_turboquant_segments(IndexRuntime& runtime, std::string_view table,
                                   std::vector<vector::TurboQuantSnapshot> segments);

// Get-or-create. Appends one segment to the TurboQuant list (nothing for a
// segment without ids).
void append_table_turboquant_segment(IndexRuntime& runtime, std::string_view table,
                                     vector::TurboQuantSnapshot segment);
// Copies for saving. Graphs are cloned only from 32 nodes on; the learned
// sparse index only when its document count is not 0.
std::optional<sparse::Bm25Snapshot> clone_table_bm25(const IndexRuntime& runtime, std::string_view table);
std::optional<vector::NeighbourGraph> clone_table_hnsw_graph(const IndexRuntime& runtime, std::string_view table);
std::optional<vector::NeighbourGraph> clone_table_diskann_graph(const IndexRuntime& runtime,
                                                        std::string_view table);
PartitionGraphMap clone_table_partition_graphs(const IndexRuntime& runtime, std::string_view table);
std::optional<sparse::LearnedSparseIndex> clone_table_learned_sparse(const IndexRuntime& runtime,
                                                                     std::string_view table);

}  // namespace quivra::runtime
