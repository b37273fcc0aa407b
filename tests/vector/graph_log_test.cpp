// The logs of the dense snapshot files: a base file and the records of its
// log replay to exactly the graph (or matrix) whose changes were recorded;
// a torn or damaged tail, a log of another base and a malformed header are
// each told apart.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "common/test_util.h"
#include "vector/graph_log.h"
#include "vector/snapshot_files.h"
#include "vector_test_data.h"

namespace quivra::vector {
namespace {

using testing::random_vectors;

constexpr size_t kDim = 12;

NeighbourGraph graph_of(uint64_t first_id, size_t n, uint64_t seed) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(first_id + i);
  std::optional<NeighbourGraph> g = build_graph(std::move(ids), random_vectors(n, kDim, seed));
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

std::vector<uint64_t> hashes(const NeighbourGraph& g) {
  std::vector<uint64_t> out;
  for (const NeighbourList& list : g.neighbours) out.push_back(neighbour_list_hash(list));
  return out;
}

// The extension record that takes `before` (its list hashes) to `after`.
std::string extension(const std::vector<uint64_t>& before_hashes, const NeighbourGraph& after) {
  const std::vector<uint64_t> now = hashes(after);
  std::vector<uint32_t> changed;
  for (size_t i = 0; i < before_hashes.size(); ++i) {
    if (now[i] != before_hashes[i]) changed.push_back(static_cast<uint32_t>(i));
  }
  return graph_extension_record(after, before_hashes.size(), changed);
}

// A base file, its log, and the graph after each record.
struct Logged {
  std::string base;
  std::string log;
  std::vector<size_t> ends;            // log length after each record
  std::vector<NeighbourGraph> states;  // the graph after each record
};

// 60 nodes, then: 25 added, 7 removed, 40 added.
Logged logged_graph() {
  Logged out;
  NeighbourGraph g = graph_of(0, 60, 1);
  out.base = *write_index_blob(kHnswGraphMagic, g);
  out.log = log_header(kGraphLogMagic, log_base_of(out.base));
  std::vector<uint64_t> h = hashes(g);
  EXPECT_OK(extend_graph(g, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81,
                             82, 83, 84},
                         random_vectors(25, kDim, 2))
                .status());
  out.log += extension(h, g);
  out.ends.push_back(out.log.size());
  out.states.push_back(g);
  const std::vector<uint64_t> gone = {0, 5, 17, 40, 61, 70, 84};
  const std::unordered_set<uint64_t> drop(gone.begin(), gone.end());
  remove_graph_nodes(g, [&](uint64_t id) { return drop.count(id) != 0; });
  out.log += removal_record(gone);
  out.ends.push_back(out.log.size());
  out.states.push_back(g);
  h = hashes(g);
  std::vector<uint64_t> ids;
  for (uint64_t id = 100; id < 140; ++id) ids.push_back(id);
  EXPECT_OK(extend_graph(g, ids, random_vectors(40, kDim, 3)).status());
  out.log += extension(h, g);
  out.ends.push_back(out.log.size());
  out.states.push_back(g);
  return out;
}

TEST(GraphLogTest, BaseAndRecordsReplayToTheGraphRecorded) {
  const Logged l = logged_graph();
  ASSERT_OK_AND_ASSIGN(NeighbourGraph g, decode_hnsw_graph_blob(l.base));
  ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(l.log, log_base_of(l.base), g));
  EXPECT_TRUE(r.applies);
  EXPECT_FALSE(r.torn);
  EXPECT_EQ(r.records, 3u);
  EXPECT_EQ(r.valid_bytes, l.log.size());
  EXPECT_EQ(g, l.states.back());
  EXPECT_TRUE(g.ids_ascending);
  EXPECT_OK(validate_neighbour_graph(g));
  EXPECT_EQ(log_added_rows(l.log), 65u);

  // Decoded with room for the added nodes, the same graph.
  ASSERT_OK_AND_ASSIGN(NeighbourGraph roomy, decode_graph_blob_with_room(kHnswGraphMagic, l.base, 65));
  ASSERT_OK(replay_graph_log(l.log, log_base_of(l.base), roomy).status());
  EXPECT_EQ(roomy, l.states.back());
}

// A log cut anywhere keeps the records before the cut and reports the rest;
// a byte changed in a record stops the replay at that record.
TEST(GraphLogTest, ATornOrDamagedTailStopsTheReplayAtTheLastWholeRecord) {
  const Logged l = logged_graph();
  const LogBase base = log_base_of(l.base);
  for (size_t cut = kLogHeaderBytes; cut < l.log.size(); cut += 7) {
    ASSERT_OK_AND_ASSIGN(NeighbourGraph g, decode_hnsw_graph_blob(l.base));
    ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(l.log.substr(0, cut), base, g));
    size_t whole = 0;
    while (whole < l.ends.size() && l.ends[whole] <= cut) ++whole;
    ASSERT_EQ(r.records, whole) << cut;
    EXPECT_EQ(r.valid_bytes, whole == 0 ? kLogHeaderBytes : l.ends[whole - 1]) << cut;
    EXPECT_EQ(r.torn, r.valid_bytes < cut) << cut;
    if (whole > 0) {
      EXPECT_EQ(g, l.states[whole - 1]) << cut;
    }
    EXPECT_OK(validate_neighbour_graph(g));
  }
  for (size_t record = 0; record < l.ends.size(); ++record) {
    std::string damaged = l.log;
    const size_t start = record == 0 ? kLogHeaderBytes : l.ends[record - 1];
    damaged[start + (l.ends[record] - start) / 2] ^= 0x40;
    ASSERT_OK_AND_ASSIGN(NeighbourGraph g, decode_hnsw_graph_blob(l.base));
    ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(damaged, base, g));
    EXPECT_EQ(r.records, record);
    EXPECT_TRUE(r.torn);
    EXPECT_OK(validate_neighbour_graph(g));
  }
}

// The room made before a replay follows the bytes of the log, whatever a
// damaged frame says: a count or a length changed anywhere asks for no more
// rows than the log's bytes can hold, and the replay then keeps the records
// before the damage.
TEST(GraphLogTest, ADamagedFrameAsksForNoRoomBeyondTheLogsBytes) {
  const Logged l = logged_graph();
  const LogBase base = log_base_of(l.base);
  // Each added row takes at least its id and one float.
  const auto bound = [](const std::string& log) { return log.size() / 12; };
  std::vector<std::string> damaged;
  // The high byte of the first record's count of new nodes.
  damaged.push_back(l.log);
  damaged.back()[kLogHeaderBytes + 16 + 16 + 7] = 0x01;
  // Every byte of the frames and counts, and a seeded spread over the rest.
  uint64_t seed = 7;
  for (size_t at = kLogHeaderBytes; at < l.log.size(); ++at) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    if (at >= kLogHeaderBytes + 64 && (seed >> 60) != 0) continue;
    damaged.push_back(l.log);
    damaged.back()[at] = static_cast<char>(damaged.back()[at] ^ (1u << ((seed >> 33) % 8)));
  }
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string& log = damaged[i];
    ASSERT_LE(log_added_rows(log), bound(log)) << i;
    ASSERT_OK_AND_ASSIGN(NeighbourGraph g, decode_graph_blob_with_room(kHnswGraphMagic, l.base, log_added_rows(log)));
    ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(log, base, g));
    ASSERT_LT(r.records, l.ends.size()) << i;
    if (r.records > 0) {
      EXPECT_EQ(g, l.states[r.records - 1]) << i;
    }
    EXPECT_OK(validate_neighbour_graph(g));
  }
  // The matrix's log likewise.
  VectorMatrix m;
  m.dim = 3;
  m.ids = {0, 1};
  m.values = {1, 2, 3, 4, 5, 6};
  const std::string matrix_base = *write_index_blob(kVectorMatrixMagic, m);
  std::string log = log_header(kMatrixLogMagic, log_base_of(matrix_base)) +
                    matrix_extension_record(3, 2, std::vector<uint64_t>{5}, std::vector<float>{7, 8, 9});
  log[kLogHeaderBytes + 16 + 16 + 6] = 0x10;
  ASSERT_LE(log_added_rows(log), bound(log));
  ASSERT_OK_AND_ASSIGN(VectorMatrix got, decode_vector_matrix_blob_with_room(matrix_base, log_added_rows(log)));
  ASSERT_OK_AND_ASSIGN(LogReplay r, replay_matrix_log(log, log_base_of(matrix_base), got));
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(got, m);
}

TEST(GraphLogTest, ALogOfAnotherBaseOrWithABadHeader) {
  const Logged l = logged_graph();
  ASSERT_OK_AND_ASSIGN(const NeighbourGraph base_graph, decode_hnsw_graph_blob(l.base));
  // Another base (one byte of the base changed): not applied.
  std::string other = l.base;
  other[other.size() - 1] ^= 1;
  NeighbourGraph g = base_graph;
  ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(l.log, log_base_of(other), g));
  EXPECT_FALSE(r.applies);
  EXPECT_EQ(r.valid_bytes, 0u);
  EXPECT_EQ(g, base_graph);
  // A header never finished: not applied either.
  ASSERT_OK_AND_ASSIGN(r, replay_graph_log(l.log.substr(0, 20), log_base_of(l.base), g));
  EXPECT_FALSE(r.applies);
  // Another magic or version: errors.
  std::string bad = l.log;
  bad[0] = 'X';
  EXPECT_EQ(replay_graph_log(bad, log_base_of(l.base), g).message(), "invalid graph log magic");
  VectorMatrix matrix;
  EXPECT_EQ(replay_matrix_log(l.log, log_base_of(l.base), matrix).message(), "invalid vector log magic");
  bad = l.log;
  bad[4] = 2;
  EXPECT_EQ(replay_graph_log(bad, log_base_of(l.base), g).message(), "unsupported log version 2 (expected 1)");
  EXPECT_EQ(g, base_graph);
}

// A record that does not fit the graph it meets (another node count) stops
// the replay: the log then belongs to other files.
TEST(GraphLogTest, ARecordThatDoesNotFitStopsTheReplay) {
  const Logged l = logged_graph();
  // The base with one node fewer: the first record names 60 nodes before.
  NeighbourGraph smaller = graph_of(0, 59, 1);
  const std::string base = *write_index_blob(kHnswGraphMagic, smaller);
  std::string log = log_header(kGraphLogMagic, log_base_of(base)) + l.log.substr(kLogHeaderBytes);
  ASSERT_OK_AND_ASSIGN(LogReplay r, replay_graph_log(log, log_base_of(base), smaller));
  EXPECT_TRUE(r.applies);
  EXPECT_EQ(r.records, 0u);
  EXPECT_TRUE(r.torn);
  EXPECT_EQ(smaller, graph_of(0, 59, 1));
}

TEST(GraphLogTest, MatrixRecordsReplay) {
  VectorMatrix m;
  m.dim = 3;
  for (uint64_t id = 0; id < 5; ++id) {
    m.ids.push_back(id * 2);
    for (int d = 0; d < 3; ++d) m.values.push_back(static_cast<float>(id * 10 + d));
  }
  const std::string base = *write_index_blob(kVectorMatrixMagic, m);
  std::string log = log_header(kMatrixLogMagic, log_base_of(base));
  log += matrix_extension_record(3, 5, std::vector<uint64_t>{11, 13}, std::vector<float>{1, 2, 3, 4, 5, 6});
  log += removal_record(std::vector<uint64_t>{2, 11, 99});
  VectorMatrix expected;
  expected.dim = 3;
  expected.ids = {0, 4, 6, 8, 13};
  expected.values = {0, 1, 2, 20, 21, 22, 30, 31, 32, 40, 41, 42, 4, 5, 6};
  ASSERT_OK_AND_ASSIGN(VectorMatrix got, decode_vector_matrix_blob_with_room(base, log_added_rows(log)));
  ASSERT_OK_AND_ASSIGN(LogReplay r, replay_matrix_log(log, log_base_of(base), got));
  EXPECT_EQ(r.records, 2u);
  EXPECT_FALSE(r.torn);
  EXPECT_EQ(got, expected);
  // A record for another row count does not apply.
  std::string wrong = log_header(kMatrixLogMagic, log_base_of(base)) +
                      matrix_extension_record(3, 4, std::vector<uint64_t>{11}, std::vector<float>{1, 2, 3});
  ASSERT_OK_AND_ASSIGN(VectorMatrix same, decode_vector_matrix_blob(base));
  ASSERT_OK_AND_ASSIGN(r, replay_matrix_log(wrong, log_base_of(base), same));
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(same, m);
}

TEST(GraphLogTest, ListHashesTellListsApart) {
  const std::vector<uint32_t> a = {1, 2, 3};
  const std::vector<uint32_t> b = {1, 3, 2};
  const std::vector<uint32_t> c = {1, 2};
  const std::vector<uint32_t> none;
  EXPECT_EQ(neighbour_list_hash(a), neighbour_list_hash(std::vector<uint32_t>{1, 2, 3}));
  EXPECT_NE(neighbour_list_hash(a), neighbour_list_hash(b));
  EXPECT_NE(neighbour_list_hash(a), neighbour_list_hash(c));
  EXPECT_NE(neighbour_list_hash(none), neighbour_list_hash(std::vector<uint32_t>{0}));
}

}  // namespace
}  // namespace quivra::vector
