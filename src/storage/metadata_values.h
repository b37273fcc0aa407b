// Metadata values of typed segment columns: how a metadata text is parsed
// into a column value of each type (bool, int, float, date, timestamp,
// vector), and how a stored value is rendered back into metadata text.
//
// Every parser returns "no value" for malformed input (never an error, never a
// crash), also for texts with multi-byte characters at the byte positions it
// slices. Arithmetic on dates and timestamps is checked: a result that does
// not fit gives no value.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/column_type.h"

namespace quivra::storage {

// Trimmed; then an optional single "+" or "-" and one or more ASCII digits,
// within the signed 64-bit range; anything else gives no value.
std::optional<int64_t> parse_int_values(std::string_view text);

// Trimmed; a decimal 64-bit float (optional sign, digits with optional point
// and fraction, optional exponent) or "inf", "infinity", "nan" in any case.
std::optional<double> parse_float_value(std::string_view text);

// Days since 1970-01-01 of a text that starts with "YYYY-MM-DD" or
// "YYYY/MM/DD" (the same separator twice; a part may carry a sign in place of
// its first digit), after trimming. Month 1..12 and day 1..31, the month's
// length is not checked. Text after the tenth byte is ignored, but the tenth
// byte must end a character.
std::optional<int32_t> parse_date_days(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00 (no time zone) of
// "YYYY-MM-DD[(T| )H:M[:S[.fff]]]" after trimming and dropping every trailing
// upper-case "Z". The date separators are not examined; month, day, hours,
// minutes and seconds have no range limits; the fraction is cut or padded to
// three digits. Zone offsets are not supported.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

// The comma-separated form of a vector: each piece trimmed and read as a
// 32-bit float; pieces that do not parse are skipped.
std::vector<float> parse_vector_text(std::string_view text);

// The value of a vector column: the numbers of a JSON array of numbers (white
// space around it allowed), else parse_vector_text. Never fails.
std::vector<float> parse_vector_value(std::string_view text);

// parse_vector_value's floats, and whether they hold all of the text: a JSON
// array of numbers, or comma-separated pieces none of which was skipped.
struct VectorValue {
  std::vector<float> values;
  bool whole = true;
};
VectorValue read_vector_value(std::string_view text);

// The value a metadata text takes in a typed column of a fixed-width type:
// int (int64_t, parse_int_values), float (double, parse_float_value), bool
// (bool, core::parse_typed_bool), date (int32_t days, parse_date_days),
// timestamp (int64_t milliseconds, parse_timestamp_ms). None when the text
// does not parse, and for every other type.
using TypedScalar = std::variant<int64_t, double, bool, int32_t>;
std::optional<TypedScalar> parse_typed_scalar(core::ColumnType type, std::string_view text);

// The metadata texts that stored values read back as.
// Decimal, "-" when negative.
std::string render_int_value(int64_t v);
// Shortest round-trip decimal, never an exponent ("1", "-0", "0.5",
// "1" followed by 21 zeros for 1e21); "NaN", "inf", "-inf".
std::string render_float_value(double v);
// "true" or "false".
std::string render_bool_value(bool v);
// Compact JSON array of the floats: shortest round-trip digits, plain with a
// decimal point when the decimal exponent lies in [-6, 12] ("1.0", "0.5"),
// otherwise exponent form ("1e+13", "1.5e-7"); a non-finite element as null.
std::string render_vector_value(const float* values, size_t count);

}  // namespace quivra::storage
