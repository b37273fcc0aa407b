// The storage layer's JSON codecs (core/json_record.h) for what its records
// hold beyond the common ones: segment file names, checked before anything
// joins them onto a path.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/status.h"

namespace quivra::storage::detail {

// A segment file name (segment_file.h); anything else is
// "invalid value: string \"x\", expected a segment file name".
struct SegmentNameCodec {
  static void write(core::JsonWriter& w, std::string_view name) { w.string_value(name); }
  static core::Status read(const core::JsonValue& v, std::string& out);
};

}  // namespace quivra::storage::detail
