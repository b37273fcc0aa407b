// Column types of typed metadata fields, their two text forms (the storage
// form kept in table manifests, "vector:768", and the display form,
// "vector(768)"), the parsers of SQL type names, and the catalog's column kind
// and table index mode.
//
// Thread-safety: pure functions over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivra::core {

// Serialised by name (the lower-case names below) everywhere.
enum class ColumnType : uint8_t {
  Text = 0,  // the default
  Int = 1,
  Float = 2,
  Bool = 3,
  Date = 4,
  Timestamp = 5,
  Json = 6,
  Uuid = 7,
  Vector = 8,
};

// "text", "int", "float", "bool", "date", "timestamp", "json", "uuid", "vector".
std::string_view column_type_name(ColumnType type);
// The inverse of column_type_name (exact, case-sensitive), or none.
std::optional<ColumnType> column_type_from_name(std::string_view name);

// A column type with its vector dimension (present only for vector).
struct ColumnTypeSpec {
  ColumnType column_type = ColumnType::Text;
  std::optional<uint32_t> vector_dim;
  friend bool operator==(const ColumnTypeSpec&, const ColumnTypeSpec&) = default;
};

// Kind of a catalog column; serialised by the names "Uuid", "Text", "Int",
// "Vector", "Graph".
enum class ColumnKind : uint8_t { Uuid = 0, Text = 1, Int = 2, Vector = 3, Graph = 4 };
std::string_view column_kind_name(ColumnKind kind);
std::optional<ColumnKind> column_kind_from_name(std::string_view name);

// Index mode of a catalog table; serialised by the names "Text", "Hybrid",
// "Vector".
enum class IndexMode : uint8_t { Text = 0, Hybrid = 1, Vector = 2 };
std::string_view index_mode_name(IndexMode mode);
std::optional<IndexMode> index_mode_from_name(std::string_view name);

// The type named by an SQL type name (INT, BIGINT, DOUBLE, DECIMAL(10,2),
// TIMESTAMP, VECTOR(8), ...). The text is trimmed and cut before its first
// "("; unknown names, the empty one included, give text. Never carries a
// dimension.
ColumnType column_type_from_sql_name(std::string_view text);
// The same; the entry point of the SQL parser.
ColumnType parse_sql_column_type(std::string_view text);

// A user-written type: anything whose first six letters are VECTOR (any case)
// is a vector, with the dimension from "[N]" or "(N)" when valid; everything
// else as column_type_from_sql_name.
ColumnTypeSpec parse_column_type_spec(std::string_view text);

// The storage form: the type's name, "vector:N" for a vector with dimension.
std::string format_column_type_storage(const ColumnTypeSpec& spec);
// Reads the storage form (also SQL names in any case as a fallback).
ColumnTypeSpec parse_stored_column_type(std::string_view text);

// The display form: as storage, but "vector(N)" for a vector with dimension.
std::string format_column_type_sql(const ColumnTypeSpec& spec);

}  // namespace quivra::core
