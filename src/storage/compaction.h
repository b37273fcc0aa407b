// One compaction run of one on-disk table (compact_table): plan with the
// policy of compaction_policy.h, merge each planned group of segment files
// into one new segment (segment_merge.h, leaving out the rows of deleted
// ids), record the new segment in place of its sources in "manifest.json",
// remove the sources, and finally drop from "tombstones.bin" the ids whose
// rows the merges left out.
//
// Crash safety: a run never loses or revives a row, whatever step fails or
// is cut short by a crash. Per group: the merged file is made durable under
// its final name, then a manifest that names it and no longer names the
// sources is saved durably, and only then are the sources removed. So every
// manifest that can be on disk names only existing files holding every live
// row once; what a failure leaves behind are unreferenced files. The deleted
// ids are shrunk last, only by ids that a merge actually left out and only
// after the manifests that drop their rows are durable.
//
// The run touches only the table's segment files, "manifest.json" and
// "tombstones.bin"; the caller (the table store) deletes the side files of
// removed segments, evicts them from the storage cache and logs the run.
// A caller that gives a journal learns of each group before it leaves
// anything under a segment name and again, with the ids its merge left out,
// before the manifest that replaces its sources is saved: its log then
// names every file a crash can leave behind and every deleted id that no
// longer matches a row.
//
// Thread-safety: runs on the caller's thread, no locks; the caller must keep
// other writers of the table out while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "storage/compaction_policy.h"
#include "storage/wal.h"

namespace quivra::storage {

struct CompactionResult {
  // Source segments removed, group after group, each group in its order.
  std::vector<std::string> removed;
  // New segments, one per merged group whose output holds rows, in merge
  // order, and the same with the tier recorded for each.
  std::vector<std::string> added;
  std::vector<std::pair<std::string, uint8_t>> added_segments;
  // Groups merged; 0 means the run changed no segment.
  uint64_t merges = 0;
  // Names in the manifest's `segments` when the run planned and when it ended.
  uint64_t segments_before = 0;
  uint64_t segments_after = 0;
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

// Runs one compaction of root/table (see the file comment).
//  - No "manifest.json": empty result, nothing read or written.
//  - No segment, fewer than two outside full mode, an automatic run that
//    should_compact refuses, or an empty plan: the do-nothing result; the
//    manifest is not saved.
//  - Full mode rewrites a lone segment as a group of one (new file, deleted
//    rows purged, declared column types applied); in the other modes groups
//    of fewer than two files are skipped, and when no group is merged the
//    manifest is still saved once.
//  - A new segment is named "seg_" + the number after the largest among the
//    manifest's names (and after those of this run), skipping a name that a
//    leftover file already holds; tier = max(size tier of the file, the
//    group's to_tier); generation next_generation of the manifest before the
//    sources leave it; created_at the wall clock of the run's start, shared;
//    deleted_count 0. A merge whose every row was deleted adds no segment.
//  - Merge inputs: segment_schema of the manifest's column types, ZSTD when
//    the manifest's compression is enabled, the config's batch size, and the
//    whole deleted-id set.
// Errors (the run stops at once; "tombstones.bin" is then left as it was):
// the manifest loader's, "tombstones.bin"'s reader's (a file that exists but
// does not read is never taken as no deletions), "missing segment file {name}",
// the merge's, the manifest writer's, the file system's for removing a
// source, "segment numbers exhausted". Writing the shrunken deleted-id list
// at the end is best effort: when it fails, the run still succeeds and the
// ids stay listed, matching no stored row.
//
// `still_held` (when given) names deleted ids that the caller still holds
// elsewhere, such as documents in memory: their rows are carried into the
// merged files and their tombstones stay, so no copy is revived and every
// tombstone keeps its row (counts taken from the segments stay exact).
//
// `journal` (when given) is called twice per merged group, and its error
// ends the run at that point:
//  - before the merge, with the group's files as `removed` and the new
//    segment's name and the group's to_tier as `added` and `added_tiers`;
//  - when the merge left rows out, once the merged file is durable and
//    before the manifest that replaces the sources is saved, with the same
//    `removed`, the new segment (none when the merge kept no row) with its
//    tier, and the ids left out as `purged`.
// The source files are removed only after that save, and their directory is
// synced before the run returns.
//
// `before_listed` (when given) is called once per merged group whose output
// holds rows, with the group's files and the new segment's name, once the
// merged file is durable and before any manifest names it: what it writes
// (the segment's side files) is in place before a reader can find the
// segment listed. Its error ends the run there, the sources still listed.
using BeforeListed = std::function<core::Status(const std::vector<std::string>& sources, const std::string& merged)>;
core::Result<CompactionResult> compact_table(
    std::string_view root, std::string_view table, const CompactionConfig& config, CompactionMode mode,
    core::FileSystem& fs = core::default_file_system(), const std::function<bool(uint64_t)>& still_held = {},
    const std::function<core::Status(const WalCompactionRecord&)>& journal = {},
    const BeforeListed& before_listed = {});

}  // namespace quivra::storage
