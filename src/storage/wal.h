// The write-ahead log of a table's storage changes, in root/table/"wal":
//   "flush.jsonl"       one line per segment written by a flush since the last
//                       checkpoint: {"segment":..,"since_id":..,"doc_count":..}
//   "compaction.jsonl"  one line per compaction not yet reconciled with the
//                       manifest: {"removed":[..],"added":[..],"added_tiers":[..]},
//                       and "purged":[..] when the merge left rows out
//   "checkpoint.json"   the last checkpoint; written, never read back.
// The table store replays the logs when it loads a table; this header writes,
// reads, syncs and removes them and takes checkpoints. No state is kept
// between calls.
//
// Durability: a flush line appended with sync, a compaction line, a
// checkpoint and the removal of a log are on stable storage when the call
// returns; the caller makes
// the segment file durable before appending the line that names it (which
// write_segment_file does), and saves the manifest (durably) before the
// checkpoint removes the flush log.
//
// Damage: a torn or invalid last line (a crash during an append) ends the
// log; the records before it are kept and a "quivra: " line on standard
// error reports the cut. The next append replaces such a tail before adding
// its line, so it never ends up in the middle of the log. An invalid line
// followed by valid ones is an error. Segment names in records must be
// segment file names; a flush record with doc_count 0 is refused.
//
// Errors are texts: the file system's, and the JSON reader's
// "{message} at line L column C" for a bad record, with the line's own
// line and column.
//
// Thread-safety: no locks; calls for one table must not run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "storage/table_layout.h"

namespace quivra::storage {

struct WalFlushRecord {
  std::string segment;     // segment file name
  uint64_t since_id = 0;   // id of the segment's first document
  uint64_t doc_count = 0;  // documents in the segment, never 0
  friend bool operator==(const WalFlushRecord&, const WalFlushRecord&) = default;
};

struct WalCompactionRecord {
  std::vector<std::string> removed;  // segments merged away
  std::vector<std::string> added;    // segments created
  std::vector<uint8_t> added_tiers;  // tier of each added segment, by position
  // Deleted ids whose rows the merge left out, ascending: once `removed`
  // leaves the manifest no segment holds them. Written under the key
  // "purged" only when there are any (older readers skip the key); the
  // array form of a record never carries them.
  std::vector<uint64_t> purged = {};
  friend bool operator==(const WalCompactionRecord&, const WalCompactionRecord&) = default;
};

struct WalCheckpoint {
  std::string last_segment;          // segment of the last flush record
  uint64_t committed_unix_secs = 0;  // time of the checkpoint
  friend bool operator==(const WalCheckpoint&, const WalCheckpoint&) = default;
};

// The text forms: one compact JSON line (without its line feed), and the
// pretty four-line checkpoint (without a final line feed).
std::string wal_flush_line(const WalFlushRecord& record);
std::string wal_compaction_line(const WalCompactionRecord& record);
std::string wal_checkpoint_text(const WalCheckpoint& checkpoint);

// One line read as a record: an object (keys in any order, unknown keys
// skipped, a key twice refused, absent added_tiers and purged empty) or an
// array of the values in key order (purged left out).
core::Result<WalFlushRecord> parse_wal_flush_line(std::string_view line);
core::Result<WalCompactionRecord> parse_wal_compaction_line(std::string_view line);

// Appends a flush record; synced to stable storage when `sync` (the table
// store skips it during bulk ingest). doc_count 0 does nothing at all.
// Error "invalid segment file name `{segment}`" for a name that is not one.
core::Status wal_append_flush(std::string_view root, std::string_view table, std::string_view segment,
                              uint64_t since_id, uint64_t doc_count, bool sync,
                              core::FileSystem& fs = core::default_file_system());

// The records of "flush.jsonl" in file order; none when there is no such
// file. A log that is there but cannot be read is an error.
core::Result<std::vector<WalFlushRecord>> wal_read_flush_log(
    std::string_view root, std::string_view table, core::FileSystem& fs = core::default_file_system());

// Flushes "flush.jsonl" to stable storage; nothing when it is absent.
core::Status wal_sync_flush_log(std::string_view root, std::string_view table,
                                core::FileSystem& fs = core::default_file_system());

// Removes "flush.jsonl"; nothing when it is absent.
core::Status wal_remove_flush_log(std::string_view root, std::string_view table,
                                  core::FileSystem& fs = core::default_file_system());

// Appends a compaction record, always synced. Both lists empty does nothing.
core::Status wal_append_compaction(std::string_view root, std::string_view table,
                                   const std::vector<std::string>& removed,
                                   const std::vector<std::string>& added,
                                   const std::vector<uint8_t>& added_tiers,
                                   core::FileSystem& fs = core::default_file_system());
core::Status wal_append_compaction(std::string_view root, std::string_view table,
                                   const WalCompactionRecord& record,
                                   core::FileSystem& fs = core::default_file_system());

core::Result<std::vector<WalCompactionRecord>> wal_read_compaction_log(
    std::string_view root, std::string_view table, core::FileSystem& fs = core::default_file_system());

core::Status wal_remove_compaction_log(std::string_view root, std::string_view table,
                                       core::FileSystem& fs = core::default_file_system());

// Takes a checkpoint when the flush log has records and every record is
// settled: its segment is in `segments` (the saved manifest's list) and
// exists in `segments_dir`, or is neither (a compaction merged it away).
// Then replaces "checkpoint.json" durably, removes "flush.jsonl" and
// returns true. Otherwise changes nothing and returns false.
core::Result<bool> wal_checkpoint(std::string_view root, std::string_view table,
                                  const std::vector<std::string>& segments, const std::string& segments_dir,
                                  core::FileSystem& fs = core::default_file_system());

// A checkpoint made ready before the manifest save it follows, so that its
// file is written and synced beside other work: the new "checkpoint.json"
// lies synced under its temporary name until wal_commit_checkpoint.
struct PreparedWalCheckpoint {
  std::string temp_path;
  std::string path;
};

// wal_checkpoint's decision and file for a flush log that will hold
// `records` (the records read now and those about to be appended), judged
// against `segments` (the list the manifest is about to be saved with):
// none when a record is not settled or there are none.
// REQUIRES: the directory holding the log exists.
core::Result<std::optional<PreparedWalCheckpoint>> wal_prepare_checkpoint(
    std::string_view root, std::string_view table, const std::vector<WalFlushRecord>& records,
    const std::vector<std::string>& segments, const std::string& segments_dir, core::FileSystem& fs);

// Puts the prepared checkpoint in place and removes "flush.jsonl", with one
// sync of their directory. REQUIRES: the manifest the checkpoint was
// prepared for is saved durably.
core::Status wal_commit_checkpoint(std::string_view root, std::string_view table,
                                   const PreparedWalCheckpoint& checkpoint, core::FileSystem& fs);

}  // namespace quivra::storage
