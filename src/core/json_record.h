// Decoding of the engine's JSON records (manifest entries, log lines,
// metadata objects, trace records) from a parsed JsonValue tree, with errors
// of kind Corruption and texts of the form "{message} at line L column C":
//
//   "missing field `k`"                 at the place before the record's
//                                       closing brace
//   "duplicate field `k`"               at the end of the second key
//   "invalid type: F, expected E"       F describes the value found: null,
//                                       boolean `true`, integer `5`,
//                                       floating point `1.5`, string "x",
//                                       sequence, map
//   "invalid value: integer `N`, expected u32"   negative or too wide
//   "invalid type: floating point `1.5`, expected u64"  a fraction or
//                                       exponent where an integer belongs
//   "invalid length N, expected E"      an array form that is too short
//   "trailing characters"               an array form that is too long
//   "unknown variant `x`, expected `a` or `b`"
//   "expected value"                    an enumeration given no string
//
// A scalar is blamed at its last byte, an array or object at the place
// before its opening bracket.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace quivra::core {

// What `v` is, as the messages name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string json_describe(const JsonValue& v);

// The error text `message` placed at `at`.
Status json_error_at(std::string_view message, JsonPosition at);

// The place to blame `v` at (see above).
JsonPosition json_blame_position(const JsonValue& v);

// "invalid type: {what v is}, expected {expected}" at v.
Status json_invalid_type(const JsonValue& v, std::string_view expected);

// Typed scalar readers. `expected` names the target in messages ("u64",
// "u32", "u8").
Result<uint64_t> json_unsigned(const JsonValue& v, uint64_t max, std::string_view expected);
Result<std::string> json_string(const JsonValue& v);
Result<bool> json_bool(const JsonValue& v);
// Any JSON number. An integer becomes the nearest f64 (or, for json_f32, the
// nearest f32 directly); any other number is read as a double and, for
// json_f32, rounded to f32 (a magnitude beyond the f32 range becomes an
// infinity). Null, strings and everything else are refused.
Result<double> json_f64(const JsonValue& v);
Result<float> json_f32(const JsonValue& v);
// A JSON array of strings ("a sequence", elements "a string").
Result<std::vector<std::string>> json_string_list(const JsonValue& v);

// An enumeration stored as one of `variants` ("merged" or "segment_only"); the
// form {"merged": null} is accepted too. Returns the index of the variant.
Result<size_t> json_unit_variant(const JsonValue& v, std::initializer_list<std::string_view> variants);

// A record with the given keys, of which the first `required` must be present
// (in the object form, those listed in `omittable` may be left out; the array
// form still needs a value in their place). Accepts the object form (keys in any order, unknown keys skipped with their
// values, a known key twice refused) and the array form (the values in key
// order; at least `required`, at most all of them). `on_field(index, value)`
// is called for each field found, in text order; its error ends the decode.
// Fields not given keep whatever the caller put there before.
struct RecordShape {
  std::string_view name;  // "WalFlushRecord": messages expect "struct {name}"
  std::vector<std::string_view> keys;
  size_t required = 0;
  std::vector<size_t> omittable = {};
};
Status decode_record(const JsonValue& v, const RecordShape& shape,
                     const std::function<Status(size_t, const JsonValue&)>& on_field);

// The texts of decode_record's shape errors, for a format whose messages
// differ from those above (the SQL catalog). Each answers the whole error,
// position included. `wrong_length` is asked about an array form of fewer
// than `required` or more than all elements; `missing_field` gets the object.
struct RecordWording {
  Status (*not_a_record)(const JsonValue& v, const RecordShape& shape);
  Status (*wrong_length)(const JsonValue& v, const RecordShape& shape);
  Status (*missing_field)(const JsonValue& record, std::string_view key);
};
// decode_record with the shape errors of `wording`.
Status decode_record(const JsonValue& v, const RecordShape& shape, const RecordWording& wording,
                     const std::function<Status(size_t, const JsonValue&)>& on_field);

// Parses `text` (strict JSON, white space around the value allowed, nesting
// up to the reader's default limit) keeping duplicate keys, so that
// decode_record can refuse exactly the known ones.
Result<JsonValue> parse_record_text(std::string_view text);

}  // namespace quivra::core
