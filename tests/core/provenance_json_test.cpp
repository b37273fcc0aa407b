/*
 * Tests the JSON codec for ProvenanceRecord, the trace of one search through three tiers. A worked
 * example is written to an exact compact line and an exact pretty text, both read back equal, and
 * its value tree is checked for byte-ordered keys. Further tests cover float and string forms,
 * null for non-finite values, optional members, the alternative object and array forms the reader
 * accepts, and malformed lines that must fail with a message. The file ends with the generic
 * pretty list codecs and string_list_contains.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/provenance_json.h"
#include "core/search_request.h"
#include "core/text_list.h"

namespace quivra::core {
namespace {

// The trace of a search for "solar panel": two BM25 candidates in tier 1, the
// fused list in tier 2 with a CRAG drop, one returned id, one facet.
ProvenanceRecord solar_panel_record() {
  ProvenanceRecord r;
  r.query = "solar panel";
  r.strategy = "bm25";
  r.tier1.bm25_candidates = {{7, 2.5f}, {3, 1.25f}};
  r.tier1.latency_us = 85;
  r.tier2.rrf_merged = {{7, 0.5f}, {3, 0.25f}};
  r.tier2.drops = {{3, DropStage::CragFilter, "removed by CRAG median relevance filter"}};
  r.tier2.latency_us = 40;
  r.tier3.latency_us = 12;
  r.final_ids = {7};
  r.total_latency_ms = 0.75;
  // Facets are pairs of a name and a list of (value, count) pairs, written as nested arrays rather
  // than objects.
  r.facets = {{"lang", {{"en", 1}}}};
  // Fields in order: id, base, boost, decay, final_score, as the JSON line names them.
  r.score_breakdown = {{7, 0.5f, 1.0f, 1.0f, 0.5f}};
  return r;
}

// Keys follow the fixed order shown here, not byte order; each tier writes all five members even
// when empty, and integral floats such as boost 1.0 keep ".0".
constexpr const char* kSolarPanelLine =
    R"({"query":"solar panel","strategy":"bm25","tier1":{"bm25_candidates":[{"id":7,"score":2.5},{"id":3,"score":1.25}],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":85},"tier2":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[{"id":7,"score":0.5},{"id":3,"score":0.25}],"drops":[{"id":3,"stage":"crag_filter","reason":"removed by CRAG median relevance filter"}],"latency_us":40},"tier3":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":12},"final_ids":[7],"total_latency_ms":0.75,"facets":[["lang",[["en",1]]]],"score_breakdown":[{"id":7,"base":0.5,"boost":1.0,"decay":1.0,"final_score":0.5}]})";

// Two spaces of indent per level, ": " after keys, empty arrays stay "[]", every other element on
// its own line, and no trailing newline.
constexpr const char* kSolarPanelPretty = R"({
  "query": "solar panel",
  "strategy": "bm25",
  "tier1": {
    "bm25_candidates": [
      {
        "id": 7,
        "score": 2.5
      },
      {
        "id": 3,
        "score": 1.25
      }
    ],
    "hnsw_candidates": [],
    "rrf_merged": [],
    "drops": [],
    "latency_us": 85
  },
  "tier2": {
    "bm25_candidates": [],
    "hnsw_candidates": [],
    "rrf_merged": [
      {
        "id": 7,
        "score": 0.5
      },
      {
        "id": 3,
        "score": 0.25
      }
    ],
    "drops": [
      {
        "id": 3,
        "stage": "crag_filter",
        "reason": "removed by CRAG median relevance filter"
      }
    ],
    "latency_us": 40
  },
  "tier3": {
    "bm25_candidates": [],
    "hnsw_candidates": [],
    "rrf_merged": [],
    "drops": [],
    "latency_us": 12
  },
  "final_ids": [
    7
  ],
  "total_latency_ms": 0.75,
  "facets": [
    [
      "lang",
      [
        [
          "en",
          1
        ]
      ]
    ]
  ],
  "score_breakdown": [
    {
      "id": 7,
      "base": 0.5,
      "boost": 1.0,
      "decay": 1.0,
      "final_score": 0.5
    }
  ]
})";

// Splits on '\n' and keeps empty pieces: "a\nb" gives {"a","b"}, a trailing newline adds an empty
// last piece, and text without one gives one line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

TEST(ProvenanceJson, WorkedExampleCompactLineIsExactAndReadsBackEqual) {
  const ProvenanceRecord record = solar_panel_record();
  const std::string line = write_json_provenance_record(record);
  // The compact line must match byte for byte, then read back to an equal record.
  EXPECT_EQ(line, kSolarPanelLine);
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord back, parse_provenance_record_json(line));
  EXPECT_EQ(back, record);
}

TEST(ProvenanceJson, WorkedExamplePrettyTextIsExact) {
  const std::string pretty = write_pretty_json_provenance_record(solar_panel_record());
  EXPECT_EQ(pretty, kSolarPanelPretty);
  // Spot lines with their indentation, as the layout rules give them.
  const std::vector<std::string> lines = split_lines(pretty);
  ASSERT_EQ(lines.size(), 73u);
  EXPECT_EQ(lines[14], "    \"hnsw_candidates\": [],");
  EXPECT_EQ(lines[51], "  \"total_latency_ms\": 0.75,");
  EXPECT_EQ(lines[57], "          \"en\",");
  // lines[72] is "}" because the text ends without a newline, so split_lines adds no empty tail.
  EXPECT_EQ(lines[72], "}");
  // The pretty text is the same JSON as the compact line.
  ASSERT_OK_AND_ASSIGN(JsonValue a, parse_json(pretty));
  ASSERT_OK_AND_ASSIGN(JsonValue b, parse_json(kSolarPanelLine));
  // Equal parse trees show the two layouts differ only in whitespace.
  EXPECT_EQ(a, b);
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord back, parse_provenance_record_json(pretty));
  EXPECT_EQ(back, solar_panel_record());
}

TEST(ProvenanceJson, WorkedExampleValueTreeHasSortedKeys) {
  // The tree holds keys in byte order at every level, unlike the line writer's fixed order.
  const JsonValue tree = provenance_record_to_value(solar_panel_record());
  // The same members, written in byte order of the keys at every level.
  ASSERT_OK_AND_ASSIGN(JsonValue expected, parse_json(R"({
    "facets": [["lang", [["en", 1]]]],
    "final_ids": [7],
    "query": "solar panel",
    "score_breakdown": [{"base": 0.5, "boost": 1.0, "decay": 1.0, "final_score": 0.5, "id": 7}],
    "strategy": "bm25",
    "tier1": {"bm25_candidates": [{"id": 7, "score": 2.5}, {"id": 3, "score": 1.25}], "drops": [],
              "hnsw_candidates": [], "latency_us": 85, "rrf_merged": []},
    "tier2": {"bm25_candidates": [],
              "drops": [{"id": 3, "reason": "removed by CRAG median relevance filter", "stage": "crag_filter"}],
              "hnsw_candidates": [], "latency_us": 40,
              "rrf_merged": [{"id": 7, "score": 0.5}, {"id": 3, "score": 0.25}]},
    "tier3": {"bm25_candidates": [], "drops": [], "hnsw_candidates": [], "latency_us": 12, "rrf_merged": []},
    "total_latency_ms": 0.75
  })"));
  EXPECT_EQ(tree, expected);
  // write_json of both is compared too, so the two trees must also write identically.
  EXPECT_EQ(write_json(tree), write_json(expected));
  // Ids must be u64 nodes, not floats, in the tree.
  ASSERT_TRUE(tree.find("final_ids")->elements()[0].is_u64());
}

TEST(ProvenanceJson, ValueTreeKeepsExactF32ValuesAndNullsNonFinite) {
  ProvenanceRecord r;
  r.tier1.bm25_candidates = {{1, 0.1f}};
  r.total_latency_ms = std::numeric_limits<double>::infinity();
  r.score_breakdown = {{2, 1.0f, 1.0f, std::nanf(""), 1.0f}};
  const JsonValue tree = provenance_record_to_value(r);
  const JsonValue& score = *tree.find("tier1")->find("bm25_candidates")->elements()[0].find("score");
  ASSERT_TRUE(score.is_float());
  // The tree keeps an f32 as the exact double of the float, 0.10000000149011612 for 0.1f, not its
  // shortest decimal.
  EXPECT_EQ(score.float_value(), 0.10000000149011612);
  // An absent strategy, infinite latency and NaN decay all become null nodes.
  EXPECT_TRUE(tree.find("strategy")->is_null());
  EXPECT_TRUE(tree.find("total_latency_ms")->is_null());
  EXPECT_TRUE(tree.find("score_breakdown")->elements()[0].find("decay")->is_null());
}

TEST(ProvenanceJson, EmptyRecordWritesEveryMemberAndReadsBack) {
  const ProvenanceRecord empty;
  const std::string line = write_json_provenance_record(empty);
  const std::string tier = R"({"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":0})";
  // A default record writes every member: query "", strategy null, empty tiers with latency 0, and
  // total_latency_ms as "0.0".
  EXPECT_EQ(line, R"({"query":"","strategy":null,"tier1":)" + tier + R"(,"tier2":)" + tier + R"(,"tier3":)" +
                      tier + R"(,"final_ids":[],"total_latency_ms":0.0,"facets":[],"score_breakdown":[]})");
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord back, parse_provenance_record_json(line));
  EXPECT_EQ(back, empty);
}

TEST(ProvenanceJson, EveryDropStageRoundTripsByName) {
  ProvenanceRecord r;
  for (DropStage stage : {DropStage::MetadataFilter, DropStage::Tier1BudgetCut, DropStage::Tier2BudgetCut,
                          DropStage::CragFilter, DropStage::Tier3BudgetCut}) {
    // The search below needs MetadataFilter to cast to id 0 and Tier1BudgetCut to 1; each stage is
    // written by its snake_case name.
    r.tier2.drops.push_back({static_cast<uint64_t>(stage), stage, "why"});
  }
  const std::string line = write_json_provenance_record(r);
  EXPECT_NE(line.find(R"("drops":[{"id":0,"stage":"metadata_filter","reason":"why"},)"
                      R"({"id":1,"stage":"tier1_budget_cut")"),
            std::string::npos)
      << line;
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord back, parse_provenance_record_json(line));
  EXPECT_EQ(back, r);
}

TEST(ProvenanceJson, FloatAndStringForms) {
  struct F32Case {
    float value;
    const char* text;
  };
  // A float score uses the f32 JSON band, so 0.000001f stays plain while the same value as the f64
  // latency below becomes "1e-6".
  for (const F32Case& c : std::vector<F32Case>{{1e-7f, "1e-7"},
                                                {1e13f, "1e+13"},
                                                {1e12f, "1000000000000.0"},
                                                {0.000001f, "0.000001"},
                                                {3.0f, "3.0"},
                                                {-0.0f, "-0.0"},
                                                {std::nanf(""), "null"},
                                                {-std::numeric_limits<float>::infinity(), "null"}}) {
    ProvenanceRecord r;
    r.tier3.rrf_merged = {{1, c.value}};
    const std::string line = write_json_provenance_record(r);
    EXPECT_NE(line.find(std::string(R"("rrf_merged":[{"id":1,"score":)") + c.text + "}]"), std::string::npos)
        << c.text << " in " << line;
  }
  struct F64Case {
    double value;
    const char* text;
  };
  for (const F64Case& c : std::vector<F64Case>{{0.000001, "1e-6"}, {1e15, "1000000000000000.0"}, {0.75, "0.75"}}) {
    ProvenanceRecord r;
    r.total_latency_ms = c.value;
    const std::string line = write_json_provenance_record(r);
    EXPECT_NE(line.find(std::string(R"("total_latency_ms":)") + c.text + ","), std::string::npos) << line;
  }

  ProvenanceRecord r;
  r.query = "say \"hi\"\\\t\x01 caf\xC3\xA9/\x7F";
  const std::string line = write_json_provenance_record(r);
  EXPECT_EQ(line.substr(0, 40), "{\"query\":\"say \\\"hi\\\"\\\\\\t\\u0001 caf\xC3\xA9/\x7F\",");
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord back, parse_provenance_record_json(line));
  EXPECT_EQ(back, r);
}

TEST(ProvenanceJson, NonFiniteValueWritesNullAndTheLineDoesNotReadBack) {
  ProvenanceRecord r = solar_panel_record();
  r.score_breakdown[0].decay = std::nanf("");
  const std::string line = write_json_provenance_record(r);
  EXPECT_NE(line.find(R"("decay":null)"), std::string::npos);
  EXPECT_NE(write_pretty_json_provenance_record(r).find(R"("decay": null)"), std::string::npos);
  // The writer turns NaN into null without failing, but the reader refuses null where a float is
  // required, so such a record does not round trip.
  EXPECT_TRUE(parse_provenance_record_json(line).is_error());
}

// Replaces the first occurrence of `from` in the worked example line.
std::string edited_line(std::string_view from, std::string_view to) {
  std::string line = kSolarPanelLine;
  const size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A `from` that is not found fails the EXPECT above and returns the line unchanged.
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST(ProvenanceJson, LinesThatReadBackAsTheExample) {
  const ProvenanceRecord example = solar_panel_record();
  // The reader accepts surrounding whitespace including CR LF, skips unknown members whatever they
  // hold, takes a stage as a one-key object with a null value, any member order, exponent
  // notation, and array forms for scored docs and tiers.
  const std::vector<std::string> lines = {
      std::string("  \t") + kSolarPanelLine + " \r\n ",
      edited_line(R"("query":"solar panel",)", R"("extra":{"nested":[1,{"x":null}]},"query":"solar panel",)"),
      edited_line(R"("stage":"crag_filter")", R"("stage":{"crag_filter":null})"),
      // Members in another order.
      edited_line(R"({"id":7,"score":2.5})", R"({"score":2.5,"id":7})"),
      // Integral numbers where floats belong.
      edited_line(R"("total_latency_ms":0.75)", R"("total_latency_ms":7.5e-1)"),
      // The array form of a scored doc and of the whole tier.
      edited_line(R"({"id":3,"score":1.25})", R"([3,1.25])"),
      edited_line(R"({"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":12})",
                  R"([[],[],[],[],12])"),
  };
  for (const std::string& line : lines) {
    auto r = parse_provenance_record_json(line);
    ASSERT_TRUE(r.is_ok()) << line << ": " << r.message();
    EXPECT_EQ(r.value(), example) << line;
  }

  auto by_hand = parse_provenance_record_json(edited_line(R"("score":2.5})", R"("score":3})"));
  ASSERT_TRUE(by_hand.is_ok()) << by_hand.message();
  // An integer literal 3 reads as the float score 3.0f.
  EXPECT_EQ(by_hand.value().tier1.bm25_candidates[0].score, 3.0f);
}

TEST(ProvenanceJson, OptionalMembersDefault) {
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord no_strategy,
                       parse_provenance_record_json(edited_line(R"("strategy":"bm25",)", "")));
  // Missing and null strategy both give nullopt, so the two records compare equal.
  EXPECT_FALSE(no_strategy.strategy.has_value());
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord null_strategy,
                       parse_provenance_record_json(edited_line(R"("strategy":"bm25")", R"("strategy":null)")));
  EXPECT_EQ(null_strategy, no_strategy);

  // facets and score_breakdown may be omitted and default to empty; tiers here use the array form.
  ASSERT_OK_AND_ASSIGN(
      ProvenanceRecord trimmed,
      parse_provenance_record_json(
          R"({"query":"q","tier1":[[],[],[],[],1],"tier2":[[],[],[],[],2],"tier3":[[],[],[],[],3],)"
          R"("final_ids":[],"total_latency_ms":1})"));
  EXPECT_TRUE(trimmed.facets.empty());
  EXPECT_TRUE(trimmed.score_breakdown.empty());
  EXPECT_EQ(trimmed.tier3.latency_us, 3u);

  // The array form needs the first seven members; strategy in it may be null.
  const std::string t = "[[],[],[],[],0]";
  ASSERT_OK_AND_ASSIGN(ProvenanceRecord seven,
                       parse_provenance_record_json("[\"q\",null," + t + "," + t + "," + t + ",[5],2.0]"));
  EXPECT_EQ(seven.final_ids, std::vector<uint64_t>{5});
  EXPECT_FALSE(seven.strategy.has_value());
  // Six elements lack total_latency_ms; ten are more than the record's nine members, and both
  // fail.
  EXPECT_TRUE(parse_provenance_record_json("[\"q\",null," + t + "," + t + "," + t + ",[5]]").is_error());
  EXPECT_TRUE(
      parse_provenance_record_json("[\"q\",null," + t + "," + t + "," + t + ",[5],2.0,[],[],1]").is_error());
}

TEST(ProvenanceJson, LinesThatFail) {
  // Failures include trailing text, missing or duplicate members, stage names in another case, a
  // stage as number, null or a two-key or non-null object, non-integer, negative or overflowing
  // ids, a null, string or missing score, facet pairs of the wrong length, and a scalar final_ids.
  const std::vector<std::string> lines = {
      "",
      kSolarPanelLine + std::string(" x"),
      edited_line(R"(,"total_latency_ms":0.75)", ""),
      edited_line(R"("final_ids":[7],)", ""),
      edited_line(R"("tier3":{"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":12},)",
                  ""),
      edited_line(R"("latency_us":85)", R"("latency_us":85,"latency_us":86)"),
      edited_line(R"("query":"solar panel",)", R"("query":"solar panel","query":"x",)"),
      edited_line(R"("stage":"crag_filter")", R"("stage":"CRAG_FILTER")"),
      edited_line(R"("stage":"crag_filter")", R"("stage":3)"),
      edited_line(R"("stage":"crag_filter")", R"("stage":null)"),
      edited_line(R"("stage":"crag_filter")", R"("stage":{"crag_filter":null,"tier2_budget_cut":null})"),
      edited_line(R"("stage":"crag_filter")", R"("stage":{"crag_filter":1})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":7.0,"score":2.5})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":-1,"score":2.5})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":18446744073709551616,"score":2.5})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":7,"score":null})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":7,"score":"2.5"})"),
      edited_line(R"({"id":7,"score":2.5})", R"({"id":7})"),
      edited_line(R"("query":"solar panel")", R"("query":1)"),
      edited_line(R"([["en",1]])", R"([["en",1,2]])"),
      edited_line(R"([["en",1]])", R"([["en"]])"),
      edited_line(R"(["lang",[["en",1]]])", R"(["lang",[["en",1]],3])"),
      edited_line(R"("final_ids":[7])", R"("final_ids":7)"),
      edited_line(R"("total_latency_ms":0.75)", R"("total_latency_ms":null)"),
      R"(["q"])",
      "null",
  };
  for (const std::string& line : lines) {
    auto r = parse_provenance_record_json(line);
    EXPECT_TRUE(r.is_error()) << line;
    // Every failure must carry a message.
    EXPECT_FALSE(r.message().empty());
  }
  auto duplicate = parse_provenance_record_json(edited_line(R"("latency_us":85)", R"("latency_us":85,"latency_us":1)"));
  // Error messages name the field or variant in backticks.
  EXPECT_NE(duplicate.message().find("duplicate field `latency_us`"), std::string::npos) << duplicate.message();
  auto missing = parse_provenance_record_json(edited_line(R"("final_ids":[7],)", ""));
  EXPECT_NE(missing.message().find("missing field `final_ids`"), std::string::npos) << missing.message();
  auto stage = parse_provenance_record_json(edited_line(R"("stage":"crag_filter")", R"("stage":"crag")"));
  EXPECT_NE(stage.message().find("unknown variant `crag`"), std::string::npos) << stage.message();
}

TEST(JsonCodecs, PrettyF32ListAndScalarMembers) {
  using F32List = json_codec::List<json_codec::F32>;
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.key("scores");
  F32List::write(w, std::vector<float>{0.1f, 2.0f, std::nanf("")});
  w.key("empty");
  F32List::write(w, std::vector<float>{});
  w.key("name");
  json_codec::Optional<json_codec::String>::write(w, std::optional<std::string>());
  w.key("n");
  json_codec::U64::write(w, 18446744073709551615u);
  w.end_object();
  // A NaN in a float list writes null, an empty list "[]", an absent optional null, and UINT64_MAX
  // is written in full.
  EXPECT_EQ(w.take(),
            "{\n  \"scores\": [\n    0.1,\n    2.0,\n    null\n  ],\n  \"empty\": [],\n  \"name\": null,\n"
            "  \"n\": 18446744073709551615\n}");
}

TEST(TextList, ContainsComparesWholeBytes) {
  // Matching is whole-string byte equality: another case or a prefix does not match, and an empty
  // list holds nothing, not even "".
  const std::vector<std::string> list = {"lang", "Year", "caf\xC3\xA9"};
  EXPECT_TRUE(string_list_contains(list, "lang"));
  EXPECT_TRUE(string_list_contains(list, "caf\xC3\xA9"));
  EXPECT_FALSE(string_list_contains(list, "year"));
  EXPECT_FALSE(string_list_contains(list, "lan"));
  EXPECT_FALSE(string_list_contains({}, ""));
}

}  // namespace
}  // namespace quivra::core
