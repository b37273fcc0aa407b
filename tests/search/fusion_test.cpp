#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "search/fusion.h"

namespace quivra::search {
namespace {

core::CandidateSet make_set(const std::vector<uint64_t>& ids, const std::vector<float>& scores = {}) {
  core::CandidateSet s;
  for (size_t i = 0; i < ids.size(); ++i) {
    core::candidate_set_push(s, ids[i], i < scores.size() ? scores[i] : 0.0f);
  }
  return s;
}

// 1 / ((r + k) + 1) in f32, as the fusion must compute it.
float contribution(size_t r, uint32_t k) {
  return 1.0f / ((static_cast<float>(r) + static_cast<float>(k)) + 1.0f);
}

TEST(RrfFuse, WorkedExampleKeepsFirstAppearanceOrder) {
  const core::CandidateSet fused = rrf_fuse(make_set({7, 3}, {9.0f, 8.0f}), make_set({3, 9}, {0.1f, 0.2f}), 60);
  EXPECT_EQ(fused.ids, (std::vector<uint64_t>{7, 3, 9}));
  ASSERT_EQ(fused.scores.size(), 3u);
  EXPECT_NEAR(fused.scores[0], 0.016393f, 1e-6f);
  EXPECT_NEAR(fused.scores[1], 0.032522f, 1e-6f);
  EXPECT_NEAR(fused.scores[2], 0.016129f, 1e-6f);
  // Exactly the f32 arithmetic: position 1 of the first list, then position 0 of the second.
  EXPECT_EQ(fused.scores[1], contribution(1, 60) + contribution(0, 60));
  EXPECT_EQ(fused.scores[0], contribution(0, 60));
}

TEST(RrfFuse, Cases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> first;
    std::vector<uint64_t> second;
    uint32_t k;
    std::vector<uint64_t> ids;
    std::vector<float> scores;
  };
  const std::vector<Case> cases = {
      {"both_empty", {}, {}, 60, {}, {}},
      {"second_empty", {4, 2}, {}, 60, {4, 2}, {contribution(0, 60), contribution(1, 60)}},
      {"first_empty_with_repeat", {}, {5, 6, 5}, 60, {5, 6},
       {contribution(0, 60) + contribution(2, 60), contribution(1, 60)}},
      {"k_one_first_row_is_half", {1}, {2}, 1, {1, 2}, {0.5f, 0.5f}},
      // The filter list and the expansion list of tier 2 may both hold an id.
      {"same_id_twice_in_second", {1}, {8, 8}, 60, {1, 8},
       {contribution(0, 60), contribution(0, 60) + contribution(1, 60)}},
      {"shared_id_keeps_first_position", {10, 20}, {20}, 60, {10, 20},
       {contribution(0, 60), contribution(1, 60) + contribution(0, 60)}},
  };
  for (const Case& c : cases) {
    const core::CandidateSet fused = rrf_fuse(make_set(c.first), make_set(c.second), c.k);
    EXPECT_EQ(fused.ids, c.ids) << c.name;
    EXPECT_EQ(fused.scores, c.scores) << c.name;
  }
  // b outranks a yet stays second: the fusion never sorts.
  const core::CandidateSet fused = rrf_fuse(make_set({10, 20}), make_set({20}), 60);
  EXPECT_GT(fused.scores[1], fused.scores[0]);
}

TEST(RrfFuse, ContributionsAddInListOrder) {
  // Three contributions of one id: f32 addition is not associative, so the
  // order (first list in order, then second) is visible in the last bits.
  const core::CandidateSet fused = rrf_fuse(make_set({1, 2, 1}), make_set({3, 3, 3, 1}), 7);
  ASSERT_EQ(fused.ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(fused.scores[0], (contribution(0, 7) + contribution(2, 7)) + contribution(3, 7));
  EXPECT_EQ(fused.scores[2], (contribution(0, 7) + contribution(1, 7)) + contribution(2, 7));
}

TEST(CragMedianFilter, Cases) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<uint64_t> kept;  // ids are 0, 1, 2, ... in input order
  };
  const std::vector<Case> cases = {
      {"two_rows_keep_upper", {1.0f, 3.0f}, {1}},
      {"odd_count_keeps_median_and_above", {5.0f, 1.0f, 3.0f}, {0, 2}},
      {"even_count_upper_middle", {2.0f, 2.0f, 2.0f, 1.0f}, {0, 1, 2}},
      {"single_row", {0.5f}, {0}},
      {"all_equal", {4.0f, 4.0f, 4.0f}, {0, 1, 2}},
      {"empty", {}, {}},
      {"nan_rows_never_kept", {nan, 1.0f, 2.0f}, {2}},
      {"nan_threshold_leaves_list", {nan, nan, 1.0f}, {0, 1, 2}},
      {"negative_scores", {-1.0f, -3.0f, -2.0f, -4.0f}, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> ids(c.scores.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    core::CandidateSet set = make_set(ids, c.scores);
    crag_median_filter(set);
    EXPECT_EQ(set.ids, c.kept) << c.name;
    ASSERT_EQ(set.scores.size(), set.ids.size()) << c.name;
    for (size_t i = 0; i < set.ids.size(); ++i) {
      const float expected = c.scores[set.ids[i]];
      EXPECT_TRUE(set.scores[i] == expected || (std::isnan(expected) && std::isnan(set.scores[i]))) << c.name;
    }
  }
}

}  // namespace
}  // namespace quivra::search
