// The deleted-id list of a table, "tombstones.bin" in the table's "indexes"
// directory: one compact JSON array of the deleted document ids, strictly
// ascending, in decimal, with no white space anywhere ("[3,17,42]"). An empty
// list is never written: the file is removed instead.
//
// Writing replaces the file durably (synced temporary sibling
// "tombstones.bin.tmp", rename, directory sync), so a crash leaves either the
// old list or the new one. Reading is strict: a missing file is the empty
// list, but a file that exists and cannot be read or parsed is an error,
// never an empty list, since that would bring deleted rows back.
//
// Thread-safety: pure functions; two writers of one table are not
// coordinated (the last rename wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "storage/table_layout.h"

namespace quivra::storage {

using TombstoneSet = std::unordered_set<uint64_t>;

// root / table / "indexes" / "tombstones.bin"; path joins only.

// One JSON array of unsigned 64-bit integers, in any order and with
// repetitions, surrounded and separated by any spaces, tabs, line feeds and
// carriage returns. Anything else (another value, a negative number, a
// fraction or exponent, a number beyond 64 bits, a string, trailing
// characters) is the JSON reader's error "{message} at line L column C".
core::Result<std::vector<uint64_t>> parse_id_list_json(std::string_view bytes);

// The file form of a list: sorted ascending, repetitions removed, compact.
std::string id_list_json(std::vector<uint64_t> ids);

// The set stored at `path` (root/t/indexes/tombstones.bin): empty when no
// file is there; when it cannot be read or does not parse, the file system's
// or the parser's error behind "table t: <path>: ", naming the table as the
// directory that holds the file's "indexes" directory.
core::Result<TombstoneSet> read_tombstone_file(const std::string& path,
                                               core::FileSystem& fs = core::default_file_system());

// Replaces the file at `path` with the set (creating the parent directory
// when missing), or removes it durably when the set is empty. On error the
// previous file is still in place (or, for a failed removal's directory sync,
// may come back after a crash).
core::Status write_tombstone_file(const std::string& path, const TombstoneSet& ids,
                                  core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::storage
