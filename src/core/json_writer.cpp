/*
 * Turns JSON values into text, either a whole JsonValue tree through value() or a record written
 * call by call. before_value and before_key write the separating comma and, in Pretty style, a
 * line break indented two spaces per open level. levels_ holds, for each open array or object,
 * whether it is an object and whether anything has been written in it yet. after_key_ tells the
 * next value that key() has already written its separator. take() hands over the text and resets
 * all three, so one writer can produce several values in turn.
 */
#include "core/json_writer.h"

#include <cassert>
#include <utility>

#include "core/number_text.h"

namespace quivra::core {

// Bytes that need no escape are copied in runs rather than one by one; run_begin marks where the
// current run starts. For "a\"b": at i = 1 the run "a" is appended, then \" is written and
// run_begin becomes 2, and the last append adds "b".
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_begin = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Because b is unsigned, every byte of 0x80 or more passes here and is copied unchanged inside
    // its run.
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.substr(run_begin, i - run_begin));
    run_begin = i + 1;
    out.push_back('\\');
    switch (b) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(b));
        break;
      case 0x08:
        out.push_back('b');
        break;
      case 0x09:
        out.push_back('t');
        break;
      case 0x0A:
        out.push_back('n');
        break;
      case 0x0C:
        out.push_back('f');
        break;
      case 0x0D:
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        break;
    }
  }
  // Appends the run after the last escape, which is the whole string when nothing was escaped.
  out.append(s.substr(run_begin));
  out.push_back('"');
}

std::string write_json(const JsonValue& value) {
  JsonWriter w(JsonStyle::Compact);
  w.value(value);
  return w.take();
}

std::string write_json_pretty(const JsonValue& value) {
  JsonWriter w(JsonStyle::Pretty);
  w.value(value);
  return w.take();
}

void JsonWriter::new_line(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  // A value that follows a key gets no comma or line break, because key() has already written
  // them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container to separate it from anything.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(!level.is_object && "a value inside an object needs a key first");
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  // The value sits inside the innermost level, so its depth is levels_.size(); with one array
  // open, new_line(1) indents it by two spaces.
  if (style_ == JsonStyle::Pretty) new_line(levels_.size());
}

void JsonWriter::before_key() {
  assert(!levels_.empty() && levels_.back().is_object && !after_key_);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == JsonStyle::Pretty) new_line(levels_.size());
}

void JsonWriter::open(char bracket, bool is_object) {
  before_value();
  out_.push_back(bracket);
  // The new level is pushed after before_value, so the bracket's comma is counted in the parent
  // container.
  levels_.push_back(Level{is_object, true});
}

void JsonWriter::close(char bracket, bool is_object) {
  assert(!levels_.empty() && levels_.back().is_object == is_object && !after_key_);
  (void)is_object;
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  // After the pop, levels_.size() is the depth of the line holding the opening bracket, so the
  // closing bracket lines up with it; an empty container stays on one line as "[]" or "{}".
  if (!empty && style_ == JsonStyle::Pretty) new_line(levels_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{', true); }
void JsonWriter::end_object() { close('}', true); }
void JsonWriter::begin_array() { open('[', false); }
void JsonWriter::end_array() { close(']', false); }

void JsonWriter::key(std::string_view name) {
  before_key();
  append_json_string(out_, name);
  out_.append(style_ == JsonStyle::Pretty ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::null_value() {
  before_value();
  out_.append("null");
}

void JsonWriter::bool_value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::u64_value(uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
}

void JsonWriter::i64_value(int64_t v) {
  before_value();
  out_.append(std::to_string(v));
}

void JsonWriter::f64_value(double v) {
  before_value();
  out_.append(format_f64_json(v));
}

void JsonWriter::f32_value(float v) {
  before_value();
  out_.append(format_f32_json(v));
}

void JsonWriter::string_value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::u64_or_null_value(std::optional<uint64_t> v) {
  if (v) {
    u64_value(*v);
  } else {
    null_value();
  }
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      null_value();
      return;
    case JsonKind::Bool:
      bool_value(v.bool_value());
      return;
    case JsonKind::Integer:
      if (v.is_u64()) {
        u64_value(v.u64_value());
      } else {
        i64_value(v.i64_value());
      }
      return;
    case JsonKind::Float:
      // A float marked f32 is narrowed back to float so that format_f32_json gives the shortest
      // digits for the f32 value, not for its widening to double.
      if (v.float_is_f32()) {
        f32_value(static_cast<float>(v.float_value()));
      } else {
        f64_value(v.float_value());
      }
      return;
    case JsonKind::String:
      string_value(v.string_value());
      return;
    case JsonKind::Array:
      begin_array();
      for (const JsonValue& e : v.elements()) value(e);
      end_array();
      return;
    case JsonKind::Object:
      begin_object();
      for (const JsonMember& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string JsonWriter::take() {
  std::string text = std::move(out_);
  // A moved-from string is valid but in an unspecified state, so it is cleared explicitly.
  out_.clear();
  levels_.clear();
  after_key_ = false;
  return text;
}

}  // namespace quivra::core
