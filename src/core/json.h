// JsonValue: one parsed or hand-built JSON value (null, boolean, integer,
// float, string, array or object) together with the source positions that the
// reader records, so that record decoders built on top of the generic tree can
// report their own errors at the place the text holds the offending value.
// The reader is in core/json_reader.h, the writers in core/json_writer.h.
//
// Thread-safety: a plain value; distinct objects may be used from any thread,
// one object is not safe for concurrent mutation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quivra::core {

// A place in a JSON text. `line` is 1 plus the number of line feeds before the
// place; `column` counts the bytes of that line up to and including the byte
// at the place, so the first byte of a line is column 1. An error at the end
// of the text is at "after the last byte": the last byte's line and column,
// or column 0 of the next line when the text ends with a line feed (an empty
// text gives line 1 column 0).
struct JsonPosition {
  uint64_t line = 1;
  uint64_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// The position just before `p`. REQUIRES: `p` is the position of a byte other
// than a line feed (true for every `start`, `end` and `key_end` that the reader
// records), so that the previous place is on the same line. Record decoders
// report "missing field" at json_position_before(object.end()) (the place
// before the closing brace) and a wrong array/object type at
// json_position_before(value.start()).
inline JsonPosition json_position_before(JsonPosition p) {
  return JsonPosition{p.line, p.column == 0 ? 0 : p.column - 1};
}

// The error text of every JSON failure: "{message} at line {L} column {C}".
std::string json_error_text(std::string_view message, uint64_t line, uint64_t column);
inline std::string json_error_text(std::string_view message, JsonPosition p) {
  return json_error_text(message, p.line, p.column);
}

enum class JsonKind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct JsonMember;

class JsonValue {
 public:
  // Null, with no source position.
  JsonValue() = default;

  static JsonValue make_null() { return JsonValue(); }
  static JsonValue make_bool(bool b);
  static JsonValue make_u64(uint64_t v);
  // A non-negative value is held as u64, so that the same number built either
  // way (or read back from text) compares equal.
  static JsonValue make_i64(int64_t v);
  // A float written with the shortest f64 digits.
  static JsonValue make_f64(double v);
  // A float written with the shortest f32 digits; held as the double of exactly
  // the same value.
  static JsonValue make_f32(float v);
  static JsonValue make_string(std::string s);
  static JsonValue make_array(std::vector<JsonValue> elements = {});
  static JsonValue make_object();

  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_integer() const { return kind() == JsonKind::Integer; }
  bool is_float() const { return kind() == JsonKind::Float; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  // An integer is held either as u64 (every non-negative integer) or as i64
  // (every negative one); exactly one of the two is true for an integer.
  bool is_u64() const { return std::holds_alternative<uint64_t>(data_); }
  bool is_i64() const { return std::holds_alternative<int64_t>(data_); }

  // REQUIRES: the matching kind (is_bool(), is_u64(), is_i64(), is_float(),
  // is_string(), is_array(), is_object()).
  bool bool_value() const { return std::get<bool>(data_); }
  uint64_t u64_value() const { return std::get<uint64_t>(data_); }
  int64_t i64_value() const { return std::get<int64_t>(data_); }
  double float_value() const { return std::get<Float>(data_).value; }
  // Whether the writers use the shortest f32 digits for this float.
  bool float_is_f32() const { return std::get<Float>(data_).f32; }
  const std::string& string_value() const { return std::get<std::string>(data_); }
  std::string& string_value() { return std::get<std::string>(data_); }
  const std::vector<JsonValue>& elements() const { return std::get<std::vector<JsonValue>>(data_); }
  std::vector<JsonValue>& elements() { return std::get<std::vector<JsonValue>>(data_); }
  // Members in the order they were added or read; keys may repeat only when
  // the reader was told to keep duplicates.
  const std::vector<JsonMember>& members() const { return std::get<std::vector<JsonMember>>(data_); }
  std::vector<JsonMember>& members() { return std::get<std::vector<JsonMember>>(data_); }

  // Checked conversions: none when the value is not of that kind or does not
  // fit. as_u64: an integer from 0 to 2^64-1; as_i64: an integer from -2^63 to
  // 2^63-1; as_f64: any number (an integer converted to the nearest double).
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  // Appends to an array. REQUIRES: is_array().
  void push_back(JsonValue element);
  // Appends a member to an object, even when the key is already present.
  // REQUIRES: is_object().
  void add_member(std::string key, JsonValue value);
  // The value of the first member named `key`, or null when there is none or
  // this is not an object. Valid until the object is next modified.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  // Source positions recorded by the reader (line 1 column 0 for built
  // values): `start` is the value's first byte (the quotation mark of a string,
  // the bracket of an array or object), `end` its last byte (the closing
  // quotation mark or bracket, the last digit of a number).
  JsonPosition start() const { return start_; }
  JsonPosition end() const { return end_; }
  void set_positions(JsonPosition start, JsonPosition end) {
    start_ = start;
    end_ = end;
  }

  // Equal kind and value, members compared in order. Floats compare by their
  // bits (0.0 and -0.0 differ); positions and the f32 writing hint are not
  // compared.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  struct Float {
    double value = 0;
    bool f32 = false;
    // Bitwise on the value; the hint is not compared.
    friend bool operator==(const Float& a, const Float& b) {
      return std::bit_cast<uint64_t>(a.value) == std::bit_cast<uint64_t>(b.value);
    }
  };
  std::variant<std::monostate, bool, uint64_t, int64_t, Float, std::string, std::vector<JsonValue>,
               std::vector<JsonMember>>
      data_;
  JsonPosition start_;
  JsonPosition end_;
};

// One member of an object. `key_end` is the position of the closing quotation
// mark of the key: a record decoder reports a key given twice there.
struct JsonMember {
  std::string key;
  JsonValue value;
  JsonPosition key_end;
  friend bool operator==(const JsonMember& a, const JsonMember& b) {
    return a.key == b.key && a.value == b.value;
  }
};

}  // namespace quivra::core
