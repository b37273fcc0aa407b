/*
 * Operations on an in-memory table corpus: adding documents under sequential ids, reading,
 * exporting and looking up their metadata, rebuilding or installing BM25, graph and sparse
 * indexes, and cloning indexes out. Each add entry point assigns ids from next_doc_id, stores
 * every document, then runs one shared graph-extension step for the new id range. The read and
 * clone entry points accept a null corpus and answer it with an empty, false or zero result.
 * Installed graphs below their minimum node count are ignored, and cloned main and diskann graphs
 * below kMinTableGraphNodes come back as none.
 */
#include "runtime/corpus_operations.h"

#include <utility>

#include "sparse/bm25.h"

namespace quivra::runtime {
namespace {

std::optional<vector::NeighbourGraph> clone_table_graph(const std::optional<vector::NeighbourGraph>& slot) {
  // A graph smaller than kMinTableGraphNodes is not handed out: callers see none, as if no graph
  // existed. The return copies the graph out of the slot.
  if (!slot.has_value() || slot->size() < kMinTableGraphNodes) return std::nullopt;
  return slot;
}

// The graph steps after the documents from first_new_id on were stored.
void extend_graphs_after_add(TableCorpus& corpus, uint64_t first_new_id, const IngestFlushOptions& options) {
  // With vector indexes deferred, neither the table graphs nor the partition graphs are touched
  // for this batch.
  if (options.defer_vector_indexes) return;
  if (!corpus_has_vectors(corpus)) return;
  // Below kMinTableGraphNodes documents, the main and diskann graphs are not extended, but the
  // partition graphs below still are.
  if (corpus.documents.size() >= kMinTableGraphNodes) {
    // The new documents join the graphs as new build batches. A diskann slot
    // without a graph follows the main graph rather than taking a second
    // build: extending both by the same batches would give the same bytes.
    corpus_extend_graph(corpus, corpus.hnsw_graph);
    if (corpus.diskann_follows_main) {
      // Extended above with the main graph.
    } else if (corpus.diskann_graph.has_value()) {
      corpus_extend_graph(corpus, corpus.diskann_graph);
    } else {
      // A diskann slot with no graph of its own starts following the main graph from this batch
      // on.
      corpus.diskann_follows_main = true;
    }
  }
  // The partition graphs take the new documents by their own partition
  // count, whatever the table's partition count is now.
  corpus_extend_partition_graphs(corpus, first_new_id);
  corpus_share_partition_rows(corpus);
}

}  // namespace

size_t corpus_add_documents(TableCorpus& corpus, std::vector<DocumentInput> documents, uint32_t partitions,
                            const IngestFlushOptions& options) {
  // Ids are handed out in input order. With next_doc_id 10 and three documents, they get 10, 11
  // and 12, and next_doc_id becomes 13.
  const size_t count = documents.size();
  // Passed to graph extension so the partition graphs take only this batch's documents.
  const uint64_t first_new_id = corpus.next_doc_id;
  for (DocumentInput& doc : documents) {
    const uint64_t id = corpus.next_doc_id;
    corpus.next_doc_id = id + 1;
    corpus_store_document(corpus, id, std::move(doc), partitions, options);
  }
  // Graphs are extended once per batch, after all documents are stored, not once per document.
  extend_graphs_after_add(corpus, first_new_id, options);
  return count;
}

size_t corpus_add_documents(TableCorpus& corpus, std::vector<DocumentInput> documents,
                            std::span<const PlainMetadataMap* const> fields, uint32_t partitions,
                            const IngestFlushOptions& options) {
  const size_t count = documents.size();
  const uint64_t first_new_id = corpus.next_doc_id;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = corpus.next_doc_id;
    corpus.next_doc_id = id + 1;
    // `fields` must hold one non-null map per document, because each entry is dereferenced without
    // a check.
    corpus_store_document(corpus, id, std::move(documents[i]), *fields[i], partitions, options);
  }
  extend_graphs_after_add(corpus, first_new_id, options);
  return count;
}

size_t corpus_add_documents_by_column(TableCorpus& corpus, std::vector<DocumentInput> documents,
                                      std::span<const MetadataRunColumn> columns, uint32_t partitions,
                                      const IngestFlushOptions& options) {
  const size_t count = documents.size();
  const uint64_t first_new_id = corpus.next_doc_id;
  // Each document is stored with no metadata, then the run gets its
  // metadata by column at once: every key of `columns` is set for every
  // slot of the run and every other key made missing, as a row's map would.
  static const PlainMetadataMap kNone;
  std::vector<size_t> slots(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = corpus.next_doc_id;
    corpus.next_doc_id = id + 1;
    corpus_store_document(corpus, id, std::move(documents[i]), kNone, partitions, options);
    // The id was stored just above, so its slot lookup is dereferenced without a check. These
    // slots are what set_metadata_rows indexes.
    slots[i] = *corpus.documents.slot(id);
  }
  corpus.documents.set_metadata_rows(slots, columns);
  extend_graphs_after_add(corpus, first_new_id, options);
  return count;
}

void corpus_raise_next_doc_id(TableCorpus& corpus, uint64_t next) {
  // Only raises the counter: a lower or equal value leaves it unchanged.
  if (next > corpus.next_doc_id) corpus.next_doc_id = next;
}

std::vector<CorpusDocumentRecord> corpus_fetch_documents(const TableCorpus* corpus, std::span<const uint64_t> ids) {
  std::vector<CorpusDocumentRecord> out;
  if (corpus == nullptr) return out;
  // Ids without a document are skipped, so the result can be shorter than `ids`. It follows `ids`
  // order, repeats kept.
  for (uint64_t id : ids) {
    if (const CorpusDocument* doc = corpus->documents.find(id)) {
      out.push_back(corpus_document_record(corpus->documents, id, *doc));
    }
  }
  return out;
}

std::vector<CorpusDocumentRecord> corpus_export_documents(const TableCorpus* corpus, uint64_t first_id) {
  std::vector<CorpusDocumentRecord> out;
  if (corpus == nullptr) return out;
  // Exports from the first stored id not below first_id through to the end, in the document
  // store's iteration order.
  for (auto it = corpus->documents.lower_bound(first_id); it != corpus->documents.end(); ++it) {
    const auto& [id, doc] = *it;
    out.push_back(corpus_document_record(corpus->documents, id, doc));
  }
  return out;
}

std::optional<std::string_view> corpus_metadata_value(const TableCorpus* corpus, uint64_t id, std::string_view key) {
  if (corpus == nullptr) return std::nullopt;
  return corpus->documents.metadata_value(id, key);
}

bool corpus_has_metadata_value(const TableCorpus* corpus, std::string_view key, std::string_view value) {
  if (corpus == nullptr) return false;
  const MetadataColumn* column = corpus->documents.metadata_columns().column(key);
  if (column == nullptr) return false;
  // The column maps each value to a code. A value with no code occurs in no row, so the slot scan
  // is skipped.
  const uint32_t code = column->find(value);
  if (code == MetadataColumn::kMissing) return false;
  bool found = false;
  // The visitor returns false to stop, so the scan keeps going only until a slot holds the value's
  // code.
  corpus->documents.visit_slots([&](uint64_t, size_t slot) {
    found = column->code_at(slot) == code;
    return !found;
  });
  return found;
}

std::optional<size_t> corpus_vector_dim(const TableCorpus* corpus) {
  return corpus == nullptr ? std::nullopt : corpus->vector_dim;
}

uint64_t corpus_next_doc_id(const TableCorpus* corpus) { return corpus == nullptr ? 0 : corpus->next_doc_id; }

bool corpus_has_partition_graphs(const TableCorpus* corpus) {
  return corpus != nullptr && !corpus->partition_graphs.empty();
}

namespace {

// corpus_build_graph, counted in graph_nodes_inserted.
std::optional<vector::NeighbourGraph> counted_build(TableCorpus& corpus) {
  std::optional<vector::NeighbourGraph> graph = corpus_build_graph(corpus);
  // graph_nodes_inserted grows by every node of each full build: rebuilding a 5000-node graph adds
  // 5000.
  if (graph.has_value()) corpus.graph_nodes_inserted += graph->size();
  return graph;
}

}  // namespace

void corpus_rebuild_bm25_and_main_graph(TableCorpus& corpus) {
  corpus_rebuild_bm25(corpus);
  corpus_set_main_graph(corpus, counted_build(corpus));
}

void corpus_rebuild_main_graph(TableCorpus& corpus) { corpus_set_main_graph(corpus, counted_build(corpus)); }

void corpus_rebuild_diskann_graph(TableCorpus& corpus) { corpus_set_diskann_graph(corpus, counted_build(corpus)); }

void corpus_install_main_graph(TableCorpus& corpus, vector::NeighbourGraph graph) {
  // A graph below kMinTableGraphNodes is dropped, and the existing main graph stays in place.
  if (graph.size() >= kMinTableGraphNodes) corpus_set_main_graph(corpus, std::move(graph));
}

void corpus_install_diskann_graph(TableCorpus& corpus, vector::NeighbourGraph graph) {
  if (graph.size() >= kMinTableGraphNodes) corpus_set_diskann_graph(corpus, std::move(graph));
}

void corpus_install_partition_graph(TableCorpus& corpus, uint32_t partition, vector::NeighbourGraph graph) {
  if (graph.size() >= kMinPartitionGraphNodes) {
    // insert_or_assign replaces any previous graph of that partition. `kept` refers to the stored
    // graph, not to the moved-from argument.
    vector::NeighbourGraph& kept = corpus.partition_graphs.insert_or_assign(partition, std::move(graph)).first->second;
    corpus.partition_rows_generation.reset();  // its rows were not copied from these documents
    if (corpus.hnsw_graph.has_value()) vector::share_graph_rows(kept, *corpus.hnsw_graph);
  }
}

void corpus_install_learned_sparse(TableCorpus& corpus, sparse::LearnedSparseIndex index) {
  corpus.learned_sparse = sparse::finish_learned_sparse_index(std::move(index));
}

void corpus_append_turboquant_segment(TableCorpus& corpus, vector::TurboQuantSnapshot segment) {
  // Empty segments are dropped here and in corpus_install_turboquant_segments, so neither path
  // stores a segment without ids.
  if (!segment.ids.empty()) corpus.turboquant_segments.push_back(std::move(segment));
}

void corpus_add_bm25_batch(TableCorpus& corpus, sparse::Bm25Batch batch) {
  sparse::bm25_add_batch(corpus.bm25, std::move(batch));
}

void corpus_install_turboquant_segments(TableCorpus& corpus, std::vector<vector::TurboQuantSnapshot> segments) {
  std::vector<vector::TurboQuantSnapshot> kept;
  kept.reserve(segments.size());
  for (vector::TurboQuantSnapshot& s : segments) {
    if (!s.ids.empty()) kept.push_back(std::move(s));
  }
  // Replaces all existing segments rather than appending to them.
  corpus.turboquant_segments = std::move(kept);
}

std::optional<sparse::Bm25Snapshot> corpus_clone_bm25(const TableCorpus* corpus) {
  if (corpus == nullptr) return std::nullopt;
  return sparse::snapshot_bm25_index(corpus->bm25);
}

std::optional<vector::NeighbourGraph> corpus_clone_main_graph(const TableCorpus* corpus) {
  return corpus == nullptr ? std::nullopt : clone_table_graph(corpus->hnsw_graph);
}

std::optional<vector::NeighbourGraph> corpus_clone_diskann_graph(const TableCorpus* corpus) {
  return corpus == nullptr ? std::nullopt : clone_table_graph(corpus_diskann_graph(*corpus));
}

PartitionGraphMap corpus_clone_partition_graphs(const TableCorpus* corpus) {
  // Partition graphs are copied whole, with no minimum size, unlike the main and diskann clones.
  return corpus == nullptr ? PartitionGraphMap{} : corpus->partition_graphs;
}

std::optional<sparse::LearnedSparseIndex> corpus_clone_learned_sparse(const TableCorpus* corpus) {
  // An index whose doc_count is 0 is returned as none rather than cloned.
  if (corpus == nullptr || corpus->learned_sparse.doc_count == 0) return std::nullopt;
  return sparse::clone_learned_sparse_index(corpus->learned_sparse);
}

}  // namespace quivra::runtime
