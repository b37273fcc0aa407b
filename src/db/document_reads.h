// The read side of the table store that works on whole documents: fetching
// documents by id (EngineDatabase::fetch_documents), counting a table's live
// rows, walking every live row for a table scan or an analytics SELECT, and
// reading dense vectors back from the segments' 8-bit quantised vector files
// for re-scoring.
//
// Where rows come from: a segment-only table is read from its segment files
// whatever its corpus in memory holds (the corpus holds at most the rows
// added since the table went segment-only); another table whose corpus holds
// documents is read from memory (its corpus holds every row); any other
// table from its segment files. Every answer leaves out the table's deleted
// ids, read through the database's deleted-id cache (deletes.h), so fetches,
// counts, scans and segment searches agree on what is deleted. A tombstone
// file that cannot be read is the error of each of them.
//
// Segment reads use the manifest's id ranges: a fetch reads only the
// segments whose range may hold a wanted id, each at most once per call.
//
// A table with a listed segment file missing answers none of these reads
// but the damage error of segment_presence.h, whether the file was found
// missing at load or by the read itself. Beside a writer, a read of the
// segment files answers from one state of the table: the deleted ids are
// read before the manifest (a compaction drops ids from the list only after
// a manifest without their rows is saved), a count is made again while its
// inputs change underneath, and a fetch or scan that fails on a listed file
// gone while the manifest moved on to other segments (a compaction beside
// merged it away) starts again from the new manifest, a few times at most,
// instead of answering the damage error. A scan pins every listed file
// before it hands over its first row (core/pinned_files.h), so a compaction
// beside it afterwards takes nothing from it: it reads the files of the
// manifest it started from to the end.
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// database object; load_segment_vectors only reads files and the storage
// cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/document_table.h"
#include "storage/storage_cache.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"
#include "storage/typed_column.h"
#include "vector/quant_codec.h"

namespace quivra::db {

class EngineDatabase;

// Reads of a table's segment files are made again at most this often while
// a writer beside changes what they read.
inline constexpr int kReadAttempts = 5;

// Whether the table's manifest no longer lists some segment of `listed`
// (the list a read went by), or the table has no manifest any more: a
// compaction beside merged those segments away, and their files go or
// went. A read that found one of its listed files missing is then made
// again from the new manifest; otherwise the missing file means what it
// always does. Segments only added since (adds beside) change nothing. A
// manifest that cannot be read counts as no change. The manifest is read
// through `cache` when given: a look at the file when it is unchanged.
bool segments_merged_away(const Table& table, const std::vector<std::string>& listed,
                          storage::StorageCache* cache);

// The live row count: for a table read from memory, its documents less those
// deleted; otherwise the sum over the manifest's segments of their row count
// (the file footer's where the manifest records 0) less the deleted ids that
// lie in some segment's id range, counted again (a few times at most) while
// the deleted ids, the manifest or the compaction log change underneath, so
// that it counts one state of the table. 0 without a manifest. Errors: the
// manifest's, a footer's, the tombstone file's, a missing segment file's.
core::Result<uint64_t> table_row_count(EngineDatabase& db, std::string_view table);

// The row steps of a scan, given by the caller (the SQL layer): the store
// decides where rows come from and hands every step the table's deleted ids,
// which the step must leave out.
//  - one in-memory document (its id, with its metadata for the analytics
//    step), in ascending id order;
//  - one segment file (its path and the table's declared column types), to
//    be read through `fs`, which serves the file pinned when the scan began
//    (valid during the call only); an error ends the scan.
using LiveIdStep = std::function<void(uint64_t id, const storage::TombstoneSet& excluded)>;
using AnalyticsRowStep =
    std::function<void(uint64_t id, const runtime::MetadataMap& metadata, const storage::TombstoneSet& excluded)>;
using SegmentScanStep = std::function<core::Status(
    const std::string& path, const std::vector<storage::TypedColumn>& column_types,
    const storage::TombstoneSet& excluded, core::FileSystem& fs)>;

// Walks every row of the table (see the file comment for the source) through
// the steps: a table read from memory goes through the memory step, any
// other table's segment files, in manifest order, through the segment step.
// Every listed file is pinned before the first step; pinning costs an open
// (or a map) per file, no read. Nothing without a manifest. Errors: the
// manifest's, the tombstone file's, a missing segment file's, a pin's
// (naming the table and the file) and the first error of a segment step
// (rows handed over before it stay with the caller).
core::Status scan_live_document_ids(EngineDatabase& db, std::string_view table, const LiveIdStep& memory_row,
                                    const SegmentScanStep& segment_file);
core::Status scan_table_for_analytics(EngineDatabase& db, std::string_view table,
                                      const AnalyticsRowStep& memory_row, const SegmentScanStep& segment_file);

// The same walk for a caller that reads the in-memory documents by column:
// a table read from memory is handed over whole (its documents, metadata by
// column, visited in ascending id order through DocumentTable::visit_slots),
// once; segment files as above.
using DocumentTableStep =
    std::function<void(const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded)>;
core::Status scan_table_documents(EngineDatabase& db, std::string_view table, const DocumentTableStep& memory,
                                  const SegmentScanStep& segment_file);

// The rows of the wanted ids (ascending) of the table's 8-bit quantised
// vector file at `path`, mapped through `cache` (read whole without one);
// for no wanted id, the file's header alone. Errors: the mapping's or
// read's, and the decoder's, naming the table and the file.
core::Result<vector::QuantSnapshot> read_quant_vector_rows(const Table& table, const std::string& path,
                                                          std::span<const uint64_t> wanted,
                                                          storage::StorageCache* cache);

// Id -> its vector, dequantised from the segments' 8-bit quantised vector
// files ("S.vectors.q.bin"), which are mapped through `cache` (read whole
// without one). Only segments whose id range may hold a wanted id are
// opened, and only the wanted rows are decoded; the first segment in manifest
// order that holds an id supplies its vector, and the walk stops once every
// id is found. Ids found nowhere are absent. Deleted ids are not consulted.
// Errors: the manifest's, a vector file's read and decode errors.
core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_vectors(const Table& table,
                                                                                    std::span<const uint64_t> ids,
                                                                                    storage::StorageCache* cache);

// The same walk over the segments of `manifest` (a manifest the caller read
// and works from), made once. `missing`, when given, is set when a visited
// segment's file did not exist (also when it went between the look and the
// read), and left alone otherwise.
core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_vectors(
    const Table& table, const storage::TableManifestFile& manifest, std::span<const uint64_t> ids,
    storage::StorageCache* cache, bool* missing = nullptr);

}  // namespace quivra::db
