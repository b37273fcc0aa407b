// The value of a SQL expression on one row (`ScalarValue`), the row it is
// evaluated against (`ScalarRow`), and the conversions that the scalar
// functions and their callers share: to a number, to text, to a timestamp,
// and the saturating float-to-integer step.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/column_type.h"

namespace quivra::query {

// Field name to value text: a document's metadata, or a row of a scan. The
// same map type as a corpus document's metadata.
using MetadataMap = std::map<std::string, std::string, std::less<>>;

// Declared column types by column name. A column that is absent is untyped:
// its values are plain text.
using ColumnTypeMap = std::map<std::string, core::ColumnType, std::less<>>;

// The kinds of a value, in this order.
enum class ScalarKind : uint8_t { Null = 0, Text = 1, Int = 2, Float = 3, Bool = 4 };

struct ScalarValue {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  // Alternatives in ScalarKind order.
  std::variant<Null, std::string, int64_t, double, bool> value;

  static ScalarValue null() { return ScalarValue{Null{}}; }
  static ScalarValue text(std::string v) { return ScalarValue{std::move(v)}; }
  static ScalarValue integer(int64_t v) { return ScalarValue{v}; }
  static ScalarValue real(double v) { return ScalarValue{v}; }
  static ScalarValue boolean(bool v) { return ScalarValue{v}; }

  ScalarKind kind() const { return static_cast<ScalarKind>(value.index()); }
  bool is_null() const { return kind() == ScalarKind::Null; }
};

// The row an expression reads. `text` and `metadata` point into the caller's
// document and must stay valid while the row is evaluated.
struct ScalarRow {
  uint64_t id = 0;
  std::optional<std::string_view> text;
  std::optional<float> score;
  const MetadataMap* metadata = nullptr;  // null: the row has no fields
};

// The numeric value: Text trimmed of Unicode white space and read as a
// decimal float (inf, infinity and nan in any case accepted), Int and Float
// as they are, Bool as 1.0 or 0.0; none for Null and text that does not
// parse.
std::optional<double> scalar_value_to_f64(const ScalarValue& v);

// The text form: none for Null; Text itself; Int in decimal; Bool "true" or
// "false"; a Float that is whole and below 1e15 in magnitude as the digits of
// its integer ("3", and "0" for -0.0), any other Float as its shortest
// round-trip digits written positionally ("0.0000001", "1" and 300 zeros for
// 1e300), "NaN", "inf" or "-inf".
std::optional<std::string> scalar_value_to_text(const ScalarValue& v);

// Milliseconds since 1970-01-01 UTC: an Int is taken as milliseconds; any
// other value's text form is read as a date or date-time (see
// core::parse_typed_timestamp_ms); none for Null and text that does not read.
std::optional<int64_t> scalar_value_to_timestamp_ms(const ScalarValue& v);

// Truncation toward zero that saturates at the 64-bit bounds; NaN gives 0.
int64_t saturating_f64_to_i64(double v);

}  // namespace quivra::query
