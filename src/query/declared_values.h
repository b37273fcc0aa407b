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
#include "core/typed_compare.h"

namespace quivra::query {

// The readers of both forms live with the core typed values, where the
// search pipeline's DECAY reads them too.
using core::declared_date_days;
using core::declared_timestamp_ms;

// core::compare_typed_values, except that under date and timestamp two values
// that both read by the functions above compare as days or milliseconds.
// Whatever does not read falls back to the core rules (no order for dates,
// byte order for timestamps).
std::partial_ordering compare_declared_values(core::ColumnType type, std::string_view a,
                                              std::string_view b);

}  // namespace quivra::query
