/*
 * Builds and inspects JSON values held in one variant: the factories fill it, kind() maps its
 * alternative to a JsonKind, and the as_ accessors convert integers across signedness or to
 * double. Objects keep their members in a vector in insertion order, so lookup is a linear scan.
 * Equality compares the variants directly.
 */
#include "core/json.h"

#include <cassert>
#include <limits>
#include <utility>

namespace quivra::core {

std::string json_error_text(std::string_view message, uint64_t line, uint64_t column) {
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

JsonValue JsonValue::make_bool(bool b) {
  JsonValue v;
  v.data_ = b;
  return v;
}

JsonValue JsonValue::make_u64(uint64_t u) {
  JsonValue v;
  v.data_ = u;
  return v;
}

JsonValue JsonValue::make_i64(int64_t i) {
  JsonValue v;
  // Non-negative values are stored as uint64_t, so make_i64(5) and make_u64(5) hold the same
  // alternative and compare equal; only negatives use int64_t.
  if (i >= 0) {
    v.data_ = static_cast<uint64_t>(i);
  } else {
    v.data_ = i;
  }
  return v;
}

JsonValue JsonValue::make_f64(double d) {
  JsonValue v;
  v.data_ = Float{d, false};
  return v;
}

JsonValue JsonValue::make_f32(float f) {
  JsonValue v;
  // Widened to double; the true flag marks float origin and takes part in equality, so
  // make_f32(1.5) differs from make_f64(1.5).
  v.data_ = Float{static_cast<double>(f), true};
  return v;
}

JsonValue JsonValue::make_string(std::string s) {
  JsonValue v;
  v.data_ = std::move(s);
  return v;
}

JsonValue JsonValue::make_array(std::vector<JsonValue> elements) {
  JsonValue v;
  v.data_ = std::move(elements);
  return v;
}

JsonValue JsonValue::make_object() {
  JsonValue v;
  v.data_ = std::vector<JsonMember>();
  return v;
}

JsonKind JsonValue::kind() const {
  // Relies on the order of the variant's alternatives; both integer alternatives map to Integer.
  switch (data_.index()) {
    case 0:
      return JsonKind::Null;
    case 1:
      return JsonKind::Bool;
    case 2:
    case 3:
      return JsonKind::Integer;
    case 4:
      return JsonKind::Float;
    case 5:
      return JsonKind::String;
    case 6:
      return JsonKind::Array;
    default:
      return JsonKind::Object;
  }
}

std::optional<uint64_t> JsonValue::as_u64() const {
  if (const auto* u = std::get_if<uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<int64_t> JsonValue::as_i64() const {
  if (const auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&data_)) {
    // A uint64_t above INT64_MAX, such as 2^63, yields nullopt.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> JsonValue::as_f64() const {
  if (const auto* f = std::get_if<Float>(&data_)) return f->value;
  // Integers beyond 2^53 may round in this conversion.
  if (const auto* u = std::get_if<uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return std::nullopt;
}

void JsonValue::push_back(JsonValue element) {
  assert(is_array());
  elements().push_back(std::move(element));
}

void JsonValue::add_member(std::string key, JsonValue value) {
  assert(is_object());
  // Duplicate keys are kept; find returns the earliest.
  members().push_back(JsonMember{std::move(key), std::move(value), JsonPosition{}});
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* members = std::get_if<std::vector<JsonMember>>(&data_);
  if (members == nullptr) return nullptr;
  for (const JsonMember& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Integer 1 and float 1.0 are different alternatives, so they compare unequal.
  return a.data_ == b.data_;
}

}  // namespace quivra::core
