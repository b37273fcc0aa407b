/*
 * Keeps a table's settings in its manifest file and answers what the table holds on disk. The
 * writers mostly go through update_manifest, which creates the default manifest through
 * ensure_table_manifest, loads it, applies a change and saves it back. store_segment_workers
 * instead requires an existing manifest. The readers use load_manifest_if_present, so a missing
 * manifest gives a fixed answer (false, 4 partitions, no columns) and not an error. Each public
 * function that takes a Table checks the name with validate_table_name before it reads anything.
 * The render_ functions only format the values passed to them.
 */
#include "db/table_settings.h"

#include <algorithm>

#include "core/parallelism.h"
#include "core/unicode.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "db/engine_database.h"
#include "db/table_paths.h"
#include "db/view_files.h"

namespace quivra::db {
namespace {

// The least partition count manifest_partition_count reports, with or without a manifest.
constexpr uint32_t kMinPartitions = 4;

// Loads the manifest (saving the default one first when missing), applies
// `change` and saves it.
template <typename Change>
core::Status update_manifest(const Table& t, Change&& change) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  // The manifest is created first, so the load below finds a file even for a new table.
  RETURN_IF_ERROR(ensure_table_manifest(t));
  const std::string path = table_manifest_path(root, table);
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(path, fs));
  // If the change fails, the function returns before the save, and the file stays as it was
  // loaded.
  RETURN_IF_ERROR(change(manifest));
  return storage::save_table_manifest(manifest, path, fs);
}

// True when any listed segment has the side file `side_path` gives.
template <typename SidePath>
core::Result<bool> any_segment_has(std::string_view root, std::string_view table, core::FileSystem& fs,
                                   SidePath&& side_path) {
  // With no manifest there are no listed segments, so the answer is false. The loop stops at the
  // first segment whose side file exists.
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  if (!manifest) return false;
  for (const std::string& name : manifest->segments) {
    if (fs.exists(side_path(root, table, name))) return true;
  }
  return false;
}

}  // namespace

core::Result<std::optional<storage::TableManifestFile>> load_manifest_if_present(std::string_view root,
                                                                                std::string_view table,
                                                                                core::FileSystem& fs) {
  const std::string path = table_manifest_path(root, table);
  // Existence is tested first so that a missing file becomes an empty optional. A file that exists
  // but fails to load still returns its error.
  if (!fs.exists(path)) return std::optional<storage::TableManifestFile>();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(path, fs));
  return std::optional<storage::TableManifestFile>(std::move(manifest));
}

core::Status ensure_table_manifest(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string path = table_manifest_path(root, table);
  // An existing manifest is returned on without being read, even if it is unreadable.
  if (fs.exists(path)) return core::OkStatus();
  return storage::save_table_manifest(storage::TableManifestFile{}, path, fs);
}

core::Status set_table_column_types(const Table& t, const std::vector<storage::TypedColumn>& columns) {
  const std::string& table = t.name();
  RETURN_IF_ERROR(validate_table_name(table));
  // This returns before update_manifest, so an empty list does not create a manifest either.
  if (columns.empty()) return core::OkStatus();
  return update_manifest(t, [&](storage::TableManifestFile& m) { return storage::set_column_types(m, columns); });
}

core::Status set_column_type(const Table& t, std::string_view column, const core::ColumnTypeSpec& spec) {
  const std::string& table = t.name();
  RETURN_IF_ERROR(validate_table_name(table));
  return update_manifest(t, [&](storage::TableManifestFile& m) {
    // Matching ignores ASCII case. For column "Price" and a stored "PRICE", the type is replaced
    // and the name stays "PRICE". If no name matches, the column is appended as "price".
    const std::string lowered = core::ascii_lower(column);
    // The edit is made on a copy, and the whole list is then handed to set_column_types.
    std::vector<storage::TypedColumn> columns = m.column_types;
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const storage::TypedColumn& c) { return core::ascii_lower(c.name) == lowered; });
    if (it != columns.end()) {
      it->type = spec;
    } else {
      columns.push_back(storage::TypedColumn{lowered, spec});
    }
    return storage::set_column_types(m, std::move(columns));
  });
}

core::Status store_segment_workers(const Table& t, uint32_t workers) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  // Zero is refused before the manifest is looked up.
  if (workers == 0) return core::Status::invalid_argument("segment_workers must be >= 1");
  const std::string path = table_manifest_path(root, table);
  // Unlike the other writers, this one does not create a default manifest; a missing table is
  // reported as not found.
  if (!fs.exists(path)) return core::Status::not_found("table " + std::string(table) + " not found");
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(path, fs));
  // The stored count is the value after clamp_worker_threads, not the value asked for.
  manifest.segment_workers = core::clamp_worker_threads(workers);
  return storage::save_table_manifest(manifest, path, fs);
}

core::Status mark_table_segment_only(const Table& t) {
  const std::string& table = t.name();
  RETURN_IF_ERROR(validate_table_name(table));
  return update_manifest(t, [](storage::TableManifestFile& m) {
    m.index_mode = storage::SegmentIndexMode::SegmentOnly;
    return core::OkStatus();
  });
}

std::vector<storage::TypedColumn> read_column_types(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  // A refused name, a missing manifest and a load error all give an empty list here, never a
  // status.
  if (validate_table_name(table).is_error()) return {};
  auto manifest = load_manifest_if_present(root, table, fs);
  // manifest is a Result holding an optional, so ->has_value() tests the optional inside it.
  if (manifest.is_error() || !manifest->has_value()) return {};
  return (*manifest)->column_types;
}

ColumnTypeMap table_column_types(const EngineDatabase& db, std::string_view table) {
  ColumnTypeMap types;
  // Keys are lower-cased, and insert_or_assign lets a later entry win. Columns "A" and then "a"
  // leave one key "a" with the type of "a".
  for (const storage::TypedColumn& c : read_column_types(Table(db.root(), table, db.fs()))) {
    types.insert_or_assign(core::ascii_lower(c.name), c.type.column_type);
  }
  return types;
}

storage::TypedValueCheck typed_value_check(const Table& t) { return storage::TypedValueCheck(read_column_types(t)); }

core::Status typed_value_refusal(std::string_view table, const storage::RefusedTypedValue& refused) {
  constexpr size_t kShownValueBytes = 200;
  // Two keys mean the column was named twice in one document. Any other refusal is a value that
  // did not parse. Each shown text is cut to 200 bytes.
  if (refused.keys.size() == 2) {
    return core::Status::invalid_argument("column " + refused.column.name + " of table " + std::string(table) +
                                          " is given twice in one document, as `" +
                                          core::utf8_excerpt(refused.keys[0], kShownValueBytes) + "` and `" +
                                          core::utf8_excerpt(refused.keys[1], kShownValueBytes) + "`");
  }
  return core::Status::invalid_argument("value `" + core::utf8_excerpt(refused.value, kShownValueBytes) +
                                        "` of column " + refused.column.name + " of table " + std::string(table) +
                                        " does not parse as " + core::format_column_type_sql(refused.column.type));
}

core::Result<uint32_t> manifest_partition_count(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  if (!manifest) return kMinPartitions;
  const uint64_t segments = manifest->segments.size();
  // For example, 0 or 3 segments give 4, and 10 segments give 10. The upper bound keeps the cast
  // to 32 bits from wrapping.
  return static_cast<uint32_t>(std::clamp<uint64_t>(segments, kMinPartitions, UINT32_MAX));
}

core::Result<uint32_t> manifest_segment_workers(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  // segment_workers is optional in the manifest. When it is unset, or there is no manifest, the
  // machine's clamped parallelism is used instead.
  if (manifest && manifest->segment_workers) return core::clamp_worker_threads(*manifest->segment_workers);
  return core::available_parallelism_clamped();
}

core::Result<bool> segments_need_type_rewrite(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  // With no declared types, no segment file is opened.
  if (!manifest || manifest->column_types.empty()) return false;
  for (const std::string& name : manifest->segments) {
    const std::string path = segment_file_path(root, table, name);
    // A listed segment whose file is missing is skipped, not counted as a mismatch.
    if (!fs.exists(path)) continue;
    // The first mismatching segment answers true. An error while checking a segment stops the loop
    // and is returned.
    ASSIGN_OR_RETURN(const bool matches, storage::segment_matches_typed_columns(path, manifest->column_types, fs));
    if (!matches) return true;
  }
  return false;
}

core::Result<bool> table_is_segment_only(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  return manifest.has_value() && manifest->index_mode == storage::SegmentIndexMode::SegmentOnly;
}

core::Result<bool> table_has_segment_bm25(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  return any_segment_has(root, table, fs, segment_bm25_path);
}

core::Result<bool> table_has_segment_vectors(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  return any_segment_has(root, table, fs, segment_vectors_path);
}

core::Result<bool> table_has_sharded_hnsw(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  // Only file names in the directory are checked; the manifest is not read.
  const std::string dir = table_indexes_dir(root, table);
  if (!fs.exists(dir)) return false;
  ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list_dir(dir));
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return parse_partition_graph_file_name(n).has_value(); });
}

core::Result<std::vector<std::string>> list_index_kinds_on_disk(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  std::vector<std::string> kinds;
  // Table-level index kinds are detected only by whether their files exist.
  const std::pair<std::string, const char*> table_files[] = {
      {table_bm25_path(root, table), "bm25"},       {table_sparse_path(root, table), "sparse"},
      {table_vectors_path(root, table), "vectors"}, {table_hnsw_path(root, table), "hnsw"},
      {table_diskann_path(root, table), "diskann"},
  };
  for (const auto& [path, kind] : table_files) {
    if (fs.exists(path)) kinds.emplace_back(kind);
  }
  // Each of these checks validates the name again and reloads the manifest on its own.
  ASSIGN_OR_RETURN(bool segment_bm25, table_has_segment_bm25(t));
  ASSIGN_OR_RETURN(bool segment_vectors, table_has_segment_vectors(t));
  ASSIGN_OR_RETURN(bool sharded, table_has_sharded_hnsw(t));
  if (segment_bm25) kinds.emplace_back("segment_bm25");
  if (segment_vectors) kinds.emplace_back("segment_vectors");
  if (sharded) kinds.emplace_back("segment_hnsw");
  // Sorting gives a stable byte order for DESCRIBE. unique drops any kind added twice.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

core::Result<std::vector<std::string>> list_table_directories(std::string_view root, core::FileSystem& fs) {
  std::vector<std::string> names;
  // A database root that does not exist yet has no tables, and this is not an error.
  if (!fs.exists(std::string(root))) return names;
  ASSIGN_OR_RETURN(std::vector<std::string> entries,
                   fs.list_dir(std::string(root)).with_prefix("database " + std::string(root) + ": "));
  for (const std::string& entry : entries) {
    // Entries such as "catalog.json", "writer.lock" or "_x" fail the name rule and are skipped
    // silently.
    if (validate_table_name(entry).is_error()) continue;
    // lstat does not follow a symbolic link, so a link to a directory is skipped. An lstat error
    // stops the whole listing.
    ASSIGN_OR_RETURN(core::FileInfo info, fs.lstat(table_dir(root, entry)));
    if (!info.is_dir || info.is_symlink) continue;
    // A stat error on the manifest counts as no manifest, and the entry is left out instead of
    // failing the listing.
    auto manifest = fs.stat(table_manifest_path(root, entry));
    if (manifest.is_ok() && manifest->is_file) names.push_back(entry);
  }
  // Views are added before sorting and unique, so a name that is both a view and a table appears
  // once.
  ASSIGN_OR_RETURN(std::vector<std::string> views, list_materialized_views(root, fs));
  names.insert(names.end(), views.begin(), views.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

core::Status drop_table_files(std::string_view root, std::string_view name, core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(name));
  // A view of this name is dropped first, and a table directory with the same name is left in
  // place.
  if (materialized_view_exists(root, name, fs)) return drop_materialized_view(root, name, fs);
  const std::string dir = table_dir(root, name);
  auto info = fs.lstat(dir);
  // A failed lstat, a non-directory or a symbolic link all count as success with nothing removed.
  if (info.is_error() || !info->is_dir || info->is_symlink) return core::OkStatus();
  // A directory without "manifest.json" is not treated as a table, and it is kept.
  if (!fs.exists(table_manifest_path(root, name))) return core::OkStatus();
  return fs.remove_dir_all(dir);
}

std::string render_describe_text(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                 std::optional<uint32_t> segments, std::optional<uint32_t> segment_workers,
                                 const std::vector<std::string>& index_kinds,
                                 const std::vector<storage::TypedColumn>& columns) {
  std::string out = "table: " + std::string(table);
  out += "\nrows: " + std::to_string(rows);
  // A missing dimension prints "none", while missing segments and workers leave their lines out.
  out += "\nvector_dim: " + (vector_dim ? std::to_string(*vector_dim) : std::string("none"));
  if (segments) out += "\nsegments: " + std::to_string(*segments);
  if (segment_workers) out += "\nsegment_workers: " + std::to_string(*segment_workers);
  out += "\nindexes: ";
  if (index_kinds.empty()) {
    out += "none";
  } else {
    for (size_t i = 0; i < index_kinds.size(); ++i) {
      if (i > 0) out += ", ";
      out += index_kinds[i];
    }
  }
  if (!columns.empty()) {
    out += "\ncolumn_types:";
    for (const storage::TypedColumn& c : columns) out += "\n  " + c.name + " " + core::format_column_type_sql(c.type);
  }
  return out;
}

std::string render_create_table_text(std::string_view table, const std::vector<storage::TypedColumn>& columns,
                                     std::string_view using_word) {
  // With no columns and using_word "w", table t gives "CREATE TABLE t USING w". The trailing space
  // here is what separates the name from USING.
  std::string out = "CREATE TABLE " + std::string(table) + " ";
  if (!columns.empty()) {
    out += "(";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ", ";
      out += columns[i].name + " " + core::format_column_type_sql(columns[i].type);
    }
    out += ") ";
  }
  out += "USING " + std::string(using_word);
  return out;
}

std::string render_alter_column_reply(std::string_view table, std::string_view column,
                                      const core::ColumnTypeSpec& spec, bool rewrite_needed,
                                      const std::optional<std::string>& compaction_summary) {
  std::string out = "ok: set column " + std::string(column) + " type " + core::format_column_type_sql(spec) +
                    " on " + std::string(table);
  // When a compaction summary is given, the rewrite hint is left out even if rewrite_needed is
  // true.
  if (compaction_summary) {
    out += "; " + *compaction_summary;
  } else if (rewrite_needed) {
    out += " (run COMPACT TABLE " + std::string(table) + " FULL to rewrite segments)";
  }
  return out;
}

}  // namespace quivra::db
