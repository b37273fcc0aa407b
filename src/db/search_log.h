// The search log of a table, "_search_log.ndjson" in the table's directory:
// one provenance record (core/search_request.h) per explained search, as one
// line of compact JSON (core/provenance_json.h) followed by a line feed,
// appended in search order and never rewritten.
//
// Appending writes the line and its line feed with one write to a file
// opened for appending, so two writers never interleave inside a line; any
// failure is dropped (the search that asked for it still succeeds), and the
// table directory is never created by it. A log left ending in a torn line
// gets a line feed before the next record, so only the torn record is lost.
// Reading takes the newest records from the end of the file, so its cost
// follows the limit and not the length of the log, and grows linearly with
// the bytes of the tail it reads, however long a line is; a line that does
// not parse, including one that is not valid UTF-8 (a torn write), is skipped
// like a blank one.
//
// Thread-safety: no shared state; appends from several threads or processes
// rely on the atomicity of one append-mode write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/search_request.h"
#include "core/status.h"
#include "db/table.h"

namespace quivra::db {

// Appends the record's line. Never reports a failure.
void append_search_log(const Table& table, const core::ProvenanceRecord& record);

// The record of one line (its line feed and one carriage return before it
// removed by the caller); none when the line is not valid UTF-8 or does not
// parse.
std::optional<core::ProvenanceRecord> parse_search_log_line(std::string_view line);

// The last `limit` records of the log that parse, oldest first; the empty
// list without a log file or for a limit of 0. Errors: the file system's
// texts for a log that exists but cannot be opened or read.
core::Result<std::vector<core::ProvenanceRecord>> read_search_log(const Table& table, uint64_t limit);

}  // namespace quivra::db
