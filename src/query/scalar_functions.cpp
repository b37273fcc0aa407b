/*
 * Evaluates SQL expression trees against one row, producing ScalarValue results.
 * eval_scalar_function turns literals into Text and reads column references through column_value,
 * which uses typed_metadata_value for metadata fields. A call first evaluates every argument, then
 * looks its name up in kFunctions, checks the minimum argument count and dispatches through
 * apply_function to a per-function helper. Most helpers return Null when an argument does not
 * convert to the text, number or timestamp they need. scalar_function_result_type tells
 * row_predicate which type to compare a function's result by.
 */
#include "query/scalar_functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/number_text.h"
#include "core/typed_compare.h"
#include "core/unicode.h"
#include "query/calendar_internal.h"

namespace quivra::query {

namespace {

using sql::SqlExpr;

enum class Fn : uint8_t {
  Lower, Upper, Length, Trim, Abs, Floor, Ceil, Age, Substr, Concat, Coalesce, Round, Mod,
  DateTrunc, Extract, Nullif, Ifnull, Now,
};

// min_args is a lower bound only. Extra arguments are evaluated, and concat, coalesce and ifnull
// use all of them, substr uses a third, and the other functions ignore the rest.
struct FnInfo {
  std::string_view name;
  Fn fn;
  size_t min_args;
};

constexpr std::array<FnInfo, 18> kFunctions{{
    {"lower", Fn::Lower, 1},       {"upper", Fn::Upper, 1},
    {"length", Fn::Length, 1},     {"trim", Fn::Trim, 1},
    {"abs", Fn::Abs, 1},           {"floor", Fn::Floor, 1},
    {"ceil", Fn::Ceil, 1},         {"age", Fn::Age, 1},
    {"substr", Fn::Substr, 2},     {"concat", Fn::Concat, 1},
    {"coalesce", Fn::Coalesce, 1}, {"round", Fn::Round, 1},
    {"mod", Fn::Mod, 2},           {"date_trunc", Fn::DateTrunc, 2},
    {"extract", Fn::Extract, 2},   {"nullif", Fn::Nullif, 2},
    {"ifnull", Fn::Ifnull, 2},     {"now", Fn::Now, 0},
}};

// Linear scan comparing exact bytes; an unknown name gives nullptr, which eval_scalar_function
// turns into Null.
const FnInfo* find_function(std::string_view name) {
  for (const FnInfo& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The id is always present, so "id" never reaches metadata; "text" and "score" reach it only when
// the row lacks them.
ScalarValue column_value(std::string_view name, const ScalarRow& row, const ColumnTypeMap& types) {
  if (name == "text" && row.text) return ScalarValue::text(std::string(*row.text));
  if (name == "id") return ScalarValue::integer(static_cast<int64_t>(row.id));  // modulo 2^64
  if (name == "score" && row.score) return ScalarValue::real(static_cast<double>(*row.score));
  if (row.metadata == nullptr) return ScalarValue::null();
  const auto it = row.metadata->find(name);
  if (it == row.metadata->end()) return ScalarValue::null();
  return typed_metadata_value(types, name, it->second);
}

size_t char_length(std::string_view text, size_t pos) { return core::decode_utf8(text, pos).len; }

// Counts characters, not bytes: "héllo" is 6 bytes and 5 characters.
int64_t count_chars(std::string_view text) {
  int64_t n = 0;
  for (size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) ++n;
  return n;
}

// A substr position or length as an integer: Int as it is, other numbers
// truncated toward zero (saturating); NaN and Bool count as 1; none for Null
// and text that does not parse.
std::optional<int64_t> substr_integer(const ScalarValue& v) {
  if (v.kind() == ScalarKind::Int) return std::get<int64_t>(v.value);
  if (v.kind() == ScalarKind::Bool) return 1;
  const std::optional<double> d = scalar_value_to_f64(v);
  if (!d) return std::nullopt;
  if (std::isnan(*d)) return 1;
  return saturating_f64_to_i64(*d);
}

// Positions are 1-based and a start below 1 is clamped to 1. substr('héllo', 2, 3) skips 'h' and
// takes 'é', 'l', 'l', giving "éll"; a start past the end gives "".
ScalarValue eval_substr(const std::vector<ScalarValue>& args) {
  const std::optional<std::string> s = scalar_value_to_text(args[0]);
  if (!s) return ScalarValue::null();
  // A start that does not convert counts as 1.
  const int64_t start = std::max<int64_t>(substr_integer(args[1]).value_or(1), 1);
  int64_t length = std::numeric_limits<int64_t>::max();
  if (args.size() >= 3) {
    const std::optional<int64_t> l = substr_integer(args[2]);
    // A length that does not convert, or one of zero or less, gives the empty text.
    if (!l || *l <= 0) return ScalarValue::text("");
    length = *l;
  }
  size_t begin = 0;
  for (int64_t skipped = 1; skipped < start && begin < s->size(); ++skipped) {
    begin += char_length(*s, begin);
  }
  size_t end = begin;
  for (int64_t taken = 0; taken < length && end < s->size(); ++taken) end += char_length(*s, end);
  return ScalarValue::text(s->substr(begin, end - begin));
}

ScalarValue eval_round(const std::vector<ScalarValue>& args) {
  const std::optional<double> x = scalar_value_to_f64(args[0]);
  if (!x) return ScalarValue::null();
  // std::round rounds halves away from zero: round(2.5) is 3 and round(-2.5) is -3, returned as
  // Int.
  if (args.size() == 1) return ScalarValue::integer(saturating_f64_to_i64(std::round(*x)));

  double scale = 1.0;
  // A digits argument that does not convert leaves scale at 1, which rounds to a whole number but
  // returns a Float.
  if (const std::optional<double> d = scalar_value_to_f64(args[1])) {
    const double clamped = std::isnan(*d) ? 0.0 : std::clamp(*d, -2147483648.0, 2147483647.0);
    scale = std::pow(10.0, std::trunc(clamped));
  }
  // Scales that would turn a finite x into NaN or an infinity leave x as it
  // is; a scale that underflows to zero rounds everything to zero.
  if (!std::isfinite(scale)) return ScalarValue::real(*x);
  if (scale == 0.0) return ScalarValue::real(std::copysign(0.0, *x));
  const double scaled = *x * scale;
  if (!std::isfinite(scaled)) return ScalarValue::real(*x);
  // round(3.14159, 2): scale 100, scaled 314.159, rounded 314, result 3.14. round(1234, -2): scale
  // 0.01, 12.34 rounds to 12, result 1200.
  const double rounded = std::round(scaled) / scale;
  if (!std::isfinite(rounded)) return ScalarValue::real(*x);
  return ScalarValue::real(rounded);
}

ScalarValue eval_mod(const std::vector<ScalarValue>& args) {
  const std::optional<double> a = scalar_value_to_f64(args[0]);
  const std::optional<double> b = scalar_value_to_f64(args[1]);
  // A zero divisor, or an argument that does not convert, gives Null.
  if (!a || !b || *b == 0.0) return ScalarValue::null();
  if (args[0].kind() == ScalarKind::Int && args[1].kind() == ScalarKind::Int) {
    const int64_t ia = std::get<int64_t>(args[0].value);
    const int64_t ib = std::get<int64_t>(args[1].value);
    if (ib == -1) return ScalarValue::integer(0);  // INT64_MIN % -1 overflows in C++
    // C++ % truncates toward zero, so mod(-7, 3) is -1.
    return ScalarValue::integer(ia % ib);
  }
  // Used when either argument is not an Int, including numeric Text: mod('7', '3') is Float 1.0.
  // fmod keeps the dividend's sign.
  return ScalarValue::real(std::fmod(*a, *b));
}

ScalarValue eval_nullif(std::vector<ScalarValue>& args) {
  // A Null on either side returns the first argument unchanged, Null or not.
  if (args[0].is_null() || args[1].is_null()) return std::move(args[0]);
  const std::optional<double> a = scalar_value_to_f64(args[0]);
  const std::optional<double> b = scalar_value_to_f64(args[1]);
  // Compares numerically when both convert, so nullif('1.0', 1) is Null; otherwise compares the
  // text forms.
  const bool equal = a && b ? *a == *b : scalar_value_to_text(args[0]) == scalar_value_to_text(args[1]);
  return equal ? ScalarValue::null() : std::move(args[0]);
}

ScalarValue eval_age(const ScalarValue& t, int64_t now_ms) {
  const std::optional<int64_t> ts = scalar_value_to_timestamp_ms(t);
  if (!ts) return ScalarValue::null();
  int64_t diff = 0;
  // A very negative ts overflows upward and saturates at INT64_MAX; a very positive one overflows
  // downward and saturates at INT64_MIN.
  if (__builtin_sub_overflow(now_ms, *ts, &diff)) diff = *ts < 0 ? INT64_MAX : INT64_MIN;
  return ScalarValue::integer(diff);
}

ScalarValue eval_extract(const std::vector<ScalarValue>& args) {
  const std::optional<std::string> part = scalar_value_to_text(args[0]);
  const std::optional<int64_t> ts = scalar_value_to_timestamp_ms(args[1]);
  if (!part || !ts) return ScalarValue::null();
  // ASCII lower-casing matches every name full lower-casing would (no other
  // character lower-cases to the ASCII letters of a part or unit name).
  const std::string p = core::ascii_lower(*part);
  // Integer division truncates toward zero: -1500 ms gives -1.
  if (p == "epoch") return ScalarValue::integer(*ts / 1000);
  const detail::CivilTime t = detail::civil_from_ms(*ts);
  if (p == "year") return ScalarValue::integer(t.year);
  if (p == "month") return ScalarValue::integer(t.month);
  if (p == "day") return ScalarValue::integer(t.day);
  if (p == "hour") return ScalarValue::integer(t.hour);
  if (p == "minute") return ScalarValue::integer(t.minute);
  if (p == "second") return ScalarValue::integer(t.second);
  return ScalarValue::null();
}

ScalarValue eval_date_trunc(const std::vector<ScalarValue>& args) {
  const std::optional<std::string> unit = scalar_value_to_text(args[0]);
  const std::optional<int64_t> ts = scalar_value_to_timestamp_ms(args[1]);
  if (!unit || !ts) return ScalarValue::null();
  const std::string u = core::ascii_lower(*unit);
  // The result is text, not an Int. "second" is not one of the units below and gives Null.
  detail::CivilTime t = detail::civil_from_ms(*ts);
  // Clear every field below the unit, from the smallest up.
  t.second = 0;
  if (u == "minute") return ScalarValue::text(detail::format_date_time(t));
  t.minute = 0;
  if (u == "hour") return ScalarValue::text(detail::format_date_time(t));
  t.hour = 0;
  if (u == "day") return ScalarValue::text(detail::format_date_time(t));
  t.day = 1;
  if (u == "month") return ScalarValue::text(detail::format_date_time(t));
  t.month = 1;
  if (u == "year") return ScalarValue::text(detail::format_date_time(t));
  return ScalarValue::null();
}

// Applies `fn` to `s` when it is not Null.
template <typename F>
ScalarValue map_text(const ScalarValue& v, F&& fn) {
  const std::optional<std::string> s = scalar_value_to_text(v);
  if (!s) return ScalarValue::null();
  return fn(*s);
}

// args is mutable so that Coalesce, Ifnull and Nullif can move a value out instead of copying it.
ScalarValue apply_function(Fn fn, std::vector<ScalarValue>& args, int64_t now_ms) {
  switch (fn) {
    case Fn::Lower:
      return map_text(args[0], [](const std::string& s) { return ScalarValue::text(core::to_lower_full(s)); });
    case Fn::Upper:
      return map_text(args[0], [](const std::string& s) { return ScalarValue::text(core::to_upper_full(s)); });
    case Fn::Length:
      return map_text(args[0], [](const std::string& s) { return ScalarValue::integer(count_chars(s)); });
    case Fn::Trim:
      return map_text(args[0],
                      [](const std::string& s) { return ScalarValue::text(std::string(core::trim_white_space(s))); });
    case Fn::Substr:
      return eval_substr(args);
    case Fn::Concat: {
      std::string out;
      for (const ScalarValue& a : args) {
        // Null arguments are skipped rather than making the result Null: concat('a', a missing
        // column, 'b') is "ab".
        if (const std::optional<std::string> s = scalar_value_to_text(a)) out += *s;
      }
      return ScalarValue::text(std::move(out));
    }
    case Fn::Coalesce:
    case Fn::Ifnull:
      // Ifnull shares Coalesce's code, so it returns the first non-Null argument even when given
      // more than two.
      for (ScalarValue& a : args) {
        if (!a.is_null()) return std::move(a);
      }
      return ScalarValue::null();
    case Fn::Nullif:
      return eval_nullif(args);
    case Fn::Abs: {
      const std::optional<double> x = scalar_value_to_f64(args[0]);
      if (!x) return ScalarValue::null();
      // An Int's magnitude goes through a double, so the smallest integer
      // comes back as the largest.
      if (args[0].kind() == ScalarKind::Int) return ScalarValue::integer(saturating_f64_to_i64(std::fabs(*x)));
      return ScalarValue::real(std::fabs(*x));
    }
    case Fn::Floor:
    case Fn::Ceil: {
      const std::optional<double> x = scalar_value_to_f64(args[0]);
      if (!x) return ScalarValue::null();
      // floor(-1.5) is -2 and ceil(-1.5) is -1, both as saturated Ints.
      return ScalarValue::integer(saturating_f64_to_i64(fn == Fn::Floor ? std::floor(*x) : std::ceil(*x)));
    }
    case Fn::Round:
      return eval_round(args);
    case Fn::Mod:
      return eval_mod(args);
    case Fn::Now:
      return ScalarValue::integer(now_ms);
    case Fn::Age:
      return eval_age(args[0], now_ms);
    case Fn::Extract:
      return eval_extract(args);
    case Fn::DateTrunc:
      return eval_date_trunc(args);
  }
  return ScalarValue::null();
}

}  // namespace

// Int and Float parse the trimmed text, while Bool passes the untrimmed raw text to
// parse_typed_bool. A value that fails its parse, and any other declared type, falls through to
// the raw, untrimmed Text.
ScalarValue typed_metadata_value(const ColumnTypeMap& types, std::string_view name, std::string_view raw) {
  const auto t = types.find(name);
  if (t == types.end()) return ScalarValue::text(std::string(raw));
  const std::string_view trimmed = core::trim_white_space(raw);
  switch (t->second) {
    case core::ColumnType::Int:
      if (auto v = core::parse_i64(trimmed)) return ScalarValue::integer(*v);
      break;
    case core::ColumnType::Float:
      if (auto v = core::parse_f64(trimmed)) return ScalarValue::real(*v);
      break;
    case core::ColumnType::Bool:
      if (auto v = core::parse_typed_bool(raw)) return ScalarValue::boolean(*v);
      break;
    case core::ColumnType::Date:
      // Only a plain integer day count is converted; text that already looks like a date fails
      // parse_i64 and stays raw.
      if (auto days = core::parse_i64(trimmed)) {
        if (auto text = detail::date_text_from_days(*days)) return ScalarValue::text(std::move(*text));
      }
      break;
    case core::ColumnType::Timestamp:
      if (auto ms = core::parse_i64(trimmed)) {
        if (auto text = detail::timestamp_text_from_ms(*ms)) return ScalarValue::text(std::move(*text));
      }
      break;
    default:
      break;
  }
  return ScalarValue::text(std::string(raw));
}

ScalarValue eval_scalar_function(const SqlExpr& expr, const ScalarRow& row, const ColumnTypeMap& types,
                                 int64_t now_ms) {
  if (const auto* lit = std::get_if<SqlExpr::Literal>(&expr.node)) return ScalarValue::text(lit->text);
  if (const auto* col = std::get_if<SqlExpr::Column>(&expr.node)) return column_value(col->name, row, types);
  const auto& call = std::get<SqlExpr::Func>(expr.node);
  std::vector<ScalarValue> args;
  args.reserve(call.args.size());
  // Arguments are evaluated before the name is looked up, so an unknown function still evaluates
  // its arguments; recursion depth follows the nesting of calls.
  for (const SqlExpr& a : call.args) args.push_back(eval_scalar_function(a, row, types, now_ms));
  const FnInfo* info = find_function(call.name);
  if (info == nullptr || args.size() < info->min_args) return ScalarValue::null();
  return apply_function(info->fn, args, now_ms);
}

std::optional<core::ColumnType> scalar_function_result_type(std::string_view name) {
  if (name == "now" || name == "age" || name == "ceil" || name == "floor" || name == "length" ||
      name == "extract") {
    return core::ColumnType::Int;
  }
  if (name == "abs" || name == "mod" || name == "round") return core::ColumnType::Float;
  return std::nullopt;
}

}  // namespace quivra::query
