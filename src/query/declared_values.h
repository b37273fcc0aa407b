// Values of columns declared date or timestamp. A document held in memory
// carries such a value as the text it was given ("2024-01-01",
// "2024-01-01T10:00:00Z"); a document read back from a segment file carries a
// day count or a millisecond count ("19723", "1704103200000"). Comparisons,
// sort keys and expressions read both, so one query answers the same rows
// before and after the documents reach a segment.
//
// Thread-safety: pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/column_type.h"

namespace quivra::query {

// Days since 1970-01-01 of a date text ("YYYY-MM-DD" or "YYYY/MM/DD"), or of a
// plain signed decimal integer (white space around it allowed).
std::optional<int64_t> declared_date_days(std::string_view text);

// Milliseconds since 1970-01-01 UTC of a date or date-time text, or of a plain
// signed decimal integer (white space around it allowed).
std::optional<int64_t> declared_timestamp_ms(std::string_view text);

// core::compare_typed_values, except that under date and timestamp two values
// that both read by the functions above compare as days or milliseconds.
// Whatever does not read falls back to the core rules (no order for dates,
// byte order for timestamps).
std::partial_ordering compare_declared_values(core::ColumnType type, std::string_view a,
                                              std::string_view b);

}  // namespace quivra::query
