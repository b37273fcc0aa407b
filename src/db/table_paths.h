// The database's side of the table directory layout: the check of table
// names, the naming of a table's file in errors, and the layout's path
// functions (storage/table_layout.h) under the names the database uses.
// Every path of a table directory is made by the layout; nothing here joins
// paths.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "storage/table_layout.h"

namespace quivra::db {

using storage::join_path;
using storage::segment_file_stem;
using storage::table_dir;
using storage::table_manifest_path;
using storage::table_segments_dir;
using storage::table_indexes_dir;
using storage::table_wal_dir;
using storage::segment_file_path;
using storage::search_log_path;
using storage::build_status_path;
using storage::build_manifest_path;
using storage::build_lock_path;
using storage::table_bm25_path;
using storage::table_route_path;
using storage::table_sparse_path;
using storage::table_hnsw_path;
using storage::table_diskann_path;
using storage::table_vectors_path;
using storage::partition_graph_file_name;
using storage::partition_graph_path;
using storage::parse_partition_graph_file_name;
using storage::segment_bm25_path;
using storage::segment_lexicon_path;
using storage::segment_vectors_path;
using storage::segment_quant_vectors_path;
using storage::segment_turboquant_path;
using storage::segment_side_file_paths;
using storage::views_dir;
using storage::view_dir;
using storage::view_data_path;

// "tombstones.bin" of the table's "indexes" directory.
inline std::string tombstones_path(std::string_view root, std::string_view table) {
  return storage::table_tombstones_path(root, table);
}

using storage::table_file_error_prefix;

// A write's error with its table named in front, "table {table}: ", when it
// is an error of the file system (kind IoError: no room left for a file,
// say, whose text names the file but not the table); an error that names
// the table so already, or of another kind, unchanged.
core::Status with_table_named(core::Status status, std::string_view table);
template <typename T>
core::Result<T> with_table_named(core::Result<T> result, std::string_view table) {
  if (result.is_ok()) return result;
  return with_table_named(std::move(result).status(), table);
}

// Table names are directory names. Accepted: 1 to 255 bytes of valid UTF-8
// holding no "/", "\", NUL or other control character (U+0000..U+001F,
// U+007F..U+009F), not starting with "_" or ".", and none of ".", "..",
// "catalog.json", "catalog.json.tmp", "database.lock" and "writer.lock"
// (files of the database root).
// Error: "invalid table name `{name}`: {reason}", the name with control
// characters written as \xNN and invalid UTF-8 replaced.
core::Status validate_table_name(std::string_view name);

}  // namespace quivra::db
