/*
 * Writes one object member per call through a JsonWriter: each function calls key() and then the
 * matching value call, so the writer's own separator and layout rules apply to every member. The
 * list writers wrap their values in begin_array/end_array, and an absent optional string becomes
 * null.
 */
#include "core/json_fields.h"

namespace quivra::core {

void write_json_field_u64(JsonWriter& w, std::string_view key, uint64_t value) {
  w.key(key);
  w.u64_value(value);
}

void write_json_field_f32(JsonWriter& w, std::string_view key, float value) {
  w.key(key);
  w.f32_value(value);
}

void write_json_field_f64(JsonWriter& w, std::string_view key, double value) {
  w.key(key);
  w.f64_value(value);
}

void write_json_field_string(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string_value(value);
}

void write_json_field_optional_string(JsonWriter& w, std::string_view key,
                                      const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string_value(*value);
  } else {
    w.null_value();
  }
}

void write_json_field_u64_list(JsonWriter& w, std::string_view key, std::span<const uint64_t> values) {
  w.key(key);
  // The key must come before begin_array so that the array is the member's value; an empty span
  // gives begin_array directly followed by end_array.
  w.begin_array();
  for (uint64_t v : values) w.u64_value(v);
  w.end_array();
}

void write_pretty_json_field_f32_list(JsonWriter& w, std::string_view key, std::span<const float> values) {
  w.key(key);
  w.begin_array();
  for (float v : values) w.f32_value(v);
  w.end_array();
}

}  // namespace quivra::core
