/*
 * Applies CREATE TABLE and CREATE INDEX statements to an in-memory TableCatalog and keeps it as
 * catalog.json, a JSON array of table manifests. Each manifest is read and written through record
 * descriptors built from small codecs (string, bool, u32, optional u32, list, enumeration) that
 * share one set of error texts, each blaming the first byte of the offending value. load_catalog
 * reads the file, checks UTF-8, parses the array and inserts each manifest; a missing file yields
 * a fresh catalog. save_catalog writes only when the file on disk loads or is absent, replacing it
 * with pretty JSON sorted by table name.
 */
#include "sql/catalog.h"

#include <algorithm>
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
  // Exact, case-sensitive matches; apply_create_table upper-cases the USING word first, so
  // "hybrid" arrives here as "HYBRID".
  if (word == "TEXT") return IndexMode::Text;
  if (word == "HYBRID") return IndexMode::Hybrid;
  if (word == "VECTOR") return IndexMode::Vector;
  return std::nullopt;
}

// Float columns share the Int kind; every column type other than Int, Float, Uuid and Vector falls
// to the Text kind.
ColumnKind kind_for(ColumnType type) {
  switch (type) {
    case ColumnType::Int:
    case ColumnType::Float: return ColumnKind::Int;
    case ColumnType::Uuid: return ColumnKind::Uuid;
    case ColumnType::Vector: return ColumnKind::Vector;
    default: return ColumnKind::Text;
  }
}

// Fails before touching the catalog when the USING word names no mode. Each column's kind follows
// from its parsed type; the dimension stays unset, sparse search is always on, and graph is on
// when any column's type text, ASCII upper-cased, contains GRAPH (a type written "graph_ref"
// counts).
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
  // A CREATE INDEX on a table the catalog lacks is accepted and changes nothing.
  if (found == nullptr) return Status();
  // Edits a copy and inserts it only at the end, so an unsupported method leaves the catalog as it
  // was.
  TableManifest m = *found;
  const std::string method = core::to_upper_full(s.method);
  // Each branch sets only its own flags: the vector words leave sparse_enabled and graph_enabled
  // as they were, and DISKANN turns graph on without touching sparse.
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

// ---- The file's records ----
//
// The catalog's own error texts: a value of the wrong JSON type is blamed at
// its first byte with "expected ...", enumerations are named by their type.

Status error_at(const JsonValue& v, std::string_view message) {
  // A corruption status whose text places `message` at the value's first byte, through core's
  // json_error_text.
  return Status::corruption(core::json_error_text(message, v.start()));
}

struct CatalogString {
  static void write(core::JsonWriter& w, std::string_view value) { w.string_value(value); }
  static Status read(const JsonValue& v, std::string& out) {
    if (!v.is_string()) return error_at(v, "expected a string");
    out = v.string_value();
    return Status();
  }
};

struct CatalogBool {
  static void write(core::JsonWriter& w, bool value) { w.bool_value(value); }
  static Status read(const JsonValue& v, bool& out) {
    if (!v.is_bool()) return error_at(v, "expected true or false");
    out = v.bool_value();
    return Status();
  }
};

struct CatalogU32 {
  static void write(core::JsonWriter& w, uint32_t value) { w.u64_value(value); }
  static Status read(const JsonValue& v, uint32_t& out) {
    // Takes only values is_u64 accepts and at most 4294967295; 4294967296 is rejected rather than
    // cut to 32 bits.
    if (!v.is_u64() || v.u64_value() > std::numeric_limits<uint32_t>::max()) {
      return error_at(v, "expected an unsigned 32-bit integer");
    }
    out = static_cast<uint32_t>(v.u64_value());
    return Status();
  }
};

// A number or null.
struct CatalogOptionalU32 {
  static void write(core::JsonWriter& w, const std::optional<uint32_t>& value) { w.u64_or_null_value(value); }
  static Status read(const JsonValue& v, std::optional<uint32_t>& out) {
    // JSON null clears the field; any other value must pass the u32 check.
    if (v.is_null()) {
      out.reset();
      return Status();
    }
    uint32_t value = 0;
    RETURN_IF_ERROR(CatalogU32::read(v, value));
    out = value;
    return Status();
  }
};

template <typename C>
struct CatalogList {
  template <typename T>
  static void write(core::JsonWriter& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& v : values) C::write(w, v);
    w.end_array();
  }
  template <typename T>
  static Status read(const JsonValue& v, std::vector<T>& out) {
    if (!v.is_array()) return error_at(v, "expected an array");
    // The list is rebuilt from scratch; the first element that fails stops the read with that
    // element's own error.
    out.clear();
    for (const JsonValue& element : v.elements()) {
      T item{};
      RETURN_IF_ERROR(C::read(element, item));
      out.push_back(std::move(item));
    }
    return Status();
  }
};

// An enumeration by the name that core's name table gives it: its name as a
// string, or an object whose single key is its name and whose value is null.
template <typename E, std::string_view (*Name)(E), std::optional<E> (*FromName)(std::string_view),
          const std::string_view& TypeName>
struct CatalogEnum {
  static void write(core::JsonWriter& w, E value) { w.string_value(Name(value)); }
  // Both spellings go through FromName, so a name the table does not know fails either way, with
  // the enumeration named by TypeName. An object with two keys, or whose one value is not null, is
  // rejected before any lookup.
  static Status read(const JsonValue& v, E& out) {
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.string_value();
    } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
      name = &v.members()[0].key;
    } else {
      return error_at(v, "expected " + std::string(TypeName) + " as a name or an object of one name");
    }
    std::optional<E> value = FromName(*name);
    if (!value) return error_at(v, "unknown " + std::string(TypeName) + " \"" + *name + "\"");
    out = *value;
    return Status();
  }
};

// TypeName is bound by reference as a template argument, so these names are kept at namespace
// scope.
constexpr std::string_view kColumnKindType = "ColumnKind";
constexpr std::string_view kColumnTypeType = "ColumnType";
constexpr std::string_view kIndexModeType = "IndexMode";
using ColumnKindCodec =
    CatalogEnum<ColumnKind, core::column_kind_name, core::column_kind_from_name, kColumnKindType>;
using ColumnTypeCodec =
    CatalogEnum<ColumnType, core::column_type_name, core::column_type_from_name, kColumnTypeType>;
using IndexModeCodec = CatalogEnum<IndexMode, core::index_mode_name, core::index_mode_from_name, kIndexModeType>;

// The catalog's own wording of record shape errors.
Status record_not_a_record(const JsonValue& v, const core::RecordShape& shape) {
  return error_at(v, "expected " + std::string(shape.name) + " as an object or an array");
}

// Worked example: for a shape with array_length 3 and required 2, an array of 5 elements reads
// "... array has 5 elements, expected 2 to 3"; when required equals the length, just "expected 3".
Status record_wrong_length(const JsonValue& v, const core::RecordShape& shape) {
  std::string expected = std::to_string(shape.array_length());
  if (shape.required < shape.array_length()) expected = std::to_string(shape.required) + " to " + expected;
  return error_at(v, std::string(shape.name) + " array has " + std::to_string(v.elements().size()) +
                         " elements, expected " + expected);
}

// Blamed at json_position_before of the record's end, where the missing key could have been
// written, not at the record's start.
Status record_missing_field(const JsonValue& record, std::string_view key) {
  return Status::corruption(core::json_error_text("missing field \"" + std::string(key) + "\"",
                                                  core::json_position_before(record.end())));
}

// Each record below carries this wording, so core's record reader reports shape errors in the
// catalog's terms.
constexpr core::RecordWording kCatalogWording{record_not_a_record, record_wrong_length, record_missing_field};

using core::json_field;
using core::JsonFieldUse;
using core::JsonRecord;
template <const auto& Record>
using Nested = core::json_codec::Nested<Record>;

// Of a column's fields only column_type is marked optional.
const JsonRecord<ColumnDef> kColumnDef{"ColumnDef",
                                       {
                                           json_field<&ColumnDef::name, CatalogString>("name"),
                                           json_field<&ColumnDef::kind, ColumnKindCodec>("kind"),
                                           json_field<&ColumnDef::column_type, ColumnTypeCodec>(
                                               "column_type", JsonFieldUse::Optional),
                                       },
                                       &kCatalogWording};

const JsonRecord<Schema> kSchema{"Schema",
                                 {json_field<&Schema::columns, CatalogList<Nested<kColumnDef>>>("columns")},
                                 &kCatalogWording};

const JsonRecord<CompressionConfig> kCompression{
    "CompressionConfig",
    {
        json_field<&CompressionConfig::enabled, CatalogBool>("enabled"),
        json_field<&CompressionConfig::block_size, CatalogU32>("block_size"),
    },
    &kCatalogWording};

// vector_dim may be left out of the object form, not the array form.
const JsonRecord<TableManifest> kTableManifest{
    "TableManifest",
    {
        json_field<&TableManifest::name, CatalogString>("name"),
        json_field<&TableManifest::schema, Nested<kSchema>>("schema"),
        json_field<&TableManifest::index_mode, IndexModeCodec>("index_mode"),
        json_field<&TableManifest::vector_dim, CatalogOptionalU32>("vector_dim", JsonFieldUse::ObjectOptional),
        json_field<&TableManifest::sparse_enabled, CatalogBool>("sparse_enabled"),
        json_field<&TableManifest::graph_enabled, CatalogBool>("graph_enabled"),
        json_field<&TableManifest::compression, Nested<kCompression>>("compression"),
        json_field<&TableManifest::segments, CatalogList<CatalogU32>>("segments"),
    },
    &kCatalogWording};

// Examples: "" gives "catalog.json", "db/" gives "db/catalog.json", and "db" gives
// "db/catalog.json"; the separator is added only when missing.
std::string catalog_path(const std::string& dir) {
  if (dir.empty()) return std::string(kCatalogFile);
  if (dir.back() == '/') return dir + std::string(kCatalogFile);
  return dir + "/" + std::string(kCatalogFile);
}

// The catalog of the file at `path`, which exists.
Result<TableCatalog> read_catalog_file(core::FileSystem& fs, const std::string& path) {
  // Read errors, not-found included, are returned as they are; load_catalog and save_catalog each
  // tell the not-found case apart.
  ASSIGN_OR_RETURN(std::string text, fs.read_file(path));
  // Checked before parsing, so a file with ill-formed bytes fails with this one text instead of a
  // parser error.
  if (!core::is_valid_utf8(text)) return Status::corruption("catalog file is not valid UTF-8");
  ASSIGN_OR_RETURN(std::vector<TableManifest> manifests, parse_catalog_json(text));
  TableCatalog catalog = core::init_table_catalog();
  for (TableManifest& m : manifests) insert_catalog_table(catalog, std::move(m));
  return catalog;
}

}  // namespace

// Only CREATE TABLE and CREATE INDEX act; other statements are skipped. The first failing
// statement stops the loop, and changes from the statements before it stay in the catalog.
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
  // Pointers into the catalog avoid copying manifests; sorting by name makes the text independent
  // of the catalog's iteration order, so the same catalog always writes the same text.
  std::vector<const TableManifest*> manifests;
  for (const auto& entry : iter_catalog_tables(catalog)) manifests.push_back(&entry.second);
  std::sort(manifests.begin(), manifests.end(),
            [](const TableManifest* a, const TableManifest* b) { return a->name < b->name; });
  core::JsonWriter w(core::JsonStyle::Pretty);
  w.begin_array();
  for (const TableManifest* m : manifests) core::write_json_record(w, kTableManifest, *m);
  w.end_array();
  return w.take();
}

Result<std::vector<TableManifest>> parse_catalog_json(std::string_view text) {
  ASSIGN_OR_RETURN(JsonValue root, core::parse_json(text));
  // The top level must be an array; each element is read as a whole TableManifest, and the first
  // bad element fails the parse with no manifests returned.
  if (!root.is_array()) return error_at(root, "expected an array of tables");
  std::vector<TableManifest> manifests;
  for (const JsonValue& element : root.elements()) {
    ASSIGN_OR_RETURN(TableManifest m, core::read_json_record(element, kTableManifest));
    manifests.push_back(std::move(m));
  }
  return manifests;
}

Result<TableCatalog> load_catalog(core::FileSystem& fs, const std::string& dir) {
  Result<TableCatalog> catalog = read_catalog_file(fs, catalog_path(dir));
  // Only a missing file gives an empty catalog; a corrupt or unreadable one returns its error.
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
  // An existing file that cannot be read, is not UTF-8 or does not parse stops the save with that
  // error prefixed, so this save never replaces it.
  if (on_disk.is_error() && !on_disk.is_not_found()) {
    return on_disk.status().with_prefix("refusing to replace catalog.json that cannot be loaded: ");
  }
  // The new text goes to core::replace_file with the temporary sibling from with_extension(path,
  // "json.tmp").
  return core::replace_file(fs, path, catalog_to_json(catalog), core::with_extension(path, "json.tmp"));
}

Status save_catalog(const std::string& dir, const TableCatalog& catalog) {
  return save_catalog(core::default_file_system(), dir, catalog);
}

}  // namespace quivra::sql
