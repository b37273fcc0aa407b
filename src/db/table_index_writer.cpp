#include "db/table_index_writer.h"

#include "runtime/corpus_operations.h"
#include "sparse/lsp1.h"
#include "sparse/qbm3.h"
#include "storage/compaction_policy.h"
#include "db/engine_database.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

// A file lagging by more than this share of what it holds is rewritten: the
// rewrites of a growing table then write about three times its final size.
constexpr uint64_t kLagShareDenominator = 2;

bool lags_too_far(const TableFileCoverage& c) { return c.lacking > 0 && c.lacking * kLagShareDenominator > c.held; }

void mark_written(TableFileCoverage& c, uint64_t held) { c = TableFileCoverage{held, 0}; }

// Every embedded document of the corpus, ascending id: the vector matrix of
// "vectors.bin", or none when there is none or the lengths differ. The rows
// are copied once, straight from the documents.
std::optional<vector::VectorMatrix> corpus_vector_matrix(const runtime::TableCorpus& corpus, uint64_t* embedded) {
  uint64_t count = 0;
  size_t dim = 0;
  bool uniform = true;
  for (const auto& [id, doc] : corpus.documents) {
    if (!doc.embedding.has_value() || doc.embedding->empty()) continue;
    if (count == 0) dim = doc.embedding->size();
    if (doc.embedding->size() != dim) uniform = false;
    ++count;
  }
  *embedded = count;
  if (count == 0 || !uniform || dim > UINT32_MAX) return std::nullopt;
  vector::VectorMatrix matrix;
  matrix.dim = static_cast<uint32_t>(dim);
  matrix.ids.reserve(count);
  matrix.values.reserve(count * dim);
  for (const auto& [id, doc] : corpus.documents) {
    if (!doc.embedding.has_value() || doc.embedding->empty()) continue;
    matrix.ids.push_back(id);
    matrix.values.insert(matrix.values.end(), doc.embedding->begin(), doc.embedding->end());
  }
  return matrix;
}

// The graph of a main or diskann slot when it is large enough to be kept
// (the threshold of the corpus clones), else null; no copy is taken.
const vector::NeighbourGraph* kept_table_graph(const std::optional<vector::NeighbourGraph>& slot) {
  return slot.has_value() && slot->size() >= runtime::kMinTableGraphNodes ? &*slot : nullptr;
}

uint64_t graph_nodes(const runtime::PartitionGraphMap& graphs) {
  uint64_t nodes = 0;
  for (const auto& [p, g] : graphs) nodes += g.size();
  return nodes;
}

// "bm25.bin" from the image of the documents just added when they are the
// whole table, else from the table's index where it lies (no copy of its lists).
core::Status write_bm25_file(EngineDatabase& db, std::string_view table, TableStoreState& state,
                             const AddedDocuments* added = nullptr) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (added != nullptr && added->bm25_image != nullptr && corpus != nullptr &&
      runtime::corpus_bm25_document_count(*corpus) == added->count) {
    const std::string path = table_bm25_path(db.root(), table);
    if (added->staged_bm25 != nullptr) {
      RETURN_IF_ERROR(core::commit_synced_temp(db.fs(), *added->staged_bm25, path));
    } else {
      RETURN_IF_ERROR(db.fs().create_dir_all(core::parent_dir(path)));
      RETURN_IF_ERROR(
          core::replace_file(db.fs(), path, *added->bm25_image, core::with_extension(path, "qbm3.tmp")));
    }
    mark_written(state.bm25, added->count);
    return core::OkStatus();
  }
  if (corpus == nullptr) return core::OkStatus();
  RETURN_IF_ERROR(sparse::write_qbm3_file(db.fs(), table_bm25_path(db.root(), table), corpus->bm25));
  mark_written(state.bm25, corpus->bm25.doc_count);
  return core::OkStatus();
}

core::Status write_sparse_file(EngineDatabase& db, std::string_view table) {
  std::optional<sparse::LearnedSparseIndex> index = runtime::corpus_clone_learned_sparse(db.find_corpus(table));
  if (!index) {
    runtime::corpus_rebuild_learned_sparse(db.open_table(table).corpus());
    index = runtime::corpus_clone_learned_sparse(db.find_corpus(table));
  }
  if (!index) return core::OkStatus();
  return write_table_learned_sparse_file(db.open_table(table), *index);
}

core::Status write_vectors_file(EngineDatabase& db, std::string_view table, TableStoreState& state) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr) return core::OkStatus();
  uint64_t embedded = 0;
  std::optional<vector::VectorMatrix> matrix = corpus_vector_matrix(*corpus, &embedded);
  state.embedded_documents = embedded;
  if (!matrix) return core::OkStatus();
  RETURN_IF_ERROR(vector::save_vector_matrix_blob(table_vectors_path(db.root(), table), *matrix, db.fs()));
  mark_written(state.vectors, matrix->rows());
  return core::OkStatus();
}

core::Status write_shard_files(EngineDatabase& db, std::string_view table, uint32_t partitions,
                               TableStoreState& state) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  const runtime::PartitionGraphMap none;
  const runtime::PartitionGraphMap& graphs = corpus == nullptr ? none : corpus->partition_graphs;
  RETURN_IF_ERROR(write_partition_graph_files(db.open_table(table), graphs));
  mark_written(state.shards, graph_nodes(graphs));
  state.shard_partitions = partitions;
  return core::OkStatus();
}

core::Status write_hnsw_file(EngineDatabase& db, std::string_view table, TableStoreState& state) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  const vector::NeighbourGraph* graph = corpus == nullptr ? nullptr : kept_table_graph(corpus->hnsw_graph);
  if (graph == nullptr) return core::OkStatus();
  RETURN_IF_ERROR(vector::save_hnsw_graph_blob(table_hnsw_path(db.root(), table), *graph, db.fs()));
  mark_written(state.hnsw, graph->size());
  return core::OkStatus();
}

core::Status write_diskann_file(EngineDatabase& db, std::string_view table, TableStoreState& state) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  const vector::NeighbourGraph* graph =
      corpus == nullptr ? nullptr : kept_table_graph(runtime::corpus_diskann_graph(*corpus));
  if (graph == nullptr) return core::OkStatus();
  RETURN_IF_ERROR(save_table_diskann_graph(db.open_table(table), *graph));
  mark_written(state.diskann, graph->size());
  return core::OkStatus();
}

// True when the automatic compaction would merge segments of the table now.
bool compaction_due(EngineDatabase& db, std::string_view table) {
  auto manifest = load_manifest_if_present(db.root(), table, db.fs());
  if (manifest.is_error() || !manifest->has_value()) return false;
  const storage::CompactionConfig config = storage::CompactionConfig::from_env();
  return storage::should_compact(**manifest, config) &&
         !storage::plan_compaction(**manifest, config, storage::CompactionMode::Auto).empty();
}

// Table-level files are written only from a corpus that holds the whole
// table: a loaded table that is not segment-only.
core::Result<bool> writes_table_files(EngineDatabase& db, std::string_view table) {
  const Table* t = db.find_table(table);
  if (t == nullptr || !t->loaded()) return false;
  ASSIGN_OR_RETURN(bool segment_only, table_is_segment_only(db.open_table(table)));
  return !segment_only && db.find_corpus(table) != nullptr;
}

}  // namespace

core::Status write_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions) {
  RETURN_IF_ERROR(ensure_table_loaded(db, table));
  ASSIGN_OR_RETURN(bool writes, writes_table_files(db, table));
  if (!writes) return core::OkStatus();
  TableStoreState& state = db.open_table(table).store_state();
  RETURN_IF_ERROR(write_bm25_file(db, table, state));
  RETURN_IF_ERROR(write_sparse_file(db, table));
  RETURN_IF_ERROR(write_vectors_file(db, table, state));
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr || !runtime::corpus_has_vectors(*corpus)) return core::OkStatus();
  runtime::corpus_rebuild_partition_graphs(*corpus, partitions);
  state.partition_graph_base = state.embedded_documents;
  RETURN_IF_ERROR(write_shard_files(db, table, partitions, state));
  RETURN_IF_ERROR(write_hnsw_file(db, table, state));
  runtime::corpus_rebuild_diskann_graph(*corpus);
  return write_diskann_file(db, table, state);
}

core::Status update_table_indexes_after_add(EngineDatabase& db, std::string_view table,
                                            const AddedDocuments& added) {
  ASSIGN_OR_RETURN(bool writes, writes_table_files(db, table));
  if (!writes) return core::OkStatus();
  TableStoreState& state = db.open_table(table).store_state();
  state.embedded_documents += added.embedded;
  for (TableFileCoverage* c : {&state.vectors, &state.hnsw, &state.diskann, &state.shards}) {
    c->lacking += added.embedded;
  }
  state.bm25.lacking += added.count;

  // The partitioning follows the table's partition count, which the flush
  // may have changed: the same state a reopen gives.
  const uint32_t partitions = table_partition_count(db, table);
  if (runtime::TableCorpus* corpus = db.find_corpus(table)) runtime::corpus_repartition(*corpus, partitions);

  if (lags_too_far(state.bm25)) RETURN_IF_ERROR(write_bm25_file(db, table, state, &added));
  if (added.learned_sparse) RETURN_IF_ERROR(write_sparse_file(db, table));
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (!runtime::corpus_has_vectors(*corpus)) return core::OkStatus();
  if (lags_too_far(state.vectors)) RETURN_IF_ERROR(write_vectors_file(db, table, state));

  // After a change of the partition count the partition graphs are rebuilt
  // whole (every document changes partition), so only once the embedded
  // documents doubled since their last rebuild: the rebuilds of a growing
  // table then cost at most twice the last one. The count follows the
  // segment count and changes on most adds of a busy table, so a rebuild is
  // seldom kept for long; until the next one there are no partition graphs,
  // in memory or on disk, and the partitions are searched exactly.
  if (corpus->partition_graphs_stale) {
    const uint64_t grown = state.embedded_documents - std::min(state.embedded_documents, state.partition_graph_base);
    const bool due = state.partition_graph_base == 0 || grown >= state.partition_graph_base;
    if (due && !(added.compaction_follows && compaction_due(db, table))) {
      runtime::corpus_rebuild_partition_graphs(*corpus, partitions);
      state.partition_graph_base = state.embedded_documents;
      RETURN_IF_ERROR(write_shard_files(db, table, partitions, state));
    } else if (state.shard_partitions != 0) {
      RETURN_IF_ERROR(remove_partition_graph_files(db.open_table(table)));
      state.shard_partitions = 0;
      mark_written(state.shards, 0);
    }
  } else if (state.shard_partitions != partitions || lags_too_far(state.shards)) {
    RETURN_IF_ERROR(write_shard_files(db, table, partitions, state));
  }
  if (lags_too_far(state.hnsw)) RETURN_IF_ERROR(write_hnsw_file(db, table, state));
  if (lags_too_far(state.diskann)) RETURN_IF_ERROR(write_diskann_file(db, table, state));
  return core::OkStatus();
}

bool bm25_file_takes_added_image(EngineDatabase& db, std::string_view table, uint64_t count) {
  // The checks in memory first: the manifest is read only when they pass.
  const Table* t = db.find_table(table);
  const TableStoreState* state = t == nullptr ? nullptr : t->find_store_state();
  if (state == nullptr) return false;
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr || runtime::corpus_bm25_document_count(*corpus) != 0) return false;
  TableFileCoverage after = state->bm25;
  after.lacking += count;
  if (!lags_too_far(after)) return false;
  const auto writes = writes_table_files(db, table);
  return writes.is_ok() && *writes;
}

core::Status write_table_learned_sparse_file(const Table& t, const sparse::LearnedSparseIndex& index) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(fs.create_dir_all(table_indexes_dir(root, table)));
  return sparse::write_lsp1_file(fs, table_sparse_path(root, table), index);
}

core::Status write_partition_graph_files(const Table& t, const runtime::PartitionGraphMap& graphs) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  for (const auto& [partition, graph] : graphs) {
    RETURN_IF_ERROR(vector::save_hnsw_graph_blob(partition_graph_path(root, table, partition), graph, fs));
  }
  const std::string dir = table_indexes_dir(root, table);
  if (!fs.exists(dir)) return core::OkStatus();
  ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list_dir(dir));
  for (const std::string& name : names) {
    const auto partition = parse_partition_graph_file_name(name);
    if (partition && graphs.count(*partition) == 0) {
      RETURN_IF_ERROR(fs.remove_file(join_path(dir, name)));
    }
  }
  return core::OkStatus();
}

core::Status remove_partition_graph_files(const Table& t) { return write_partition_graph_files(t, {}); }

core::Status save_table_diskann_graph(const Table& t, const vector::NeighbourGraph& graph) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return vector::save_diskann_graph_blob(table_diskann_path(root, table), graph, fs);
}

}  // namespace quivra::db
