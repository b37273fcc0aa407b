// Dense routing: which structure answers, the fallbacks, the TurboQuant
// segment search with exact re-ranking, the per-partition searches; exact
// routes against a literal exact scan, approximate ones against a recall
// floor.
#include "runtime/dense_routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "runtime/dense_route.h"
#include "runtime_test_util.h"
#include "simd/kernel_table.h"
#include "vector/vector_matrix.h"
#include "vector/vector_test_data.h"

namespace quivra::runtime {
namespace {

using test_util::ScopedEnv;
using testing::CorpusMap;
using testing::deferred;
using testing::doc;
using testing::ids_of;
using testing::rows;
using testing::small_graph;
using testing::stored;

// A table "t" holding `vectors` under ids 0, 1, ... with no graph (the add is
// deferred), `partitions` partitions.
CorpusMap runtime_with(const std::vector<std::vector<float>>& vectors, uint32_t partitions = 1) {
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  for (size_t i = 0; i < vectors.size(); ++i) docs.push_back(doc("doc " + std::to_string(i), vectors[i]));
  corpus_add_documents(runtime.get("t"), std::move(docs), partitions, deferred());
  return runtime;
}

std::vector<float> vec(std::initializer_list<float> values) { return std::vector<float>(values); }

const TableCorpus& corpus_of(const CorpusMap& runtime) { return *runtime.find("t"); }

// The literal exact scan: documents in ascending id whose embedding has the
// query's length (and, when given, whose partition matches), dot products,
// stable sort by score descending, first k.
core::CandidateSet reference_scan(const TableCorpus& corpus, const std::vector<float>& q, size_t k,
                                  std::optional<uint32_t> partition = std::nullopt) {
  std::vector<std::pair<uint64_t, float>> all;
  for (const auto& [id, d] : corpus.documents) {
    if (!d.embedding || d.embedding->size() != q.size()) continue;
    if (partition && corpus_partition_of(corpus, id) != *partition) continue;
    all.emplace_back(id, simd::dot_f32(*d.embedding, q));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (all.size() > k) all.resize(k);
  return rows(all);
}

double recall_at(const core::CandidateSet& got, const core::CandidateSet& truth) {
  const std::set<uint64_t> t(truth.ids.begin(), truth.ids.end());
  size_t hits = 0;
  for (uint64_t id : got.ids) hits += t.count(id);
  return truth.empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(truth.size());
}

// Encodes the given documents of the corpus as one TurboQuant segment.
vector::TurboQuantSnapshot encode_segment(const TableCorpus& corpus, uint64_t first, uint64_t last, uint64_t seed,
                                  vector::TurboQuantMode mode = vector::TurboQuantMode::Mse) {
  std::vector<vector::IdVector> items;
  for (uint64_t id = first; id <= last; ++id) items.emplace_back(id, *stored(corpus, id).embedding);
  auto encoded = vector::turboquant_encode(items, mode, 4, seed, seed + 2);
  EXPECT_TRUE(encoded.is_ok()) << encoded.message();
  return std::move(encoded).value();
}

// ---- route selection -------------------------------------------------------

TEST(DenseRouteTest, ExactScanBelowThirtyTwoDocuments) {
  const CorpusMap runtime = runtime_with(vector::testing::random_vectors(31, 8, 11));
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 12)[0];
  const TableCorpus& corpus = corpus_of(runtime);
  EXPECT_EQ(corpus_dense_search(corpus, q, 5), reference_scan(corpus, q, 5));
  EXPECT_EQ(corpus_dense_search(corpus, q, 100), reference_scan(corpus, q, 100));
  EXPECT_TRUE(corpus_dense_search(corpus, q, 0).empty());
}

TEST(DenseRouteTest, ExactScanByHand) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"),
                       {doc("a", std::vector<float>{1, 0, 0, 0}), doc("b", std::vector<float>{0, 2, 0}),
                        doc("c", std::vector<float>{1, 1, 1}), doc("d"), doc("e", std::vector<float>{0, 2, 0}),
                        doc("f", std::vector<float>{-1, 0, 0})},
                       1, IngestFlushOptions{});
  const TableCorpus& corpus = corpus_of(runtime);
  // Only the length-3 embeddings are scored; 1 and 4 tie and keep id order.
  EXPECT_EQ(corpus_dense_search(corpus, vec({0.5f, 1.0f, 0.0f}), 10),
            rows({{1, 2.0f}, {4, 2.0f}, {2, 1.5f}, {5, -0.5f}}));
  EXPECT_EQ(corpus_dense_search(corpus, vec({0.5f, 1.0f, 0.0f}), 2), rows({{1, 2.0f}, {4, 2.0f}}));
  EXPECT_EQ(corpus_dense_search(corpus, vec({1, 0, 0, 0}), 10), rows({{0, 1.0f}}));
  EXPECT_TRUE(corpus_dense_search(corpus, vec({1, 0}), 10).empty());
}

TEST(DenseRouteTest, MainGraphFromThirtyTwoNodes) {
  CorpusMap runtime = runtime_with(vector::testing::random_vectors(31, 2, 13));
  const std::vector<float> q = {1.0f, 0.5f};
  corpus_install_main_graph(runtime.get("t"), small_graph(32));  // ids 1000 .. 1031
  const TableCorpus& corpus = corpus_of(runtime);
  EXPECT_EQ(corpus_dense_search(corpus, q, 5), vector::search_graph(*corpus.hnsw_graph, q, 5));
  for (uint64_t id : corpus_dense_search(corpus, q, 5).ids) EXPECT_GE(id, 1000u);
  EXPECT_EQ(search_table_dense(runtime.find("t"), q, 5), vector::search_graph(*corpus.hnsw_graph, q, 5));
  // A query of another length than the graph's gives nothing (no fallback).
  EXPECT_TRUE(corpus_dense_search(corpus, vec({1.0f, 0.5f, 0.0f}), 5).empty());
  EXPECT_TRUE(search_table_dense(runtime.find("unknown"), q, 5).empty());
}

TEST(DenseRouteTest, PartitionGraphsMergeByScore) {
  CorpusMap runtime = runtime_with(vector::testing::random_vectors(10, 2, 14), 2);
  // Graphs with ids outside the corpus show which structure answered.
  corpus_install_partition_graph(runtime.get("t"), 1, small_graph(8, 3000));
  corpus_install_partition_graph(runtime.get("t"), 0, small_graph(9, 2000));
  const TableCorpus& corpus = corpus_of(runtime);
  const std::vector<float> q = {1.0f, 0.25f};
  // Each graph is small enough to be searched exhaustively, so the route is
  // the exact merge of both graphs' nodes: partition 0 first among equal
  // scores.
  std::vector<std::pair<uint64_t, float>> all;
  for (const auto& [p, g] : corpus.partition_graphs) {
    for (size_t i = 0; i < g.size(); ++i) all.emplace_back(g.ids[i], simd::dot_f32(g.row(i), q));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  all.resize(6);
  EXPECT_EQ(corpus_dense_search(corpus, q, 6), rows(all));
}

TEST(DenseRouteTest, TurboQuantSegmentsNeedAMainGraph) {
  CorpusMap runtime = runtime_with(vector::testing::random_vectors(20, 8, 15));
  const TableCorpus& corpus = corpus_of(runtime);
  corpus_install_turboquant_segments(runtime.get("t"), {encode_segment(corpus, 0, 19, 3)});
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 16)[0];
  EXPECT_EQ(corpus_dense_search(corpus, q, 5), reference_scan(corpus, q, 5));
  // With partition graphs (and still no main graph) those answer.
  corpus_rebuild_partition_graphs(runtime.get("t"), 1);
  ASSERT_TRUE(corpus_has_partition_graphs(runtime.find("t")));
  EXPECT_EQ(corpus_dense_search(corpus, q, 5), vector::search_graph(corpus.partition_graphs.at(0), q, 5));
}

TEST(DenseRouteTest, DiskannRouteFallsBackBelowThirtyTwoNodes) {
  CorpusMap runtime = runtime_with(vector::testing::random_vectors(20, 4, 17));
  corpus_rebuild_diskann_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  ASSERT_EQ(corpus_diskann_graph(corpus)->size(), 20u);
  const std::vector<float> q = vector::testing::random_vectors(1, 4, 18)[0];
  EXPECT_EQ(search_table_diskann(runtime.find("t"), q, 7), reference_scan(corpus, q, 7));

  const vector::NeighbourGraph marker = small_graph(32, 5000);
  std::vector<float> q2 = {0.3f, 1.0f};
  corpus_install_diskann_graph(runtime.get("t"), marker);
  EXPECT_EQ(search_table_diskann(runtime.find("t"), q2, 4), vector::search_graph(marker, q2, 4));
  EXPECT_TRUE(search_table_diskann(runtime.find("unknown"), q2, 4).empty());
}

// ---- TurboQuant route --------------------------------------------------------

TEST(TurboQuantRouteTest, RerankFactorFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    uint64_t expected;
  };
  const Case cases[] = {{std::nullopt, 4}, {"", 4},   {"letters", 4}, {"-2", 4},
                        {"0", 1},          {"+3", 3}, {"3 ", 4},      {"1000000", 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUIVRA_TQ_RERANK_FACTOR", c.value);
    EXPECT_EQ(tq_rerank_factor_from_env(), c.expected);
  }
}

TEST(TurboQuantRouteTest, ExhaustiveWalkWithRerankEqualsExactScan) {
  // Every node expanded (ef >= n) and every hit re-scored (factor x k >= n):
  // the route is then exact, whatever the estimates.
  const auto vectors = vector::testing::random_vectors(60, 16, 19);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  ASSERT_EQ(vector::testing::unreachable_nodes(*corpus.hnsw_graph), 0u);
  // Two segments that overlap on 20 .. 39: those ids get one exact score each
  // and are listed once.
  corpus_install_turboquant_segments(runtime.get("t"), {encode_segment(corpus, 0, 39, 5),
                                                        encode_segment(corpus, 20, 59, 9, vector::TurboQuantMode::Ip)});
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", "100");
  ScopedEnv factor("QUIVRA_TQ_RERANK_FACTOR", "100");
  for (uint64_t seed : {20, 21, 22}) {
    const std::vector<float> q = vector::testing::random_vectors(1, 16, seed)[0];
    EXPECT_EQ(corpus_dense_search(corpus, q, 10), reference_scan(corpus, q, 10));
    EXPECT_EQ(corpus_dense_search(corpus, q, 60), reference_scan(corpus, q, 60));
  }
}

TEST(TurboQuantRouteTest, RerankedScoresAreExactDotProducts) {
  const auto vectors = vector::testing::random_vectors(64, 16, 23);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  corpus_install_turboquant_segments(runtime.get("t"), {encode_segment(corpus, 0, 63, 7)});
  ScopedEnv factor("QUIVRA_TQ_RERANK_FACTOR", "1");
  const std::vector<float> q = vector::testing::random_vectors(1, 16, 24)[0];
  const core::CandidateSet got = corpus_dense_search(corpus, q, 8);
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got.scores[i], simd::dot_f32(*stored(corpus, got.ids[i]).embedding, q)) << i;
    if (i > 0) {
      EXPECT_GE(got.scores[i - 1], got.scores[i]);
    }
  }
}

TEST(TurboQuantRouteTest, SegmentSearchWithoutRerankKeepsEstimates) {
  const auto vectors = vector::testing::random_vectors(40, 8, 25);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  // The segment lacks ids 30 .. 39: their nodes score negative infinity.
  const vector::TurboQuantSnapshot segment = encode_segment(corpus, 0, 29, 11);
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 26)[0];
  const vector::TurboQuantQuery prepared = vector::prepare_turboquant_query(segment, q);
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", "64");

  const core::CandidateSet got = search_turboquant_segment(*corpus.hnsw_graph, segment, nullptr, q, 40, 1);
  ASSERT_EQ(got.size(), 40u);  // every node expanded
  for (size_t i = 0; i < got.size(); ++i) {
    const uint64_t id = got.ids[i];
    const float expected = id < 30 ? vector::turboquant_score_row(segment, prepared, id) : -INFINITY;
    EXPECT_EQ(got.scores[i], expected) << id;
  }
  // The ten nodes the segment lacks come last.
  for (size_t i = 30; i < 40; ++i) EXPECT_GE(got.ids[i], 30u);

  // k bounds the answer, ef bounds the walk, and k = 0 gives nothing.
  EXPECT_EQ(search_turboquant_segment(*corpus.hnsw_graph, segment, nullptr, q, 5, 4).size(), 5u);
  {
    ScopedEnv small_ef("QUIVRA_HNSW_EF_SEARCH", "3");
    EXPECT_EQ(search_turboquant_segment(*corpus.hnsw_graph, segment, nullptr, q, 10, 4).size(), 3u);
  }
  EXPECT_TRUE(search_turboquant_segment(*corpus.hnsw_graph, segment, nullptr, q, 0, 4).empty());
  EXPECT_TRUE(search_turboquant_segment(vector::NeighbourGraph{}, segment, nullptr, q, 5, 4).empty());
}

TEST(TurboQuantRouteTest, CorpusViewFindsTheEmbeddingsOfTheTableDimension) {
  const auto vectors = vector::testing::random_vectors(50, 12, 27);
  CorpusMap runtime = runtime_with(vectors);
  // A document whose embedding has another length is left out.
  corpus_upsert_document(runtime.get("t"), 50, doc("short", std::vector<float>{1.0f}), 1);
  const TableCorpus& corpus = corpus_of(runtime);
  const RerankRows view = RerankRows::view_corpus(corpus);
  EXPECT_EQ(view.dim(), 12u);
  EXPECT_EQ(view.find(50), nullptr);
  EXPECT_EQ(view.find(99), nullptr);
  ASSERT_NE(view.find(7), nullptr);
  EXPECT_EQ(std::vector<float>(view.find(7), view.find(7) + 12), vectors[7]);
}

TEST(TurboQuantRouteTest, OneWalkScoresEachNodeByItsFirstSegment) {
  // Segments A (ids 0 .. 39) and B (20 .. 59) overlap; ids 60 .. 69 are in
  // neither. With every node expanded, each id comes back once: 0 .. 39 with
  // A's estimate, 40 .. 59 with B's, the rest with negative infinity.
  const auto vectors = vector::testing::random_vectors(70, 8, 36);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  const std::vector<vector::TurboQuantSnapshot> segments = {encode_segment(corpus, 0, 39, 5),
                                                            encode_segment(corpus, 20, 59, 9)};
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 37)[0];
  const vector::TurboQuantQuery pa = vector::prepare_turboquant_query(segments[0], q);
  const vector::TurboQuantQuery pb = vector::prepare_turboquant_query(segments[1], q);
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", "100");
  size_t held = 0;
  const core::CandidateSet got =
      search_turboquant_segments(*corpus.hnsw_graph, segments, nullptr, q, 100, 1, /*scan_below=*/0, &held);
  ASSERT_EQ(got.size(), 70u);
  EXPECT_EQ(held, 60u);
  EXPECT_EQ(std::set<uint64_t>(got.ids.begin(), got.ids.end()).size(), 70u);
  for (size_t i = 0; i < got.size(); ++i) {
    const uint64_t id = got.ids[i];
    const float want = id < 40   ? vector::turboquant_score_row(segments[0], pa, id)
                       : id < 60 ? vector::turboquant_score_row(segments[1], pb, id - 20)
                                 : -INFINITY;
    EXPECT_EQ(got.scores[i], want) << id;
    if (i > 0) {
      EXPECT_GE(got.scores[i - 1], got.scores[i]);
    }
  }
  // Segments that hold none of the graph's ids give nothing to the route,
  // which then answers from the main graph.
  std::vector<vector::IdVector> strangers;
  for (uint64_t id = 500; id < 540; ++id) strangers.emplace_back(id, vectors[id - 500]);
  ASSERT_OK_AND_ASSIGN(vector::TurboQuantSnapshot far,
                       vector::turboquant_encode(strangers, vector::TurboQuantMode::Mse, 4, 1, 2));
  EXPECT_EQ(far.rows(), 40u);
  held = 1;
  search_turboquant_segments(*corpus.hnsw_graph, std::span(&far, 1), nullptr, q, 10, 4, 0, &held);
  EXPECT_EQ(held, 0u);
}

TEST(TurboQuantRouteTest, SmallSegmentsAreScannedExactly) {
  // Segments under the scan threshold are listed whole with exact scores, so
  // even a walk of breadth 2 finds the exact answer.
  const auto vectors = vector::testing::random_vectors(90, 8, 38);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  corpus_install_turboquant_segments(runtime.get("t"),
                                     {encode_segment(corpus, 0, 49, 3), encode_segment(corpus, 30, 89, 7)});
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", "2");
  for (uint64_t seed : {39, 40}) {
    const std::vector<float> q = vector::testing::random_vectors(1, 8, seed)[0];
    EXPECT_EQ(corpus_dense_search(corpus, q, 10), reference_scan(corpus, q, 10));
    EXPECT_EQ(corpus_dense_search(corpus, q, 90), reference_scan(corpus, q, 90));
  }

  // A scanned segment beside a walked one: every document of the scanned
  // one is listed exactly, the walk adds its ef hits.
  const RerankRows rerank = RerankRows::view_corpus(corpus);
  const std::vector<vector::TurboQuantSnapshot> mixed = {encode_segment(corpus, 0, 29, 3),
                                                         encode_segment(corpus, 30, 89, 7)};
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 41)[0];
  const core::CandidateSet got =
      search_turboquant_segments(*corpus.hnsw_graph, mixed, &rerank, q, 100, 4, /*scan_below=*/40);
  EXPECT_LE(got.size(), 32u);
  std::map<uint64_t, float> listed;
  for (size_t i = 0; i < got.size(); ++i) listed[got.ids[i]] = got.scores[i];
  for (uint64_t id = 0; id < 30; ++id) {
    ASSERT_TRUE(listed.count(id)) << id;
    EXPECT_EQ(listed[id], simd::dot_f32(*stored(corpus, id).embedding, q)) << id;
  }
}

TEST(TurboQuantRouteTest, LargeScannedSegmentsMatchRowByRowScoring) {
  // Scanned segments large enough to be scored through the many-rows paths,
  // checked against row-by-row scoring: exact dot products for documents the
  // corpus holds, the segment's estimate for ids it does not (1000 and up),
  // each id listed once by its first segment at its last row there.
  const auto vectors = vector::testing::random_vectors(200, 16, 42);
  const auto strangers = vector::testing::random_vectors(150, 16, 43);
  CorpusMap runtime = runtime_with(vectors);
  corpus_rebuild_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime);
  const auto items = [&](uint64_t first, uint64_t last, uint64_t first_stranger, uint64_t last_stranger) {
    std::vector<vector::IdVector> out;
    for (uint64_t id = first; id <= last; ++id) out.emplace_back(id, vectors[id]);
    for (uint64_t id = first_stranger; id <= last_stranger; ++id) out.emplace_back(id, strangers[id - 1000]);
    return out;
  };
  std::vector<vector::IdVector> a = items(0, 149, 1000, 1099);
  a.emplace_back(5, strangers[0]);  // id 5 again: its last row counts
  const std::vector<vector::TurboQuantSnapshot> segments = {
      vector::turboquant_encode(a, vector::TurboQuantMode::Mse, 4, 3, 5).value(),
      vector::turboquant_encode(items(100, 199, 1050, 1149), vector::TurboQuantMode::Ip, 4, 7, 9).value()};
  const RerankRows rerank = RerankRows::view_corpus(corpus);

  for (uint64_t seed : {44, 45}) {
    const std::vector<float> q = vector::testing::random_vectors(1, 16, seed)[0];
    std::vector<std::pair<uint64_t, float>> listed;
    for (size_t s = 0; s < segments.size(); ++s) {
      const vector::TurboQuantSnapshot& seg = segments[s];
      const vector::TurboQuantQuery prepared = vector::prepare_turboquant_query(seg, q);
      for (size_t row = 0; row < seg.rows(); ++row) {
        const uint64_t id = seg.ids[row];
        const bool earlier = s > 0 && std::count(segments[0].ids.begin(), segments[0].ids.end(), id) > 0;
        const bool later_row = std::find(seg.ids.begin() + row + 1, seg.ids.end(), id) != seg.ids.end();
        if (earlier || later_row) continue;
        const float* exact = rerank.find(id);
        listed.emplace_back(id, exact != nullptr ? simd::dot_f32(q, std::span<const float>(exact, 16))
                                                 : vector::turboquant_score_row(seg, prepared, row));
      }
    }
    std::stable_sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    for (const size_t k : {size_t{10}, size_t{1000}}) {
      std::vector<std::pair<uint64_t, float>> want(listed.begin(), listed.begin() + std::min(k, listed.size()));
      size_t held = 0;
      EXPECT_EQ(search_turboquant_segments(*corpus.hnsw_graph, segments, &rerank, q, k, 4, /*scan_below=*/1000, &held),
                rows(want))
          << "k=" << k;
      EXPECT_EQ(held, listed.size());
    }
  }
}

TEST(TurboQuantRouteTest, WithoutVectorDimTheFirstSegmentsEstimatesStand) {
  // Documents without embeddings: no vector_dim, so no re-ranking. The main
  // graph and the segments are installed as loaded; both segments hold every
  // id, so the first one's estimates stand, once per id.
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  for (int i = 0; i < 40; ++i) docs.push_back(doc("text"));
  corpus_add_documents(runtime.get("t"), std::move(docs), 1, IngestFlushOptions{});
  const auto vectors = vector::testing::random_vectors(40, 8, 31);
  std::vector<uint64_t> ids;
  std::vector<vector::IdVector> items;
  for (uint64_t i = 0; i < 40; ++i) {
    ids.push_back(i);
    items.emplace_back(i, vectors[i]);
  }
  corpus_install_main_graph(runtime.get("t"), *vector::build_graph(ids, vectors));
  ASSERT_OK_AND_ASSIGN(vector::TurboQuantSnapshot a, vector::turboquant_encode(items, vector::TurboQuantMode::Mse, 2, 3, 5));
  ASSERT_OK_AND_ASSIGN(vector::TurboQuantSnapshot b, vector::turboquant_encode(items, vector::TurboQuantMode::Mse, 2, 7, 9));
  corpus_install_turboquant_segments(runtime.get("t"), {a, b});
  const TableCorpus& corpus = corpus_of(runtime);
  ScopedEnv factor("QUIVRA_TQ_RERANK_FACTOR", "1");
  const std::vector<float> q = vector::testing::random_vectors(1, 8, 32)[0];
  const vector::TurboQuantQuery pa = vector::prepare_turboquant_query(a, q);
  for (const char* breadth : {"2", "64"}) {  // small segments: the breadth does not matter
    ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", breadth);
    const core::CandidateSet got = corpus_dense_search(corpus, q, 80);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(std::set<uint64_t>(got.ids.begin(), got.ids.end()).size(), 40u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got.scores[i], vector::turboquant_score_row(a, pa, got.ids[i]));
      if (i > 0) {
        EXPECT_GE(got.scores[i - 1], got.scores[i]);
      }
    }
  }
}

// ---- per-partition searches ------------------------------------------------

TEST(PartitionSearchTest, Bm25KeepsOnlyThePartitionInBm25Order) {
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  // Document i holds "fox" i + 1 times in a text of fixed length 12, so BM25
  // ranks higher ids first.
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int j = 0; j < 12; ++j) text += j <= i ? "fox " : "dog ";
    docs.push_back(doc(text));
  }
  corpus_add_documents(runtime.get("t"), std::move(docs), 4, IngestFlushOptions{});
  EXPECT_EQ(ids_of(search_partition_bm25(runtime.find("t"), 1, "fox", TierBudget{10, 0, 0})),
            (std::vector<uint64_t>{9, 5, 1}));
  EXPECT_EQ(ids_of(search_partition_bm25(runtime.find("t"), 1, "fox", TierBudget{2, 0, 0})),
            (std::vector<uint64_t>{9, 5}));
  EXPECT_EQ(ids_of(search_partition_bm25(runtime.find("t"), 3, "fox", TierBudget{10, 0, 0})),
            (std::vector<uint64_t>{11, 7, 3}));
  EXPECT_TRUE(search_partition_bm25(runtime.find("t"), 7, "fox", TierBudget{10, 0, 0}).empty());
  EXPECT_TRUE(search_partition_bm25(runtime.find("unknown"), 1, "fox", TierBudget{10, 0, 0}).empty());
  // The scores are the whole-table BM25 scores.
  const core::CandidateSet all = sparse::bm25_search(corpus_of(runtime).bm25, "fox", 12, 1.2f, 0.75f);
  EXPECT_EQ(search_partition_bm25(runtime.find("t"), 1, "fox", TierBudget{1, 0, 0}), rows({{9, all.scores[2]}}));
}

TEST(PartitionSearchTest, DenseUsesThePartitionGraphOrScansThePartition) {
  const auto vectors = vector::testing::random_vectors(40, 6, 33);
  CorpusMap runtime = runtime_with(vectors, 4);
  const std::vector<float> q = vector::testing::random_vectors(1, 6, 34)[0];
  const TableCorpus& corpus = corpus_of(runtime);
  // No graphs: each partition is scanned exactly.
  for (uint32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(search_partition_dense(runtime.find("t"), p, q, 4), reference_scan(corpus, q, 4, p)) << p;
  }
  EXPECT_TRUE(search_partition_dense(runtime.find("t"), 9, q, 4).empty());
  EXPECT_TRUE(search_partition_dense(runtime.find("unknown"), 0, q, 4).empty());
  // A graph for partition 2 (ids outside the corpus) answers for it alone.
  const vector::NeighbourGraph marker = *vector::build_graph({7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007},
                                             vector::testing::random_vectors(8, 6, 35));
  corpus_install_partition_graph(runtime.get("t"), 2, marker);
  EXPECT_EQ(search_partition_dense(runtime.find("t"), 2, q, 3), vector::search_graph(marker, q, 3));
  EXPECT_EQ(search_partition_dense(runtime.find("t"), 1, q, 3), reference_scan(corpus, q, 3, 1));
  // All partitions at once answer as each one alone: partition 2 by its
  // graph, the others by scans, a count past the partitions with empty sets.
  for (const size_t k : {size_t{0}, size_t{3}, size_t{50}}) {
    const std::vector<core::CandidateSet> all = search_partitions_dense(runtime.find("t"), 6, q, k);
    ASSERT_EQ(all.size(), 6u);
    for (uint32_t p = 0; p < 6; ++p) EXPECT_EQ(all[p], search_partition_dense(runtime.find("t"), p, q, k)) << p;
  }
  EXPECT_EQ(search_partitions_dense(runtime.find("unknown"), 2, q, 3), std::vector<core::CandidateSet>(2));
}

TEST(PartitionSearchTest, DenseWalksOfAllPartitionsSideBySideEqualOneByOne) {
  const auto vectors = vector::testing::clustered_vectors(900, 24, 9, 0.4f, 41);
  CorpusMap runtime = runtime_with(vectors, 4);
  for (uint32_t p = 0; p < 4; ++p) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> part;
    for (size_t i = p; i < vectors.size(); i += 4 + p) {  // graphs of different sizes
      ids.push_back(10000 * (p + 1) + i);
      part.push_back(vectors[i]);
    }
    corpus_install_partition_graph(runtime.get("t"), p, *vector::build_graph(std::move(ids), std::move(part)));
  }
  for (const auto& q : vector::testing::random_vectors(8, 24, 42)) {
    const std::vector<core::CandidateSet> all = search_partitions_dense(runtime.find("t"), 4, q, 20);
    for (uint32_t p = 0; p < 4; ++p) {
      const core::CandidateSet one = search_partition_dense(runtime.find("t"), p, q, 20);
      ASSERT_EQ(all[p].ids, one.ids) << p;
      for (size_t r = 0; r < one.size(); ++r) {
        ASSERT_EQ(std::bit_cast<uint32_t>(all[p].scores[r]), std::bit_cast<uint32_t>(one.scores[r])) << p;
      }
    }
  }
}

// ---- deleted documents ------------------------------------------------------

// A seeded round(share x n) of the ids 0 .. n - 1.
DeletedIds deleted_share(size_t n, double share, uint64_t seed) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  std::mt19937_64 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  ids.resize(static_cast<size_t>(std::llround(share * static_cast<double>(n))));
  return std::make_shared<const core::IdSet>(ids.begin(), ids.end());
}

// A table whose documents are mostly deleted and not yet purged: every dense
// route lists the k best live documents. Each answer holds min(k, live)
// rows, none deleted, with recall@10 against an exact scan of the live rows
// of at least 0.95, or, where the route's own walk finds less with nothing
// deleted (0.947 for one walk over these 4,000 rows), no less than that
// less 0.01: at 10% deleted the graphs are walked through the deleted nodes,
// at 50%, 95%, 99% and 99.9% a scan of the live rows is the cheaper wherever
// a graph is that empty. The route each one reports is the one it took, with
// the live rows it scanned. An empty set is no set at all.
TEST(DeletedDocumentsTest, EveryRouteListsTheBestLiveDocuments) {
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
  ScopedEnv factor("QUIVRA_TQ_RERANK_FACTOR", std::nullopt);
  const size_t n = 4000;
  const size_t dim = 16;
  const size_t k = 10;
  const auto vectors = vector::testing::clustered_vectors(n, dim, 20, 0.5f, 601);
  const auto queries = vector::testing::clustered_vectors(30, dim, 20, 0.5f, 602);

  CorpusMap main_rt = runtime_with(vectors);
  corpus_rebuild_main_graph(main_rt.get("t"));
  CorpusMap diskann_rt = runtime_with(vectors);
  corpus_rebuild_diskann_graph(diskann_rt.get("t"));
  CorpusMap tq_rt = runtime_with(vectors);
  corpus_rebuild_main_graph(tq_rt.get("t"));
  corpus_install_turboquant_segments(tq_rt.get("t"), {encode_segment(corpus_of(tq_rt), 0, 1999, 61),
                                                      encode_segment(corpus_of(tq_rt), 2000, n - 1, 63)});
  CorpusMap four_rt = runtime_with(vectors, 4);
  corpus_rebuild_partition_graphs(four_rt.get("t"), 4);
  CorpusMap one_rt = runtime_with(vectors, 1);
  corpus_rebuild_partition_graphs(one_rt.get("t"), 1);
  const CorpusMap scan_rt = runtime_with(vectors);

  using Search = std::function<core::CandidateSet(const TableCorpus&, const std::vector<float>&, const DeletedIds&)>;
  using Route = std::function<DenseRoute(const TableCorpus&, const DeletedIds&)>;
  const Search dense = [&](const TableCorpus& c, const std::vector<float>& q, const DeletedIds& d) {
    return corpus_dense_search(c, q, k, d);
  };
  const Route dense_route = [&](const TableCorpus& c, const DeletedIds& d) {
    return corpus_dense_route(&c, false, dim, d);
  };
  // The partition stage: every partition's answer, merged by score.
  auto stage = [&](const TableCorpus& c, const std::vector<float>& q, const DeletedIds& d) {
    std::vector<std::pair<uint64_t, float>> all;
    for (const core::CandidateSet& found : search_partitions_dense(&c, corpus_dense_partitions(c), q, k, d)) {
      for (size_t i = 0; i < found.size(); ++i) all.emplace_back(found.ids[i], found.scores[i]);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (all.size() > k) all.resize(k);
    return rows(all);
  };
  // The same partitions searched one at a time, as the parallel stage does.
  auto stage_one_by_one = [&](const TableCorpus& c, const std::vector<float>& q, const DeletedIds& d) {
    std::vector<std::pair<uint64_t, float>> all;
    for (uint32_t p = 0; p < corpus_dense_partitions(c); ++p) {
      const core::CandidateSet found = search_partition_dense(&c, p, q, k, d);
      for (size_t i = 0; i < found.size(); ++i) all.emplace_back(found.ids[i], found.scores[i]);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (all.size() > k) all.resize(k);
    return rows(all);
  };
  const Route stage_route = [&](const TableCorpus& c, const DeletedIds& d) {
    return partition_stage_route(&c, dim, d);
  };

  struct Case {
    const char* name;
    const CorpusMap* runtime;
    Search search;
    Route route;
    DenseRoute whole;     // the route with nothing deleted, and while it walks through deleted nodes
    double scanned_from;  // the least share of the list at which it scans the live rows instead
    DenseRouteKind scan;  // the route's kind then (its scanned rows: the live rows)
  };
  const Case cases[] = {
      {"main graph", &main_rt, dense, dense_route, {DenseRouteKind::MainGraph, 1, 0}, 0.5, DenseRouteKind::ExactScan},
      {"diskann graph", &diskann_rt,
       [&](const TableCorpus& c, const std::vector<float>& q, const DeletedIds& d) {
         return search_table_diskann(&c, q, k, d);
       },
       [&](const TableCorpus& c, const DeletedIds& d) { return corpus_dense_route(&c, true, dim, d); },
       {DenseRouteKind::DiskannGraph, 1, 0}, 0.5, DenseRouteKind::ExactScan},
      // Segments this small are scanned beside the main graph; every row
      // they list is re-scored exactly.
      {"turboquant", &tq_rt, dense, dense_route, {DenseRouteKind::TurboQuant, 0, n}, 0.5, DenseRouteKind::ExactScan},
      // Partitions of 1,000 nodes: any delete makes their scan the cheaper.
      {"four partition graphs", &four_rt, dense, dense_route, {DenseRouteKind::PartitionGraphs, 4, 0}, 0.1,
       DenseRouteKind::PartitionGraphs},
      {"one partition graph", &one_rt, dense, dense_route, {DenseRouteKind::PartitionGraphs, 1, 0}, 0.5,
       DenseRouteKind::PartitionGraphs},
      {"exact scan", &scan_rt, dense, dense_route, {DenseRouteKind::ExactScan, 0, n}, 0.1, DenseRouteKind::ExactScan},
      {"partition stage, four", &four_rt, stage, stage_route, {DenseRouteKind::PartitionGraphs, 4, 0}, 0.1,
       DenseRouteKind::PartitionGraphs},
      {"partition stage, one", &one_rt, stage, stage_route, {DenseRouteKind::PartitionGraphs, 1, 0}, 0.5,
       DenseRouteKind::PartitionGraphs},
      {"partition stage one by one, four", &four_rt, stage_one_by_one, stage_route,
       {DenseRouteKind::PartitionGraphs, 4, 0}, 0.1, DenseRouteKind::PartitionGraphs},
  };
  for (const Case& c : cases) {
    const TableCorpus& corpus = corpus_of(*c.runtime);
    for (const auto& q : queries) {
      ASSERT_EQ(c.search(corpus, q, std::make_shared<const core::IdSet>()), c.search(corpus, q, nullptr)) << c.name;
    }
    double undeleted = 1.0;
    for (const double share : {0.0, 0.1, 0.5, 0.95, 0.99, 0.999}) {
      SCOPED_TRACE(std::string(c.name) + " share " + std::to_string(share));
      const DeletedIds deleted = deleted_share(n, share, 603);
      const size_t live = n - deleted->size();
      double hits = 0.0;
      for (const auto& q : queries) {
        const core::CandidateSet got = c.search(corpus, q, deleted);
        ASSERT_EQ(got.size(), std::min(k, live));
        for (uint64_t id : got.ids) ASSERT_FALSE(deleted->contains(id)) << id;
        std::vector<std::pair<uint64_t, float>> all;
        for (const auto& [id, d] : corpus.documents) {
          if (!deleted->contains(id)) all.emplace_back(id, simd::dot_f32(*d.embedding, q));
        }
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (all.size() > k) all.resize(k);
        hits += recall_at(got, rows(all));
      }
      const double recall = hits / static_cast<double>(queries.size());
      std::printf("recall@10 %s, %.1f%% deleted: %.3f\n", c.name, share * 100.0, recall);
      if (share == 0.0) undeleted = recall;
      EXPECT_GE(recall, std::min(0.95, undeleted - 0.01));
      const DenseRoute want = share >= c.scanned_from ? DenseRoute{c.scan, 0, live} : c.whole;
      EXPECT_EQ(c.route(corpus, deleted), want);
    }
  }
}

// ---- recall of the approximate routes ----------------------------------------

// Recall@10 of each approximate route against the exact scan, at the default
// breadth and re-rank factor. Floors sit below the measured values of this
// seeded data (printed).
TEST(DenseRouteRecallTest, ApproximateRoutesMeetTheirFloor) {
  ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", std::nullopt);
  ScopedEnv factor("QUIVRA_TQ_RERANK_FACTOR", std::nullopt);
  const size_t n = 2000;
  const auto vectors = vector::testing::random_vectors(n, 32, 41);
  const auto queries = vector::testing::random_vectors(50, 32, 42);

  CorpusMap graph_rt = runtime_with(vectors);
  corpus_rebuild_main_graph(graph_rt.get("t"));
  CorpusMap partition_rt = runtime_with(vectors, 4);
  corpus_rebuild_partition_graphs(partition_rt.get("t"), 4);
  CorpusMap tq_rt = runtime_with(vectors);
  corpus_rebuild_main_graph(tq_rt.get("t"));
  {
    const TableCorpus& c = corpus_of(tq_rt);
    corpus_install_turboquant_segments(tq_rt.get("t"),
                                       {encode_segment(c, 0, 999, 51), encode_segment(c, 1000, n - 1, 53)});
  }

  // The route scans segments this small exactly; the TurboQuant walk is
  // measured on its own, as it runs for segments of 10,000 rows and more.
  auto tq_walk = [](const TableCorpus& corpus, const std::vector<float>& q) {
    const RerankRows rerank = RerankRows::view_corpus(corpus);
    return search_turboquant_segments(*corpus.hnsw_graph, corpus.turboquant_segments, &rerank, q, 10,
                                      tq_rerank_factor_from_env(), /*scan_below=*/0);
  };
  auto route = [](const TableCorpus& corpus, const std::vector<float>& q) {
    return corpus_dense_search(corpus, q, 10);
  };
  struct Case {
    const char* name;
    const CorpusMap* runtime;
    std::function<core::CandidateSet(const TableCorpus&, const std::vector<float>&)> search;
    double floor;
  };
  const Case cases[] = {
      {"main graph", &graph_rt, route, 0.92},
      {"partition graphs", &partition_rt, route, 0.95},
      {"turboquant walk", &tq_rt, tq_walk, 0.85},  // 4-bit Mse, factor 4
  };
  for (const Case& c : cases) {
    const TableCorpus& corpus = corpus_of(*c.runtime);
    double total = 0.0;
    for (const auto& q : queries) {
      total += recall_at(c.search(corpus, q), reference_scan(corpus, q, 10));
    }
    const double recall = total / static_cast<double>(queries.size());
    std::printf("recall@10 %s: %.3f\n", c.name, recall);
    EXPECT_GE(recall, c.floor) << c.name;
  }
}

}  // namespace
}  // namespace quivra::runtime
