// A table's own settings, kept in its manifest: the declared column types,
// the segment worker count and the segment index mode; the values derived
// from the manifest (partition count, effective workers); what the table has
// on disk (index kinds, the table directories of a database, dropping one);
// and the texts of DESCRIBE, SHOW CREATE TABLE and ALTER COLUMN TYPE.
//
// Manifest changes are load, change, save cycles through the manifest
// functions of the storage layer; the store keeps no copy. A missing file is
// an answer, never an error: presence is tested by reading the file's
// metadata. Every operation that takes a table name refuses a name that
// validate_table_name refuses, before touching the disk.
//
// Thread-safety: no shared state; manifest cycles of one table must not run
// at once (no locks).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/column_type.h"
#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "storage/metadata_codec.h"
#include "storage/table_manifest.h"
#include "storage/typed_column.h"

namespace quivra::db {

class EngineDatabase;

// Lower-cased (ASCII) column name -> declared type; a later declaration of
// the same lower-cased name wins.
using ColumnTypeMap = std::map<std::string, core::ColumnType, std::less<>>;

// ---------------------------------------------------------------- writers

// Saves the default manifest when "manifest.json" is missing; an existing
// one is neither read nor touched.
core::Status ensure_table_manifest(const Table& table);

// Replaces the declared columns wholesale (creating the manifest first). An
// empty list changes nothing and creates nothing.
core::Status set_table_column_types(const Table& table, const std::vector<storage::TypedColumn>& columns);

// Sets the type of the declared column whose name equals `column` ignoring
// ASCII case (its stored name kept), or appends the lower-cased name with
// the type (creating the manifest first).
core::Status set_column_type(const Table& table, std::string_view column, const core::ColumnTypeSpec& spec);

// Records the segment worker count, clamped to 32. Errors: "segment_workers
// must be >= 1" (before anything is read), "table {table} not found" without
// a manifest, load and save errors.
core::Status store_segment_workers(const Table& table, uint32_t workers);

// Sets the index mode "segment_only" (in the default manifest when none
// exists).
core::Status mark_table_segment_only(const Table& table);

// ------------------------------------------------------------------ reads

// The table's manifest, or none when "manifest.json" is missing; the load
// error when it exists and cannot be read. The name is not checked here.
core::Result<std::optional<storage::TableManifestFile>> load_manifest_if_present(std::string_view root,
                                                                                std::string_view table,
                                                                                core::FileSystem& fs);

// The declared columns as stored; empty when the manifest is missing or
// cannot be loaded (or the name is refused).
std::vector<storage::TypedColumn> read_column_types(const Table& table);

// The declared columns as a map (see ColumnTypeMap); empty as above.
ColumnTypeMap table_column_types(const EngineDatabase& db, std::string_view table);

// The declared columns (read_column_types) as the segment writer applies
// them, to check an add's metadata before anything is written.
storage::TypedValueCheck typed_value_check(const Table& table);

// The refusal of an add that holds `refused` (invalid argument): "value
// `{value}` of column {column} of table {table} does not parse as {type}",
// the type in SQL form, the value cut to 200 bytes ("..." after a cut); for
// two keys of one document naming the column, "column {column} of table
// {table} is given twice in one document, as `{key}` and `{key}`" (keys cut
// alike).
core::Status typed_value_refusal(std::string_view table, const storage::RefusedTypedValue& refused);

// The manifest's segment count, at least 4; 4 without a manifest.
core::Result<uint32_t> manifest_partition_count(const Table& table);

// The manifest's segment_workers clamped to 1..32 when set; otherwise (also
// without a manifest) available_parallelism_clamped().
core::Result<uint32_t> manifest_segment_workers(const Table& table);

// True when the manifest declares column types and a listed segment file
// that exists does not store them all under their declared types (it has the
// base schema, lacks a declared column, or stores one under another type).
core::Result<bool> segments_need_type_rewrite(const Table& table);

// Whether the manifest's index mode is "segment_only"; false without one.
core::Result<bool> table_is_segment_only(const Table& table);

// --------------------------------------------------- what is on disk

// Some segment listed in the manifest has its BM25 side file; false without
// a manifest.
core::Result<bool> table_has_segment_bm25(const Table& table);

// Some segment listed in the manifest has its ".vectors.bin" side file;
// false without a manifest.
core::Result<bool> table_has_segment_vectors(const Table& table);

// The table's "indexes" directory holds a partition graph file (a name
// "shard_" + digits + ".hnsw.bin"); false without the directory.
core::Result<bool> table_has_sharded_hnsw(const Table& table);

// The kinds among "bm25", "sparse", "vectors", "hnsw", "diskann" (table-level
// files) and "segment_bm25", "segment_vectors", "segment_hnsw" whose files
// exist, sorted by bytes.
core::Result<std::vector<std::string>> list_index_kinds_on_disk(const Table& table);

// The names of the root's directories (not symbolic links) whose name
// validate_table_name accepts and that hold "manifest.json" as a regular
// file, together with the materialized views, sorted by bytes, each once.
// Empty when the root does not exist. Errors: the file system's text.
core::Result<std::vector<std::string>> list_table_directories(std::string_view root, core::FileSystem& fs);

// Drops the view of that name when there is one (a table directory of the
// same name stays); otherwise removes root/<name> with everything in it when
// it is a directory holding "manifest.json". Anything else is success.
core::Status drop_table_files(std::string_view root, std::string_view name, core::FileSystem& fs);

// ------------------------------------------------------------------- texts

// DESCRIBE: "table: {}", "rows: {}", "vector_dim: {}" (or none), "segments:
// {}" and "segment_workers: {}" when given, "indexes: {}" (", "-joined, or
// none), then "column_types:" and one "  {name} {type}" line per column when
// there are any; joined by "\n" without a final one.
std::string render_describe_text(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                 std::optional<uint32_t> segments, std::optional<uint32_t> segment_workers,
                                 const std::vector<std::string>& index_kinds,
                                 const std::vector<storage::TypedColumn>& columns);

// SHOW CREATE TABLE: "CREATE TABLE {} ({}) USING {}", or without columns
// "CREATE TABLE {} USING {}".
std::string render_create_table_text(std::string_view table, const std::vector<storage::TypedColumn>& columns,
                                     std::string_view using_word);

// ALTER COLUMN TYPE: "ok: set column {} type {} on {}", then "; " and the
// summary when given, else " (run COMPACT TABLE {} FULL to rewrite
// segments)" when a rewrite is needed.
std::string render_alter_column_reply(std::string_view table, std::string_view column,
                                      const core::ColumnTypeSpec& spec, bool rewrite_needed,
                                      const std::optional<std::string>& compaction_summary);

}  // namespace quivra::db
