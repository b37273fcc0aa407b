/*
 * Reads a segment file name: the JSON value must be a string that is_segment_file_name accepts,
 * else an error at the value's end; only then is `out` replaced.
 */
#include "storage/json_record_internal.h"

#include "storage/segment_file_name.h"

namespace quivra::storage::detail {

core::Status SegmentNameCodec::read(const core::JsonValue& v, std::string& out) {
  ASSIGN_OR_RETURN(std::string name, core::json_string(v));
  if (!is_segment_file_name(name)) {
    return core::json_error_at("invalid value: " + core::json_describe(v) + ", expected a segment file name",
                               v.end());
  }
  out = std::move(name);
  return core::OkStatus();
}

}  // namespace quivra::storage::detail
