#include "db/engine_database.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/env.h"
#include "core/logger.h"
#include "core/parallelism.h"
#include "core/unicode.h"
#include "db/build_status.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/segment_presence.h"
#include "db/table_index_writer.h"
#include "db/table_loading.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/view_files.h"
#include "runtime/corpus_operations.h"
#include "storage/segment_file_name.h"
#include "storage/table_layout.h"
#include "storage/table_manifest.h"

namespace quivra::db {
namespace {

// Drops the cache entries of every file under the table's "segments" and
// "indexes" directories.
void evict_table_files(EngineDatabase& db, std::string_view table) {
  for (const std::string& dir : {table_segments_dir(db.root(), table), table_indexes_dir(db.root(), table)}) {
    auto names = db.fs().list_dir(dir);
    if (names.is_error()) continue;
    for (const std::string& name : *names) {
      const std::string path = join_path(dir, name);
      db.storage_cache()->evict_segment_docs(path);
      db.storage_cache()->evict_index_file(path);
    }
  }
}

// The file in the root whose lock every object of the database holds.
constexpr std::string_view kLockFileName = "database.lock";
// The file in the root whose lock the database's one writer holds.
constexpr std::string_view kWriterLockFileName = "writer.lock";
// Segment names shown in an error; the rest are counted.
constexpr size_t kNamesShown = 5;

// The names of the root's table directories (valid names, directories that
// are not links), in listing order; none when the root cannot be listed.
std::vector<std::string> table_directory_names(const EngineDatabase& db) {
  std::vector<std::string> out;
  auto entries = db.fs().list_dir(db.root());
  if (entries.is_error()) return out;
  for (std::string& entry : *entries) {
    if (validate_table_name(entry).is_error()) continue;
    auto info = db.fs().lstat(table_dir(db.root(), entry));
    if (info.is_ok() && info->is_dir && !info->is_symlink) out.push_back(std::move(entry));
  }
  return out;
}

// The stamp of the table's "manifest.json" now; none without one.
std::optional<storage::FileStamp> manifest_stamp(const EngineDatabase& db, std::string_view table) {
  return storage::stat_file_stamp(db.fs(), table_manifest_path(db.root(), table));
}

// The listed segments (whose files exist) that a search over the segment
// files could not read: no BM25 side file or lexicon, or with `readable`
// also one that does not start as written (what a build cut short may leave;
// a damaged file of a segment that no build is working on is the search's
// own error, naming it).
std::vector<std::string> segments_without_bm25_files(const Table& t, const std::vector<std::string>& segments,
                                                     bool readable) {
  std::vector<std::string> out;
  core::FileSystem& fs = t.fs();
  for (const std::string& name : segments) {
    if (!fs.exists(segment_file_path(t.root(), t.name(), name))) continue;
    const bool searchable = readable ? segment_bm25_files_readable(t, name)
                                     : fs.exists(segment_bm25_path(t.root(), t.name(), name)) &&
                                           fs.exists(segment_lexicon_path(t.root(), t.name(), name));
    if (!searchable) out.push_back(name);
  }
  return out;
}

// What the search guard reads of a table's manifest, parsed once per
// version of the file. `indexed` records that every listed segment was
// found with its BM25 side files: that holds for the rest of the version,
// as a listed segment's side files are written before the manifest lists it
// or by a build, and removed only once it is no longer listed.
struct GuardManifest {
  bool segment_only = false;
  std::vector<std::string> segments;
  mutable std::atomic<bool> indexed{false};
};

constexpr std::string_view kGuardManifestKind = "db.guard_manifest";

std::shared_ptr<const GuardManifest> guard_manifest_of(const storage::TableManifestFile& manifest) {
  auto out = std::make_shared<GuardManifest>();
  out->segment_only = manifest.index_mode == storage::SegmentIndexMode::SegmentOnly;
  out->segments = manifest.segments;
  return out;
}

// The table's manifest as the guard reads it, through the storage cache
// when there is one; null without a manifest. Errors: the read's and the
// parse's.
core::Result<std::shared_ptr<const GuardManifest>> guard_manifest(const EngineDatabase& db, std::string_view table) {
  storage::StorageCache* cache = db.storage_cache();
  const std::string path = table_manifest_path(db.root(), table);
  if (cache != nullptr) {
    const std::string segments_dir = storage::table_segments_dir(db.root(), table);
    auto parsed = cache->get_or_parse_segment_side_file(
        path, kGuardManifestKind, [&](std::string_view text) -> core::Result<std::shared_ptr<const void>> {
          ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::parse_table_manifest(text));
          storage::migrate_legacy_manifest(manifest, segments_dir, db.fs());
          return std::shared_ptr<const void>(guard_manifest_of(manifest));
        });
    if (parsed.is_ok()) return std::static_pointer_cast<const GuardManifest>(std::move(parsed->value));
    // Otherwise the load below tells a missing file from an error.
  }
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(db.root(), table, db.fs()));
  if (!manifest) return std::shared_ptr<const GuardManifest>();
  return guard_manifest_of(*manifest);
}

}  // namespace

Table* EngineDatabase::find_table(std::string_view name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second.get();
}

const Table* EngineDatabase::find_table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second.get();
}

Table& EngineDatabase::open_table(std::string_view name) {
  auto it = tables_.find(name);
  if (it != tables_.end()) return *it->second;
  return *tables_.emplace(std::string(name), std::make_unique<Table>(root_, name, *fs_)).first->second;
}

void EngineDatabase::forget_table(std::string_view name) {
  auto it = tables_.find(name);
  if (it != tables_.end()) tables_.erase(it);
}

runtime::TableCorpus* EngineDatabase::find_corpus(std::string_view name) {
  Table* table = find_table(name);
  return table == nullptr ? nullptr : table->find_corpus();
}

const runtime::TableCorpus* EngineDatabase::find_corpus(std::string_view name) const {
  const Table* table = find_table(name);
  return table == nullptr ? nullptr : table->find_corpus();
}

void EngineDatabase::forget_loaded_state(Table& table) {
  table.drop_corpus();
  table.reset_store_state();
  table.forget_deleted_ids();
  table.missing_segments().clear();
}

void EngineDatabase::reset_loaded_state() {
  for (auto& [name, table] : tables_) {
    table->drop_corpus();
    table->reset_store_state();
  }
}

storage::HitMiss EngineDatabase::cache_stats() const { return storage_cache_->cache_hit_miss_totals(); }

core::Result<std::vector<std::string>> EngineDatabase::list_tables() const {
  return list_table_directories(root_, fs());
}

bool EngineDatabase::lock_directory() {
  const std::string path = join_path(root_, kLockFileName);
  // A process that may not change the root, or not write its lock file, may
  // only read the database.
  const core::Status writable = fs_->check_write_access(root_);
  core::Result<std::unique_ptr<core::LockFile>> opened =
      writable.is_ok() ? fs_->open_lock_file(path, core::LockFileAccess::Write)
                       : core::Result<std::unique_ptr<core::LockFile>>(writable);
  if (opened.is_error()) {
    may_write_ = false;
    write_refusal_ = opened.message();
    opened = fs_->open_lock_file(path, core::LockFileAccess::Read);
    if (opened.is_error()) return false;
  }
  lock_ = std::move(opened).value();
  if (may_write_) {
    const core::Result<bool> exclusive = lock_->try_lock_exclusive();
    if (exclusive.is_ok() && *exclusive) return true;
    if (exclusive.is_error()) {
      lock_.reset();
      return false;
    }
  }
  if (lock_->lock_shared().is_error()) lock_.reset();
  return false;
}

core::Status EngineDatabase::become_writer() { return become_writer_resuming({}); }

bool EngineDatabase::is_writer() const { return writer_lock_ != nullptr && writer_process_ == ::getpid(); }

core::Status EngineDatabase::become_writer_resuming(std::string_view resumed) {
  if (writer_lock_ != nullptr && writer_process_ != ::getpid()) {
    // A copy of the writer in a child made by fork: its handle shares the
    // parent's lock, which stays the parent's (closing the handle lets go of
    // nothing while the parent holds its own). The copy writes only once it
    // takes the lock itself.
    writer_lock_.reset();
    repairs_allowed_ = false;
  }
  // An open that has the directory to itself writes what it repairs (a
  // resumed build) with no other object to keep out.
  if (writer_lock_ != nullptr || root_.empty() || opening_alone_) return core::OkStatus();
  const auto refused = [&](const std::string& reason) {
    return core::Status::unavailable("database " + root_ + " may not be written by this process: " + reason);
  };
  if (!may_write_) return refused(write_refusal_);
  auto opened = fs_->open_lock_file(join_path(root_, kWriterLockFileName), core::LockFileAccess::Write);
  if (opened.is_error()) return refused(opened.message());
  const core::Result<bool> taken = (*opened)->try_lock_exclusive();
  if (taken.is_error()) return refused(taken.message());
  if (!*taken) return core::Status::unavailable("database " + root_ + " is being written by another object");
  writer_lock_ = std::move(opened).value();
  writer_process_ = ::getpid();
  ++writer_term_;
  take_over_from_earlier_writers(resumed);
  return core::OkStatus();
}

void EngineDatabase::note_loaded_manifests() {
  loaded_manifests_.clear();
  for (const std::string& table : table_directory_names(*this)) {
    loaded_manifests_.emplace(table, manifest_stamp(*this, table));
  }
}

void EngineDatabase::take_over_from_earlier_writers(std::string_view resumed) {
  // From now on this object is the only one that writes: it repairs as an
  // open that has the directory to itself does.
  repairs_allowed_ = true;
  // The embedding lengths this object found on disk may be those of tables
  // another writer has dropped or made again since.
  for (auto& entry : tables_) entry.second->forget_embedding_dim();
  // A table whose manifest is gone (another writer dropped it, or it never
  // reached the disk) holds no row: this object forgets all it held of it,
  // its deleted ids included, so that nothing of the old table reaches one
  // made again under the name. Only a bulk ingest's state stays: it is this
  // object's own (a copy made by fork).
  std::erase_if(tables_, [&](auto& entry) {
    if (fs_->exists(table_manifest_path(root_, entry.first))) return false;
    if (!entry.second->bulk_ingest_active()) return true;
    forget_loaded_state(*entry.second);
    return false;
  });
  for (const std::string& table : table_directory_names(*this)) {
    const core::Status st = [&]() -> core::Status {
      Table& t = open_table(table);
      if (auto info = fs_->stat(table_manifest_path(root_, table)); info.is_ok() && !info->is_file) {
        return core::OkStatus();
      }
      RETURN_IF_ERROR(recover_flushed_segments(t).status());
      RETURN_IF_ERROR(reconcile_compaction_log(t).status());
      RETURN_IF_ERROR(remove_unreferenced_files(t).status());
      ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                       load_manifest_if_present(root_, table, fs()));
      // A table with a segment file missing is left as it is; its reads and
      // writes answer the damage.
      if (manifest && find_missing_segment_files(t, *manifest).is_error()) return core::OkStatus();
      if (manifest) RETURN_IF_ERROR(restore_segment_side_files(*this, table, *manifest).status());
      // What this object holds in memory is what the files held when it
      // loaded them; another writer may have changed them since, or made
      // the table after this object's open loaded every table. Such a table
      // is loaded as the files are now, with nothing kept of what this
      // object read of it before.
      const auto noted = loaded_manifests_.find(table);
      const bool changed = noted == loaded_manifests_.end() || noted->second != manifest_stamp(*this, table);
      if (t.loaded() ? changed : loads_every_table_) {
        forget_loaded_state(t);
        RETURN_IF_ERROR(load_table_directory(*this, table, partition_count_).status());
      }
      const std::optional<IndexBuildStatus> status = read_index_build_status(t);
      if (status && status->state == IndexBuildState::Building && !index_build_running(t) && table != resumed) {
        // The build records its own failure in its status.
        RETURN_IF_ERROR(resume_index_build(table, false));
      }
      return core::OkStatus();
    }();
    if (st.is_error()) {
      core::log_line("table " + table + ": what an earlier writer left could not be settled: " + st.message());
    }
  }
  // A bulk ingest this object holds (a copy made by fork holds its
  // parent's) goes on from the next id the files give now: other writers
  // may have written ids past the one it kept since.
  for (auto& [name, t] : tables_) {
    if (!t->bulk_ingest_active()) continue;
    auto manifest = load_manifest_if_present(root_, name, fs());
    t->set_bulk_next_id(
        table_next_document_id(*this, name, manifest.is_ok() ? *manifest : std::optional<storage::TableManifestFile>()));
  }
  loaded_manifests_.clear();
}

void EngineDatabase::share_lock() {
  if (lock_ != nullptr && lock_->lock_shared().is_error()) lock_.reset();
}

EngineDatabase new_engine_database(core::FileSystem& fs, std::string_view root) {
  EngineDatabase db(fs);
  db.root_ = std::string(root);
  db.storage_cache_ = storage::init_storage_cache(fs);
  db.cluster_ = cluster::cluster_config_from_env();
  return db;
}

core::Status check_database_path(std::string_view path) {
  if (path.empty()) return core::Status::invalid_argument("database path is empty");
  if (path.find('\0') != std::string_view::npos) {
    return core::Status::invalid_argument("database path contains a NUL character");
  }
  return core::OkStatus();
}

core::Result<EngineDatabase> open_engine_database(std::string_view path, bool reload, core::FileSystem& fs) {
  RETURN_IF_ERROR(check_database_path(path));
  // A path that cannot be a directory (a file is there, or on the way) is
  // named: the system's text alone says what, not where.
  RETURN_IF_ERROR(fs.create_dir_all(std::string(path)).with_prefix("database " + std::string(path) + ": "));
  EngineDatabase db = new_engine_database(fs, path);
  // Files that another object may be writing are never repaired under it:
  // only an open that has the directory to itself settles, removes or
  // rewrites anything, and other opens wait until it is done. An open that
  // may not write repairs nothing.
  bool alone = db.lock_directory();
  db.repairs_allowed_ = alone;
  db.opening_alone_ = alone;
  // What a load beside another object reads may change under it: the
  // manifests are noted before it, so that a change is seen when this object
  // becomes the writer.
  db.loads_every_table_ = reload;
  if (reload && !alone) db.note_loaded_manifests();
  // Without reload the tables are loaded later, when first written, but
  // their logs are settled now (when alone): a segment that only the flush
  // log names is otherwise hidden from reads. Either way the listed segment
  // files that are missing are recorded.
  const auto load = [&] { return reload ? reload_all_tables(db) : settle_table_logs(db); };
  core::Status loaded = load();
  if (loaded.is_io_error() && alone) {
    // A repair that could not write (no room left on the disk, say) leaves
    // the files as a run cut short leaves them: the open answers reads as
    // an open beside another object does, writing nothing, and the next
    // writer that finds room repairs (become_writer).
    core::log_line("database " + db.root_ + ": " + loaded.message() + "; opened without repairs");
    db.repairs_allowed_ = false;
    db.opening_alone_ = false;
    alone = false;
    if (reload) db.note_loaded_manifests();
    loaded = load();
  }
  RETURN_IF_ERROR(loaded);
  if (alone) RETURN_IF_ERROR(auto_resume_index_builds(db));
  if (reload && alone) db.note_loaded_manifests();
  db.opening_alone_ = false;
  db.share_lock();
  // From here on only the writer repairs (become_writer).
  db.repairs_allowed_ = false;
  return db;
}

core::Status reload_all_tables(EngineDatabase& db) {
  db.reset_loaded_state();
  return load_table_directories(db);
}

core::Status auto_resume_index_builds(EngineDatabase& db) {
  if (!core::env_flag("QUIVRA_AUTO_RESUME_INDEX")) return core::OkStatus();
  ASSIGN_OR_RETURN(std::vector<std::string> tables, list_table_directories(db.root(), db.fs()));
  for (const std::string& table : tables) {
    const std::optional<IndexBuildStatus> status = read_index_build_status(db.open_table(table));
    if (status && status->state == IndexBuildState::Building) {
      // A build that fails again leaves its failed status; the open goes on.
      core::ignore_error(db.resume_index_build(table, false));
    }
  }
  return core::OkStatus();
}

core::Status ensure_table_loaded(EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (const Table* t = db.find_table(table); t != nullptr && t->loaded()) return core::OkStatus();
  return load_table_directory(db, table, db.partition_count()).status();
}

core::Status drop_table(EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (db.root().empty()) {
    // A database without a directory has nothing on disk: its paths would
    // resolve against the working directory, so only memory is cleared.
    db.forget_table(table);
    return core::OkStatus();
  }
  RETURN_IF_ERROR(db.become_writer());
  if (materialized_view_exists(db.root(), table, db.fs())) return drop_materialized_view(db.root(), table, db.fs());
  const bool had_directory = db.fs().exists(table_dir(db.root(), table));
  evict_table_files(db, table);
  RETURN_IF_ERROR(drop_table_files(db.root(), table, db.fs()));
  if (!had_directory || !db.fs().exists(table_dir(db.root(), table))) db.forget_table(table);
  return core::OkStatus();
}

core::Status refuse_during_bulk_ingest(const EngineDatabase& db, std::string_view table) {
  if (!db.bulk_ingest_active(table)) return core::OkStatus();
  return core::Status::invalid_argument("bulk ingest in progress for table " + std::string(table));
}

std::optional<size_t> table_vector_dim(const EngineDatabase& db, std::string_view table) {
  return runtime::corpus_vector_dim(db.find_corpus(table));
}

core::Status create_index(EngineDatabase& db, std::string_view table, std::string_view method) {
  RETURN_IF_ERROR(validate_table_name(table));
  RETURN_IF_ERROR(refuse_during_bulk_ingest(db, table));
  RETURN_IF_ERROR(db.become_writer());
  RETURN_IF_ERROR(ensure_table_loaded(db, table));
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr || runtime::corpus_document_count(*corpus) == 0) {
    return core::Status::not_found("table " + std::string(table) + " not found or has no documents");
  }
  const std::string word = core::to_upper_full(method);
  bool bm25 = false;
  bool vectors = false;
  const uint32_t partitions = table_partition_count(db, table);
  if (word == "BM25" || word == "TEXT" || word == "SPARSE") {
    runtime::corpus_rebuild_bm25_and_main_graph(*corpus);
    bm25 = true;
  } else if (word == "ANN" || word == "HNSW" || word == "DENSE" || word == "VECTOR") {
    runtime::corpus_rebuild_main_graph(*corpus);
    runtime::corpus_rebuild_partition_graphs(*corpus, partitions);
    vectors = true;
  } else if (word == "HYBRID") {
    runtime::corpus_rebuild_bm25_and_main_graph(*corpus);
    runtime::corpus_rebuild_main_graph(*corpus);
    runtime::corpus_rebuild_partition_graphs(*corpus, partitions);
    runtime::corpus_rebuild_diskann_graph(*corpus);
    bm25 = vectors = true;
  } else if (word == "DISKANN") {
    runtime::corpus_rebuild_diskann_graph(*corpus);
    vectors = true;
  } else {
    return core::Status::invalid_argument("unsupported index type " + word);
  }
  RETURN_IF_ERROR(with_table_named(write_table_indexes(db, table, partitions), table));
  return with_table_named(build_all_segment_indexes(db.open_table(table), bm25, vectors), table);
}

core::Result<runtime::TableCorpus*> ensure_table_index_set(EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  return &db.open_table(table).corpus();
}

uint32_t table_partition_count(const EngineDatabase& db, std::string_view table) {
  return manifest_partition_count(Table(db.root(), table, db.fs())).value_or(core::available_parallelism_clamped());
}

core::Status set_segment_workers(EngineDatabase& db, std::string_view table, uint32_t workers) {
  RETURN_IF_ERROR(validate_table_name(table));
  RETURN_IF_ERROR(db.become_writer());
  return store_segment_workers(Table(db.root(), table, db.fs()), workers);
}

uint32_t table_segment_workers(const EngineDatabase& db, std::string_view table) {
  return manifest_segment_workers(Table(db.root(), table, db.fs())).value_or(core::available_parallelism_clamped());
}

core::Result<std::vector<std::string>> table_index_kinds(const EngineDatabase& db, std::string_view table) {
  return list_index_kinds_on_disk(Table(db.root(), table, db.fs()));
}

namespace {

// The guard's look at the files (ensure_no_build_in_progress, past this
// object's own bulk ingest). `building` tells whether the build status read
// "building": only then may its answer lean on a builder's lock.
core::Status look_for_build_in_progress(const EngineDatabase& db, std::string_view table, bool& building) {
  const auto bulk_refusal = [&] {
    return core::Status::invalid_argument("bulk ingest in progress for table " + std::string(table));
  };
  const auto build_refusal = [&] {
    return core::Status::invalid_argument("index build in progress for table " + std::string(table));
  };
  const Table handle(db.root(), table, db.fs());
  storage::StorageCache* cache = db.storage_cache();
  const std::optional<IndexBuildStatus> status =
      cache != nullptr ? read_index_build_status(handle, *cache) : read_index_build_status(handle);
  building = status && status->state == IndexBuildState::Building;
  if (building && index_build_running(handle)) return build_refusal();
  // A build that ended (its error, if it failed, was its caller's) refuses
  // nothing.
  if (status && !building) return core::OkStatus();
  // No build runs: one whose builder is gone, or a bulk ingest begun (which
  // removes the status) and not finished, by another object or by one whose
  // process was killed. The files answer, as after a crash, unless a search
  // over the segment files would pass over segments nothing has indexed
  // yet.
  auto manifest = guard_manifest(db, table);
  if (manifest.is_error() || *manifest == nullptr) return core::OkStatus();
  const GuardManifest& m = **manifest;
  if (!m.segment_only) {
    // A table filled by adds lists a segment once its side files are
    // written: only a build cut short leaves listed segments without them,
    // and a table this object holds in memory is searched from memory.
    const Table* t = db.find_table(table);
    if (!building || (t != nullptr && t->loaded())) return core::OkStatus();
  }
  if (m.indexed.load(std::memory_order_acquire)) return core::OkStatus();
  const std::vector<std::string> unindexed = segments_without_bm25_files(handle, m.segments, building);
  if (unindexed.empty()) {
    m.indexed.store(true, std::memory_order_release);
    return core::OkStatus();
  }
  // The object that bulk-ingests holds the table's build lock until its
  // finish is done.
  if (!building && index_build_running(handle)) return bulk_refusal();
  std::string names;
  for (size_t i = 0; i < unindexed.size() && i < kNamesShown; ++i) names += (i == 0 ? "" : ", ") + unindexed[i];
  if (unindexed.size() > kNamesShown) names += " and " + std::to_string(unindexed.size() - kNamesShown) + " more";
  return core::Status::invalid_argument("index build of table " + std::string(table) + " was interrupted: " + names +
                                        (unindexed.size() == 1 ? " has" : " have") +
                                        " no BM25 index files until the next write completes the build");
}

}  // namespace

core::Status ensure_no_build_in_progress(const EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  const Table* t = db.find_table(table);
  if (t != nullptr && t->bulk_ingest_active()) {
    return core::Status::invalid_argument("bulk ingest in progress for table " + std::string(table));
  }
  // A build or a bulk ingest, of this object or another, starts and ends
  // with a change of the table's build status or of its manifest: while
  // neither changed since a look that refused nothing, the answer stands.
  storage::StorageCache* cache = db.storage_cache();
  if (t == nullptr || cache == nullptr || db.root().empty()) {
    bool building = false;
    return look_for_build_in_progress(db, table, building);
  }
  std::optional<std::vector<core::ChangeMark>>& kept = t->search_guard_marks();
  if (kept && cache->unchanged(*kept)) return core::OkStatus();
  kept.reset();
  // The marks before the look: a change after them shows at a later call.
  const std::string watched[] = {build_status_path(db.root(), table), table_manifest_path(db.root(), table)};
  std::optional<std::vector<core::ChangeMark>> marks = cache->mark_files(watched);
  bool building = false;
  RETURN_IF_ERROR(look_for_build_in_progress(db, table, building));
  // An interrupted build's answer leans on its build lock, which a builder
  // may take with no change to either file: it is looked at again each time.
  if (!building) kept = std::move(marks);
  return core::OkStatus();
}

}  // namespace quivra::db
