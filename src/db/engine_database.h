// EngineDatabase: the engine's object for one open database. It owns the
// database's storage cache, the root directory, the optional cluster
// description, and one Table per table it holds state of (table.h: the
// table's corpus in memory, the state of a bulk ingest, the cache of deleted
// ids, and the store's own bookkeeping of the table: whether it was loaded
// into this object, what its table-level index files hold).
// Every engine operation on a table takes the object and the table name;
// open_engine_database is the only way to obtain one, and the root is always
// set.
//
// Table names are checked by validate_table_name at every operation that
// takes one from a caller; a refused name is an error and nothing touches
// the disk.
//
// Reload and delayed loading: opening with reload loads every table
// directory. Opening without it settles each table's logs on disk at once
// (so reads and new ids see every flushed segment) and delays the rest of
// each table's load: an operation that writes a table's table-level index
// files (an add, CREATE INDEX, a compaction, an index build) loads a table
// that has a manifest and was not loaded into this object first
// (ensure_table_loaded), so those files are never written from a corpus
// that holds only part of the table.
//
// Objects beside each other: every object that open_engine_database makes
// holds the advisory lock of "database.lock" in the root, shared, for its
// whole life. An open repairs what earlier runs left on disk (settles logs,
// removes files that nothing names, rebuilds side files and the table-level
// index files its load found lacking, resumes builds) only when it takes
// that lock exclusively without waiting, that is when no other object of
// this process or another has the directory open, and keeps it exclusive
// until its load is done; any other open waits for such an open to finish,
// then loads without writing anything (repairs_allowed) and leaves the
// repairs to a later open or to the next writer.
//
// One writer at a time: every entry that writes a file of the database
// (adds, bulk ingest, deletes, compaction, index builds, CREATE INDEX,
// creating, altering and dropping tables and views, the catalog) first makes
// its object the writer (become_writer): the object takes the advisory lock
// of "writer.lock" in the root exclusively, without waiting, and holds it
// until it goes (a copy of the object in a child process made by fork is
// not the writer; it may become one once the lock is free, and its inherited
// handle keeps the lock held until the copy first tries to write or goes).
// While another object, of this process or another, holds it, every write is
// refused before it changes anything, on disk or in memory; reads are never
// refused. Becoming the writer, an object first brings the directory to the
// state the last writer would have left, as an open that has the directory
// to itself does (become_writer).
//
// A directory this process may only read (a read-only directory or file
// system, another user's files): the object may not write (may_write). Its
// open repairs nothing and its reads answer as usual; every write refuses
// with an error naming the directory.
//
// Thread-safety: none inside. Calls on one object must be serialised (the
// Python binding does it); the storage cache's own locks serve the worker
// threads of one query.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/cluster_config.h"
#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/table_corpus.h"
#include "sparse/bm25.h"
#include "storage/lru_cache.h"
#include "storage/storage_cache.h"

namespace quivra::db {

class EngineDatabase {
 public:
  EngineDatabase(EngineDatabase&&) noexcept = default;
  EngineDatabase& operator=(EngineDatabase&&) noexcept = default;
  EngineDatabase(const EngineDatabase&) = delete;
  EngineDatabase& operator=(const EngineDatabase&) = delete;

  // The directory as the caller of open_engine_database gave it.
  const std::string& root() const { return root_; }
  // The cache of segment rows and index files; never null.
  storage::StorageCache* storage_cache() const { return storage_cache_.get(); }
  const std::optional<cluster::ClusterConfig>& cluster() const { return cluster_; }
  void set_cluster(std::optional<cluster::ClusterConfig> cluster) { cluster_ = std::move(cluster); }
  // The number of partitions handed to table loading (4).
  uint32_t partition_count() const { return partition_count_; }

  // The per-table state of this object (table.h). find_table answers
  // nullptr for a table this object holds no state of; open_table creates
  // the state when missing (REQUIRES: the name passed validate_table_name);
  // forget_table drops it, the table's corpus with it. The addresses stay
  // valid until the table is forgotten (by forget_table, or by
  // become_writer for a table whose manifest is gone, unless it is in bulk
  // ingest mode).
  Table* find_table(std::string_view name);
  const Table* find_table(std::string_view name) const;
  Table& open_table(std::string_view name);
  void forget_table(std::string_view name);
  // The corpus of the table, or nullptr when this object holds none
  // (find_table, then Table::find_corpus).
  runtime::TableCorpus* find_corpus(std::string_view name);
  const runtime::TableCorpus* find_corpus(std::string_view name) const;
  // Drops every table's corpus and store bookkeeping; the bulk state and the
  // deleted-id caches stay.
  void reset_loaded_state();

  // The file system every read and write of this database goes through.
  core::FileSystem& fs() const { return *fs_; }

  // Whether a load may write to the table files: settle logs, remove files
  // that nothing names, rebuild side files and write back the table-level
  // index files it had to bring up to date. True while an open that has the
  // directory to itself (and may write it) loads, and in the writer from
  // become_writer on; false otherwise (see the file comment): a load then
  // changes memory only. True for an object made by new_engine_database
  // alone.
  bool repairs_allowed() const { return repairs_allowed_; }

  // Whether this process may write the database: false when the open found
  // the root directory, or its lock file, closed to writes by this process
  // (a read-only directory or file system, another user's files). Such an
  // object repairs nothing, and become_writer refuses it. True for an object
  // made by new_engine_database alone.
  bool may_write() const { return may_write_; }

  // Makes this object the database's one writer; every entry that writes a
  // file calls it before it changes anything. Nothing to do for the writer,
  // for a database without a directory and inside an open that has the
  // directory to itself (its resumed builds). Otherwise the object takes the
  // lock of "writer.lock" in the root exclusively, without waiting, and holds
  // it until it goes; then it takes over what earlier writers left, before
  // the write goes on:
  //  - every table directory is settled as an open that has the directory to
  //    itself settles it: the flush log replayed, the compaction log
  //    reconciled, the files that nothing names removed, the side files that
  //    listed segments lack rebuilt (so an index build that only its
  //    per-segment phase had left "building" reads "ready" again);
  //  - a table this object loaded is loaded again when its manifest changed
  //    since (another writer wrote it meanwhile), so that what this object
  //    writes from memory holds every row on disk; a table another writer
  //    made since an open that loaded every table is loaded too; a table
  //    whose manifest is gone (another writer dropped it) is forgotten. Each
  //    keeps nothing this object read of it before (rows, deleted ids), so
  //    what it writes and answers from then on is what the files hold;
  //  - an index build left "building" by a builder that is gone (an
  //    interrupted finish_bulk_ingest or resume_index_build) is resumed
  //    (resume_index_build, compaction off), unless the write is the resume
  //    of that build itself;
  //  - a bulk ingest this object holds (a copy made by fork holds its
  //    parent's) goes on from the table's next id as the files give it, so
  //    no id another writer wrote meanwhile is handed out again.
  // A table with a listed segment file missing is left as it is. What fails
  // there is reported on a "quivra: " line and leaves that table as it was;
  // the write goes on. Cost, once per object: a look at every table's logs,
  // directories and listed segments' side files, and a reload of the tables
  // that changed. Errors, of kind unavailable, before
  // anything changed: "database {root} is being written by another object"
  // and "database {root} may not be written by this process: {reason}" (the
  // reason names the file or directory refused).
  core::Status become_writer();
  // Whether this object holds the writer lock (a copy of the writer in a
  // child process made by fork does not: the lock stays the parent's).
  bool is_writer() const;
  // The writer term of this object: 0 while it is not the writer, and a
  // number that changes each time it becomes the writer (again, as a copy
  // made by fork may), so that what its owner read as the writer can be
  // told from what it read before.
  uint64_t writer_term() const { return is_writer() ? writer_term_ : 0; }

  // One record per requested id that the table holds and has not deleted:
  // the in-memory documents first (in request order, a repeated id
  // repeated), then those read from segment files (segment order, then file
  // order, each once). A segment-only table is read from its segments only.
  // Ids found nowhere are left out. Errors: the manifest's, a segment's read
  // error, a missing segment file's (segment_presence.h) and the tombstone
  // file's. Defined in document_reads.cpp.
  core::Result<std::vector<runtime::CorpusDocumentRecord>> fetch_documents(std::string_view table,
                                                                           std::span<const uint64_t> ids);

  // (hits, misses) of the storage cache, summed over its parts.
  storage::HitMiss cache_stats() const;

  // Bulk ingest and index builds (bulk_ingest.cpp, index_build.cpp).
  //  - begin_bulk_ingest: the table enters bulk-ingest mode (its corpus
  //    created when missing) with its next id as the bulk next id; its build
  //    status is removed and its manifest marked segment-only (failures of
  //    both dropped). A table already in the mode keeps its bulk next id.
  //    Fails only for an invalid table name.
  //  - finish_bulk_ingest: leaves the mode and, with `compact`, runs forced
  //    compaction passes until one merges nothing, then passes that merge
  //    any two segments of a tier until one merges nothing or one segment is
  //    left; then the index build, which indexes only the segments that
  //    remain and writes the table-level files once. A failed pass is the
  //    answer after the build. Error "table {table} is not in bulk ingest
  //    mode".
  //  - resume_index_build: runs the index build again (reloading the texts
  //    of a merged table), then, with `compact`, the automatic compaction.
  //    Errors before anything is written: "resume_index_build requires a
  //    local on-disk database" without a root, "table {table} not found"
  //    when the table has no manifest, "bulk ingest in progress for table
  //    {table}" while this object bulk-ingests it (refuse_during_bulk_ingest;
  //    its finish builds), and the damage of a table with a
  //    listed segment file missing (segment_presence.h; so for the build of
  //    finish_bulk_ingest too).
  core::Status begin_bulk_ingest(std::string_view table);
  bool bulk_ingest_active(std::string_view table) const;
  core::Status finish_bulk_ingest(std::string_view table, bool compact);
  core::Status resume_index_build(std::string_view table, bool compact);

  // The table directories (those holding "manifest.json") and the
  // materialized views, sorted by bytes, each once (list_table_directories).
  core::Result<std::vector<std::string>> list_tables() const;

 private:
  friend EngineDatabase new_engine_database(core::FileSystem& fs, std::string_view root);
  friend core::Result<EngineDatabase> open_engine_database(std::string_view path, bool reload,
                                                           core::FileSystem& fs);
  explicit EngineDatabase(core::FileSystem& fs) : fs_(&fs) {}

  // Finds whether this process may write the root (may_write), opens the
  // root's lock file and takes its lock: exclusively when the process may
  // write and no other handle holds it, else shared (waiting while an open
  // holds it exclusively). Answers whether it is exclusive. A lock file that
  // cannot be opened or locked leaves the object without a lock, answering
  // false.
  bool lock_directory();
  // Turns an exclusive lock shared, so that other objects may open the
  // directory; a failure leaves the object without a lock.
  void share_lock();
  // Records the manifest of every table this object has loaded, as it is
  // now (become_writer compares).
  void note_loaded_manifests();
  // become_writer for a write that resumes the build of the table `resumed`
  // itself (resume_index_build): the take-over leaves that build to it.
  core::Status become_writer_resuming(std::string_view resumed);
  // What become_writer does once the lock is held.
  void take_over_from_earlier_writers(std::string_view resumed);
  // Drops what this object read of the table: its corpus, the store's
  // bookkeeping, the cached deleted ids and the missing segments found. The
  // bulk-ingest state stays.
  static void forget_loaded_state(Table& table);

  core::FileSystem* fs_;
  // The root's lock file, held shared once the open is done; none for an
  // object without one (see lock_directory).
  std::unique_ptr<core::LockFile> lock_;
  // "writer.lock", held exclusively from become_writer on, and the process
  // that took it: a child made by fork inherits the handle but is no writer.
  std::unique_ptr<core::LockFile> writer_lock_;
  int64_t writer_process_ = 0;
  uint64_t writer_term_ = 0;  // the times it took the lock
  bool repairs_allowed_ = true;
  // While an open that has the directory to itself runs (it holds
  // "database.lock" exclusively, so no other object exists).
  bool opening_alone_ = false;
  bool may_write_ = true;
  // The open loaded every table directory (reload): the tables another
  // writer made since are loaded when this object becomes the writer.
  bool loads_every_table_ = false;
  // Why the object may not write (the refused file's error).
  std::string write_refusal_;
  // Per table loaded by the open: its manifest's stamp then (none: no
  // manifest); tables loaded later have no entry.
  std::unordered_map<std::string, std::optional<storage::FileStamp>> loaded_manifests_;
  std::string root_;
  uint32_t partition_count_ = 4;
  std::unique_ptr<storage::StorageCache> storage_cache_;
  std::optional<cluster::ClusterConfig> cluster_;
  // Table name (exact bytes) -> its state. Looked up only, never iterated
  // for an answer.
  std::unordered_map<std::string, std::unique_ptr<Table>, sparse::TermHash, sparse::TermEqual> tables_;
};

// The first step of the open: 4 partitions, the storage cache from the
// environment (init_storage_cache), the cluster from QUIVRA_CLUSTER_CONFIG,
// no table state, `root` as the root (nothing is read or
// created there).
// REQUIRES: `fs` outlives the object.
EngineDatabase new_engine_database(core::FileSystem& fs = core::default_file_system(), std::string_view root = {});

// Whether `path` can name a database directory: errors "database path is
// empty" (it would resolve against the working directory) and "database path
// contains a NUL character" (the system calls would see only the part before
// it). Touches nothing.
core::Status check_database_path(std::string_view path);

// Refuses a path that check_database_path refuses, before anything touches
// the disk. Creates the directory `path` (with missing ancestors; its error
// is the answer, behind "database {path}: "), builds the object with `path` as its root and takes the
// directory's lock (see the file comment). Then it loads every table
// directory when `reload` (reload_all_tables) and otherwise settles the flush
// and compaction logs of every table (settle_table_logs; the first error ends
// the open either way), then resumes unfinished index builds when
// QUIVRA_AUTO_RESUME_INDEX asks for it (auto_resume_index_builds; a listing
// error ends the open). An open that did not take the lock exclusively
// settles nothing and resumes nothing, and its load writes nothing. A lock
// file that cannot be made (a directory this process may only read) is no
// error: the open goes on as one that did not take the lock exclusively.
// An open that may not write (may_write) takes the lock shared and repairs
// nothing either. An open that took the lock exclusively and whose repairs
// fail with an error of the file system (no room left for a table's files,
// say) loads again as an open beside another object does, writing nothing,
// and reports the failure on a "quivra: " line; the next writer repairs
// (become_writer).
core::Result<EngineDatabase> open_engine_database(std::string_view path, bool reload,
                                                  core::FileSystem& fs = core::default_file_system());

// Drops every corpus and the store's bookkeeping, then loads every table
// directory of the root (load_table_directories); its first error is the
// answer.
core::Status reload_all_tables(EngineDatabase& db);

// With QUIVRA_AUTO_RESUME_INDEX "1" or "true" in any ASCII case: lists the
// tables (its error is the answer) and resumes the index build of each whose
// build status reads "building", dropping each outcome. Otherwise nothing.
core::Status auto_resume_index_builds(EngineDatabase& db);

// Loads the table into this object unless it was loaded already (or had no
// manifest when first written here): flush-log recovery, compaction-log
// reconciliation and the documents and indexes of a manifest that exists
// (load_table_directory). Marks it loaded on success.
core::Status ensure_table_loaded(EngineDatabase& db, std::string_view table);

// Drops the name: a materialized view of that name is dropped instead of a
// table (the table, if any, is left alone, also in memory); otherwise the
// table directory is removed when it holds "manifest.json", and every state
// this object holds of the table goes: corpus, bulk state, deleted ids,
// bookkeeping and the storage-cache entries of its files. A name that is
// neither is no error.
core::Status drop_table(EngineDatabase& db, std::string_view table);

// Refuses what would build or merge the table's indexes (CREATE INDEX,
// resume_index_build, compaction) while this object bulk-ingests it: "bulk
// ingest in progress for table {table}". The ingest's segments have no side
// files yet and its finish builds them; a build before it would mark the
// table ready while the segments written after it are in no index.
core::Status refuse_during_bulk_ingest(const EngineDatabase& db, std::string_view table);

// The dimension of the table's embeddings in memory; none when the table is
// not in memory or has no embedded document.
std::optional<size_t> table_vector_dim(const EngineDatabase& db, std::string_view table);

// CREATE INDEX: rebuilds in memory what the method word asks for and writes
// the table-level index files, then the per-segment side files the word
// needs. Method words (upper-cased): BM25, TEXT, SPARSE; ANN, HNSW, DENSE,
// VECTOR; HYBRID; DISKANN. Errors: "bulk ingest in progress for table
// {table}" while this object bulk-ingests it (refuse_during_bulk_ingest),
// "table {table} not found or has no documents", "unsupported index type
// {WORD}", and the writers' texts.
core::Status create_index(EngineDatabase& db, std::string_view table, std::string_view method);

// The table's corpus, created empty when missing (with the table's state).
// Valid until the corpus is dropped.
core::Result<runtime::TableCorpus*> ensure_table_index_set(EngineDatabase& db, std::string_view table);

// The number of search partitions of the table: the manifest's segment
// count, at least 4 (4 without a manifest); the available parallelism
// (1..32) when the manifest cannot be read. Never 0.
uint32_t table_partition_count(const EngineDatabase& db, std::string_view table);

// Stores the table's segment worker count in its manifest (clamped to 32).
// Errors: "segment_workers must be >= 1", "table {table} not found", and the
// manifest's load and save errors.
core::Status set_segment_workers(EngineDatabase& db, std::string_view table, uint32_t workers);

// The threads of one query's segment fan-out: the manifest's count, else the
// available parallelism; always 1..32.
uint32_t table_segment_workers(const EngineDatabase& db, std::string_view table);

// The index kinds present on disk (list_index_kinds_on_disk).
core::Result<std::vector<std::string>> table_index_kinds(const EngineDatabase& db, std::string_view table);

// Refuses searches while the table is in bulk-ingest mode in this object
// ("bulk ingest in progress for table {table}") or its build status reads
// "building" and a builder holds the table's build lock
// (index_build_running): "index build in progress for table {table}". A
// "building" that no builder holds is an interrupted build, which the next
// writer resumes (become_writer): searches answer from the files meanwhile,
// as after a crash, unless the table is searched over its segment files and
// a listed segment has no readable BM25 side files yet (an interrupted
// finish_bulk_ingest): "index build of table {table} was interrupted: {names}
// have no BM25 index files until the next write completes the build" (at
// most 5 names, then "and {n} more"). A segment-only table without a status
// (a bulk ingest begun, which removes it, and not finished) whose listed
// segments lack those files is refused the same way: "bulk ingest in
// progress for table {table}" while the object that bulk-ingests it holds
// the build lock (from its begin until its finish is done), the interrupted
// build's text once that object is gone without a finish; the next writer
// builds the files. A status that reads "ready" or "failed" refuses
// nothing; a status file that cannot be read counts as none. Cost: one read
// of the change events while neither the table's build status nor its
// manifest has changed since a look that refused nothing (what a build or an
// ingest, of any object, changes when it starts and ends); otherwise a look
// at the status file, and for a table without one a look at its manifest
// (parsed once per version); the segments' side files are looked at only
// until they are all found for a version of the manifest. Without a change
// watch (or for a table this object holds no state of) every call looks.
core::Status ensure_no_build_in_progress(const EngineDatabase& db, std::string_view table);

}  // namespace quivra::db
