#include "db/table_loading.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/env.h"
#include "core/free_memory.h"
#include "core/logger.h"
#include "runtime/corpus_operations.h"
#include "storage/lru_cache.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/storage_cache.h"
#include "storage/tombstones.h"
#include "storage/wal.h"
#include "db/build_status.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/parallel_internal.h"
#include "db/segment_presence.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

constexpr uint32_t kMinPartitions = 4;

// Where a document's embedding comes from: a row of one decoded matrix.
struct RowRef {
  uint32_t matrix = 0;
  uint32_t row = 0;
};

std::vector<float> row_of(const vector::VectorMatrix& m, uint32_t row) {
  const auto first = m.values.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(row) * m.dim);
  return std::vector<float>(first, first + m.dim);
}

// id -> its last row in the matrix.
void index_rows(const vector::VectorMatrix& m, uint32_t matrix, std::unordered_map<uint64_t, RowRef>& out) {
  for (size_t r = 0; r < m.rows(); ++r) out.insert_or_assign(m.ids[r], RowRef{matrix, static_cast<uint32_t>(r)});
}

// The SegmentMeta of a segment that is registered after the fact: its real
// id range and row count, read from the file.
storage::SegmentMeta recovered_meta(const storage::TableManifestFile& manifest, const std::string& name,
                                    uint64_t min_id, uint64_t max_id, uint64_t rows, uint64_t byte_size) {
  return storage::SegmentMeta{name,
                              min_id,
                              max_id,
                              storage::tier_for_size(byte_size),
                              storage::next_generation(manifest),
                              core::unix_time_secs().value_or(0),
                              byte_size,
                              rows,
                              0};
}

uint64_t file_size(const std::string& path, core::FileSystem& fs) {
  auto info = fs.stat(path);
  return info.is_ok() ? info->size : 0;
}

// Calls `step` with the name of every table directory under the root, in
// listing order, until one fails.
core::Status for_each_table_directory(EngineDatabase& db, const std::function<core::Status(const std::string&)>& step) {
  core::FileSystem& fs = db.fs();
  if (!fs.exists(db.root())) return core::OkStatus();
  // The system's text alone (a directory this process may not read, say)
  // says what, not where.
  ASSIGN_OR_RETURN(std::vector<std::string> entries,
                   fs.list_dir(db.root()).with_prefix("database " + db.root() + ": "));
  for (const std::string& entry : entries) {
    if (validate_table_name(entry).is_error()) continue;
    ASSIGN_OR_RETURN(core::FileInfo info, fs.lstat(table_dir(db.root(), entry)));
    if (!info.is_dir || info.is_symlink) continue;
    RETURN_IF_ERROR(with_table_named(step(entry), entry));
  }
  return core::OkStatus();
}

// Whether the table's "manifest.json" is something other than a regular
// file (a table then is not loaded).
bool manifest_not_a_file(std::string_view root, std::string_view table, core::FileSystem& fs) {
  auto info = fs.stat(table_manifest_path(root, table));
  return info.is_ok() && !info->is_file;
}

// What an open does to a table's files before anything reads them: the
// flush log replayed, the compaction log settled, files that nothing names
// any more removed. Nothing when the database may not repair.
core::Status settle_table_files(EngineDatabase& db, std::string_view table) {
  core::FileSystem& fs = db.fs();
  if (!db.repairs_allowed() || manifest_not_a_file(db.root(), table, fs)) return core::OkStatus();
  const Table& t = db.open_table(table);
  RETURN_IF_ERROR(recover_flushed_segments(t).status());
  RETURN_IF_ERROR(reconcile_compaction_log(t).status());
  return remove_unreferenced_files(t).status();
}

const std::string_view kSideFileSuffixes[] = {".bm25.bin", ".bm25.lex.bin", ".vectors.bin", ".vectors.q.bin",
                                              ".vectors.tq.bin"};

// The segment file name whose side file `name` is ("seg_00007.bm25.bin" ->
// "seg_00007.parquet"); none for any other name.
std::optional<std::string> segment_of_side_file(std::string_view name) {
  for (std::string_view suffix : kSideFileSuffixes) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string segment = std::string(name.substr(0, name.size() - suffix.size())) + ".parquet";
    if (storage::is_segment_file_name(segment)) return segment;
  }
  return std::nullopt;
}

// Whether the segment has one of its exact and 8-bit quantised vector files
// but not the other. The two are written together for a segment whose rows
// have embeddings of one length, and searches of the segment files read
// both (dense search the exact rows, re-scoring the quantised ones); a
// segment with neither has no embedding to restore.
bool vector_file_pair_broken(const Table& t, const std::string& segment) {
  core::FileSystem& fs = t.fs();
  return fs.exists(segment_vectors_path(t.root(), t.name(), segment)) !=
         fs.exists(segment_quant_vectors_path(t.root(), t.name(), segment));
}

// The line an open writes for a table that it leaves unloaded because a
// listed segment file is missing.
void log_damaged_table(const core::Status& damage) {
  core::log_line(damage.message() + "; its reads answer this until the file is back");
}

// Registers in `manifest` each segment that a flush record names and
// `manifest` lacks, as recovery does (recover_flushed_segments): passed over
// when a compaction record names it as merged away or its file is missing,
// skipped with a "quivra: " line when its file cannot be read or holds no
// row. With `write_side_files`, a registered segment's missing BM25 and
// vector side files are written from its rows. Answers the number
// registered.
core::Result<uint64_t> register_logged_segments(const Table& t, const std::vector<storage::WalFlushRecord>& records,
                                                const std::vector<storage::WalCompactionRecord>& compactions,
                                                storage::TableManifestFile& manifest, bool write_side_files) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  // A segment that a compaction merged away holds rows that its merged
  // segment holds too: registering it again would count them twice. (The
  // compaction driver retires the flush log before it merges; this covers a
  // log it could not retire.)
  std::set<std::string> merged_away;
  for (const storage::WalCompactionRecord& c : compactions) merged_away.insert(c.removed.begin(), c.removed.end());
  uint64_t registered = 0;
  for (const storage::WalFlushRecord& record : records) {
    if (std::find(manifest.segments.begin(), manifest.segments.end(), record.segment) != manifest.segments.end() ||
        merged_away.contains(record.segment)) {
      continue;
    }
    const std::string path = segment_file_path(root, table, record.segment);
    if (!fs.exists(path)) continue;
    auto read = storage::read_segment_docs(path, fs);
    if (read.is_error() || read->empty()) {
      // Never registered, so nothing was acknowledged from it: an open goes
      // on without it. Its number stays used (the file and the log keep it).
      core::log_line("skipping unreadable flushed segment " + record.segment + " of table " + std::string(table) +
                     ": " + (read.is_error() ? read.message() : std::string("no rows")));
      continue;
    }
    const std::vector<storage::SegmentDocument>& docs = *read;
    if (write_side_files) {
      if (!fs.exists(segment_bm25_path(root, table, record.segment))) {
        RETURN_IF_ERROR(write_segment_bm25_files(t, record.segment, build_bm25_snapshot_from_documents(docs)));
      }
      if (auto matrix = build_segment_vector_matrix(docs);
          matrix && !fs.exists(segment_vectors_path(root, table, record.segment))) {
        RETURN_IF_ERROR(save_segment_vector_matrix(t, record.segment, *matrix));
      }
    }
    const auto [lo, hi] = std::minmax_element(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
      return a.id < b.id;
    });
    storage::upsert_segment(manifest,
                            recovered_meta(manifest, record.segment, lo->id, hi->id, docs.size(), file_size(path, fs)));
    ++registered;
  }
  return registered;
}

// The manifest that a load of the table reads, none when the table has
// none. A database that may repair settles the table's logs on disk first
// (recover_flushed_segments, reconcile_compaction_log) and reads the
// manifest they leave. One that may not writes nothing: the segments that
// the flush log names and the manifest lacks are registered in memory only,
// as recovery will register them (`registered_in_memory` counts them), and
// the compaction log is left to a later open: a merge that took effect
// already stands in the manifest it saved. Those segments hold no
// acknowledged row (an add answers after its manifest save), so logs that
// cannot be read (a line a live writer is appending) register nothing.
core::Result<std::optional<storage::TableManifestFile>> manifest_to_load(EngineDatabase& db, const Table& t,
                                                                         uint64_t& registered_in_memory) {
  core::FileSystem& fs = db.fs();
  const std::string manifest_path = table_manifest_path(t.root(), t.name());
  if (db.repairs_allowed()) {
    RETURN_IF_ERROR(recover_flushed_segments(t).status());
    RETURN_IF_ERROR(reconcile_compaction_log(t).status());
  }
  // The deleted ids are read before the manifest whose segments are loaded:
  // a compaction takes ids out of "tombstones.bin" only after it saved a
  // manifest without their rows, so this version lists every deleted row
  // the segments below hold, and the deleted-id cache keeps those ids for
  // as long as memory holds the rows (table_deleted_ids). A list that
  // cannot be read is left to the table's reads, which answer its error.
  core::ignore_error(table_deleted_ids(db, t.name()).status());
  std::optional<storage::TableManifestFile> manifest;
  if (fs.exists(manifest_path)) {
    ASSIGN_OR_RETURN(manifest, storage::load_table_manifest(manifest_path, fs));
  }
  if (db.repairs_allowed()) return manifest;
  auto records = storage::wal_read_flush_log(t.root(), t.name(), fs);
  if (records.is_error() || records->empty()) return manifest;
  auto compactions = storage::wal_read_compaction_log(t.root(), t.name(), fs);
  if (compactions.is_error()) return manifest;
  storage::TableManifestFile recovered = manifest.value_or(storage::TableManifestFile{});
  ASSIGN_OR_RETURN(registered_in_memory, register_logged_segments(t, *records, *compactions, recovered, false));
  if (registered_in_memory > 0) manifest = std::move(recovered);
  return manifest;
}

// Loads of one table at most, by a load that may not repair (see
// load_table_beside_writers).
constexpr int kLoadAttemptsBesideWriters = 5;

// Loads the table into the database. A load that may not repair runs beside
// another object, which may be writing the table: a file the load reads can
// go meanwhile (the sources of a compaction once the manifest no longer
// lists them, a partition graph file the writer's partitioning no longer
// has). Such a load that fails while the manifest changed, or because a file
// is no longer there, starts again from nothing, a few times at most.
core::Status load_table_beside_writers(EngineDatabase& db, const std::string& table) {
  const std::string manifest_path = table_manifest_path(db.root(), table);
  const auto manifest_stamp = [&] { return storage::stat_file_stamp(db.fs(), manifest_path); };
  for (int attempt = 1;; ++attempt) {
    const std::optional<storage::FileStamp> before = manifest_stamp();
    core::Status loaded = load_table_directory(db, table, db.partition_count()).status();
    if (loaded.is_ok() || db.repairs_allowed() || attempt == kLoadAttemptsBesideWriters) return loaded;
    if (!loaded.is_not_found() && manifest_stamp() == before) return loaded;
    Table& t = db.open_table(table);
    t.drop_corpus();
    t.reset_store_state();
  }
}

}  // namespace

core::Status load_table_directories(EngineDatabase& db) {
  return for_each_table_directory(db, [&](const std::string& table) -> core::Status {
    RETURN_IF_ERROR(settle_table_files(db, table));
    core::Status loaded = load_table_beside_writers(db, table);
    // A table with a segment file missing stays out of memory and answers
    // its reads with the damage; the open goes on with the other tables.
    if (loaded.is_error() && !db.open_table(table).missing_segments().empty()) {
      log_damaged_table(loaded);
      return core::OkStatus();
    }
    return loaded;
  });
}

core::Status settle_table_logs(EngineDatabase& db) {
  core::FileSystem& fs = db.fs();
  return for_each_table_directory(db, [&](const std::string& table) -> core::Status {
    RETURN_IF_ERROR(settle_table_files(db, table));
    if (manifest_not_a_file(db.root(), table, fs)) return core::OkStatus();
    // Searches of a table that is not in memory read its segments' side
    // files, so every listed segment gets them now, as a load would give it.
    // A manifest that cannot be read is left to the table's readers, which
    // report its error.
    auto manifest = load_manifest_if_present(db.root(), table, fs);
    if (manifest.is_error() || !manifest->has_value()) return core::OkStatus();
    // A damaged table's files are left as they are (segment_presence.h).
    if (core::Status damaged = find_missing_segment_files(db.open_table(table), **manifest); damaged.is_error()) {
      log_damaged_table(damaged);
      return core::OkStatus();
    }
    if (!db.repairs_allowed()) return core::OkStatus();
    return restore_segment_side_files(db, table, **manifest).status();
  });
}

core::Result<uint64_t> load_table_directory(EngineDatabase& db, std::string_view table, uint32_t partitions) {
  RETURN_IF_ERROR(validate_table_name(table));
  core::FileSystem& fs = db.fs();
  const std::string manifest_path = table_manifest_path(db.root(), table);
  Table& t = db.open_table(table);
  const auto mark_loaded = [&] { t.store_state().loaded = true; };

  // A "manifest.json" that is not a regular file makes no table.
  if (auto info = fs.stat(manifest_path); info.is_ok() && !info->is_file) return uint64_t{0};
  uint64_t registered_in_memory = 0;
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> settled,
                   manifest_to_load(db, t, registered_in_memory));
  if (!settled) {
    mark_loaded();
    return uint64_t{0};
  }
  storage::TableManifestFile manifest = std::move(*settled);
  // Nothing of a table with a listed segment file missing is loaded or
  // written: it stays unloaded, so a write that needs it whole refuses.
  RETURN_IF_ERROR(find_missing_segment_files(t, manifest));
  if (manifest.index_mode == storage::SegmentIndexMode::SegmentOnly) {
    ASSIGN_OR_RETURN(uint64_t rows, register_segment_only_table(db, table, manifest));
    mark_loaded();
    return rows;
  }
  // The BM25 merge below reads the segments' side files.
  if (db.repairs_allowed()) RETURN_IF_ERROR(restore_segment_side_files(db, table, manifest).status());

  const uint32_t count = static_cast<uint32_t>(std::clamp<uint64_t>(
      std::max<uint64_t>({kMinPartitions, partitions, manifest.segments.size()}), 1, UINT32_MAX));
  storage::StorageCache* cache = db.storage_cache();

  // Each segment's vector file, decoded once. An embedding comes from the
  // document's own segment file's matrix, else from any segment's (a later
  // segment winning), else from "vectors.bin" when no segment has a matrix.
  std::vector<std::optional<vector::VectorMatrix>> matrices;
  std::unordered_map<uint64_t, RowRef> any_row;
  for (const std::string& name : manifest.segments) {
    ASSIGN_OR_RETURN(std::optional<vector::VectorMatrix> m, load_segment_vector_matrix_file(t, name, cache));
    if (m) index_rows(*m, static_cast<uint32_t>(matrices.size()), any_row);
    matrices.push_back(std::move(m));
  }
  if (any_row.empty()) {
    ASSIGN_OR_RETURN(std::optional<vector::VectorMatrix> table_matrix, load_table_vector_matrix_file(t, cache));
    if (table_matrix) {
      index_rows(*table_matrix, static_cast<uint32_t>(matrices.size()), any_row);
      matrices.push_back(std::move(table_matrix));
    }
  }

  // The load makes a list per term and a record per document on every
  // worker: the heaps grow in large steps while it runs.
  std::optional<core::LargeHeapGrowth> growth(std::in_place);

  // Room for the listed segments' rows at once, rather than by doublings
  // that move every document stored so far. The manifest's row counts are
  // only trusted up to one row per 8 bytes of the segment file, so a
  // damaged count cannot make the load ask for memory its files cannot
  // fill.
  uint64_t expected_rows = 0;
  {
    std::unordered_map<std::string_view, uint64_t> listed_rows;
    for (const storage::SegmentMeta& m : manifest.segment_meta) listed_rows.try_emplace(m.file, m.row_count);
    for (const std::string& name : manifest.segments) {
      const auto rows = listed_rows.find(name);
      if (rows == listed_rows.end()) continue;
      const uint64_t bytes = file_size(segment_file_path(db.root(), table, name), fs);
      expected_rows += std::min(rows->second, bytes / 8);
    }
  }
  bool reserved = false;

  // The segments' BM25 side files are read and merged while the documents
  // load.
  uint64_t loaded = 0;
  core::Status documents_loaded;
  core::Result<std::optional<sparse::Bm25Index>> merged_bm25 = std::optional<sparse::Bm25Index>();
  detail::run_together(
      [&] {
        documents_loaded = core::capture_exceptions([&]() -> core::Status {
          std::vector<size_t> slots;
          std::vector<runtime::MetadataRunColumn> columns;
          for (size_t s = 0; s < manifest.segments.size(); ++s) {
            const std::string path = segment_file_path(db.root(), table, manifest.segments[s]);
            if (!fs.exists(path)) return segment_file_missing(db, table, manifest.segments[s]);
            std::unordered_map<uint64_t, RowRef> own;
            if (matrices[s]) index_rows(*matrices[s], static_cast<uint32_t>(s), own);
            // Read past the cache: every row moves into the table here, and
            // a cached copy of each segment's rows would only double them.
            // One record batch at a time, by column: texts go from the
            // batch's buffer into the table, and each key's distinct values
            // of the batch enter its metadata column once, with no
            // per-row document or metadata map in between.
            runtime::TableCorpus& corpus = t.corpus();
            const std::string error_prefix = table_file_error_prefix(table, path);
            RETURN_IF_ERROR(storage::read_segment_batches_by_column(
                path, fs, [&](const storage::SegmentBatchByColumn& batch) -> core::Status {
                  if (!reserved) {
                    corpus.documents.reserve_more(static_cast<size_t>(expected_rows));
                    reserved = true;
                  }
                  slots.clear();
                  for (int64_t row = 0; row < batch.rows(); ++row) {
                    const uint64_t id = batch.id(row);
                    std::optional<std::vector<float>> embedding;
                    if (auto it = own.find(id); it != own.end()) {
                      embedding = row_of(*matrices[it->second.matrix], it->second.row);
                    } else if (auto any = any_row.find(id); any != any_row.end()) {
                      embedding = row_of(*matrices[any->second.matrix], any->second.row);
                    } else if (auto stored = batch.embedding(row); stored && !stored->empty()) {
                      embedding = std::move(stored);
                    }
                    slots.push_back(runtime::corpus_load_document_text(corpus, id, std::string(batch.text(row)),
                                                                       std::move(embedding), count));
                    ++loaded;
                  }
                  columns.clear();
                  for (size_t k = 0; k < batch.key_count(); ++k) {
                    columns.push_back(runtime::MetadataRunColumn{batch.key(k), batch.texts(k), batch.codes(k)});
                  }
                  runtime::corpus_load_metadata_rows(corpus, slots, columns);
                  return core::OkStatus();
                }).with_prefix(error_prefix));
          }
          return core::OkStatus();
        });
      },
      [&] {
        merged_bm25 = core::capture_exceptions(
            [&] { return load_segment_bm25_index(t, manifest.segments, db.repairs_allowed()); });
      });
  if (documents_loaded.is_error()) {
    // A segment file gone since it was looked for: none of the table's rows
    // stay in memory, where reads would take them for the whole table once
    // the file is back.
    if (!t.missing_segments().empty()) t.drop_corpus();
    return documents_loaded;
  }
  matrices.clear();
  if (loaded > 0) RETURN_IF_ERROR(load_table_indexes(db, table, count, std::move(merged_bm25)));
  if (registered_in_memory > 0) {
    // The TurboQuant files installed are those the manifest on disk lists:
    // the segments registered in memory only would be hidden from that
    // route, so the graph route answers instead.
    t.store_state().turboquant_complete = false;
    runtime::corpus_install_turboquant_segments(t.corpus(), {});
  }
  mark_loaded();
  growth.reset();
  // The segments' rows, decoded indexes and merge lists are gone: their
  // pages go back to the system rather than stay with the allocator.
  core::release_free_memory();
  return loaded;
}

core::Result<uint64_t> recover_flushed_segments(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  ASSIGN_OR_RETURN(std::vector<storage::WalFlushRecord> records, storage::wal_read_flush_log(root, table, fs));
  if (records.empty()) return uint64_t{0};
  const std::string manifest_path = table_manifest_path(root, table);
  storage::TableManifestFile manifest;
  if (fs.exists(manifest_path)) {
    ASSIGN_OR_RETURN(manifest, storage::load_table_manifest(manifest_path, fs));
  }
  ASSIGN_OR_RETURN(std::vector<storage::WalCompactionRecord> compactions,
                   storage::wal_read_compaction_log(root, table, fs));
  ASSIGN_OR_RETURN(const uint64_t registered, register_logged_segments(t, records, compactions, manifest, true));
  if (registered > 0) RETURN_IF_ERROR(storage::save_table_manifest(manifest, manifest_path, fs));
  RETURN_IF_ERROR(
      storage::wal_checkpoint(root, table, manifest.segments, table_segments_dir(root, table), fs).status());
  return registered;
}

bool compaction_took_effect(const Table& t, const storage::TableManifestFile& manifest,
                            const storage::WalCompactionRecord& record) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return std::none_of(record.removed.begin(), record.removed.end(), [&](const std::string& name) {
    return std::find(manifest.segments.begin(), manifest.segments.end(), name) != manifest.segments.end() &&
           fs.exists(segment_file_path(root, table, name));
  });
}

core::Result<storage::TombstoneSet> ids_purged_by_logged_compactions(const Table& t,
                                                                     const storage::TableManifestFile& manifest) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  storage::TombstoneSet purged;
  if (!fs.exists(storage::wal_compaction_log_path(root, table))) return purged;
  ASSIGN_OR_RETURN(std::vector<storage::WalCompactionRecord> records,
                   storage::wal_read_compaction_log(root, table, fs));
  for (const storage::WalCompactionRecord& record : records) {
    if (!record.purged.empty() && compaction_took_effect(t, manifest, record)) {
      purged.insert(record.purged.begin(), record.purged.end());
    }
  }
  return purged;
}

core::Result<uint64_t> reconcile_compaction_log(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  ASSIGN_OR_RETURN(std::vector<storage::WalCompactionRecord> records,
                   storage::wal_read_compaction_log(root, table, fs));
  if (records.empty()) return uint64_t{0};
  const std::string manifest_path = table_manifest_path(root, table);
  if (!fs.exists(manifest_path)) return uint64_t{0};
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, fs));
  const auto listed = [&](const std::string& name) {
    return std::find(manifest.segments.begin(), manifest.segments.end(), name) != manifest.segments.end();
  };
  uint64_t changes = 0;
  // Files that no manifest will name again: removed after the manifest is
  // saved, and durably before the log that names them goes.
  std::vector<std::string> leftovers;
  storage::TombstoneSet purged;
  for (const storage::WalCompactionRecord& record : records) {
    if (!compaction_took_effect(t, manifest, record)) {
      // The merge never replaced its sources, which still hold every row:
      // what it wrote is an orphan, unless a listed source file went
      // missing since (then the merged file may hold the only copy of its
      // rows, and both stay for whoever repairs the table).
      const bool sources_whole = std::all_of(record.removed.begin(), record.removed.end(), [&](const auto& name) {
        return !listed(name) || fs.exists(segment_file_path(root, table, name));
      });
      for (const std::string& name : record.added) {
        if (listed(name)) continue;
        leftovers.push_back(segment_file_path(root, table, name) + ".tmp");
        if (!sources_whole) continue;
        leftovers.push_back(segment_file_path(root, table, name));
        // Written before the manifest would have listed the segment.
        for (std::string& side : segment_side_file_paths(root, table, name)) leftovers.push_back(std::move(side));
      }
      continue;
    }
    for (const std::string& name : record.removed) {
      if (listed(name) && !fs.exists(segment_file_path(root, table, name))) {
        storage::remove_segment(manifest, name);
        ++changes;
      }
    }
    for (size_t i = 0; i < record.added.size(); ++i) {
      const std::string& name = record.added[i];
      const std::string path = segment_file_path(root, table, name);
      leftovers.push_back(path + ".tmp");
      if (!listed(name) && fs.exists(path)) {
        ASSIGN_OR_RETURN(const uint64_t rows, storage::read_segment_row_count(path, fs));
        if (rows == 0) {
          // A merge that kept no row: nothing to register.
          leftovers.push_back(path);
          continue;
        }
        ASSIGN_OR_RETURN(const auto bounds, storage::read_segment_id_bounds(path, fs));
        storage::upsert_segment(manifest,
                                recovered_meta(manifest, name, bounds.first, bounds.second, rows, file_size(path, fs)));
        ++changes;
      }
      if (i < record.added_tiers.size() && record.added_tiers[i] != 0) {
        for (storage::SegmentMeta& meta : manifest.segment_meta) {
          if (meta.file == name && meta.tier == 0) meta.tier = record.added_tiers[i];
        }
      }
    }
    // Sources that the manifest no longer lists, with their side files: a
    // run stopped between its manifest save and their removal left them.
    for (const std::string& name : record.removed) {
      if (listed(name)) continue;
      leftovers.push_back(segment_file_path(root, table, name));
      for (std::string& side : segment_side_file_paths(root, table, name)) leftovers.push_back(std::move(side));
    }
    purged.insert(record.purged.begin(), record.purged.end());
  }
  if (changes > 0) RETURN_IF_ERROR(storage::save_table_manifest(manifest, manifest_path, fs));

  std::set<std::string> synced_dirs;
  for (const std::string& path : leftovers) {
    if (!fs.exists(path)) continue;
    RETURN_IF_ERROR(fs.remove_file(path));
    synced_dirs.insert(core::parent_dir(path));
  }
  for (const std::string& dir : synced_dirs) RETURN_IF_ERROR(fs.sync_dir(dir));

  // Deleted ids whose rows a merge that took effect left out match no row
  // any more: they leave the list. Until that write succeeds the log keeps
  // them (row counts leave them out meanwhile).
  bool purges_settled = true;
  if (!purged.empty()) {
    const std::string tombstones = tombstones_path(root, table);
    ASSIGN_OR_RETURN(storage::TombstoneSet deleted, storage::read_tombstone_file(tombstones, fs));
    const size_t before = deleted.size();
    for (uint64_t id : purged) deleted.erase(id);
    if (deleted.size() != before) purges_settled = storage::write_tombstone_file(tombstones, deleted, fs).is_ok();
  }
  const bool all_present = std::all_of(manifest.segments.begin(), manifest.segments.end(), [&](const std::string& n) {
    return fs.exists(segment_file_path(root, table, n));
  });
  if (all_present && purges_settled) RETURN_IF_ERROR(storage::wal_remove_compaction_log(root, table, fs));
  return changes;
}

core::Result<uint64_t> restore_segment_side_files(EngineDatabase& db, std::string_view table,
                                                  const storage::TableManifestFile& manifest) {
  core::FileSystem& fs = db.fs();
  // A bulk ingest's finish and an unfinished build's resume build them.
  if (db.bulk_ingest_active(table)) return uint64_t{0};
  const std::optional<IndexBuildStatus> status = read_index_build_status(db.open_table(table));
  const bool building = status && status->state == IndexBuildState::Building;
  // The per-segment phase run alone (CREATE INDEX, compaction) leaves
  // nothing to resume: once its segments have their side files the table is
  // as the phase would have left it.
  if (building && !status->segment_phase_only) return uint64_t{0};

  std::vector<std::string> lacking;
  for (const std::string& name : manifest.segments) {
    if (!fs.exists(segment_file_path(db.root(), table, name))) continue;
    const Table& t = db.open_table(table);
    if (!segment_bm25_files_readable(t, name) || vector_file_pair_broken(t, name)) lacking.push_back(name);
  }
  RETURN_IF_ERROR(rebuild_segment_side_files(db.open_table(table), lacking));
  // The route only narrows searches (a stale one is passed over), so its
  // failures are dropped. One built while a lexicon was missing or damaged
  // lacks that segment's terms.
  if (manifest.index_mode == storage::SegmentIndexMode::SegmentOnly) {
    if (!lacking.empty()) {
      core::ignore_error(build_term_route_file(db.open_table(table)));
    } else {
      core::ignore_error(refresh_term_route_file(db.open_table(table)));
    }
  }
  if (building) RETURN_IF_ERROR(write_build_ready_status(db.open_table(table)));
  return static_cast<uint64_t>(lacking.size());
}

core::Result<uint64_t> remove_unreferenced_files(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  // Temporaries go in any case: every writer renames its own before
  // anything reads them. Segment files only with the list of what is live:
  // without a manifest that can be read nothing else is provably dead (the
  // table's readers report the manifest's error).
  const std::string manifest_path = table_manifest_path(root, table);
  std::optional<storage::TableManifestFile> manifest;
  if (fs.exists(manifest_path)) {
    auto loaded = storage::load_table_manifest(manifest_path, fs);
    if (loaded.is_ok()) manifest = std::move(loaded).value();
  }
  std::set<std::string> named;
  if (manifest) {
    named.insert(manifest->segments.begin(), manifest->segments.end());
    ASSIGN_OR_RETURN(std::vector<storage::WalFlushRecord> flushes, storage::wal_read_flush_log(root, table, fs));
    for (const storage::WalFlushRecord& r : flushes) named.insert(r.segment);
    ASSIGN_OR_RETURN(std::vector<storage::WalCompactionRecord> compactions,
                     storage::wal_read_compaction_log(root, table, fs));
    for (const storage::WalCompactionRecord& r : compactions) {
      named.insert(r.removed.begin(), r.removed.end());
      named.insert(r.added.begin(), r.added.end());
    }
  }

  // Every file a crash can leave that nothing names: temporaries, segment
  // files that neither the manifest nor a log names, and the side files of
  // such names.
  std::vector<std::string> doomed;
  std::optional<uint32_t> largest_number;
  const auto unnamed_segment = [&](const std::string& segment) {
    if (named.contains(segment)) return false;
    const std::optional<uint32_t> n = storage::parse_segment_file_name(segment);
    largest_number = std::max(largest_number.value_or(0), *n);
    return true;
  };
  const std::string segments_dir = table_segments_dir(root, table);
  const std::string indexes_dir = table_indexes_dir(root, table);
  for (const std::string& dir : {table_dir(root, table), segments_dir, indexes_dir, table_wal_dir(root, table)}) {
    if (!fs.exists(dir)) continue;
    ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list_dir(dir));
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      bool unreferenced = name.ends_with(".tmp");
      if (!unreferenced && manifest && dir == segments_dir) {
        unreferenced = storage::is_segment_file_name(name) && unnamed_segment(name);
      } else if (!unreferenced && manifest && dir == indexes_dir) {
        const std::optional<std::string> segment = segment_of_side_file(name);
        unreferenced = segment && unnamed_segment(*segment);
      }
      if (!unreferenced) continue;
      auto info = fs.lstat(path);
      if (info.is_ok() && info->is_file && !info->is_symlink) doomed.push_back(path);
    }
  }
  if (doomed.empty()) return uint64_t{0};

  // The numbers of the segments removed stay used: the mark is durable
  // before their files go.
  if (largest_number && manifest->high_water_segment.value_or(0) < *largest_number) {
    manifest->high_water_segment = *largest_number;
    RETURN_IF_ERROR(storage::save_table_manifest(*manifest, manifest_path, fs));
  }
  std::set<std::string> dirs;
  for (const std::string& path : doomed) {
    // (The save above went through "manifest.json.tmp".)
    if (!fs.exists(path)) continue;
    RETURN_IF_ERROR(fs.remove_file(path));
    dirs.insert(core::parent_dir(path));
  }
  for (const std::string& dir : dirs) RETURN_IF_ERROR(fs.sync_dir(dir));
  return static_cast<uint64_t>(doomed.size());
}

core::Result<uint64_t> register_segment_only_table(EngineDatabase& db, std::string_view table,
                                                   const storage::TableManifestFile& manifest) {
  db.open_table(table).corpus();
  if (db.repairs_allowed()) RETURN_IF_ERROR(restore_segment_side_files(db, table, manifest).status());
  uint64_t rows = 0;
  for (const std::string& name : manifest.segments) {
    const std::string path = segment_file_path(db.root(), table, name);
    if (!db.fs().exists(path)) return segment_file_missing(db, table, name);
    ASSIGN_OR_RETURN(uint64_t n,
                     storage::read_segment_row_count(path, db.fs()).with_prefix(table_file_error_prefix(table, path)));
    rows += n;
  }
  return rows;
}

}  // namespace quivra::db
