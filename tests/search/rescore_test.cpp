#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "core/search_request.h"
#include "runtime/table_corpus.h"
#include "search/rescore.h"
#include "search/search_records.h"
#include "simd/kernel_table.h"

namespace quivra::search {
namespace {

constexpr int64_t kDay = 86400000;
constexpr int64_t kNow = 1700000000000;  // 2023-11-14T22:13:20Z

core::CandidateSet rows(std::vector<std::pair<uint64_t, float>> list) {
  core::CandidateSet out;
  for (const auto& [id, score] : list) core::candidate_set_push(out, id, score);
  return out;
}

runtime::CorpusDocumentRecord record(uint64_t id, runtime::MetadataMap metadata) {
  runtime::CorpusDocumentRecord r;
  r.id = id;
  r.metadata = std::move(metadata);
  return r;
}

core::BoostMap boosts(std::vector<std::pair<std::string, float>> list) {
  core::BoostMap map;
  for (auto& [field, factor] : list) map.set(std::move(field), factor);
  return map;
}

core::QueryTrace enabled_trace() {
  core::QueryTrace t;
  t.enabled = true;
  return t;
}

TEST(ApplyBoostDecay, WorkedExample) {
  core::CandidateSet c = rows({{1, 2.0f}});
  // "2023-10-31T22:13:20" is 14 days before kNow.
  const DocumentMap docs = documents_by_id(
      {record(1, {{"A", "word"}, {"B", " \t\u3000"}, {"C", "2023-10-31T22:13:20Z"}})});
  core::QueryTrace trace = enabled_trace();
  apply_boost_decay(c, docs, boosts({{"A", 1.5f}, {"B", 2.0f}}), core::DecaySpec{"C", 7.0f}, kNow, &trace);
  EXPECT_EQ(c.scores, std::vector<float>{0.75f});
  EXPECT_EQ(trace.record.score_breakdown, (std::vector<core::ScoreBreakdown>{{1, 2.0f, 1.5f, 0.25f, 0.75f}}));
}

TEST(ApplyBoostDecay, FactorCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    runtime::MetadataMap metadata;
    std::vector<std::pair<std::string, float>> boosts;
    std::optional<core::DecaySpec> decay;
    float boost;
    float decay_factor;
  };
  const std::string two_days_ago = "2023-11-12 22:13:20";
  const std::vector<Case> cases = {
      {"two_filled_fields_multiply", {{"a", "x"}, {"b", "y"}}, {{"a", 2.0f}, {"b", 3.0f}}, std::nullopt, 6.0f, 1.0f},
      {"missing_field_counts_nothing", {{"a", "x"}}, {{"a", 2.0f}, {"b", 3.0f}}, std::nullopt, 2.0f, 1.0f},
      {"blank_field_counts_nothing", {{"a", "\u00A0 \n"}}, {{"a", 2.0f}}, std::nullopt, 1.0f, 1.0f},
      {"field_names_match_exactly", {{"A", "x"}}, {{"a", 2.0f}}, std::nullopt, 1.0f, 1.0f},
      {"zero_factor", {{"a", "x"}}, {{"a", 0.0f}}, std::nullopt, 0.0f, 1.0f},
      {"one_half_life", {{"t", two_days_ago}}, {}, core::DecaySpec{"t", 2.0f}, 1.0f, 0.5f},
      {"not_a_timestamp", {{"t", "yesterday"}}, {}, core::DecaySpec{"t", 2.0f}, 1.0f, 1.0f},
      {"half_life_zero", {{"t", two_days_ago}}, {}, core::DecaySpec{"t", 0.0f}, 1.0f, 1.0f},
      {"half_life_negative", {{"t", two_days_ago}}, {}, core::DecaySpec{"t", -1.0f}, 1.0f, 1.0f},
      {"half_life_nan", {{"t", two_days_ago}}, {}, core::DecaySpec{"t", nan}, 1.0f, 1.0f},
      {"future_timestamp", {{"t", "2030-01-01"}}, {}, core::DecaySpec{"t", 2.0f}, 1.0f, 1.0f},
      {"same_instant", {{"t", "2023-11-14T22:13:20"}}, {}, core::DecaySpec{"t", 2.0f}, 1.0f, 1.0f},
      {"decay_field_missing", {}, {}, core::DecaySpec{"t", 2.0f}, 1.0f, 1.0f},
      {"date_only_value", {{"t", "2023-11-04"}}, {}, core::DecaySpec{"t", 10.925925f}, 1.0f,
       std::exp2f(-(static_cast<float>(kNow - 1699056000000) / 86400000.0f) / 10.925925f)},
  };
  for (const Case& c : cases) {
    core::CandidateSet set = rows({{4, 3.0f}});
    core::QueryTrace trace = enabled_trace();
    apply_boost_decay(set, documents_by_id({record(4, c.metadata)}), boosts(c.boosts), c.decay, kNow, &trace);
    ASSERT_EQ(trace.record.score_breakdown.size(), 1u) << c.name;
    const core::ScoreBreakdown& b = trace.record.score_breakdown[0];
    EXPECT_EQ(b.boost, c.boost) << c.name;
    EXPECT_EQ(b.decay, c.decay_factor) << c.name;
    EXPECT_EQ(b.base, 3.0f) << c.name;
    EXPECT_EQ(b.final_score, (3.0f * c.boost) * c.decay_factor) << c.name;
    EXPECT_EQ(set.scores[0], b.final_score) << c.name;
  }
}

// A declared date or timestamp reads both the text a document in memory
// carries and the day or millisecond count a segment file gives back, so a
// document decays the same before and after it reaches a segment.
TEST(ApplyBoostDecay, DeclaredTimeColumnsReadStoredForms) {
  constexpr int64_t kTwoDaysAgoMidnight = 1699747200000;  // 2023-11-12, day 19673
  const float two_days = std::exp2f(-(static_cast<float>(kNow - kTwoDaysAgoMidnight) / 86400000.0f) / 2.0f);
  struct Case {
    core::ColumnType type;
    std::string value;
    float decay;
  };
  const std::vector<Case> cases = {
      {core::ColumnType::Date, "2023-11-12", two_days},
      {core::ColumnType::Date, "19673", two_days},
      {core::ColumnType::Date, " 19673\n", two_days},
      {core::ColumnType::Timestamp, "2023-11-12T00:00:00Z", two_days},
      {core::ColumnType::Timestamp, "1699747200000", two_days},
      // A day count far past the millisecond range does not read.
      {core::ColumnType::Date, "1699747200000", 1.0f},
      // Undeclared, a plain number is no point in time.
      {core::ColumnType::Text, "1699747200000", 1.0f},
      {core::ColumnType::Int, "19673", 1.0f},
      {core::ColumnType::Text, "2023-11-12", two_days},
  };
  for (const Case& c : cases) {
    core::CandidateSet set = rows({{4, 1.0f}});
    core::QueryTrace trace = enabled_trace();
    apply_boost_decay(set, documents_by_id({record(4, {{"t", c.value}})}), {}, core::DecaySpec{"t", 2.0f}, kNow,
                      &trace, c.type);
    EXPECT_EQ(trace.record.score_breakdown.at(0).decay, c.decay)
        << core::format_column_type_sql(core::ColumnTypeSpec{c.type, std::nullopt}) << " " << c.value;
  }
}

TEST(ApplyBoostDecay, FactorsMultiplyInByteOrderOfFieldNames) {
  // f32 products of these three factors differ by order.
  const float ascending = ((1.0f * 0.1f) * 0.3f) * 7.7f;
  const float as_given = ((1.0f * 7.7f) * 0.3f) * 0.1f;
  ASSERT_NE(ascending, as_given);
  core::CandidateSet set = rows({{1, 1.0f}});
  core::QueryTrace trace = enabled_trace();
  apply_boost_decay(set, documents_by_id({record(1, {{"alpha", "x"}, {"beta", "x"}, {"gamma", "x"}})}),
                    boosts({{"gamma", 7.7f}, {"beta", 0.3f}, {"alpha", 0.1f}}), std::nullopt, kNow, &trace);
  EXPECT_EQ(trace.record.score_breakdown[0].boost, ascending);
}

TEST(ApplyBoostDecay, SortsAndKeepsBreakdownInPriorOrder) {
  core::CandidateSet set = rows({{1, 5.0f}, {2, 1.0f}, {3, 2.0f}, {4, 0.5f}});
  const DocumentMap docs = documents_by_id({record(1, {{"spam", "yes"}}), record(2, {{"fresh", "y"}}),
                                            record(3, {{"fresh", "y"}})});
  core::QueryTrace trace = enabled_trace();
  apply_boost_decay(set, docs, boosts({{"spam", 0.0f}, {"fresh", 2.0f}}), std::nullopt, kNow, &trace);
  // 3 -> 4.0, 2 -> 2.0, 4 (no document) -> 0.5, 1 -> 0.0 after every positive score.
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{3, 2, 4, 1}));
  EXPECT_EQ(set.scores, (std::vector<float>{4.0f, 2.0f, 0.5f, 0.0f}));
  std::vector<uint64_t> breakdown_ids;
  for (const core::ScoreBreakdown& b : trace.record.score_breakdown) breakdown_ids.push_back(b.id);
  EXPECT_EQ(breakdown_ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(trace.record.score_breakdown[3], (core::ScoreBreakdown{4, 0.5f, 1.0f, 1.0f, 0.5f}));

  // A disabled trace or none records nothing; the scores change the same way.
  core::CandidateSet again = rows({{1, 5.0f}, {2, 1.0f}, {3, 2.0f}, {4, 0.5f}});
  core::QueryTrace off;
  apply_boost_decay(again, docs, boosts({{"spam", 0.0f}, {"fresh", 2.0f}}), std::nullopt, kNow, &off);
  EXPECT_EQ(again, set);
  EXPECT_TRUE(off.record.score_breakdown.empty());
}

TEST(ApplyBoostDecay, NothingToApplyLeavesTheListUnsorted) {
  core::CandidateSet set = rows({{1, 1.0f}, {2, 9.0f}});
  core::QueryTrace trace = enabled_trace();
  apply_boost_decay(set, {}, {}, std::nullopt, kNow, &trace);
  EXPECT_EQ(set, rows({{1, 1.0f}, {2, 9.0f}}));
  EXPECT_TRUE(trace.record.score_breakdown.empty());
  // A decay without documents still re-sorts (every factor is 1).
  apply_boost_decay(set, {}, {}, core::DecaySpec{"t", 1.0f}, kNow, nullptr);
  EXPECT_EQ(set, rows({{2, 9.0f}, {1, 1.0f}}));
}

// A table "t" whose documents 0..3 have embeddings of their own or none.
struct DenseFixture {
  runtime::TableCorpus corpus;

  explicit DenseFixture(const std::vector<std::optional<std::vector<float>>>& embeddings) {
    for (size_t id = 0; id < embeddings.size(); ++id) {
      runtime::DocumentInput d;
      d.text = "doc";
      d.embedding = embeddings[id];
      runtime::corpus_store_document(corpus, id, std::move(d), 1, {});
    }
  }
};

core::SearchRequest dense_request(core::CandidateSet results, std::optional<std::vector<float>> query) {
  core::SearchRequest r = core::new_search_request();
  r.table = "t";
  r.results = std::move(results);
  r.query_vector = std::move(query);
  return r;
}

// A source that counts its calls, keeps the ids it was asked for and
// answers fixed vectors.
struct CountingSource {
  int checks = 0;
  int loads = 0;
  std::vector<uint64_t> asked;
  SegmentVectorMap vectors;
  bool has = true;

  SegmentVectorSource source() {
    return {[this]() -> core::Result<bool> {
              ++checks;
              return has;
            },
            [this](std::span<const uint64_t> ids) -> core::Result<SegmentVectorMap> {
              ++loads;
              asked.insert(asked.end(), ids.begin(), ids.end());
              return vectors;
            }};
  }
};

TEST(DenseRescore, InMemoryEmbeddingsRescoreOnlyTheirRows) {
  DenseFixture f({std::vector<float>{1.0f, 0.0f}, std::nullopt, std::vector<float>{0.5f, 2.0f}});
  core::SearchRequest r =
      dense_request(rows({{0, 0.1f}, {1, 0.9f}, {2, 0.2f}, {7, 0.3f}}), std::vector<float>{2.0f, 1.0f});
  CountingSource segments;
  segments.vectors = {{1, {100.0f, 100.0f}}};
  const runtime::TierBudget budget{100, 100, 3};
  dense_rescore(r, budget, &f.corpus, segments.source());
  // 2 -> 3.0, 0 -> 2.0, 1 (held without an embedding) keeps 0.9; 7, held
  // nowhere in memory, is asked of the segments, which lack it: it keeps 0.3
  // and is cut by tier3.
  EXPECT_EQ(r.results, rows({{2, 3.0f}, {0, 2.0f}, {1, 0.9f}}));
  EXPECT_EQ(segments.loads, 1);
  EXPECT_EQ(segments.asked, (std::vector<uint64_t>{7}));
}

TEST(DenseRescore, RowsMemoryDoesNotHoldTakeSegmentVectorsBesideMemoryOnes) {
  // A segment-only table whose later adds are in memory while its bulk rows
  // are only in segment files: both kinds end up scored by dot product.
  DenseFixture f({std::vector<float>{1.0f, 0.0f}});
  CountingSource segments;
  segments.vectors = {{0, {100.0f, 100.0f}}, {9, {0.0f, 4.0f}}};
  core::SearchRequest r = dense_request(rows({{0, 0.5f}, {9, 0.1f}, {4, 0.7f}}), std::vector<float>{1.0f, 1.0f});
  dense_rescore(r, {10, 10, 10}, &f.corpus, segments.source());
  EXPECT_EQ(r.results, rows({{9, 4.0f}, {0, 1.0f}, {4, 0.7f}}));
  EXPECT_EQ(segments.asked, (std::vector<uint64_t>{9, 4}));
}

TEST(DenseRescore, SegmentVectorsForRowsMemoryDoesNotHold) {
  // Document 0 is held without an embedding (memory mirrors its segment: it
  // has none); 1 and 5 are held by no corpus.
  DenseFixture f({std::nullopt});
  CountingSource segments;
  segments.vectors = {{0, {9.0f, 9.0f}}, {1, {1.0f, 1.0f}}, {5, {3.0f, 0.0f}}};
  core::SearchRequest r = dense_request(rows({{0, 0.5f}, {1, 0.1f}, {5, 0.2f}}), std::vector<float>{1.0f, 2.0f});
  dense_rescore(r, {10, 10, 10}, &f.corpus, segments.source());
  EXPECT_EQ(r.results, rows({{1, 3.0f}, {5, 3.0f}, {0, 0.5f}}));
  EXPECT_EQ(segments.loads, 1);
  EXPECT_EQ(segments.asked, (std::vector<uint64_t>{1, 5}));

  // No quantised vectors, a failing check or a failing load: scores stay, the list is still sorted and cut.
  for (int variant = 0; variant < 3; ++variant) {
    core::SearchRequest q = dense_request(rows({{0, 0.5f}, {1, 0.1f}, {5, 0.2f}}), std::vector<float>{1.0f, 2.0f});
    SegmentVectorSource source;
    if (variant == 0) source = {[]() -> core::Result<bool> { return false; }, nullptr};
    if (variant == 1) source = {[]() -> core::Result<bool> { return core::Error("manifest unreadable"); }, nullptr};
    if (variant == 2) {
      source = {[]() -> core::Result<bool> { return true; },
                [](std::span<const uint64_t>) -> core::Result<SegmentVectorMap> { return core::Error("bad file"); }};
    }
    dense_rescore(q, {10, 10, 2}, &f.corpus, source);
    EXPECT_EQ(q.results, rows({{0, 0.5f}, {5, 0.2f}})) << variant;
  }
}

TEST(DenseRescore, ManyRowsScoreAsOneByOne) {
  // Rows of every kind mixed: embeddings longer than, as long as and shorter
  // than the query, none, and rows held nowhere; more rows than one kernel
  // pass takes. Each score is dot_f32 of the query and that embedding.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> coordinate(0.0f, 1.0f);
  const size_t dim = 37;
  std::vector<std::optional<std::vector<float>>> embeddings;
  for (size_t id = 0; id < 90; ++id) {
    if (id % 11 == 3) {
      embeddings.emplace_back(std::nullopt);
      continue;
    }
    std::vector<float> v(id % 7 == 2 ? dim - 5 : (id % 5 == 1 ? dim + 3 : dim));
    for (float& x : v) x = coordinate(rng);
    embeddings.emplace_back(std::move(v));
  }
  DenseFixture f(embeddings);
  std::vector<float> query(dim);
  for (float& x : query) x = coordinate(rng);
  core::CandidateSet in;
  for (uint64_t id = 0; id < 95; ++id) core::candidate_set_push(in, id, -1.0f - static_cast<float>(id));
  core::SearchRequest r = dense_request(in, query);
  dense_rescore(r, {200, 200, 200}, &f.corpus, {});
  ASSERT_EQ(r.results.size(), in.size());
  std::map<uint64_t, float> want;
  for (uint64_t id = 0; id < 95; ++id) {
    want[id] = id < embeddings.size() && embeddings[id] ? simd::dot_f32(query, *embeddings[id]) : in.scores[id];
  }
  for (size_t i = 0; i < r.results.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(r.results.scores[i]), std::bit_cast<uint32_t>(want.at(r.results.ids[i])))
        << "id " << r.results.ids[i];
  }
}

TEST(DenseRescore, NothingHappensWithoutQueryVectorOrRows) {
  DenseFixture f({std::vector<float>{1.0f}});
  const core::CandidateSet unsorted = rows({{0, 0.1f}, {3, 0.9f}});
  for (const std::optional<std::vector<float>>& query :
       {std::optional<std::vector<float>>(), std::optional<std::vector<float>>(std::vector<float>{})}) {
    core::SearchRequest r = dense_request(unsorted, query);
    dense_rescore(r, {1, 1, 1}, &f.corpus, {});
    EXPECT_EQ(r.results, unsorted);
  }
  core::SearchRequest empty = dense_request({}, std::vector<float>{1.0f});
  dense_rescore(empty, {1, 1, 1}, &f.corpus, {});
  EXPECT_TRUE(empty.results.empty());

  // An unknown table and no source: sorted and cut all the same.
  core::SearchRequest unknown = dense_request(unsorted, std::vector<float>{1.0f});
  unknown.table = "other";
  dense_rescore(unknown, {1, 1, 1}, nullptr, {});
  EXPECT_EQ(unknown.results, rows({{3, 0.9f}}));
}

}  // namespace
}  // namespace quivra::search
