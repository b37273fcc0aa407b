/*
 * Keeps a map from table name to corpus and routes every table operation through it. Readers
 * return null, nullopt, an empty result, 0 or false for an unknown table. Most writers create the
 * corpus on first use, while removal, repartition and the graph rebuilds only touch an existing
 * one. Adding documents hands out ids from the corpus's next_doc_id counter, stores each document,
 * and then extends the main graph, the diskann slot and the partition graphs unless vector indexes
 * are deferred. Graphs below the node minimums are neither installed nor cloned out, and the
 * clones return index state by value.
 */
#include "runtime/index_runtime.h"

#include <utility>

namespace quivra::runtime {
namespace {

// Mutable counterpart of find_table_corpus, used by the writers that must not create a corpus, so
// they return 0 or false, or do nothing, for an unknown table.
TableCorpus* find_mutable(IndexRuntime& runtime, std::string_view table) {
  auto it = runtime.corpora.find(table);
  return it == runtime.corpora.end() ? nullptr : &it->second;
}

// A slot holding fewer than kMinTableGraphNodes nodes clones as nullopt, like an empty slot, which
// matches the setters that never install such a graph.
std::optional<vector::NeighbourGraph> clone_table_graph(const std::optional<vector::NeighbourGraph>& slot) {
  if (!slot.has_value() || slot->size() < kMinTableGraphNodes) return std::nullopt;
  return slot;
}

}  // namespace

IndexRuntime new_index_runtime() { return IndexRuntime{}; }

const TableCorpus* find_table_corpus(const IndexRuntime& runtime, std::string_view table) {
  auto it = runtime.corpora.find(table);
  return it == runtime.corpora.end() ? nullptr : &it->second;
}

// The find runs first so the std::string key is built only for a new name; emplace then inserts an
// empty corpus.
TableCorpus& get_or_create_table_corpus(IndexRuntime& runtime, std::string_view table) {
  auto it = runtime.corpora.find(table);
  if (it != runtime.corpora.end()) return it->second;
  return runtime.corpora.emplace(std::string(table), TableCorpus{}).first->second;
}

// Removing an unknown table does nothing.
void remove_table_corpus(IndexRuntime& runtime, std::string_view table) {
  auto it = runtime.corpora.find(table);
  if (it != runtime.corpora.end()) runtime.corpora.erase(it);
}

// Ids run on consecutively from next_doc_id in input order. For example, a batch of 3 into a
// corpus at 10 stores ids 10, 11 and 12, leaves the counter at 13, and keeps first_new_id at 10
// for the partition graphs. The return value is the number of documents stored, whether or not any
// index is extended.
size_t add_table_documents(IndexRuntime& runtime, std::string_view table,
                           std::vector<DocumentInput> documents, uint32_t partitions,
                           const IngestFlushOptions& options) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  const size_t count = documents.size();
  const uint64_t first_new_id = corpus.next_doc_id;
  for (DocumentInput& doc : documents) {
    const uint64_t id = corpus.next_doc_id;
    corpus.next_doc_id = id + 1;
    corpus_store_document(corpus, id, std::move(doc), partitions, options);
  }
  // With deferred vector indexes, or a corpus without vectors, only the documents are stored and
  // every graph is left as it was.
  if (options.defer_vector_indexes) return count;
  if (!corpus_has_vectors(corpus)) return count;
  // Below kMinTableGraphNodes documents neither the main graph nor the diskann slot is extended,
  // but the partition graphs below still are unless stale.
  if (corpus.documents.size() >= kMinTableGraphNodes) {
    // The new documents join the graphs as new build batches. A diskann slot
    // without a graph follows the main graph rather than taking a second
    // build: extending both by the same batches would give the same bytes.
    corpus_extend_graph(corpus, corpus.hnsw_graph);
    // A following diskann slot reads the main graph that was just extended, so it needs no build
    // of its own. Once this function sets the flag, its later calls take this branch as long as
    // the flag holds.
    if (corpus.diskann_follows_main) {
      // Extended above with the main graph.
    } else if (corpus.diskann_graph.has_value()) {
      corpus_extend_graph(corpus, corpus.diskann_graph);
    } else {
      corpus.diskann_follows_main = true;
    }
  }
  // Stale partition graphs (dropped by a repartition) wait for
  // rebuild_table_partition_graphs.
  if (!corpus.partition_graphs_stale) corpus_extend_partition_graphs(corpus, partitions, first_new_id);
  return count;
}

// This only ever raises the counter, so ids already handed out are not given again. For example,
// with a counter of 50, next 40 keeps 50 and next 60 moves it to 60. The corpus is created if it
// is absent.
void raise_table_next_doc_id(IndexRuntime& runtime, std::string_view table, uint64_t next) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  if (next > corpus.next_doc_id) corpus.next_doc_id = next;
}

// *embedded is zeroed first so a caller reads 0 for an unknown table as well as the 0 that is
// returned.
size_t remove_table_documents(IndexRuntime& runtime, std::string_view table,
                              const std::unordered_set<uint64_t>& ids, size_t* embedded) {
  if (embedded != nullptr) *embedded = 0;
  TableCorpus* corpus = find_mutable(runtime, table);
  return corpus == nullptr ? 0 : corpus_remove_documents(*corpus, ids, embedded);
}

// Returns false both for an unknown table and whenever corpus_repartition returns false.
bool repartition_table_corpus(IndexRuntime& runtime, std::string_view table, uint32_t partitions) {
  TableCorpus* corpus = find_mutable(runtime, table);
  return corpus != nullptr && corpus_repartition(*corpus, partitions);
}

void upsert_table_document(IndexRuntime& runtime, std::string_view table, uint64_t id,
                           DocumentInput document, uint32_t partitions) {
  corpus_upsert_document(get_or_create_table_corpus(runtime, table), id, std::move(document),
                         partitions);
}

// Records follow the order of ids. Ids not in the table are skipped, so the result can be shorter,
// and a repeated id yields its record each time.
std::vector<CorpusDocumentRecord> fetch_table_documents(const IndexRuntime& runtime,
                                                        std::string_view table,
                                                        std::span<const uint64_t> ids) {
  std::vector<CorpusDocumentRecord> out;
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr) return out;
  for (uint64_t id : ids) {
    if (const CorpusDocument* doc = corpus->documents.find(id)) {
      out.push_back(corpus_document_record(corpus->documents, id, *doc));
    }
  }
  return out;
}

std::vector<CorpusDocumentRecord> export_table_documents(const IndexRuntime& runtime,
                                                         std::string_view table) {
  return export_table_documents_from(runtime, table, 0);
}

// Exports from first_id on in ascending id order, so 0 exports every document.
std::vector<CorpusDocumentRecord> export_table_documents_from(const IndexRuntime& runtime,
                                                              std::string_view table,
                                                              uint64_t first_id) {
  std::vector<CorpusDocumentRecord> out;
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr) return out;
  for (auto it = corpus->documents.lower_bound(first_id); it != corpus->documents.end(); ++it) {
    const auto& [id, doc] = *it;
    out.push_back(corpus_document_record(corpus->documents, id, doc));
  }
  return out;
}

std::optional<std::string_view> document_metadata_value(const IndexRuntime& runtime,
                                                         std::string_view table, uint64_t id,
                                                         std::string_view key) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr) return std::nullopt;
  return corpus->documents.metadata_value(id, key);
}

// The value is turned into the column's code once, and a value the column never coded answers
// false with no scan. The visitor returns false to stop at the first matching slot, so found ends
// true exactly when the scan stopped early.
bool table_has_metadata_value(const IndexRuntime& runtime, std::string_view table,
                              std::string_view key, std::string_view value) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr) return false;
  const MetadataColumn* column = corpus->documents.metadata_columns().column(key);
  if (column == nullptr) return false;
  const uint32_t code = column->find(value);
  if (code == MetadataColumn::kMissing) return false;
  bool found = false;
  corpus->documents.visit_slots([&](uint64_t, size_t slot) {
    found = column->code_at(slot) == code;
    return !found;
  });
  return found;
}

// nullopt both for an unknown table and for a corpus whose vector_dim is unset.
std::optional<size_t> lookup_table_vector_dim(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  return corpus == nullptr ? std::nullopt : corpus->vector_dim;
}

uint64_t table_next_doc_id(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  return corpus == nullptr ? 0 : corpus->next_doc_id;
}

bool table_has_partition_graphs(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  return corpus != nullptr && !corpus->partition_graphs.empty();
}

// Rebuilds BM25 and then the main graph from the corpus, creating the corpus first if it is
// absent.
void rebuild_table_bm25(IndexRuntime& runtime, std::string_view table) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  corpus_rebuild_bm25(corpus);
  corpus_set_main_graph(corpus, corpus_build_graph(corpus));
}

// Unlike rebuild_table_bm25, this leaves an unknown table uncreated.
void rebuild_table_hnsw_graph(IndexRuntime& runtime, std::string_view table) {
  if (TableCorpus* corpus = find_mutable(runtime, table)) corpus_set_main_graph(*corpus, corpus_build_graph(*corpus));
}

void rebuild_table_diskann_graph(IndexRuntime& runtime, std::string_view table) {
  if (TableCorpus* corpus = find_mutable(runtime, table)) {
    corpus_set_diskann_graph(*corpus, corpus_build_graph(*corpus));
  }
}

void rebuild_table_partition_graphs(IndexRuntime& runtime, std::string_view table,
                                    uint32_t partitions) {
  if (TableCorpus* corpus = find_mutable(runtime, table)) {
    corpus_rebuild_partition_graphs(*corpus, partitions);
  }
}

void rebuild_table_learned_sparse(IndexRuntime& runtime, std::string_view table) {
  corpus_rebuild_learned_sparse(get_or_create_table_corpus(runtime, table));
}

void set_table_bm25(IndexRuntime& runtime, std::string_view table, sparse::Bm25Snapshot snapshot) {
  corpus_install_bm25(get_or_create_table_corpus(runtime, table), std::move(snapshot));
}

// A graph under kMinTableGraphNodes nodes is dropped, leaving any installed main graph in place,
// though the corpus is created either way.
void set_table_hnsw_graph(IndexRuntime& runtime, std::string_view table, vector::NeighbourGraph graph) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  if (graph.size() >= kMinTableGraphNodes) corpus_set_main_graph(corpus, std::move(graph));
}

void set_table_diskann_graph(IndexRuntime& runtime, std::string_view table, vector::NeighbourGraph graph) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  if (graph.size() >= kMinTableGraphNodes) corpus_set_diskann_graph(corpus, std::move(graph));
}

// insert_or_assign replaces an earlier graph for the same partition, while a graph under
// kMinPartitionGraphNodes leaves the old one untouched.
void set_table_partition_graph(IndexRuntime& runtime, std::string_view table, uint32_t partition,
                               vector::NeighbourGraph graph) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  if (graph.size() >= kMinPartitionGraphNodes) {
    corpus.partition_graphs.insert_or_assign(partition, std::move(graph));
  }
}

void set_table_learned_sparse(IndexRuntime& runtime, std::string_view table,
                              sparse::LearnedSparseIndex index) {
  get_or_create_table_corpus(runtime, table).learned_sparse =
      sparse::finish_learned_sparse_index(std::move(index));
}

// A segment with no ids is not appended, matching the filter in set_table_turboquant_segments.
void append_table_turboquant_segment(IndexRuntime& runtime, std::string_view table,
                                     vector::TurboQuantSnapshot segment) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  if (!segment.ids.empty()) corpus.turboquant_segments.push_back(std::move(segment));
}

void add_table_bm25_snapshot(IndexRuntime& runtime, std::string_view table, sparse::Bm25Snapshot snapshot) {
  sparse::bm25_add_snapshot(get_or_create_table_corpus(runtime, table).bm25, std::move(snapshot));
}

// Replaces the whole segment list, moving each segment that has ids and dropping those with none.
void set_table_turboquant_segments(IndexRuntime& runtime, std::string_view table,
                                   std::vector<vector::TurboQuantSnapshot> segments) {
  TableCorpus& corpus = get_or_create_table_corpus(runtime, table);
  std::vector<vector::TurboQuantSnapshot> kept;
  kept.reserve(segments.size());
  for (vector::TurboQuantSnapshot& s : segments) {
    if (!s.ids.empty()) kept.push_back(std::move(s));
  }
  corpus.turboquant_segments = std::move(kept);
}

std::optional<sparse::Bm25Snapshot> clone_table_bm25(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr) return std::nullopt;
  return sparse::snapshot_bm25_index(corpus->bm25);
}

std::optional<vector::NeighbourGraph> clone_table_hnsw_graph(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  return corpus == nullptr ? std::nullopt : clone_table_graph(corpus->hnsw_graph);
}

std::optional<vector::NeighbourGraph> clone_table_diskann_graph(const IndexRuntime& runtime,
                                                        std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  // The diskann clone reads the slot through corpus_diskann_graph rather than the diskann_graph
  // field itself.
  return corpus == nullptr ? std::nullopt : clone_table_graph(corpus_diskann_graph(*corpus));
}

PartitionGraphMap clone_table_partition_graphs(const IndexRuntime& runtime, std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  return corpus == nullptr ? PartitionGraphMap{} : corpus->partition_graphs;
}

// A learned sparse index with a doc_count of 0 clones as nullopt, the same as an unknown table.
std::optional<sparse::LearnedSparseIndex> clone_table_learned_sparse(const IndexRuntime& runtime,
                                                                     std::string_view table) {
  const TableCorpus* corpus = find_table_corpus(runtime, table);
  if (corpus == nullptr || corpus->learned_sparse.doc_count == 0) return std::nullopt;
  return sparse::clone_learned_sparse_index(corpus->learned_sparse);
}

}  // namespace quivra::runtime
