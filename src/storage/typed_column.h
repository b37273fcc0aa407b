// TypedColumn: a declared typed metadata column of a table, a name with a
// column type. The table manifest keeps the declared list; the segment codec
// stores each typed column as an Arrow column of its own.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/column_type.h"
#include "core/status.h"

namespace quivra::storage {

struct TypedColumn {
  std::string name;
  core::ColumnTypeSpec type;
  friend bool operator==(const TypedColumn&, const TypedColumn&) = default;
};

// The list the segment codec works with: every name ASCII-lower-cased, sorted
// by the lower-cased name byte by byte (stable), and each run of equal names
// cut to its first entry. The caller's order, letter case and duplicates
// therefore never matter to the codec.
std::vector<TypedColumn> normalize_typed_columns(const std::vector<TypedColumn>& columns);

// True for the names of the segment's own columns ("id", "text",
// "metadata_json", "embedding"), compared after ASCII lower-casing, which a
// typed column may not take.
bool is_reserved_column_name(std::string_view name);

// An error naming the first typed column whose name is reserved:
// "typed column name `{name}` is reserved".
core::Status check_typed_column_names(const std::vector<TypedColumn>& columns);

}  // namespace quivra::storage
