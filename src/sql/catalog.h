// The table catalog of a database: the CREATE TABLE and CREATE INDEX
// statements applied to a core::TableCatalog, and its file "catalog.json" in
// the database directory.
//
// File format: one JSON array with one object per table, pretty-printed with
// a two-space indent and no line break at the end ("[]" for an empty
// catalog). Each table object has exactly the keys "name", "schema"
// {"columns": [{"name", "kind", "column_type"}]}, "index_mode", "vector_dim"
// (a number or null), "sparse_enabled", "graph_enabled", "compression"
// {"enabled", "block_size"} and "segments" (array of numbers), in this order;
// enumerations are written by their names ("Hybrid", "Text", "vector", ...).
// Tables are written in ascending byte order of their names; readers must not
// depend on the order.
//
// The reader accepts more: each record as an object (keys in any order,
// unknown keys skipped, a key given twice refused) or as an array of its
// field values in declared order; "vector_dim" may be missing, and so may a
// column's "column_type" ("text"); an enumeration as its name or as an object
// whose single key is its name and whose value is null. Of two tables with one
// name the later wins.
//
// Thread-safety: the functions share no state; a catalog and a directory must
// not be used by two calls at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/schema.h"
#include "core/status.h"
#include "sql/statement.h"

namespace quivra::sql {

// Applies the CreateTable and CreateIndex statements of `statements`, in
// order; every other statement is passed over. The first error ends the walk
// and leaves the changes of the statements before it in place:
//   "unsupported CREATE TABLE USING {}" (the word upper-cased; TEXT, HYBRID
//   and VECTOR are supported),
//   "unsupported CREATE INDEX USING {}" (only for a catalogued table; ANN,
//   IVF, HNSW, DENSE, VECTOR, BM25, TEXT, SPARSE, SPLADE, SEISMIC, HYBRID and
//   DISKANN are supported).
// A CreateTable inserts or replaces the manifest under catalog_key(); a
// CreateIndex of a table that is not catalogued changes nothing.
core::Status apply_ddl_to_catalog(core::TableCatalog& catalog, const std::vector<SqlStatement>& statements);

// The text of "catalog.json" for `catalog`.
std::string catalog_to_json(const core::TableCatalog& catalog);

// The manifests of a "catalog.json" text, in file order, or the JSON reader's
// or record decoder's error text ("{message} at line {L} column {C}").
core::Result<std::vector<core::TableManifest>> parse_catalog_json(std::string_view text);

// Reads "catalog.json" from the directory `dir`. A missing file gives an empty
// catalog; a file that exists but cannot be read, is not UTF-8 or does not
// parse is an error (its text without a prefix).
core::Result<core::TableCatalog> load_catalog(core::FileSystem& fs, const std::string& dir);
core::Result<core::TableCatalog> load_catalog(const std::string& dir);

// Replaces "catalog.json" in `dir` with the text of `catalog`, through the
// temporary sibling "catalog.json.tmp", synced, renamed and the directory
// synced (core::replace_file). A "catalog.json" that exists but cannot be read
// or parsed is never replaced: such a catalog failed to load, and the save
// answers "refusing to replace catalog.json that cannot be loaded: {error}".
// Other failures answer the file system's error text. The catalog is only
// read.
core::Status save_catalog(core::FileSystem& fs, const std::string& dir, const core::TableCatalog& catalog);
core::Status save_catalog(const std::string& dir, const core::TableCatalog& catalog);

}  // namespace quivra::sql
