#include "storage/json_record_internal.h"

#include "storage/segment_file_name.h"

namespace quivra::storage::detail {

core::Result<std::string> json_segment_name(const core::JsonValue& v) {
  ASSIGN_OR_RETURN(std::string name, core::json_string(v));
  if (!is_segment_file_name(name)) {
    return core::json_error_at("invalid value: " + core::json_describe(v) + ", expected a segment file name",
                               v.end());
  }
  return name;
}

core::Result<std::vector<std::string>> json_segment_names(const core::JsonValue& v) {
  if (!v.is_array()) return core::json_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.elements().size());
  for (const core::JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(std::string name, json_segment_name(e));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quivra::storage::detail
