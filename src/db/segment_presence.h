// Segment files that a table's manifest lists but that do not exist. The
// manifest is the table's list of what holds its rows, so a listed file that
// is gone is damage, not "no rows of that kind": its rows are in no other
// file, while its side files and the manifest's row counts still speak of
// them. Such a table answers every read (search, fetch, counts, scans) with
// one error that names the table and the missing files, rather than answers
// that disagree; the writes that need the whole table (adds, deletes,
// compaction, index builds) refuse with it too. Nothing here removes or
// rewrites a file: once the file is back (or the table dropped) the table
// answers as before. Other tables are not affected.
//
// Cost: every listed file is looked for once when a table is loaded or an
// open without reload settles its logs (find_missing_segment_files), and by
// each compaction before it merges; a read only looks again for the files
// recorded missing (check_segment_files), so a read of a whole table stats
// nothing more than before. A read that goes to open a listed file and finds
// it gone records it (segment_file_missing), so later reads of the table,
// searches included, answer the error at once.
//
// Thread-safety: as the database object (Table holds the record).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "db/table.h"
#include "storage/table_manifest.h"

namespace quivra::db {

class EngineDatabase;

// The error of a table whose listed segment files `missing` (not empty) are
// gone, of kind corruption (it is no "not found": callers take that for "no
// table"): "table {table} is damaged: missing segment file {name}", several
// names joined by ", " (at most 5, then "and {n} more").
core::Status missing_segment_files_error(std::string_view table, const std::vector<std::string>& missing);

// Looks for every segment file the manifest lists and records those missing
// on the table, replacing the record. Answers the error above when one is
// missing.
core::Status find_missing_segment_files(Table& table, const storage::TableManifestFile& manifest);

// The table's record checked against its current manifest: a recorded file
// that the manifest no longer lists (a compaction merged it away) or that
// exists again is forgotten; one still listed and still missing answers the
// error. Stats only the recorded files; nothing at all for a table with none
// recorded or one this object holds no state of.
core::Status check_segment_files(EngineDatabase& db, std::string_view table,
                                 const storage::TableManifestFile& manifest);

// Whether a listed segment file of the table is recorded missing, as the
// last load, check or read of the table left the record.
bool segment_files_missing(const EngineDatabase& db, std::string_view table);

// Records that a read found the listed segment file `segment` of the table
// missing, and answers the error for every file recorded.
// REQUIRES: the table name passed validate_table_name.
core::Status segment_file_missing(EngineDatabase& db, std::string_view table, const std::string& segment);

}  // namespace quivra::db
