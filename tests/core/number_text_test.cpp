/*
 * Tests the decimal text conversions for doubles and floats and the strict number parsers. The
 * shortest-digit decomposition is checked first, then the plain and JSON text forms built from it,
 * each against fixed tables of boundary values. Parsing is checked on texts that must be accepted
 * or refused, and the integer parsers get their own range tables. Randomized loops then format
 * values and parse them back, requiring identical bits, and compare the parsers bit for bit with
 * strtod_l and strtof_l under the "C" locale, including texts on and beside the midpoint of two
 * neighbouring values.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "core/number_text_internal.h"

namespace quivra::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// Lets long plain forms be written as, for example, "1" + zeros(300) for 1e300; callers pass n >=
// 0.
std::string zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

// Results are compared by bit pattern because == calls 0.0 and -0.0 equal, and bits() tells the
// signed zeros apart.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// Reference conversions: the C library's correctly rounded strtod / strtof
// under the "C" locale.
locale_t c_locale() {
  // Made once on the first call and kept for the rest of the process; using it keeps the reference
  // independent of the process's LC_NUMERIC, for example one with a comma as decimal separator.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
double ref_f64(const std::string& s) { return strtod_l(s.c_str(), nullptr, c_locale()); }
float ref_f32(const std::string& s) { return strtof_l(s.c_str(), nullptr, c_locale()); }

TEST(NumberText, ShortestDigits) {
  struct Case {
    double v;
    bool negative;
    const char* digits;
    int point;
  };
  // Each case reads as value = d1.d2d3... × 10^point: 123.456 is "123456" at point 2, 0.1 is "1"
  // at point -1, 100.0 is "1" at point 2. Zero of either sign is "0" at point 0, and the sign
  // lives only in negative.
  const Case cases[] = {
      {0.0, false, "0", 0},
      {-0.0, true, "0", 0},
      {1.0, false, "1", 0},
      {100.0, false, "1", 2},
      {-2.5, true, "25", 0},
      {0.1, false, "1", -1},
      {0.1 + 0.2, false, "30000000000000004", -1},
      {1e21, false, "1", 21},
      {123.456, false, "123456", 2},
      {DBL_MAX, false, "17976931348623157", 308},
      {std::numeric_limits<double>::denorm_min(), false, "5", -324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    detail::ShortestDigits d = detail::shortest_digits_f64(c.v);
    EXPECT_EQ(d.negative, c.negative);
    EXPECT_EQ(d.digits, c.digits);
    EXPECT_EQ(d.point, c.point);
  }

  // The f32 digits are those of the float itself, not of its widening.
  detail::ShortestDigits f = detail::shortest_digits_f32(0.1f);
  EXPECT_EQ(f.digits, "1");
  EXPECT_EQ(f.point, -1);
  // The float nearest 123456789 is 123456792 (floats are 8 apart there); "12345679" means
  // 123456790, within the half-gap of 4, so it reads back as that float.
  f = detail::shortest_digits_f32(123456789.0f);
  EXPECT_EQ(f.digits, "12345679");
  EXPECT_EQ(f.point, 8);
  f = detail::shortest_digits_f32(-FLT_MAX);
  EXPECT_TRUE(f.negative);
  EXPECT_EQ(f.digits, "34028235");
  EXPECT_EQ(f.point, 38);
  f = detail::shortest_digits_f32(std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(f.digits, "1");
  EXPECT_EQ(f.point, -45);
}

TEST(NumberText, PlainFormF64) {
  struct Case {
    double v;
    std::string text;
  };
  // The plain form never uses an exponent and pads with zeros instead: 1.5e-7 (digits "15", point
  // -7) becomes "0." + six zeros + "15". Integral values get no ".0", -0.0 keeps its sign, any NaN
  // prints "NaN".
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {3.0, "3"},
      {100.0, "100"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.75, "0.75"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {1e15, "1000000000000000"},
      {1e20, "1" + zeros(20)},
      {1e21, "1" + zeros(21)},
      {-1.25e22, "-125" + zeros(20)},
      {1e300, "1" + zeros(300)},
      {DBL_MAX, "17976931348623157" + zeros(292)},
      {std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64_plain(c.v), c.text);
  }
}

TEST(NumberText, PlainFormF32) {
  struct Case {
    float v;
    std::string text;
  };
  // 16777217.0f is stored as 16777216 and printed exactly; 123456789.0f is stored as 123456792 but
  // prints its shortest digits padded, "123456790", which reads back as the same float.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {3.0f, "3"},
      {2.5f, "2.5"},
      {0.1f, "0.1"},  // not the widened 0.10000000149011612
      {0.75f, "0.75"},
      {1.2f, "1.2"},
      {-0.3f, "-0.3"},
      {1e-7f, "0.0000001"},
      {16777217.0f, "16777216"},
      {123456789.0f, "123456790"},
      {1e10f, "10000000000"},
      {FLT_MAX, "34028235" + zeros(31)},
      {std::numeric_limits<float>::denorm_min(), "0." + zeros(44) + "1"},
      {kNaNF, "NaN"},
      {kInfF, "inf"},
      {-kInfF, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32_plain(c.v), c.text);
  }
}

TEST(NumberText, JsonFormF64) {
  struct Case {
    double v;
    const char* text;
  };
  // The JSON form stays plain while the leading digit's power lies in -5..15 and uses an exponent
  // outside it: 1e-5 and 1e15 are plain, 9.5e-6 and 1e16 are not. A plain integral value gets
  // ".0", the exponent always carries a sign, and non-finite values become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.75, "0.75"},
      {-2.5, "-2.5"},
      {2.5, "2.5"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},  // lowest plain exponent
      {1.5e-5, "0.000015"},
      {9.5e-6, "9.5e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e15, "1000000000000000.0"},  // highest plain exponent
      {9.999e15, "9999000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64_json(c.v), c.text);
  }
}

TEST(NumberText, JsonFormF32) {
  struct Case {
    float v;
    const char* text;
  };
  // For floats the plain band is -6..12: 0.000001f stays plain, 1e-7f does not; 1e12f is written
  // in full with ".0", 1e13f becomes "1e+13".
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {0.000001f, "0.000001"},  // lowest plain exponent
      {0.0000015f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},  // highest plain exponent
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {-1.5e13f, "-1.5e+13"},
      {9.9e14f, "9.9e+14"},
      {FLT_MAX, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {kNaNF, "null"},
      {-kInfF, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32_json(c.v), c.text);
  }
}

TEST(NumberText, ParseFloatAccepts) {
  struct Case {
    const char* text;
    double f64;
    float f32;
  };
  // Each text is parsed straight to both widths: "1e39" is finite as a double but past FLT_MAX, so
  // the float is infinity. Overflow gives an infinity and underflow a zero of the text's sign,
  // even with exponents too long for any integer. "3.4028236e38" lies more than half a float step
  // above FLT_MAX, so it rounds to infinity, while "3.4028235e38" rounds to FLT_MAX.
  const Case cases[] = {
      {"1", 1.0, 1.0f},
      {"+1", 1.0, 1.0f},
      {"-1", -1.0, -1.0f},
      {"1.", 1.0, 1.0f},
      {".5", 0.5, 0.5f},
      {"-.5e1", -5.0, -5.0f},
      {"1.5", 1.5, 1.5f},
      {"00012.50", 12.5, 12.5f},
      {"1e5", 1e5, 1e5f},
      {"1E5", 1e5, 1e5f},
      {"1e+5", 1e5, 1e5f},
      {"2.5e-3", 2.5e-3, 2.5e-3f},
      {"0.1", 0.1, 0.1f},
      {"-0", -0.0, -0.0f},
      {"0e99999999999999999999", 0.0, 0.0f},
      {"inf", kInf, kInfF},
      {"INF", kInf, kInfF},
      {"-Infinity", -kInf, -kInfF},
      {"+iNfInItY", kInf, kInfF},
      {"1e400", kInf, kInfF},
      {"-1e400", -kInf, -kInfF},
      {"1e99999999999999999999999", kInf, kInfF},
      {"1e-400", 0.0, 0.0f},
      {"-1e-400", -0.0, -0.0f},
      {"0.00000000000000000000000000000000000001e-99999999999999999999", 0.0, 0.0f},
      {"1e39", 1e39, kInfF},
      {"1e-46", 1e-46, 0.0f},
      {"3.4028235e38", 3.4028235e38, FLT_MAX},
      {"3.4028236e38", 3.4028236e38, kInfF},
      {"1.7976931348623158e308", DBL_MAX, kInfF},
      {"1.7976931348623159e308", kInf, kInfF},
      {"4.9e-324", std::numeric_limits<double>::denorm_min(), 0.0f},
      // Just above and below half the smallest f64 denormal.
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(), 0.0f},
      {"2.4703282292062327e-324", 0.0, 0.0f},
      // The same around half the smallest f32 denormal.
      {"7.0064924e-46", 7.0064924e-46, std::numeric_limits<float>::denorm_min()},
      {"7.0064923e-46", 7.0064923e-46, 0.0f},
      // 1 + 2^-24 is the midpoint between two floats (ties to even gives 1);
      // a little above it must round up even though the nearest double is
      // the midpoint itself (no double rounding through f64).
      {"1.000000059604644775390625", 1.0000000596046448, 1.0f},
      {"1.0000000596046447753906251", 1.0000000596046448, 1.0000001192092896f},
      // More digits than fit in 64 bits.
      {"123456789012345678901234567890", 1.2345678901234568e29, 1.2345679e29f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<double> d = parse_f64(c.text);
    std::optional<float> f = parse_f32(c.text);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(f.has_value());
    // Bits, not ==, so "-0" and "-1e-400" must really give -0.0.
    EXPECT_EQ(bits(*d), bits(c.f64));
    EXPECT_EQ(bits(*f), bits(c.f32));
  }

  // Only isnan is checked, so the sign and payload of the parsed NaN are left open.
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(parse_f64(text).has_value());
    ASSERT_TRUE(parse_f32(text).has_value());
    EXPECT_TRUE(std::isnan(*parse_f64(text)));
    EXPECT_TRUE(std::isnan(*parse_f32(text)));
  }
}

TEST(NumberText, ParseFloatRejects) {
  // Refused: empty or sign-only texts, doubled signs, unfinished or repeated exponents, a second
  // point, separators, any whitespace, hex and binary prefixes, suffixes, partial or overlong inf
  // and nan words, nan payloads and non-ASCII bytes. The length-2 string keeps its NUL, so the
  // parser sees a byte after "1" and must refuse rather than stop.
  const std::string cases[] = {
      "",      "+",      "-",        "++1",      "+-1",       "-+1",  "--1",  "1e",
      "e5",    ".",      "+.",       "-.",       ".e1",       "1e+",  "1e-",  "1ee5",
      "1e5e5", "1e5.5",  "1.5.2",    "1,5",      "1_000",     " 1",   "1 ",   "\t1",
      "0x10",  "0X1p3",  "0b1",      "1f",       "1d",        "in",   "infinit", "infinityy",
      "inf1",  "nan1",   "nan(1)",   "nan()",    "-nan(ind)", "infe5", "+ 1", "\xD9\xA1",
      std::string("1\0", 2),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_f64(text).has_value());
    EXPECT_FALSE(parse_f32(text).has_value());
  }
}

TEST(NumberText, ParseIntegers) {
  struct U64Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Unsigned parsing takes one optional '+' and leading zeros but no '-', not even "-0"; one past
  // UINT64_MAX is refused rather than wrapped.
  const U64Case u64_cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const U64Case& c : u64_cases) {
    EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
  }

  struct U32Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const U32Case u32_cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"4294967295", UINT32_MAX},
      {"4294967296", std::nullopt},
      {"10000000000", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"7a", std::nullopt},
  };
  for (const U32Case& c : u32_cases) {
    EXPECT_EQ(parse_u32(c.text), c.value) << c.text;
  }

  struct I64Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // Signed parsing accepts "-0" as 0 and reaches INT64_MIN, one beyond INT64_MAX in magnitude; one
  // past either end fails.
  const I64Case i64_cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-09223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" -1", std::nullopt},
      {"-1 ", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const I64Case& c : i64_cases) {
    EXPECT_EQ(parse_i64(c.text), c.value) << c.text;
  }
}

// The digits are the shortest: no string of one digit fewer (the value cut or
// rounded up at that length) reads back as the same value.
template <typename F, typename Parse>
void expect_shortest(F v, const detail::ShortestDigits& d, Parse parse) {
  // Shortest digits never start or end with '0' and need at most 9 digits for a float, 17 for a
  // double.
  ASSERT_FALSE(d.digits.empty());
  EXPECT_NE(d.digits.front(), '0');
  EXPECT_NE(d.digits.back(), '0');
  EXPECT_LE(d.digits.size(), sizeof(F) == 4 ? 9u : 17u);
  const size_t n = d.digits.size();
  if (n < 2) return;
  // down cuts the last digit; up adds one unit in the last kept place, carrying through 9s: "1995"
  // gives down "199", up "200". If every kept digit is 9, up becomes 1 followed by zeros and point
  // rises: "9995" at point 2 gives "1000" at point 3.
  std::string down = d.digits.substr(0, n - 1);
  std::string up = down;
  size_t i = up.size();
  while (i > 0 && up[i - 1] == '9') up[--i] = '0';
  int point = d.point;
  if (i == 0) {
    up.insert(up.begin(), '1');
    ++point;
  } else {
    ++up[i - 1];
  }
  const std::string sign = d.negative ? "-" : "";
  // "0.<digits>e<point+1>" equals d1.d2...×10^point without placing a point inside the digit
  // string.
  const std::string down_text = sign + "0." + down + "e" + std::to_string(d.point + 1);
  const std::string up_text = sign + "0." + up + "e" + std::to_string(point + 1);
  // Neither shorter neighbour may read back as v, otherwise a shorter string exists.
  EXPECT_NE(bits(*parse(down_text)), bits(v)) << down_text;
  EXPECT_NE(bits(*parse(up_text)), bits(v)) << up_text;
}

TEST(NumberText, RoundTripsRandomF64) {
  std::mt19937_64 rng(20240115);
  // The odd branch scales a 53-bit integer by 2^-40 and shifts it, giving exact doubles in [-4096,
  // 4096), inside the JSON plain band.
  for (int i = 0; i < 200000; ++i) {
    // Bit patterns cover every exponent; uniform values in a modest range
    // exercise the plain JSON branch.
    const double v = (i % 2 == 0) ? std::bit_cast<double>(rng())
                                  : std::ldexp(static_cast<double>(rng() >> 11), -40) - 4096.0;
    // A NaN cannot read back to its own bits, so it stops after the format check.
    if (std::isnan(v)) {
      EXPECT_EQ(format_f64_plain(v), "NaN");
      continue;
    }
    const std::string plain = format_f64_plain(v);
    ASSERT_EQ(plain.find_first_of("eE"), std::string::npos) << plain;
    std::optional<double> back = parse_f64(plain);
    ASSERT_TRUE(back.has_value()) << plain;
    ASSERT_EQ(bits(*back), bits(v)) << plain;
    // An infinity's JSON form is null, which cannot read back.
    if (std::isinf(v)) continue;

    const std::string json = format_f64_json(v);
    back = parse_f64(json);
    ASSERT_TRUE(back.has_value()) << json;
    ASSERT_EQ(bits(*back), bits(v)) << json;
    // A JSON number always shows it is not an integer literal.
    ASSERT_NE(json.find_first_of(".e"), std::string::npos) << json;
    if (i % 16 == 0) expect_shortest(v, detail::shortest_digits_f64(v), parse_f64);
  }
}

TEST(NumberText, RoundTripsRandomF32) {
  std::mt19937 rng(7);
  // Floats likewise: the odd branch gives exact values in [-8192, 8192) from a 24-bit integer
  // scaled by 2^-10.
  for (int i = 0; i < 200000; ++i) {
    const float v = (i % 2 == 0) ? std::bit_cast<float>(static_cast<uint32_t>(rng()))
                                 : std::ldexp(static_cast<float>(rng() >> 8), -10) - 8192.0f;
    if (std::isnan(v)) {
      EXPECT_EQ(format_f32_plain(v), "NaN");
      continue;
    }
    const std::string plain = format_f32_plain(v);
    std::optional<float> back = parse_f32(plain);
    ASSERT_TRUE(back.has_value()) << plain;
    ASSERT_EQ(bits(*back), bits(v)) << plain;
    if (std::isinf(v)) continue;

    const std::string json = format_f32_json(v);
    back = parse_f32(json);
    ASSERT_TRUE(back.has_value()) << json;
    ASSERT_EQ(bits(*back), bits(v)) << json;
    ASSERT_NE(json.find_first_of(".e"), std::string::npos) << json;
    if (i % 16 == 0) expect_shortest(v, detail::shortest_digits_f32(v), parse_f32);
  }
}

// Random decimal texts, and texts at or next to the midpoint between two
// neighbouring values, agree bit for bit with the C library's conversion.
TEST(NumberText, ParseMatchesReferenceConversion) {
  std::mt19937_64 rng(99);
  auto digits = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  for (int i = 0; i < 50000; ++i) {
    // Texts have 0 to 24 integer digits, 1 to 30 fraction digits and an exponent from -380 to 379,
    // reaching both overflow and underflow; every one is well formed, so the results are
    // dereferenced unchecked.
    std::string text = (rng() % 2) ? "-" : "";
    text += digits(static_cast<int>(rng() % 25));
    text += ".";
    text += digits(static_cast<int>(rng() % 30) + 1);
    text += "e" + std::to_string(static_cast<int>(rng() % 760) - 380);
    SCOPED_TRACE(text);
    ASSERT_EQ(bits(*parse_f64(text)), bits(ref_f64(text)));
    ASSERT_EQ(bits(*parse_f32(text)), bits(ref_f32(text)));
  }

  char buf[128];
  for (int i = 0; i < 20000; ++i) {
    // The midpoint of two neighbouring doubles is exact in long double (64-bit
    // significand); of two neighbouring floats, exact in double.
    // Non-negative finite values below the largest one.
    const double v = std::bit_cast<double>(rng() % 0x7FEFFFFFFFFFFFFFULL);
    const long double mid = (static_cast<long double>(v) + std::nextafter(v, kInf)) / 2;
    // 41 significant digits, rounded by printf, so the text is on or right beside the point where
    // rounding changes direction.
    std::snprintf(buf, sizeof(buf), "%.40Le", mid);
    std::string exact = buf;
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng() % 0x7F7FFFFFu));
    const double fmid = (static_cast<double>(f) + std::nextafter(f, kInfF)) / 2;
    std::snprintf(buf, sizeof(buf), "%.40e", fmid);
    std::string fexact = buf;
    for (const std::string& text : {exact, fexact}) {
      // The midpoint to 41 digits (on it, or a hair off it either way), and
      // the same with one more digit (a hair above that).
      std::string above = text;
      // Every %e text has an 'e'; the inserted '1' becomes a 42nd significant digit.
      above.insert(above.find('e'), "1");
      for (const std::string& t : {text, above}) {
        SCOPED_TRACE(t);
        // Both texts go to both parsers, so double midpoints also test float rounding and vice
        // versa.
        ASSERT_EQ(bits(*parse_f64(t)), bits(ref_f64(t)));
        ASSERT_EQ(bits(*parse_f32(t)), bits(ref_f32(t)));
      }
    }
  }
}

}  // namespace
}  // namespace quivra::core
