// EngineDatabase: the engine's object for one open database. It owns the
// in-memory index runtime (one corpus per table), the database's storage
// cache, the root directory, the optional cluster description, the state of
// bulk ingests, the cache of deleted ids, and the store's own bookkeeping of
// each table (whether it was loaded into this object, what its table-level
// index files hold). Every engine operation on a table takes the object and
// the table name; open_engine_database is the only way to obtain one, and
// the root is always set.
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
// Thread-safety: none inside. Calls on one object must be serialised (the
// Python binding does it); the storage cache's own locks serve the worker
// threads of one query. Two objects or processes on one directory are not
// coordinated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/cluster_config.h"
#include "core/file_system.h"
#include "core/status.h"
#include "runtime/index_runtime.h"
#include "storage/lru_cache.h"
#include "storage/storage_cache.h"
#include "storage/tombstones.h"

namespace quivra::db {

// Table name -> the table's deleted ids as last read from "tombstones.bin",
// with the version of the file they were read from (none: no file). Filled
// on first use and checked against the file at every use (deletes.h), so a
// delete or a compaction that rewrites the file is never missed.
struct CachedDeletedIds {
  std::shared_ptr<const storage::TombstoneSet> ids;
  std::optional<storage::FileStamp> stamp;
};
using DeletedIdCache = std::unordered_map<std::string, CachedDeletedIds>;

// How much of a table a table-level index file holds: the documents (or
// graph nodes) it held when the store last wrote or checked it, and the
// documents added to memory since that it lacks. A file is rewritten whole
// only when what it lacks exceeds half of what it holds, so the bytes
// written stay linear in the table size; loading extends a file that lacks
// the newest documents.
struct TableFileCoverage {
  uint64_t held = 0;
  uint64_t lacking = 0;
  friend bool operator==(const TableFileCoverage&, const TableFileCoverage&) = default;
};

// The store's bookkeeping of one table in this object; none of it is on
// disk. Dropped with the table and rebuilt by every load.
struct TableStoreState {
  // Everything the table has on disk is in memory: its directory was loaded
  // into this object, or it had no manifest when this object first wrote it.
  bool loaded = false;
  TableFileCoverage bm25;     // "bm25.bin", in documents
  TableFileCoverage vectors;  // "vectors.bin", in embedded documents
  TableFileCoverage hnsw;     // "hnsw.bin", in embedded documents
  TableFileCoverage diskann;  // "diskann.bin", in embedded documents
  TableFileCoverage shards;   // the partition graph files together, in embedded documents
  // Documents with an embedding in memory.
  uint64_t embedded_documents = 0;
  // The partition count the shard files on disk were written for; 0 when
  // none were written by or checked in this object.
  uint32_t shard_partitions = 0;
  // Embedded documents when the partition graphs were last rebuilt after a
  // change of the partition count.
  uint64_t partition_graph_base = 0;
  // Every listed segment that holds embeddings has its TurboQuant file, so
  // the TurboQuant segment list in memory covers every embedded document.
  bool turboquant_complete = true;
};

class EngineDatabase {
 public:
  EngineDatabase(EngineDatabase&&) noexcept = default;
  EngineDatabase& operator=(EngineDatabase&&) noexcept = default;
  EngineDatabase(const EngineDatabase&) = delete;
  EngineDatabase& operator=(const EngineDatabase&) = delete;

  // Partition numbers of the database (0, 1, 2, 3); only the length is used:
  // the partition count handed to table loading.
  std::vector<uint32_t> partitions;
  std::unique_ptr<storage::StorageCache> storage_cache;
  // The directory as the caller of open_engine_database gave it.
  std::string root;
  std::optional<cluster::ClusterConfig> cluster;
  runtime::IndexRuntime runtime;
  // Tables in bulk-ingest mode, and the id the next bulk document gets.
  std::unordered_set<std::string> bulk_tables;
  std::unordered_map<std::string, uint64_t> bulk_next_ids;
  DeletedIdCache deleted_ids;
  std::unordered_map<std::string, TableStoreState> table_states;

  // The file system every read and write of this database goes through.
  core::FileSystem& fs() const { return *fs_; }

  // One record per requested id that the table holds and has not deleted:
  // the in-memory documents first (in request order, a repeated id
  // repeated), then those read from segment files (segment order, then file
  // order, each once). A segment-only table is read from its segments only.
  // Ids found nowhere are left out. Errors: the manifest's, a segment's read
  // error and the tombstone file's. Defined in document_reads.cpp.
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
  //    when the table has no manifest.
  core::Status begin_bulk_ingest(std::string_view table);
  bool bulk_ingest_active(std::string_view table) const;
  core::Status finish_bulk_ingest(std::string_view table, bool compact);
  core::Status resume_index_build(std::string_view table, bool compact);

  // The table directories (those holding "manifest.json") and the
  // materialized views, sorted by bytes, each once (list_table_directories).
  core::Result<std::vector<std::string>> list_tables() const;

 private:
  friend EngineDatabase new_engine_database(core::FileSystem& fs);
  explicit EngineDatabase(core::FileSystem& fs) : fs_(&fs) {}

  core::FileSystem* fs_;
};

// The first step of the open: partitions 0..3, the storage cache from the
// environment (init_storage_cache), the cluster from QUIVRA_CLUSTER_CONFIG,
// an empty runtime, no bulk ingest, no deleted ids, an empty root.
// REQUIRES: `fs` outlives the object.
EngineDatabase new_engine_database(core::FileSystem& fs = core::default_file_system());

// Whether `path` can name a database directory: errors "database path is
// empty" (it would resolve against the working directory) and "database path
// contains a NUL character" (the system calls would see only the part before
// it). Touches nothing.
core::Status check_database_path(std::string_view path);

// Refuses a path that check_database_path refuses, before anything touches
// the disk. Creates the directory `path` (with missing ancestors; its error
// is the answer), builds the object with `path` as its root, loads every table
// directory when `reload` (reload_all_tables) and otherwise settles the flush
// and compaction logs of every table (settle_table_logs; the first error ends
// the open either way), then resumes unfinished index builds when
// QUIVRA_AUTO_RESUME_INDEX asks
// for it (auto_resume_index_builds; a listing error ends the open).
core::Result<EngineDatabase> open_engine_database(std::string_view path, bool reload,
                                                  core::FileSystem& fs = core::default_file_system());

// Empties the runtime and the store's bookkeeping, then loads every table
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

// The dimension of the table's embeddings in memory; none when the table is
// not in memory or has no embedded document.
std::optional<size_t> table_vector_dim(const EngineDatabase& db, std::string_view table);

// CREATE INDEX: rebuilds in memory what the method word asks for and writes
// the table-level index files, then the per-segment side files the word
// needs. Method words (upper-cased): BM25, TEXT, SPARSE; ANN, HNSW, DENSE,
// VECTOR; HYBRID; DISKANN. Errors: "table {table} not found or has no
// documents", "unsupported index type {WORD}", and the writers' texts.
core::Status create_index(EngineDatabase& db, std::string_view table, std::string_view method);

// The table's corpus, created empty when missing. Valid until the runtime
// changes.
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

// Refuses searches while the table is in bulk-ingest mode ("bulk ingest in
// progress for table {table}") or its build status reads "building" ("index
// build in progress for table {table}"). A status file that cannot be read
// refuses nothing.
core::Status ensure_no_build_in_progress(const EngineDatabase& db, std::string_view table);

}  // namespace quivra::db
