// Object-member writers for the engine's JSON records: each writes one member
// (the key, then its value) through a JsonWriter, which puts the separator
// before every member but the first and lays the value out in the writer's
// style (compact or pretty). Record writers compose whole records from them,
// so every record text uses the same number and string forms (json_writer.h):
// u64 in decimal, f32 and f64 as their shortest round-trip digits in the
// JSON number form of number_text.h, non-finite floats as null.
//
// REQUIRES for every writer: `w` is directly inside an object.
// Thread-safety: each call writes to the writer it is given only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace quivra::core {

void write_json_field_u64(JsonWriter& w, std::string_view key, uint64_t value);
void write_json_field_f32(JsonWriter& w, std::string_view key, float value);
void write_json_field_f64(JsonWriter& w, std::string_view key, double value);
void write_json_field_string(JsonWriter& w, std::string_view key, std::string_view value);
// An absent text is written as null.
void write_json_field_optional_string(JsonWriter& w, std::string_view key,
                                      const std::optional<std::string>& value);
void write_json_field_u64_list(JsonWriter& w, std::string_view key, std::span<const uint64_t> values);
// A list of f32, one element per line at one more indentation level when `w`
// is a pretty writer; an empty list is "[]".
void write_pretty_json_field_f32_list(JsonWriter& w, std::string_view key, std::span<const float> values);

}  // namespace quivra::core
