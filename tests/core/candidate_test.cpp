/*
 * Tests for the CandidateSet helpers, which keep ids and scores as two parallel vectors. The tests
 * build sets directly and then reorder them, filter them, slice them, sort them and grow them.
 * After each call they check that both columns still match row for row. They also cover empty
 * sets, positions past the end, mismatched lengths, equal keys and NaN scores.
 */
#include <cmath>
#include <limits>

#include "common/test_util.h"
#include "core/candidate.h"

namespace quivra::core {
namespace {

// Assigns the two vectors without checking that their lengths match, so a test can build an uneven
// set on purpose.
CandidateSet make(std::vector<uint64_t> ids, std::vector<float> scores) {
  CandidateSet s;
  s.ids = std::move(ids);
  s.scores = std::move(scores);
  return s;
}

TEST(CandidateSet, KeepPositionsRepeatsAndSkips) {
  // Both keep functions must behave the same. Positions may repeat and come in any order, and
  // positions past the end are skipped: {2, 0, 2, 3, 99} on three rows gives rows 2, 0, 2.
  for (auto keep : {candidate_set_keep_positions, candidate_set_keep_rows}) {
    CandidateSet s = make({10, 11, 12}, {1, 2, 3});
    const std::vector<size_t> pos = {2, 0, 2, 3, 99};
    keep(s, pos);
    EXPECT_EQ(s, make({12, 10, 12}, {3, 1, 3}));
    // An empty position list leaves no rows and clears the scores column too.
    keep(s, {});
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.scores.empty());
  }
}

TEST(CandidateSet, ExcludeIdsRemovesEveryOccurrence) {
  CandidateSet s = make({1, 2, 1, 3}, {0.1f, 0.2f, 0.3f, 0.4f});
  CandidateSet unchanged = s;
  // An empty exclusion list changes nothing. Absent ids such as 9 are ignored, and every row
  // holding 1 goes along with its score.
  candidate_set_exclude_ids(s, {});
  EXPECT_EQ(s, unchanged);
  candidate_set_exclude_ids(s, {1, 9});
  EXPECT_EQ(s, make({2, 3}, {0.2f, 0.4f}));
  CandidateSet empty;
  candidate_set_exclude_ids(empty, {1});
  EXPECT_TRUE(empty.empty());
}

TEST(CandidateSet, Slice) {
  const CandidateSet s = make({1, 2, 3, 4, 5}, {5, 4, 3, 2, 1});
  struct Case {
    size_t offset, limit;
    std::vector<uint64_t> ids;
  };
  const size_t max = std::numeric_limits<size_t>::max();
  // The offset and limit must not overflow when added: {3, max} still yields {4, 5}, and an offset
  // at or past the end yields nothing.
  for (const Case& c : {Case{2, 10, {3, 4, 5}}, Case{5, 1, {}}, Case{0, 0, {}}, Case{1, 2, {2, 3}},
                        Case{3, max, {4, 5}}, Case{max, max, {}}}) {
    CandidateSet out = candidate_set_slice(s, c.offset, c.limit);
    EXPECT_EQ(out.ids, c.ids) << c.offset << "," << c.limit;
    EXPECT_EQ(out.scores.size(), out.ids.size());
  }
  EXPECT_EQ(s.size(), 5u);
}

TEST(CandidateSet, SortTiesByIdAscendingInBothDirections) {
  // Equal scores 0.5 on ids 9 and 3 come out as 3 before 9 in both directions; only the score
  // order flips.
  CandidateSet s = make({9, 3, 5}, {0.5f, 0.5f, 0.7f});
  candidate_set_sort_by_score(s, true);
  EXPECT_EQ(s, make({5, 3, 9}, {0.7f, 0.5f, 0.5f}));
  candidate_set_sort_by_score(s, false);
  EXPECT_EQ(s, make({3, 9, 5}, {0.5f, 0.5f, 0.7f}));
}

TEST(CandidateSet, SortIsStableForEqualRowsAndCutsToShorterList) {
  // Equal (score, id) rows keep their input order: tell them apart by -0.0.
  CandidateSet s = make({4, 4, 1, 7}, {0.0f, -0.0f, 2.0f, 9.0f});
  s.ids.push_back(100);  // an id without a score is dropped
  candidate_set_sort_by_score(s, true);
  // Both id-4 rows have scores that compare equal. The signbit checks show that 0.0 stays ahead of
  // -0.0 as in the input.
  ASSERT_EQ(s.ids, (std::vector<uint64_t>{7, 1, 4, 4}));
  EXPECT_FALSE(std::signbit(s.scores[2]));
  EXPECT_TRUE(std::signbit(s.scores[3]));

  CandidateSet one = make({3}, {1.0f});
  candidate_set_sort_by_score(one, false);
  EXPECT_EQ(one, make({3}, {1.0f}));
  CandidateSet none;
  candidate_set_sort_by_score(none, true);
  EXPECT_TRUE(none.empty());
}

TEST(CandidateSet, SortWithNaNKeepsEveryRowAndPutsNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (bool descending : {true, false}) {
    // NaN rows go last in both directions, with ids 6 then 8 among them. Descending gives 3.0,
    // 2.0, 1.0 (ids 1, 5, 2); ascending gives ids 2, 5, 1.
    CandidateSet s = make({8, 2, 6, 1, 5}, {nan, 1.0f, nan, 3.0f, 2.0f});
    candidate_set_sort_by_score(s, descending);
    const std::vector<uint64_t> want =
        descending ? std::vector<uint64_t>{1, 5, 2, 6, 8} : std::vector<uint64_t>{2, 5, 1, 6, 8};
    EXPECT_EQ(s.ids, want);
    EXPECT_TRUE(std::isnan(s.scores[3]) && std::isnan(s.scores[4]));
  }
}

TEST(CandidateSet, CapacityIsCappedButRowsStillGrow) {
  // A huge capacity request reserves at most 2^20 rows, and pushes still grow the set past what
  // was reserved.
  CandidateSet s = candidate_set_with_capacity(std::numeric_limits<size_t>::max());
  EXPECT_LE(s.ids.capacity(), size_t{1} << 20);
  EXPECT_GE(candidate_set_with_capacity(1000).scores.capacity(), 1000u);
  for (uint64_t i = 0; i < 5; ++i) candidate_set_push(s, i, static_cast<float>(i));
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.scores.size(), 5u);
}

}  // namespace
}  // namespace quivra::core
