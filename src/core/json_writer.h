// The engine's JSON writers: a whole JsonValue tree to text, and JsonWriter,
// which writes a record field by field without building a tree. Both produce
// the same texts.
//
// Compact form: no white space at all. Pretty form: two-space indentation;
// each member or element of a non-empty array or object on its own line; ": "
// after a key; an empty array or object as "[]" or "{}"; no line break at the
// end.
//
// Strings: the quotation mark and the backslash are escaped with a backslash;
// U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r; every other
// byte below 0x20 as \u00 and two lower-case hex digits; every other byte is
// written as it is (the solidus, U+007F and non-ASCII text unchanged; the
// writer does not check UTF-8). Integers in decimal; floats in the JSON number
// form of core/number_text.h (format_f64_json, or format_f32_json for a float
// marked f32), a non-finite float as null.
//
// Writing never fails. Thread-safety: write_json* are pure functions; a
// JsonWriter is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quivra::core {

// The tree is walked recursively: trees come from the reader (bounded depth)
// or from code building records.
std::string write_json(const JsonValue& value);
std::string write_json_pretty(const JsonValue& value);

// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

enum class JsonStyle : uint8_t { Compact, Pretty };

// Streams one JSON value. Calls must form one well-formed value: inside an
// object every value is preceded by key(); begin_* and end_* pair up. Misuse is
// a programming error (checked by assertions in debug builds).
//
//   JsonWriter w(JsonStyle::Compact);
//   w.begin_object();
//   w.key("segment"); w.string_value(name);
//   w.key("since_id"); w.u64_value(since_id);
//   w.end_object();
//   std::string line = w.take();
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // REQUIRES: directly inside an object, not right after another key().
  void key(std::string_view name);

  void null_value();
  void bool_value(bool b);
  void u64_value(uint64_t v);
  // The number, or null when absent.
  void u64_or_null_value(std::optional<uint64_t> v);
  void i64_value(int64_t v);
  void f64_value(double v);
  void f32_value(float v);
  void string_value(std::string_view s);
  // A whole tree, laid out in this writer's style at the current depth.
  void value(const JsonValue& v);

  // The text written so far.
  const std::string& text() const { return out_; }
  // Hands over the text and leaves the writer empty, ready for a new value.
  std::string take();

 private:
  struct Level {
    bool is_object = false;
    bool empty = true;
  };
  // Separator, line break and indentation before a value or key.
  void before_value();
  void before_key();
  void open(char bracket, bool is_object);
  void close(char bracket, bool is_object);
  void new_line(size_t depth);

  JsonStyle style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quivra::core
