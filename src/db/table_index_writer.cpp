#include "db/table_index_writer.h"

#include <algorithm>
#include <map>

#include "core/executor.h"
#include "core/json_reader.h"
#include "runtime/corpus_operations.h"
#include "sparse/lsp1.h"
#include "sparse/qbm3.h"
#include "db/engine_database.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "vector/graph_log.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

// "bm25.bin" lagging by more than this share of what it holds is rewritten:
// the rewrites of a growing table then write about three times its final
// size. A dense snapshot file's log is let grow to the same share of its
// base before the base is rewritten.
constexpr uint64_t kLagShareDenominator = 2;

bool lags_too_far(const TableFileCoverage& c) { return c.lacking > 0 && c.lacking * kLagShareDenominator > c.held; }

void mark_written(TableFileCoverage& c, uint64_t held) { c = TableFileCoverage{held, 0}; }

// Lists hashed per piece of the ingest pool.
constexpr size_t kHashGrain = 4096;

std::vector<uint64_t> hash_lists(const vector::NeighbourGraph& graph) {
  std::vector<uint64_t> out(graph.size());
  ingest_pool().run([&] {
    core::parallel_for(0, graph.size(), kHashGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) out[i] = vector::neighbour_list_hash(graph.neighbours[i]);
    });
  });
  return out;
}

// The list hashes of the graphs one write visits, each graph hashed once
// (the "diskann" file may hold the main graph itself).
class ListHashes {
 public:
  const std::vector<uint64_t>& of(const vector::NeighbourGraph& graph) {
    auto it = done_.find(&graph);
    if (it == done_.end()) it = done_.emplace(&graph, hash_lists(graph)).first;
    return it->second;
  }

 private:
  std::map<const vector::NeighbourGraph*, std::vector<uint64_t>> done_;
};

core::Status remove_if_present(core::FileSystem& fs, const std::string& path) {
  return fs.exists(path) ? fs.remove_file(path) : core::OkStatus();
}

// Appends `record` to the log of the base at `path`, starting the log (its
// header) when there is none. A log whose length is not what `state`
// recorded is not appended to. True when appended. A log that did not apply
// to the base is removed before a new one starts, never truncated in place:
// an object loading beside this one may have it mapped.
core::Result<bool> append_log(core::FileSystem& fs, const std::string& path, std::string_view magic,
                              SnapshotFileState& state, const std::string& record) {
  const std::string log = snapshot_log_path(path);
  if (state.log_bytes == 0) {
    if (const core::Status removed = fs.remove_file(log); removed.is_error() && !removed.is_not_found()) {
      return removed;
    }
    const std::string data = vector::log_header(magic, vector::LogBase{state.base_bytes, state.base_mark}) + record;
    RETURN_IF_ERROR(fs.write_file(log, data));
    state.log_bytes = data.size();
    return true;
  }
  auto info = fs.stat(log);
  if (info.is_error() || info->size != state.log_bytes) return false;
  RETURN_IF_ERROR(fs.append_file(log, record));
  state.log_bytes += record.size();
  return true;
}

// Whether the log of the files of `state` may take a record of `record`
// bytes and stay within its share of the base. A log holding a removal
// takes nothing more: the change goes to a new base, which folds it in.
bool log_takes(const SnapshotFileState& state, size_t record) {
  if (state.log_removes) return false;
  const uint64_t after = (state.log_bytes == 0 ? vector::kLogHeaderBytes : state.log_bytes) + record;
  return after * kLagShareDenominator <= state.base_bytes;
}

// Appends `record` to the log of the files of `state` when the log takes it
// within its share (log_takes); true when it did. A log that cannot take it
// leaves the caller to rewrite the base.
bool log_took(core::FileSystem& fs, const std::string& path, std::string_view magic, SnapshotFileState& state,
              const std::string& record) {
  if (!log_takes(state, record.size())) return false;
  const core::Result<bool> appended = append_log(fs, path, magic, state, record);
  return appended.is_ok() && *appended;
}

// The record that brings the graph files of `state` to `graph`; none when
// they hold it already (empty string) or when no one extension can
// (nullopt): a graph that lost nodes is written whole (see the header).
std::optional<std::string> graph_difference(const SnapshotFileState& state, const vector::NeighbourGraph& graph,
                                            const std::vector<uint64_t>& hashes) {
  const size_t held = state.ids.size();
  if (graph.size() < held || !std::equal(state.ids.begin(), state.ids.end(), graph.ids.begin())) return std::nullopt;
  std::vector<uint32_t> changed;
  for (size_t i = 0; i < held; ++i) {
    if (hashes[i] != state.list_hashes[i]) changed.push_back(static_cast<uint32_t>(i));
  }
  if (graph.size() == held && changed.empty() && graph.entry == state.entry) return std::string();
  return vector::graph_extension_record(graph, held, changed);
}

core::Status write_graph_files_hashed(core::FileSystem& fs, const std::string& path, std::string_view magic,
                                      const vector::NeighbourGraph* graph, SnapshotFileState& state,
                                      const std::vector<uint64_t>* hashes) {
  state.in_step = false;
  // The log goes first: a log never outlives the base it extends.
  RETURN_IF_ERROR(remove_if_present(fs, snapshot_log_path(path)));
  state.log_bytes = 0;
  if (graph == nullptr) {
    RETURN_IF_ERROR(remove_if_present(fs, path));
    state = SnapshotFileState{};
    state.in_step = true;
    return core::OkStatus();
  }
  ASSIGN_OR_RETURN(std::string bytes, vector::write_index_blob(magic, *graph));
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  RETURN_IF_ERROR(core::replace_file(fs, path, bytes, core::with_extension(path, "bin.tmp")));
  const vector::LogBase base = vector::log_base_of(bytes);
  state.log_removes = false;
  state.ids = graph->ids;
  state.list_hashes = hashes != nullptr ? *hashes : hash_lists(*graph);
  state.entry = graph->entry;
  state.lists = graph->list_changes.mark();
  state.base_bytes = base.bytes;
  state.base_mark = base.mark;
  state.in_step = true;
  return core::OkStatus();
}

// The record that brings the graph files of `state` to `graph` from the
// lists the graph's record noted since the state's mark, the nodes past the
// state's and the entry: an empty string when they hold it already; none
// when the record does not answer for the mark (the graph was replaced,
// copied, read again or its record forgot) or the graph has fewer nodes.
// `changed` takes the earlier nodes whose lists differ, ascending.
std::optional<std::string> graph_difference_by_record(const SnapshotFileState& state,
                                                      const vector::NeighbourGraph& graph,
                                                      std::vector<uint32_t>& changed) {
  const std::optional<std::span<const uint32_t>> noted = graph.list_changes.since(state.lists);
  const size_t held = state.ids.size();
  if (!noted || graph.size() < held || state.list_hashes.size() != held) return std::nullopt;
  changed.clear();
  for (uint32_t node : *noted) {
    if (node < held) changed.push_back(node);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::erase_if(changed, [&](uint32_t node) {
    return vector::neighbour_list_hash(graph.neighbours[node]) == state.list_hashes[node];
  });
  if (graph.size() == held && changed.empty() && graph.entry == state.entry) return std::string();
  return vector::graph_extension_record(graph, held, changed);
}

// Whether the graph files at `path`, in step with `state`, hold `graph` once
// `record` (the difference between them) is taken: nothing to write when
// it is empty, else appended to the log when the log takes it within its
// share. When they do, `settle` brings the state's ids and list hashes up
// to the graph and the entry and the record's mark follow.
bool logged(core::FileSystem& fs, const std::string& path, const std::string& record,
            const vector::NeighbourGraph& graph, SnapshotFileState& state, core::FunctionRef<void()> settle) {
  if (!record.empty()) {
    if (!log_took(fs, path, vector::kGraphLogMagic, state, record)) return false;
    settle();
    state.entry = graph.entry;
  }
  state.lists = graph.list_changes.mark();
  return true;
}

// Brings the graph files at `path` to `graph` (null: no files): a log record
// when the files are in step and one record does it within the log's
// share, else a whole rewrite.
core::Status sync_graph_files(core::FileSystem& fs, const std::string& path, std::string_view magic,
                              const vector::NeighbourGraph* graph, SnapshotFileState& state, ListHashes& hashes) {
  if (graph == nullptr) {
    if (state.in_step && state.base_bytes == 0) return core::OkStatus();  // known to be absent
    return write_graph_files_hashed(fs, path, magic, nullptr, state, nullptr);
  }
  if (state.in_step && state.base_bytes > 0) {
    // What the graph's record noted since the files were in step: the cost
    // follows the change, not the graph.
    std::vector<uint32_t> changed;
    const std::optional<std::string> record = graph_difference_by_record(state, *graph, changed);
    if (record && logged(fs, path, *record, *graph, state, [&] {
          for (uint32_t node : changed) {
            state.list_hashes[node] = vector::neighbour_list_hash(graph->neighbours[node]);
          }
          for (size_t i = state.ids.size(); i < graph->size(); ++i) {
            state.list_hashes.push_back(vector::neighbour_list_hash(graph->neighbours[i]));
          }
          state.ids.insert(state.ids.end(), graph->ids.begin() + static_cast<std::ptrdiff_t>(state.ids.size()),
                           graph->ids.end());
        })) {
      return core::OkStatus();
    }
    if (record) return write_graph_files_hashed(fs, path, magic, graph, state, nullptr);
  }
  const std::vector<uint64_t>& now = hashes.of(*graph);
  if (state.in_step && state.base_bytes > 0) {
    const std::optional<std::string> record = graph_difference(state, *graph, now);
    if (record && logged(fs, path, *record, *graph, state, [&] {
          state.ids = graph->ids;
          state.list_hashes = now;
        })) {
      return core::OkStatus();
    }
    // A log that cannot take it: the base is rewritten below.
  }
  return write_graph_files_hashed(fs, path, magic, graph, state, &now);
}

// ---- "vectors.bin" ----------------------------------------------------------

// The embedded documents of the corpus, ascending id, when their embeddings
// have one length; none when there are none or the lengths differ.
struct EmbeddedRows {
  uint32_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<const float*> rows;
};

std::optional<EmbeddedRows> embedded_rows(const runtime::TableCorpus& corpus) {
  EmbeddedRows out;
  size_t dim = 0;
  for (const auto& [id, doc] : corpus.documents) {
    if (!doc.embedding.has_value() || doc.embedding->empty()) continue;
    if (out.ids.empty()) dim = doc.embedding->size();
    if (doc.embedding->size() != dim) return std::nullopt;
    out.ids.push_back(id);
    out.rows.push_back(doc.embedding->data());
  }
  if (out.ids.empty() || dim > UINT32_MAX) return std::nullopt;
  out.dim = static_cast<uint32_t>(dim);
  return out;
}

// Rows first..end of `e`, row-major.
std::vector<float> row_values(const EmbeddedRows& e, size_t first) {
  std::vector<float> values;
  values.reserve((e.ids.size() - first) * e.dim);
  for (size_t r = first; r < e.rows.size(); ++r) values.insert(values.end(), e.rows[r], e.rows[r] + e.dim);
  return values;
}

core::Status write_matrix_of(core::FileSystem& fs, const std::string& path, const EmbeddedRows& e,
                             SnapshotFileState& state) {
  vector::VectorMatrix matrix;
  matrix.dim = e.dim;
  matrix.ids = e.ids;
  matrix.values = row_values(e, 0);
  return write_matrix_files(fs, path, &matrix, state);
}

// The embedded documents added to the corpus since `mark`, when the mark
// tells that every other document is as it was then (see DocumentsMark) and
// the new embeddings have the mark's length; none otherwise.
std::optional<EmbeddedRows> rows_added_since(const runtime::TableCorpus& corpus, const DocumentsMark& mark) {
  const runtime::DocumentTable& documents = corpus.documents;
  if (documents.generation() != mark.generation || documents.size() < mark.count) return std::nullopt;
  EmbeddedRows out;
  out.dim = mark.dim;
  uint64_t added = 0;
  for (auto it = documents.lower_bound(mark.next_id); it != documents.end(); ++it) {
    const auto [id, doc] = *it;
    ++added;
    if (!doc.embedding.has_value() || doc.embedding->empty()) continue;
    if (doc.embedding->size() != mark.dim) return std::nullopt;
    out.ids.push_back(id);
    out.rows.push_back(doc.embedding->data());
  }
  if (documents.size() - mark.count != added) return std::nullopt;
  return out;
}

core::Status sync_matrix_files(core::FileSystem& fs, const std::string& path, const runtime::TableCorpus& corpus,
                               SnapshotFileState& state) {
  if (state.in_step && state.base_bytes > 0 && state.documents) {
    // Only what came since the file was in step, found without walking the
    // table.
    if (std::optional<EmbeddedRows> added = rows_added_since(corpus, *state.documents)) {
      if (added->ids.empty()) {
        state.documents = DocumentsMark::of(corpus, state.documents->dim);
        return core::OkStatus();
      }
      const std::string record = vector::matrix_extension_record(added->dim, state.ids.size(), added->ids,
                                                                 row_values(*added, 0));
      if (log_took(fs, path, vector::kMatrixLogMagic, state, record)) {
        state.ids.insert(state.ids.end(), added->ids.begin(), added->ids.end());
        state.documents = DocumentsMark::of(corpus, state.documents->dim);
        return core::OkStatus();
      }
    }
  }
  std::optional<EmbeddedRows> e = embedded_rows(corpus);
  if (!e) {
    // Embeddings of unequal lengths have no matrix: the file is left as it
    // is (a load reads its rows only for documents that have none).
    if (!runtime::corpus_has_vectors(corpus)) return write_matrix_files(fs, path, nullptr, state);
    state.in_step = false;
    return core::OkStatus();
  }
  // Rows that left (the documents a compaction purged) are written whole,
  // as for a graph.
  const size_t held = state.ids.size();
  if (state.in_step && state.base_bytes > 0 && e->ids.size() >= held &&
      std::equal(state.ids.begin(), state.ids.end(), e->ids.begin())) {
    if (e->ids.size() == held) {
      state.documents = DocumentsMark::of(corpus, e->dim);
      return core::OkStatus();
    }
    const std::string record = vector::matrix_extension_record(
        e->dim, held, std::span<const uint64_t>(e->ids).subspan(held), row_values(*e, held));
    if (log_took(fs, path, vector::kMatrixLogMagic, state, record)) {
      state.ids = std::move(e->ids);
      state.documents = DocumentsMark::of(corpus, e->dim);
      return core::OkStatus();
    }
  }
  RETURN_IF_ERROR(write_matrix_of(fs, path, *e, state));
  state.documents = DocumentsMark::of(corpus, e->dim);
  return core::OkStatus();
}

// ---- the partition graphs ---------------------------------------------------

const vector::NeighbourGraph* kept_partition_graph(const runtime::TableCorpus& corpus, uint32_t partition) {
  auto it = corpus.partition_graphs.find(partition);
  if (it == corpus.partition_graphs.end() || it->second.size() < runtime::kMinPartitionGraphNodes) return nullptr;
  return &it->second;
}

// Removes the shard files (and logs) of partitions at or past `partitions`.
core::Status remove_shard_files_from(const Table& t, uint32_t partitions) {
  core::FileSystem& fs = t.fs();
  const std::string dir = table_indexes_dir(t.root(), t.name());
  if (!fs.exists(dir)) return core::OkStatus();
  ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list_dir(dir));
  for (const std::string& name : names) {
    const auto partition = parse_partition_graph_file_name(name);
    if (!partition || *partition < partitions) continue;
    const std::string path = join_path(dir, name);
    RETURN_IF_ERROR(remove_if_present(fs, snapshot_log_path(path)));
    RETURN_IF_ERROR(fs.remove_file(path));
  }
  return core::OkStatus();
}

// The record, the shard files of every partition below the graphs' count
// (a log record each, or a whole rewrite) and no shard file past it.
core::Status sync_shard_files(const Table& t, const runtime::TableCorpus& corpus, TableStoreState& state,
                              ListHashes& hashes) {
  const uint32_t partitions = corpus.graph_partitions;
  if (state.shard_partitions != partitions) {
    if (partitions != 0) RETURN_IF_ERROR(write_partition_graphs_record(t, partitions));
    RETURN_IF_ERROR(remove_shard_files_from(t, partitions));
    std::erase_if(state.shards, [&](const auto& entry) { return entry.first >= partitions; });
    state.shard_partitions = partitions;
  }
  for (uint32_t p = 0; p < partitions; ++p) {
    RETURN_IF_ERROR(sync_graph_files(t.fs(), partition_graph_path(t.root(), t.name(), p), vector::kHnswGraphMagic,
                                     kept_partition_graph(corpus, p), state.shards[p], hashes));
  }
  return core::OkStatus();
}

// ---- the table's files --------------------------------------------------------

// The graph of a main or diskann slot when it is large enough to be kept
// (the threshold of the corpus clones), else null; no copy is taken.
const vector::NeighbourGraph* kept_table_graph(const std::optional<vector::NeighbourGraph>& slot) {
  return slot.has_value() && slot->size() >= runtime::kMinTableGraphNodes ? &*slot : nullptr;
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

// Table-level files are written only from a corpus that holds the whole
// table: a loaded table that is not segment-only.
core::Result<bool> writes_table_files(EngineDatabase& db, std::string_view table) {
  const Table* t = db.find_table(table);
  if (t == nullptr || !t->loaded()) return false;
  ASSIGN_OR_RETURN(bool segment_only, table_is_segment_only(db.open_table(table)));
  return !segment_only && db.find_corpus(table) != nullptr;
}

}  // namespace

std::string snapshot_log_path(std::string_view base_path) {
  std::string_view stem = base_path;
  if (stem.ends_with(".bin")) stem.remove_suffix(4);
  return std::string(stem) + ".log.bin";
}

std::string partition_graphs_record_path(std::string_view root, std::string_view table) {
  return join_path(table_indexes_dir(root, table), "partition_graphs.json");
}

core::Result<std::optional<uint32_t>> read_partition_graphs_record(const Table& t) {
  const std::string path = partition_graphs_record_path(t.root(), t.name());
  if (!t.fs().exists(path)) return std::optional<uint32_t>();
  auto count = [&]() -> core::Result<uint32_t> {
    ASSIGN_OR_RETURN(std::string text, t.fs().read_file(path));
    ASSIGN_OR_RETURN(core::JsonValue value, core::parse_json(text));
    const core::JsonValue* partitions = value.find("partitions");
    const std::optional<uint64_t> n = partitions != nullptr ? partitions->as_u64() : std::nullopt;
    if (!n || *n == 0 || *n > kMaxGraphPartitions) {
      return core::Status::corruption("\"partitions\" must be a count from 1 to " +
                                      std::to_string(kMaxGraphPartitions));
    }
    return static_cast<uint32_t>(*n);
  }();
  if (count.is_error()) return std::move(count).status().with_prefix(table_file_error_prefix(t.name(), path));
  return std::optional<uint32_t>(*count);
}

core::Status write_partition_graphs_record(const Table& t, uint32_t partitions) {
  const std::string path = partition_graphs_record_path(t.root(), t.name());
  RETURN_IF_ERROR(t.fs().create_dir_all(core::parent_dir(path)));
  const std::string text = "{\n  \"partitions\": " + std::to_string(partitions) + "\n}\n";
  return core::replace_file(t.fs(), path, text, core::with_extension(path, "json.tmp"));
}

void note_graph_files(SnapshotFileState& state, const vector::NeighbourGraph& graph, uint64_t base_bytes,
                      uint64_t base_mark, uint64_t log_bytes, bool log_removes) {
  state.in_step = true;
  state.base_bytes = base_bytes;
  state.base_mark = base_mark;
  state.log_bytes = log_bytes;
  state.log_removes = log_removes;
  state.ids = graph.ids;
  state.list_hashes = hash_lists(graph);
  state.entry = graph.entry;
  state.lists = graph.list_changes.mark();
}

void note_matrix_files(SnapshotFileState& state, std::vector<uint64_t> ids, uint64_t base_bytes, uint64_t base_mark,
                       uint64_t log_bytes, bool log_removes) {
  state = SnapshotFileState{};
  state.in_step = true;
  state.base_bytes = base_bytes;
  state.base_mark = base_mark;
  state.log_bytes = log_bytes;
  state.log_removes = log_removes;
  state.ids = std::move(ids);
}

core::Status write_graph_files(core::FileSystem& fs, const std::string& path, std::string_view magic,
                               const vector::NeighbourGraph* graph, SnapshotFileState& state) {
  return write_graph_files_hashed(fs, path, magic, graph, state, nullptr);
}

core::Status write_matrix_files(core::FileSystem& fs, const std::string& path, const vector::VectorMatrix* matrix,
                                SnapshotFileState& state) {
  state.in_step = false;
  RETURN_IF_ERROR(remove_if_present(fs, snapshot_log_path(path)));
  state.log_bytes = 0;
  if (matrix == nullptr) {
    RETURN_IF_ERROR(remove_if_present(fs, path));
    state = SnapshotFileState{};
    state.in_step = true;
    return core::OkStatus();
  }
  ASSIGN_OR_RETURN(std::string bytes, vector::write_index_blob(vector::kVectorMatrixMagic, *matrix));
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  RETURN_IF_ERROR(core::replace_file(fs, path, bytes, core::with_extension(path, "bin.tmp")));
  const vector::LogBase base = vector::log_base_of(bytes);
  note_matrix_files(state, matrix->ids, base.bytes, base.mark, 0, false);
  return core::OkStatus();
}

core::Status sync_dense_files(EngineDatabase& db, std::string_view table) {
  ASSIGN_OR_RETURN(bool writes, writes_table_files(db, table));
  if (!writes) return core::OkStatus();
  Table& t = db.open_table(table);
  const runtime::TableCorpus* corpus = t.find_corpus();
  if (corpus == nullptr || !runtime::corpus_has_vectors(*corpus)) return core::OkStatus();
  TableStoreState& state = t.store_state();
  core::FileSystem& fs = db.fs();
  ListHashes hashes;
  RETURN_IF_ERROR(sync_matrix_files(fs, table_vectors_path(db.root(), table), *corpus, state.vectors));
  RETURN_IF_ERROR(sync_shard_files(t, *corpus, state, hashes));
  RETURN_IF_ERROR(sync_graph_files(fs, table_hnsw_path(db.root(), table), vector::kHnswGraphMagic,
                                   kept_table_graph(corpus->hnsw_graph), state.hnsw, hashes));
  return sync_graph_files(fs, table_diskann_path(db.root(), table), vector::kDiskannGraphMagic,
                          kept_table_graph(runtime::corpus_diskann_graph(*corpus)), state.diskann, hashes);
}

core::Status write_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions) {
  RETURN_IF_ERROR(ensure_table_loaded(db, table));
  ASSIGN_OR_RETURN(bool writes, writes_table_files(db, table));
  if (!writes) return core::OkStatus();
  Table& t = db.open_table(table);
  TableStoreState& state = t.store_state();
  core::FileSystem& fs = db.fs();
  RETURN_IF_ERROR(write_bm25_file(db, table, state));
  RETURN_IF_ERROR(write_sparse_file(db, table));
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr || !runtime::corpus_has_vectors(*corpus)) return core::OkStatus();
  if (std::optional<EmbeddedRows> e = embedded_rows(*corpus)) {
    RETURN_IF_ERROR(write_matrix_of(fs, table_vectors_path(db.root(), table), *e, state.vectors));
    state.vectors.documents = DocumentsMark::of(*corpus, e->dim);
  } else {
    state.vectors.in_step = false;
  }
  runtime::corpus_rebuild_partition_graphs(*corpus, partitions);
  // Every shard file is written whole for the new graphs.
  state.shard_partitions = 0;
  state.shards.clear();
  ListHashes hashes;
  RETURN_IF_ERROR(sync_shard_files(t, *corpus, state, hashes));
  RETURN_IF_ERROR(write_graph_files_hashed(fs, table_hnsw_path(db.root(), table), vector::kHnswGraphMagic,
                                           kept_table_graph(corpus->hnsw_graph), state.hnsw, nullptr));
  runtime::corpus_rebuild_diskann_graph(*corpus);
  return write_graph_files_hashed(fs, table_diskann_path(db.root(), table), vector::kDiskannGraphMagic,
                                  kept_table_graph(runtime::corpus_diskann_graph(*corpus)), state.diskann, nullptr);
}

core::Status update_table_indexes_after_add(EngineDatabase& db, std::string_view table,
                                            const AddedDocuments& added) {
  ASSIGN_OR_RETURN(bool writes, writes_table_files(db, table));
  if (!writes) return core::OkStatus();
  TableStoreState& state = db.open_table(table).store_state();
  state.bm25.lacking += added.count;

  // The partition count of the partition-mode BM25 search follows the
  // table's, which the flush may have changed: the same state a reopen
  // gives. The partition graphs keep the count they were built for.
  if (runtime::TableCorpus* corpus = db.find_corpus(table)) {
    runtime::corpus_repartition(*corpus, table_partition_count(db, table));
  }

  if (lags_too_far(state.bm25)) RETURN_IF_ERROR(write_bm25_file(db, table, state, &added));
  if (added.learned_sparse) RETURN_IF_ERROR(write_sparse_file(db, table));
  return sync_dense_files(db, table);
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

}  // namespace quivra::db
