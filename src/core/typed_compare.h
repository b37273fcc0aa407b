// Typed values carried as text: the parsers of booleans, dates and timestamps,
// and the typed comparison of two texts that ORDER BY and comparison
// predicates use.
//
// Thread-safety: pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/column_type.h"

namespace quivra::core {

// "true", "yes", "1", "t", "y" / "false", "no", "0", "f", "n" after trimming,
// in any ASCII case; anything else none.
std::optional<bool> parse_typed_bool(std::string_view text);

// Day number of a proleptic Gregorian date, 1970-01-01 being 0. Months and
// days out of range are carried over (month 13 of 2024 is January 2025,
// month 0 is December of the year before, February 31 is early March).
// Exact for every 32-bit input; the result always fits in 64 bits.
int64_t days_from_civil(int32_t year, int32_t month, int32_t day);

// Days since 1970-01-01 (proleptic Gregorian, negative before 1970) of a text
// "YYYY-MM-DD" or "YYYY/MM/DD"; characters after the tenth are ignored. The
// day is checked against 1..31 only, not the month's length.
std::optional<int64_t> parse_typed_date_days(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00 (no time zone) of a date optionally
// followed by "T" or " " and "HH:MM[:SS[.fff]]"; trailing "Z"s are ignored.
std::optional<int64_t> parse_typed_timestamp_ms(std::string_view text);

// Values of columns declared date or timestamp. A document held in memory
// carries such a value as the text it was given ("2024-01-01",
// "2024-01-01T10:00:00Z"); a document read back from a segment file carries a
// day count or a millisecond count ("19723", "1704103200000"). These readers
// take both forms, so a query answers the same before and after the
// documents reach a segment.
//
// Days since 1970-01-01 of a date text, or of a plain signed decimal integer
// (white space around it allowed).
std::optional<int64_t> declared_date_days(std::string_view text);

// Milliseconds since 1970-01-01 UTC of a date or date-time text, or of a plain
// signed decimal integer (white space around it allowed).
std::optional<int64_t> declared_timestamp_ms(std::string_view text);

// The point in time of a value of a column of `type`, in milliseconds since
// 1970-01-01: under date a date or date-time text, or a plain integer read as
// days; under timestamp declared_timestamp_ms; under every other type (an
// undeclared field) a date or date-time text only. None when the value does
// not read or a day count overflows milliseconds.
std::optional<int64_t> stored_time_ms(ColumnType type, std::string_view text);

// The order of `a` against `b` under `type`; unordered when the pair is
// incomparable (an unparsable int, float, bool or date value, or a NaN float).
// Timestamps that do not both parse compare as raw text; text, json, uuid and
// vector compare their raw bytes.
std::partial_ordering compare_typed_values(ColumnType type, std::string_view a, std::string_view b);

}  // namespace quivra::core
