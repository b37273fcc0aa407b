/*
 * Implements the conversions between ScalarValue kinds shared by the scalar functions and
 * predicate comparison: to a double, to text, to a millisecond timestamp, and from a double to
 * int64 with saturation. Each conversion switches on kind() and returns an empty optional for
 * Null, so Null passes through any caller that stops on an empty result.
 */
#include "query/scalar_value.h"

#include <cmath>

#include "core/number_text.h"
#include "core/typed_compare.h"
#include "core/unicode.h"

namespace quivra::query {

namespace {

// 2^63: the first double above the int64 range (and -2^63 its lowest value).
constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

int64_t saturating_f64_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is itself out of range, hence >=. -2^63 equals INT64_MIN, so <= returns the same value
  // the cast would. Examples: 1e19 gives INT64_MAX and -3.7 gives -3.
  if (v >= kTwoPow63) return INT64_MAX;
  if (v <= -kTwoPow63) return INT64_MIN;
  return static_cast<int64_t>(v);  // in range: truncates toward zero
}

std::optional<double> scalar_value_to_f64(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarKind::Null:
      return std::nullopt;
    case ScalarKind::Text:
      return core::parse_f64(core::trim_white_space(std::get<std::string>(v.value)));
    case ScalarKind::Int:
      // Ints beyond 2^53 in magnitude round to the nearest double here.
      return static_cast<double>(std::get<int64_t>(v.value));
    case ScalarKind::Float:
      return std::get<double>(v.value);
    case ScalarKind::Bool:
      return std::get<bool>(v.value) ? 1.0 : 0.0;
  }
  return std::nullopt;
}

std::optional<std::string> scalar_value_to_text(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarKind::Null:
      return std::nullopt;
    case ScalarKind::Text:
      return std::get<std::string>(v.value);
    case ScalarKind::Int:
      return std::to_string(std::get<int64_t>(v.value));
    case ScalarKind::Float: {
      const double d = std::get<double>(v.value);
      // 3.0 prints as "3". At 1e15 and above, whole values go through format_f64_plain.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return core::format_f64_plain(d);
    }
    case ScalarKind::Bool:
      return std::string(std::get<bool>(v.value) ? "true" : "false");
  }
  return std::nullopt;
}

std::optional<int64_t> scalar_value_to_timestamp_ms(const ScalarValue& v) {
  if (v.kind() == ScalarKind::Int) return std::get<int64_t>(v.value);
  // Float and numeric Text values are read through their text form, not taken as milliseconds.
  const std::optional<std::string> text = scalar_value_to_text(v);
  if (!text) return std::nullopt;
  return core::parse_typed_timestamp_ms(*text);
}

}  // namespace quivra::query
