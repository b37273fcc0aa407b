// The operations the table store runs on one table's corpus (table_corpus.h)
// as a whole: adding documents and bringing the graphs up to them, reading
// documents back, rebuilding, installing and cloning the indexes. The
// database object keeps each table's corpus in its table object; the
// candidate searches (tier1_search.h, tier2_expand.h, dense_routing.h) read
// it.
//
// No operation fails. Changes take the corpus itself: the caller decides
// whether a missing corpus is created first (a "get-or-create" operation of
// the store) or the change is skipped (an "existing table only" one). Reads
// take a pointer, and a table without a corpus (nullptr) gives the empty
// answer stated per operation.
//
// Thread-safety: no internal locking. Changes need exclusive access (the
// binding serialises calls on one database); any number of threads may read
// while nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sparse/bm25_snapshot.h"
#include "sparse/learned_sparse.h"
#include "runtime/ingest_flush_options.h"
#include "vector/neighbour_graph.h"
#include "runtime/table_corpus.h"
#include "vector/turboquant.h"

namespace quivra::runtime {

// ---- documents -------------------------------------------------------------

// Stores the documents under ids next_doc_id, next_doc_id + 1, ... in list
// order (see corpus_store_document for what each updates; `partitions` is
// the table's partition count). Then, unless options.defer_vector_indexes,
// and only when the corpus has vectors: with at least 32 documents
// (embedded or not) extends the main and "diskann" graphs by the new
// embedded documents (corpus_extend_graph; an empty "diskann" slot follows
// the main graph), and extends the partition graphs by their own partition
// count (corpus_extend_partition_graphs), whatever the table's count is now.
// No graph is rebuilt: adding n documents over many calls costs about one
// build of n. Returns the number of documents stored.
// `partitions` should be at least 1 (0 is taken as 1).
size_t corpus_add_documents(TableCorpus& corpus, std::vector<DocumentInput> documents, uint32_t partitions,
                            const IngestFlushOptions& options);

// The same, with each document's metadata taken from `fields` (one map per
// document, in list order) rather than from the document, whose own map is
// ignored: an add whose metadata already sits in segment rows stores it from
// there, as the same fields. REQUIRES: fields.size() == documents.size().
size_t corpus_add_documents(TableCorpus& corpus, std::vector<DocumentInput> documents,
                            std::span<const PlainMetadataMap* const> fields, uint32_t partitions,
                            const IngestFlushOptions& options);

// The same, with the documents' metadata given by column: row i of
// `columns` (see MetadataColumns::set_rows) is the metadata of document i,
// whose own map is ignored. The metadata stored is the one the form above
// stores from each row's map. REQUIRES: the keys of `columns` are distinct
// and each column has documents.size() codes.
size_t corpus_add_documents_by_column(TableCorpus& corpus, std::vector<DocumentInput> documents,
                                      std::span<const MetadataRunColumn> columns, uint32_t partitions,
                                      const IngestFlushOptions& options);

// Raises next_doc_id to `next` when that is larger (ids below it are never
// handed out again); nothing else changes.
void corpus_raise_next_doc_id(TableCorpus& corpus, uint64_t next);

// One record per id that has a document, in the order of `ids` (repeats
// repeat); absent ids are skipped. Empty without a corpus.
std::vector<CorpusDocumentRecord> corpus_fetch_documents(const TableCorpus* corpus, std::span<const uint64_t> ids);
// The documents with id >= first_id, ascending id (every document by
// default). Empty without a corpus.
std::vector<CorpusDocumentRecord> corpus_export_documents(const TableCorpus* corpus, uint64_t first_id = 0);

// The value under `key` in document `id`'s metadata, borrowed from the corpus
// (valid until the corpus changes); nothing when the corpus, the document or
// the key is missing.
std::optional<std::string_view> corpus_metadata_value(const TableCorpus* corpus, uint64_t id, std::string_view key);
// True when some document's metadata maps `key` to exactly `value`.
bool corpus_has_metadata_value(const TableCorpus* corpus, std::string_view key, std::string_view value);

// The corpus's vector_dim; nothing without a corpus.
std::optional<size_t> corpus_vector_dim(const TableCorpus* corpus);
// 0 without a corpus.
uint64_t corpus_next_doc_id(const TableCorpus* corpus);
bool corpus_has_partition_graphs(const TableCorpus* corpus);

// ---- index maintenance -----------------------------------------------------

// Rebuilds BM25 from every document (ascending id), then the main graph.
void corpus_rebuild_bm25_and_main_graph(TableCorpus& corpus);
// The slot takes the graph over every embedded document (ascending id, no
// node-count threshold), or becomes empty when none results.
void corpus_rebuild_main_graph(TableCorpus& corpus);
void corpus_rebuild_diskann_graph(TableCorpus& corpus);

// Installs. A main or "diskann" graph of fewer than 32 nodes and a partition
// graph of fewer than 8 are discarded (the slot stays as it was). A loaded
// BM25 index is installed by corpus_install_bm25.
void corpus_install_main_graph(TableCorpus& corpus, vector::NeighbourGraph graph);
void corpus_install_diskann_graph(TableCorpus& corpus, vector::NeighbourGraph graph);
void corpus_install_partition_graph(TableCorpus& corpus, uint32_t partition, vector::NeighbourGraph graph);
// Adds the documents of a BM25 batch of new documents to the corpus's BM25
// index (bm25_add_batch): the same index as adding their texts one by one,
// for a caller that tokenized them already.
void corpus_add_bm25_batch(TableCorpus& corpus, sparse::Bm25Batch batch);
// Finishes the index (finish_learned_sparse_index) and installs it.
void corpus_install_learned_sparse(TableCorpus& corpus, sparse::LearnedSparseIndex index);
// Replaces the TurboQuant segments by `segments` without those holding no
// ids, order kept.
void corpus_install_turboquant_segments(TableCorpus& corpus, std::vector<vector::TurboQuantSnapshot> segments);
// Appends one segment to the TurboQuant list (nothing for a segment without
// ids).
void corpus_append_turboquant_segment(TableCorpus& corpus, vector::TurboQuantSnapshot segment);

// Copies for saving; nothing (an empty map) without a corpus. Graphs are
// cloned only from 32 nodes on; the learned sparse index only when its
// document count is not 0.
std::optional<sparse::Bm25Snapshot> corpus_clone_bm25(const TableCorpus* corpus);
std::optional<vector::NeighbourGraph> corpus_clone_main_graph(const TableCorpus* corpus);
std::optional<vector::NeighbourGraph> corpus_clone_diskann_graph(const TableCorpus* corpus);
PartitionGraphMap corpus_clone_partition_graphs(const TableCorpus* corpus);
std::optional<sparse::LearnedSparseIndex> corpus_clone_learned_sparse(const TableCorpus* corpus);

}  // namespace quivra::runtime
