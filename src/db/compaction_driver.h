// The table store's side of compaction. storage::compact_table merges groups
// of segment files, saves the manifest, removes the merged files and shrinks
// the deleted-id list; around it the driver
//   1. settles the logs as a table load does: the flush log is replayed and
//      retired (no flush record may name a segment that the run merges
//      away, or recovery would register it again beside the merged one),
//      and the compaction log of an interrupted earlier run is reconciled;
//   2. runs compact_table, logging each group in "compaction.jsonl" before
//      the group writes anything (its sources and its new segment's name)
//      and again before its manifest save when its merge left deleted rows
//      out (with their ids); the merge leaves the rows of the deleted ids in
//      its group out of the merged file and those ids out of the tombstone
//      list, and the run then takes exactly those documents out of the
//      table's corpus in memory (with their postings, edges and graph
//      nodes), whether it ends well or not: the deleted data goes for good,
//      and search, fetch, counts and scans keep agreeing on the deleted set.
//      Deleted documents of segments that no group merges stay in memory
//      and in the graphs with their rows and tombstones, as a load of those
//      segments finds them, so the files a run leaves hold the table. Each
//      merged segment's side files (BM25 postings and lexicon, from its
//      sources' postings when they vouch for them, else from its rows with
//      its vector files) are written before the manifest that lists it is
//      saved, so no reader beside and no crash ever finds a listed segment
//      without them;
//   3. when something was merged: removes the side files of the merged
//      segments and drops them and the new names from the storage cache,
//      runs the per-segment build phase (which keeps the side files
//      written before the listing and builds any a segment lacks),
//      brings the table-level index files up to date from memory (a merged
//      table) or rewrites the term-route file (a segment-only table), takes
//      a checkpoint, reconciles the compaction log (which removes it) and
//      rebuilds the manifest's segment id ranges.
// The compaction records stand in "compaction.jsonl" from before the first
// group's merge until the run is done; a crash or failure in between leaves
// them for the next compaction or table load to settle (reconcile_compaction_log):
// the files of an unfinished merge or of sources already replaced are
// removed, and deleted ids whose rows a merge left out leave the list (row
// counts leave them out meanwhile). A run that fails after publishing a
// merged segment builds the side files that segments lack before it answers.
// A table with a listed segment file missing is not compacted: the run
// answers its damage (segment_presence.h) before it writes anything.
//
// Thread-safety: on the caller's thread with exclusive use of the database
// object (the per-segment phase uses a pool of its own).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/mapped_file.h"
#include "core/status.h"
#include "db/ingest.h"
#include "storage/compaction.h"
#include "storage/compaction_policy.h"

namespace quivra::db {

class EngineDatabase;

struct CompactionDriverOptions {
  // Rewrite the table-level index files (or the term-route file) after a run
  // that merged something.
  bool write_table_files = true;
  // Build the new segments' side files (the per-segment build phase). A bulk
  // finish turns both off for its passes and runs the index build once
  // after the last one, so no merged-away segment is ever indexed.
  bool build_segment_indexes = true;
  // With write_table_files: the run is the automatic one after an add, whose
  // TurboQuant list the add keeps (otherwise it is read again from the
  // merged segments' files). Either way the table-level files are brought
  // up to date the way an add does (the dense files through their logs:
  // the purged documents' nodes leave the graphs, nothing is rebuilt).
  bool table_files_by_share = false;
};

// One driven compaction (see the file comment). A result with merges 0
// touched no side file, index file or log. Errors: the first failing step's
// text, unchanged.
core::Result<storage::CompactionResult> compact_and_reindex_table(EngineDatabase& db, std::string_view table,
                                                                  storage::CompactionMode mode,
                                                                  const storage::CompactionConfig& config,
                                                                  const CompactionDriverOptions& options = {});

// After a run (or runs) that merged: the table-level index files of a
// merged table brought up to its corpus as after an add (and, unless
// `by_share`, its TurboQuant list read again from the segments' files), or
// the term-route file of a segment-only one.
core::Status write_files_after_compaction(EngineDatabase& db, std::string_view table, bool by_share = false);

// COMPACT TABLE [FULL]: a forced run (full: every segment into one) with the
// compaction settings of the environment. Errors: "table {table} not found"
// when the table has no manifest (nothing is written), "bulk ingest in
// progress for table {table}" while the table is in bulk-ingest mode.
core::Result<storage::CompactionResult> run_table_compaction(EngineDatabase& db, std::string_view table, bool full);

// The automatic check after an add and after a resumed build: runs in
// automatic mode while the table has a manifest and the policy asks for one
// (a run's merged segment can complete a group for the next), bringing the
// table-level files up to date by share. The runs' result in one (segments
// added by one run and merged away by a later one are in neither list);
// none when nothing was merged.
core::Result<std::optional<storage::CompactionResult>> auto_compact_if_needed(EngineDatabase& db,
                                                                              std::string_view table);

// One source of a merge for merged_segment_bm25: its postings file (QBM3
// bytes, held in `image` or, when set, in `mapping`) and the count of its
// rows.
struct MergeSourceBm25 {
  MergeSourceBm25(std::string image, uint64_t row_count) : image(std::move(image)), row_count(row_count) {}
  MergeSourceBm25(std::shared_ptr<const core::MappedFile> mapping, uint64_t row_count)
      : row_count(row_count), mapping(std::move(mapping)) {}

  std::string_view bytes() const { return mapping != nullptr ? mapping->view() : std::string_view(image); }

  std::string image;
  uint64_t row_count = 0;
  std::shared_ptr<const core::MappedFile> mapping;
};

// The BM25 side files (QBM3 image, terms in file order) of segments merged
// from `sources`, the i-th holding the rows whose ids are ids[i], made from
// the sources' postings files instead of the merged rows' texts: a merged
// segment holds the rows of its sources that the merge kept, so its postings
// are theirs restricted to its ids, each term's document frequency is its
// list's length, its document count its row count and its average length the
// sum of its term frequencies (a row's length is the count of its tokens)
// over that count. The same bytes as the rows' texts give. Ids of the
// sources in no list are left out. None when that is in doubt (a file that
// does not decode or is not laid out as the writer lays out every file,
// sparse::Qbm3ListChecks::AsWritten: a damaged length, count or offset; a
// document count that is not the row count, an id in two sources or twice
// in the lists, a term at the length limit of the file: it may have been
// cut) and when the encoding fails (the texts' encoding gives the error).
// The sources are let go (a mapping unmapped) once their postings are read,
// before the encoding.
std::optional<std::vector<SegmentBm25>> merged_segment_bm25(std::vector<MergeSourceBm25> sources,
                                                            const std::vector<std::vector<uint64_t>>& ids);

}  // namespace quivra::db
