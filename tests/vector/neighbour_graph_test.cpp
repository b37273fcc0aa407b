// The single-layer neighbour graph: the build's invariants (simple lists,
// every node reachable, capped lists, the same bytes on any thread count,
// extension equal to one build), repair of unreachable nodes, graphs of the
// earlier build still loading and searching, the search checked against a
// literal walk, edge cases, and recall floors against exact search.
#include "vector/neighbour_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "vector/row_codes_internal.h"
#include "vector/snapshot_files.h"
#include "simd/kernel_table.h"
#include "vector_test_data.h"

namespace quivra::vector {
namespace {

using test_util::ScopedEnv;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- literal references ----------------------------------------------------

struct Pair {
  size_t node;
  float score;
};

// The dense order with NaN last, as a stable sort.
void ref_sort(std::vector<Pair>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Pair& a, const Pair& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
}

// The earlier build, one node at a time: each node links to its 16 best
// earlier nodes (stable sort), reverse links re-sorted by the new node and cut
// to 16 on overflow, the entry rule. Graphs written by it must keep loading
// and searching; this makes such graphs for the tests.
struct RefGraph {
  std::vector<std::vector<size_t>> neighbours;
  size_t entry = 0;
};
RefGraph old_build(const std::vector<std::vector<float>>& v) {
  const size_t n = v.size();
  RefGraph g;
  g.neighbours.assign(n, {});
  for (size_t i = 1; i < n; ++i) {
    std::vector<Pair> cand;
    for (size_t j = 0; j < i; ++j) cand.push_back({j, simd::dot_f32(v[i], v[j])});
    ref_sort(cand);
    for (size_t r = 0; r < std::min<size_t>(i, 16); ++r) g.neighbours[i].push_back(cand[r].node);
    for (size_t j : g.neighbours[i]) {
      auto& list = g.neighbours[j];
      if (std::find(list.begin(), list.end(), i) != list.end()) continue;
      const bool was_full = list.size() == 16;
      list.push_back(i);
      if (was_full) {
        std::vector<Pair> members;
        for (size_t m : list) members.push_back({m, simd::dot_f32(v[m], v[i])});
        ref_sort(members);
        list.clear();
        for (size_t r = 0; r < 16; ++r) list.push_back(members[r].node);
      }
    }
    const float a = simd::dot_f32(v[i], v[g.entry]);
    const float b = simd::dot_f32(v[g.entry], v[g.entry]);
    if (a > b) g.entry = i;
  }
  return g;
}

// The walk exactly as described: whole frontier re-sorted before every
// expansion, visited marked on discovery. A node whose id `skip` holds is
// expanded in its turn but not listed, and its expansion does not count.
// With `met`, the nodes the walk discovered are marked in it.
std::vector<Pair> ref_search(const NeighbourGraph& g, const std::vector<float>& q, size_t k,
                             size_t ef, const core::IdSet& skip = {}, std::vector<bool>* met = nullptr) {
  std::vector<bool> visited(g.size(), false);
  auto score = [&](size_t node) { return simd::dot_f32(q, g.row(node)); };
  std::vector<Pair> frontier = {{g.entry, score(g.entry)}};
  visited[g.entry] = true;
  std::vector<Pair> results;
  while (results.size() < ef && !frontier.empty()) {
    ref_sort(frontier);
    const Pair best = frontier.front();
    frontier.erase(frontier.begin());
    if (!skip.contains(g.ids[best.node])) results.push_back(best);
    for (size_t m : g.neighbours[best.node]) {
      if (visited[m]) continue;
      visited[m] = true;
      frontier.push_back({m, score(m)});
    }
  }
  if (met != nullptr) {
    met->resize(g.size(), false);
    for (size_t i = 0; i < g.size(); ++i) (*met)[i] = (*met)[i] || visited[i];
  }
  ref_sort(results);
  results.resize(std::min(k, results.size()));
  return results;
}

std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 1000 + i;
  return ids;
}

NeighbourGraph must_build(const std::vector<std::vector<float>>& v) {
  std::optional<NeighbourGraph> g = build_graph(ids_for(v.size()), v);
  EXPECT_TRUE(g.has_value());
  return g.value_or(NeighbourGraph{});
}

// Small-integer coordinates: many equal scores, so tie handling matters.
// Ids first_id, first_id + 1, ... for `rows`, and those of them whose id is
// `rem` modulo `mod` with their rows: the members a partition takes.
struct NewMembers {
  std::vector<uint64_t> ids;
  std::vector<uint64_t> part_ids;
  std::vector<std::vector<float>> part_rows;
};
NewMembers new_members(const std::vector<std::vector<float>>& rows, uint64_t first_id, uint64_t mod,
                       uint64_t rem) {
  NewMembers out;
  for (size_t i = 0; i < rows.size(); ++i) {
    out.ids.push_back(first_id + i);
    if (out.ids.back() % mod == rem) {
      out.part_ids.push_back(out.ids.back());
      out.part_rows.push_back(rows[i]);
    }
  }
  return out;
}

std::vector<std::vector<float>> tie_heavy(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> coord(-2, 2);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = static_cast<float>(coord(rng));
  }
  return out;
}

// ---- build -----------------------------------------------------------------

TEST(BuildGraphTest, RefusesUnusableInput) {
  EXPECT_FALSE(build_graph({}, {}).has_value());
  EXPECT_FALSE(build_graph({1, 2}, {{1.0f}}).has_value());              // fewer vectors than ids
  EXPECT_FALSE(build_graph({1}, {{}}).has_value());                     // empty first vector
  EXPECT_FALSE(build_graph({1, 2}, {{1.0f, 2.0f}, {1.0f}}).has_value());  // unequal lengths
}

TEST(BuildGraphTest, SingleNode) {
  std::optional<NeighbourGraph> g = build_graph({42}, {{1.0f, 2.0f}});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->entry, 0u);
  EXPECT_EQ(g->neighbours, (std::vector<NeighbourList>{{}}));
  const core::CandidateSet r = search_graph(*g, std::vector<float>{1.0f, 1.0f}, 5);
  EXPECT_EQ(r.ids, (std::vector<uint64_t>{42}));
  EXPECT_EQ(r.scores, (std::vector<float>{3.0f}));
}

TEST(BuildGraphTest, EntryMovesOnlyOnStrictlyGreaterSelfScore) {
  struct Case {
    std::vector<std::vector<float>> vectors;
    size_t entry;
  };
  const std::vector<Case> cases = {
      {{{1.0f, 0.0f}, {2.0f, 0.0f}}, 1},                // 2 > 1
      {{{2.0f, 0.0f}, {1.0f, 0.0f}}, 0},                // 2 is not greater than 4
      {{{1.0f, 0.0f}, {1.0f, 0.0f}}, 0},                // equal vector does not take over
      {{{1.0f, 0.0f}, {2.0f, 0.0f}, {3.0f, 0.0f}}, 2},  // 6 > 4
      {{{1.0f, 0.0f}, {kNaN, 0.0f}}, 0},                // NaN keeps the entry
  };
  for (const Case& c : cases) {
    std::optional<NeighbourGraph> g = build_graph(ids_for(c.vectors.size()), c.vectors);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->entry, c.entry);
  }
}

// ---- build invariants ------------------------------------------------------

struct Built {
  NeighbourGraph graph;
  GraphBuildStats stats;
};

Built build_with(const std::vector<std::vector<float>>& v, size_t threads = 0) {
  Built b;
  core::Result<GraphBuildStats> r = extend_graph(b.graph, ids_for(v.size()), v, {.threads = threads});
  EXPECT_TRUE(r.is_ok()) << r.message();
  if (r.is_ok()) b.stats = r.value();
  return b;
}

size_t unreachable_count(const NeighbourGraph& g) { return testing::unreachable_nodes(g); }

// Lists without self links or repeats, every node reachable from the entry,
// and list lengths past the cap accounted for by repair links.
void expect_invariants(const NeighbourGraph& g, const GraphBuildStats& stats) {
  EXPECT_OK(validate_neighbour_graph(g));
  size_t over_cap = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const auto& list = g.neighbours[i];
    EXPECT_EQ(std::set<size_t>(list.begin(), list.end()).size(), list.size()) << "repeat in list " << i;
    EXPECT_EQ(std::count(list.begin(), list.end(), i), 0) << "self link at " << i;
    if (list.size() > kMaxNeighbours) over_cap += list.size() - kMaxNeighbours;
  }
  EXPECT_LE(over_cap, stats.repair_links);
  EXPECT_EQ(unreachable_count(g), 0u);
}

TEST(BuildGraphTest, InvariantsHoldOnAwkwardData) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
  };
  std::vector<std::vector<float>> with_nan = testing::random_vectors(1100, 6, 9);
  with_nan[17][2] = kNaN;
  with_nan[600][0] = kNaN;
  with_nan[1050] = with_nan[600];
  std::vector<std::vector<float>> repeats = testing::random_vectors(1300, 5, 4);
  for (size_t i = 0; i < repeats.size(); i += 3) repeats[i] = repeats[i / 7];
  const std::vector<Case> cases = {
      {"one", testing::random_vectors(1, 4, 1)},
      {"two", testing::random_vectors(2, 4, 1)},
      {"small", testing::random_vectors(25, 4, 1)},
      {"one full batch", testing::random_vectors(kBuildBatchSize, 8, 2)},
      {"batch and one", testing::random_vectors(kBuildBatchSize + 1, 8, 2)},
      {"random", testing::random_vectors(2500, 12, 3)},
      // Tight, far-apart clusters: the shape that splits a nearest-only graph.
      {"separated clusters", testing::clustered_vectors(3000, 16, 40, 0.05f, 5)},
      {"ties", tie_heavy(1500, 3, 6)},
      {"nan", with_nan},
      {"repeated vectors", repeats},
      // Every pair scores the same: diversity keeps one neighbour per node.
      {"identical", std::vector<std::vector<float>>(1200, std::vector<float>{0.5f, 0.5f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build_with(c.vectors);
    const NeighbourGraph& g = b.graph;
    ASSERT_EQ(g.size(), c.vectors.size());
    EXPECT_EQ(g.dim, c.vectors[0].size());
    EXPECT_EQ(g.ids, ids_for(c.vectors.size()));
    const RowBlock want = testing::flat_rows(c.vectors);
    EXPECT_TRUE(std::ranges::equal(g.rows, want, [](float x, float y) {
      return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
    }));
    EXPECT_EQ(b.stats.batches, (c.vectors.size() + kBuildBatchSize - 1) / kBuildBatchSize);
    expect_invariants(g, b.stats);
  }
}

TEST(BuildGraphTest, SameBytesOnAnyThreadCount) {
  const auto vectors = testing::clustered_vectors(2600, 16, 12, 0.3f, 31);
  ASSERT_OK_AND_ASSIGN(const std::string want, write_index_blob(kHnswGraphMagic, build_with(vectors, 1).graph));
  for (size_t threads : {2, 8, 0}) {
    ASSERT_OK_AND_ASSIGN(const std::string got,
                         write_index_blob(kHnswGraphMagic, build_with(vectors, threads).graph));
    EXPECT_TRUE(got == want) << "threads " << threads;
  }
}

TEST(ExtendGraphTest, EqualsOneBuildOfTheSameBatches) {
  const auto all = testing::clustered_vectors(3500, 12, 20, 0.4f, 7);
  auto part = [&](size_t from, size_t to) {
    return std::vector<std::vector<float>>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                           all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  auto ids = [](size_t from, size_t to) {
    std::vector<uint64_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(1000 + i);
    return out;
  };
  auto extend = [&](NeighbourGraph& g, size_t from, size_t to, size_t threads) {
    core::Result<GraphBuildStats> r = extend_graph(g, ids(from, to), part(from, to), {.threads = threads});
    EXPECT_TRUE(r.is_ok()) << r.message();
  };

  // Two whole batches then the rest: the batches of one build of everything.
  const NeighbourGraph whole = build_with(all).graph;
  NeighbourGraph grown;
  extend(grown, 0, 2 * kBuildBatchSize, 1);
  extend(grown, 2 * kBuildBatchSize, all.size(), 8);
  EXPECT_EQ(grown, whole);

  // 1,500 then 1,024 then 976 nodes: the same batches as 1,500 then 2,000.
  NeighbourGraph steps;
  extend(steps, 0, 1500, 2);
  extend(steps, 1500, 1500 + kBuildBatchSize, 2);
  extend(steps, 1500 + kBuildBatchSize, all.size(), 2);
  NeighbourGraph two;
  extend(two, 0, 1500, 8);
  extend(two, 1500, all.size(), 8);
  EXPECT_EQ(steps, two);
  EXPECT_EQ(unreachable_count(steps), 0u);
}

TEST(ExtendGraphTest, RefusesMismatchedInputAndLeavesTheGraphAlone) {
  const NeighbourGraph before = build_with(testing::random_vectors(40, 4, 1)).graph;
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"lengths", {1, 2}, {{1, 2, 3, 4}}, "graph ids and vectors differ in length"},
      {"short vector", {1, 2}, {{1, 2, 3, 4}, {1, 2, 3}}, "graph vector length differs from dim"},
      {"long vector", {1}, {{1, 2, 3, 4, 5}}, "graph vector length differs from dim"},
  };
  for (const Case& c : cases) {
    NeighbourGraph g = before;
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(extend_graph(g, c.ids, c.vectors), c.text);
    EXPECT_EQ(g, before);
  }
  NeighbourGraph empty;
  EXPECT_ERROR_TEXT(extend_graph(empty, {1}, {{}}), "graph vector is empty");
  EXPECT_EQ(empty, NeighbourGraph{});
  NeighbourGraph g = before;
  ASSERT_OK_AND_ASSIGN(const GraphBuildStats none, extend_graph(g, {}, {}));
  EXPECT_EQ(none.batches, 0u);
  EXPECT_EQ(g, before);
}

// Small extensions of a graph whose entry is known to reach every node never
// walk the whole graph: they repair from what their batch changed, and the
// entry still reaches every node. A batch that links nothing gives the graph
// the whole walk gives (on a copy, which knows nothing of its lists and so
// walks). A graph that knows nothing (copied, read from a file) walks once,
// then knows.
TEST(ExtendGraphTest, SmallExtensionsRepairFromWhatTheyChanged) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
  };
  const std::vector<Case> cases = {
      {"random", testing::random_vectors(6100, 12, 91)},
      // Clusters lose their last link in from the rest more often.
      {"clustered", testing::clustered_vectors(6100, 12, 30, 0.05f, 92)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t base = 6000;
    NeighbourGraph g = build_with(std::vector<std::vector<float>>(c.vectors.begin(), c.vectors.begin() + base)).graph;
    ASSERT_TRUE(g.list_changes.all_reached());
    size_t linked = 0;
    size_t unlinked = 0;
    size_t short_repairs = 0;
    for (size_t i = base; i < c.vectors.size(); ++i) {
      NeighbourGraph walked = g;  // a copy: its extension walks the whole graph
      ASSERT_FALSE(walked.list_changes.all_reached());
      ASSERT_OK_AND_ASSIGN(const GraphBuildStats stats, extend_graph(g, {1000 + i}, {c.vectors[i]}));
      ASSERT_OK_AND_ASSIGN(const GraphBuildStats walked_stats, extend_graph(walked, {1000 + i}, {c.vectors[i]}));
      // One node, and the members taken out of earlier lists: few beside
      // the graph, unless the node's links re-selected many lists.
      EXPECT_EQ(stats.whole_walks, (stats.taken_out + 1) * 64 <= g.size() ? 0u : 1u) << "node " << i;
      if (stats.whole_walks == 0) ++short_repairs;
      EXPECT_EQ(walked_stats.whole_walks, 1u) << "node " << i;
      EXPECT_TRUE(walked.list_changes.all_reached());
      ASSERT_EQ(unreachable_count(g), 0u) << "node " << i;
      if (stats.repair_links == 0) {
        ++unlinked;
        EXPECT_EQ(walked_stats.repair_links, 0u) << "node " << i;
        ASSERT_EQ(g, walked) << "node " << i;
      } else {
        ++linked;
      }
    }
    EXPECT_GT(unlinked, 0u);
    EXPECT_GT(short_repairs, (c.vectors.size() - base) / 2);
    if (std::string_view(c.name) == "clustered") {
      EXPECT_GT(linked, 0u);
    }
  }
}

// The list record of a graph names every earlier list an extension changed
// (so a writer that follows the graph by it misses none), and answers only
// for marks taken on the same graph as it stands: a copy, a removal of nodes
// and a replayed log start records that answer none of the old marks.
TEST(ExtendGraphTest, ListRecordNamesEveryChangedList) {
  const auto vectors = testing::clustered_vectors(900, 8, 12, 0.1f, 93);
  NeighbourGraph g = build_with(std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + 600)).graph;
  for (const size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{192}}) {
    const size_t before = g.size();
    const std::vector<NeighbourList> lists = g.neighbours;
    const ListChanges::Mark mark = g.list_changes.mark();
    std::vector<uint64_t> ids;
    for (size_t i = before; i < before + step; ++i) ids.push_back(1000 + i);
    ASSERT_OK(extend_graph(g, ids, std::vector<std::vector<float>>(vectors.begin() + before,
                                                                   vectors.begin() + before + step))
                  .status());
    const auto noted = g.list_changes.since(mark);
    ASSERT_TRUE(noted.has_value()) << step;
    const std::set<uint32_t> named(noted->begin(), noted->end());
    size_t differ = 0;
    for (size_t i = 0; i < before; ++i) {
      if (g.neighbours[i] == lists[i]) continue;
      ++differ;
      EXPECT_TRUE(named.count(static_cast<uint32_t>(i))) << "list " << i << " after " << step;
    }
    EXPECT_GT(differ, 0u) << step;
    EXPECT_EQ(g.list_changes.since(g.list_changes.mark())->size(), 0u);
  }
  const ListChanges::Mark mark = g.list_changes.mark();
  const NeighbourGraph copy = g;
  EXPECT_FALSE(copy.list_changes.since(mark).has_value());
  EXPECT_FALSE(copy.list_changes.all_reached());
  EXPECT_TRUE(g.list_changes.since(mark).has_value());
  NeighbourGraph removed = g;
  const ListChanges::Mark removed_mark = removed.list_changes.mark();
  ASSERT_EQ(remove_graph_nodes(removed, [](uint64_t id) { return id % 10 == 0; }), 90u);
  EXPECT_FALSE(removed.list_changes.since(removed_mark).has_value());
  EXPECT_TRUE(removed.list_changes.all_reached());  // its own repair walk
  EXPECT_EQ(unreachable_count(removed), 0u);
}

TEST(ExtendGraphTest, RepairLinksUnreachedNodesFromTheirFirstReachedMember) {
  // Nodes 2 and 3 are reachable from no node. Node 4 links to 0 and 1 (the
  // only nodes its search finds) and they link back; then the repair walk
  // from the entry 0 finds 2 unreached and hangs it on 0, the first reached
  // member of its list, and walks on from 2; node 3's first reached member is
  // now 2, so 3 hangs on 2.
  NeighbourGraph g;
  g.dim = 2;
  g.ids = {10, 11, 12, 13};
  g.rows = {1.0f, 0.0f, 0.9f, 0.1f, 0.0f, 1.0f, -1.0f, 0.0f};
  g.neighbours = {{1}, {0}, {0}, {2, 1}};
  g.entry = 0;
  ASSERT_EQ(unreachable_count(g), 2u);
  ASSERT_OK_AND_ASSIGN(const GraphBuildStats stats, extend_graph(g, {14}, {{1.0f, 0.05f}}));
  EXPECT_EQ(g.neighbours[4], (NeighbourList{0, 1}));
  EXPECT_EQ(g.neighbours[0], (NeighbourList{1, 4, 2}));
  EXPECT_EQ(g.neighbours[1], (NeighbourList{0, 4}));
  EXPECT_EQ(g.neighbours[2], (NeighbourList{0, 3}));
  EXPECT_EQ(g.neighbours[3], (NeighbourList{2, 1}));
  EXPECT_EQ(g.entry, 0u);  // dot(4, 0) = 1 is not above dot(0, 0) = 1
  EXPECT_EQ(stats.repair_links, 2u);
  EXPECT_EQ(unreachable_count(g), 0u);

  // A node with no reached member at all hangs on the entry.
  NeighbourGraph lone = g;
  lone.ids.push_back(15);
  lone.rows.insert(lone.rows.end(), {0.0f, -1.0f});
  lone.neighbours.push_back({});
  ASSERT_OK_AND_ASSIGN(const GraphBuildStats lone_stats, extend_graph(lone, {16}, {{0.5f, 0.5f}}));
  EXPECT_EQ(lone_stats.repair_links, 1u);
  EXPECT_EQ(lone.neighbours[lone.entry].back(), 5u);
  EXPECT_EQ(unreachable_count(lone), 0u);
}

// A graph made by the earlier build, as its file held it.
NeighbourGraph old_graph(const std::vector<std::vector<float>>& v) {
  const RefGraph ref = old_build(v);
  NeighbourGraph g;
  g.dim = static_cast<uint32_t>(v[0].size());
  g.ids = ids_for(v.size());
  g.rows = testing::flat_rows(v);
  for (const std::vector<size_t>& list : ref.neighbours) g.neighbours.emplace_back(list.begin(), list.end());
  g.entry = ref.entry;
  return g;
}

TEST(OldBuildGraphTest, FilesLoadSearchAndExtend) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
  };
  const std::vector<Case> cases = {
      {"random", testing::random_vectors(300, 8, 61)},
      // The earlier build leaves most of these nodes unreachable.
      {"separated clusters", testing::clustered_vectors(400, 8, 10, 0.05f, 62)},
  };
  const auto queries = testing::random_vectors(5, 8, 63);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NeighbourGraph old = old_graph(c.vectors);
    for (std::string_view magic : {kHnswGraphMagic, kDiskannGraphMagic}) {
      ASSERT_OK_AND_ASSIGN(const std::string bytes, write_index_blob(magic, old));
      ASSERT_OK_AND_ASSIGN(const NeighbourGraph back, magic == kHnswGraphMagic ? decode_hnsw_graph_blob(bytes)
                                                                               : decode_diskann_graph_blob(bytes));
      EXPECT_EQ(back, old);
    }
    for (size_t ef : {8, 64}) {
      ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
      for (const auto& q : queries) {
        const core::CandidateSet got = search_graph(old, q, 10);
        const std::vector<Pair> want = ref_search(old, q, 10, ef);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got.ids[r], old.ids[want[r].node]);
      }
    }
    // Extending it keeps the old nodes and reaches every node.
    NeighbourGraph grown = old;
    ASSERT_OK_AND_ASSIGN(const GraphBuildStats stats,
                         extend_graph(grown, {1, 2, 3}, testing::random_vectors(3, 8, 64)));
    EXPECT_EQ(grown.size(), old.size() + 3);
    EXPECT_TRUE(std::equal(old.ids.begin(), old.ids.end(), grown.ids.begin()));
    EXPECT_EQ(unreachable_count(grown), 0u);
    EXPECT_OK(validate_neighbour_graph(grown));
    if (std::string(c.name) == "separated clusters") {
      EXPECT_GT(unreachable_count(old), 100u);
      EXPECT_GT(stats.repair_links, 0u);
    }
  }
}

TEST(BuildGraphFromMatrixTest, SizesAndRows) {
  const auto vectors = testing::random_vectors(33, 4, 7);
  auto matrix_of = [&](size_t rows) {
    VectorMatrix m;
    m.dim = 4;
    for (size_t r = 0; r < rows; ++r) {
      m.ids.push_back(500 + r);
      m.values.insert(m.values.end(), vectors[r].begin(), vectors[r].end());
    }
    return m;
  };
  EXPECT_FALSE(build_graph_from_matrix(matrix_of(31)).has_value());
  std::optional<NeighbourGraph> g = build_graph_from_matrix(matrix_of(32));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->size(), 32u);
  EXPECT_EQ(std::vector<float>(g->row(31).begin(), g->row(31).end()), vectors[31]);
  EXPECT_EQ(g->ids.front(), 500u);
  const std::vector<std::vector<float>> first32(vectors.begin(), vectors.begin() + 32);
  EXPECT_EQ(*g, *build_graph(matrix_of(32).ids, first32));

  VectorMatrix extra = matrix_of(32);
  extra.values.push_back(1.0f);  // extra floats are ignored
  EXPECT_TRUE(build_graph_from_matrix(extra).has_value());
  VectorMatrix short_values = matrix_of(32);
  short_values.values.pop_back();
  EXPECT_FALSE(build_graph_from_matrix(short_values).has_value());
  VectorMatrix zero_dim;
  zero_dim.ids = std::vector<uint64_t>(40, 1);
  EXPECT_FALSE(build_graph_from_matrix(zero_dim).has_value());
}

// ---- search ----------------------------------------------------------------

TEST(EfSearchFromEnvTest, Parsing) {
  struct Case {
    std::optional<std::string> text;
    size_t ef;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 64}, {"", 64},     {"0", 1},      {"+8", 8},   {"8", 8},
      {"-8", 64},         {"8 ", 64},   {" 8", 64},    {"abc", 64}, {"100000", 100000},
      {"007", 7},         {"\xff", 64}, {"99999999999999999999999", 64},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", c.text);
    EXPECT_EQ(ef_search_from_env(), c.ef) << c.text.value_or("<unset>");
  }
}

TEST(SearchGraphTest, MatchesLiteralWalk) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<float>> queries;
  };
  std::vector<std::vector<float>> with_nan = testing::random_vectors(200, 6, 21);
  with_nan[3][1] = kNaN;
  with_nan[99][0] = kNaN;
  // Zero queries score every node +0.0f or -0.0f (a node whose coordinates
  // are all negative): the two zeros tie and keep their discovery order.
  const std::vector<std::vector<float>> zero_queries(3, std::vector<float>(3, 0.0f));
  const std::vector<Case> cases = {
      {"random", testing::random_vectors(500, 10, 11), testing::random_vectors(15, 10, 12)},
      {"ties", tie_heavy(400, 3, 13), tie_heavy(15, 3, 14)},
      {"signed zeros", tie_heavy(400, 3, 15), zero_queries},
      {"nan", with_nan, testing::random_vectors(10, 6, 22)},
      // Long lists and a dimension that is no multiple of the kernels' steps:
      // neighbour batches of every size up to 48 rows.
      {"wide", testing::clustered_vectors(1200, 37, 12, 0.3f, 23), testing::random_vectors(4, 37, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NeighbourGraph g = must_build(c.vectors);
    for (size_t ef : {1, 2, 5, 64, 256, 257, 300, 10000}) {
      ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
      for (size_t k : {1, 10, 100}) {
        for (const auto& q : c.queries) {
          const core::CandidateSet got = search_graph(g, q, k);
          const std::vector<Pair> want = ref_search(g, q, k, ef);
          ASSERT_EQ(got.size(), want.size()) << "ef " << ef << " k " << k;
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(got.ids[r], g.ids[want[r].node]) << "ef " << ef << " k " << k << " row " << r;
            ASSERT_EQ(std::bit_cast<uint32_t>(got.scores[r]), std::bit_cast<uint32_t>(want[r].score));
          }
        }
      }
    }
  }
}

// Hand-made graphs whose lists are longer than any build keeps (up to 100
// members, repeated targets across lists, NaN and infinite coordinates): the
// walk still expands and scores exactly as the literal one.
TEST(SearchGraphTest, MatchesLiteralWalkOnLongLists) {
  std::mt19937_64 rng(31);
  for (const size_t dim : {size_t{5}, size_t{64}, size_t{131}}) {
    NeighbourGraph g;
    g.dim = static_cast<uint32_t>(dim);
    const size_t n = 700;
    std::vector<std::vector<float>> vectors = testing::random_vectors(n, dim, 32 + dim);
    vectors[17][0] = kNaN;
    vectors[40][dim - 1] = std::numeric_limits<float>::infinity();
    g.rows = testing::flat_rows(vectors);
    g.ids = ids_for(n);
    std::uniform_int_distribution<size_t> node(0, n - 1), length(0, 100);
    g.neighbours.resize(n);
    for (size_t i = 0; i < n; ++i) {
      std::set<size_t> members;
      const size_t want = length(rng);
      while (members.size() < want) {
        const size_t m = node(rng);
        if (m != i) members.insert(m);
      }
      g.neighbours[i].assign(members.begin(), members.end());
      std::shuffle(g.neighbours[i].begin(), g.neighbours[i].end(), rng);
    }
    g.entry = 5;
    ASSERT_TRUE(validate_neighbour_graph(g).is_ok());
    const std::vector<std::vector<float>> queries = testing::random_vectors(6, dim, 77);
    for (size_t ef : {3, 40, 200, 1000}) {
      ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
      for (const auto& q : queries) {
        const core::CandidateSet got = search_graph(g, q, 1000);
        const std::vector<Pair> want = ref_search(g, q, 1000, ef);
        ASSERT_EQ(got.size(), want.size()) << "dim " << dim << " ef " << ef;
        for (size_t r = 0; r < want.size(); ++r) {
          ASSERT_EQ(got.ids[r], g.ids[want[r].node]) << "dim " << dim << " ef " << ef << " row " << r;
          ASSERT_EQ(std::bit_cast<uint32_t>(got.scores[r]), std::bit_cast<uint32_t>(want[r].score));
        }
      }
    }
  }
}

// Several walks side by side give each graph's own answer, bit for bit:
// graphs of different sizes, shapes and breadths, null graphs and graphs of
// another dimension (empty answers) mixed in.
TEST(SearchGraphsTest, SideBySideEqualsOneByOne) {
  const NeighbourGraph big = must_build(testing::clustered_vectors(1500, 19, 15, 0.3f, 51));
  const NeighbourGraph small = must_build(testing::random_vectors(40, 19, 52));
  const NeighbourGraph ties = must_build(tie_heavy(300, 19, 53));
  const NeighbourGraph other_dim = must_build(testing::random_vectors(50, 7, 54));
  const NeighbourGraph single = must_build(testing::random_vectors(1, 19, 55));
  const std::vector<const NeighbourGraph*> graphs = {&big, nullptr, &small, &other_dim, &ties, &single, &big};
  for (size_t ef : {1, 7, 64, 300}) {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
    for (size_t k : {0, 1, 10, 1000}) {
      for (const auto& q : testing::random_vectors(5, 19, 56)) {
        const std::vector<core::CandidateSet> got = search_graphs(graphs, q, k);
        ASSERT_EQ(got.size(), graphs.size());
        for (size_t i = 0; i < graphs.size(); ++i) {
          const core::CandidateSet want = graphs[i] == nullptr ? core::CandidateSet{} : search_graph(*graphs[i], q, k);
          if (graphs[i] == &other_dim || graphs[i] == nullptr || k == 0) {
            EXPECT_TRUE(want.empty());
          }
          ASSERT_EQ(got[i].ids, want.ids) << "graph " << i << " ef " << ef << " k " << k;
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i].scores[r]), std::bit_cast<uint32_t>(want.scores[r]));
          }
        }
      }
    }
  }
  EXPECT_TRUE(search_graphs({}, std::vector<float>(19, 1.0f), 5).empty());
}

// The walks of graphs as a table holds them: a main graph and partition
// graphs over subsets of the same rows, graphs after node removal and graphs
// read back from their files, all walked side by side, each exactly as the
// literal walk over that graph (visit order shows in the rows and their
// order, which a change of the walk's bookkeeping would break).
TEST(SearchGraphsTest, TableGraphsMatchTheLiteralWalk) {
  const auto vectors = testing::clustered_vectors(2400, 29, 24, 0.4f, 71);
  const NeighbourGraph main = must_build(vectors);
  std::vector<NeighbourGraph> parts;
  for (uint64_t p = 0; p < 4; ++p) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < vectors.size(); ++i) {
      if (i % 4 != p) continue;
      ids.push_back(1000 + i);
      rows.push_back(vectors[i]);
    }
    std::optional<NeighbourGraph> g = build_graph(std::move(ids), std::move(rows));
    ASSERT_TRUE(g.has_value());
    parts.push_back(std::move(*g));
  }
  // Removal moves rows up and rewires lists; the entry goes too.
  NeighbourGraph thinned = main;
  const uint64_t entry_id = main.ids[main.entry];
  ASSERT_GT(remove_graph_nodes(thinned, [&](uint64_t id) { return id % 5 == 0 || id == entry_id; }), 0u);
  NeighbourGraph thinned_part = parts[1];
  ASSERT_GT(remove_graph_nodes(thinned_part, [](uint64_t id) { return id % 3 == 0; }), 0u);
  ASSERT_OK_AND_ASSIGN(const NeighbourGraph loaded,
                       decode_hnsw_graph_blob(write_index_blob(kHnswGraphMagic, thinned).value()));
  ASSERT_OK_AND_ASSIGN(const NeighbourGraph loaded_part,
                       decode_diskann_graph_blob(write_index_blob(kDiskannGraphMagic, parts[2]).value()));
  EXPECT_EQ(loaded, thinned);
  EXPECT_EQ(loaded_part, parts[2]);

  // The shared form: partition graphs reading their rows in a main graph's
  // block, each checked against the literal walk over its plain twin.
  NeighbourGraph owner = main;
  std::vector<NeighbourGraph> shared(parts.begin(), parts.end());
  for (size_t p = 0; p < shared.size(); ++p) {
    EXPECT_EQ(share_graph_rows(shared[p], owner), shared[p].size());
    EXPECT_TRUE(shared[p].shares_rows());
    EXPECT_TRUE(shared[p].rows.empty()) << "a shared row is still copied";
    EXPECT_EQ(shared[p].shared_rows, owner.rows.share());
    EXPECT_EQ(shared[p], parts[p]);
  }
  // The main block grows by appends (in place, the partitions keep reading
  // it), the partition takes the new members as rows of its own, then both
  // lose nodes: the main graph's removal moves its rows into a block of its
  // own, the partition keeps reading the old one until it shares again.
  const auto more = testing::clustered_vectors(400, 29, 24, 0.4f, 73);
  const NewMembers members = new_members(more, 1000 + vectors.size(), 4, 3);
  const std::vector<uint64_t>& part_ids = members.part_ids;
  const std::vector<std::vector<float>>& part_rows = members.part_rows;
  ASSERT_OK(extend_graph(owner, members.ids, more).status());
  EXPECT_EQ(shared[3].shared_rows, owner.rows.share());
  NeighbourGraph grown_plain = parts[3];
  NeighbourGraph grown = shared[3];
  ASSERT_OK(extend_graph(grown_plain, part_ids, part_rows).status());
  ASSERT_OK(extend_graph(grown, part_ids, part_rows).status());
  EXPECT_OK(validate_neighbour_graph(grown));
  EXPECT_EQ(grown, grown_plain);
  EXPECT_EQ(share_graph_rows(grown, owner), grown.size());
  EXPECT_TRUE(grown.rows.empty());
  const auto gone = [](uint64_t id) { return id % 7 == 0; };
  const NeighbourGraph owner_before = owner;
  ASSERT_GT(remove_graph_nodes(owner, gone), 0u);
  ASSERT_GT(remove_graph_nodes(grown_plain, gone), 0u);
  ASSERT_GT(remove_graph_nodes(grown, gone), 0u);
  EXPECT_NE(grown.shared_rows, owner.rows.share()) << "the removal rewrote rows another graph reads";
  EXPECT_EQ(grown, grown_plain);
  const NeighbourGraph stale = grown;
  EXPECT_EQ(share_graph_rows(grown, owner), grown.size());
  EXPECT_EQ(grown.shared_rows, owner.rows.share());
  EXPECT_EQ(grown, grown_plain);
  // Nodes the main graph lacks, or holds with other bits, keep their own rows.
  NeighbourGraph mixed = parts[0];
  const size_t in_thinned = share_graph_rows(mixed, thinned);
  EXPECT_GT(in_thinned, 0u);
  EXPECT_LT(in_thinned, mixed.size());
  EXPECT_EQ(mixed.rows.size(), (mixed.size() - in_thinned) * row_stride(mixed.dim));
  EXPECT_OK(validate_neighbour_graph(mixed));
  EXPECT_EQ(mixed, parts[0]);
  NeighbourGraph mixed_plain = parts[0];
  ASSERT_GT(remove_graph_nodes(mixed, [](uint64_t id) { return id % 3 == 1; }), 0u);
  ASSERT_GT(remove_graph_nodes(mixed_plain, [](uint64_t id) { return id % 3 == 1; }), 0u);
  EXPECT_OK(validate_neighbour_graph(mixed));
  EXPECT_EQ(mixed, mixed_plain);
  NeighbourGraph altered = parts[2];
  altered.rows.mutable_data()[0] = std::nextafter(altered.rows.data()[0], 2.0f);
  const NeighbourGraph altered_plain = altered;
  EXPECT_EQ(share_graph_rows(altered, owner_before), altered.size() - 1);
  EXPECT_EQ(altered, altered_plain);
  EXPECT_EQ(altered.row(0)[0], std::nextafter(parts[2].row(0)[0], 2.0f));
  // Files hold the plain form's bytes and read back as plain graphs.
  for (const auto& [form, plain] : std::vector<std::pair<const NeighbourGraph*, const NeighbourGraph*>>{
           {&shared[1], &parts[1]}, {&grown, &grown_plain}, {&mixed, &mixed_plain}}) {
    ASSERT_OK_AND_ASSIGN(const std::string bytes, write_index_blob(kHnswGraphMagic, *form));
    EXPECT_EQ(bytes, write_index_blob(kHnswGraphMagic, *plain).value());
    ASSERT_OK_AND_ASSIGN(const NeighbourGraph back, decode_hnsw_graph_blob(bytes));
    EXPECT_FALSE(back.shares_rows());
    EXPECT_EQ(back, *plain);
  }

  // Each graph walked side by side with the others, and its plain twin.
  const std::vector<const NeighbourGraph*> graphs = {
      &main,      &parts[0], &thinned_part, &parts[2], &parts[3], &thinned, &loaded, &loaded_part, &shared[0],
      &shared[1], &shared[2], &shared[3],   &grown,    &stale,    &mixed,   &owner,  &altered};
  const std::vector<const NeighbourGraph*> plains = {
      &main,     &parts[0], &thinned_part, &parts[2], &parts[3],    &thinned, &loaded, &loaded_part, &parts[0],
      &parts[1], &parts[2], &parts[3],     &grown_plain, &grown_plain, &mixed_plain, &owner, &altered_plain};
  ASSERT_EQ(graphs.size(), plains.size());
  const auto queries = testing::clustered_vectors(6, 29, 24, 0.4f, 72);
  for (size_t ef : {1, 16, 64, 300}) {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
    for (size_t k : {10, 100}) {
      for (const auto& q : queries) {
        const std::vector<core::CandidateSet> got = search_graphs(graphs, q, k);
        ASSERT_EQ(got.size(), graphs.size());
        for (size_t i = 0; i < graphs.size(); ++i) {
          const std::vector<Pair> want = ref_search(*plains[i], q, k, ef);
          ASSERT_EQ(got[i].size(), want.size()) << "graph " << i << " ef " << ef << " k " << k;
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(got[i].ids[r], graphs[i]->ids[want[r].node]) << "graph " << i << " ef " << ef << " row " << r;
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i].scores[r]), std::bit_cast<uint32_t>(want[r].score));
          }
        }
      }
    }
  }
}

// Walks that leave rows out on their records' bound, against the literal walk:
// rows near the frontier's bar (ties at its worst score, duplicates, rows
// equal to the query), magnitudes where the bound must give way (huge norms,
// products that underflow, zero rows, values that are not finite), and rows
// appended, removed or rewritten after their records were made, in own and
// shared blocks. Each case is walked at several breadths beside the others.
// Also search_graphs_best against the best rows of all the literal walks
// together (they expand at most 100 nodes each, so k 100 gives them all).
void expect_literal_walks(const std::vector<const NeighbourGraph*>& graphs,
                          const std::vector<std::vector<float>>& queries, const std::string& label) {
  for (size_t ef : {4, 10, 16, 32, 64, 100}) {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const std::vector<core::CandidateSet> got = search_graphs(graphs, queries[qi], 100);
      ASSERT_EQ(got.size(), graphs.size());
      std::vector<std::vector<Pair>> wants;
      core::CandidateSet all;
      for (size_t i = 0; i < graphs.size(); ++i) {
        wants.push_back(ref_search(*graphs[i], queries[qi], 100, ef));
        for (const Pair& p : wants.back()) core::candidate_set_push(all, graphs[i]->ids[p.node], p.score);
      }
      core::candidate_set_sort_by_score(all, true);
      for (size_t n : {1, 10, 37, 1000}) {
        const core::CandidateSet best = search_graphs_best(graphs, queries[qi], n);
        const std::string where =
            label + " best " + std::to_string(n) + " ef " + std::to_string(ef) + " query " + std::to_string(qi);
        ASSERT_EQ(best.size(), std::min(n, all.size())) << where;
        for (size_t r = 0; r < best.size(); ++r) {
          ASSERT_EQ(best.ids[r], all.ids[r]) << where << " row " << r;
          ASSERT_EQ(std::bit_cast<uint32_t>(best.scores[r]), std::bit_cast<uint32_t>(all.scores[r]))
              << where << " row " << r;
        }
      }
      for (size_t i = 0; i < graphs.size(); ++i) {
        const std::vector<Pair>& want = wants[i];
        ASSERT_EQ(got[i].size(), want.size()) << label << " graph " << i << " ef " << ef << " query " << qi;
        for (size_t r = 0; r < want.size(); ++r) {
          ASSERT_EQ(got[i].ids[r], graphs[i]->ids[want[r].node])
              << label << " graph " << i << " ef " << ef << " query " << qi << " row " << r;
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i].scores[r]), std::bit_cast<uint32_t>(want[r].score))
              << label << " graph " << i << " ef " << ef << " query " << qi << " row " << r;
        }
      }
    }
  }
}

TEST(SearchGraphsTest, BoundedWalksMatchTheLiteralWalk) {
  const size_t dim = 70;  // past 64: padded rows and records
  // A low intrinsic dimension, so that the records bound tightly and the
  // walks leave rows out; clustered points in all 70 dimensions, so that
  // they do not and the walk scores every row.
  const auto base = testing::low_dim_vectors(2100, dim, 8, 0.02f, 90, 91);
  const auto scaled = [&](float by) {
    auto v = base;
    for (auto& row : v) {
      for (float& x : row) x *= by;
    }
    return v;
  };
  struct Case {
    std::string name;
    std::vector<std::vector<float>> rows;
  };
  std::vector<Case> cases = {{"low dimension", base},
                             {"clustered", testing::clustered_vectors(2100, dim, 10, 0.3f, 91)},
                             {"small integers", tie_heavy(2100, dim, 92)},
                             {"huge, bounded", scaled(1e13f)},
                             {"huge, past the norm limit", scaled(1e16f)},
                             {"products underflow", scaled(1e-21f)},
                             {"products near the smallest normal", scaled(1e-19f)}};
  Case duplicates{"duplicates", {}};
  for (size_t i = 0; i < base.size(); ++i) duplicates.rows.push_back(base[i / 3 * 3]);
  cases.push_back(duplicates);
  Case zeros{"zero rows", base};
  for (size_t i = 0; i < zeros.rows.size(); i += 4) std::fill(zeros.rows[i].begin(), zeros.rows[i].end(), 0.0f);
  cases.push_back(zeros);
  Case mixed{"mixed magnitudes and non-finite values", base};
  for (size_t i = 0; i < mixed.rows.size(); ++i) {
    for (float& x : mixed.rows[i]) x *= std::pow(10.0f, static_cast<float>(static_cast<int>(i % 9) - 4));
  }
  mixed.rows[7][3] = std::numeric_limits<float>::infinity();
  mixed.rows[11][0] = kNaN;
  cases.push_back(mixed);

  for (const Case& c : cases) {
    const NeighbourGraph g = must_build(c.rows);
    if (c.name == "low dimension") {
      ASSERT_NE(g.rows.codes(dim), nullptr);
      EXPECT_TRUE(g.rows.codes(dim)->usable) << "the records must bound these rows";
    }
    // Rows themselves, their negation and a zero query.
    std::vector<std::vector<float>> queries = {c.rows[0], c.rows[5], c.rows[301], std::vector<float>(dim, 0.0f)};
    queries.push_back(c.rows[42]);
    for (float& x : queries.back()) x = -x;
    for (size_t i = 0; i < 8; ++i) queries.push_back(c.rows[(i * 73 + 11) % c.rows.size()]);
    for (size_t i = 0; i < 6; ++i) {
      queries.push_back(c.rows[(i * 41 + 7) % c.rows.size()]);
      const std::vector<float>& other = c.rows[(i * 29 + 3) % c.rows.size()];
      for (size_t j = 0; j < dim; ++j) queries.back()[j] = 0.5f * (queries.back()[j] + other[j]);
    }
    expect_literal_walks({&g}, queries, c.name);
  }

  // Records made, then the rows change under them.
  const auto more = testing::low_dim_vectors(300, dim, 8, 0.02f, 90, 93);
  const std::vector<std::vector<float>> queries = {base[3], more[7], base[250]};
  NeighbourGraph main = must_build(base);
  NeighbourGraph part = main;
  ASSERT_GT(remove_graph_nodes(part, [](uint64_t id) { return id % 3 != 1; }), 0u);
  expect_literal_walks({&main, &part}, queries, "before sharing");
  EXPECT_EQ(share_graph_rows(part, main), part.size());
  expect_literal_walks({&main, &part}, queries, "shared");
  const NewMembers members = new_members(more, 1000 + base.size(), 3, 1);
  ASSERT_OK(extend_graph(main, members.ids, more).status());
  ASSERT_OK(extend_graph(part, members.part_ids, members.part_rows).status());
  expect_literal_walks({&main, &part}, queries, "appended, own rows in the partition");
  EXPECT_EQ(share_graph_rows(part, main), part.size());
  expect_literal_walks({&main, &part}, queries, "appended and shared again");
  const detail::RowCodes* before = main.rows.codes(dim);
  ASSERT_TRUE(before != nullptr && before->usable);
  const std::vector<float> basis = before->basis;
  ASSERT_GT(remove_graph_nodes(main, [](uint64_t id) { return id % 5 == 0; }), 0u);
  const detail::RowCodes* after = main.rows.codes(dim);
  ASSERT_TRUE(after != nullptr && after->usable);
  EXPECT_EQ(after->basis, basis) << "the records move with the rows, not made again";
  EXPECT_EQ(after->rows, main.size());
  expect_literal_walks({&main, &part}, queries, "removed from the main graph");
  ASSERT_GT(remove_graph_nodes(part, [](uint64_t id) { return id % 7 == 0; }), 0u);
  expect_literal_walks({&main, &part}, queries, "removed from both");
  // Rows rewritten in place: a row turns into the query and another flips.
  float* rows = main.rows.mutable_data();
  const size_t stride = row_stride(dim);
  std::copy(more[7].begin(), more[7].end(), rows + 10 * stride);
  for (size_t j = 0; j < dim; ++j) rows[20 * stride + j] = -rows[20 * stride + j];
  expect_literal_walks({&main, &part}, queries, "rewritten in place");
  NeighbourGraph copy = main;
  copy.rows.mutable_data()[30 * stride] = 50.0f;
  expect_literal_walks({&main, &copy, &part}, queries, "a copy rewritten");
}

// The outward rounding of a bound's doubles: the nearest float on the right
// side, for either sign, at zero, among subnormals and at the largest float.
TEST(RowCodesTest, BoundsRoundOutwardToTheNearestFloat) {
  const float fmax = std::numeric_limits<float>::max();
  const double cases[] = {0.0, -0.0, 0x1p-160, -0x1p-160, 0x1p-149, -0x1p-149, 0x1.8p-149, 1.0, -1.0,
                          1.0 + 0x1p-30, -(1.0 + 0x1p-30), 0.1, -0.1, 3.0e-39, -3.0e-39,
                          static_cast<double>(fmax), static_cast<double>(fmax) * (1.0 - 0x1p-30)};
  const float inf = std::numeric_limits<float>::infinity();
  for (const double v : cases) {
    const float up = detail::float_up(v);
    const float down = detail::float_down(v);
    EXPECT_GE(static_cast<double>(up), v) << v;
    EXPECT_LT(static_cast<double>(std::nextafter(up, -inf)), v) << "the least float at or above " << v;
    EXPECT_LE(static_cast<double>(down), v) << v;
    EXPECT_GT(static_cast<double>(std::nextafter(down, inf)), v) << "the greatest float at or below " << v;
  }
}

// A row's projection record bounds what the walk leaves out on it: every
// figure of its head is at or above the exact one (computed here in long
// double from the float basis and the record's own rounded coefficients),
// for rows of every magnitude; a row that is not finite has no bound, and
// the record's padding is zero.
TEST(RowCodesTest, RecordFiguresBoundTheRow) {
  const size_t dim = 70;
  std::vector<std::vector<float>> rows = testing::low_dim_vectors(2100, dim, 8, 0.02f, 95, 96);
  for (size_t i = 0; i < 40; ++i) {
    for (float& x : rows[i]) x *= std::pow(10.0f, static_cast<float>(static_cast<int>(i % 13) * 6 - 40));
  }
  rows.push_back(std::vector<float>(dim, 0.0f));
  rows.push_back(std::vector<float>(dim, std::numeric_limits<float>::denorm_min()));
  rows.push_back(std::vector<float>(dim, std::numeric_limits<float>::max()));
  rows.push_back(testing::random_vectors(1, dim, 97)[0]);
  rows[3][9] = std::numeric_limits<float>::min();
  rows[60][5] = kNaN;
  rows[61][6] = std::numeric_limits<float>::infinity();
  const RowBlock block = testing::flat_rows(rows);
  detail::RowCodes codes;
  codes.dim = dim;
  detail::make_code_basis(block.data(), rows.size(), dim, codes);
  ASSERT_GT(codes.k, 0u);
  codes.stride = detail::code_stride(codes.k);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float>& row = rows[r];
    std::vector<uint8_t> record(codes.stride, 0xAB);
    detail::encode_code_row(codes, row.data(), record.data());
    detail::CodeRowHead head;
    std::memcpy(&head, record.data(), sizeof(head));
    const bool finite = std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); });
    if (!finite) {
      EXPECT_EQ(head.norm, std::numeric_limits<float>::infinity()) << "row " << r << " has no bound";
      continue;
    }
    if (std::isinf(head.norm)) {
      long double long_norm2 = 0.0L;
      for (float v : row) long_norm2 += static_cast<long double>(v) * v;
      EXPECT_GE(std::sqrt(long_norm2), 0x1p59L) << "only rows too long for the float sums go unbounded: row " << r;
      continue;
    }
    const auto* ints = reinterpret_cast<const int16_t*>(record.data() + sizeof(head));
    std::vector<long double> c(codes.k);
    long double coef2 = 0.0L;
    for (size_t j = 0; j < codes.k; ++j) {
      c[j] = detail::record_coefficient(head, ints, j);
      coef2 += c[j] * c[j];
    }
    long double norm2 = 0.0L;
    long double resid2 = 0.0L;
    std::vector<long double> resid(dim);
    for (size_t i = 0; i < dim; ++i) {
      long double along = 0.0L;
      for (size_t j = 0; j < codes.k; ++j) along += c[j] * codes.basis[j * dim + i];
      resid[i] = static_cast<long double>(row[i]) - along;
      norm2 += static_cast<long double>(row[i]) * row[i];
      resid2 += resid[i] * resid[i];
    }
    long double proj2 = 0.0L;
    for (size_t j = 0; j < codes.k; ++j) {
      long double dot = 0.0L;
      for (size_t i = 0; i < dim; ++i) dot += codes.basis[j * dim + i] * resid[i];
      proj2 += dot * dot;
    }
    EXPECT_GE(static_cast<long double>(head.norm), std::sqrt(norm2)) << "row " << r;
    EXPECT_GE(static_cast<long double>(head.coef_norm), std::sqrt(coef2)) << "row " << r;
    EXPECT_GE(static_cast<long double>(head.resid_norm), std::sqrt(resid2)) << "row " << r;
    EXPECT_GE(static_cast<long double>(head.proj_err), std::sqrt(proj2)) << "row " << r;
    for (size_t b = sizeof(head) + 2 * codes.k; b < record.size(); ++b) EXPECT_EQ(record[b], 0) << "padding " << b;
  }
}

TEST(SearchGraphTest, EmptyAnswers) {
  const NeighbourGraph g = must_build(testing::random_vectors(10, 4, 1));
  EXPECT_TRUE(search_graph(g, std::vector<float>{1, 2, 3}, 5).empty());        // too short
  EXPECT_TRUE(search_graph(g, std::vector<float>{1, 2, 3, 4, 5}, 5).empty());  // too long
  EXPECT_TRUE(search_graph(g, std::vector<float>{1, 2, 3, 4}, 0).empty());
  EXPECT_TRUE(search_graph(NeighbourGraph{}, std::vector<float>{}, 5).empty());
  EXPECT_TRUE(search_graph_adc(g, 0, [](size_t) { return 1.0f; }).empty());
  EXPECT_TRUE(search_graph_adc(NeighbourGraph{}, 3, [](size_t) { return 1.0f; }).empty());
}

TEST(SearchGraphTest, BudgetLimitsRows) {
  const NeighbourGraph g = must_build(testing::random_vectors(300, 8, 2));
  const std::vector<float> q = testing::random_vectors(1, 8, 3)[0];
  {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
    EXPECT_EQ(search_graph(g, q, 100).size(), 64u);  // k above the default ef
    EXPECT_EQ(search_graph(g, q, 7).size(), 7u);
  }
  {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", "0");  // expands only the entry
    const core::CandidateSet r = search_graph(g, q, 10);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.ids[0], g.ids[g.entry]);
  }
  {
    ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", "1000000");  // frontier exhausted first
    const core::CandidateSet r = search_graph(g, q, 1000);
    EXPECT_LE(r.size(), 300u);
    EXPECT_EQ(std::set<uint64_t>(r.ids.begin(), r.ids.end()).size(), r.size());
  }
}

// The row count told without a walk is the walk's own: built graphs and
// hand-made ones whose entry does not reach every node, with lists missing at
// the end, numbers past the node count and NaN scores, at every breadth.
TEST(SearchGraphTest, RowCountIsTheWalksRowCount) {
  std::mt19937_64 rng(71);
  std::vector<NeighbourGraph> graphs = {must_build(testing::clustered_vectors(400, 6, 5, 0.3f, 72)),
                                        must_build(tie_heavy(60, 6, 73)),
                                        must_build(testing::random_vectors(1, 6, 74))};
  for (const size_t n : {size_t{30}, size_t{200}}) {
    NeighbourGraph g;
    g.dim = 6;
    std::vector<std::vector<float>> vectors = testing::random_vectors(n, 6, 75 + n);
    vectors[3][0] = kNaN;
    g.rows = testing::flat_rows(vectors);
    g.ids = ids_for(n);
    g.neighbours.resize(n - 4);  // the last nodes have no list
    std::uniform_int_distribution<size_t> node(0, n + 3), length(0, 4);
    for (size_t i = 0; i < g.neighbours.size(); ++i) {
      // Nodes of one half only link inside it: the other half is out of reach.
      for (size_t want = length(rng); want > 0; --want) {
        const size_t m = node(rng);
        if (m != i && (m >= n || (m < n / 2) == (i < n / 2))) g.neighbours[i].push_back(static_cast<uint32_t>(m));
      }
    }
    g.entry = 1;
    graphs.push_back(std::move(g));
  }
  const std::vector<std::vector<float>> queries = testing::random_vectors(4, 6, 79);
  for (size_t gi = 0; gi < graphs.size(); ++gi) {
    const NeighbourGraph& g = graphs[gi];
    for (const char* ef : {"0", "1", "3", "16", "64", "1000"}) {
      ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", ef);
      for (const size_t k : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
        for (const auto& q : queries) {
          ASSERT_EQ(search_graph_row_count(g, q.size(), k), search_graph(g, q, k).size())
              << "graph " << gi << " ef " << ef << " k " << k;
        }
        EXPECT_EQ(search_graph_row_count(g, 5, k), 0u);
      }
    }
  }
  EXPECT_EQ(search_graph_row_count(NeighbourGraph{}, 0, 5), 0u);
}

// Whether a graph's ids are known to ascend follows the build, extensions,
// removals and the file round trip.
TEST(NeighbourGraphIdsTest, AscendingIsKnownWhereItHolds) {
  const std::vector<std::vector<float>> v = testing::random_vectors(50, 4, 81);
  NeighbourGraph g = must_build(v);
  EXPECT_TRUE(g.ids_ascending);
  std::vector<uint64_t> shuffled = ids_for(50);
  std::swap(shuffled[3], shuffled[40]);
  EXPECT_FALSE(build_graph(shuffled, v)->ids_ascending);
  std::vector<uint64_t> repeated = ids_for(50);
  repeated[7] = repeated[6];
  EXPECT_FALSE(build_graph(repeated, v)->ids_ascending);

  ASSERT_TRUE(extend_graph(g, {5000, 5001}, {v[0], v[1]}).is_ok());
  EXPECT_TRUE(g.ids_ascending);
  ASSERT_TRUE(remove_graph_nodes(g, [](uint64_t id) { return id % 3 == 0; }) > 0);
  EXPECT_TRUE(g.ids_ascending);
  for (const bool ascending : {true, false}) {
    auto bytes = write_index_blob(kHnswGraphMagic, g);
    ASSERT_TRUE(bytes.is_ok());
    auto back = decode_hnsw_graph_blob(*bytes);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back->ids_ascending, ascending);
    ASSERT_TRUE(extend_graph(g, {1001}, {v[2]}).is_ok());  // below the last id (and held already)
    EXPECT_FALSE(g.ids_ascending);
  }
}

TEST(SearchGraphAdcTest, ScorerDrivesTheWalkAndNegativeInfinityStillExpands) {
  const auto vectors = testing::random_vectors(200, 8, 4);
  const NeighbourGraph g = must_build(vectors);
  const std::vector<float> q = testing::random_vectors(1, 8, 5)[0];
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", "40");
  // An exact scorer gives the same answer as the exact search.
  const core::CandidateSet exact = search_graph(g, q, 20);
  const core::CandidateSet adc =
      search_graph_adc(g, 20, [&](size_t node) { return simd::dot_f32(q, g.row(node)); });
  EXPECT_EQ(adc, exact);

  // A scorer that knows no node: every node scores -inf, the walk still
  // expands ef nodes in discovery order and lists them with that score.
  std::vector<size_t> asked;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  const core::CandidateSet none = search_graph_adc(g, 100, [&](size_t node) {
    asked.push_back(node);
    return neg_inf;
  });
  EXPECT_EQ(none.size(), 40u);
  for (float s : none.scores) EXPECT_EQ(s, neg_inf);
  EXPECT_EQ(none.ids[0], g.ids[g.entry]);
  EXPECT_EQ(std::set<size_t>(asked.begin(), asked.end()).size(), asked.size()) << "scored twice";
  for (size_t node : asked) EXPECT_LT(node, g.size());
}

TEST(SearchGraphAdcTest, ReentrantScorer) {
  // A scorer that itself searches the graph (on the same thread) must not
  // disturb the outer walk's visited marks.
  const auto vectors = testing::random_vectors(150, 6, 8);
  const NeighbourGraph g = must_build(vectors);
  const std::vector<float> q = testing::random_vectors(1, 6, 9)[0];
  const core::CandidateSet plain =
      search_graph_adc(g, 10, [&](size_t node) { return simd::dot_f32(q, g.row(node)); });
  const core::CandidateSet nested = search_graph_adc(g, 10, [&](size_t node) {
    EXPECT_FALSE(search_graph(g, g.row(node), 3).empty());
    return simd::dot_f32(q, g.row(node));
  });
  EXPECT_EQ(nested, plain);
}

TEST(SearchGraphTest, ConcurrentSearchesAgreeWithSequentialOnes) {
  // Each thread reuses its own search buffers; graphs of different sizes are
  // searched alternately so the buffers are resized and re-marked.
  const NeighbourGraph big = must_build(testing::random_vectors(600, 8, 41));
  const NeighbourGraph small = must_build(testing::random_vectors(50, 8, 42));
  const auto queries = testing::random_vectors(40, 8, 43);
  std::vector<core::CandidateSet> want;
  for (const auto& q : queries) {
    want.push_back(search_graph(big, q, 10));
    want.push_back(search_graph(small, q, 10));
  }
  std::vector<std::vector<core::CandidateSet>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        got[t].clear();
        for (const auto& q : queries) {
          got[t].push_back(search_graph(big, q, 10));
          got[t].push_back(search_graph(small, q, 10));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(SearchGraphTest, ConcurrentFirstSearchesMakeTheRecordsOnce) {
  // A fresh graph's first searches all ask for its rows' table at once: one
  // thread publishes it, the others wait and use the same table; then they
  // meet rows at once, and each record is made by one of them.
  const auto rows = testing::low_dim_vectors(2100, 70, 8, 0.02f, 44, 45);
  const auto queries = testing::low_dim_vectors(30, 70, 8, 0.02f, 44, 46);
  const NeighbourGraph fresh = must_build(rows);
  const NeighbourGraph reference = fresh;  // a copy carries no records
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", "24");
  const uint64_t made_before = row_record_work().made;
  std::vector<std::vector<core::CandidateSet>> got(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const auto& q : queries) got[t].push_back(search_graph(fresh, q, 10));
    });
  }
  for (auto& th : threads) th.join();
  const detail::RowCodes* codes = fresh.rows.codes(70);
  ASSERT_NE(codes, nullptr);
  EXPECT_TRUE(codes->usable);
  EXPECT_EQ(fresh.rows.codes(70), codes) << "later searches use the same table";
  // Each record was made once, whichever thread asked first: as many were
  // made as the table holds, each the record of its row.
  size_t held = 0;
  std::vector<uint8_t> want(codes->stride);
  for (size_t r = 0; r < codes->rows; ++r) {
    const uint8_t* record = codes->record(r);
    if (record == nullptr) continue;
    ++held;
    detail::encode_code_row(*codes, rows[r].data(), want.data());
    ASSERT_EQ(std::memcmp(record, want.data(), codes->stride - sizeof(uint32_t)), 0) << "row " << r;
  }
  EXPECT_EQ(row_record_work().made - made_before, held);
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::vector<Pair> want = ref_search(reference, queries[qi], 10, 24);
    for (const auto& g : got) {
      ASSERT_EQ(g[qi].size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) {
        EXPECT_EQ(g[qi].ids[r], reference.ids[want[r].node]);
        EXPECT_EQ(std::bit_cast<uint32_t>(g[qi].scores[r]), std::bit_cast<uint32_t>(want[r].score));
      }
    }
  }
}

// What walks cost in row records: a walk makes the records of the rows it
// meets that have none, not a record of every row, so the same walks again
// make none; an append, of one node or of a whole batch, costs the next walks
// no copy of the records made before, only those of rows they meet for the
// first time. Counted beside the literal walk, whose answers the walks keep
// throughout (with few records and with many).
TEST(SearchGraphsTest, WalksMakeTheRecordsOfTheRowsTheyMeetAndAppendsCopyNone) {
  const size_t dim = 48;
  const size_t first = 8192;
  const auto rows = testing::low_dim_vectors(first + 1 + kBuildBatchSize, dim, 8, 0.02f, 80, 81);
  const auto queries = testing::low_dim_vectors(4, dim, 8, 0.02f, 80, 82);
  const auto part = [&](size_t from, size_t to) {
    return std::vector<std::vector<float>>(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                           rows.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto ids = [](size_t from, size_t to) {
    std::vector<uint64_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(1000 + i);
    return out;
  };
  const size_t ef = 16;
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
  NeighbourGraph g = must_build(part(0, first));
  // Walks every query, checking each answer against the literal walk and
  // marking the rows the literal walks meet.
  std::vector<bool> met;
  const auto walk = [&] {
    for (const auto& q : queries) {
      const core::CandidateSet got = search_graph(g, q, 10);
      const std::vector<Pair> want = ref_search(g, q, 10, ef, {}, &met);
      ASSERT_EQ(got.size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) {
        EXPECT_EQ(got.ids[r], g.ids[want[r].node]);
        EXPECT_EQ(std::bit_cast<uint32_t>(got.scores[r]), std::bit_cast<uint32_t>(want[r].score));
      }
    }
  };
  // The rows with a record, and how many of them no literal walk met.
  const auto recorded = [&](size_t& unmet) {
    const detail::RowCodes* codes = g.rows.codes(dim);
    size_t held = 0;
    unmet = 0;
    for (size_t r = 0; r < codes->rows; ++r) {
      if (codes->record(r) == nullptr) continue;
      ++held;
      if (!met[r]) ++unmet;
    }
    return held;
  };
  struct Step {
    const char* name;
    size_t from;  // rows appended before the walks: [from, to)
    size_t to;
  };
  const Step steps[] = {{"fresh graph", first, first},
                        {"one node appended", first, first + 1},
                        {"a batch appended", first + 1, first + 1 + kBuildBatchSize}};
  size_t held_before = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.to > step.from) ASSERT_OK(extend_graph(g, ids(step.from, step.to), part(step.from, step.to)).status());
    met.assign(g.size(), false);
    const RowRecordWork before = row_record_work();
    walk();
    const RowRecordWork once = row_record_work();
    ASSERT_NE(g.rows.codes(dim), nullptr);
    EXPECT_TRUE(g.rows.codes(dim)->usable) << "the walks must bound these rows";
    size_t unmet = 0;
    const size_t held = recorded(unmet);
    EXPECT_EQ(once.made - before.made, held - held_before) << "each record made once, and kept";
    // A fresh table records the rows that judge its basis; a grown one, the
    // rows appended.
    const size_t judged = step.to == step.from ? detail::kVerdictRows : step.to - step.from;
    EXPECT_LE(unmet, held_before + judged) << "a record of a row no walk met";
    if (step.to == step.from) {
      EXPECT_GT(held, judged) << "the rows the walks meet";
    }
    const size_t rows_met = static_cast<size_t>(std::count(met.begin(), met.end(), true));
    EXPECT_LT(rows_met, g.size() / 4) << "the walks must leave most rows out";
    walk();
    EXPECT_EQ(row_record_work().made, once.made) << "the same walks again";
    EXPECT_EQ(row_record_work().copied, before.copied) << "no record is copied";
    held_before = held;
  }
}

// A block's record tables: a fresh block's first table holds the records of
// the rows that judge its basis only; a record is made when first asked
// for, the record of its row, and stays where it was made; a table for more
// rows (one appended, many across the end of a chunk, the block moved by a
// reallocation) holds every record made before in place, copies none, reads
// the rows where the block now holds them, makes the records of the rows
// appended and, besides those, only what is asked for.
TEST(RowCodesTest, TablesForMoreRowsShareTheRecordsMadeBefore) {
  const size_t dim = 16;
  const size_t first = detail::kRecordChunkRows - 3;
  const auto vectors = testing::low_dim_vectors(detail::kRecordChunkRows + 40, dim, 4, 0.01f, 70, 71);
  RowBlock block = testing::flat_rows(std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + first));
  const auto append = [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      block.insert(block.end(), vectors[r].begin(), vectors[r].end());
      block.resize(block.size() + row_stride(dim) - dim, 0.0f);
    }
  };
  const RowRecordWork start = row_record_work();
  const detail::RowCodes* codes = block.codes(dim);
  ASSERT_NE(codes, nullptr);
  ASSERT_GT(codes->k, 0u);
  EXPECT_TRUE(codes->usable);
  EXPECT_EQ(codes->rows, first);
  EXPECT_LE(row_record_work().made - start.made, detail::kVerdictRows) << "only the rows that judge the basis";
  EXPECT_EQ(codes->record(2), nullptr) << "a row nobody asked for has no record";

  std::map<size_t, const uint8_t*> made;  // row -> where its record was made
  // Whether `record` is row r's, then notes where it lies.
  const auto check = [&](size_t r, const uint8_t* record) {
    ASSERT_NE(record, nullptr) << "row " << r;
    std::vector<uint8_t> want(codes->stride);
    detail::encode_code_row(*codes, vectors[r].data(), want.data());
    EXPECT_EQ(std::memcmp(record, want.data(), codes->stride - sizeof(uint32_t)), 0) << "row " << r;
    EXPECT_EQ(codes->record(r), record) << "row " << r;
    made.emplace(r, record);
  };
  const auto ask = [&](size_t r) { check(r, codes->make_record(r)); };
  for (size_t r : {size_t{0}, size_t{1}, size_t{2}, first - 1}) ask(r);

  struct Step {
    const char* name;
    size_t rows;      // the block's rows after the change
    bool reallocate;  // the block moves, its rows unchanged
    std::vector<size_t> asked;
  };
  const std::vector<Step> steps = {
      {"one row appended", first + 1, false, {first}},
      {"rows appended across the end of a chunk", detail::kRecordChunkRows + 40, false,
       {first + 1, detail::kRecordChunkRows, detail::kRecordChunkRows + 39}},
      {"the block moved", detail::kRecordChunkRows + 40, true, {3, detail::kRecordChunkRows + 20}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t had = codes->rows;
    append(had, step.rows);
    if (step.reallocate) {
      const float* was = block.data();
      block.reserve(block.capacity() * 2);
      ASSERT_NE(block.data(), was);
    }
    const RowRecordWork before = row_record_work();
    const detail::RowCodes* grown = block.codes(dim);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, codes);
    EXPECT_EQ(grown->rows, step.rows);
    EXPECT_EQ(grown->block, block.data());
    EXPECT_EQ(grown->basis, codes->basis);
    codes = grown;
    for (const auto& [r, record] : made) EXPECT_EQ(codes->record(r), record) << "row " << r;
    for (size_t r = had; r < step.rows; ++r) check(r, codes->record(r));
    const RowRecordWork published = row_record_work();
    EXPECT_EQ(published.made - before.made, step.rows - had) << "the records of the rows appended, no other";
    for (size_t r : step.asked) {
      if (!made.contains(r)) {
        EXPECT_EQ(codes->record(r), nullptr) << "row " << r << " before it is asked for";
      }
    }
    for (size_t r : step.asked) ask(r);
    const RowRecordWork after = row_record_work();
    EXPECT_EQ(after.copied, before.copied);
    EXPECT_LE(after.made - published.made, step.asked.size());
  }
}

// ---- validation --------------------------------------------------------------

TEST(ValidateNeighbourGraphTest, BrokenInvariants) {
  const NeighbourGraph good = must_build(testing::random_vectors(20, 3, 1));
  struct Case {
    void (*damage)(NeighbourGraph&);
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](NeighbourGraph& g) { g.dim = 0; }, "graph dim must be > 0"},
      {[](NeighbourGraph& g) { g.ids.clear(); g.rows.clear(); g.neighbours.clear(); }, "graph has no nodes"},
      {[](NeighbourGraph& g) { g.ids.pop_back(); }, "graph ids, vectors and neighbours differ in length"},
      {[](NeighbourGraph& g) { g.neighbours.push_back({}); },
       "graph ids, vectors and neighbours differ in length"},
      {[](NeighbourGraph& g) { g.rows.push_back(1.0f); }, "graph vector length differs from dim"},
      {[](NeighbourGraph& g) { g.rows.resize(g.rows.size() - 3); }, "graph vector length differs from dim"},
      {[](NeighbourGraph& g) { g.rows.resize(g.rows.size() + 3); }, "graph vector length differs from dim"},
      {[](NeighbourGraph& g) { g.neighbours[3].push_back(20); }, "graph neighbour index out of range"},
      {[](NeighbourGraph& g) { g.entry = 20; }, "graph entry out of range"},
  };
  for (const Case& c : cases) {
    NeighbourGraph g = good;
    c.damage(g);
    EXPECT_ERROR_TEXT(validate_neighbour_graph(g), c.text);
  }
}

// ---- recall ------------------------------------------------------------------

// Recall@10 of the graph search at the default ef against exact dot-product
// search, on data shaped like the cases where a nearest-only graph fails.
// Floors sit well below the measured recall of this seeded data (printed).
TEST(SearchGraphRecallTest, RecallAt10AgainstExactSearch) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<float>> queries;
    double floor;
  };
  const std::vector<Case> cases = {
      {"random", testing::random_vectors(3000, 32, 101), testing::random_vectors(100, 32, 102), 0.85},
      // Tight clusters (the earlier build reached 0.02 here: each cluster an
      // island the walk from the entry never left).
      {"separated clusters", testing::clustered_vectors(3000, 32, 30, 0.35f, 103),
       testing::clustered_vectors(100, 32, 30, 0.35f, 104), 0.85},
      {"overlapping clusters", testing::clustered_vectors(3000, 32, 30, 1.0f, 103),
       testing::clustered_vectors(100, 32, 30, 1.0f, 104), 0.85},
      {"low intrinsic dimension", testing::low_dim_vectors(3000, 32, 6, 0.05f, 105, 106),
       testing::low_dim_vectors(100, 32, 6, 0.05f, 105, 107), 0.85},
  };
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
  for (const Case& c : cases) {
    const NeighbourGraph g = must_build(c.vectors);
    size_t hits = 0;
    for (const auto& q : c.queries) {
      std::vector<Pair> all;
      for (size_t i = 0; i < c.vectors.size(); ++i) all.push_back({i, simd::dot_f32(q, c.vectors[i])});
      ref_sort(all);
      std::set<uint64_t> truth;
      for (size_t r = 0; r < 10; ++r) truth.insert(g.ids[all[r].node]);
      const core::CandidateSet got = search_graph(g, q, 10);
      for (uint64_t id : got.ids) hits += truth.count(id);
    }
    const double recall = static_cast<double>(hits) / (10.0 * static_cast<double>(c.queries.size()));
    std::printf("recall@10 %s: %.3f\n", c.name, recall);
    EXPECT_GE(recall, c.floor) << c.name;
  }
}

// ---- walks through deleted nodes --------------------------------------------

// Every `1 / share`-th id of the graph, spread over it by a seeded shuffle:
// round(share x n) of them.
core::IdSet skipped_share(const NeighbourGraph& g, double share, uint64_t seed) {
  std::vector<uint64_t> ids = g.ids;
  std::mt19937_64 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  ids.resize(static_cast<size_t>(std::llround(share * static_cast<double>(ids.size()))));
  return core::IdSet(ids.begin(), ids.end());
}

// A walk with a skip set expands exactly the literal walk's nodes: skipped
// nodes lead it on without being listed or counted. An empty set is no set
// at all, bit for bit, and several walks side by side equal one by one.
TEST(SearchGraphSkipTest, MatchesTheLiteralWalkThroughSkippedNodes) {
  const NeighbourGraph g = must_build(testing::clustered_vectors(1500, 13, 15, 0.4f, 301));
  const NeighbourGraph ties = must_build(tie_heavy(400, 3, 302));
  const auto queries = testing::random_vectors(6, 13, 303);
  const auto tie_queries = tie_heavy(4, 3, 304);
  for (const double share : {0.0, 0.3, 0.9, 0.99, 1.0}) {
    const core::IdSet skip = skipped_share(g, share, 305);
    const core::IdSet skip_ties = skipped_share(ties, share, 306);
    for (size_t ef : {1, 10, 64, 300}) {
      ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::to_string(ef));
      for (size_t k : {1, 10, 100}) {
        SCOPED_TRACE("share " + std::to_string(share) + " ef " + std::to_string(ef) + " k " + std::to_string(k));
        auto check = [&](const NeighbourGraph& graph, const std::vector<float>& q, const core::IdSet& set) {
          const core::CandidateSet got = search_graph(graph, q, k, &set);
          const std::vector<Pair> want = ref_search(graph, q, k, ef, set);
          ASSERT_EQ(got.size(), want.size());
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(got.ids[r], graph.ids[want[r].node]) << "row " << r;
            ASSERT_EQ(std::bit_cast<uint32_t>(got.scores[r]), std::bit_cast<uint32_t>(want[r].score));
          }
          if (set.empty()) {
            ASSERT_EQ(got, search_graph(graph, q, k));
          }
          const NeighbourGraph* both[] = {&graph, &graph};
          const std::vector<core::CandidateSet> side_by_side = search_graphs(both, q, k, &set);
          ASSERT_EQ(side_by_side[0], got);
          ASSERT_EQ(side_by_side[1], got);
        };
        for (const auto& q : queries) check(g, q, skip);
        for (const auto& q : tie_queries) check(ties, q, skip_ties);
      }
    }
  }
}

// The ADC walk passes through skipped nodes the same way: scored exactly, it
// answers what the exact walk answers, and it never lists a skipped node.
TEST(SearchGraphSkipTest, AdcWalkPassesThroughSkippedNodes) {
  const NeighbourGraph g = must_build(testing::random_vectors(600, 8, 311));
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", "40");
  for (const double share : {0.0, 0.5, 0.95}) {
    const core::IdSet skip = skipped_share(g, share, 312);
    for (const auto& q : testing::random_vectors(5, 8, 313)) {
      const core::CandidateSet adc =
          search_graph_adc(g, 20, [&](size_t node) { return simd::dot_f32(q, g.row(node)); }, &skip);
      EXPECT_EQ(adc, search_graph(g, q, 20, &skip)) << share;
      EXPECT_EQ(adc.size(), 20u) << share;
      for (uint64_t id : adc.ids) EXPECT_FALSE(skip.contains(id)) << id;
    }
  }
}

// However many nodes are skipped, the walk lists min(k, ef, live) live nodes,
// and they are the best live nodes: recall@10 against an exact search of the
// live rows stays at least 0.95.
TEST(SearchGraphSkipTest, ListsTheBestLiveNodesAtAnyDeletedShare) {
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
  const auto vectors = testing::clustered_vectors(4000, 16, 20, 0.5f, 321);
  const auto queries = testing::clustered_vectors(40, 16, 20, 0.5f, 322);
  const NeighbourGraph g = must_build(vectors);
  for (const double share : {0.5, 0.95, 0.99, 0.999}) {
    const core::IdSet skip = skipped_share(g, share, 323);
    const size_t live = g.size() - skip.size();
    size_t hits = 0;
    size_t wanted = 0;
    for (const auto& q : queries) {
      std::vector<Pair> all;
      for (size_t i = 0; i < g.size(); ++i) {
        if (!skip.contains(g.ids[i])) all.push_back({i, simd::dot_f32(q, g.row(i))});
      }
      ref_sort(all);
      std::set<uint64_t> truth;
      for (size_t r = 0; r < std::min<size_t>(10, all.size()); ++r) truth.insert(g.ids[all[r].node]);
      const core::CandidateSet got = search_graph(g, q, 10, &skip);
      ASSERT_EQ(got.size(), std::min<size_t>(10, live)) << share;
      for (uint64_t id : got.ids) {
        ASSERT_FALSE(skip.contains(id)) << share << " " << id;
        hits += truth.count(id);
      }
      wanted += truth.size();
    }
    const double recall = static_cast<double>(hits) / static_cast<double>(wanted);
    std::printf("recall@10 with %.1f%% skipped: %.3f\n", share * 100.0, recall);
    EXPECT_GE(recall, 0.95) << share;
  }
}

// ---- node removal -------------------------------------------------------------

TEST(RemoveGraphNodesTest, SurvivorsStayReachableAndSearchesKeepTheirRecall) {
  ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
  const auto vectors = testing::clustered_vectors(2000, 16, 20, 0.5f, 211);
  const auto queries = testing::clustered_vectors(60, 16, 20, 0.5f, 212);
  for (const uint64_t every : {uint64_t{2}, uint64_t{7}}) {
    SCOPED_TRACE(every);
    NeighbourGraph g = must_build(vectors);
    const NeighbourGraph before = g;
    // Every `every`-th node goes, the entry among them when it is one.
    const auto drop = [&](uint64_t id) { return (id - 1000) % every == 0 || id == before.ids[before.entry]; };
    const size_t removed = remove_graph_nodes(g, drop);
    size_t expected = 0;
    std::vector<size_t> kept;
    for (size_t i = 0; i < before.size(); ++i) {
      if (drop(before.ids[i])) {
        ++expected;
      } else {
        kept.push_back(i);
      }
    }
    EXPECT_EQ(removed, expected);
    ASSERT_EQ(g.size(), kept.size());
    ASSERT_OK(validate_neighbour_graph(g));
    for (size_t r = 0; r < kept.size(); ++r) {
      EXPECT_EQ(g.ids[r], before.ids[kept[r]]);
      EXPECT_TRUE(std::ranges::equal(g.row(r), before.row(kept[r])));
      const auto& list = g.neighbours[r];
      EXPECT_EQ(std::set<size_t>(list.begin(), list.end()).size(), list.size()) << r;
      EXPECT_EQ(std::count(list.begin(), list.end(), r), 0) << r;
    }
    EXPECT_EQ(unreachable_count(g), 0u);
    size_t hits = 0;
    for (const auto& q : queries) {
      std::vector<Pair> all;
      for (size_t r = 0; r < kept.size(); ++r) all.push_back({r, simd::dot_f32(q, g.row(r))});
      ref_sort(all);
      std::set<uint64_t> truth;
      for (size_t r = 0; r < 10; ++r) truth.insert(g.ids[all[r].node]);
      const core::CandidateSet got = search_graph(g, q, 10);
      for (uint64_t id : got.ids) {
        EXPECT_FALSE(drop(id)) << id;
        hits += truth.count(id);
      }
    }
    EXPECT_GE(static_cast<double>(hits) / (10.0 * static_cast<double>(queries.size())), 0.85);
  }
}

TEST(RemoveGraphNodesTest, NothingOrEverythingRemoved) {
  NeighbourGraph g = must_build(testing::random_vectors(50, 4, 9));
  const NeighbourGraph before = g;
  EXPECT_EQ(remove_graph_nodes(g, [](uint64_t) { return false; }), 0u);
  EXPECT_EQ(g, before);
  EXPECT_EQ(remove_graph_nodes(g, [](uint64_t) { return true; }), 50u);
  EXPECT_EQ(g.size(), 0u);
  EXPECT_TRUE(g.neighbours.empty());
  EXPECT_TRUE(search_graph(g, testing::random_vectors(1, 4, 3)[0], 5).empty());
  NeighbourGraph empty;
  EXPECT_EQ(remove_graph_nodes(empty, [](uint64_t) { return true; }), 0u);
}

}  // namespace
}  // namespace quivra::vector
