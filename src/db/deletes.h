// Deletes: a delete never rewrites segment data. The ids of deleted documents
// are kept in the table's "tombstones.bin" (storage/tombstones.h) and every
// reader leaves them out: fetches, counts, scans and segment searches here,
// the search pipeline through the database's deleted-id cache, and
// compaction, which drops the rows when it merges their segments.
//
// Only ids that the table holds are tombstoned: a document in the table's
// corpus in memory, or a row of a segment file. An id that was never stored
// counts 0 and is not recorded, so it never hides a document added later
// under that id.
//
// The tombstone file is replaced durably (synced temporary sibling, rename,
// directory sync). Reading it is strict: a missing file means no deletions,
// but a file that exists and cannot be read or parsed is an error for every
// reader, never "nothing deleted".
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// database object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "storage/tombstones.h"

namespace quivra::db {

class EngineDatabase;

// The deleted ids of "tombstones.bin": empty without the file. Errors: the
// file system's read error and the parse error, each behind "table {table}:
// {path}: ".
core::Result<storage::TombstoneSet> load_deleted_ids(const Table& table);

// The table's deleted ids through the database's deleted-id cache: read
// once and kept until the file changes (its version is checked at every
// call). When the file changed, the ids of the version read before that
// this object's memory still holds the rows of stay in the set: a
// compaction takes an id out of the file once no listed segment holds its
// row, but a row loaded earlier from the segments it replaced is still
// deleted. So a table loaded after a read of its deleted ids (table loading
// reads them before the manifest) is judged against a list that covers
// every deleted row it holds. The set stays valid for the holder whatever
// happens to the cache. Errors: those of load_deleted_ids.
core::Result<std::shared_ptr<const storage::TombstoneSet>> table_deleted_ids(EngineDatabase& db,
                                                                              std::string_view table);

// Drops the table's entry of the deleted-id cache (after a change of its
// tombstone file that this object made).
void forget_deleted_ids(EngineDatabase& db, std::string_view table);

// Tombstones the ids that the table holds and has not deleted yet; answers
// how many (a repeated id counts once). An empty list answers 0 and touches
// nothing. When some id is new the whole set is written back, and each new
// id raises the deleted count of the segment that holds it in the manifest
// (manifest errors dropped: the counts are bookkeeping). The table's cache
// entry is dropped in any case after success. Errors: "table {table} not
// found" for a database with a root where the table has no manifest (nothing
// is written), those of reading the tombstone file, the manifest and the
// segments consulted, and of writing the tombstone file (then nothing
// changed).
core::Result<uint64_t> delete_documents(EngineDatabase& db, std::string_view table, std::span<const uint64_t> ids);

}  // namespace quivra::db
