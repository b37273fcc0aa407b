// The storage layer's JSON record decoding: the generic record readers of
// core/json_record.h, named here for the storage formats, plus the segment
// file names that manifests and log lines hold.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/status.h"

namespace quivra::storage::detail {

using core::decode_record;
using core::json_blame_position;
using core::json_bool;
using core::json_error_at;
using core::json_invalid_type;
using core::json_string;
using core::json_string_list;
using core::json_unit_variant;
using core::json_unsigned;
using core::parse_record_text;
using core::RecordShape;

// A segment file name (segment_file.h); anything else is
// "invalid value: string \"x\", expected a segment file name".
core::Result<std::string> json_segment_name(const core::JsonValue& v);
core::Result<std::vector<std::string>> json_segment_names(const core::JsonValue& v);

}  // namespace quivra::storage::detail
