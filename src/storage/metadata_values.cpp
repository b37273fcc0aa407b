/*
 * Turns metadata texts into typed values and renders typed values back to text. Numbers are read
 * after trimming white space, dates as civil day counts and timestamps as epoch milliseconds from
 * a leading "YYYY-MM-DD" form, and vectors from a JSON array of numbers or else from
 * comma-separated pieces. parse_typed_scalar dispatches to the scalar parsers by column type, and
 * the render functions give the text form a decoded row shows.
 */
#include "storage/metadata_values.h"

#include <cmath>

#include "core/json_reader.h"
#include "core/number_text.h"
#include "core/typed_compare.h"
#include "core/unicode.h"

namespace quivra::storage {

namespace {

// UTF-8 continuation bytes have the top two bits 10, so a position holding one lies inside a
// multi-byte character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// True when byte `pos` of `text` starts a character or lies at the end.
bool is_char_boundary(std::string_view text, size_t pos) {
  // Positions at or past the end count as boundaries, so a text of exactly 10 bytes passes the
  // check at 10.
  return pos >= text.size() || !is_continuation_byte(text[pos]);
}

// A date part: the whole of `text` as a signed decimal that fits in 32 bits.
std::optional<int32_t> parse_part(std::string_view text) {
  const auto v = core::parse_i64(text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// a + b * scale without overflow, or none.
std::optional<int64_t> add_scaled(int64_t a, int64_t b, int64_t scale) {
  int64_t product = 0;
  int64_t sum = 0;
  // Each builtin returns true on overflow, so any overflow in the product or the sum yields none
  // instead of a wrapped value.
  if (__builtin_mul_overflow(b, scale, &product) || __builtin_add_overflow(a, product, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kMillisPerDay = 86'400'000;

}  // namespace

std::optional<int64_t> parse_int_values(std::string_view text) {
  return core::parse_i64(core::trim_white_space(text));
}

std::optional<double> parse_float_value(std::string_view text) {
  return core::parse_f64(core::trim_white_space(text));
}

std::optional<int32_t> parse_date_days(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  // Needs at least the 10 bytes of "YYYY-MM-DD", with one separator used twice: "2024/01/05"
  // passes, "2024-01/05" does not. Bytes after the tenth are ignored when byte 10 starts a
  // character, so "2024-01-05T10:00" gives the day count of 2024-01-05.
  if (t.size() < 10) return std::nullopt;
  const char sep = t[4];
  if ((sep != '-' && sep != '/') || t[7] != sep) return std::nullopt;
  if (!is_char_boundary(t, 10)) return std::nullopt;
  const auto year = parse_part(t.substr(0, 4));
  const auto month = parse_part(t.substr(5, 2));
  const auto day = parse_part(t.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  // Only the ranges are checked here, so day 31 passes in any month.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const int64_t days = core::days_from_civil(*year, *month, *day);
  if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(days);
}

std::optional<int64_t> parse_timestamp_ms(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  if (t.size() < 10) return std::nullopt;
  // The slices [0,4), [5,7) and [8,10) must fall on character boundaries.
  for (size_t pos : {4, 5, 7, 8, 10}) {
    if (!is_char_boundary(t, pos)) return std::nullopt;
  }
  const auto year = parse_part(t.substr(0, 4));
  const auto month = parse_part(t.substr(5, 2));
  const auto day = parse_part(t.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const int64_t date_ms = core::days_from_civil(*year, *month, *day) * kMillisPerDay;  // |days| < 2^22
  // A date-only text stands for midnight of that day.
  if (t.size() == 10) return date_ms;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;

  // Up to three ":"-pieces; pieces after the third are ignored.
  std::string_view rest = t.substr(11);
  std::string_view pieces[3];
  size_t count = 0;
  // "10:30:15.250" splits into "10", "30" and "15.250"; for "10:30:15:99" the loop stops after the
  // third piece, "15", and "99" is never read.
  while (count < 3) {
    const size_t colon = rest.find(':');
    pieces[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // An hour without minutes, as in "2024-01-05T10", is refused.
  if (count < 2) return std::nullopt;
  const auto hours = core::parse_i64(pieces[0]);
  const auto minutes = core::parse_i64(pieces[1]);
  if (!hours || !minutes) return std::nullopt;
  // Hours and minutes are not range-checked: "T10:30" adds 10 * 3,600,000 + 30 * 60,000 =
  // 37,800,000 ms, and "T25:90" adds 25 hours and 90 minutes.
  auto ms = add_scaled(date_ms, *hours, 3'600'000);
  if (ms) ms = add_scaled(*ms, *minutes, 60'000);
  if (!ms || count < 3) return ms;

  const std::string_view third = pieces[2];
  const size_t dot = third.find('.');
  // With no dot, substr(0, npos) takes the whole piece as the seconds.
  const auto seconds = core::parse_i64(third.substr(0, dot));
  if (!seconds) return std::nullopt;
  int64_t millis = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = third.substr(dot + 1);
    const size_t next_dot = fraction.find('.');
    if (next_dot != std::string_view::npos) fraction = fraction.substr(0, next_dot);
    // The fraction is cut at a second dot and to three bytes, then padded with '0': ".5" gives
    // "500", i.e. 500 ms, and ".1234" gives 123 ms.
    if (fraction.size() > 3) {
      if (!is_char_boundary(fraction, 3)) return std::nullopt;
      fraction = fraction.substr(0, 3);
    }
    std::string digits(fraction);
    digits.resize(3, '0');
    const auto parsed = core::parse_i64(digits);
    if (!parsed) return std::nullopt;
    millis = *parsed;
  }
  ms = add_scaled(*ms, *seconds, 1000);
  if (ms) ms = add_scaled(*ms, millis, 1);
  return ms;
}

namespace {

// The comma-separated form, telling whether a piece was skipped.
VectorValue read_vector_text(std::string_view text) {
  // Each comma piece is parsed on its own; a piece that does not parse is dropped and marks the
  // result as not whole, so "1, x, 3" gives [1, 3] with whole false.
  VectorValue out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (const auto v = core::parse_f32(core::trim_white_space(piece))) {
      out.values.push_back(*v);
    } else {
      out.whole = false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<float> parse_vector_text(std::string_view text) { return read_vector_text(text).values; }

VectorValue read_vector_value(std::string_view text) {
  // A JSON array counts only when every element is a number; otherwise the raw text, brackets
  // included, is split at commas instead.
  auto parsed = core::parse_json(text);
  if (parsed.is_ok() && parsed->is_array()) {
    VectorValue out;
    out.values.reserve(parsed->elements().size());
    bool all_numbers = true;
    for (const core::JsonValue& e : parsed->elements()) {
      // Integers are narrowed to float, so large values may be rounded.
      if (e.is_u64()) {
        out.values.push_back(static_cast<float>(e.u64_value()));
      } else if (e.is_i64()) {
        out.values.push_back(static_cast<float>(e.i64_value()));
      } else if (e.is_float()) {
        out.values.push_back(static_cast<float>(e.float_value()));
      } else {
        all_numbers = false;
        break;
      }
    }
    if (all_numbers) return out;
  }
  return read_vector_text(text);
}

std::vector<float> parse_vector_value(std::string_view text) { return read_vector_value(text).values; }

std::optional<TypedScalar> parse_typed_scalar(core::ColumnType type, std::string_view text) {
  // Lifts whichever optional a parser returns into an optional TypedScalar, keeping none as none.
  const auto scalar = [](const auto& v) { return v ? std::optional<TypedScalar>(*v) : std::nullopt; };
  switch (type) {
    case core::ColumnType::Int:
      return scalar(parse_int_values(text));
    case core::ColumnType::Float:
      return scalar(parse_float_value(text));
    case core::ColumnType::Bool:
      return scalar(core::parse_typed_bool(text));
    case core::ColumnType::Date:
      return scalar(parse_date_days(text));
    case core::ColumnType::Timestamp:
      return scalar(parse_timestamp_ms(text));
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
    // These types have no scalar form, so they fall through to none.
    case core::ColumnType::Vector:
      break;
  }
  return std::nullopt;
}

std::string render_int_value(int64_t v) { return std::to_string(v); }

std::string render_float_value(double v) { return core::format_f64_plain(v); }

std::string render_bool_value(bool v) { return v ? "true" : "false"; }

std::string render_vector_value(const float* values, size_t count) {
  // Elements are joined by commas inside brackets, with no comma after the last, so an empty input
  // gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += core::format_f32_json(values[i]);  // non-finite gives "null"
  }
  out += ']';
  return out;
}

}  // namespace quivra::storage
