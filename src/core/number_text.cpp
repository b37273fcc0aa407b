#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "core/number_text_internal.h"

namespace quivra::core {
namespace {

// Shortest round-trip digits without heap use. At most 17 significant digits
// for f64 and 9 for f32.
struct Digits {
  bool negative = false;
  char d[24] = {};
  int n = 0;
  int point = 0;
};

// REQUIRES: finite v.
template <typename F>
Digits shortest(F v) {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
  // The float overload yields the shortest digits for the f32 value itself,
  // not for its widening to double. Scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  Digits out;
  if (p < end && *p == '-') {
    out.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.n++] = *p;
    ++p;
  }
  // Exponent: 'e', sign, digits.
  int exp = 0;
  bool exp_negative = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) {
    exp_negative = *p == '-';
    ++p;
  }
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  out.point = exp_negative ? -exp : exp;
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  return out;
}

template <typename F>
detail::ShortestDigits to_public(F v) {
  Digits d = shortest(v);
  detail::ShortestDigits out;
  out.negative = d.negative;
  out.digits.assign(d.d, static_cast<size_t>(d.n));
  out.point = d.point;
  return out;
}

// Writes the digits positionally (no exponent) at `w`; returns the end.
// `integral_suffix` is appended when the value has no fractional digits.
char* write_positional(const Digits& d, char* w, bool integral_suffix) {
  if (d.negative) *w++ = '-';
  if (d.point < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -d.point - 1; ++i) *w++ = '0';
    std::memcpy(w, d.d, static_cast<size_t>(d.n));
    return w + d.n;
  }
  const int int_digits = d.point + 1;
  if (int_digits >= d.n) {
    std::memcpy(w, d.d, static_cast<size_t>(d.n));
    w += d.n;
    for (int i = d.n; i < int_digits; ++i) *w++ = '0';
    if (integral_suffix) {
      *w++ = '.';
      *w++ = '0';
    }
    return w;
  }
  std::memcpy(w, d.d, static_cast<size_t>(int_digits));
  w += int_digits;
  *w++ = '.';
  std::memcpy(w, d.d + int_digits, static_cast<size_t>(d.n - int_digits));
  return w + (d.n - int_digits);
}

template <typename F>
std::string format_plain(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Digits d = shortest(v);
  // Longest case: 5e-324 is "0." then 323 zeros and "5", plus a sign.
  char buf[400];
  char* end = write_positional(d, buf, false);
  return std::string(buf, end);
}

template <typename F>
std::string format_json(F v, int lo, int hi) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest(v);
  char buf[64];
  char* w;
  if (d.point >= lo && d.point <= hi) {
    w = write_positional(d, buf, true);
  } else {
    w = buf;
    if (d.negative) *w++ = '-';
    *w++ = d.d[0];
    if (d.n > 1) {
      *w++ = '.';
      std::memcpy(w, d.d + 1, static_cast<size_t>(d.n - 1));
      w += d.n - 1;
    }
    *w++ = 'e';
    *w++ = d.point < 0 ? '-' : '+';
    w = std::to_chars(w, buf + sizeof(buf), d.point < 0 ? -d.point : d.point).ptr;
  }
  return std::string(buf, w);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower_char(s[i]) != lower_word[i]) return false;
  }
  return true;
}

template <typename F>
std::optional<F> parse_float(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == n) return std::nullopt;
  if (!is_digit(text[i]) && text[i] != '.') {
    std::string_view word = text.substr(i);
    F value;
    if (equals_ignore_case(word, "inf") || equals_ignore_case(word, "infinity")) {
      value = std::numeric_limits<F>::infinity();
    } else if (equals_ignore_case(word, "nan")) {
      value = std::numeric_limits<F>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -value : value;
  }

  // Mantissa: digits, optional "." and digits; at least one digit in all.
  const size_t int_begin = i;
  while (i < n && is_digit(text[i])) ++i;
  const size_t int_end = i;
  size_t frac_begin = i;
  size_t frac_end = i;
  if (i < n && text[i] == '.') {
    frac_begin = ++i;
    while (i < n && is_digit(text[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;

  // Exponent, saturated far beyond any representable range.
  constexpr int64_t kExpCap = int64_t{1} << 40;
  int64_t exp = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const size_t exp_begin = i;
    while (i < n && is_digit(text[i])) {
      if (exp < kExpCap) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (i != n) return std::nullopt;

  // The text is now a plain decimal; the library conversion is correctly
  // rounded, locale-independent and rounds straight to F. It does not take a
  // leading "+".
  const char* first = text.data() + ((text[0] == '+') ? 1 : 0);
  const char* last = text.data() + n;
  F value{};
  auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == last) return value;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: the rounded magnitude is infinity or zero. The decimal
  // exponent of the first significant digit tells which (overflow needs it at
  // 38 or more, underflow at -39 or less, for both types).
  size_t k = int_begin;
  while (k < int_end && text[k] == '0') ++k;
  int64_t point;
  if (k < int_end) {
    point = static_cast<int64_t>(int_end - k) - 1 + exp;
  } else {
    size_t z = frac_begin;
    while (z < frac_end && text[z] == '0') ++z;
    if (z == frac_end) return negative ? -F(0) : F(0);
    point = -static_cast<int64_t>(z - frac_begin) - 1 + exp;
  }
  F magnitude = point > 0 ? std::numeric_limits<F>::infinity() : F(0);
  return negative ? -magnitude : magnitude;
}

// Parses one or more ASCII digits, the whole of `digits`, into a value no
// larger than `max`.
std::optional<uint64_t> parse_digits(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits(text, max);
}

}  // namespace

namespace detail {
ShortestDigits shortest_digits_f64(double v) { return to_public(v); }
ShortestDigits shortest_digits_f32(float v) { return to_public(v); }
}  // namespace detail

std::string format_f64_plain(double v) { return format_plain(v); }
std::string format_f32_plain(float v) { return format_plain(v); }

std::string format_f64_json(double v) { return format_json(v, -5, 15); }
std::string format_f32_json(float v) { return format_json(v, -6, 12); }

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<uint64_t>::max());
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto v = parse_digits(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!v) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - *v);  // two's complement, C++20
  return static_cast<int64_t>(*v);
}

}  // namespace quivra::core
