/*
 * Tests the JSON reader, the value tree, the tree and streaming writers, and the scanner, all
 * through their public calls. parse_json turns text into a JsonValue or into an error whose
 * message ends with a line and column. write_json and write_json_pretty turn a tree back into
 * text, and JsonWriter builds the same text from matched begin/key/value/end calls finished by
 * take. JsonScanner walks a text without building a tree and must accept and refuse the same texts
 * as parse_json, with the same messages. Error tables go through expect_errors, which compares the
 * whole message, position included.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_scanner.h"
#include "core/json_writer.h"

namespace quivra::core {
namespace {

// One input text and the exact error message parse_json must give for it, position suffix
// included.
struct ErrorCase {
  std::string input;
  std::string error;
};

// Uses EXPECT rather than ASSERT so that every row of a table is reported, even after one fails.
// With default options, duplicate keys are refused and the default recursion limit applies.
void expect_errors(const std::vector<ErrorCase>& cases, const JsonReadOptions& options = {}) {
  for (const ErrorCase& c : cases) {
    auto r = parse_json(c.input, options);
    EXPECT_TRUE(r.is_error()) << "input: " << c.input;
    EXPECT_EQ(r.message(), c.error) << "input: " << c.input;
  }
}

TEST(JsonReader, EndOfInputErrorsAreAtTheEndOfTheText) {
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e-", "EOF while parsing a value at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[[]\r\n", "EOF while parsing a list at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 ", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
  });
}

// Here the column is the 1-based place of the refused byte: in "[,1]" the comma is byte 2. A
// top-level "1.5.3" stops at the second dot as trailing characters (column 4). Inside a list the
// same dot is a missing separator one byte further on (column 5), because the bracket comes first.
// A leading zero ends a number, so in "0x" the x is already trailing.
TEST(JsonReader, SyntaxErrorsAreAtTheOffendingByte) {
  expect_errors({
      {"x", "expected value at line 1 column 1"},
      {"True", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1.5.3]", "expected `,` or `]` at line 1 column 5"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"0x", "trailing characters at line 1 column 2"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
  });
}

// A leading zero followed by a digit is refused at that digit. Magnitude overflow is reported at
// the number's last digit: "[1e309]" puts its final 9 at column 6. In "1e99999999999" the exponent
// digits start at column 3. Nine nines stay below 2147483647, and the tenth, at column 12, goes
// past it.
TEST(JsonReader, NumberErrors) {
  expect_errors({
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e+-2", "invalid number at line 1 column 4"},
      // A line feed as the offending byte is reported after it.
      {"[1.\n]", "invalid number at line 2 column 0"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"[1e309]", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // An exponent leaving the 32-bit range is refused at that digit.
      {"1e99999999999", "number out of range at line 1 column 12"},
  });
}

TEST(JsonReader, StringErrors) {
  expect_errors({
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xf5\x80\x80\x80\":1}", "invalid unicode code point at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
  });
}

TEST(JsonReader, DuplicateKeysAreRefusedAtTheSecondKey) {
  // Repeats k3 after twenty different keys, far from its first use. The column works out as
  // many.size() - 3, which is the closing quote in the final "k3":0}.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":0}";
  expect_errors({
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      // Refused as soon as the key is read, before the rest of the text.
      {"{\"a\":1,\"a\"", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":{\"a\\u0062\":1,\n \"ab\":[]}}", "duplicate field `ab` at line 2 column 5"},
      {many, "duplicate field `k3` at line 1 column " + std::to_string(many.size() - 3)},
  });
  // The same key in different objects is no duplicate.
  EXPECT_OK(parse_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}"));
}

// With keep_duplicate_keys every member is kept in text order, while find still returns the
// earliest match. key_end is the column of the key's closing quote: the third key's quote is byte
// 16.
TEST(JsonReader, KeepsDuplicateKeysInOrderWhenAsked) {
  JsonReadOptions keep;
  keep.keep_duplicate_keys = true;
  ASSERT_OK_AND_ASSIGN(JsonValue v, parse_json("{\"a\":1,\"b\":2,\"a\":3}", keep));
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "a");
  EXPECT_EQ(v.members()[1].key, "b");
  EXPECT_EQ(v.members()[2].key, "a");
  EXPECT_EQ(v.members()[2].value.as_u64(), 3u);
  EXPECT_EQ(v.find("a")->as_u64(), 1u);  // the first match
  EXPECT_EQ(v.members()[2].key_end, (JsonPosition{1, 16}));
}

// Under default options, 127 nested containers are accepted and the 128th opening is refused at
// its own byte. The refusal comes at that depth however long the rest of the input is.
TEST(JsonReader, RecursionLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_OK(parse_json(ok));
  std::string objects;
  // Each "{\"a\":" is 5 bytes, so the 128th brace starts at byte 127 * 5 + 1 = 636.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  expect_errors({
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
      {objects, "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1)},
  });
  // With a limit of 3, two levels of nesting pass, and the third opening bracket (column 3 of
  // "[[[1]]]") is refused.
  JsonReadOptions shallow;
  shallow.recursion_limit = 3;
  EXPECT_OK(parse_json("[[1],{\"a\":1}]", shallow));
  expect_errors({{"[[[1]]]", "recursion limit exceeded at line 1 column 3"}}, shallow);
}

// A number without fraction or exponent becomes u64 if it is non-negative and fits, i64 if it is
// negative and fits, and f64 otherwise. So 2^64 and -2^63 - 1 become floats, and "-0" becomes
// -0.0. Underflow such as 1e-400 gives zero, not an error, unlike the overflow cases. 2^53 + 1 has
// no double and rounds to the even neighbour 2^53.
TEST(JsonReader, IntegersAndFloats) {
  struct Case {
    std::string text;
    JsonValue expected;
  };
  const uint64_t u64_max = std::numeric_limits<uint64_t>::max();
  const int64_t i64_min = std::numeric_limits<int64_t>::min();
  for (const Case& c : {
           Case{"0", JsonValue::make_u64(0)},
           Case{"-0", JsonValue::make_f64(-0.0)},
           Case{"-0.0", JsonValue::make_f64(-0.0)},
           Case{"7", JsonValue::make_u64(7)},
           Case{"-5", JsonValue::make_i64(-5)},
           Case{"18446744073709551615", JsonValue::make_u64(u64_max)},
           Case{"18446744073709551616", JsonValue::make_f64(18446744073709551616.0)},
           Case{"-9223372036854775808", JsonValue::make_i64(i64_min)},
           Case{"-9223372036854775809", JsonValue::make_f64(-9223372036854775808.0)},
           Case{"1e2", JsonValue::make_f64(100)},
           Case{"1E+2", JsonValue::make_f64(100)},
           Case{"1.0", JsonValue::make_f64(1)},
           Case{"0.1", JsonValue::make_f64(0.1)},
           Case{"-2.5e-3", JsonValue::make_f64(-0.0025)},
           Case{"1e-400", JsonValue::make_f64(0)},
           Case{"-1e-99999999999", JsonValue::make_f64(-0.0)},
           Case{"0e99999999999", JsonValue::make_f64(0)},
           Case{"1.7976931348623157e308", JsonValue::make_f64(std::numeric_limits<double>::max())},
           // Exactly halfway between 1 and the next double: rounds to even.
           Case{"1.00000000000000011102230246251565404236316680908203125", JsonValue::make_f64(1.0)},
           Case{"1.00000000000000011102230246251565404236316680908203126",
                JsonValue::make_f64(std::nextafter(1.0, 2.0))},
           Case{"9007199254740993.0", JsonValue::make_f64(9007199254740992.0)},
       }) {
    ASSERT_OK_AND_ASSIGN(JsonValue v, parse_json(c.text));
    // Equality treats integers and floats as different kinds, so each row also checks which kind
    // the reader chose.
    EXPECT_EQ(v, c.expected) << c.text;
  }

  // The accessors return nullopt when the stored value does not fit the asked type. The u64
  // maximum has no i64 form, and -1 has no u64 form.
  ASSERT_OK_AND_ASSIGN(JsonValue big, parse_json("18446744073709551615"));
  EXPECT_TRUE(big.is_integer() && big.is_u64());
  EXPECT_EQ(big.as_u64(), u64_max);
  EXPECT_EQ(big.as_i64(), std::nullopt);
  ASSERT_OK_AND_ASSIGN(JsonValue neg, parse_json("-1"));
  EXPECT_TRUE(neg.is_integer() && neg.is_i64());
  EXPECT_EQ(neg.as_u64(), std::nullopt);
  EXPECT_EQ(neg.as_i64(), -1);
  EXPECT_EQ(neg.as_f64(), -1.0);
  ASSERT_OK_AND_ASSIGN(JsonValue one, parse_json("1.0"));
  EXPECT_TRUE(one.is_float());
  // A text with a fraction stays a float, so as_u64 refuses 1.0 even though the value is whole.
  EXPECT_EQ(one.as_u64(), std::nullopt);
  EXPECT_EQ(one.as_f64(), 1.0);
  ASSERT_OK_AND_ASSIGN(JsonValue neg_zero, parse_json("-0"));
  // -0.0 == 0.0 holds, so only signbit shows that the sign survived.
  EXPECT_TRUE(std::signbit(neg_zero.float_value()));
}

TEST(JsonReader, StringsAndEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  for (const Case& c : {
           Case{R"("")", ""},
           Case{R"("a\"b\\c\/d")", "a\"b\\c/d"},
           Case{R"("\b\f\n\r\t")", "\b\f\n\r\t"},
           Case{R"("\u0000x")", std::string("\0x", 2)},
           Case{R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
           Case{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           Case{R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
           Case{"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xf0\x9f\x98\x80\x7f"},
       }) {
    ASSERT_OK_AND_ASSIGN(JsonValue v, parse_json(c.text));
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.string_value(), c.expected) << c.text;
  }
}

// start and end are the columns of a value's first and last bytes, both inclusive. "[1, 2.5]"
// spans columns 8 to 15, the single digit 1 starts and ends at 9, and null spans 14 to 17. The
// carriage return before a line feed and the trailing spaces after the root shift nothing.
TEST(JsonReader, RecordsSourcePositions) {
  const std::string text =
      "{\n"
      "  \"a\": [1, 2.5],\n"
      "  \"b\": {\"c\": null}\r\n"
      "}  ";
  ASSERT_OK_AND_ASSIGN(JsonValue root, parse_json(text));
  EXPECT_EQ(root.start(), (JsonPosition{1, 1}));
  EXPECT_EQ(root.end(), (JsonPosition{4, 1}));
  ASSERT_EQ(root.members().size(), 2u);
  const JsonMember& a = root.members()[0];
  EXPECT_EQ(a.key_end, (JsonPosition{2, 5}));
  EXPECT_EQ(a.value.start(), (JsonPosition{2, 8}));
  EXPECT_EQ(a.value.end(), (JsonPosition{2, 15}));
  EXPECT_EQ(a.value.elements()[0].start(), (JsonPosition{2, 9}));
  EXPECT_EQ(a.value.elements()[0].end(), (JsonPosition{2, 9}));
  EXPECT_EQ(a.value.elements()[1].start(), (JsonPosition{2, 12}));
  EXPECT_EQ(a.value.elements()[1].end(), (JsonPosition{2, 14}));
  const JsonMember& b = root.members()[1];
  EXPECT_EQ(b.key_end, (JsonPosition{3, 5}));
  EXPECT_EQ(b.value.start(), (JsonPosition{3, 8}));
  EXPECT_EQ(b.value.end(), (JsonPosition{3, 18}));
  EXPECT_EQ(b.value.members()[0].key_end, (JsonPosition{3, 11}));
  EXPECT_EQ(b.value.members()[0].value.start(), (JsonPosition{3, 14}));
  EXPECT_EQ(b.value.members()[0].value.end(), (JsonPosition{3, 17}));
  // Where a record decoder reports a missing field: just before the brace.
  EXPECT_EQ(json_error_text("missing field `x`", json_position_before(root.end())),
            "missing field `x` at line 4 column 0");
  EXPECT_EQ(json_error_text("missing field `x`", json_position_before(b.value.end())),
            "missing field `x` at line 3 column 17");
}

// Members keep text order rather than sorted order, and compact writing reproduces that order byte
// for byte.
TEST(JsonValue, ObjectsKeepInsertionOrder) {
  ASSERT_OK_AND_ASSIGN(JsonValue v, parse_json(R"({"z":1,"a":2,"m":{"y":[],"b":null}})"));
  std::vector<std::string> keys;
  for (const JsonMember& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(v.find("a")->as_u64(), 2u);
  EXPECT_EQ(v.find("q"), nullptr);
  EXPECT_EQ(v.find("m")->find("y")->elements().size(), 0u);
  EXPECT_EQ(write_json(v), R"({"z":1,"a":2,"m":{"y":[],"b":null}})");

  JsonValue built = JsonValue::make_object();
  built.add_member("z", JsonValue::make_u64(1));
  built.add_member("a", JsonValue::make_i64(2));
  JsonValue inner = JsonValue::make_object();
  inner.add_member("y", JsonValue::make_array());
  inner.add_member("b", JsonValue::make_null());
  built.add_member("m", std::move(inner));
  // The built tree mixes make_i64 and make_u64 yet equals the parsed one, because same-valued
  // integers of either sign kind compare equal.
  EXPECT_EQ(built, v);
  // find on a non-object gives nullptr, the same as a missing key.
  EXPECT_EQ(JsonValue::make_array().find("a"), nullptr);
}

// Integers and floats differ even at the same value, and 0.0 differs from -0.0. Same-valued i64
// and u64 compare equal.
TEST(JsonValue, EqualityDistinguishesKindsAndFloatBits) {
  EXPECT_NE(JsonValue::make_u64(1), JsonValue::make_f64(1.0));
  EXPECT_NE(JsonValue::make_f64(0.0), JsonValue::make_f64(-0.0));
  EXPECT_EQ(JsonValue::make_i64(5), JsonValue::make_u64(5));
  EXPECT_NE(JsonValue::make_string("1"), JsonValue::make_u64(1));
  EXPECT_NE(JsonValue::make_null(), JsonValue::make_bool(false));
  EXPECT_NE(JsonValue::make_array({JsonValue::make_u64(1)}), JsonValue::make_array());
}

// Every proper prefix of a valid text ends too early: the error is one of the
// EOF messages, at the end of the prefix. Seeded byte flips give a value or an
// error, never a crash.
TEST(JsonReader, TruncationsAndByteFlips) {
  const std::string text =
      "{\n  \"name\": \"a\\u00e9\\ud83d\\ude00\\n\",\n  \"list\": [1, -2, 3.5e-1, true, false, null],\n"
      "  \"obj\": {\"k\": {}, \"e\": []}\n}";
  // The full text must parse, so every failure below comes from the cut or the damage alone.
  ASSERT_OK(parse_json(text));
  for (size_t len = 0; len < text.size(); ++len) {
    const std::string prefix = text.substr(0, len);
    auto r = parse_json(prefix);
    ASSERT_TRUE(r.is_error()) << prefix;
    uint64_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < len; ++i) {
      if (prefix[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::string at = " at line " + std::to_string(line) + " column " + std::to_string(len - line_start);
    // rfind at position 0 equal to 0 means the message starts with that text.
    EXPECT_EQ(r.message().rfind("EOF while parsing a", 0), 0u) << r.message();
    EXPECT_TRUE(r.message().ends_with(at)) << r.message() << " for prefix of " << len;
  }
  // A fixed seed makes the same 2000 damaged texts on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = text;
    // Writes 1 to 3 random bytes at random positions. A write can land on a place already changed
    // or leave a byte as it was.
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    }
    auto r = parse_json(damaged);
    if (r.is_error()) {
      EXPECT_NE(r.message().find(" at line "), std::string::npos) << r.message();
    } else {
      // A damaged text that still parses must also survive being written and read again.
      ASSERT_OK(parse_json(write_json(*r)));
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  // The length 17 is given so the constructor copies exactly those bytes, and the NUL is appended
  // separately.
  const std::string s = std::string("q\"b\\t\tc\x01/\x7f\xc3\xa9\b\f\n\r\x1f", 17) + std::string(1, '\0');
  const std::string expected = "\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\\u0000\"";
  EXPECT_EQ(write_json(JsonValue::make_string(s)), expected);
  ASSERT_OK_AND_ASSIGN(JsonValue back, parse_json(expected));
  EXPECT_EQ(back.string_value(), s);
}

// Whole floats keep ".0", so they read back as floats and not integers, and -0.0 keeps its sign.
// make_f32 values use the shortest digits for a float, so 0.1f writes "0.1", while the same value
// widened to double needs 17 digits. NaN and infinity have no JSON form and are written as null.
TEST(JsonWriter, NumberForms) {
  struct Case {
    JsonValue value;
    std::string text;
  };
  for (const Case& c : {
           Case{JsonValue::make_u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
           Case{JsonValue::make_i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
           Case{JsonValue::make_i64(0), "0"},
           Case{JsonValue::make_f64(1.0), "1.0"},
           Case{JsonValue::make_f64(-0.0), "-0.0"},
           Case{JsonValue::make_f64(0.75), "0.75"},
           Case{JsonValue::make_f64(1e15), "1000000000000000.0"},
           Case{JsonValue::make_f64(0.000001), "1e-6"},
           Case{JsonValue::make_f32(0.1f), "0.1"},
           Case{JsonValue::make_f64(static_cast<double>(0.1f)), "0.10000000149011612"},
           Case{JsonValue::make_f32(1e13f), "1e+13"},
           Case{JsonValue::make_f64(std::nan("")), "null"},
           Case{JsonValue::make_f32(-std::numeric_limits<float>::infinity()), "null"},
       }) {
    EXPECT_EQ(write_json(c.value), c.text);
  }
}

// The compact search-trace line used as the worked example of the trace
// format, and facts about its pretty form.
const char kTraceLine[] =
    R"({"query":"solar panel","strategy":"bm25","tier1":{"bm25_candidates":[{"id":7,"score":2.5},{"id":3,"score":1.25}],)"
    R"("hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":85},"tier2":{"bm25_candidates":[],"hnsw_candidates":[],)"
    R"("rrf_merged":[{"id":7,"score":0.5},{"id":3,"score":0.25}],"drops":[{"id":3,"stage":"crag_filter","reason":"removed by )"
    R"(CRAG median relevance filter"}],"latency_us":40},"tier3":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],)"
    R"("drops":[],"latency_us":12},"final_ids":[7],"total_latency_ms":0.75,"facets":[["lang",[["en",1]]]],)"
    R"("score_breakdown":[{"id":7,"base":0.5,"boost":1.0,"decay":1.0,"final_score":0.5}]})";

// Splits on line feeds only. A text ending in a line feed gives a final empty string, and an empty
// text gives one empty string.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (true) {
    size_t nl = text.find('\n', begin);
    lines.push_back(text.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin));
    if (nl == std::string::npos) return lines;
    begin = nl + 1;
  }
}

TEST(JsonWriter, CompactAndPrettyGoldenTexts) {
  ASSERT_OK_AND_ASSIGN(JsonValue record, parse_json(kTraceLine));
  // The compact writer reproduces the parsed golden line exactly, including key order and float
  // forms such as 1.0 and 0.75.
  EXPECT_EQ(write_json(record), kTraceLine);

  const std::string pretty = write_json_pretty(record);
  const std::vector<std::string> lines = split_lines(pretty);
  // Exactly 73 entries with "}" last shows that the pretty text has no final line feed, since one
  // would add an empty 74th entry.
  ASSERT_EQ(lines.size(), 73u);
  struct Line {
    size_t number;
    std::string text;
  };
  // Pretty form uses two-space indents and a ": " after each key, and puts each element of a
  // non-empty container on its own line. Empty containers stay as [] and {} on the line that opens
  // them.
  for (const Line& l : {
           Line{1, "{"},
           Line{2, "  \"query\": \"solar panel\","},
           Line{3, "  \"strategy\": \"bm25\","},
           Line{4, "  \"tier1\": {"},
           Line{5, "    \"bm25_candidates\": ["},
           Line{6, "      {"},
           Line{7, "        \"id\": 7,"},
           Line{8, "        \"score\": 2.5"},
           Line{9, "      },"},
           Line{14, "    ],"},
           Line{15, "    \"hnsw_candidates\": [],"},
           Line{49, "  \"final_ids\": ["},
           Line{50, "    7"},
           Line{51, "  ],"},
           Line{52, "  \"total_latency_ms\": 0.75,"},
           Line{53, "  \"facets\": ["},
           Line{54, "    ["},
           Line{55, "      \"lang\","},
           Line{56, "      ["},
           Line{57, "        ["},
           Line{58, "          \"en\","},
           Line{59, "          1"},
           Line{60, "        ]"},
           Line{61, "      ]"},
           Line{62, "    ]"},
           Line{63, "  ],"},
           Line{72, "  ]"},
           Line{73, "}"},
       }) {
    // Numbers in the table count from 1, so they are shifted to a vector index.
    EXPECT_EQ(lines[l.number - 1], l.text) << "line " << l.number;
  }
  ASSERT_OK_AND_ASSIGN(JsonValue back, parse_json(pretty));
  EXPECT_EQ(back, record);

  EXPECT_EQ(write_json_pretty(JsonValue::make_array()), "[]");
  EXPECT_EQ(write_json_pretty(JsonValue::make_object()), "{}");
  EXPECT_EQ(write_json_pretty(JsonValue::make_string("x")), "\"x\"");
  ASSERT_OK_AND_ASSIGN(JsonValue empties, parse_json(R"({"a":[],"b":{},"c":[{}]})"));
  EXPECT_EQ(write_json_pretty(empties), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    {}\n  ]\n}");
}

// The check on write_json(from_pretty) shows that compact output is stable after one
// write-and-read cycle. 123456789012345680000.0 is larger than the u64 maximum, so it stays a
// float with its ".0".
TEST(JsonWriter, RoundTrips) {
  for (const char* text : {
           "null", "true", "[]", "{}", "\"\"", "-1", "0.5", "1e-7", "[[[]],{}]",
           R"({"a":"\u0001\"\\/é😀","b":[1,-2,3.25,18446744073709551615,-9223372036854775808],"c":{"d":null}})",
           R"([1.7976931348623157e308,5e-324,-0.0,123456789012345680000.0,0.1])",
       }) {
    ASSERT_OK_AND_ASSIGN(JsonValue v, parse_json(text));
    const std::string compact = write_json(v);
    const std::string pretty = write_json_pretty(v);
    ASSERT_OK_AND_ASSIGN(JsonValue from_compact, parse_json(compact));
    ASSERT_OK_AND_ASSIGN(JsonValue from_pretty, parse_json(pretty));
    EXPECT_EQ(from_compact, v) << text;
    EXPECT_EQ(from_pretty, v) << text;
    EXPECT_EQ(write_json(from_pretty), compact) << text;
  }
}

TEST(JsonWriter, StreamingWriterMatchesTreeWriter) {
  JsonValue tree = JsonValue::make_object();
  tree.add_member("segment", JsonValue::make_string("seg_00001.parquet"));
  tree.add_member("ids", JsonValue::make_array({JsonValue::make_u64(1), JsonValue::make_i64(-2)}));
  tree.add_member("none", JsonValue::make_array());
  JsonValue nested = JsonValue::make_object();
  nested.add_member("f", JsonValue::make_f32(0.5f));
  nested.add_member("ok", JsonValue::make_bool(true));
  nested.add_member("n", JsonValue::make_null());
  tree.add_member("nested", std::move(nested));
  tree.add_member("d", JsonValue::make_f64(2.0));

  // Each style replays the same calls. Every object member needs a key call before its value, and
  // each begin needs its matching end.
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    JsonWriter w(style);
    w.begin_object();
    w.key("segment");
    w.string_value("seg_00001.parquet");
    w.key("ids");
    w.begin_array();
    w.u64_value(1);
    w.i64_value(-2);
    w.end_array();
    w.key("none");
    w.begin_array();
    w.end_array();
    w.key("nested");
    w.begin_object();
    w.key("f");
    w.f32_value(0.5f);
    w.key("ok");
    w.bool_value(true);
    w.key("n");
    w.null_value();
    w.end_object();
    w.key("d");
    // value() embeds a whole tree at the current place in the stream.
    w.value(JsonValue::make_f64(2.0));
    w.end_object();
    // take hands over the text and leaves the writer empty, as the next check shows.
    const std::string streamed = w.take();
    EXPECT_EQ(streamed, style == JsonStyle::Compact ? write_json(tree) : write_json_pretty(tree));
    EXPECT_TRUE(w.text().empty());
  }
  EXPECT_EQ(write_json(tree),
            R"({"segment":"seg_00001.parquet","ids":[1,-2],"none":[],"nested":{"f":0.5,"ok":true,"n":null},"d":2.0})");
  EXPECT_EQ(write_json_pretty(tree),
            "{\n  \"segment\": \"seg_00001.parquet\",\n  \"ids\": [\n    1,\n    -2\n  ],\n  \"none\": [],\n"
            "  \"nested\": {\n    \"f\": 0.5,\n    \"ok\": true,\n    \"n\": null\n  },\n  \"d\": 2.0\n}");

  // A tree value written inside a pretty stream is indented at its depth.
  JsonWriter w(JsonStyle::Pretty);
  w.begin_array();
  // The array given to value() is laid out at depth 1, so its element lands at depth 2 with four
  // spaces.
  w.value(JsonValue::make_array({JsonValue::make_u64(1)}));
  w.end_array();
  EXPECT_EQ(w.take(), "[\n  [\n    1\n  ]\n]");
}

TEST(JsonScanner, SkippingAValueChecksItLikeTheTreeReader) {
  // Skipped values are walked without building anything; they must be
  // accepted and refused exactly as the tree reader does, at the same place.
  const std::vector<std::string> texts = {
      "null", "true", "-0.5e3", "\"a\\u00e9\\ud83d\\ude00\"", "[1,[2,{}],{\"a\":[null,{\"b\":\"c\"}]}]",
      "{\"a\":1,\"a\":2}", " [ 1 ,\n 2 ] ", "{\"x\":[]}  x", "[1,]", "{\"a\" 1}", "[1 2]", "01",
      "1e99999999999", "\"a\nb\"", "[1.\n]", "\"\\ud800x\"", "\"\xc3\"", "{,}", "", "[",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The tree read keeps duplicate keys so that {"a":1,"a":2} is accepted there too, since the
    // skip must pass it as well.
    JsonReadOptions keep;
    keep.keep_duplicate_keys = true;
    const Result<JsonValue> tree = parse_json(text, keep);
    JsonScanner scanner(text);
    // skip_value reads one value, and finish then refuses anything after it but whitespace, which
    // is where trailing-character errors come from.
    Status skipped = scanner.skip_value();
    if (skipped.is_ok()) skipped = scanner.finish();
    EXPECT_EQ(skipped.is_ok(), tree.is_ok());
    EXPECT_EQ(skipped.message(), tree.message());
  }
}

// A check set on a scanner is asked each time another `every` elements and
// members have been begun, at any depth, skipped ones included, with the
// count so far; its error ends the read unchanged.
TEST(JsonScanner, ACheckIsAskedEveryNValuesBegunAndItsErrorEndsTheRead) {
  // Members "a" and "c", the 3 elements of "a" and the 2 of its inner
  // array, its object's member, and the 2 elements of "c": 10 begun.
  const std::string text = R"({"a":[1,[2,3],{"b":"x"}],"c":[true,null]})";
  // fail_at counts asks, not values begun. In the {2, 2} case the second ask (at 4 begun) fails,
  // so no ask follows it. With every set to 11, the 10 values begun never reach an ask.
  struct Case {
    uint64_t every;
    uint64_t fail_at;  // the ask that answers an error; 0: none
    std::vector<uint64_t> asked;
  };
  const std::vector<Case> cases = {
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, 0, {3, 6, 9}},
      {10, 0, {10}},
      {11, 0, {}},
      {2, 2, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "every " << c.every << " fail at " << c.fail_at);
    std::vector<uint64_t> asked;
    // Records each count it is given and fails only on the fail_at-th ask.
    const std::function<Status(uint64_t)> check = [&](uint64_t begun) {
      asked.push_back(begun);
      return asked.size() == c.fail_at ? Status::io_error("stop here") : OkStatus();
    };
    JsonScanner scanner(text);
    // The check has to be set before skip_value for any ask to happen.
    scanner.set_check(c.every, check);
    Status skipped = scanner.skip_value();
    if (c.fail_at == 0) {
      ASSERT_OK(skipped);
      EXPECT_OK(scanner.finish());
    } else {
      // The check's io_error comes back as it is, not turned into corruption like the reader's own
      // refusals.
      EXPECT_TRUE(skipped.is_io_error());
      EXPECT_EQ(skipped.message(), "stop here");
    }
    EXPECT_EQ(asked, c.asked);
  }
}

// Whatever stage refuses a JSON text, the error says the bytes are bad.
TEST(JsonReader, EveryRefusalIsCorruption) {
  // Each text fails at a different stage: end of input, syntax, number, UTF-8, trailing bytes or
  // duplicate key.
  for (const std::string text : {"", "[1,", "{\"a\" 1}", "01", "\"\xc3\"", "[1] x", "{\"a\":1,\"a\":2}"}) {
    SCOPED_TRACE(text);
    const Result<JsonValue> tree = parse_json(text);
    ASSERT_TRUE(tree.is_error());
    EXPECT_TRUE(tree.is_corruption()) << tree.message();
    JsonScanner scanner(text);
    Status skipped = scanner.skip_value();
    if (skipped.is_ok()) skipped = scanner.finish();
    // The scanner accepts the duplicate-key text, so only its actual refusals are checked for
    // kind.
    if (skipped.is_error()) {
      EXPECT_TRUE(skipped.is_corruption()) << skipped.message();
    }
  }
  // The record has "a" but not the "b" the shape lists, and the callback accepts every field it is
  // given.
  ASSERT_OK_AND_ASSIGN(const JsonValue record, parse_record_text("{\"a\":\"x\"}"));
  const RecordShape shape{"Pair", {"a", "b"}, 2};
  const Status missing = decode_record(record, shape, [](size_t, const JsonValue&) { return OkStatus(); });
  EXPECT_TRUE(missing.is_error());
  EXPECT_TRUE(missing.is_corruption()) << missing.message();
  const JsonValue* text_value = record.find("a");
  ASSERT_NE(text_value, nullptr);
  // A string value where an unsigned one is asked gives corruption.
  EXPECT_TRUE(json_unsigned(*text_value, 9, "u8").is_corruption());
  EXPECT_TRUE(json_invalid_type(record, "a sequence").is_corruption());
  EXPECT_TRUE(JsonScanner::error_at("bad", JsonPosition{1, 1}).is_corruption());
}

}  // namespace
}  // namespace quivra::core
