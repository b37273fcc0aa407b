// Parsers and renderers of typed metadata values.
#include "storage/metadata_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/typed_compare.h"

namespace quivra::storage {
namespace {

// Each case feeds one text to parse_int_values, and std::nullopt means the text must be rejected.
// Surrounding spaces and a single sign are accepted, while fractions, exponents, inner spaces and
// a value one past INT64_MAX are not.
TEST(MetadataValues, IntTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {" 12 ", 12},
      {"+7", 7},
      {"-0042", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  // Streaming the text into the failure message shows which case failed, since all cases share one
  // assertion.
  for (const Case& c : cases) EXPECT_EQ(parse_int_values(c.text), c.want) << c.text;
}

// Floats accept a leading dot, an exponent and the infinity or NaN words, but a decimal comma, a
// hex prefix and an empty text give no value.
TEST(MetadataValues, FloatTexts) {
  EXPECT_EQ(parse_float_value(" 1.5 "), 1.5);
  EXPECT_EQ(parse_float_value("-2E3"), -2000.0);
  EXPECT_EQ(parse_float_value(".5"), 0.5);
  EXPECT_EQ(parse_float_value("Infinity"), std::numeric_limits<double>::infinity());
  // NaN never compares equal to itself, so it is dereferenced and checked with std::isnan instead.
  EXPECT_TRUE(std::isnan(*parse_float_value("nan")));
  EXPECT_EQ(parse_float_value("1,5"), std::nullopt);
  EXPECT_EQ(parse_float_value("0x10"), std::nullopt);
  EXPECT_EQ(parse_float_value(""), std::nullopt);
}

// Results count days from 1970-01-01, so 2024-02-29 is 19782. A day past the month's end rolls
// forward into the next month, but a month outside 1..12 or a day above 31 is rejected.
TEST(MetadataValues, DateTexts) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // Fields sit at fixed byte positions, so "+2" fills the two month bytes but a one-digit month or
  // a two-digit year does not. Both separators must be the same dash or slash.
  const Case cases[] = {
      {"2024/02/29", 19782},
      {"2024-02-29", 19782},
      {" 2024-02-29T10:00 and more", 19782},
      {"2024-02-30", 19783},  // counted on into March
      {"1970-01-01", 0},
      {"-001-01-01", core::days_from_civil(-1, 1, 1)},
      {"2024-+2-01", core::days_from_civil(2024, 2, 1)},
      {"2024-13-01", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024.02.29", std::nullopt},
      {"2024-02/29", std::nullopt},
      {"2024-2-29", std::nullopt},
      {"24-02-29", std::nullopt},
      {"2024-02-29\xc3\xa9", 19782},
      {"2024-02-2\xc3\xa9", std::nullopt},  // byte 10 inside a character
      {"\xc3\xa9\xc3\xa9-01-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date_days(c.text), c.want) << c.text;
}

// Results are milliseconds since 1970: 2024-01-15 alone gives 1705276800000, and "10:20" adds
// 37200000 to reach 1705314000000.
TEST(MetadataValues, TimestampTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Time fields are added without range checks, so 25:61:61 is 93721 seconds and lands at
  // 1705370521000. Fractions keep three digits: ".12" is 120 ms and ".1234" is 123 ms.
  const Case cases[] = {
      {"2024-01-15T10:20:30.5Z", 1705314030500},
      {"2024-01-15 10:20", 1705314000000},
      {"2024-01-15", 1705276800000},
      {"2024-01-15ZZ", 1705276800000},
      {"2024x01x15", 1705276800000},           // separators not examined
      {"2024-01-15T25:61:61", 1705370521000},  // no range limits
      {"2024-01-15T-1:00", 1705276800000 - 3600000},
      {"2024-01-15T10:00:00.12", 1705312800120},
      {"2024-01-15T10:00:00.1234", 1705312800123},
      {"2024-01-15T10:00:00.", 1705312800000},
      {"2024-01-15T10:00:00.-5", 1705312800000 - 50},
      {"2024-01-15T10:00:00.123+02:00", 1705312800123},  // offset beyond the fraction
      {"2024-01-15T10:00:00:99", 1705312800000},         // pieces after the third ignored
      {"2024-01-15T10:00:00.5.9", 1705312800500},
      {"2024-01-15T10:00:00+02:00", std::nullopt},
      {"2024-01-15T10", std::nullopt},
      {"2024-01-15X10:20", std::nullopt},
      {"2024-01-15T10: 20", std::nullopt},
      {"2024-01-15T10:20:xx", std::nullopt},
      {"2024-01-15T10:00:00.1\xc3\xa9", std::nullopt},  // cut inside a character
      {"ZZZ", std::nullopt},
      {"2024\xc3\xa9"
       "01-15",
       std::nullopt},
      // Overflow of the checked arithmetic gives no value.
      {"2024-01-15T9223372036854775807:00", std::nullopt},
      {"2024-01-15T0:0:9223372036854775", std::nullopt},
      {"2024-01-15T0:-9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.want) << c.text;
}

// Text without the array form is split on commas, and pieces that do not parse are dropped, which
// is why "x" vanishes.
TEST(MetadataValues, VectorTexts) {
  using V = std::vector<float>;
  EXPECT_EQ(parse_vector_value("[0.5, 1]"), (V{0.5f, 1.0f}));
  EXPECT_EQ(parse_vector_value(" [ ] "), V{});
  EXPECT_EQ(parse_vector_value("0.5,1"), (V{0.5f, 1.0f}));
  EXPECT_EQ(parse_vector_value("1, 2, x, 3"), (V{1.0f, 2.0f, 3.0f}));
  // Not a JSON array of numbers: the comma form, where "[1" does not parse.
  EXPECT_EQ(parse_vector_value("[1, 2, 3"), (V{2.0f, 3.0f}));
  // A bracketed text holding a non-number gives an empty vector rather than a partial one.
  EXPECT_EQ(parse_vector_value("[1, \"2\"]"), V{});
  EXPECT_EQ(parse_vector_value(""), V{});
  // parse_vector_text also skips the empty piece between two consecutive commas.
  EXPECT_EQ(parse_vector_text(" 1e2 ,,-inf"), (V{100.0f, -std::numeric_limits<float>::infinity()}));
}

// Plain floats render without a trailing ".0" and spell 1e21 out in full. Vector elements instead
// carry ".0" or switch to exponent form, and NaN becomes null.
TEST(MetadataValues, Rendering) {
  EXPECT_EQ(render_int_value(-42), "-42");
  EXPECT_EQ(render_float_value(1.0), "1");
  EXPECT_EQ(render_float_value(-0.0), "-0");
  EXPECT_EQ(render_float_value(1e21), "1000000000000000000000");
  EXPECT_EQ(render_float_value(0.1), "0.1");
  EXPECT_EQ(render_float_value(std::nan("")), "NaN");
  EXPECT_EQ(render_float_value(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(render_bool_value(true), "true");
  const float v[] = {0.5f,  1.0f,    0.000001f, 123456790.0f,
                     1e13f, 9.9e14f, 1.5e-7f,   std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(render_vector_value(v, 8), "[0.5,1.0,0.000001,123456790.0,1e+13,9.9e+14,1.5e-7,null]");
  // The count argument bounds the output, so zero gives an empty list even though the array holds
  // eight values.
  EXPECT_EQ(render_vector_value(v, 0), "[]");
}

}  // namespace
}  // namespace quivra::storage
