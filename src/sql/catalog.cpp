#include "sql/catalog.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "core/column_type.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode.h"

namespace quivra::sql {

namespace {

using core::ColumnDef;
using core::ColumnKind;
using core::ColumnType;
using core::CompressionConfig;
using core::Error;
using core::IndexMode;
using core::JsonValue;
using core::Result;
using core::Schema;
using core::Status;
using core::TableCatalog;
using core::TableManifest;

constexpr std::string_view kCatalogFile = "catalog.json";

// ---- DDL ----

std::optional<IndexMode> table_mode_for(std::string_view word) {
  if (word == "TEXT") return IndexMode::Text;
  if (word == "HYBRID") return IndexMode::Hybrid;
  if (word == "VECTOR") return IndexMode::Vector;
  return std::nullopt;
}

ColumnKind kind_for(ColumnType type) {
  switch (type) {
    case ColumnType::Int:
    case ColumnType::Float: return ColumnKind::Int;
    case ColumnType::Uuid: return ColumnKind::Uuid;
    case ColumnType::Vector: return ColumnKind::Vector;
    default: return ColumnKind::Text;
  }
}

Status apply_create_table(TableCatalog& catalog, const CreateTable& s) {
  const std::string using_word = core::to_upper_full(s.using_word);
  std::optional<IndexMode> mode = table_mode_for(using_word);
  if (!mode) return Status::invalid_argument("unsupported CREATE TABLE USING " + using_word);
  TableManifest m;
  m.name = catalog_key(s);
  for (const ColumnSpec& spec : s.columns) {
    ColumnDef column;
    column.name = spec.name;
    column.column_type = core::parse_sql_column_type(spec.type_text);
    column.kind = kind_for(column.column_type);
    m.schema.columns.push_back(std::move(column));
  }
  m.index_mode = *mode;
  m.vector_dim = std::nullopt;
  m.sparse_enabled = true;
  m.graph_enabled = std::any_of(s.columns.begin(), s.columns.end(), [](const ColumnSpec& spec) {
    return core::ascii_upper(spec.type_text).find("GRAPH") != std::string::npos;
  });
  m.compression = CompressionConfig{false, 0};
  insert_catalog_table(catalog, std::move(m));
  return Status();
}

Status apply_create_index(TableCatalog& catalog, const CreateIndex& s) {
  const TableManifest* found = find_catalog_table(catalog, s.table);
  if (found == nullptr) return Status();
  TableManifest m = *found;
  const std::string method = core::to_upper_full(s.method);
  if (method == "ANN" || method == "IVF" || method == "HNSW" || method == "DENSE" || method == "VECTOR") {
    m.index_mode = IndexMode::Vector;
  } else if (method == "BM25" || method == "TEXT" || method == "SPARSE" || method == "SPLADE" ||
             method == "SEISMIC") {
    m.index_mode = IndexMode::Text;
    m.sparse_enabled = true;
  } else if (method == "HYBRID") {
    m.index_mode = IndexMode::Hybrid;
    m.sparse_enabled = true;
  } else if (method == "DISKANN") {
    m.index_mode = IndexMode::Vector;
    m.graph_enabled = true;
  } else {
    return Status::invalid_argument("unsupported CREATE INDEX USING " + method);
  }
  insert_catalog_table(catalog, std::move(m));
  return Status();
}

// ---- Reading ----

Status error_at(const JsonValue& v, std::string_view message) {
  return Status::corruption(core::json_error_text(message, v.start()));
}

Status read_string(const JsonValue& v, std::string& out) {
  if (!v.is_string()) return error_at(v, "expected a string");
  out = v.string_value();
  return Status();
}

Status read_bool(const JsonValue& v, bool& out) {
  if (!v.is_bool()) return error_at(v, "expected true or false");
  out = v.bool_value();
  return Status();
}

Status read_u32(const JsonValue& v, uint32_t& out) {
  if (!v.is_u64() || v.u64_value() > std::numeric_limits<uint32_t>::max()) {
    return error_at(v, "expected an unsigned 32-bit integer");
  }
  out = static_cast<uint32_t>(v.u64_value());
  return Status();
}

Status read_optional_u32(const JsonValue& v, std::optional<uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return Status();
  }
  uint32_t value = 0;
  RETURN_IF_ERROR(read_u32(v, value));
  out = value;
  return Status();
}

// An enumeration: its name as a string, or an object whose single key is its
// name and whose value is null.
template <typename E>
Status read_enum(const JsonValue& v, std::string_view type_name,
                 std::optional<E> (*from_name)(std::string_view), E& out) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.string_value();
  } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
    name = &v.members()[0].key;
  } else {
    return error_at(v, "expected " + std::string(type_name) + " as a name or an object of one name");
  }
  std::optional<E> value = from_name(*name);
  if (!value) return error_at(v, "unknown " + std::string(type_name) + " \"" + *name + "\"");
  out = *value;
  return Status();
}

template <typename T>
Status read_list(const JsonValue& v, std::vector<T>& out,
                 const std::function<Status(const JsonValue&, T&)>& read) {
  if (!v.is_array()) return error_at(v, "expected an array");
  out.clear();
  for (const JsonValue& element : v.elements()) {
    T item{};
    RETURN_IF_ERROR(read(element, item));
    out.push_back(std::move(item));
  }
  return Status();
}

// The catalog's own wording of record shape errors.
Status record_not_a_record(const JsonValue& v, const core::RecordShape& shape) {
  return error_at(v, "expected " + std::string(shape.name) + " as an object or an array");
}

Status record_wrong_length(const JsonValue& v, const core::RecordShape& shape) {
  std::string expected = std::to_string(shape.keys.size());
  if (shape.required < shape.keys.size()) expected = std::to_string(shape.required) + " to " + expected;
  return error_at(v, std::string(shape.name) + " array has " + std::to_string(v.elements().size()) +
                         " elements, expected " + expected);
}

Status record_missing_field(const JsonValue& record, std::string_view key) {
  return Status::corruption(core::json_error_text("missing field \"" + std::string(key) + "\"",
                                                  core::json_position_before(record.end())));
}

constexpr core::RecordWording kCatalogWording{record_not_a_record, record_wrong_length, record_missing_field};

// A record as an object of its fields or as an array of its field values in
// key order; `read(i, value)` reads field i.
Status read_record(const JsonValue& v, const core::RecordShape& shape,
                   const std::function<Status(size_t, const JsonValue&)>& read) {
  return core::decode_record(v, shape, kCatalogWording, read);
}

Status read_column(const JsonValue& v, ColumnDef& c) {
  c = ColumnDef{};
  return read_record(v, {"ColumnDef", {"name", "kind", "column_type"}, 2}, [&](size_t i, const JsonValue& x) {
    switch (i) {
      case 0:
        return read_string(x, c.name);
      case 1:
        return read_enum<ColumnKind>(x, "ColumnKind", core::column_kind_from_name, c.kind);
      default:
        return read_enum<ColumnType>(x, "ColumnType", core::column_type_from_name, c.column_type);
    }
  });
}

Status read_schema(const JsonValue& v, Schema& s) {
  return read_record(v, {"Schema", {"columns"}, 1}, [&](size_t, const JsonValue& x) {
    return read_list<ColumnDef>(x, s.columns, read_column);
  });
}

Status read_compression(const JsonValue& v, CompressionConfig& c) {
  return read_record(v, {"CompressionConfig", {"enabled", "block_size"}, 2}, [&](size_t i, const JsonValue& x) {
    return i == 0 ? read_bool(x, c.enabled) : read_u32(x, c.block_size);
  });
}

// vector_dim (field 3) may be left out of the object form, not the array form.
const core::RecordShape kManifestShape{"TableManifest",
                                       {"name", "schema", "index_mode", "vector_dim", "sparse_enabled",
                                        "graph_enabled", "compression", "segments"},
                                       8,
                                       {3}};

Status read_manifest(const JsonValue& v, TableManifest& m) {
  m = TableManifest{};
  return read_record(v, kManifestShape, [&](size_t i, const JsonValue& x) {
    switch (i) {
      case 0:
        return read_string(x, m.name);
      case 1:
        return read_schema(x, m.schema);
      case 2:
        return read_enum<IndexMode>(x, "IndexMode", core::index_mode_from_name, m.index_mode);
      case 3:
        return read_optional_u32(x, m.vector_dim);
      case 4:
        return read_bool(x, m.sparse_enabled);
      case 5:
        return read_bool(x, m.graph_enabled);
      case 6:
        return read_compression(x, m.compression);
      default:
        return read_list<uint32_t>(x, m.segments, read_u32);
    }
  });
}

// ---- Writing ----

void write_manifest(core::JsonWriter& w, const TableManifest& m) {
  w.begin_object();
  w.key("name");
  w.string_value(m.name);
  w.key("schema");
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const ColumnDef& c : m.schema.columns) {
    w.begin_object();
    w.key("name");
    w.string_value(c.name);
    w.key("kind");
    w.string_value(core::column_kind_name(c.kind));
    w.key("column_type");
    w.string_value(core::column_type_name(c.column_type));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("index_mode");
  w.string_value(core::index_mode_name(m.index_mode));
  w.key("vector_dim");
  w.u64_or_null_value(m.vector_dim);
  w.key("sparse_enabled");
  w.bool_value(m.sparse_enabled);
  w.key("graph_enabled");
  w.bool_value(m.graph_enabled);
  w.key("compression");
  core::write_compression_config_json(w, m.compression);
  w.key("segments");
  w.begin_array();
  for (uint32_t segment : m.segments) w.u64_value(segment);
  w.end_array();
  w.end_object();
}

std::string catalog_path(const std::string& dir) {
  if (dir.empty()) return std::string(kCatalogFile);
  if (dir.back() == '/') return dir + std::string(kCatalogFile);
  return dir + "/" + std::string(kCatalogFile);
}

// The catalog of the file at `path`, which exists.
Result<TableCatalog> read_catalog_file(core::FileSystem& fs, const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fs.read_file(path));
  if (!core::is_valid_utf8(text)) return Status::corruption("catalog file is not valid UTF-8");
  ASSIGN_OR_RETURN(std::vector<TableManifest> manifests, parse_catalog_json(text));
  TableCatalog catalog = core::init_table_catalog();
  for (TableManifest& m : manifests) insert_catalog_table(catalog, std::move(m));
  return catalog;
}

}  // namespace

Status apply_ddl_to_catalog(TableCatalog& catalog, const std::vector<SqlStatement>& statements) {
  for (const SqlStatement& statement : statements) {
    if (const auto* create = std::get_if<CreateTable>(&statement)) {
      RETURN_IF_ERROR(apply_create_table(catalog, *create));
    } else if (const auto* index = std::get_if<CreateIndex>(&statement)) {
      RETURN_IF_ERROR(apply_create_index(catalog, *index));
    }
  }
  return Status();
}

std::string catalog_to_json(const TableCatalog& catalog) {
  std::vector<const TableManifest*> manifests;
  for (const auto& entry : iter_catalog_tables(catalog)) manifests.push_back(&entry.second);
  std::sort(manifests.begin(), manifests.end(),
            [](const TableManifest* a, const TableManifest* b) { return a->name < b->name; });
  core::JsonWriter w(core::JsonStyle::Pretty);
  w.begin_array();
  for (const TableManifest* m : manifests) write_manifest(w, *m);
  w.end_array();
  return w.take();
}

Result<std::vector<TableManifest>> parse_catalog_json(std::string_view text) {
  ASSIGN_OR_RETURN(JsonValue root, core::parse_json(text));
  if (!root.is_array()) return error_at(root, "expected an array of tables");
  std::vector<TableManifest> manifests;
  for (const JsonValue& element : root.elements()) {
    TableManifest m;
    RETURN_IF_ERROR(read_manifest(element, m));
    manifests.push_back(std::move(m));
  }
  return manifests;
}

Result<TableCatalog> load_catalog(core::FileSystem& fs, const std::string& dir) {
  Result<TableCatalog> catalog = read_catalog_file(fs, catalog_path(dir));
  if (catalog.is_not_found()) return core::init_table_catalog();
  return catalog;
}

Result<TableCatalog> load_catalog(const std::string& dir) {
  return load_catalog(core::default_file_system(), dir);
}

Status save_catalog(core::FileSystem& fs, const std::string& dir, const TableCatalog& catalog) {
  const std::string path = catalog_path(dir);
  // A missing file has nothing to lose.
  Result<TableCatalog> on_disk = read_catalog_file(fs, path);
  if (on_disk.is_error() && !on_disk.is_not_found()) {
    return on_disk.status().with_prefix("refusing to replace catalog.json that cannot be loaded: ");
  }
  return core::replace_file(fs, path, catalog_to_json(catalog), core::with_extension(path, "json.tmp"));
}

Status save_catalog(const std::string& dir, const TableCatalog& catalog) {
  return save_catalog(core::default_file_system(), dir, catalog);
}

}  // namespace quivra::sql
