/*
 * Reads booleans, dates and timestamps held as text and orders two texts under a column type.
 * parse_typed_date_days checks the fixed "YYYY-MM-DD" or "YYYY/MM/DD" layout and passes the fields
 * to days_from_civil. parse_typed_timestamp_ms reuses that date parser for the first ten
 * characters and adds hours, minutes, seconds and milliseconds. The declared_ and stored_ readers
 * try those parsers first and then fall back to a plain integer count. compare_typed_values picks
 * a parser by type and turns a failed parse into unordered or into a byte comparison.
 */
#include "core/typed_compare.h"

#include <cmath>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::core {

namespace {

// Uses only operator<, so a pair where neither is less comes out equivalent; the Float case
// removes NaN before calling this.
std::partial_ordering order_of(auto a, auto b) {
  if (a < b) return std::partial_ordering::less;
  if (b < a) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::partial_ordering bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares bytes as unsigned
  if (c < 0) return std::partial_ordering::less;
  if (c > 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

}  // namespace

// Counts in eras of 400 years (146097 days) that start in March, so a leap day falls last in its
// year. Example 1970-01-01: a=1969, era=4, yoe=369, mp=10, doy=306, doe=134685+92-3+306=135080,
// and 584388+135080-719468=0.
int64_t days_from_civil(int32_t year, int32_t month, int32_t day) {
  // 64-bit throughout: with 32-bit inputs no intermediate exceeds 2^50.
  const int64_t m = month;
  const int64_t a = m < 3 ? int64_t{year} - 1 : int64_t{year};
  // Rounds toward negative infinity, so a year before 0 gets a negative era and yoe stays in
  // 0..399.
  const int64_t era = a >= 0 ? a / 400 : (a - 399) / 400;
  const int64_t yoe = a - 400 * era;  // 0..399
  const int64_t mp = m >= 3 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + int64_t{day} - 1;  // truncating division
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

std::optional<bool> parse_typed_bool(std::string_view text) {
  const std::string t = ascii_lower(trim_white_space(text));
  if (t == "true" || t == "yes" || t == "1" || t == "t" || t == "y") return true;
  if (t == "false" || t == "no" || t == "0" || t == "f" || t == "n") return false;
  return std::nullopt;
}

std::optional<int64_t> parse_typed_date_days(std::string_view text) {
  // Every character of the first ten is ASCII in any text that parses, so byte
  // positions and character positions agree for the checks below.
  const std::string_view t = trim_white_space(text);
  // Fewer than ten characters cannot hold the four-digit year, two separators, month and day.
  if (t.size() < 10) return std::nullopt;
  const char sep = t[4];
  if ((sep != '-' && sep != '/') || t[7] != sep) return std::nullopt;
  const auto year = parse_i64(t.substr(0, 4));
  const auto month = parse_i64(t.substr(5, 2));
  const auto day = parse_i64(t.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // Four bytes give |year| <= 999; month and day are checked above.
  return days_from_civil(static_cast<int32_t>(*year), static_cast<int32_t>(*month), static_cast<int32_t>(*day));
}

std::optional<int64_t> parse_typed_timestamp_ms(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  const auto days = parse_typed_date_days(t);
  if (!days) return std::nullopt;
  // The four-byte year keeps the day count small, so this product cannot overflow.
  const int64_t date_ms = *days * 86'400'000;
  // A date with nothing after it means midnight of that day.
  if (t.size() <= 10) return date_ms;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;

  std::string_view rest = t.substr(11);
  std::string_view parts[3];
  size_t count = 0;
  // Splits on colons into at most three parts; a text with no colon leaves count at 1 and is
  // refused below.
  while (count < 3) {
    const size_t colon = rest.find(':');
    parts[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count < 2) return std::nullopt;
  const auto hour = parse_i64(parts[0]);
  const auto minute = parse_i64(parts[1]);
  if (!hour || !minute) return std::nullopt;
  int64_t second = 0;
  int64_t fraction_ms = 0;
  if (count == 3) {
    const std::string_view sec_part = parts[2];
    const size_t dot = sec_part.find('.');
    const auto sec = parse_i64(sec_part.substr(0, dot));
    if (!sec) return std::nullopt;
    second = *sec;
    if (dot != std::string_view::npos) {
      // Keeps at most three fraction digits and pads with zeros: ".5" gives 500 ms and ".1234"
      // gives 123 ms.
      std::string frac(sec_part.substr(dot + 1, 3));
      frac.resize(3, '0');
      for (char c : frac) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      fraction_ms = (frac[0] - '0') * 100 + (frac[1] - '0') * 10 + (frac[2] - '0');
    }
  }
  // A second of 60 is accepted, so a leap second adds 60000 ms instead of being refused.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  return date_ms + *hour * 3'600'000 + *minute * 60'000 + second * 1'000 + fraction_ms;
}

std::optional<int64_t> declared_date_days(std::string_view text) {
  if (auto days = parse_typed_date_days(text)) return days;
  return parse_i64(trim_white_space(text));
}

std::optional<int64_t> declared_timestamp_ms(std::string_view text) {
  if (auto ms = parse_typed_timestamp_ms(text)) return ms;
  return parse_i64(trim_white_space(text));
}

std::optional<int64_t> stored_time_ms(ColumnType type, std::string_view text) {
  if (auto ms = parse_typed_timestamp_ms(text)) return ms;
  // Under timestamp, text that is not a date reads as a millisecond count.
  if (type == ColumnType::Timestamp) return parse_i64(trim_white_space(text));
  if (type != ColumnType::Date) return std::nullopt;
  const std::optional<int64_t> days = parse_i64(trim_white_space(text));
  int64_t ms = 0;
  // Day counts beyond about 1.07e11 in either direction would overflow milliseconds and are
  // refused.
  if (!days || __builtin_mul_overflow(*days, int64_t{86'400'000}, &ms)) return std::nullopt;
  return ms;
}

std::partial_ordering compare_typed_values(ColumnType type, std::string_view a, std::string_view b) {
  constexpr auto none = std::partial_ordering::unordered;
  switch (type) {
    case ColumnType::Int: {
      const auto x = parse_i64(trim_white_space(a));
      const auto y = parse_i64(trim_white_space(b));
      if (!x || !y) return none;
      return order_of(*x, *y);
    }
    case ColumnType::Float: {
      const auto x = parse_f64(trim_white_space(a));
      const auto y = parse_f64(trim_white_space(b));
      if (!x || !y || std::isnan(*x) || std::isnan(*y)) return none;
      return order_of(*x, *y);
    }
    case ColumnType::Bool: {
      const auto x = parse_typed_bool(a);
      const auto y = parse_typed_bool(b);
      if (!x || !y) return none;
      return order_of(*x, *y);
    }
    case ColumnType::Date: {
      const auto x = parse_typed_date_days(a);
      const auto y = parse_typed_date_days(b);
      if (!x || !y) return none;
      return order_of(*x, *y);
    }
    case ColumnType::Timestamp: {
      const auto x = parse_typed_timestamp_ms(a);
      const auto y = parse_typed_timestamp_ms(b);
      // When both sides do not parse, the pair falls back to byte order and is still ordered
      // rather than unordered.
      if (x && y) return order_of(*x, *y);
      return bytes_order(a, b);
    }
    case ColumnType::Text:
    case ColumnType::Json:
    case ColumnType::Uuid:
    case ColumnType::Vector:
      return bytes_order(a, b);
  }
  // Reached only by a type value that none of the cases above lists.
  return bytes_order(a, b);
}

}  // namespace quivra::core
