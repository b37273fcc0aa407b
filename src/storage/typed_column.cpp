/*
 * Normalizes a table's declared typed columns and refuses names that the segment's own columns
 * already use, comparing every name after ASCII lower-casing.
 */
#include "storage/typed_column.h"

#include <algorithm>

#include "core/unicode.h"

namespace quivra::storage {

std::vector<TypedColumn> normalize_typed_columns(const std::vector<TypedColumn>& columns) {
  std::vector<TypedColumn> out;
  out.reserve(columns.size());
  for (const TypedColumn& c : columns) out.push_back(TypedColumn{core::ascii_lower(c.name), c.type});
  // Stable, so among names equal after lower-casing the one the caller listed first survives the
  // unique below: [B:int, a:str, b:float] becomes [a:str, b:int].
  std::stable_sort(out.begin(), out.end(),
                   [](const TypedColumn& a, const TypedColumn& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const TypedColumn& a, const TypedColumn& b) { return a.name == b.name; }),
            out.end());
  return out;
}

bool is_reserved_column_name(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  return lower == "id" || lower == "text" || lower == "metadata_json" || lower == "embedding";
}

core::Status check_typed_column_names(const std::vector<TypedColumn>& columns) {
  for (const TypedColumn& c : columns) {
    if (is_reserved_column_name(c.name)) {
      // The message quotes the name as the caller wrote it, e.g. `ID`.
      return core::Status::invalid_argument("typed column name `" + c.name + "` is reserved");
    }
  }
  return core::OkStatus();
}

}  // namespace quivra::storage
