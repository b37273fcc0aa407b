// TableSnapshot: what one search reads of a table's stored state, read once
// when the search starts and reused by every stage: the table manifest (the
// segment list, the index mode, the worker count, the declared column types)
// and the table's deleted ids. The facts that cost file probes (which
// segments have BM25 or quantised vector side files, whether partition graph
// files exist) are probed on first use only, so a search of a table held in
// memory never visits its segment files.
//
// A manifest that cannot be read counts as "no manifest" for every answer
// (not segment-only, no segment files); an unreadable tombstone file is an
// error, never "nothing deleted".
//
// Beside a writer: every stage of a search reads the segments of the
// snapshot's manifest and no other. A stage that finds one of their files
// missing tells the snapshot (note_missing_file); the search then asks
// whether a compaction beside merged any of them away (merged_away) and, if
// so, starts again from a new snapshot (retrieval_dag.h), since a file
// missing for that reason holds rows that the new segments hold now.
//
// The manifest is parsed once per version of its file and kept in the
// database's storage cache, so a search costs one metadata read of it, not a
// read and a parse.
//
// Thread-safety: the probing accessors fill members on first use and are not
// safe to call concurrently; the retrieval executor asks them on the
// searching thread before any fan-out, and fan-out jobs only read what they
// returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate.h"
#include "core/column_type.h"
#include "core/file_system.h"
#include "core/status.h"
#include "db/segment_search.h"
#include "storage/lru_cache.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::search {

struct SearchManifest;
class IndexFilesAnswer;

class TableSnapshot {
 public:
  // The table as stored under the database's root (a database without a
  // root has no files: nothing deleted, no segments). The deleted ids come
  // from the database's deleted-id cache, shared, never copied. Errors: the
  // tombstone file's read or parse error, the manifest's (a missing one is
  // none), and the damage error of a table with a listed segment file known
  // to be missing (db/segment_presence.h).
  static core::Result<TableSnapshot> read(db::EngineDatabase& db, std::string_view table);

  // A search bound to no table: no files, nothing deleted.
  static TableSnapshot unbound();

  bool has_root() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  const std::string& table() const { return table_; }

  // The deleted ids; valid as long as the snapshot.
  const core::IdSet& deleted() const { return *deleted_; }
  // The same set, shared: what a corpus keeps for it (runtime/deleted_rows.h)
  // holds it.
  const std::shared_ptr<const core::IdSet>& shared_deleted() const { return deleted_; }

  // The manifest's index mode is segment_only.
  bool segment_only() const;
  // The number of segments the manifest lists (0 without one).
  uint64_t segment_count() const;
  // The manifest's segment file names, in list order (none without one).
  const std::vector<std::string>& segment_names() const;
  // The manifest, or null without a readable one.
  const storage::TableManifestFile* manifest() const { return manifest_.get(); }
  // The manifest's segment file name at `position`, or none past the list.
  std::optional<std::string> segment_name(uint32_t position) const;
  // The ids the manifest's segments may hold, from the smallest to the
  // largest; none without a manifest or when a segment's range is unknown.
  std::optional<storage::IdRange> segment_id_span() const;
  // Search partitions: the segment count, at least 4 (4 without a manifest
  // or without a root).
  uint32_t partitions() const;
  // Threads of one query's fan-out, 1..32: the manifest's count when set,
  // else the available parallelism (asked once per snapshot).
  uint32_t segment_workers() const;
  // The manifest's own count as the explain line shows it: the stored count
  // or the available parallelism, 1 when there is no root.
  uint32_t explain_segment_workers() const;
  // The declared type of the column named `field` (ASCII case ignored; the
  // last declaration wins); text when it is not declared.
  core::ColumnType declared_type(std::string_view field) const;

  // The path of the BM25 side file of the segment at `position` (whether or
  // not the file exists), or none past the manifest's segments.
  std::optional<std::string> segment_bm25_path(uint32_t position) const;
  // Those paths of every listed segment, in list order (made once per
  // version of the manifest); valid as long as the snapshot.
  std::span<const std::string> segment_bm25_paths() const;
  // Some listed segment has its BM25 side file. Probed on first use, up to
  // the first segment that has one.
  bool has_segment_bm25();
  // Some listed segment has its 8-bit quantised vector file. Probed on first
  // use; the answer is kept with the manifest version for as long as the
  // "indexes" directory stays the same (a stat of it instead of a probe per
  // segment).
  bool has_quantized_vectors();
  // The "indexes" directory holds a partition graph file (a listing error
  // counts as no). Probed on first use; the answer is kept like that of
  // has_quantized_vectors (a stat of the directory instead of a listing).
  bool has_partition_graphs();
  // The "indexes" directory holds the DiskANN graph file; kept like
  // has_partition_graphs.
  bool has_diskann_index();

  // The memo of the BM25 side files' query terms kept with the manifest's
  // version (db::SegmentTermMemo), shared by the searches of that version;
  // null without a manifest.
  std::shared_ptr<db::SegmentTermMemo> term_memo() const;

  // A stage found a file of a listed segment missing (a side file, a
  // vector file): its rows are not in what the stage read. Also noted by
  // has_segment_bm25 and has_quantized_vectors when no listed segment had
  // the file probed for.
  void note_missing_file() { missing_file_ = true; }
  bool missing_file_seen() const { return missing_file_; }
  // The table's manifest no longer lists some segment of this snapshot (or
  // the table has none now): a compaction beside merged it away
  // (db::segments_merged_away). False without a root or a manifest.
  bool merged_away() const;

 private:
  TableSnapshot() = default;

  // A version of the "indexes" directory and when it was looked up (wall
  // clock).
  struct DirVersion {
    storage::FileStamp stamp;
    int64_t seen_ns = 0;
  };
  // The directory's version, looked up once per snapshot; none when it
  // cannot be read.
  const std::optional<DirVersion>& indexes_dir_version();
  // core::available_parallelism_clamped(), asked once.
  uint32_t available_parallelism() const;
  // `flag`, answered once per snapshot: false without a root, else
  // kept_index_files_answer(answer, probe).
  bool kept_index_file_flag(std::optional<bool>& flag, const IndexFilesAnswer SearchManifest::*answer,
                            const std::function<bool()>& probe);
  // The answer kept in the manifest's `answer` for the directory's version,
  // else probe()'s, kept there when the version allows.
  bool kept_index_files_answer(const IndexFilesAnswer SearchManifest::*answer, const std::function<bool()>& probe);

  std::string root_;
  std::string table_;
  core::FileSystem* fs_ = nullptr;
  storage::StorageCache* cache_ = nullptr;
  bool missing_file_ = false;
  std::shared_ptr<const core::IdSet> deleted_;
  std::shared_ptr<const SearchManifest> search_manifest_;        // null: none
  std::shared_ptr<const storage::TableManifestFile> manifest_;  // within search_manifest_

  std::optional<bool> segment_bm25_;
  std::optional<bool> quantized_vectors_;
  std::optional<bool> partition_graphs_;
  std::optional<bool> diskann_index_;
  mutable std::optional<uint32_t> available_parallelism_;
  bool indexes_dir_looked_ = false;
  std::optional<DirVersion> indexes_dir_;
};

}  // namespace quivra::search
