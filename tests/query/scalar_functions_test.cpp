/*
 * Checks how SQL scalar expressions evaluate against one row made of an id, an optional text and
 * score, and a metadata map whose fields are read by declared column type. run_cases parses each
 * expression text, evaluates it with eval_scalar_function at a chosen clock, and compares the
 * result's describe form, so both the kind and the value of the result are checked. Separate tests
 * cover unknown names and calls with too few arguments, the result type each function name
 * declares, and ScalarValue conversions to text, float and milliseconds. They also cover the
 * saturating float-to-integer conversion the arithmetic cases rely on.
 */
#include "query/scalar_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "query/query_test_util.h"
#include "query/scalar_value.h"

namespace quivra::query {
namespace {

using core::ColumnType;
using testing::describe;
using testing::parse_expr_text;

// Each case uses this clock unless its ExprCase overrides now. age subtracts its argument from it:
// age('2023-11-14') is 80,000,000 milliseconds, the 22:13:20 past midnight.
constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// One document's metadata; `types` below declares some of the fields.
const MetadataMap& fixture_metadata() {
  // Every value is stored as text. n is padded to show that blanks are trimmed, bad does not parse
  // as an integer, and min and max are the int64 limits. The cases read day and ts, which are
  // counts, as the same kind of date as the text forms in day_text and ts_text.
  static const MetadataMap m = {
      {"title", "Hello World"},
      {"n", " 42 "},
      {"bad", "4x2"},
      {"neg", "-7"},
      {"three", "3"},
      {"zero", "0"},
      {"minus1", "-1"},
      {"m1500", "-1500"},
      {"min", "-9223372036854775808"},
      {"max", "9223372036854775807"},
      {"t17", "1700000000000"},
      {"price", "1234.5678"},
      {"negprice", "-1234.5678"},
      {"big", "1e300"},
      {"huge", "1.7e308"},
      {"nan", "nan"},
      {"neginf", "-inf"},
      {"flag", "yes"},
      {"day", "19782"},  // 2024-02-29 as the day count a segment gives back
      {"day_text", "2024-02-29"},
      {"far_day", "99999999"},
      {"ts", "1700000000123"},  // milliseconds, as a segment gives back
      {"ts_text", "2024-02-29T13:45:10Z"},
      {"untyped", "42"},
      {"pad", " \t x\u3000"},
      {"greek", "ΟΔΟΣ"},
      {"strasse", "straße"},
      {"text", "meta text"},
      {"score", "0.25"},
  };
  return m;
}

// untyped, pad, greek, strasse, text and score are not declared, so they read as text. title is
// declared Text.
const ColumnTypeMap& fixture_types() {
  static const ColumnTypeMap t = {
      {"n", ColumnType::Int},       {"bad", ColumnType::Int},      {"neg", ColumnType::Int},
      {"three", ColumnType::Int},   {"zero", ColumnType::Int},     {"minus1", ColumnType::Int},
      {"m1500", ColumnType::Int},   {"min", ColumnType::Int},      {"max", ColumnType::Int},
      {"t17", ColumnType::Int},     {"price", ColumnType::Float},  {"negprice", ColumnType::Float},
      {"big", ColumnType::Float},   {"huge", ColumnType::Float},   {"nan", ColumnType::Float},
      {"neginf", ColumnType::Float}, {"flag", ColumnType::Bool},   {"day", ColumnType::Date},
      {"day_text", ColumnType::Date}, {"far_day", ColumnType::Date}, {"ts", ColumnType::Timestamp},
      {"ts_text", ColumnType::Timestamp}, {"title", ColumnType::Text},
  };
  return t;
}

// Doc has its own text and score, while Bare has neither.
enum class Row { Doc, Bare };

// Doc: id 7 with its own text and score. Bare: id 2^64-1, no text, no score,
// so "text" and "score" fall through to the metadata.
ScalarRow fixture_row(Row which) {
  // The row points at the static metadata map, so the pointer stays valid after fixture_row
  // returns.
  ScalarRow row;
  row.metadata = &fixture_metadata();
  if (which == Row::Doc) {
    row.id = 7;
    row.text = "the text";
    row.score = 0.5f;
  } else {
    // The cases show this id reads as Int:-1.
    row.id = std::numeric_limits<uint64_t>::max();
  }
  return row;
}

// Only the edge-case table overrides row or now, for example to drive age and now() to the int64
// limits.
struct ExprCase {
  const char* expr;
  const char* expected;
  Row row = Row::Doc;
  int64_t now = kNow;
};

// The expression and the row kind are streamed into the failure message, so each failing case is
// named.
void run_cases(const std::vector<ExprCase>& cases) {
  for (const ExprCase& c : cases) {
    const sql::SqlExpr expr = parse_expr_text(c.expr);
    EXPECT_EQ(describe(eval_scalar_function(expr, fixture_row(c.row), fixture_types(), c.now)), c.expected)
        << c.expr << (c.row == Row::Bare ? " (bare row)" : "");
  }
}

// The literal 42 stays text, so typed numbers come only from declared columns, from id and score,
// or from functions. score on the bare row falls through to the metadata text '0.25' instead of a
// float.
TEST(ScalarFunctionsTest, ColumnsLiteralsAndFunctions) {
  // substr clamps a start below 1 to 1 before counting the length: ('hello', -5, 3) gives 'hel'. A
  // start that is missing or does not read counts as 1, and '2.9' counts as 2. A length that is
  // missing or does not read gives an empty text. round takes halves away from zero, and mod
  // follows the sign of its first argument.
  run_cases({
      // Literals are text, numbers included.
      {"'abc'", "Text:abc"},
      {"42", "Text:42"},
      {"2.5", "Text:2.5"},
      // Row parts, and their fall-through to metadata.
      {"text", "Text:the text"},
      {"text", "Text:meta text", Row::Bare},
      {"id", "Int:7"},
      {"id", "Int:-1", Row::Bare},
      {"score", "Float:0.5"},
      {"score", "Text:0.25", Row::Bare},
      // Metadata by declared type; a value that does not parse stays text.
      {"n", "Int:42"},
      {"bad", "Text:4x2"},
      {"untyped", "Text:42"},
      {"title", "Text:Hello World"},
      {"missing", "Null"},
      {"price", "Float:1234.5678"},
      {"nan", "Float:NaN"},
      {"flag", "Bool:true"},
      // Day and millisecond counts of date and timestamp columns read as
      // dates; texts stay as written.
      {"day", "Text:2024-02-29"},
      {"day_text", "Text:2024-02-29"},
      {"far_day", "Text:99999999"},
      {"ts", "Text:2023-11-14T22:13:20.123"},
      {"ts_text", "Text:2024-02-29T13:45:10Z"},
      // Case mapping is full Unicode.
      {"upper(strasse)", "Text:STRASSE"},
      {"lower(greek)", "Text:οδος"},
      {"lower(title)", "Text:hello world"},
      {"upper(flag)", "Text:TRUE"},
      {"lower(missing)", "Null"},
      // length counts characters.
      {"length(12345)", "Int:5"},
      {"length(greek)", "Int:4"},
      {"length('')", "Int:0"},
      {"length(price)", "Int:9"},
      {"length(missing)", "Null"},
      {"trim(pad)", "Text:x"},
      {"trim(missing)", "Null"},
      // substr counts characters from 1.
      {"substr('hello', 0)", "Text:hello"},
      {"substr('hello', 2, 3)", "Text:ell"},
      {"substr('hello', 9)", "Text:"},
      {"substr('hello', 2, 0)", "Text:"},
      {"substr('hello', 2, -1)", "Text:"},
      {"substr('hello', 2, missing)", "Text:"},
      {"substr('hello', 2, 'x')", "Text:"},
      {"substr('hello', 'x')", "Text:hello"},
      {"substr('hello', missing, 2)", "Text:he"},
      {"substr('hello', '2.9')", "Text:ello"},
      {"substr('hello', -5, 3)", "Text:hel"},
      {"substr('hello', flag)", "Text:hello"},
      {"substr('hello', 'nan', 2)", "Text:he"},
      {"substr(greek, 2, 2)", "Text:ΔΟ"},
      {"substr(missing, 1)", "Null"},
      // Null handling of the list functions.
      {"concat('a', missing, 3)", "Text:a3"},
      {"concat(missing)", "Text:"},
      {"concat(n, flag, price)", "Text:42true1234.5678"},
      {"coalesce(missing, n, 'x')", "Int:42"},
      {"coalesce(missing)", "Null"},
      {"ifnull(missing, 'd')", "Text:d"},
      {"ifnull(n, 'd')", "Int:42"},
      {"nullif('1.0', 1)", "Null"},
      {"nullif('a', 'A')", "Text:a"},
      {"nullif('a', 'a')", "Null"},
      {"nullif(missing, 1)", "Null"},
      {"nullif('x', missing)", "Text:x"},
      {"nullif(nan, nan)", "Float:NaN"},
      {"nullif(flag, 1)", "Null"},
      // Arithmetic.
      {"abs(neg)", "Int:7"},
      {"abs('-3')", "Float:3.0"},
      {"abs(flag)", "Float:1.0"},
      {"abs(bad)", "Null"},
      {"abs(missing)", "Null"},
      {"floor('2.7')", "Int:2"},
      {"floor('-2.5')", "Int:-3"},
      {"ceil('2.1')", "Int:3"},
      {"ceil(missing)", "Null"},
      {"round('2.5')", "Int:3"},
      {"round('-2.5')", "Int:-3"},
      {"round('x')", "Null"},
      {"round(price, 2)", "Float:1234.57"},
      {"round(negprice, 2)", "Float:-1234.57"},
      {"round(1234, '-2')", "Float:1200.0"},
      {"round(7, missing)", "Float:7.0"},
      {"round(price, 'x')", "Float:1235.0"},
      {"round(price, '1.9')", "Float:1234.6"},
      {"round(missing, 2)", "Null"},
      {"mod(7, 3)", "Float:1.0"},
      {"mod(neg, three)", "Int:-1"},
      {"mod('-7', 3)", "Float:-1.0"},
      {"mod('7.5', 2)", "Float:1.5"},
      {"mod(7, 0)", "Null"},
      {"mod(neg, zero)", "Null"},
      {"mod(7, 'x')", "Null"},
      // Time.
      {"now()", "Int:1700000000000"},
      {"age(t17)", "Int:0"},
      {"age('2023-11-14')", "Int:80000000"},
      {"age('nope')", "Null"},
      {"extract('YEAR', '2024-02-29')", "Int:2024"},
      {"extract('day', minus1)", "Int:31"},
      {"extract('epoch', m1500)", "Int:-1"},
      {"extract('month', day)", "Int:2"},
      {"extract('second', ts)", "Int:20"},
      {"extract('minute', ts)", "Int:13"},
      {"extract('hour', ts_text)", "Int:13"},
      {"extract('week', ts_text)", "Null"},
      {"extract(missing, ts_text)", "Null"},
      {"extract('year', '1700000000000')", "Null"},
      {"date_trunc('month', '2024-02-29T13:45:10Z')", "Text:2024-02-01T00:00:00"},
      {"date_trunc('week', ts_text)", "Null"},
      {"date_trunc('second', ts_text)", "Null"},
      {"date_trunc('hour', '1700000000000')", "Null"},
      {"date_trunc('hour', t17)", "Text:2023-11-14T22:00:00"},
      {"date_trunc('MINUTE', ts_text)", "Text:2024-02-29T13:45:00"},
      {"date_trunc('day', ts_text)", "Text:2024-02-29T00:00:00"},
      {"date_trunc('year', ts_text)", "Text:2024-01-01T00:00:00"},
      {"date_trunc('day', day)", "Text:2024-02-29T00:00:00"},
      {"date_trunc(missing, ts_text)", "Null"},
      {"date_trunc('year', '0042-03-01')", "Text:0042-01-01T00:00:00"},
      // Calls nest.
      {"upper(substr(concat(title, '!'), 7))", "Text:WORLD!"},
      {"length(date_trunc('day', ts))", "Int:19"},
  });
}

// Inputs at the edges of the integer and float ranges: every result is
// defined (saturated, zero or the input unchanged), and the sanitizer build
// runs this table with float-to-integer overflow checks on.
TEST(ScalarFunctionsTest, ArithmeticAtTheEdgesIsDefined) {
  // kMin is used below to set the clock to the lowest int64 value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // mod(min, -1) gives 0, and abs(min) saturates to the int64 maximum. floor of NaN gives 0.
  // Rounding to far too many or too few digits returns the value unchanged or gives zero with its
  // sign. age(max) at now = -2 saturates, because -2 minus the maximum is below the int64 minimum.
  // extract('epoch', min) truncates toward zero: -9223372036854775808 / 1000 gives
  // -9223372036854775, just as -1500 gives -1.
  run_cases({
      {"mod(min, minus1)", "Int:0"},
      {"mod(max, minus1)", "Int:0"},
      {"mod(min, three)", "Int:-2"},
      {"mod(neginf, 2)", "Float:NaN"},
      {"mod(price, nan)", "Float:NaN"},
      {"abs(min)", "Int:9223372036854775807"},
      {"floor(big)", "Int:9223372036854775807"},
      {"ceil('-1e300')", "Int:-9223372036854775808"},
      {"floor(neginf)", "Int:-9223372036854775808"},
      {"round(huge)", "Int:9223372036854775807"},
      {"round(nan)", "Int:0"},
      {"floor(nan)", "Int:0"},
      {"floor('9223372036854775807')", "Int:9223372036854775807"},
      {"ceil(max)", "Int:9223372036854775807"},
      {"floor(min)", "Int:-9223372036854775808"},
      // round(x, digits) never turns a finite x into NaN or an infinity.
      {"round(price, 400)", "Float:1234.5678"},
      {"round(price, '1e10')", "Float:1234.5678"},
      {"round(price, -400)", "Float:0.0"},
      {"round(negprice, '-1e10')", "Float:-0.0"},
      {"round(huge, 10)", "Float:1.7e+308"},
      {"round(huge, -308)", "Float:1.7e+308"},
      {"round(price, -323)", "Float:0.0"},
      {"round(price, nan)", "Float:1235.0"},
      {"round(nan, 2)", "Float:NaN"},
      {"round(neginf, 2)", "Float:-inf"},
      // Positions and lengths far outside any text.
      {"substr('hello', big)", "Text:"},
      {"substr('hello', 2, big)", "Text:ello"},
      {"substr('hello', '-1e300', 2)", "Text:he"},
      {"substr('hello', 1, '-1e300')", "Text:"},
      {"substr('hello', max, max)", "Text:"},
      {"substr('hello', min, max)", "Text:hello"},
      // age saturates instead of overflowing.
      {"age(min)", "Int:9223372036854775807"},
      {"age(max)", "Int:-9223372036854775808", Row::Doc, -2},
      {"age(min)", "Int:9223372036854775807", Row::Doc, std::numeric_limits<int64_t>::max()},
      {"age(max)", "Int:0", Row::Doc, std::numeric_limits<int64_t>::max()},
      // The calendar covers every millisecond count.
      {"extract('year', min)", "Int:-292275055"},
      {"extract('epoch', min)", "Int:-9223372036854775"},
      {"extract('day', max)", "Int:17"},
      {"date_trunc('minute', min)", "Text:-292275055-05-16T16:47:00"},
      {"date_trunc('year', max)", "Text:292278994-01-01T00:00:00"},
      {"date_trunc('day', minus1)", "Text:1969-12-31T00:00:00"},
      {"now()", "Int:-9223372036854775808", Row::Doc, kMin},
  });
}

// Each of these calls gives Null: a name that is not known, mod with one argument, substr with
// only a text, and UPPER, because names are matched case sensitively.
TEST(ScalarFunctionsTest, UnknownFunctionsAndShortCallsGiveNull) {
  const ScalarRow row = fixture_row(Row::Doc);
  const std::vector<sql::SqlExpr> calls = {
      sql::SqlExpr::func("nosuch", {sql::SqlExpr::literal("x")}),
      sql::SqlExpr::func("mod", {sql::SqlExpr::literal("7")}),
      sql::SqlExpr::func("substr", {sql::SqlExpr::literal("hello")}),
      sql::SqlExpr::func("UPPER", {sql::SqlExpr::literal("x")}),  // names match exactly
  };
  for (const sql::SqlExpr& call : calls) {
    EXPECT_EQ(describe(eval_scalar_function(call, row, fixture_types(), kNow)), "Null");
  }
}

// The declared type can differ from the kind a call returns: abs and round declare Float, yet
// abs(neg) gives Int:7 and round('2.5') gives Int:3. Unknown names and differently cased names
// declare no type.
TEST(ScalarFunctionsTest, ResultTypes) {
  struct Case {
    const char* name;
    std::optional<ColumnType> type;
  };
  const Case cases[] = {
      {"now", ColumnType::Int},    {"age", ColumnType::Int},     {"ceil", ColumnType::Int},
      {"floor", ColumnType::Int},  {"length", ColumnType::Int},  {"extract", ColumnType::Int},
      {"abs", ColumnType::Float},  {"mod", ColumnType::Float},   {"round", ColumnType::Float},
      {"lower", std::nullopt},     {"substr", std::nullopt},     {"date_trunc", std::nullopt},
      {"coalesce", std::nullopt},  {"nosuch", std::nullopt},     {"ROUND", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_function_result_type(c.name), c.type) << c.name;
}

// Whole floats print without '.0' and without an exponent, so 1e300 prints as a 1 followed by 300
// zeros. -0.0 prints as '0', and null has no text.
TEST(ScalarValueTest, TextForms) {
  struct Case {
    ScalarValue value;
    std::optional<std::string> text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {ScalarValue::null(), std::nullopt},
      {ScalarValue::text(" a "), " a "},
      {ScalarValue::integer(-5), "-5"},
      {ScalarValue::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {ScalarValue::boolean(true), "true"},
      {ScalarValue::boolean(false), "false"},
      {ScalarValue::real(3.0), "3"},
      {ScalarValue::real(-0.0), "0"},
      {ScalarValue::real(-42.0), "-42"},
      {ScalarValue::real(2.5), "2.5"},
      {ScalarValue::real(0.1), "0.1"},
      {ScalarValue::real(1e-7), "0.0000001"},
      {ScalarValue::real(999999999999999.0), "999999999999999"},
      {ScalarValue::real(1e15), "1000000000000000"},
      {ScalarValue::real(-1e15), "-1000000000000000"},
      {ScalarValue::real(1e300), "1" + std::string(300, '0')},
      {ScalarValue::real(std::nan("")), "NaN"},
      {ScalarValue::real(inf), "inf"},
      {ScalarValue::real(-inf), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar_value_to_text(c.value), c.text) << describe(c.value);
  }
}

// Text is trimmed of Unicode blanks such as U+3000 before it is parsed, but any trailing character
// that is not a blank rejects the text. true reads as 1.0.
TEST(ScalarValueTest, NumberAndTimestampConversions) {
  EXPECT_EQ(scalar_value_to_f64(ScalarValue::text(" 2.5\u3000")), 2.5);
  EXPECT_EQ(scalar_value_to_f64(ScalarValue::text("2.5x")), std::nullopt);
  EXPECT_EQ(scalar_value_to_f64(ScalarValue::boolean(true)), 1.0);
  EXPECT_EQ(scalar_value_to_f64(ScalarValue::integer(-3)), -3.0);
  EXPECT_EQ(scalar_value_to_f64(ScalarValue::null()), std::nullopt);
  EXPECT_TRUE(std::isinf(*scalar_value_to_f64(ScalarValue::text("-Infinity"))));

  // Integers are already milliseconds. Date texts are parsed, so 1970-01-02 is 86,400,000 and a
  // fractional second of .5 adds 500. Floats, booleans and null do not convert.
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::integer(-1500)), -1500);
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::text("1970-01-02")), 86'400'000);
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::text("1970-01-01 00:00:01.5")), 1'500);
  // A float's text is digits, not a date.
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::real(1700000000000.0)), std::nullopt);
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::boolean(true)), std::nullopt);
  EXPECT_EQ(scalar_value_to_timestamp_ms(ScalarValue::null()), std::nullopt);
}

// Values are truncated toward zero. NaN gives 0 and out-of-range values clamp.
// 9223372036854775808.0 is 2^63, one above the int64 maximum, so it clamps to kMax.
// 9223372036854774784 is 2^63 − 1024, a double that converts exactly.
TEST(ScalarValueTest, FloatToIntegerSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<double, int64_t> cases[] = {
      {2.9, 2},       {-2.9, -2},      {std::nan(""), 0},       {inf, kMax},
      {-inf, kMin},   {9.3e18, kMax},  {-9.3e18, kMin},          {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},  {9223372036854774784.0, 9223372036854774784},
  };
  // The input value is streamed into the failure message, so each failing case is named.
  for (const auto& [in, out] : cases) EXPECT_EQ(saturating_f64_to_i64(in), out) << in;
}

}  // namespace
}  // namespace quivra::query
