// Tier-2 candidates: the filter list, the graph expansion list, their order,
// the cuts and the duplicates they keep.
#include "runtime/tier2_expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/search_request.h"
#include "runtime_test_util.h"

namespace quivra::runtime {
namespace {

using testing::CorpusMap;
using testing::doc;
using testing::ids_of;
using testing::rows;

// A NaN score, so the filter can be shown to drop it along with zero and negative scores.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ids 0 .. n-1 added in one call (edges between consecutive ids); the ids in
// `open` carry status "open", the others "closed".
CorpusMap chain_runtime(size_t n, std::vector<uint64_t> open = {}) {
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  for (uint64_t id = 0; id < n; ++id) {
    const bool is_open = std::find(open.begin(), open.end(), id) != open.end();
    // The status value is what the "status:open" predicate in KeyValuePredicateFilter matches, and
    // that match is case-sensitive ("status:Open" finds nothing).
    docs.push_back(doc("d" + std::to_string(id), std::nullopt, {{"status", is_open ? "open" : "closed"}}));
  }
  // All ids go in one add so each is linked to its neighbours; UpsertedDocumentsHaveNoEdges shows
  // a later add links only its own ids.
  corpus_add_documents(runtime.get("t"), std::move(docs), 1, IngestFlushOptions{});
  return runtime;
}

// The candidates go into results, which expand_and_filter_candidates both reads and rewrites in
// place, so each test checks r.results afterwards.
core::SearchRequest request_with(core::CandidateSet candidates, std::string query = "",
                                 bool graph_expand = false, uint32_t hops = 0) {
  core::SearchRequest r = core::new_search_request();
  r.table = "t";
  r.query = std::move(query);
  r.results = std::move(candidates);
  r.graph_expand = graph_expand;
  r.expand_hops = hops;
  return r;
}

// Only the middle budget field is set; the tests show it cuts the returned list, e.g. tier2(1)
// keeps just the first surviving row.
TierBudget tier2(uint32_t k2) { return TierBudget{0, k2, 0}; }

TEST(Tier2Test, ScoreFilterWithoutPredicateOrExpansion) {
  const CorpusMap runtime = chain_runtime(10);
  const core::CandidateSet candidates =
      rows({{5, 0.9f}, {3, 0.0f}, {8, -1.0f}, {2, kNaN}, {7, 0.5f}, {42, 0.1f}});
  core::SearchRequest r = request_with(candidates);
  // With an empty query there is no predicate, so only the score test applies: rows 5, 7 and 42
  // survive in input order.
  expand_and_filter_candidates(runtime.find(r.table), r, tier2(10));
  // Score 0, negative and NaN are dropped; id 42 has no document but passes.
  EXPECT_EQ(r.results, rows({{5, 0.9f}, {7, 0.5f}, {42, 0.1f}}));

  core::SearchRequest cut = request_with(candidates);
  expand_and_filter_candidates(runtime.find(cut.table), cut, tier2(1));
  EXPECT_EQ(cut.results, rows({{5, 0.9f}}));
}

TEST(Tier2Test, ExpansionFollowsTheFilterListWithDuplicates) {
  const CorpusMap runtime = chain_runtime(10);
  // Even with 0 hops each seed brings its immediate neighbours (6 and 8 for 7, 2 and 4 for 3),
  // though corpus_graph_neighbours with 0 hops returns none; every neighbour scores 0.4.
  core::SearchRequest r = request_with(rows({{7, 0.9f}, {3, 0.5f}}), "", /*graph_expand=*/true, /*hops=*/0);
  expand_and_filter_candidates(runtime.find(r.table), r, tier2(10));
  EXPECT_EQ(r.results, rows({{7, 0.9f}, {3, 0.5f},                            // filter list
                             {7, 0.9f}, {3, 0.5f},                            // seeds
                             {6, 0.4f}, {8, 0.4f}, {2, 0.4f}, {4, 0.4f}}));  // neighbours

  core::SearchRequest cut = request_with(rows({{7, 0.9f}, {3, 0.5f}}), "", true, 1);
  expand_and_filter_candidates(runtime.find(cut.table), cut, tier2(5));
  // The eight-row list (7, 3, 7, 3, 6, 8, 2, 4) is cut to its first five.
  EXPECT_EQ(ids_of(cut.results), (std::vector<uint64_t>{7, 3, 7, 3, 6}));
}

TEST(Tier2Test, NeighboursOfSeedsThatAreSeedsAreAddedAgain) {
  const CorpusMap runtime = chain_runtime(10);
  core::SearchRequest r = request_with(rows({{4, 1.0f}, {5, 1.0f}}), "", true, 1);
  expand_and_filter_candidates(runtime.find(r.table), r, tier2(20));
  // The filter list 4, 5, then the seeds 4, 5, then 4's neighbours 3, 5 and 5's neighbours 4, 6;
  // seed ids are not skipped, so 4 and 5 each appear three times.
  EXPECT_EQ(ids_of(r.results), (std::vector<uint64_t>{4, 5, 4, 5, 3, 5, 4, 6}));
}

TEST(Tier2Test, GraphNeighboursBreadthFirst) {
  const CorpusMap runtime = chain_runtime(10);
  const TableCorpus& corpus = *runtime.find("t");
  struct Case {
    uint64_t seed;
    uint32_t hops;
    std::vector<uint64_t> expected;
  };
  // Each ring lists the lower id before the higher, e.g. 3 with 100 hops gives 2, 4, then 1, 5,
  // then 0, 6, then only 7, 8, 9 once the chain ends at 0; 42 has no document and yields nothing.
  const Case cases[] = {
      {7, 1, {6, 8}},          {7, 2, {6, 8, 5, 9}},       {7, 4, {6, 8, 5, 9, 4, 3}},
      {0, 3, {1, 2, 3}},       {9, 1, {8}},                {7, 0, {}},
      {42, 2, {}},             {3, 100, {2, 4, 1, 5, 0, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seed) + " hops " + std::to_string(c.hops));
    const core::CandidateSet got = corpus_graph_neighbours(corpus, c.seed, c.hops);
    EXPECT_EQ(ids_of(got), c.expected);
    // The score is 0.4 at every distance, not only for the first ring.
    for (float s : got.scores) EXPECT_EQ(s, 0.4f);
  }
}

// The walk ends once it holds `limit` rows, and walks through excluded ids
// (deleted documents) without returning them.
TEST(Tier2Test, GraphWalkLimitAndExcludedIds) {
  const CorpusMap runtime = chain_runtime(10);
  const TableCorpus& corpus = *runtime.find("t");
  const core::IdSet excluded = {4, 6};
  struct Case {
    uint64_t seed;
    uint32_t hops;
    size_t limit;
    const core::IdSet* excluded;
    std::vector<uint64_t> expected;
  };
  // Without exclusion, the limit 3 stops at 4, 6, 3; with 4 and 6 excluded, one hop reaches only
  // them and returns nothing, while more hops pass through to 3, 7 and beyond; a limit of 0
  // returns nothing.
  const Case cases[] = {
      {5, UINT32_MAX, 3, nullptr, {4, 6, 3}},
      {5, UINT32_MAX, SIZE_MAX, &excluded, {3, 7, 2, 8, 1, 9, 0}},
      {5, UINT32_MAX, 3, &excluded, {3, 7, 2}},
      {5, 1, 5, &excluded, {}},
      {5, 3, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(corpus_graph_neighbours(corpus, c.seed, c.hops, c.limit, c.excluded)), c.expected)
        << c.seed << " limit " << c.limit;
  }

  // Expansion fills the cap from further neighbours in place of excluded ones.
  core::SearchRequest r = request_with(rows({{5, 1.0f}}), "", true, 2);
  // Seed 5 reaches the excluded 4 and 6 at the first hop and 3 and 7 at the second, giving the
  // filter row 5, the seed 5, then 3 and 7.
  expand_and_filter_candidates(runtime.find(r.table), r, tier2(10), &excluded);
  EXPECT_EQ(ids_of(r.results), (std::vector<uint64_t>{5, 5, 3, 7}));
}

TEST(Tier2Test, ExpansionListIsCappedAt256Rows) {
  // A 600-id chain, so every seed below has neighbours to add.
  const CorpusMap runtime = chain_runtime(600);
  // 254 seeds 0 .. 253: seed 0 adds 1 (255 rows), seed 1 adds 0 (256 rows)
  // but not 2, and no later seed adds anything.
  core::CandidateSet seeds;
  for (uint64_t id = 0; id < 254; ++id) core::candidate_set_push(seeds, id, 1.0f);
  // Unlike expand_and_filter_candidates, this result starts with the seeds themselves, with no
  // filter list before them.
  const core::CandidateSet expanded = expand_candidates_by_graph(runtime.find("t"), request_with(seeds), 1);
  ASSERT_EQ(expanded.size(), 256u);
  EXPECT_EQ(expanded.ids[253], 253u);
  // Seed 0's only neighbour, 1, lands at index 254, and seed 1's lower neighbour 0 takes index
  // 255, the last slot.
  EXPECT_EQ(expanded.ids[254], 1u);
  EXPECT_EQ(expanded.ids[255], 0u);

  // More than 256 candidates are all kept and get no neighbour.
  core::CandidateSet many;
  for (uint64_t id = 0; id < 300; ++id) core::candidate_set_push(many, id, 0.5f);
  // 300 rows already exceed the cap, so the result equals the input.
  EXPECT_EQ(expand_candidates_by_graph(runtime.find("t"), request_with(many), 1), many);
}

TEST(Tier2Test, KeyValuePredicateFilter) {
  const CorpusMap runtime = chain_runtime(10, {2, 5, 7});
  const core::CandidateSet candidates =
      rows({{5, 0.0f}, {1, 0.9f}, {7, -0.5f}, {42, 0.8f}, {2, 0.3f}});
  // The free word "urgent" does not narrow the result; only the key:value term decides: 1 is
  // closed and 42 has no document.
  core::SearchRequest r = request_with(candidates, "status:open urgent");
  expand_and_filter_candidates(runtime.find(r.table), r, tier2(10));
  // Matches keep their scores, whatever their sign; id 42 has no document.
  EXPECT_EQ(r.results, rows({{5, 0.0f}, {7, -0.5f}, {2, 0.3f}}));

  core::SearchRequest wrong_case = request_with(candidates, "status:Open");
  expand_and_filter_candidates(runtime.find(wrong_case.table), wrong_case, tier2(10));
  EXPECT_TRUE(wrong_case.results.empty());

  // With expansion the filter list comes first, then every seed and its
  // neighbours unfiltered.
  core::SearchRequest both = request_with(rows({{5, 0.2f}, {1, 0.9f}}), "urgent status:open", true, 1);
  expand_and_filter_candidates(runtime.find(both.table), both, tier2(10));
  // The filter keeps only 5 (1 is closed), then come the seeds 5 and 1, then 5's neighbours 4, 6
  // and 1's neighbours 0, 2.
  EXPECT_EQ(ids_of(both.results), (std::vector<uint64_t>{5, 5, 1, 4, 6, 0, 2}));

  // The matches are 5, 7 and 2 in input order; the last argument, 2, keeps the first two.
  EXPECT_EQ(acorn_filter_candidates(runtime.find("t"), request_with(candidates), "status:open", 2),
            rows({{5, 0.0f}, {7, -0.5f}}));
}

TEST(Tier2Test, TablesWithoutCorpusOrName) {
  const CorpusMap runtime = chain_runtime(10);
  const core::CandidateSet candidates = rows({{1, 0.5f}, {2, 0.4f}, {3, 0.3f}});

  core::SearchRequest unnamed = request_with(candidates, "", true, 1);
  // With no table name the results are left exactly as given, even though expansion is on and the
  // cap is 2.
  unnamed.table = "";
  expand_and_filter_candidates(runtime.find(unnamed.table), unnamed, tier2(2));
  EXPECT_EQ(unnamed.results, candidates);

  core::SearchRequest expand = request_with(candidates, "", true, 1);
  expand.table = "unknown";
  expand_and_filter_candidates(runtime.find(expand.table), expand, tier2(2));
  // A table with no corpus adds no neighbours but still applies the cap of 2.
  EXPECT_EQ(expand.results, rows({{1, 0.5f}, {2, 0.4f}}));

  core::SearchRequest plain = request_with(candidates);
  plain.table = "unknown";
  expand_and_filter_candidates(runtime.find(plain.table), plain, tier2(2));
  // Without expansion, a missing corpus leaves no rows at all, unlike the case above, which kept
  // the first two candidates.
  EXPECT_TRUE(plain.results.empty());
}

TEST(Tier2Test, UpsertedDocumentsHaveNoEdges) {
  CorpusMap runtime;
  // Documents upserted one at a time under explicit ids 0 to 4 get no edges, so id 2 has no
  // neighbours at any depth.
  for (uint64_t id = 0; id < 5; ++id) corpus_upsert_document(runtime.get("t"), id, doc("x"), 1);
  const TableCorpus& corpus = *runtime.find("t");
  EXPECT_TRUE(corpus_graph_neighbours(corpus, 2, 3).empty());
  // A later add links only its own ids to the ones just below them.
  corpus_add_documents(runtime.get("t"), {doc("y"), doc("z")}, 1, IngestFlushOptions{});
  EXPECT_EQ(ids_of(corpus_graph_neighbours(corpus, 4, 3)), (std::vector<uint64_t>{5, 6}));
  IngestFlushOptions no_edges;
  no_edges.skip_graph_edges = true;
  // With skip_graph_edges set, the new document is not linked to 6, so 6's only neighbour stays 5.
  corpus_add_documents(runtime.get("t"), {doc("w")}, 1, no_edges);
  EXPECT_EQ(ids_of(corpus_graph_neighbours(corpus, 6, 1)), (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace quivra::runtime
