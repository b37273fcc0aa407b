// The view file: its exact bytes, what the reader accepts and refuses, and
// scores that are not finite.
#include "query/materialized_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/test_util.h"

namespace quivra::query {
namespace {

// Pins the writer's exact text: two-space indents, one array element per line, the escaped quote
// kept, the largest uint64 written in full, and 1.0f written as "1.0".
TEST(MaterializedViewFile, WrittenBytes) {
  EXPECT_EQ(materialized_view_json(MaterializedViewFile{"SELECT id FROM t WHERE a = 'x\"y' LIMIT 20", {3, 18446744073709551615u},
                                                        {2.5f, 1.0f}}),
            "{\n"
            "  \"query\": \"SELECT id FROM t WHERE a = 'x\\\"y' LIMIT 20\",\n"
            "  \"ids\": [\n"
            "    3,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"scores\": [\n"
            "    2.5,\n"
            "    1.0\n"
            "  ]\n"
            "}");
  // Empty lists stay "[]" on their key's line.
  EXPECT_EQ(materialized_view_json(MaterializedViewFile{"q", {}, {}}),
            "{\n  \"query\": \"q\",\n  \"ids\": [],\n  \"scores\": []\n}");
  // The view name is lowercased in the path.
  EXPECT_EQ(materialized_view_file_path("/db", "Top"), "/db/_views/top/data.json");
}

// Every score reads back as the f32 it was, NaN and the infinities included.
TEST(MaterializedViewFile, ScoresRoundTrip) {
  const float inf = std::numeric_limits<float>::infinity();
  // NaN, both infinities, a tiny normal value, negative zero and the smallest denormal are all
  // values a decimal text could lose.
  const MaterializedViewFile file{"q", {1, 2, 3, 4, 5, 6},
                                  {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 2.5e-7f, -0.0f,
                                   std::numeric_limits<float>::denorm_min()}};
  ASSERT_OK_AND_ASSIGN(const MaterializedViewFile back, parse_materialized_view_json(materialized_view_json(file)));
  EXPECT_EQ(back.query, file.query);
  EXPECT_EQ(back.ids, file.ids);
  ASSERT_EQ(back.scores.size(), file.scores.size());
  // NaN never equals itself, so it is checked with isnan.
  EXPECT_TRUE(std::isnan(back.scores[0]));
  for (size_t i = 1; i < file.scores.size(); ++i) {
    // -0.0f compares equal to 0.0f, so only the sign check catches a lost sign.
    EXPECT_EQ(std::signbit(back.scores[i]), std::signbit(file.scores[i])) << i;
    EXPECT_EQ(back.scores[i], file.scores[i]) << i;
  }
}

TEST(MaterializedViewFile, ReaderRules) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Accepted: keys in any order, unknown keys, a bare three-element array, surrounding whitespace,
  // and "Infinity" as a string. Refused: missing or repeated keys, null or "nan" scores, negative,
  // too large or fractional ids, a non-string query, trailing text, two elements, empty input.
  const Case cases[] = {
      {R"({"query": "q", "ids": [1], "scores": [0.5]})", true},
      {R"({"scores": [0.5], "ids": [1], "query": "q"})", true},
      {R"({"query": "q", "extra": {"a": [1]}, "ids": [], "scores": []})", true},
      {R"(["q", [1, 2], [1, 2.5]])", true},
      {" \n{\"query\": \"q\", \"ids\": [], \"scores\": [\"Infinity\"]}\t", true},
      {R"({"query": "q", "ids": [1]})", false},
      {R"({"query": "q", "ids": [1], "ids": [2], "scores": []})", false},
      {R"({"query": "q", "ids": [1], "scores": [null]})", false},
      {R"({"query": "q", "ids": [1], "scores": ["nan"]})", false},
      {R"({"query": "q", "ids": [-1], "scores": [1]})", false},
      {R"({"query": "q", "ids": [18446744073709551616], "scores": [1]})", false},
      {R"({"query": "q", "ids": [1.5], "scores": [1]})", false},
      {R"({"query": 7, "ids": [], "scores": []})", false},
      {R"({"query": "q", "ids": [], "scores": []} x)", false},
      {R"(["q", [1]])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_materialized_view_json(c.text).is_ok(), c.accepted) << c.text;
  }
  // Two hundred unclosed brackets must yield an error result.
  std::string deep(200, '[');
  EXPECT_TRUE(parse_materialized_view_json(deep).is_error());
}

}  // namespace
}  // namespace quivra::query
