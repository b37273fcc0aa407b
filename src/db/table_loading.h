// Loading the table directories of a database into its tables' corpora. For
// each table: the flush log is replayed (segments it names that the
// manifest lacks are registered with their real id range and row count,
// their missing BM25 and vector side files written, then the log is retired
// by a checkpoint), an interrupted compaction is settled, and the documents
// of the manifest's segments are put into the table's corpus (each segment's
// vector file decoded once: a document's embedding comes from its own
// segment's vector file, else from any segment's, else from "vectors.bin"
// when no segment has one, else from the segment row), after which the
// table-level indexes are installed and checked (table_index_loader.h). A
// segment-only table is registered with an empty corpus. Every listed
// segment of either kind of table has readable BM25 side files before
// anything reads them (restore_segment_side_files). At an open, files that
// nothing names any more are removed first (remove_unreferenced_files).
//
// All of this writes only while the database may repair
// (EngineDatabase::repairs_allowed). A load that may not writes nothing: the
// segments that the flush log names and the manifest lacks are registered in
// memory only, the compaction log, missing side files and unnamed files are
// left to a later open, and the table-level indexes are brought up to date
// in memory only.
//
// Only directories whose name validate_table_name accepts are loaded, and a
// table needs "manifest.json" as a regular file (or a flush log that
// creates one); a stray directory never fails an open. A segment that the
// flush log names but that cannot be read and was never registered is
// skipped with a "quivra: " line on standard error; a listed segment that
// cannot be read fails the load. A listed segment file that is missing is
// damage (segment_presence.h): the table is left unloaded and its other
// files untouched, an open goes on without it with a "quivra: " line, and
// its reads and writes answer the damage error.
//
// Thread-safety: on the caller's thread with exclusive use of the database
// object (the BM25 merge uses a pool of its own).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"
#include "storage/wal.h"

namespace quivra::db {

class EngineDatabase;

// Loads every table directory of the root into the database's runtime, in
// listing order, after its logs are settled and the files that nothing names
// any more are removed (remove_unreferenced_files) when the database may
// repair; the first table's error is the answer, except a listed segment
// file's absence, which leaves that table unloaded. A load that may not
// repair runs beside an object that may be writing: a table whose load
// failed while its manifest changed, or for a file no longer there, is
// loaded again from nothing, a few times at most.
core::Status load_table_directories(EngineDatabase& db);

// The disk half of loading, for an open without reload: for every table
// directory, in listing order, the flush log is replayed and the compaction
// log settled (recover_flushed_segments, reconcile_compaction_log), files
// that nothing names any more are removed (remove_unreferenced_files), and
// every listed segment gets the BM25 side files it lacks
// (restore_segment_side_files), so that reads, searches of the segment files
// and new ids see every segment a loading open would see; nothing enters the
// runtime. A table whose manifest cannot be read is left to its readers,
// which report the error; so is one with a listed segment file missing
// (recorded, its side files untouched). The first table's error is the
// answer. When the database may not repair, nothing is written: only the
// missing segment files are recorded.
core::Status settle_table_logs(EngineDatabase& db);

// Loads one table (see the file comment) with at least `partitions`
// partitions; answers the rows loaded (for a segment-only table: the row
// count of its segment files). A table without a manifest after recovery
// loads nothing and answers 0. Marks the table loaded on success. A listed
// segment file that is missing is the damage error of
// find_missing_segment_files, before anything is loaded or written.
core::Result<uint64_t> load_table_directory(EngineDatabase& db, std::string_view table, uint32_t partitions);

// Replays the flush log of the table; answers the number of segments
// registered. A segment that a record of the compaction log names as merged
// away is never registered again.
core::Result<uint64_t> recover_flushed_segments(const Table& table);

// Whether the merge that a compaction record describes replaced its
// sources in the manifest: none of its `removed` segments is listed with its
// file still on disk.
bool compaction_took_effect(const Table& table, const storage::TableManifestFile& manifest,
                            const storage::WalCompactionRecord& record);

// The deleted ids that the merges of "compaction.jsonl" which took effect
// left out of their segments: no listed segment holds them, even while
// "tombstones.bin" still lists them. Empty without a log. Errors: the log's.
core::Result<storage::TombstoneSet> ids_purged_by_logged_compactions(const Table& table,
                                                                     const storage::TableManifestFile& manifest);

// Settles the compaction log "compaction.jsonl", record by record:
//  - a merge that did not take effect (a source still listed and on disk)
//    leaves an orphan: its new segment file, which the manifest does not
//    list, is removed with the side files written for it (all kept when a
//    listed source file went missing);
//  - for a merge that took effect, a removed segment that the manifest still
//    lists but whose file is gone leaves the manifest; an added segment
//    whose file exists but that the manifest lacks joins it (with its real
//    id range and row count, and the tier the record gives; one without
//    rows is removed instead); the removed segments' files and side files
//    that are still there are removed; and the ids the merge left out leave
//    "tombstones.bin";
//  - merge temporaries of the added names are removed.
// Removals are made durable (their directories synced) before the log goes.
// The log is removed once every listed segment file exists and the
// deleted-id list no longer holds an id a merge left out (a failed write of
// that list keeps the log). Answers the number of manifest changes. Errors:
// the log's, the manifest's, a new segment's footer read, a removal, a
// directory sync, and the deleted-id list's read.
core::Result<uint64_t> reconcile_compaction_log(const Table& table);

// Rebuilds, from their rows, the BM25 side file and lexicon of every listed
// segment of the table whose files are missing or unreadable
// (segment_bm25_files_readable), or that has only one of its exact and
// quantised vector files, with the vector side files such a segment lacks,
// so that no segment that the manifest lists stays out of segment BM25 or
// dense searches; then, for a segment-only table, the term-route file,
// rebuilt when a lexicon was and otherwise refreshed
// (refresh_term_route_file: when missing or no longer matching the segment
// list), its errors dropped. Costs a few bytes read and two stats per listed
// segment when nothing is missing. Nothing while the table is in bulk-ingest
// mode or its build status reads "building" for a whole build: the finish
// and the resumed build write them. A "building" that the per-segment phase
// run alone left (segment_phase_only: CREATE INDEX or a compaction cut short)
// is repaired instead, and "ready" written after the rebuild, so that it no
// longer refuses searches. Answers the number of segments rebuilt. Errors:
// those of the rebuild and of the ready status write.
core::Result<uint64_t> restore_segment_side_files(EngineDatabase& db, std::string_view table,
                                                  const storage::TableManifestFile& manifest);

// Removes the files of the table that nothing can name any more, as a run
// cut short (a kill, a power loss) leaves them: temporary files ("*.tmp") of
// the table directory and its "segments", "indexes" and "wal" directories,
// and, when the table has a manifest that can be read, every segment file
// with its side files (or side files alone) whose segment name neither the
// manifest lists nor the flush log or the compaction log names. The largest
// number among the segments removed is kept used: the manifest's segment
// high-water mark is raised to it (and saved) before any file goes.
// Removals are made durable (their directories synced). Only at an open
// that has the directory to itself (no other object, of this process or
// another, may be writing). Answers the number of files
// removed. Errors: the logs', a listing's, the save's, a removal's and a
// sync's.
core::Result<uint64_t> remove_unreferenced_files(const Table& table);

// Registers the table with an empty corpus, after restoring its segments'
// side files (restore_segment_side_files) when the database may repair;
// answers the total row count of the listed segment files (from their
// footers). Errors: a footer's, and the damage error for a listed file that
// is missing.
core::Result<uint64_t> register_segment_only_table(EngineDatabase& db, std::string_view table,
                                                   const storage::TableManifestFile& manifest);

}  // namespace quivra::db
