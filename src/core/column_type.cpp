/*
 * Maps column types, catalog kinds and index modes to and from their names, and parses the SQL,
 * user-written and storage text forms of a column type. Name lookups go by position: each name
 * table lists its enum's values in order, so a table index is the enum value. Unknown SQL names
 * fall to text, parse_column_type_spec adds the vector dimension on top, and
 * parse_stored_column_type reads the storage form first and hands anything else to
 * parse_column_type_spec.
 */
#include "core/column_type.h"

#include <array>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::core {

namespace {

// Position i holds the name of ColumnType value i; reordering either the table or the enum breaks
// lookup in both directions.
constexpr std::array<std::string_view, 9> kTypeNames = {
    "text", "int", "float", "bool", "date", "timestamp", "json", "uuid", "vector"};
constexpr std::array<std::string_view, 5> kKindNames = {"Uuid", "Text", "Int", "Vector", "Graph"};
constexpr std::array<std::string_view, 3> kModeNames = {"Text", "Hybrid", "Vector"};

// A linear scan with exact, case-sensitive comparison: "Int" finds nothing in kTypeNames.
template <typename E, size_t N>
std::optional<E> from_names(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Compares only the first six characters, with ASCII letters folded to upper case, so "vector[8]",
// "Vector" and "vectorize" all qualify.
bool starts_with_vector_ci(std::string_view t) {
  static constexpr std::string_view kVector = "VECTOR";
  if (t.size() < kVector.size()) return false;
  for (size_t i = 0; i < kVector.size(); ++i) {
    char c = t[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kVector[i]) return false;
  }
  return true;
}

// Leading White_Space removed.
std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  // Rebuilds the view from the trimmed start to the end of the original text, so trailing white
  // space stays; this relies on trimmed pointing into text.
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::string_view column_type_name(ColumnType type) { return kTypeNames[static_cast<size_t>(type)]; }
std::optional<ColumnType> column_type_from_name(std::string_view name) {
  return from_names<ColumnType>(kTypeNames, name);
}
std::string_view column_kind_name(ColumnKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::optional<ColumnKind> column_kind_from_name(std::string_view name) {
  return from_names<ColumnKind>(kKindNames, name);
}
std::string_view index_mode_name(IndexMode mode) { return kModeNames[static_cast<size_t>(mode)]; }
std::optional<IndexMode> index_mode_from_name(std::string_view name) {
  return from_names<IndexMode>(kModeNames, name);
}

ColumnType column_type_from_sql_name(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // "DECIMAL(10,2)" becomes "DECIMAL", so parameters never affect the type.
  if (size_t paren = t.find('('); paren != std::string_view::npos) t = trim_white_space(t.substr(0, paren));
  const std::string upper = ascii_upper(t);
  struct Name {
    std::string_view name;
    ColumnType type;
  };
  static constexpr Name kNames[] = {
      {"INT", ColumnType::Int},          {"INTEGER", ColumnType::Int},     {"BIGINT", ColumnType::Int},
      {"SMALLINT", ColumnType::Int},     {"TINYINT", ColumnType::Int},     {"REAL", ColumnType::Float},
      {"FLOAT", ColumnType::Float},      {"DOUBLE", ColumnType::Float},    {"DECIMAL", ColumnType::Float},
      {"NUMERIC", ColumnType::Float},    {"BOOL", ColumnType::Bool},       {"BOOLEAN", ColumnType::Bool},
      {"DATE", ColumnType::Date},        {"DATETIME", ColumnType::Timestamp},
      {"TIMESTAMP", ColumnType::Timestamp}, {"JSON", ColumnType::Json},    {"JSONB", ColumnType::Json},
      {"UUID", ColumnType::Uuid},        {"VECTOR", ColumnType::Vector},
  };
  for (const Name& n : kNames) {
    if (upper == n.name) return n.type;
  }
  // Anything not matched exactly after upper-casing lands here, such as "DOUBLE PRECISION" or the
  // empty name.
  return ColumnType::Text;
}

ColumnType parse_sql_column_type(std::string_view text) { return column_type_from_sql_name(text); }

ColumnTypeSpec parse_column_type_spec(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!starts_with_vector_ci(t)) return {column_type_from_sql_name(t), std::nullopt};
  ColumnTypeSpec spec{ColumnType::Vector, std::nullopt};
  // The earlier check guarantees at least six characters, so substr(6) cannot throw; "VECTOR ( 8
  // )" leaves "( 8 )".
  std::string_view rest = trim_start(t.substr(6));
  // Opening and closing brackets are checked separately, so "[8)" is accepted too; without
  // brackets the dimension stays none.
  if (rest.size() >= 2 && (rest.front() == '[' || rest.front() == '(') &&
      (rest.back() == ']' || rest.back() == ')')) {
    // "( 8 )" gives the inner " 8 ", trimmed to "8", then 8 if parse_u32 accepts it.
    spec.vector_dim = parse_u32(trim_white_space(rest.substr(1, rest.size() - 2)));
  }
  return spec;
}

std::string format_column_type_storage(const ColumnTypeSpec& spec) {
  if (spec.column_type == ColumnType::Vector && spec.vector_dim) {
    return "vector:" + std::to_string(*spec.vector_dim);
  }
  return std::string(column_type_name(spec.column_type));
}

ColumnTypeSpec parse_stored_column_type(std::string_view text) {
  std::string_view t = trim_white_space(text);
  static constexpr std::string_view kPrefix = "vector:";
  // "vector:768" gives {Vector, 768}; the size test rules out text shorter than the prefix.
  if (t.size() > 6 && t.starts_with(kPrefix)) {
    return {ColumnType::Vector, parse_u32(t.substr(kPrefix.size()))};
  }
  if (t == "vector") return {ColumnType::Vector, std::nullopt};
  // Each lower-case storage name upper-cases to an entry of the SQL table or falls to text, so
  // "int", "timestamp" and "text" read back as themselves.
  return parse_column_type_spec(t);
}

std::string format_column_type_sql(const ColumnTypeSpec& spec) {
  if (spec.column_type == ColumnType::Vector && spec.vector_dim) {
    return "vector(" + std::to_string(*spec.vector_dim) + ")";
  }
  return std::string(column_type_name(spec.column_type));
}

}  // namespace quivra::core
