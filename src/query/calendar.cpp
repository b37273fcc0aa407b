/*
 * Splits a millisecond count into a proleptic Gregorian date and a time of day, and writes dates
 * and date-times as text. civil_from_ms floors the count to a day number with a non-negative
 * remainder. civil_from_days turns that day number into year, month and day. The text functions
 * check the day range before converting, so every year they print lies in -999..9999.
 */
#include <cinttypes>
#include <cstdio>

#include "query/calendar_internal.h"

namespace quivra::query::detail {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// Day numbers of -999-01-01 and 9999-12-31.
constexpr int64_t kFirstTextDay = -1'084'406;
constexpr int64_t kLastTextDay = 2'932'896;

struct CivilDate {
  int64_t year;
  int32_t month;
  int32_t day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, by eras of 400 years
// (146097 days) counted from 0000-03-01. REQUIRES: |days| < 2^62, so that the
// shift below cannot overflow (every floor(int64 / 86400000) qualifies).
CivilDate civil_from_days(int64_t days) {
  // Moves the epoch to 0000-03-01, which is 719468 days before 1970-01-01, so each counted year
  // ends with its leap day. For days = 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
  // which gives 1970-01-01.
  const int64_t z = days + 719'468;
  // Floor division for negative z: z = -1 gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;                                      // 0..146096
  // Takes out the leap days counted so far in the era before dividing by 365, so the last day of a
  // 4-, 100- or 400-year cycle stays in its year.
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  // Months are counted from March: 0 is March, 10 is January and 11 is February. Every 153 days
  // span five months.
  const int64_t mp = (5 * doy + 2) / 153;                                     // 0..11, March first
  const int32_t day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February fall in the next civil year, because the counted year starts in March.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string two_digits(int32_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

}  // namespace

CivilTime civil_from_ms(int64_t ms) {
  // Division truncates toward zero, so a negative remainder moves back one day. ms = -1 gives days
  // -1 and of_day 86399999, which is 1969-12-31 23:59:59.999.
  int64_t days = ms / kMsPerDay;
  int64_t of_day = ms % kMsPerDay;
  if (of_day < 0) {
    days -= 1;
    of_day += kMsPerDay;
  }
  const CivilDate date = civil_from_days(days);
  CivilTime t;
  t.year = date.year;
  t.month = date.month;
  t.day = date.day;
  t.hour = static_cast<int32_t>(of_day / 3'600'000);
  t.minute = static_cast<int32_t>(of_day % 3'600'000 / 60'000);
  t.second = static_cast<int32_t>(of_day % 60'000 / 1'000);
  t.millisecond = static_cast<int32_t>(of_day % 1'000);
  return t;
}

std::string format_date(const CivilTime& t) {
  char year[32];
  // The width of four includes a minus sign, so year -5 prints as "-005" and year 12345 keeps all
  // five digits.
  std::snprintf(year, sizeof year, "%04" PRId64, t.year);
  // The parentheses build a std::string first, so the char array joins it by concatenation instead
  // of pointer arithmetic.
  return year + ("-" + two_digits(t.month)) + "-" + two_digits(t.day);
}

std::string format_date_time(const CivilTime& t) {
  return format_date(t) + "T" + two_digits(t.hour) + ":" + two_digits(t.minute) + ":" + two_digits(t.second);
}

std::optional<std::string> date_text_from_days(int64_t days) {
  if (days < kFirstTextDay || days > kLastTextDay) return std::nullopt;
  // The range check above keeps days * kMsPerDay well inside int64.
  return format_date(civil_from_ms(days * kMsPerDay));
}

std::optional<std::string> timestamp_text_from_ms(int64_t ms) {
  // The lower bound is compared in milliseconds, so negative counts are checked exactly. The upper
  // bound uses the truncated day, which equals the floor for non-negative counts.
  if (ms < kFirstTextDay * kMsPerDay || ms / kMsPerDay > kLastTextDay) return std::nullopt;
  const CivilTime t = civil_from_ms(ms);
  std::string out = format_date_time(t);
  // Milliseconds are appended only when non-zero, so a whole second reads as hh:mm:ss.
  if (t.millisecond != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(t.millisecond));
    out += buf;
  }
  return out;
}

}  // namespace quivra::query::detail
