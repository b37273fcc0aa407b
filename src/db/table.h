// Table: the database object's state of one table, kept in one place. It
// holds the table's name, the database root and file system its files are
// reached through, the table's corpus (its documents and indexes in memory),
// the store's bookkeeping of what this object loaded and what the
// table-level index files hold, the bulk-ingest state, the cache of
// deleted ids and the listed segment files known to be missing. None of it
// is on disk. The database object owns every Table
// (EngineDatabase::find_table, open_table, forget_table); a Table lives
// until its table is dropped or the database object goes, and its address
// stays the same meanwhile. The store's operations on one table's files take
// it for the root, name and file system it carries; a Table made on its own
// (a tool or a test writing a table's files without a database object) is
// such a handle and nothing more.
//
// Thread-safety: none inside, as for the database object that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_watch.h"
#include "core/file_system.h"
#include "runtime/table_corpus.h"
#include "storage/lru_cache.h"
#include "storage/tombstones.h"
#include "vector/neighbour_graph.h"

namespace quivra::db {

class BuildLock;

// The table's deleted ids as last read from "tombstones.bin", with the
// version of the file they were read from (none: no file). Filled on first
// use and checked against the file at every use (deletes.h), so a delete or
// a compaction that rewrites the file is never missed. No ids: not read yet.
struct CachedDeletedIds {
  std::shared_ptr<const storage::TombstoneSet> ids;
  std::optional<storage::FileStamp> stamp;
};

// How much of a table "bm25.bin" holds: the documents it held when the
// store last wrote or checked it, and the documents added to memory since
// that it lacks. It is rewritten whole only when what it lacks exceeds half
// of what it holds, so the bytes written stay linear in the table size (a
// load reads the segments' BM25 files, not this one, while the table has
// segments).
struct TableFileCoverage {
  uint64_t held = 0;
  uint64_t lacking = 0;
  friend bool operator==(const TableFileCoverage&, const TableFileCoverage&) = default;
};

// The documents of a table's corpus at one moment, as "vectors.bin" last
// followed them: their generation (runtime::DocumentTable::generation),
// their count, the corpus's next id, and the length of their embeddings.
// While the generation stays and every document added since has an id from
// `next_id` on, the rows of the documents before are the same.
struct DocumentsMark {
  uint64_t generation = 0;
  uint64_t count = 0;
  uint64_t next_id = 0;
  uint32_t dim = 0;

  // The corpus's documents now, with rows of `dim` values.
  static DocumentsMark of(const runtime::TableCorpus& corpus, uint32_t dim) {
    return DocumentsMark{corpus.documents.generation(), corpus.documents.size(), corpus.next_doc_id, dim};
  }
};

// What one dense snapshot file of the table ("hnsw.bin", "diskann.bin",
// "vectors.bin" or a shard file) and its log hold, as this object last
// wrote or read them. While `in_step`, the base and the log's records hold
// exactly the nodes (rows) `ids`, in order, with the neighbour lists whose
// hashes are `list_hashes` (vector::neighbour_list_hash) and the entry
// `entry`: a later change in memory is appended to the log as its
// difference from these. Not in step (nothing written yet, a failed write,
// a load that could not write what it brought up to date): the next write
// rewrites the base whole. So does the next change of files whose log holds
// a removal record (`log_removes`, as writers that logged removals left
// them): every load replays one as a pass over the whole graph or matrix.
//
// What has changed in memory since is found without walking the whole
// table while the marks answer: for a graph file, the mark of the graph's
// list record (vector::ListChanges) when its lists were those of the files;
// for "vectors.bin", the documents' mark when their rows were those of the
// file.
struct SnapshotFileState {
  bool in_step = false;
  uint64_t base_bytes = 0;  // the base file's length; 0: no base file
  uint64_t base_mark = 0;   // vector::LogBase::mark of the base
  uint64_t log_bytes = 0;   // the log file's length; 0: no log file
  bool log_removes = false; // the log holds a removal record
  std::vector<uint64_t> ids;
  std::vector<uint64_t> list_hashes;  // graph files only, one per node
  uint64_t entry = 0;                 // graph files only
  vector::ListChanges::Mark lists;    // graph files only
  std::optional<DocumentsMark> documents;  // "vectors.bin" only
};

// The store's bookkeeping of one table in this object. Dropped with the
// table and rebuilt by every load.
struct TableStoreState {
  // Everything the table has on disk is in memory: its directory was loaded
  // into this object, or it had no manifest when this object first wrote it.
  bool loaded = false;
  TableFileCoverage bm25;  // "bm25.bin", in documents
  SnapshotFileState vectors;
  SnapshotFileState hnsw;
  SnapshotFileState diskann;
  // The shard files by partition, for the partition count `shard_partitions`.
  std::map<uint32_t, SnapshotFileState> shards;
  // The partition count the partition-graph record on disk names (the count
  // the shard files were written for); 0 while this object does not know
  // one to be there.
  uint32_t shard_partitions = 0;
  // Nodes the last load inserted into graphs (builds and extensions of
  // what the files lacked); 0 when it loaded every graph from its files.
  uint64_t graph_nodes_built = 0;
  // What the last load read of the dense files: the bytes of their bases,
  // the log records it replayed onto them (and their bytes), and of those
  // the removals, each a pass over a whole graph or matrix.
  struct DenseLoadWork {
    uint64_t base_bytes = 0;
    uint64_t log_bytes = 0;
    uint64_t log_records = 0;
    uint64_t removals = 0;
  };
  DenseLoadWork dense_load;
  // Every listed segment that holds embeddings has its TurboQuant file, so
  // the TurboQuant segment list in memory covers every embedded document.
  bool turboquant_complete = true;
};

class Table {
 public:
  // REQUIRES: `name` passed validate_table_name; `fs` outlives the object.
  Table(std::string_view root, std::string_view name, core::FileSystem& fs);
  ~Table();

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return name_; }
  // The database root the table directory lives under (empty for a
  // database without a directory).
  const std::string& root() const { return root_; }
  // The table directory (table_dir).
  std::string dir() const;
  core::FileSystem& fs() const { return *fs_; }

  // The table's corpus: none until something stores into it (an add, a
  // load, an install of an index), and none again after drop_corpus.
  // find_corpus answers nullptr while there is none; corpus() creates an
  // empty one then. The address stays valid until drop_corpus or the table
  // goes.
  runtime::TableCorpus* find_corpus() { return corpus_ ? &*corpus_ : nullptr; }
  const runtime::TableCorpus* find_corpus() const { return corpus_ ? &*corpus_ : nullptr; }
  runtime::TableCorpus& corpus() { return corpus_ ? *corpus_ : corpus_.emplace(); }
  void drop_corpus() { corpus_.reset(); }

  // The store's bookkeeping: none until something records it (a load, a
  // write of the table-level files), and none again after reset_store_state.
  TableStoreState* find_store_state() { return state_ ? &*state_ : nullptr; }
  const TableStoreState* find_store_state() const { return state_ ? &*state_ : nullptr; }
  // Get-or-create.
  TableStoreState& store_state() { return state_ ? *state_ : state_.emplace(); }
  void reset_store_state() { state_.reset(); }
  // Whether the table's directory was loaded into this object (or had no
  // manifest when this object first wrote it).
  bool loaded() const { return state_ && state_->loaded; }

  // Bulk-ingest mode, and the id the next bulk document gets. The two are
  // kept apart: an index build drops the next id of a table it finished
  // while the mode may be entered again later.
  bool bulk_ingest_active() const { return bulk_active_; }
  // Enters the mode; false when the table was in it already.
  bool enter_bulk_ingest() { return !std::exchange(bulk_active_, true); }
  // Leaves the mode; false when the table was not in it.
  bool leave_bulk_ingest() { return std::exchange(bulk_active_, false); }
  const std::optional<uint64_t>& bulk_next_id() const { return bulk_next_id_; }
  void set_bulk_next_id(uint64_t id) { bulk_next_id_ = id; }
  // Drops the bulk next id; false when there was none.
  bool clear_bulk_next_id() { return std::exchange(bulk_next_id_, std::nullopt).has_value(); }
  // The table's build lock held for a bulk ingest, from its begin until its
  // finish is done or the table goes (EngineDatabase::begin_bulk_ingest):
  // other objects tell a bulk ingest that runs from one whose process was
  // killed by it. take_bulk_build_lock hands the hold over (null when none
  // is kept).
  bool keeps_bulk_build_lock() const { return bulk_build_lock_ != nullptr; }
  void keep_bulk_build_lock(std::unique_ptr<BuildLock> lock);
  std::unique_ptr<BuildLock> take_bulk_build_lock();

  // The length of the table's embeddings as this object found it on disk or
  // wrote it (embedding_dimension.h); none while it knows of none. Forgotten
  // where the table may have changed under it: when the object becomes the
  // writer (another writer may have made the table again) and after a
  // compaction (which may leave it no embedding); the next look finds it
  // again on disk.
  const std::optional<size_t>& embedding_dim() const { return embedding_dim_; }
  void set_embedding_dim(size_t dim) { embedding_dim_ = dim; }
  void forget_embedding_dim() { embedding_dim_.reset(); }

  CachedDeletedIds& deleted_ids() { return deleted_ids_; }
  const CachedDeletedIds& deleted_ids() const { return deleted_ids_; }
  void forget_deleted_ids() { deleted_ids_ = CachedDeletedIds{}; }

  // The change marks of the files the search guard looked at last (the
  // build status and the manifest), kept while its answer then refused
  // nothing and leaned on no builder's lock: while they stay unchanged it
  // answers the same with no look (ensure_no_build_in_progress). None
  // otherwise. Kept beside a const look, hence mutable.
  std::optional<std::vector<core::ChangeMark>>& search_guard_marks() const { return search_guard_marks_; }

  // The listed segment files found missing (segment_presence.h), in the
  // order they were found; empty while none is known to be.
  const std::vector<std::string>& missing_segments() const { return missing_segments_; }
  std::vector<std::string>& missing_segments() { return missing_segments_; }

 private:
  std::string root_;
  std::string name_;
  core::FileSystem* fs_;
  std::optional<runtime::TableCorpus> corpus_;
  std::optional<TableStoreState> state_;
  bool bulk_active_ = false;
  std::optional<uint64_t> bulk_next_id_;
  std::unique_ptr<BuildLock> bulk_build_lock_;
  std::optional<size_t> embedding_dim_;
  CachedDeletedIds deleted_ids_;
  std::vector<std::string> missing_segments_;
  mutable std::optional<std::vector<core::ChangeMark>> search_guard_marks_;
};

}  // namespace quivra::db
