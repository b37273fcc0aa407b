// The names of segment files in a table's "segments" directory: "seg_" and a
// zero-padded number and ".parquet". Manifests and log lines hold these names,
// so every name read back from them is checked against this grammar before it
// is joined onto a directory.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivra::storage {

// "seg_" + the number zero-padded to at least five digits + ".parquet".
std::string segment_file_name(uint32_t number);

// The number of a segment file name: "seg_", one optional "+", one or more
// ASCII digits whose value fits in 32 bits (any count of leading zeros), and
// ".parquet"; none for anything else. Names taken from a manifest or a log
// must pass this before they are joined onto a directory.
std::optional<uint32_t> parse_segment_file_name(std::string_view name);
inline bool is_segment_file_name(std::string_view name) { return parse_segment_file_name(name).has_value(); }

}  // namespace quivra::storage
