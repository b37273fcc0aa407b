#include "query/declared_values.h"

#include "core/number_text.h"
#include "core/typed_compare.h"
#include "core/unicode.h"

namespace quivra::query {

std::optional<int64_t> declared_date_days(std::string_view text) {
  if (auto days = core::parse_typed_date_days(text)) return days;
  return core::parse_i64(core::trim_white_space(text));
}

std::optional<int64_t> declared_timestamp_ms(std::string_view text) {
  if (auto ms = core::parse_typed_timestamp_ms(text)) return ms;
  return core::parse_i64(core::trim_white_space(text));
}

std::partial_ordering compare_declared_values(core::ColumnType type, std::string_view a,
                                              std::string_view b) {
  if (type == core::ColumnType::Date || type == core::ColumnType::Timestamp) {
    const auto read = type == core::ColumnType::Date ? declared_date_days : declared_timestamp_ms;
    const std::optional<int64_t> x = read(a);
    const std::optional<int64_t> y = read(b);
    if (x && y) return *x <=> *y;
  }
  return core::compare_typed_values(type, a, b);
}

}  // namespace quivra::query
