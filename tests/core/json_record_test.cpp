// Records declared once: one table drives the writer, the tree form and both
// readers, for every way a field may be left out.
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/json_reader.h"
#include "core/json_scanner.h"
#include "core/json_writer.h"

namespace quivra::core {
namespace {

namespace codec = json_codec;

// Each enumerator's value is its index in kColourNames, which the Enum codec gets as the variant
// names; the expected texts show DarkBlue written and read as "dark_blue".
enum class Colour : uint8_t { Red = 0, DarkBlue = 1, Green = 2 };
constexpr std::array<std::string_view, 3> kColourNames = {"red", "dark_blue", "green"};

// The defaulted equality lets the read-back checks compare both members, including the float
// weight.
struct Part {
  uint64_t id = 0;
  float weight = 0.0f;
  friend bool operator==(const Part&, const Part&) = default;
};

// Each member matches one field use in kSample, and the defaulted equality compares all six, so a
// round trip must restore every one.
struct Sample {
  std::string name;
  std::optional<uint32_t> width;
  Colour colour = Colour::Red;
  std::vector<Part> parts;
  std::optional<uint64_t> mark;
  std::vector<uint64_t> extra;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Both fields are required, so an object that omits weight fails. The array form `[9,1]` fills id
// and weight by position.
const JsonRecord<Part> kPart{"Part",
                             {
                                 json_field<&Part::id, codec::U64>("id"),
                                 json_field<&Part::weight, codec::F32>("weight"),
                             }};

// Every use: required, left out of the object form only, left out of both,
// written only when set, and object form only.
const JsonRecord<Sample> kSample{
    "Sample",
    {
        json_field<&Sample::name, codec::String>("name"),
        json_field<&Sample::width, codec::Optional<codec::U32>>("width", JsonFieldUse::ObjectOptional),
        json_field<&Sample::colour, codec::Enum<Colour, kColourNames>>("colour"),
        json_field<&Sample::parts, codec::List<codec::Nested<kPart>>>("parts", JsonFieldUse::Optional),
        json_field<&Sample::mark, codec::Optional<codec::U64>>("mark", JsonFieldUse::Optional,
                                                               JsonFieldWrite::UnlessEmpty),
        json_field<&Sample::extra, codec::List<codec::U64>>("extra", JsonFieldUse::ObjectOnly,
                                                            JsonFieldWrite::UnlessEmpty),
    }};

// Every member is set. The name holds escaped quotes, and extra ends with 18446744073709551615,
// the largest uint64_t, so writer and reader must carry the full 64-bit range.
Sample full_sample() {
  return Sample{"a \"b\"", 7, Colour::DarkBlue, {{1, 0.5f}, {2, 2.0f}}, 99, {3, 18446744073709551615u}};
}

// Members appear in table order with no spaces, and weight 2.0 keeps its decimal point.
constexpr const char* kFullCompact =
    R"({"name":"a \"b\"","width":7,"colour":"dark_blue","parts":[{"id":1,"weight":0.5},{"id":2,"weight":2.0}],)"
    R"("mark":99,"extra":[3,18446744073709551615]})";

// The cases below bear out each count. An array needs at least three elements (name, width,
// colour). Index 1, width, is the only member the object form may drop while the array form still
// needs it. The array length of 5 leaves out the object-only extra.
TEST(JsonRecord, ShapeFollowsTheUses) {
  const RecordShape& shape = kSample.shape();
  EXPECT_EQ(shape.name, "Sample");
  EXPECT_EQ(shape.keys, (std::vector<std::string_view>{"name", "width", "colour", "parts", "mark", "extra"}));
  EXPECT_EQ(shape.required, 3u);
  EXPECT_EQ(shape.omittable, std::vector<size_t>{1});
  EXPECT_EQ(shape.array_length(), 5u);
}

// Both styles must parse back to the same Sample. The pretty text indents by two spaces per level
// and puts each list element on its own line.
TEST(JsonRecord, WritesEveryMemberInTableOrderAndReadsItBack) {
  const Sample full = full_sample();
  EXPECT_EQ(json_record_text(kSample, full, JsonStyle::Compact), kFullCompact);
  EXPECT_EQ(json_record_text(kSample, full, JsonStyle::Pretty),
            "{\n  \"name\": \"a \\\"b\\\"\",\n  \"width\": 7,\n  \"colour\": \"dark_blue\",\n  \"parts\": [\n"
            "    {\n      \"id\": 1,\n      \"weight\": 0.5\n    },\n    {\n      \"id\": 2,\n"
            "      \"weight\": 2.0\n    }\n  ],\n  \"mark\": 99,\n  \"extra\": [\n    3,\n"
            "    18446744073709551615\n  ]\n}");
  ASSERT_OK_AND_ASSIGN(Sample back, parse_json_record(kSample, kFullCompact));
  EXPECT_EQ(back, full);
  ASSERT_OK_AND_ASSIGN(Sample pretty_back,
                       parse_json_record(kSample, json_record_text(kSample, full, JsonStyle::Pretty)));
  EXPECT_EQ(pretty_back, full);

  // An absent optional written Always is null; those written UnlessEmpty are
  // left out when empty.
  const Sample bare{"x", std::nullopt, Colour::Green, {}, std::nullopt, {}};
  // parts has no UnlessEmpty, so an empty list is still written as []. Reading the text back must
  // still give a Sample equal to bare.
  EXPECT_EQ(json_record_text(kSample, bare, JsonStyle::Compact),
            R"({"name":"x","width":null,"colour":"green","parts":[]})");
  ASSERT_OK_AND_ASSIGN(Sample bare_back,
                       parse_json_record(kSample, json_record_text(kSample, bare, JsonStyle::Compact)));
  EXPECT_EQ(bare_back, bare);
}

// The colour may also come as a one-key object, `{"green":null}`. A null width or mark reads as
// absent, and a nested Part inside the array form is itself an array.
TEST(JsonRecord, ReadsBothFormsWithTheirDefaults) {
  struct Case {
    std::string text;
    Sample want;
  };
  const Case cases[] = {
      // Keys in any order, unknown keys skipped with their values, the
      // ObjectOptional and Optional members left out.
      {R"({"zz":{"a":[1,{"b":null}]},"colour":"red","zz":2,"name":"n"})", Sample{"n", {}, Colour::Red, {}, {}, {}}},
      {R"({"name":"n","colour":{"green":null},"width":null,"mark":null})", Sample{"n", {}, Colour::Green, {}, {}, {}}},
      {R"({"extra":[5],"name":"n","colour":"red","mark":4})", Sample{"n", {}, Colour::Red, {}, 4, {5}}},
      // The array form: at least the three positional members, at most five;
      // the object-only member never.
      {R"(["n",null,"green"])", Sample{"n", {}, Colour::Green, {}, {}, {}}},
      {R"(["n",3,"red",[[9,1]],8])", Sample{"n", 3, Colour::Red, {{9, 1.0f}}, 8, {}}},
  };
  // Each case reports its input text on failure, so a broken case is easy to find.
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(Sample s, parse_json_record(kSample, c.text));
    EXPECT_EQ(s, c.want) << c.text;
  }
}

// For a duplicate key, the column is the closing quote of the second key. A missing field is
// reported at the last character before the closing brace. An extra element in the array form is
// reported where the element starts, e.g. column 19 for the sixth element's `[`.
TEST(JsonRecord, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"colour":"red"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"n"})", "missing field `colour` at line 1 column 11"},
      {R"({"name":"n","colour":"red","name":"m"})", "duplicate field `name` at line 1 column 33"},
      {R"({"name":"n","colour":"red","extra":[],"extra":[]})", "duplicate field `extra` at line 1 column 45"},
      {R"({"name":"n","colour":"blue"})",
       "unknown variant `blue`, expected `red`, `dark_blue` or `green` at line 1 column 27"},
      {R"({"name":"n","colour":3})", "expected value at line 1 column 22"},
      {R"({"name":"n","colour":"red","width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"name":"n","colour":"red","parts":[{"id":1}]})", "missing field `weight` at line 1 column 43"},
      {R"({"name":"n","colour":"red","parts":[5]})",
       "invalid type: integer `5`, expected struct Part at line 1 column 37"},
      {R"({"name":"n","colour":"red","extra":{}})", "invalid type: map, expected a sequence at line 1 column 35"},
      // The object-only member is read once the rest of the record is whole.
      {R"({"extra":"x","name":"n"})", "missing field `colour` at line 1 column 23"},
      {R"({"extra":[],"extra":[],"name":5})", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"extra":[],"extra":[],"name":"n","colour":"red"})", "duplicate field `extra` at line 1 column 19"},
      {R"(["n","red"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 11"},
      {R"(["n",1,"red",[],2,[3]])", "trailing characters at line 1 column 19"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
      {R"({"name":"n","colour":"red"} 1)", "trailing characters at line 1 column 29"},
  };
  // The whole error text is compared, including line and column, so any change to the message
  // format breaks these cases.
  for (const Case& c : cases) EXPECT_ERROR_TEXT(parse_json_record(kSample, c.text), c.error);
}

// The tree sorts members by key rather than by table order. Each member must equal the same key's
// value in the parsed compact text.
TEST(JsonRecord, ValueTreeHasTheWrittenMembersInKeyOrder) {
  const JsonValue tree = json_record_value(kSample, full_sample());
  ASSERT_OK_AND_ASSIGN(JsonValue written, parse_json(kFullCompact));
  ASSERT_TRUE(tree.is_object());
  std::vector<std::string> keys;
  for (const JsonMember& m : tree.members()) {
    keys.push_back(m.key);
    EXPECT_EQ(m.value, *written.find(m.key)) << m.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"colour", "extra", "mark", "name", "parts", "width"}));
  // Nested records are sorted too; members written UnlessEmpty stay out.
  EXPECT_EQ(tree.find("parts")->elements()[0].members()[0].key, "id");
  // mark and extra are written UnlessEmpty and are absent here. width is written Always, so it is
  // present as a null value.
  const JsonValue bare = json_record_value(kSample, Sample{"x", {}, Colour::Red, {}, {}, {}});
  EXPECT_EQ(bare.find("mark"), nullptr);
  EXPECT_EQ(bare.find("extra"), nullptr);
  ASSERT_NE(bare.find("width"), nullptr);
  EXPECT_TRUE(bare.find("width")->is_null());
}

// A record read straight from a scanner: the same keys, required fields and
// duplicate rule without a tree.
struct Duo {
  // With b Optional, b stays 0 when the text omits it; the second stream case shows this.
  uint64_t a = 0;
  uint64_t b = 0;
};

// The reader first checks that a value comes next, then reads a number and stores its u64 member.
struct ScannedU64 {
  static Status read(JsonScanner& s, uint64_t& out) {
    RETURN_IF_ERROR(s.expect_value());
    ASSIGN_OR_RETURN(JsonNumber n, s.read_number());
    out = n.u64;
    return OkStatus();
  }
};

// The extra JsonScanner& parameter lets each field read straight from the scanner instead of from
// a parsed tree.
const JsonRecord<Duo, JsonScanner&> kScannedPair{
    "Duo",
    {
        json_field<&Duo::a, ScannedU64, JsonScanner&>("a"),
        json_field<&Duo::b, ScannedU64, JsonScanner&>("b", JsonFieldUse::Optional),
    }};

// The returned value marks the fields given, one bit per table position. `{"a":1,"b":2}` gives 1|2
// = 3, and an object with only a gives 1.
TEST(JsonRecord, StreamReaderReportsTheFieldsGiven) {
  struct Case {
    std::string text;
    std::optional<uint64_t> given;  // none: the error
    std::string error;
    uint64_t a = 0;
    uint64_t b = 0;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", 3, "", 1, 2},
      {R"({"x":[1,{"y":2}],"a":5})", 1, "", 5, 0},
      {R"({"b":4})", std::nullopt, "missing field `a` at line 1 column 6"},
      // A key given twice is refused at the key, before its (bad) value.
      {R"({"a":1,"a":"x"})", std::nullopt, "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"b":2,"b":3})", std::nullopt, "duplicate field `b` at line 1 column 16"},
  };
  for (const Case& c : cases) {
    JsonScanner s(c.text);
    // The scanner must stand at the opening brace before the record is read. This check confirms
    // it.
    ASSERT_EQ(s.peek(), '{');
    Duo p;
    Result<uint64_t> given = read_json_record(s, kScannedPair, p);
    if (!c.given) {
      EXPECT_ERROR_TEXT(given, c.error);
      continue;
    }
    // Only successful cases reach here. Their given bits and both members are then compared with
    // the expected values.
    ASSERT_OK(given);
    EXPECT_EQ(*given, *c.given) << c.text;
    EXPECT_EQ(p.a, c.a);
    EXPECT_EQ(p.b, c.b);
    // finish confirms that the record reader consumed the whole object, leaving nothing behind it.
    EXPECT_OK(s.finish());
  }
}

}  // namespace
}  // namespace quivra::core
