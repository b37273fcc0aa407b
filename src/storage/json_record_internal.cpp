#include "storage/json_record_internal.h"

#include <cmath>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/number_text.h"
#include "storage/segment_file_name.h"

namespace quivra::storage::detail {

namespace {

// What the value found is, in messages.
std::string describe(const core::JsonValue& v) {
  switch (v.kind()) {
    case core::JsonKind::Null:
      return "null";
    case core::JsonKind::Bool:
      return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case core::JsonKind::Integer:
      return "integer `" + (v.is_u64() ? std::to_string(v.u64_value()) : std::to_string(v.i64_value())) + "`";
    case core::JsonKind::Float: {
      std::string digits = core::format_f64_plain(v.float_value());
      if (std::isfinite(v.float_value()) && digits.find('.') == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case core::JsonKind::String: {
      std::string out = "string ";
      core::append_json_string(out, v.string_value());
      return out;
    }
    case core::JsonKind::Array:
      return "sequence";
    case core::JsonKind::Object:
      return "map";
  }
  return "value";
}

}  // namespace

core::Status json_error_at(std::string_view message, core::JsonPosition at) {
  return core::Error(core::json_error_text(message, at));
}

core::JsonPosition json_blame_position(const core::JsonValue& v) {
  if (v.is_array() || v.is_object()) return core::json_position_before(v.start());
  return v.end();
}

core::Status json_invalid_type(const core::JsonValue& v, std::string_view expected) {
  return json_error_at("invalid type: " + describe(v) + ", expected " + std::string(expected),
                       json_blame_position(v));
}

core::Result<uint64_t> json_unsigned(const core::JsonValue& v, uint64_t max, std::string_view expected) {
  if (v.is_u64() && v.u64_value() <= max) return v.u64_value();
  if (v.is_integer()) {
    return json_error_at("invalid value: " + describe(v) + ", expected " + std::string(expected), v.end());
  }
  return json_invalid_type(v, expected);
}

core::Result<std::string> json_string(const core::JsonValue& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  return v.string_value();
}

core::Result<bool> json_bool(const core::JsonValue& v) {
  if (!v.is_bool()) return json_invalid_type(v, "a boolean");
  return v.bool_value();
}

core::Result<std::vector<std::string>> json_string_list(const core::JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.elements().size());
  for (const core::JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(std::string s, json_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<std::string> json_segment_name(const core::JsonValue& v) {
  ASSIGN_OR_RETURN(std::string name, json_string(v));
  if (!is_segment_file_name(name)) {
    return json_error_at("invalid value: " + describe(v) + ", expected a segment file name", v.end());
  }
  return name;
}

core::Result<std::vector<std::string>> json_segment_names(const core::JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.elements().size());
  for (const core::JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(std::string name, json_segment_name(e));
    out.push_back(std::move(name));
  }
  return out;
}

core::Result<size_t> json_unit_variant(const core::JsonValue& v,
                                       std::initializer_list<std::string_view> variants) {
  const auto lookup = [&](const std::string& text, core::JsonPosition at) -> core::Result<size_t> {
    size_t i = 0;
    for (std::string_view name : variants) {
      if (text == name) return i;
      ++i;
    }
    std::string message = "unknown variant `";
    message += text;
    message += "`, expected ";
    i = 0;
    for (std::string_view name : variants) {
      if (i > 0) message += i + 1 == variants.size() ? " or " : ", ";
      message += '`';
      message += name;
      message += '`';
      ++i;
    }
    return json_error_at(message, at);
  };
  if (v.is_string()) return lookup(v.string_value(), v.end());
  if (v.is_object() && v.members().size() == 1) {
    const core::JsonMember& m = v.members().front();
    ASSIGN_OR_RETURN(size_t index, lookup(m.key, m.key_end));
    if (!m.value.is_null()) return json_invalid_type(m.value, "unit variant");
    return index;
  }
  return json_error_at("expected value", v.start());
}

core::Status decode_record(const core::JsonValue& v, const RecordShape& shape,
                           const std::function<core::Status(size_t, const core::JsonValue&)>& on_field) {
  const size_t n = shape.keys.size();
  if (v.is_array()) {
    const auto& elements = v.elements();
    if (elements.size() < shape.required) {
      return json_error_at("invalid length " + std::to_string(elements.size()) + ", expected struct " +
                               std::string(shape.name) + " with " + std::to_string(n) + " elements",
                           v.end());
    }
    if (elements.size() > n) return json_error_at("trailing characters", elements[n].start());
    for (size_t i = 0; i < elements.size(); ++i) RETURN_IF_ERROR(on_field(i, elements[i]));
    return core::OkStatus();
  }
  if (!v.is_object()) return json_invalid_type(v, "struct " + std::string(shape.name));

  std::vector<bool> seen(n, false);
  for (const core::JsonMember& m : v.members()) {
    size_t i = 0;
    while (i < n && shape.keys[i] != m.key) ++i;
    if (i == n) continue;  // unknown key: skipped with its value
    if (seen[i]) return json_error_at("duplicate field `" + m.key + "`", m.key_end);
    seen[i] = true;
    RETURN_IF_ERROR(on_field(i, m.value));
  }
  for (size_t i = 0; i < shape.required; ++i) {
    if (!seen[i]) {
      return json_error_at("missing field `" + std::string(shape.keys[i]) + "`",
                           core::json_position_before(v.end()));
    }
  }
  return core::OkStatus();
}

core::Result<core::JsonValue> parse_record_text(std::string_view text) {
  core::JsonReadOptions options;
  options.keep_duplicate_keys = true;
  return core::parse_json(text, options);
}

}  // namespace quivra::storage::detail
