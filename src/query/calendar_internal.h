// Civil calendar arithmetic of the date functions: splitting a millisecond
// count into a proleptic Gregorian date and a time of day (UTC, no time
// zones), and the text forms of dates and date-times.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quivra::query::detail {

struct CivilTime {
  int64_t year = 1970;
  int32_t month = 1;        // 1..12
  int32_t day = 1;          // 1..31
  int32_t hour = 0;         // 0..23
  int32_t minute = 0;       // 0..59
  int32_t second = 0;       // 0..59
  int32_t millisecond = 0;  // 0..999
};

// Every int64 input is valid: the day number is the floor of ms / 86400000,
// the time of day the non-negative remainder.
CivilTime civil_from_ms(int64_t ms);

// "Y-MM-DD" and "Y-MM-DDThh:mm:ss" (milliseconds left out), where Y is the
// year with at least four digits, zero-padded, a minus sign counting toward
// the four ("0042", "-005", "12345").
std::string format_date(const CivilTime& t);
std::string format_date_time(const CivilTime& t);

// "Y-MM-DD" of a day count since 1970-01-01 whose year lies in -999..9999
// (the years that a four-character date field reads back); none outside.
std::optional<std::string> date_text_from_days(int64_t days);

// "Y-MM-DDThh:mm:ss", with ".mmm" when the milliseconds are not zero, of a
// millisecond count whose year lies in -999..9999; none outside.
std::optional<std::string> timestamp_text_from_ms(int64_t ms);

}  // namespace quivra::query::detail
