// Compaction policy: settings from the environment, size tiers, the trigger
// and the planner, as tables of manifests and environments with the expected
// groups and scores (worked out by hand from the tier midpoints: 2 MiB for
// tier 0, 10 MiB for tier 1, 40 MiB for tier 2, 288 MiB for tier 3).
#include "storage/compaction_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/test_util.h"

namespace quivra::storage {
namespace {

using test_util::ScopedEnv;

// One mebibyte, 2^20 bytes; the default tier bounds checked below are 4, 16 and 64 of these
// (4194304, 16777216, 67108864).
constexpr uint64_t kMiB = 1048576;

// The eight variables these tests set. Each ScopedEnv gets this list with the values a test wants.
// The defaults test passes an empty map and still expects defaults, so a listed name missing from
// the map counts as unset while the ScopedEnv lives.
const std::vector<std::string> kCompactVars = {
    "QUIVRA_COMPACT_MAX_SEGMENTS",  "QUIVRA_COMPACT_MIN_MERGE",     "QUIVRA_COMPACT_SMALL_BYTES",
    "QUIVRA_COMPACT_TIER_THRESHOLD", "QUIVRA_COMPACT_TIER0_BYTES",  "QUIVRA_COMPACT_TIER1_BYTES",
    "QUIVRA_COMPACT_TIER2_BYTES",   "QUIVRA_COMPACT_BATCH_SIZE"};

// ------------------------------------------------------------ settings

TEST(CompactionConfig, DefaultsWithoutEnvironment) {
  ScopedEnv env(kCompactVars, {});
  const CompactionConfig c = CompactionConfig::from_env();
  EXPECT_EQ(c.max_segments, 8u);
  EXPECT_EQ(c.min_merge, 3u);
  EXPECT_EQ(c.small_bytes, 4194304u);
  // The last bound is UINT64_MAX, so every size falls in one of four tiers and tier 3 has no upper
  // limit.
  EXPECT_EQ(c.tier_bounds, (std::array<uint64_t, 4>{4194304, 16777216, 67108864, 18446744073709551615ull}));
  EXPECT_EQ(c.tier_threshold, 4u);
  EXPECT_EQ(c.batch_size, 65536u);
}

TEST(CompactionConfig, EveryVariableReachesItsField) {
  // Every variable gets a different value, so a variable read into the wrong field shows up as a
  // wrong number instead of passing by chance.
  ScopedEnv env(kCompactVars, {{"QUIVRA_COMPACT_MAX_SEGMENTS", "11"},
                               {"QUIVRA_COMPACT_MIN_MERGE", "5"},
                               {"QUIVRA_COMPACT_SMALL_BYTES", "123"},
                               {"QUIVRA_COMPACT_TIER_THRESHOLD", "6"},
                               {"QUIVRA_COMPACT_TIER0_BYTES", "100"},
                               {"QUIVRA_COMPACT_TIER1_BYTES", "200"},
                               {"QUIVRA_COMPACT_TIER2_BYTES", "300"},
                               {"QUIVRA_COMPACT_BATCH_SIZE", "77"}});
  const CompactionConfig c = CompactionConfig::from_env();
  EXPECT_EQ(c.max_segments, 11u);
  EXPECT_EQ(c.min_merge, 5u);
  EXPECT_EQ(c.small_bytes, 123u);
  EXPECT_EQ(c.tier_threshold, 6u);
  // Only the first three bounds come from the environment; the fourth stays UINT64_MAX.
  EXPECT_EQ(c.tier_bounds, (std::array<uint64_t, 4>{100, 200, 300, UINT64_MAX}));
  EXPECT_EQ(c.batch_size, 77u);
}

// The accepted form is at most one leading plus, then decimal digits only, with leading zeros
// allowed, up to UINT64_MAX. Spaces, a lone sign, a minus, a decimal point, hex, the empty string,
// overflow by one and zero all give the default 4 instead of an error.
TEST(CompactionConfig, WholeNumberGrammar) {
  struct Case {
    std::string value;
    uint64_t threshold;
  };
  const Case cases[] = {
      {"+6", 6},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {" 6", 4},
      {"6 ", 4},
      {"-6", 4},
      {"6.0", 4},
      {"0x6", 4},
      {"", 4},
      {"+", 4},
      {"-", 4},
      {"++6", 4},
      {"18446744073709551616", 4},
      {"0", 4},  // a threshold of 0 would plan chunks of nothing
  };
  for (const Case& c : cases) {
    // A fresh ScopedEnv for each case, so each value is read alone, with the other listed
    // variables unset.
    ScopedEnv env(kCompactVars, {{"QUIVRA_COMPACT_TIER_THRESHOLD", c.value}});
    EXPECT_EQ(CompactionConfig::from_env().tier_threshold, c.threshold) << "value '" << c.value << "'";
  }
}

TEST(CompactionConfig, ZeroIsRefusedOnlyWhereItWouldMisbehave) {
  // Zero is kept as given for max_segments, min_merge and the tier-0 bound, but a batch_size of 0
  // becomes 65536 as it is read.
  ScopedEnv env(kCompactVars, {{"QUIVRA_COMPACT_BATCH_SIZE", "0"},
                               {"QUIVRA_COMPACT_MAX_SEGMENTS", "0"},
                               {"QUIVRA_COMPACT_MIN_MERGE", "0"},
                               {"QUIVRA_COMPACT_TIER0_BYTES", "0"}});
  const CompactionConfig c = CompactionConfig::from_env();
  EXPECT_EQ(c.batch_size, 65536u);
  EXPECT_EQ(c.max_segments, 0u);
  EXPECT_EQ(c.min_merge, 0u);
  EXPECT_EQ(c.tier_bounds[0], 0u);

  // A config built in code skips from_env's checks, so the effective_* accessors map a stored 0
  // back to the defaults, 4 and 65536.
  CompactionConfig hand_built;
  hand_built.tier_threshold = 0;
  hand_built.batch_size = 0;
  EXPECT_EQ(hand_built.effective_tier_threshold(), 4u);
  EXPECT_EQ(hand_built.effective_batch_size(), 65536u);
}

TEST(CompactionConfig, SizeTierBoundsBelongToTheHigherTier) {
  // A default-constructed config carries the same bounds that from_env gives without variables.
  const CompactionConfig c;
  const std::pair<uint64_t, uint8_t> cases[] = {
      {0, 0},         {4 * kMiB - 1, 0},  {4 * kMiB, 1},       {16 * kMiB - 1, 1},
      {16 * kMiB, 2}, {64 * kMiB - 1, 2}, {64 * kMiB, 3},      {UINT64_MAX, 3},
  };
  // A size exactly on a bound lands in the higher tier: 4 MiB - 1 is tier 0 and 4 MiB is tier 1.
  for (const auto& [size, tier] : cases) EXPECT_EQ(c.size_tier(size), tier) << size;

  // With bounds 100, 50, 200, the first bound that the size is below wins. 75 < 100 gives tier 0;
  // 150 is not below 100 or 50 but is below 200, so it gives tier 2.
  CompactionConfig unordered;
  unordered.tier_bounds = {100, 50, 200, UINT64_MAX};
  EXPECT_EQ(unordered.size_tier(75), 0);   // bounds are taken in order, unchecked
  EXPECT_EQ(unordered.size_tier(150), 2);
}

// ------------------------------------------------------------- planning

struct Seg {
  // number names the file through name(); tier and created_at go into the meta as given; row_count
  // and deleted_count default to 0, which the planner counts as nothing deleted.
  uint32_t number;
  uint8_t tier;
  uint64_t created_at;
  uint64_t byte_size;
  uint64_t row_count = 0;
  uint64_t deleted_count = 0;
};

// Different numbers give different names (3 gives seg_00003.parquet); the names only need to match
// between manifest_of and expect_plan.
std::string name(uint32_t number) { return "seg_0000" + std::to_string(number) + ".parquet"; }

// Fills segments and segment_meta in the same order, so the manifest order is the order of segs.
// Ids are 0 and every generation is 1, since no case here varies them.
TableManifestFile manifest_of(const std::vector<Seg>& segs) {
  TableManifestFile m;
  for (const Seg& s : segs) {
    m.segments.push_back(name(s.number));
    m.segment_meta.push_back(SegmentMeta{name(s.number), 0, 0, s.tier, 1, s.created_at, s.byte_size,
                                         s.row_count, s.deleted_count});
  }
  return m;
}

// One expected merge group: the file numbers in planned order, both tiers and the score.
struct Group {
  std::vector<uint32_t> files;
  uint8_t from_tier;
  uint8_t to_tier;
  double score;
};

// One row of the planning table: the environment it runs under, its segments, the expected
// should_compact answer and the expected automatic and forced plans.
struct PlanCase {
  std::string title;
  std::map<std::string, std::string> env;
  std::vector<Seg> segs;
  bool should;
  std::vector<Group> auto_plan;
  std::vector<Group> forced_plan;
};

// Numbers run from first to first+count-1, and created_at rises by one from first_time, so a lower
// number is always older.
std::vector<Seg> same_size(uint8_t tier, uint32_t first, uint32_t count, uint64_t bytes, uint64_t first_time) {
  std::vector<Seg> segs;
  for (uint32_t i = 0; i < count; ++i) segs.push_back(Seg{first + i, tier, first_time + i, bytes});
  return segs;
}

std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ASSERT_EQ returns from this helper on a size mismatch, so the loop never indexes past got.
// Scores go through EXPECT_DOUBLE_EQ, within four units in the last place, so sums such as 4.0 +
// 6.5 / 4 compare reliably.
void expect_plan(const std::vector<MergeGroup>& got, const std::vector<Group>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t g = 0; g < want.size(); ++g) {
    std::vector<std::string> files;
    for (uint32_t n : want[g].files) files.push_back(name(n));
    EXPECT_EQ(got[g].files, files) << what << " group " << g;
    EXPECT_EQ(got[g].from_tier, want[g].from_tier) << what << " group " << g;
    EXPECT_EQ(got[g].to_tier, want[g].to_tier) << what << " group " << g;
    EXPECT_DOUBLE_EQ(got[g].score, want[g].score) << what << " group " << g;
  }
}

// The expected scores fit (4 - from_tier), plus the mean ratio of the source tier's midpoint to
// each byte size (a size of 0 taken as 1), plus the mean deleted fraction. Five 1 MiB tier-0
// segments give 4 + 2 = 6.0; four 100 MiB tier-3 ones give 1 + 288/100 = 3.88; deleted fractions
// 0.1, 0.2, 0 and 0.3 add 0.15.
TEST(CompactionPlan, TableOfManifestsAndEnvironments) {
  // In every fallback case here, the group appears only in the automatic plan, with score 0.1,
  // to_tier 3, and from_tier equal to the highest tier among its sources. With the default
  // max_segments of 8, eight segments already fall back and seven do not.
  const std::vector<PlanCase> cases = {
      {"five tier-0 segments: the four oldest, the newest waits",
       {},
       same_size(0, 1, 5, kMiB, 100),
       true,
       {{{1, 2, 3, 4}, 0, 1, 6.0}},
       {{{1, 2, 3, 4}, 0, 1, 6.0}}},
      {"oldest by created_at, manifest order among equal times",
       {},
       {{1, 0, 5, kMiB}, {2, 0, 3, kMiB}, {3, 0, 3, kMiB}, {4, 0, 1, kMiB}, {5, 0, 9, kMiB}},
       true,
       {{{4, 2, 3, 1}, 0, 1, 6.0}},
       {{{4, 2, 3, 1}, 0, 1, 6.0}}},
      {"eight tier-0 of one size: two groups, oldest first",
       {},
       same_size(0, 1, 8, kMiB, 1),
       true,
       {{{1, 2, 3, 4}, 0, 1, 6.0}, {{5, 6, 7, 8}, 0, 1, 6.0}},
       {{{1, 2, 3, 4}, 0, 1, 6.0}, {{5, 6, 7, 8}, 0, 1, 6.0}}},
      {"a chunk of larger segments moves behind a chunk of smaller ones",
       {},
       concat(same_size(0, 1, 4, 2 * kMiB, 1), same_size(0, 5, 4, kMiB, 5)),
       true,
       {{{5, 6, 7, 8}, 0, 1, 6.0}, {{1, 2, 3, 4}, 0, 1, 5.0}},
       {{{5, 6, 7, 8}, 0, 1, 6.0}, {{1, 2, 3, 4}, 0, 1, 5.0}}},
      {"deleted fractions raise the score; no rows counts as none deleted",
       {},
       {{1, 0, 1, kMiB, 100, 10},
        {2, 0, 2, kMiB, 100, 20},
        {3, 0, 3, kMiB, 0, 5},
        {4, 0, 4, kMiB, 100, 30}},
       true,
       {{{1, 2, 3, 4}, 0, 1, 6.15}},
       {{{1, 2, 3, 4}, 0, 1, 6.15}}},
      {"a byte size of 0 counts as 1",
       {},
       same_size(0, 1, 4, 0, 1),
       true,
       {{{1, 2, 3, 4}, 0, 1, 4.0 + 2097152.0}},
       {{{1, 2, 3, 4}, 0, 1, 4.0 + 2097152.0}}},
      {"lower tiers outrank higher ones at equal fill",
       {},
       concat(same_size(1, 1, 4, 10 * kMiB, 1), same_size(0, 5, 4, 2 * kMiB, 10)),
       true,
       {{{5, 6, 7, 8}, 0, 1, 5.0}, {{1, 2, 3, 4}, 1, 2, 4.0}},
       {{{5, 6, 7, 8}, 0, 1, 5.0}, {{1, 2, 3, 4}, 1, 2, 4.0}}},
      {"four tier-3 segments merge into tier 3",
       {},
       same_size(3, 1, 4, 100 * kMiB, 1),
       true,
       {{{1, 2, 3, 4}, 3, 3, 3.88}},
       {{{1, 2, 3, 4}, 3, 3, 3.88}}},
      {"nine segments, no tier full: the fallback group of the three oldest",
       {},
       {{1, 0, 3, kMiB}, {2, 0, 7, kMiB}, {3, 0, 8, kMiB}, {4, 1, 2, kMiB}, {5, 1, 9, kMiB}, {6, 1, 10, kMiB},
        {7, 2, 1, kMiB}, {8, 2, 11, kMiB}, {9, 2, 12, kMiB}},
       true,
       {{{7, 4, 1}, 2, 3, 0.1}},
       {}},
      {"seven segments, no tier full, below max_segments: nothing",
       {},
       concat(same_size(0, 1, 3, kMiB, 1), concat(same_size(1, 4, 3, kMiB, 4), same_size(2, 7, 1, kMiB, 7))),
       false,
       {},
       {}},
      {"a tier above 3 is in no tier group but counts and can fall back",
       {},
       concat({{1, 7, 1, kMiB}}, concat(same_size(0, 2, 3, kMiB, 2), concat(same_size(1, 5, 3, kMiB, 5),
                                                                            {{8, 2, 8, kMiB}}))),
       true,
       {{{1, 2, 3}, 7, 3, 0.1}},
       {}},
      {"tier above 3 does not fill a tier",
       {{"QUIVRA_COMPACT_TIER_THRESHOLD", "2"}},
       {{1, 4, 1, kMiB}, {2, 4, 2, kMiB}},
       false,
       {},
       {}},
      {"threshold +2 from the environment",
       {{"QUIVRA_COMPACT_TIER_THRESHOLD", "+2"}},
       same_size(0, 1, 5, kMiB, 1),
       true,
       {{{1, 2}, 0, 1, 6.0}, {{3, 4}, 0, 1, 6.0}},
       {{{1, 2}, 0, 1, 6.0}, {{3, 4}, 0, 1, 6.0}}},
      {"threshold 0 from the environment plans with the default",
       {{"QUIVRA_COMPACT_TIER_THRESHOLD", "0"}},
       same_size(0, 1, 5, kMiB, 1),
       true,
       {{{1, 2, 3, 4}, 0, 1, 6.0}},
       {{{1, 2, 3, 4}, 0, 1, 6.0}}},
      {"threshold 1: groups of one file each",
       {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1"}},
       {{1, 1, 1, 10 * kMiB}, {2, 0, 2, kMiB}},
       true,
       {{{2}, 0, 1, 6.0}, {{1}, 1, 2, 4.0}},
       {{{2}, 0, 1, 6.0}, {{1}, 1, 2, 4.0}}},
      {"tier 0 bound from the environment moves the midpoint",
       {{"QUIVRA_COMPACT_TIER0_BYTES", "2097152"}},
       same_size(0, 1, 4, kMiB, 1),
       true,
       {{{1, 2, 3, 4}, 0, 1, 5.0}},
       {{{1, 2, 3, 4}, 0, 1, 5.0}}},
      {"tier 2 bound above 512 MiB: only the upper bound is capped",
       {{"QUIVRA_COMPACT_TIER2_BYTES", "2147483648"}},
       same_size(3, 1, 4, 1024 * kMiB, 1),
       true,
       // midpoint (2048 MiB + 512 MiB) / 2 = 1280 MiB, ratio 1.25
       {{{1, 2, 3, 4}, 3, 3, 2.25}},
       {{{1, 2, 3, 4}, 3, 3, 2.25}}},
      {"max_segments 3 and min_merge 1: a fallback group of two",
       {{"QUIVRA_COMPACT_MAX_SEGMENTS", "3"}, {"QUIVRA_COMPACT_MIN_MERGE", "1"}},
       {{1, 0, 3, kMiB}, {2, 1, 2, kMiB}, {3, 2, 1, kMiB}},
       true,
       {{{3, 2}, 2, 3, 0.1}},
       {}},
      // Automatic runs merge segments of comparable byte size only (the
      // largest at most four times the smallest); forced ones do not ask.
      {"a large segment and three small ones that climbed into its tier: auto waits",
       {},
       concat({{1, 1, 1, 10 * kMiB}}, same_size(1, 2, 3, 10 * 1024, 2)),
       false,
       {},
       {{{1, 2, 3, 4}, 1, 2, 3.0 + (1.0 + 3 * 1024.0) / 4}}},
      {"a fourth small one: the small ones merge, the large one stays",
       {},
       concat({{1, 1, 1, 10 * kMiB}}, same_size(1, 2, 4, 10 * 1024, 2)),
       true,
       {{{2, 3, 4, 5}, 1, 2, 3.0 + 1024.0}},
       {{{1, 2, 3, 4}, 1, 2, 3.0 + (1.0 + 3 * 1024.0) / 4}}},
      {"four times the smallest is comparable, one byte more is not",
       {},
       {{1, 0, 1, kMiB}, {2, 0, 2, kMiB}, {3, 0, 3, kMiB}, {4, 0, 4, 4 * kMiB + 1},
        {5, 0, 5, 4 * kMiB}},
       true,
       {{{1, 2, 3, 5}, 0, 1, 4.0 + (2.0 + 2.0 + 2.0 + 0.5) / 4}},
       {{{1, 2, 3, 4}, 0, 1, 4.0 + (2.0 + 2.0 + 2.0 + 2097152.0 / (4 * kMiB + 1)) / 4}}},
      {"no tier full, eight segments: the fallback takes the three smallest, oldest first",
       {},
       {{1, 3, 1, 100 * kMiB}, {2, 3, 2, 90 * kMiB}, {3, 2, 3, 20 * kMiB}, {4, 2, 4, 20 * kMiB},
        {5, 1, 5, 5 * kMiB}, {6, 2, 8, 30 * 1024}, {7, 0, 7, 20 * 1024}, {8, 1, 6, 40 * 1024}},
       true,
       {{{8, 7, 6}, 2, 3, 0.1}},
       {}},
      {"eight segments whose smallest are not of comparable size: nothing",
       {},
       {{1, 3, 1, 100 * kMiB}, {2, 3, 2, 90 * kMiB}, {3, 2, 3, 20 * kMiB}, {4, 2, 4, 20 * kMiB},
        {5, 1, 5, 5 * kMiB}, {6, 2, 6, 300 * 1024}, {7, 0, 7, 20 * 1024}, {8, 1, 8, 40 * 1024}},
       false,
       {},
       {}},
      {"twice max_segments: the three smallest whatever their sizes",
       {{"QUIVRA_COMPACT_MAX_SEGMENTS", "4"}},
       {{1, 3, 1, 100 * kMiB}, {2, 3, 2, 90 * kMiB}, {3, 2, 3, 20 * kMiB}, {4, 2, 4, 20 * kMiB},
        {5, 1, 5, 5 * kMiB}, {6, 2, 6, 300 * 1024}, {7, 0, 7, 20 * 1024}, {8, 1, 8, 40 * 1024}},
       true,
       {{{6, 7, 8}, 2, 3, 0.1}},
       {}},
      {"one segment: nothing to merge",
       {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "0"}},
       {{1, 0, 1, kMiB}},
       false,
       {},
       {}},
  };
  for (const PlanCase& c : cases) {
    ScopedEnv env(kCompactVars, c.env);
    // The config comes from the case's environment, so variable parsing and planning are checked
    // together.
    const CompactionConfig config = CompactionConfig::from_env();
    const TableManifestFile m = manifest_of(c.segs);
    // should_compact is checked on its own against the case, apart from the two plans.
    EXPECT_EQ(should_compact(m, config), c.should) << c.title;
    expect_plan(plan_compaction(m, config, CompactionMode::Auto), c.auto_plan, c.title + " (auto)");
    expect_plan(plan_compaction(m, config, CompactionMode::Forced), c.forced_plan, c.title + " (forced)");
  }
}

TEST(CompactionPlan, FullModeTakesEverySegmentInManifestOrder) {
  const TableManifestFile m = manifest_of({{3, 3, 1, 100 * kMiB}, {1, 0, 5, kMiB}, {2, 1, 3, 10 * kMiB}});
  // Full mode ignores tiers, sizes and thresholds: it makes one group of all segments, from tier 0
  // to tier 3.
  const auto plan = plan_compaction(m, CompactionConfig(), CompactionMode::Full);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].files, (std::vector<std::string>{name(3), name(1), name(2)}));
  EXPECT_EQ(plan[0].from_tier, 0);
  EXPECT_EQ(plan[0].to_tier, 3);
  // The score is the largest finite double, so a full group ranks above any scored group.
  EXPECT_EQ(plan[0].score, 1.7976931348623157e308);

  // A lone segment is still rewritten; without segments there is no group.
  const auto lone = plan_compaction(manifest_of({{4, 2, 1, kMiB}}), CompactionConfig(), CompactionMode::Full);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].files, std::vector<std::string>{name(4)});
  EXPECT_EQ(lone[0].from_tier, 0);
  EXPECT_EQ(lone[0].to_tier, 3);
  EXPECT_TRUE(plan_compaction(manifest_of({}), CompactionConfig(), CompactionMode::Full).empty());
}

// For thresholds of at least 1 (and 0, planned as the default), the trigger
// says yes exactly when the automatic plan has a group.
TEST(CompactionPlan, TriggerAgreesWithTheAutomaticPlan) {
  // A fixed seed makes the 2000 rounds the same on every run, so a failing round number can be
  // rerun.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    CompactionConfig config;
    // Thresholds 0 to 5 include 0, which plans with the default.
    config.tier_threshold = rng() % 6;
    config.max_segments = rng() % 12;
    config.min_merge = rng() % 5;
    std::vector<Seg> segs;
    const uint32_t n = static_cast<uint32_t>(rng() % 14);
    for (uint32_t i = 0; i < n; ++i) {
      // Tiers up to 5 include tiers above 3; created_at values of 0 to 4 give ties; byte sizes and
      // row counts can be 0, and deleted counts can exceed row counts.
      segs.push_back(Seg{i + 1, static_cast<uint8_t>(rng() % 6), rng() % 5, rng() % (80 * kMiB),
                         rng() % 100, rng() % 10});
    }
    const TableManifestFile m = manifest_of(segs);
    const auto plan = plan_compaction(m, config, CompactionMode::Auto);
    EXPECT_EQ(should_compact(m, config), !plan.empty()) << "round " << round;
    // Whatever the inputs, no group is empty and none targets a tier above 3.
    for (const MergeGroup& g : plan) {
      EXPECT_FALSE(g.files.empty());
      EXPECT_LE(g.to_tier, 3);
    }
    // Groups come out ordered by score, highest first, with ties allowed.
    for (size_t g = 1; g < plan.size(); ++g) EXPECT_GE(plan[g - 1].score, plan[g].score);
  }
}

// ------------------------------------------------------ sequences of adds

// A table written to by adds, with the automatic compactions the table store
// runs: each add flushes one segment (tiered by tier_for_size), then runs
// follow as long as should_compact asks for one, each planned group merged
// into one segment of its sources' rows, tiered as compact_table records it.
// A segment's bytes are modelled as a fixed overhead and a size per row.
class AddedTable {
 public:
  explicit AddedTable(uint64_t bytes_per_row) : bytes_per_row_(bytes_per_row) {}

  // Adds `rows` rows; answers the rows that the compactions after it merged.
  uint64_t add(uint64_t rows, const CompactionConfig& config) {
    // One clock tick per add, so the add's flush and every merge after it share one created_at.
    ++clock_;
    // The new segment's tier is tier_for_size of its modelled bytes.
    flush(rows, tier_for_size(bytes_of(rows)));
    rows_ += rows;
    uint64_t merged = 0;
    // Each pass plans on the manifest as the previous pass left it, because every planned file is
    // removed and replaced by one merged segment before should_compact is asked again.
    while (should_compact(manifest_, config)) {
      for (const MergeGroup& group : plan_compaction(manifest_, config, CompactionMode::Auto)) {
        uint64_t group_rows = 0;
        for (const std::string& file : group.files) {
          const auto meta = std::find_if(manifest_.segment_meta.begin(), manifest_.segment_meta.end(),
                                         [&](const SegmentMeta& m) { return m.file == file; });
          // A merged segment's rows are the sum of its sources' row counts; no deletions are
          // modelled, so no rows are dropped.
          group_rows += meta->row_count;
          remove_segment(manifest_, file);
        }
        // The merged tier is the group's to_tier or the tier of its modelled size, whichever is
        // higher. For example, four tier-0 sources of 10,000 rows at 296 bytes make 40,000 rows
        // and 11,844,096 bytes, which is size tier 1, so the result is tier 1.
        flush(group_rows, std::max(config.size_tier(bytes_of(group_rows)), group.to_tier));
        merged += group_rows;
      }
    }
    return merged;
  }

  uint64_t rows() const { return rows_; }
  size_t segments() const { return manifest_.segments.size(); }

 private:
  static constexpr uint64_t kOverheadBytes = 4096;

  // A fixed 4096 bytes plus bytes_per_row for each row. For example, 10,000 rows at 296 bytes give
  // 2,964,096 bytes, below the 4 MiB tier-0 bound.
  uint64_t bytes_of(uint64_t rows) const { return kOverheadBytes + rows * bytes_per_row_; }

  void flush(uint64_t rows, uint8_t tier) {
    ++number_;
    // Each flush takes a new number, used both in the name and as the generation, so names never
    // repeat; ids and deleted_count stay 0.
    upsert_segment(manifest_, SegmentMeta{name(number_), 0, 0, tier, number_, clock_, bytes_of(rows), rows, 0});
  }

  uint64_t bytes_per_row_;
  TableManifestFile manifest_;
  uint32_t number_ = 0;
  uint64_t clock_ = 0;
  // Counts rows added; with nothing deleted, this equals the rows stored.
  uint64_t rows_ = 0;
};

// Adds as a live application makes them, with the default settings: once a
// table is filled, no one-document add merges a tenth of it (no large
// segment is rewritten to absorb small ones), the rows merged are bounded
// by the logarithm of the rows times the rows added, for the whole sequence
// and for its one-document adds alone (not growing with the number of
// adds), and the segment count stays within twice max_segments.
TEST(AutomaticCompaction, AddsRewriteLittleOfTheTable) {
  struct Case {
    std::string title;
    uint64_t bytes_per_row;  // 64 or 384 floats and a short text
    uint64_t fill_rows;      // rows of each add that fills the table
    uint64_t fill_adds;
    uint64_t one_document_adds;
  };
  // 296 and 1576 bytes per row are 64 × 4 + 40 and 384 × 4 + 40.
  const Case cases[] = {
      {"50,000 x 64 by adds of 10,000, then one-document adds", 64 * 4 + 40, 10'000, 5, 200},
      {"500,000 x 384 by adds of 10,000, then one-document adds", 384 * 4 + 40, 10'000, 50, 200},
      {"100,000 x 64 by adds of 1,000, then one-document adds", 64 * 4 + 40, 1'000, 100, 500},
      {"one-document adds from the first row on", 64 * 4 + 40, 1, 1, 20'000},
  };
  const CompactionConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    AddedTable table(c.bytes_per_row);
    uint64_t merged = 0;
    uint64_t merged_by_one_document_adds = 0;
    size_t most_segments = 0;
    // The one-document add that merged the largest share of the table.
    uint64_t worst_rows = 0, worst_table_rows = 1, worst_add = 0;
    for (uint64_t i = 0; i < c.fill_adds + c.one_document_adds; ++i) {
      const bool filling = i < c.fill_adds;
      // The return value is the number of rows merged by the compactions this add set off.
      const uint64_t rows = table.add(filling ? c.fill_rows : 1, config);
      merged += rows;
      most_segments = std::max(most_segments, table.segments());
      if (filling) continue;
      merged_by_one_document_adds += rows;
      // Compares rows / table.rows() with worst_rows / worst_table_rows by cross-multiplying, so
      // no division is needed. worst_table_rows starts at 1, so the first add that merges anything
      // becomes the worst.
      if (rows * worst_table_rows > worst_rows * table.rows()) {
        worst_rows = rows;
        worst_table_rows = table.rows();
        // Counts one-document adds from 1, for the failure message.
        worst_add = i - c.fill_adds + 1;
      }
    }
    const double rows = static_cast<double>(table.rows());
    // Skipped for the case filled one row at a time: there the table holds only a few rows when
    // merges begin, so any merge is a large share of it.
    if (c.fill_rows > 1) {
      EXPECT_LT(worst_rows * 10, worst_table_rows)
          << "one-document add " << worst_add << " merged " << worst_rows << " of " << worst_table_rows << " rows";
    }
    // Rows merged: at most 2 log2(rows) times the rows added, by the whole
    // sequence and by its one-document adds alone.
    EXPECT_LE(static_cast<double>(merged), 2 * std::log2(rows) * rows);
    // In the first case the table ends with 50,200 rows, and log2 of that is about 15.6. The whole
    // sequence may merge about 1.57 million rows, and its 200 one-document adds about 6,250.
    EXPECT_LE(static_cast<double>(merged_by_one_document_adds),
              2 * std::log2(rows) * static_cast<double>(c.one_document_adds));
    // With the default max_segments of 8, no add may leave more than 16 segments, counted after
    // its compactions.
    EXPECT_LE(most_segments, 2 * config.max_segments);
  }
}

}  // namespace
}  // namespace quivra::storage
