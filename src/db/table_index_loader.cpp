#include "db/table_index_loader.h"


#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "core/env.h"
#include "core/parallelism.h"
#include "core/unicode.h"
#include "runtime/corpus_operations.h"
#include "sparse/bm25.h"
#include "sparse/lsp1.h"
#include "sparse/qbm3.h"
#include "storage/segment_bm25.h"
#include "storage/table_manifest.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_index_writer.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "vector/graph_log.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

// More snapshots than this are merged through the term interner by default.
constexpr size_t kPlainMergeLimit = 7;
// Segment indexes decoded at once, at least, by a load that merges them
// through the interner.
constexpr size_t kMinLoadWave = 8;

// The decoded file at `path` (one of the table's), mapped through the
// cache; none when the file does not exist. A mapping or decoding error
// names the table and the file.
template <typename T, typename Decode>
core::Result<std::optional<T>> load_mapped(const Table& t, const std::string& path, storage::StorageCache* cache,
                                           Decode&& decode) {
  if (!t.fs().exists(path)) return std::optional<T>();
  auto decoded = [&]() -> core::Result<T> {
    ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping,
                     storage::get_or_map_index_file(path, cache, t.fs()));
    return decode(mapping->view());
  }();
  if (decoded.is_error()) return std::move(decoded).status().with_prefix(table_file_error_prefix(t.name(), path));
  return std::optional<T>(std::move(decoded).value());
}


// The segment's BM25 snapshot: its side file when that decodes, else one
// rebuilt from the segment's rows and written as its side files; none when
// the segment file itself is missing.
core::Result<std::optional<sparse::Bm25Snapshot>> segment_bm25_or_rebuild(const Table& t, const std::string& segment) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::string side = segment_bm25_path(root, table, segment);
  if (fs.exists(side)) {
    auto mapping = fs.map_file(side);
    if (mapping.is_ok()) {
      auto decoded = sparse::decode_qbm3((*mapping)->view());
      if (decoded.is_ok()) return std::optional<sparse::Bm25Snapshot>(std::move(decoded).value());
    }
  }
  const std::string path = segment_file_path(root, table, segment);
  if (!fs.exists(path)) return std::optional<sparse::Bm25Snapshot>();
  ASSIGN_OR_RETURN(sparse::Bm25Snapshot rebuilt,
                   storage::build_bm25_from_segment(path, fs).with_prefix(table_file_error_prefix(table, path)));
  RETURN_IF_ERROR(write_segment_bm25_files(t, segment, rebuilt));
  return std::optional<sparse::Bm25Snapshot>(std::move(rebuilt));
}

bool use_interned_merge(size_t snapshots) {
  const std::optional<std::string> value = core::env_var("QUIVRA_BM25_INTERNER");
  if (!value || !core::is_valid_utf8(*value)) return snapshots > kPlainMergeLimit;
  return *value == "1" || core::ascii_lower(*value) == "true";
}

// The embedded documents of one scope (the table, or one partition), in
// ascending id order.
struct Members {
  std::vector<uint64_t> ids;
  std::vector<const std::vector<float>*> vectors;
};

// Every embedded document (index 0 of the answer) and those of each
// partition 0..partitions-1 (index p + 1; ids modulo `partitions`).
std::vector<Members> embedded_members(const runtime::TableCorpus& corpus, uint32_t partitions) {
  std::vector<Members> scopes(partitions + 1);
  for (const auto& [id, doc] : corpus.documents) {
    if (!doc.embedding.has_value() || doc.embedding->empty()) continue;
    for (Members* m : {&scopes[0], &scopes[1 + id % partitions]}) {
      m->ids.push_back(id);
      m->vectors.push_back(&*doc.embedding);
    }
  }
  return scopes;
}

std::optional<vector::NeighbourGraph> build_over(const Members& members, size_t from = 0) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(members.ids.size() - from);
  for (size_t i = from; i < members.vectors.size(); ++i) vectors.push_back(*members.vectors[i]);
  return vector::build_graph(std::vector<uint64_t>(members.ids.begin() + static_cast<std::ptrdiff_t>(from),
                                                   members.ids.end()),
                             std::move(vectors));
}

// A graph brought to exactly `members`, whether it differs from the one
// read from the files, and whether every node's row is known to be its
// member's embedding bit for bit (rows of a build or an extension are
// copies; rows read from a file are compared when asked).
struct CheckedGraph {
  std::optional<vector::NeighbourGraph> graph;
  bool changed = false;
  bool rows_are_embeddings = false;
  uint64_t built_nodes = 0;  // nodes inserted by a build or an extension here
};

// Whether the first graph.size() members, in node order, have the graph's
// rows as their embeddings. REQUIRES: the graph's ids are those members'
// ids in ascending order.
bool rows_equal_embeddings(const vector::NeighbourGraph& graph, const Members& members) {
  for (size_t i = 0; i < graph.size(); ++i) {
    const std::vector<float>& embedding = *members.vectors[i];
    if (embedding.size() != graph.dim ||
        std::memcmp(embedding.data(), graph.row_data(i), graph.dim * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

// A graph from the files that holds exactly the members is kept. One whose
// ids ascend loses the nodes of ids no member has (remove_graph_nodes), and
// when the ids left are the first members it is extended by the others
// (members past all of its ids, the documents added after the files were
// written). Any other is rebuilt over the members. `compare_rows`: check
// the rows of a kept graph against the embeddings.
CheckedGraph check_graph(std::optional<vector::NeighbourGraph> from_file, const Members& members,
                         bool compare_rows) {
  if (members.ids.empty()) return CheckedGraph{std::nullopt, from_file.has_value(), true, 0};
  if (from_file && from_file->dim == members.vectors.front()->size() && from_file->ids_ascending) {
    vector::NeighbourGraph& g = *from_file;
    // One merge walk: the ids no member has, and whether the others are the
    // first members.
    std::unordered_set<uint64_t> extra;
    size_t kept = 0;
    bool prefix = true;
    for (size_t i = 0, j = 0; i < g.ids.size(); ++i) {
      while (j < members.ids.size() && members.ids[j] < g.ids[i]) {
        ++j;
        prefix = false;  // a member below one of the graph's ids is missing
      }
      if (j < members.ids.size() && members.ids[j] == g.ids[i]) {
        ++j;
        ++kept;
      } else {
        extra.insert(g.ids[i]);
      }
    }
    if (prefix) {
      bool changed = false;
      if (!extra.empty()) {
        vector::remove_graph_nodes(g, [&](uint64_t id) { return extra.count(id) != 0; });
        changed = true;
      }
      if (g.size() > 0) {
        const bool rows_match = compare_rows && rows_equal_embeddings(g, members);
        if (kept == members.ids.size()) return CheckedGraph{std::move(from_file), changed, rows_match, 0};
        // Only the newest members are missing: they join the graph.
        std::vector<uint64_t> ids(members.ids.begin() + static_cast<std::ptrdiff_t>(kept), members.ids.end());
        std::vector<std::vector<float>> vectors;
        vectors.reserve(ids.size());
        for (size_t i = kept; i < members.vectors.size(); ++i) vectors.push_back(*members.vectors[i]);
        const uint64_t added = ids.size();
        if (vector::extend_graph(g, std::move(ids), std::move(vectors)).is_ok()) {
          return CheckedGraph{std::move(from_file), true, rows_match, added};
        }
      }
    }
  }
  return CheckedGraph{build_over(members), true, true, members.ids.size()};
}

// The vector matrix of the members, or none when there are none or their
// lengths differ.
std::optional<vector::VectorMatrix> members_matrix(const Members& members) {
  if (members.ids.empty() || members.vectors.front()->size() > UINT32_MAX) return std::nullopt;
  std::vector<vector::IdVector> pairs;
  pairs.reserve(members.ids.size());
  for (size_t i = 0; i < members.ids.size(); ++i) {
    if (members.vectors[i]->size() != members.vectors.front()->size()) return std::nullopt;
    pairs.emplace_back(members.ids[i], *members.vectors[i]);
  }
  auto matrix = vector::build_vector_matrix(static_cast<uint32_t>(members.vectors.front()->size()), pairs);
  if (matrix.is_error()) return std::nullopt;
  return std::move(matrix).value();
}

// A dense snapshot file as read with its log: the record (the base decoded
// and the log's records applied), what the files hold for later appends,
// and whether a base was there.
template <typename T>
struct LoadedFiles {
  std::optional<T> value;
  bool present = false;  // the base file was there
  uint64_t base_bytes = 0;
  uint64_t base_mark = 0;
  uint64_t log_bytes = 0;  // of the log's records applied; 0: none apply
  bool log_removes = false;  // a removal record was among them
  size_t log_records = 0;    // records replayed
  size_t log_removals = 0;   // of them, removals
};

// Adds what reading `files` cost to `work`.
template <typename T>
void count_load_work(const LoadedFiles<T>& files, TableStoreState::DenseLoadWork& work) {
  work.base_bytes += files.base_bytes;
  work.log_bytes += files.log_bytes;
  work.log_records += files.log_records;
  work.removals += files.log_removals;
}

// Reads the base at `path` through the cache and replays its log (read
// whole, not through the cache: it grows). None when the base is missing.
// `decode(bytes, spare)` decodes a base with room for `spare` more rows.
// Errors name the table and the file that does not decode.
template <typename T, typename Decode, typename Replay>
core::Result<LoadedFiles<T>> load_files_with_log(const Table& t, const std::string& path,
                                                 storage::StorageCache* cache, Decode&& decode, Replay&& replay) {
  LoadedFiles<T> out;
  core::FileSystem& fs = t.fs();
  if (!fs.exists(path)) return out;
  const std::string log = snapshot_log_path(path);
  std::shared_ptr<const core::MappedFile> log_mapping;
  if (fs.exists(log)) {
    auto mapped = fs.map_file(log);
    if (mapped.is_error()) return std::move(mapped).status().with_prefix(table_file_error_prefix(t.name(), log));
    log_mapping = std::move(mapped).value();
  }
  {
    auto decoded = [&]() -> core::Result<T> {
      ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, storage::get_or_map_index_file(path, cache, fs));
      const vector::LogBase base = vector::log_base_of(mapping->view());
      out.base_bytes = base.bytes;
      out.base_mark = base.mark;
      return decode(mapping->view(), log_mapping ? vector::log_added_rows(log_mapping->view()) : 0);
    }();
    if (decoded.is_error()) return std::move(decoded).status().with_prefix(table_file_error_prefix(t.name(), path));
    out.value = std::move(decoded).value();
    out.present = true;
  }
  if (!log_mapping) return out;
  core::Result<vector::LogReplay> replayed =
      replay(log_mapping->view(), vector::LogBase{out.base_bytes, out.base_mark}, *out.value);
  if (replayed.is_error()) return std::move(replayed).status().with_prefix(table_file_error_prefix(t.name(), log));
  out.log_bytes = replayed->applies ? replayed->valid_bytes : 0;
  out.log_removes = replayed->applies && replayed->removals > 0;
  if (replayed->applies) {
    out.log_records = replayed->records;
    out.log_removals = replayed->removals;
  }
  return out;
}

core::Result<LoadedFiles<vector::NeighbourGraph>> load_graph_files(const Table& t, const std::string& path,
                                                                   std::string_view magic,
                                                                   storage::StorageCache* cache) {
  const auto decode = [magic](std::string_view bytes, uint64_t spare) {
    return vector::decode_graph_blob_with_room(magic, bytes, spare);
  };
  return load_files_with_log<vector::NeighbourGraph>(t, path, cache, decode, vector::replay_graph_log);
}

core::Result<LoadedFiles<vector::VectorMatrix>> load_matrix_files(const Table& t, storage::StorageCache* cache) {
  return load_files_with_log<vector::VectorMatrix>(t, table_vectors_path(t.root(), t.name()), cache,
                                                   vector::decode_vector_matrix_blob_with_room,
                                                   vector::replay_matrix_log);
}

// Where a graph read from its files now stands: in step with them (nothing
// to write), written whole (a repairing load), or left lagging. `kept`: the
// graph the files should hold (null: none, the graph being too small or
// absent).
core::Status settle_graph_files(EngineDatabase& db, const std::string& path, std::string_view magic,
                                const LoadedFiles<vector::NeighbourGraph>& files, const CheckedGraph& checked,
                                const vector::NeighbourGraph* kept, SnapshotFileState& state) {
  const bool had = files.present;
  if (!checked.changed && had && kept != nullptr) {
    note_graph_files(state, *kept, files.base_bytes, files.base_mark, files.log_bytes, files.log_removes);
    return core::OkStatus();
  }
  if (!had && kept == nullptr) {
    state = SnapshotFileState{};
    state.in_step = true;
    return core::OkStatus();
  }
  if (!db.repairs_allowed()) {
    state = SnapshotFileState{};  // not in step: the object's next write rewrites it
    return core::OkStatus();
  }
  return write_graph_files(db.fs(), path, magic, kept, state);
}

// The partition numbers of the table's shard files, ascending.
core::Result<std::vector<uint32_t>> listed_shard_files(const Table& t) {
  std::vector<uint32_t> numbers;
  const std::string dir = table_indexes_dir(t.root(), t.name());
  if (!t.fs().exists(dir)) return numbers;
  ASSIGN_OR_RETURN(std::vector<std::string> names, t.fs().list_dir(dir));
  for (const std::string& name : names) {
    if (const auto p = parse_partition_graph_file_name(name)) numbers.push_back(*p);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The partition count of shard files written before their count was
// recorded: the first of the table's partition count and one past the
// largest shard number for which every shard's ids are its partition's
// (id modulo the count is the shard's number); the table's count when
// neither fits (the files are then rebuilt for it).
uint32_t infer_graph_partitions(const std::map<uint32_t, LoadedFiles<vector::NeighbourGraph>>& shards,
                                uint32_t table_partitions) {
  if (shards.empty()) return table_partitions;
  const uint32_t largest = shards.rbegin()->first;
  const auto fits = [&](uint32_t count) {
    if (count == 0 || count <= largest || count > kMaxGraphPartitions) return false;
    for (const auto& [p, files] : shards) {
      if (!files.value) continue;
      for (uint64_t id : files.value->ids) {
        if (id % count != p) return false;
      }
    }
    return true;
  };
  for (uint32_t count : {table_partitions, largest + 1}) {
    if (fits(count)) return count;
  }
  return table_partitions;
}

// BM25 of the table: the merged segment side files, else "bm25.bin" when it
// holds every document, else a rebuild from the documents, written back.
core::Status install_bm25(EngineDatabase& db, std::string_view table, const runtime::TableCorpus& corpus,
                          TableStoreState& state, core::Result<std::optional<sparse::Bm25Index>> merged_bm25) {
  const uint64_t documents = runtime::corpus_document_count(corpus);
  ASSIGN_OR_RETURN(std::optional<sparse::Bm25Index> merged, std::move(merged_bm25));
  if (merged) {
    runtime::corpus_install_bm25(db.open_table(table).corpus(), std::move(*merged));
    // "bm25.bin" is only a fallback here; what it holds decides when the
    // next add rewrites it.
    const std::string path = table_bm25_path(db.root(), table);
    uint64_t held = 0;
    if (db.fs().exists(path)) {
      auto mapping = storage::get_or_map_index_file(path, db.storage_cache(), db.fs());
      if (mapping.is_ok()) {
        auto header = sparse::parse_qbm3_header((*mapping)->view());
        if (header.is_ok()) held = header->doc_count;
      }
    }
    state.bm25 = TableFileCoverage{held, documents > held ? documents - held : 0};
    return core::OkStatus();
  }
  ASSIGN_OR_RETURN(std::optional<sparse::Bm25Snapshot> file,
                   load_table_bm25_file(db.open_table(table), db.storage_cache()));
  if (file && file->doc_count == documents) {
    runtime::corpus_install_bm25(db.open_table(table).corpus(), std::move(*file));
    state.bm25 = TableFileCoverage{documents, 0};
    return core::OkStatus();
  }
  runtime::corpus_rebuild_bm25_and_main_graph(db.open_table(table).corpus());
  if (!db.repairs_allowed()) {
    state.bm25 = TableFileCoverage{0, documents};
    return core::OkStatus();
  }
  std::optional<sparse::Bm25Snapshot> rebuilt = runtime::corpus_clone_bm25(db.find_corpus(table));
  if (rebuilt) {
    RETURN_IF_ERROR(sparse::write_qbm3_file(db.fs(), table_bm25_path(db.root(), table), *rebuilt));
    state.bm25 = TableFileCoverage{rebuilt->doc_count, 0};
  }
  return core::OkStatus();
}

// "sparse.bin" without the postings of ids that no loaded document has.
core::Status install_learned_sparse(EngineDatabase& db, std::string_view table, const runtime::TableCorpus& corpus) {
  ASSIGN_OR_RETURN(std::optional<sparse::LearnedSparseIndex> index,
                   load_table_learned_sparse_file(db.open_table(table), db.storage_cache()));
  if (!index) return core::OkStatus();
  std::unordered_set<uint64_t> dropped;
  for (auto& [term, postings] : index->postings) {
    std::erase_if(postings, [&](const sparse::LearnedPosting& p) {
      if (corpus.documents.contains(p.doc_id)) return false;
      dropped.insert(p.doc_id);
      return true;
    });
  }
  std::erase_if(index->postings, [](const auto& entry) { return entry.second.empty(); });
  if (!dropped.empty()) {
    index->doc_count -= static_cast<uint32_t>(std::min<uint64_t>(index->doc_count, dropped.size()));
    if (db.repairs_allowed()) RETURN_IF_ERROR(write_table_learned_sparse_file(db.open_table(table), *index));
  }
  runtime::corpus_install_learned_sparse(db.open_table(table).corpus(), std::move(*index));
  return core::OkStatus();
}

// Every listed segment that holds an embedded document (by its id range)
// has its TurboQuant file. A segment without a recorded range counts as
// holding embeddings when it has a vector side file.
core::Result<bool> turboquant_covers_every_segment(std::string_view root, std::string_view table,
                                                   const std::vector<uint64_t>& embedded_ids, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest, load_manifest_if_present(root, table, fs));
  if (!manifest) return true;
  for (const storage::SegmentMeta& meta : manifest->segment_meta) {
    bool holds = false;
    if (meta.row_count == 0 && meta.max_id == 0) {
      holds = fs.exists(segment_vectors_path(root, table, meta.file));
    } else {
      auto it = std::lower_bound(embedded_ids.begin(), embedded_ids.end(), meta.min_id);
      holds = it != embedded_ids.end() && *it <= meta.max_id;
    }
    if (holds && !fs.exists(segment_turboquant_path(root, table, meta.file))) return false;
  }
  return true;
}

// TurboQuant: the whole list of the segments' files when they cover every
// embedded document (`embedded_ids`, ascending), else none.
core::Status install_turboquant(EngineDatabase& db, std::string_view table, const std::vector<uint64_t>& embedded_ids,
                                TableStoreState& state) {
  ASSIGN_OR_RETURN(state.turboquant_complete,
                   turboquant_covers_every_segment(db.root(), table, embedded_ids, db.fs()));
  std::vector<vector::TurboQuantSnapshot> segments;
  if (state.turboquant_complete) {
    ASSIGN_OR_RETURN(segments, load_turboquant_segment_files(db.open_table(table)));
  }
  runtime::corpus_install_turboquant_segments(db.open_table(table).corpus(), std::move(segments));
  return core::OkStatus();
}

}  // namespace

uint32_t ingest_thread_count() {
  if (const auto n = core::env_u64("QUIVRA_INGEST_THREADS"); n && *n >= 1) return core::clamp_worker_threads(*n);
  return core::available_parallelism_clamped();
}

core::WorkerPool& ingest_pool() {
  const uint32_t threads = ingest_thread_count();
  core::WorkerPool& process = core::WorkerPool::process();
  if (threads == process.threads()) return process;
  // Pools are few (one per count asked for, in practice one) and never
  // dropped, like the process-wide one: work may still run on them while
  // the process exits.
  static std::mutex mu;
  static auto* pools = new std::map<uint32_t, core::WorkerPool>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = pools->find(threads);
  if (it == pools->end()) {
    core::Result<core::WorkerPool> made = core::WorkerPool::make(threads);
    if (made.is_error()) return process;
    it = pools->emplace(threads, std::move(made).value()).first;
  }
  return it->second;
}

sparse::Bm25Snapshot build_bm25_snapshot_from_documents(const std::vector<storage::SegmentDocument>& docs) {
  std::vector<sparse::Bm25Document> texts;
  texts.reserve(docs.size());
  for (const storage::SegmentDocument& d : docs) texts.push_back({d.id, d.text});
  sparse::Bm25Snapshot snapshot;
  ingest_pool().run([&] { snapshot = sparse::build_bm25_snapshot(texts); });
  return snapshot;
}

core::Result<std::optional<sparse::Bm25Snapshot>> merge_segment_bm25_files(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest, load_manifest_if_present(root, table, fs));
  if (!manifest || manifest->segments.empty()) return std::optional<sparse::Bm25Snapshot>();
  const std::vector<std::string>& segments = manifest->segments;
  using Loaded = core::Result<std::optional<sparse::Bm25Snapshot>>;
  // Segments are decoded a wave at a time, on the pool, and each wave is
  // folded into the merge (in segment order) before the next is read, so
  // that the decoded inputs held at once are one wave's, not the table's.
  const bool interned = use_interned_merge(segments.size());
  const size_t wave = interned ? std::max<size_t>(kMinLoadWave, 2 * size_t{ingest_pool().threads()}) : segments.size();
  std::vector<sparse::Bm25Snapshot> snapshots;
  sparse::Bm25SnapshotMerger merger;
  for (size_t first = 0; first < segments.size(); first += wave) {
    const size_t count = std::min(wave, segments.size() - first);
    std::vector<Loaded> loaded(count, Loaded(std::optional<sparse::Bm25Snapshot>()));
    ingest_pool().run([&] {
      core::parallel_for(0, count, 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          loaded[i] = core::capture_exceptions(
              [&] { return segment_bm25_or_rebuild(t, segments[first + i]); });
        }
      });
    });
    for (Loaded& r : loaded) {
      if (r.is_error()) return std::move(r).status();
      if (!r->has_value()) continue;
      if (interned) {
        merger.add(std::move(**r));
        r = Loaded(std::optional<sparse::Bm25Snapshot>());
      } else {
        snapshots.push_back(std::move(**r));
      }
    }
  }
  return interned ? merger.finish() : sparse::merge_bm25_snapshots(std::move(snapshots));
}

core::Result<std::optional<sparse::Bm25Index>> load_segment_bm25_index(const Table& t) {
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(t.root(), t.name(), t.fs()));
  if (!manifest) return std::optional<sparse::Bm25Index>();
  return load_segment_bm25_index(t, manifest->segments, true);
}

core::Result<std::optional<sparse::Bm25Index>> load_segment_bm25_index(const Table& t,
                                                                      const std::vector<std::string>& segments,
                                                                      bool rebuild) {
  core::FileSystem& fs = t.fs();
  if (segments.empty()) return std::optional<sparse::Bm25Index>();
  std::vector<std::shared_ptr<const core::MappedFile>> mappings;
  std::vector<std::string_view> images;
  for (const std::string& segment : segments) {
    const std::string side = segment_bm25_path(t.root(), t.name(), segment);
    if (!fs.exists(side)) break;
    auto mapping = fs.map_file(side);
    if (mapping.is_error()) break;
    images.push_back((*mapping)->view());
    mappings.push_back(std::move(mapping).value());
  }
  if (images.size() == segments.size()) {
    core::Result<std::optional<sparse::Bm25Index>> index = std::optional<sparse::Bm25Index>();
    ingest_pool().run(
        [&] { index = core::capture_exceptions([&] { return sparse::load_bm25_index_from_qbm3(images); }); });
    if (index.is_ok()) return index;
  }
  images.clear();
  mappings.clear();
  if (!rebuild) return std::optional<sparse::Bm25Index>();
  // A side file that is missing or that the direct load refuses: the
  // segments are decoded one by one, and what cannot be read is rebuilt.
  ASSIGN_OR_RETURN(std::optional<sparse::Bm25Snapshot> merged, merge_segment_bm25_files(t));
  if (!merged) return std::optional<sparse::Bm25Index>();
  return std::optional<sparse::Bm25Index>(sparse::thaw_bm25_snapshot(std::move(*merged)));
}

core::Status load_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions) {
  return load_table_indexes(db, table, partitions, load_segment_bm25_index(db.open_table(table)));
}

core::Status load_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions,
                                core::Result<std::optional<sparse::Bm25Index>> merged_bm25) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr) return core::OkStatus();
  partitions = std::max<uint32_t>(partitions, 1);
  TableStoreState& state = db.open_table(table).store_state();
  core::FileSystem& fs = db.fs();
  storage::StorageCache* cache = db.storage_cache();

  RETURN_IF_ERROR(install_bm25(db, table, *corpus, state, std::move(merged_bm25)));
  RETURN_IF_ERROR(install_learned_sparse(db, table, *corpus));

  // The partition graphs keep the partition count they were written for:
  // the record names it; a database written before the record existed gets
  // the count its shard files fit (see infer_graph_partitions).
  const Table& t = db.open_table(table);
  ASSIGN_OR_RETURN(std::optional<uint32_t> recorded, read_partition_graphs_record(t));
  ASSIGN_OR_RETURN(std::vector<uint32_t> shard_numbers, listed_shard_files(t));
  std::map<uint32_t, LoadedFiles<vector::NeighbourGraph>> shard_files;
  for (uint32_t p : shard_numbers) {
    if (recorded && p >= *recorded) continue;
    ASSIGN_OR_RETURN(shard_files[p],
                     load_graph_files(t, partition_graph_path(db.root(), table, p), vector::kHnswGraphMagic, cache));
  }
  const uint32_t graph_partitions = recorded ? *recorded : infer_graph_partitions(shard_files, partitions);
  state.graph_nodes_built = 0;
  state.dense_load = {};

  const std::vector<Members> scopes = embedded_members(*corpus, graph_partitions);
  const Members& all = scopes[0];

  // Partition graphs: each brought to its partition's embedded documents.
  // Dense files brought up to date in memory are written back when the
  // database may repair, or else left as they are and recorded as not in
  // step, so that the object's next write rewrites them
  // (settle_graph_files).
  bool partitions_cover_all = true;
  bool rows_are_embeddings = true;
  size_t installed = 0;
  state.shards.clear();
  for (uint32_t p = 0; p < graph_partitions; ++p) {
    LoadedFiles<vector::NeighbourGraph> files;
    if (auto it = shard_files.find(p); it != shard_files.end()) files = std::move(it->second);
    count_load_work(files, state.dense_load);
    std::optional<vector::NeighbourGraph> read = std::move(files.value);
    const bool had = files.present;
    CheckedGraph checked = check_graph(std::move(read), scopes[p + 1], /*compare_rows=*/true);
    state.graph_nodes_built += checked.built_nodes;
    const bool keeps = checked.graph && checked.graph->size() >= runtime::kMinPartitionGraphNodes;
    if (keeps || had || checked.changed) {
      RETURN_IF_ERROR(settle_graph_files(db, partition_graph_path(db.root(), table, p), vector::kHnswGraphMagic, files,
                                         checked, keeps ? &*checked.graph : nullptr, state.shards[p]));
    }
    if (keeps) {
      rows_are_embeddings = rows_are_embeddings && checked.rows_are_embeddings;
      ++installed;
      runtime::corpus_install_partition_graph(db.open_table(table).corpus(), p, std::move(*checked.graph));
    } else if (!scopes[p + 1].ids.empty()) {
      partitions_cover_all = false;
    }
  }
  db.open_table(table).corpus().graph_partitions = graph_partitions;
  // Only when the corpus holds no graph but those installed just above (one
  // per partition at most, so the counts tell).
  if (rows_are_embeddings && installed == corpus->partition_graphs.size()) {
    runtime::corpus_note_partition_rows_current(db.open_table(table).corpus());
  }
  // The record and the shard files past the count: set right when this load
  // may write, else left to the object's next write. A table without
  // embeddings has no graphs to record (its adds write no record either).
  const bool stray_shards =
      std::any_of(shard_numbers.begin(), shard_numbers.end(), [&](uint32_t p) { return p >= graph_partitions; });
  const bool record_due = !recorded && runtime::corpus_has_vectors(*corpus);
  const bool repair = db.repairs_allowed() && (record_due || stray_shards);
  if (repair) {
    if (record_due) RETURN_IF_ERROR(write_partition_graphs_record(t, graph_partitions));
    for (uint32_t p : shard_numbers) {
      if (p < graph_partitions) continue;
      const std::string path = partition_graph_path(db.root(), table, p);
      if (fs.exists(snapshot_log_path(path))) RETURN_IF_ERROR(fs.remove_file(snapshot_log_path(path)));
      RETURN_IF_ERROR(fs.remove_file(path));
    }
  }
  const bool record_holds = recorded || (repair && record_due);
  state.shard_partitions = record_holds && (repair || !stray_shards) ? graph_partitions : 0;

  // The main graph. Without its file it is rebuilt unless the partition
  // graphs hold every embedded document.
  {
    ASSIGN_OR_RETURN(LoadedFiles<vector::NeighbourGraph> files,
                     load_graph_files(t, table_hnsw_path(db.root(), table), vector::kHnswGraphMagic, cache));
    count_load_work(files, state.dense_load);
    if (files.present || !partitions_cover_all) {
      std::optional<vector::NeighbourGraph> read = std::move(files.value);
      CheckedGraph checked = check_graph(std::move(read), all, /*compare_rows=*/false);
      state.graph_nodes_built += checked.built_nodes;
      const bool keeps = checked.graph && checked.graph->size() >= runtime::kMinTableGraphNodes;
      RETURN_IF_ERROR(settle_graph_files(db, table_hnsw_path(db.root(), table), vector::kHnswGraphMagic, files,
                                         checked, keeps ? &*checked.graph : nullptr, state.hnsw));
      if (checked.graph) {
        if (keeps) {
          runtime::corpus_install_main_graph(db.open_table(table).corpus(), std::move(*checked.graph));
        } else {
          runtime::corpus_set_main_graph(db.open_table(table).corpus(), std::move(checked.graph));
        }
      }
    } else {
      state.hnsw = SnapshotFileState{};
      state.hnsw.in_step = true;
    }
  }

  // "diskann.bin", brought to every embedded document likewise.
  {
    ASSIGN_OR_RETURN(LoadedFiles<vector::NeighbourGraph> files,
                     load_graph_files(t, table_diskann_path(db.root(), table), vector::kDiskannGraphMagic, cache));
    count_load_work(files, state.dense_load);
    std::optional<vector::NeighbourGraph> read = std::move(files.value);
    CheckedGraph checked = check_graph(std::move(read), all, /*compare_rows=*/false);
    runtime::TableCorpus& c = db.open_table(table).corpus();
    // Both files hold the same graph (adds extend the two alike): one copy
    // in memory serves both, and later adds extend it once.
    const bool follows_main = checked.graph && checked.graph == c.hnsw_graph;
    if (!follows_main) state.graph_nodes_built += checked.built_nodes;
    const bool keeps = checked.graph && checked.graph->size() >= runtime::kMinTableGraphNodes;
    RETURN_IF_ERROR(settle_graph_files(db, table_diskann_path(db.root(), table), vector::kDiskannGraphMagic, files,
                                       checked, keeps ? &*checked.graph : nullptr, state.diskann));
    if (checked.graph) {
      if (follows_main) {
        runtime::corpus_set_diskann_graph(c, std::nullopt);
        c.diskann_follows_main = true;
        // The files were found to hold a graph equal to the main one, which
        // they now follow.
        if (state.diskann.in_step) state.diskann.lists = c.hnsw_graph->list_changes.mark();
      } else if (keeps) {
        runtime::corpus_install_diskann_graph(c, std::move(*checked.graph));
      } else {
        runtime::corpus_set_diskann_graph(c, std::move(checked.graph));
      }
    }
  }

  // "vectors.bin" holding exactly the embedded documents (none when their
  // lengths differ).
  {
    ASSIGN_OR_RETURN(LoadedFiles<vector::VectorMatrix> files, load_matrix_files(t, cache));
    count_load_work(files, state.dense_load);
    const std::string path = table_vectors_path(db.root(), table);
    std::optional<vector::VectorMatrix> wanted;
    const auto want = [&]() -> const std::optional<vector::VectorMatrix>& {
      if (!wanted) wanted = members_matrix(all);
      return wanted;
    };
    std::optional<uint32_t> dim;  // of the rows the files now hold
    if (files.value && files.value->ids == all.ids && validate_vector_matrix(*files.value).is_ok()) {
      dim = files.value->dim;
      note_matrix_files(state.vectors, std::move(files.value->ids), files.base_bytes, files.base_mark,
                        files.log_bytes, files.log_removes);
    } else if (!files.value && !want()) {
      state.vectors = SnapshotFileState{};
      state.vectors.in_step = true;
    } else if (db.repairs_allowed()) {
      RETURN_IF_ERROR(write_matrix_files(fs, path, want() ? &*want() : nullptr, state.vectors));
      if (want()) dim = want()->dim;
    } else {
      state.vectors = SnapshotFileState{};
    }
    if (dim && state.vectors.in_step) {
      state.vectors.documents = DocumentsMark::of(db.open_table(table).corpus(), *dim);
    }
  }

  return install_turboquant(db, table, all.ids, state);
}

core::Status reinstall_turboquant_segments(EngineDatabase& db, std::string_view table) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr) return core::OkStatus();
  std::vector<uint64_t> embedded;
  for (const auto& [id, doc] : corpus->documents) {
    if (doc.embedding.has_value() && !doc.embedding->empty()) embedded.push_back(id);
  }
  std::sort(embedded.begin(), embedded.end());
  return install_turboquant(db, table, embedded, db.open_table(table).store_state());
}

core::Result<std::optional<sparse::Bm25Snapshot>> load_table_bm25_file(const Table& t, storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  return load_mapped<sparse::Bm25Snapshot>(t, table_bm25_path(root, table), cache, sparse::decode_qbm3);
}

core::Result<std::optional<sparse::LearnedSparseIndex>> load_table_learned_sparse_file(const Table& t,
                                                                                       storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  return load_mapped<sparse::LearnedSparseIndex>(t, table_sparse_path(root, table), cache, sparse::decode_lsp1);
}

core::Result<std::optional<vector::NeighbourGraph>> load_table_hnsw_file(const Table& t, storage::StorageCache* cache) {
  ASSIGN_OR_RETURN(LoadedFiles<vector::NeighbourGraph> files,
                   load_graph_files(t, table_hnsw_path(t.root(), t.name()), vector::kHnswGraphMagic, cache));
  return std::move(files.value);
}

core::Result<std::optional<vector::NeighbourGraph>> load_table_diskann_file(const Table& t,
                                                                            storage::StorageCache* cache) {
  ASSIGN_OR_RETURN(LoadedFiles<vector::NeighbourGraph> files,
                   load_graph_files(t, table_diskann_path(t.root(), t.name()), vector::kDiskannGraphMagic, cache));
  return std::move(files.value);
}

core::Result<std::optional<vector::VectorMatrix>> load_table_vector_matrix_file(const Table& t,
                                                                                storage::StorageCache* cache) {
  ASSIGN_OR_RETURN(LoadedFiles<vector::VectorMatrix> files, load_matrix_files(t, cache));
  return std::move(files.value);
}

core::Result<std::optional<vector::VectorMatrix>> load_segment_vector_matrix_file(const Table& t,
                                                                                  std::string_view segment,
                                                                                  storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  return load_mapped<vector::VectorMatrix>(t, segment_vectors_path(root, table, segment), cache,
                                           vector::decode_vector_matrix_blob);
}

core::Result<std::vector<vector::TurboQuantSnapshot>> load_turboquant_segment_files(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  std::vector<vector::TurboQuantSnapshot> segments;
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest, load_manifest_if_present(root, table, fs));
  if (!manifest) return segments;
  for (const std::string& name : manifest->segments) {
    const std::string path = segment_turboquant_path(root, table, name);
    if (!fs.exists(path)) continue;
    auto snapshot = [&]() -> core::Result<vector::TurboQuantSnapshot> {
      ASSIGN_OR_RETURN(std::string bytes, fs.read_file(path));
      return vector::decode_turboquant_blob(bytes);
    }();
    if (snapshot.is_error()) return std::move(snapshot).status().with_prefix(table_file_error_prefix(table, path));
    segments.push_back(std::move(snapshot).value());
  }
  return segments;
}

}  // namespace quivra::db
