/*
 * Compares two values of a declared column. Dates and timestamps are compared as day or
 * millisecond counts when both sides read in either stored form; everything else uses the core
 * typed rules.
 */
#include "query/declared_values.h"

namespace quivra::query {

std::partial_ordering compare_declared_values(core::ColumnType type, std::string_view a,
                                              std::string_view b) {
  if (type == core::ColumnType::Date || type == core::ColumnType::Timestamp) {
    const auto read = type == core::ColumnType::Date ? declared_date_days : declared_timestamp_ms;
    const std::optional<int64_t> x = read(a);
    const std::optional<int64_t> y = read(b);
    // If only one side reads, both values go to the core comparison.
    if (x && y) return *x <=> *y;
  }
  return core::compare_typed_values(type, a, b);
}

}  // namespace quivra::query
