/*
 * Turns parsed JsonValue trees into typed record fields and placed Corruption errors. Scalar
 * readers check a value's kind and range, and blame failures through json_blame_position.
 * decode_record walks a record's array or object form as described by a RecordShape, calling
 * on_field once per field. decode_record_members does the same for the object form straight from a
 * JsonScanner. json_record_shape derives a RecordShape from the field uses, and the codecs at the
 * end are thin wrappers over the scalar readers.
 */
#include "core/json_record.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/number_text.h"

namespace quivra::core {

std::string json_describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Integer:
      // An integer holds exactly one of u64 or i64, so the branch prints whichever is held; for
      // example -3 is held as i64 and gives "integer `-3`".
      return "integer `" + (v.is_u64() ? std::to_string(v.u64_value()) : std::to_string(v.i64_value())) + "`";
    case JsonKind::Float: {
      std::string digits = format_f64_plain(v.float_value());
      // Digits with no decimal point, say "3", become "3.0", so that a float reads differently
      // from an integer; non-finite values are left as formatted.
      if (std::isfinite(v.float_value()) && digits.find('.') == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case JsonKind::String: {
      std::string out = "string ";
      append_json_string(out, v.string_value());
      return out;
    }
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

Status json_error_at(std::string_view message, JsonPosition at) {
  return Status::corruption(json_error_text(message, at));
}

JsonPosition json_blame_position(const JsonValue& v) {
  if (v.is_array() || v.is_object()) return json_position_before(v.start());
  return v.end();
}

Status json_invalid_type(const JsonValue& v, std::string_view expected) {
  return json_error_at("invalid type: " + json_describe(v) + ", expected " + std::string(expected),
                       json_blame_position(v));
}

Result<uint64_t> json_unsigned(const JsonValue& v, uint64_t max, std::string_view expected) {
  // Only a u64 up to `max` passes. Any other integer (negative, or too wide) is an "invalid value"
  // at its last byte: with max 255, 300 gives "invalid value: integer `300`, expected u8".
  // Non-integers get "invalid type" instead.
  if (v.is_u64() && v.u64_value() <= max) return v.u64_value();
  if (v.is_integer()) {
    return json_error_at("invalid value: " + json_describe(v) + ", expected " + std::string(expected), v.end());
  }
  return json_invalid_type(v, expected);
}

Result<std::string> json_string(const JsonValue& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  return v.string_value();
}

Result<bool> json_bool(const JsonValue& v) {
  if (!v.is_bool()) return json_invalid_type(v, "a boolean");
  return v.bool_value();
}

Result<double> json_f64(const JsonValue& v) {
  if (v.is_u64()) return static_cast<double>(v.u64_value());
  if (v.is_i64()) return static_cast<double>(v.i64_value());
  if (v.is_float()) return v.float_value();
  return json_invalid_type(v, "f64");
}

Result<float> json_f32(const JsonValue& v) {
  // Integers are converted to float directly rather than through double; a float is rounded from
  // its stored double.
  if (v.is_u64()) return static_cast<float>(v.u64_value());
  if (v.is_i64()) return static_cast<float>(v.i64_value());
  if (v.is_float()) return static_cast<float>(v.float_value());
  return json_invalid_type(v, "f32");
}

Result<std::vector<std::string>> json_string_list(const JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  // The first element that is not a string ends the read with that element's own error.
  out.reserve(v.elements().size());
  for (const JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(std::string s, json_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

std::string json_unknown_variant_message(std::string_view found, std::span<const std::string_view> variants) {
  std::string message = "unknown variant `";
  message += found;
  message += "`, expected ";
  for (size_t i = 0; i < variants.size(); ++i) {
    // Separators: ", " between names and " or " before the last one, so {a, b, c} gives "`a`, `b`
    // or `c`" and a single name gives just "`a`".
    if (i > 0) message += i + 1 == variants.size() ? " or " : ", ";
    message += '`';
    message += variants[i];
    message += '`';
  }
  return message;
}

Result<size_t> json_unit_variant(const JsonValue& v, std::span<const std::string_view> variants) {
  // Linear search; the first matching name gives the returned index.
  const auto lookup = [&](const std::string& text, JsonPosition at) -> Result<size_t> {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (text == variants[i]) return i;
    }
    return json_error_at(json_unknown_variant_message(text, variants), at);
  };
  if (v.is_string()) return lookup(v.string_value(), v.end());
  // The one-member object form is checked key first, blamed at the key's closing quote; only a
  // known key then requires a null value.
  if (v.is_object() && v.members().size() == 1) {
    const JsonMember& m = v.members().front();
    ASSIGN_OR_RETURN(size_t index, lookup(m.key, m.key_end));
    if (!m.value.is_null()) return json_invalid_type(m.value, "unit variant");
    return index;
  }
  // Numbers, arrays and objects with zero or several members all end here, blamed at the value's
  // first byte.
  return json_error_at("expected value", v.start());
}

Result<size_t> json_unit_variant(const JsonValue& v, std::initializer_list<std::string_view> variants) {
  return json_unit_variant(v, std::span<const std::string_view>(variants.begin(), variants.size()));
}

namespace {

Status default_not_a_record(const JsonValue& v, const RecordShape& shape) {
  return json_invalid_type(v, "struct " + std::string(shape.name));
}

Status default_wrong_length(const JsonValue& v, const RecordShape& shape) {
  const auto& elements = v.elements();
  const size_t length = shape.array_length();
  // Too long: blamed at the first surplus element, which exists because size > length (length 3
  // with 5 elements blames elements[3]). Too short: blamed at the closing bracket.
  if (elements.size() > length) return json_error_at("trailing characters", elements[length].start());
  return json_error_at("invalid length " + std::to_string(elements.size()) + ", expected struct " +
                           std::string(shape.name) + " with " + std::to_string(length) + " elements",
                       v.end());
}

Status default_missing_field(const JsonValue& record, std::string_view key) {
  return json_error_at("missing field `" + std::string(key) + "`", json_position_before(record.end()));
}

constexpr RecordWording kDefaultWording{default_not_a_record, default_wrong_length, default_missing_field};

}  // namespace

Status decode_record(const JsonValue& v, const RecordShape& shape,
                     const std::function<Status(size_t, const JsonValue&)>& on_field) {
  return decode_record(v, shape, kDefaultWording, on_field);
}

Status decode_record(const JsonValue& v, const RecordShape& shape, const RecordWording& wording,
                     const std::function<Status(size_t, const JsonValue&)>& on_field) {
  const size_t n = shape.keys.size();
  if (v.is_array()) {
    const auto& elements = v.elements();
    // The array form ignores `omittable`, so an omittable field still needs a value at its index;
    // element i is passed as field i.
    if (elements.size() < shape.required || elements.size() > shape.array_length()) {
      return wording.wrong_length(v, shape);
    }
    for (size_t i = 0; i < elements.size(); ++i) RETURN_IF_ERROR(on_field(i, elements[i]));
    return OkStatus();
  }
  if (!v.is_object()) return wording.not_a_record(v, shape);

  // The members of the array form first, then the object-only ones: those
  // joined the record later and are read once the rest of it is whole.
  std::vector<bool> seen(n, false);
  // The object form is read in two passes over all members. The first pass covers the keys that
  // also have an array position, then the required check runs, then the second pass covers the
  // object-only keys. `seen` is shared between the passes.
  const size_t positional = shape.array_length();
  const auto read_members = [&](size_t from, size_t to) -> Status {
    for (const JsonMember& m : v.members()) {
      size_t i = from;
      while (i < to && shape.keys[i] != m.key) ++i;
      // The search covers only [from, to), so a key belonging to the other pass is skipped here
      // and handled there.
      if (i == to) continue;  // unknown key (or one of the other pass): skipped with its value
      // Only trees read with keep_duplicate_keys can show a key twice; parse_record_text reads
      // them that way.
      if (seen[i]) return json_error_at("duplicate field `" + m.key + "`", m.key_end);
      seen[i] = true;
      RETURN_IF_ERROR(on_field(i, m.value));
    }
    return OkStatus();
  };
  RETURN_IF_ERROR(read_members(0, positional));
  // This runs before the object-only pass, so a missing required field is reported ahead of any
  // error among the object-only members.
  for (size_t i = 0; i < shape.required; ++i) {
    if (!seen[i] && std::find(shape.omittable.begin(), shape.omittable.end(), i) == shape.omittable.end()) {
      return wording.missing_field(v, shape.keys[i]);
    }
  }
  if (positional < n) RETURN_IF_ERROR(read_members(positional, n));
  return OkStatus();
}

Result<uint64_t> decode_record_members(JsonScanner& s, const RecordShape& shape,
                                       const std::function<Status(size_t)>& on_field) {
  const size_t n = shape.keys.size();
  // `seen` is a 64-bit mask, which is why there are at most 64 keys; array_length() == n rules out
  // object-only keys, which this single pass cannot order last.
  assert(n <= 64 && shape.array_length() == n);
  RETURN_IF_ERROR(s.open_container());
  uint64_t seen = 0;
  std::string key;
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(bool more, s.next_key(first, key));
    if (!more) break;
    // Unknown keys get index n, which the checks below treat as "skip".
    const size_t i = static_cast<size_t>(std::find(shape.keys.begin(), shape.keys.end(), key) - shape.keys.begin());
    if (i < n) {
      // Checked before the colon and the value are read, so the error lands at the second key
      // itself.
      if ((seen >> i) & 1) return JsonScanner::error_at("duplicate field `" + key + "`", s.key_end());
      seen |= uint64_t{1} << i;
    }
    RETURN_IF_ERROR(s.read_colon());
    if (i < n) {
      RETURN_IF_ERROR(on_field(i));
    } else {
      RETURN_IF_ERROR(s.skip_value());
    }
  }
  for (size_t i = 0; i < shape.required; ++i) {
    if (((seen >> i) & 1) == 0 &&
        std::find(shape.omittable.begin(), shape.omittable.end(), i) == shape.omittable.end()) {
      return JsonScanner::error_at("missing field `" + std::string(shape.keys[i]) + "`",
                                   json_position_before(s.last_close()));
    }
  }
  // Bit i is set for each field given: fields 0 and 2 give 0b101 = 5.
  return seen;
}

RecordShape json_record_shape(std::string_view name, std::span<const std::string_view> keys,
                              std::span<const JsonFieldUse> uses) {
  assert(keys.size() == uses.size() && keys.size() <= 64);
  RecordShape shape;
  shape.name = name;
  shape.keys.assign(keys.begin(), keys.end());
  // array_size starts at the key count and shrinks to the index of the first ObjectOnly field.
  shape.array_size = keys.size();
  for (size_t i = 0; i < uses.size(); ++i) {
    switch (uses[i]) {
      case JsonFieldUse::Required:
      case JsonFieldUse::ObjectOptional:
        // Every field before a positional one holds its place too.
        assert(shape.required == i);
        shape.required = i + 1;
        if (uses[i] == JsonFieldUse::ObjectOptional) shape.omittable.push_back(i);
        break;
      case JsonFieldUse::Optional:
        // An Optional field may not follow an ObjectOnly one, since array_size would already have
        // shrunk.
        assert(shape.array_size == keys.size());
        break;
      case JsonFieldUse::ObjectOnly:
        shape.array_size = std::min(shape.array_size, i);
        break;
    }
  }
  return shape;
}

Result<JsonValue> parse_record_text(std::string_view text) {
  JsonReadOptions options;
  // Duplicates are kept so that decode_record refuses a second copy of a known key at its
  // position, while repeated unknown keys stay harmless.
  options.keep_duplicate_keys = true;
  return parse_json(text, options);
}

namespace json_codec {

Status F32::read(const JsonValue& v, float& out) {
  ASSIGN_OR_RETURN(out, json_f32(v));
  return OkStatus();
}

JsonValue F32::to_value(float value) {
  // Non-finite values become null, which matches how the writer prints them.
  return std::isfinite(value) ? JsonValue::make_f32(value) : JsonValue::make_null();
}

Status F64::read(const JsonValue& v, double& out) {
  ASSIGN_OR_RETURN(out, json_f64(v));
  return OkStatus();
}

JsonValue F64::to_value(double value) {
  return std::isfinite(value) ? JsonValue::make_f64(value) : JsonValue::make_null();
}

Status Bool::read(const JsonValue& v, bool& out) {
  ASSIGN_OR_RETURN(out, json_bool(v));
  return OkStatus();
}

Status String::read(const JsonValue& v, std::string& out) {
  ASSIGN_OR_RETURN(out, json_string(v));
  return OkStatus();
}

Status json_pair_shape(const JsonValue& v) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!v.is_array()) return json_invalid_type(v, kExpected);
  const auto& e = v.elements();
  // Short: blamed at the closing bracket; long: "trailing characters" at the third element.
  if (e.size() < 2) {
    return json_error_at("invalid length " + std::to_string(e.size()) + ", expected " + std::string(kExpected),
                         v.end());
  }
  if (e.size() > 2) return json_error_at("trailing characters", e[2].start());
  return OkStatus();
}

}  // namespace json_codec

}  // namespace quivra::core
