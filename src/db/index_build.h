// The index build: brings a table's index files up to date with its segment
// files after a bulk ingest, on request, or when a database is opened with
// QUIVRA_AUTO_RESUME_INDEX. It runs in phases, each announced in
// "build_status.json" (build_status.h):
//   segment_bm25   every listed segment's side files (BM25 postings and
//                  lexicon, and the vector files a segment with embeddings
//                  lacks), built in parallel; segments whose BM25 files are
//                  fresh are skipped;
//   then, for a segment-only table, the term-route file; for a merged table
//   merge_bm25     the table-level indexes installed from the segments;
//   table_indexes  the table-level index files written from memory;
//   reload_texts   (when asked) the segments' documents put into memory;
//   and last the manifest's segment id ranges (saved once with the route's
//   query mode), then "ready", written only when every step is done.
// A failure of any step after the first status write leaves "failed" with
// the error text, so a table is never left "building" by a build that
// returned. Both the whole build and the per-segment phase run alone hold
// the table's build lock (BuildLock) from before their first "building"
// status to after their last status write, so a "building" whose builder is
// gone is told from a running build: searches are refused only while the
// build runs (ensure_no_build_in_progress). Only a crash leaves "building";
// the next writer resumes such a build (EngineDatabase::become_writer). The
// per-segment phase run alone (CREATE INDEX, compaction) marks its
// "building" statuses (segment_phase_only): what a crash in it leaves, the
// next load or open that may repair, or the next writer, repairs
// (table_loading.h).
//
// Per-segment jobs run on the ingest pool (ingest_pool(), the executor's
// pool of ingest_thread_count() threads, kept for the process). Each job reads only
// the columns it needs (id and text for BM25, id and embedding for vectors)
// and writes only its segment's side files; their status writes are
// serialised. A job writes its BM25 files beside their targets; one
// background thread syncs them while the jobs go on, and they are renamed
// into place after the jobs, with one sync of the directory for all. The
// term-route lexicons and the segment footers of the id ranges are read on
// the same kind of pool, and everything is combined in list order: the files
// written do not depend on the number of threads.
//
// Thread-safety: everything but the pooled work and the syncs runs on the
// caller's thread, which has exclusive use of the database object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "db/build_status.h"

namespace quivra::db {

class EngineDatabase;

// Whole seconds since 1970 of the file's last modification; 0 when its
// metadata cannot be read or the time lies before 1970.
uint64_t file_mtime_secs(const std::string& path, core::FileSystem& fs);

// Whether the segment's BM25 side file and lexicon can be kept: both exist,
// the postings file is QBM3 version 2, and either the build manifest's
// record of the segment says they were built from the segment file as it is
// now (same modification time), or, without such a record, the postings file
// is at least as new as the segment file (to the second).
bool segment_sidecars_fresh(const Table& table, std::string_view segment, const std::string& segment_path,
                            const IndexBuildManifest& build_manifest);

// Whether the segment's BM25 side file and lexicon can be searched: the
// postings file starts as a QBM3 file of the current version and the
// lexicon with its magic and term count. Reads a few bytes of each.
bool segment_bm25_files_readable(const Table& table, std::string_view segment);

// Rebuilds the BM25 side file and lexicon of each named segment from its
// rows, fresh or not, and writes the vector side files it lacks, as the
// per-segment jobs do (on the same kind of pool, staged and installed the
// same way), without any build status or build manifest write. A segment
// file that is missing is passed over. Errors: the first failing segment's
// in list order; the files of the others are installed.
core::Status rebuild_segment_side_files(const Table& table, const std::vector<std::string>& segments);

// The per-segment phase alone (also run by CREATE INDEX and compaction):
// nothing without a flag or a manifest. Writes the building status (0 of N),
// runs one job per listed segment (a segment file that is missing is passed
// over), then, when every job succeeded, the build manifest (records of
// segments no longer listed dropped) and the ready status. The first failing
// job in list order is the answer, after the failed status is written; the
// side files that the other jobs wrote stay.
core::Status build_all_segment_indexes(const Table& table, bool bm25, bool vectors);

// Syncs the flush log, then takes a checkpoint when every segment it names
// is listed and on disk.
core::Status index_build_checkpoint(const Table& table);

// Rebuilds the manifest's segment id ranges (and the bounds of each
// SegmentMeta) from the listed segment files that exist: each range is the
// smallest and largest id the file holds. Segments without rows are left
// without a range. Nothing without a manifest. Errors: the manifest's, a
// segment's read error (the manifest is then not saved). The files are read on
// a pool of ingest_thread_count() threads; the first error in list order
// answers.
core::Status rebuild_segment_id_ranges(const Table& table);

// Puts every document of the listed segment files that exist into the
// table's corpus in list order (replacing a document of the same id);
// answers their number. 0 without a manifest. Segments are read on a pool
// of ingest_thread_count() threads, as many at a time. Errors: the first
// failing segment's read, with the segments before it put in.
core::Result<uint64_t> reload_table_texts(EngineDatabase& db, std::string_view table, uint32_t partitions);

// The whole build (see the file comment). Errors: the manifest's load error
// (nothing written), the first status write's, then the error of the step
// that failed (with the failed status written).
core::Status run_index_build(EngineDatabase& db, std::string_view table, uint32_t partitions, bool reload_texts);

}  // namespace quivra::db
