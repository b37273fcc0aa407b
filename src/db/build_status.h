// The two files that carry a table's index build in its "indexes" directory:
//  - "build_status.json" (IndexBuildStatus): whether a build is running, in
//    which phase and how far, or how it ended. Searches of the table are
//    refused while a build runs; a status left at "building" by a build cut
//    short marks an unfinished build, which the next writer (or an
//    automatic resume at an open) restarts. The per-segment phase run alone
//    (CREATE INDEX, compaction) marks its "building" statuses as such: what
//    a crash in it leaves is repaired by the next load or writer instead
//    (table_loading.h).
//  - "build_manifest.json" (IndexBuildManifest): per segment file, what the
//    last per-segment phase produced, so that later builds skip segments
//    whose side files are fresh.
//
// A build is told from one that was cut short (its process killed) by the
// table's build lock, "build.lock" in the same directory: every build that
// writes a "building" status holds it exclusively for as long as it runs
// (BuildLock), and index_build_running looks at it.
//
// Both are pretty JSON (two-space indent, no line break at the end). Each is
// replaced whole through a temporary sibling ("build_status.json.tmp",
// "build_manifest.json.tmp") and a rename, so a reader never meets a torn
// file: it sees the previous contents or the new ones.
//
// Readers never fail: a missing, damaged or foreign status reads as none, a
// damaged build manifest as one without records.
//
// Thread-safety: the functions share no state, but two writers of the same
// table's status file must not run at once (they share the temporary
// sibling); the index build serialises the writes of its workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "storage/storage_cache.h"

namespace quivra::db {

// Written "building", "ready", "failed".
enum class IndexBuildState : uint8_t { Building = 0, Ready = 1, Failed = 2 };

// Written "segment_bm25", "merge_bm25", "table_indexes", "reload_texts".
enum class IndexBuildPhase : uint8_t { SegmentBm25 = 0, MergeBm25 = 1, TableIndexes = 2, ReloadTexts = 3 };

std::string_view index_build_state_name(IndexBuildState state);
std::string_view index_build_phase_name(IndexBuildPhase phase);

// Field order is the key order of the file; an absent phase or message is
// left out of the file (never written as null), and so is
// `segment_phase_only` when false.
struct IndexBuildStatus {
  IndexBuildState state = IndexBuildState::Ready;
  std::optional<IndexBuildPhase> phase;
  uint32_t segments_done = 0;   // per-segment jobs finished in the current phase
  uint32_t segments_total = 0;  // segments listed when the build started
  std::optional<std::string> message;  // the error of a failed build
  uint64_t updated_unix_secs = 0;      // time of the write; 0 before 1970
  // A "building" status written by the per-segment phase run alone, not by a
  // whole build: nothing is left to resume once the segments' side files are
  // there. Written as the key "segment_phase_only" (true) after the others,
  // which readers that do not know it skip; the array form never holds it.
  bool segment_phase_only = false;
  friend bool operator==(const IndexBuildStatus&, const IndexBuildStatus&) = default;
};

// What the per-segment phase last did for one segment file.
struct SegmentBuildRecord {
  std::string segment;  // the file name as the table manifest lists it
  bool sparse_done = false;  // its BM25 side file and lexicon were built or found fresh
  uint64_t parquet_mtime_secs = 0;  // the segment file's modification time then
  friend bool operator==(const SegmentBuildRecord&, const SegmentBuildRecord&) = default;
};

// Records in the order they were first added.
struct IndexBuildManifest {
  std::vector<SegmentBuildRecord> segments;
  friend bool operator==(const IndexBuildManifest&, const IndexBuildManifest&) = default;
};

// The file texts (pretty JSON, no final line break).
std::string index_build_status_text(const IndexBuildStatus& status);
std::string index_build_manifest_text(const IndexBuildManifest& manifest);

// Parsing. A status is an object (keys in any order, unknown keys skipped, a
// known key twice refused; `state` and `updated_unix_secs` required, `phase`
// and `message` absent or null for none, the counts 0 when absent,
// `segment_phase_only` a boolean, false when absent or null) or an array of
// the six values in key order; a state or phase is its name or a
// one-member object {"name": null}. A build manifest is an object with the
// required key `segments`, or an array holding only that list; a record is
// an object (`segment` and `sparse_done` required, `parquet_mtime_secs` 0
// when absent) or an array of two or three values. Only white space may
// follow. Errors: the JSON reader's and record decoder's texts.
core::Result<IndexBuildStatus> parse_index_build_status(std::string_view text);
core::Result<IndexBuildManifest> parse_index_build_manifest(std::string_view text);

// Writers: create the "indexes" directory when missing, then replace the
// file through its temporary sibling. Errors: the file system's.
//  - `durable`: the new file is synced before the rename and the directory
//    after it (a crash keeps the old or the new contents); otherwise the
//    rename alone, for the many progress writes of a build.
core::Status write_index_build_status(const Table& table, const IndexBuildStatus& status, bool durable = true);
// {building, phase, done, total, no message, now}.
core::Status write_build_phase_status(const Table& table, IndexBuildPhase phase, uint32_t segments_done,
                                      uint32_t segments_total, bool durable = true);
// {building, segment_bm25, done, total, no message, now}, marked as the
// per-segment phase run alone (segment_phase_only).
core::Status write_segment_phase_status(const Table& table, uint32_t segments_done, uint32_t segments_total,
                                        bool durable = true);
// {ready, no phase, 0, 0, no message, now}.
core::Status write_build_ready_status(const Table& table);
// {failed, no phase, 0, 0, message, now}.
core::Status write_build_failed_status(const Table& table, std::string_view message);

// None when the file is missing, unreadable or does not parse.
std::optional<IndexBuildStatus> read_index_build_status(const Table& table);
// read_index_build_status with the file's text read through `cache`
// (StorageCache::read_small_file): the same answer, without reading an
// unchanged file again. For the checks made at every query.
std::optional<IndexBuildStatus> read_index_build_status(const Table& table, storage::StorageCache& cache);

// Success when the file is absent; otherwise removes it (its error).
core::Status remove_index_build_status(const Table& table);

core::Status write_index_build_manifest(const Table& table, const IndexBuildManifest& manifest);

// The table's build lock, held while a build runs: taken exclusively (the
// lock file made when missing, with the "indexes" directory) when the first
// hold of this process on the table is made, and let go when the last one
// goes, so a build within a build holds it once. Taking it waits only for
// readers that look at it (index_build_running), a moment each: builds of one
// database never run at once, as only its writer builds; after about a
// second of tries it gives up. A lock that cannot be made or taken leaves
// the build without one (a reader then takes its "building" for an
// interrupted build).
// Thread-safety: holds may be made and dropped from any thread.
class BuildLock {
 public:
  static BuildLock hold(const Table& table);
  ~BuildLock();
  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  explicit BuildLock(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

// Whether a build of the table runs now, in this process or another: its
// build lock is held. Looks without making a file and holds nothing
// afterwards; a missing lock file means no build runs.
bool index_build_running(const Table& table);

// No records when the file is missing, unreadable or does not parse.
IndexBuildManifest read_index_build_manifest(const Table& table);

}  // namespace quivra::db
