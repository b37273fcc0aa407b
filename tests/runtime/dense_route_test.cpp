// The dense route a corpus's searches take, told without searching: each
// kind of structure names itself, and the work counted (graph walks, rows
// scanned exactly) is the work the searches do.
#include "runtime/dense_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/corpus_operations.h"
#include "runtime/dense_routing.h"
#include "runtime_test_util.h"
#include "vector/turboquant.h"
#include "vector/vector_test_data.h"

namespace quivra::runtime {
namespace {

using testing::CorpusMap;
using testing::deferred;
using testing::doc;
using testing::small_graph;

DenseRoute route(DenseRouteKind kind, uint32_t walks, uint64_t rows) { return DenseRoute{kind, walks, rows}; }

TEST(DenseRouteNameTest, EveryKindHasItsWord) {
  EXPECT_EQ(dense_route_name(DenseRouteKind::None), "none");
  EXPECT_EQ(dense_route_name(DenseRouteKind::MainGraph), "main_graph");
  EXPECT_EQ(dense_route_name(DenseRouteKind::DiskannGraph), "diskann_graph");
  EXPECT_EQ(dense_route_name(DenseRouteKind::TurboQuant), "turboquant");
  EXPECT_EQ(dense_route_name(DenseRouteKind::PartitionGraphs), "partition_graphs");
  EXPECT_EQ(dense_route_name(DenseRouteKind::ExactScan), "exact_scan");
  EXPECT_EQ(dense_route_name(DenseRouteKind::SegmentFiles), "segment_files");
}

// Tier 1's dense source: the first structure that answers, in the order of
// corpus_dense_search.
TEST(DenseRoutePlanTest, TierOneRouteFollowsTheStructuresTheCorpusHolds) {
  EXPECT_EQ(corpus_dense_route(nullptr, false, 2), DenseRoute{});
  CorpusMap runtime;
  EXPECT_EQ(corpus_dense_route(&runtime.get("t"), false, 2), DenseRoute{});

  // 31 documents, three of them with a 3-float embedding and one without:
  // only the 27 of the query's length are scanned.
  std::vector<DocumentInput> docs;
  const auto vectors = vector::testing::random_vectors(31, 2, 5);
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (i == 4) {
      docs.push_back(doc("none"));
    } else if (i % 10 == 3) {
      docs.push_back(doc("three", std::vector<float>{1, 2, 3}));
    } else {
      docs.push_back(doc("two", vectors[i]));
    }
  }
  corpus_add_documents(runtime.get("t"), std::move(docs), 4, deferred());
  const TableCorpus& corpus = *runtime.find("t");
  EXPECT_EQ(corpus_dense_route(&corpus, false, 2), route(DenseRouteKind::ExactScan, 0, 27));
  EXPECT_EQ(corpus_dense_route(&corpus, true, 3), route(DenseRouteKind::ExactScan, 0, 3));

  // Partition graphs without a main graph: one walk each, nothing scanned
  // (the partitions without a graph are not searched on this route).
  corpus_install_partition_graph(runtime.get("t"), 1, small_graph(8, 3000));
  corpus_install_partition_graph(runtime.get("t"), 3, small_graph(9, 4000));
  EXPECT_EQ(corpus_dense_route(&corpus, false, 2), route(DenseRouteKind::PartitionGraphs, 2, 0));

  // A main graph of 32 nodes: its walk; the diskann route takes it too
  // while the diskann graph is smaller than 32 nodes.
  corpus_install_main_graph(runtime.get("t"), small_graph(32));
  EXPECT_EQ(corpus_dense_route(&corpus, false, 2), route(DenseRouteKind::MainGraph, 1, 0));
  EXPECT_EQ(corpus_dense_route(&corpus, true, 2), route(DenseRouteKind::MainGraph, 1, 0));
  corpus_install_diskann_graph(runtime.get("t"), small_graph(40, 6000));
  EXPECT_EQ(corpus_dense_route(&corpus, true, 2), route(DenseRouteKind::DiskannGraph, 1, 0));
  EXPECT_EQ(corpus_dense_route(&corpus, false, 2), route(DenseRouteKind::MainGraph, 1, 0));

  // TurboQuant segments beside the main graph: small segments are scanned,
  // so there is no walk.
  std::vector<vector::IdVector> items;
  for (uint64_t id = 0; id < 20; ++id) items.emplace_back(id, std::vector<float>{1.0f, float(id)});
  auto segment = vector::turboquant_encode(items, vector::TurboQuantMode::Mse, 4, 7, 9);
  ASSERT_TRUE(segment.is_ok()) << segment.message();
  corpus_install_turboquant_segments(runtime.get("t"), {*segment, *segment});
  EXPECT_EQ(corpus_dense_route(&corpus, false, 2), route(DenseRouteKind::TurboQuant, 0, 40));
}

// The partition stage walks the graphs below the graphs' partition count and
// scans the partitions without one; the counts are those of the search.
TEST(DenseRoutePlanTest, PartitionStageCountsTheWalksAndTheRowsTheSearchScans) {
  EXPECT_EQ(partition_stage_route(nullptr, 4), DenseRoute{});
  const auto vectors = vector::testing::random_vectors(64, 4, 21);
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  for (size_t i = 0; i < vectors.size(); ++i) docs.push_back(doc("d", vectors[i]));
  corpus_add_documents(runtime.get("t"), std::move(docs), 4, IngestFlushOptions{});
  const TableCorpus& corpus = *runtime.find("t");
  ASSERT_EQ(corpus.graph_partitions, 4u);
  ASSERT_EQ(corpus.partition_graphs.size(), 4u);
  EXPECT_EQ(partition_stage_route(&corpus, 4), route(DenseRouteKind::PartitionGraphs, 4, 0));
  // The table's count moves; the graphs keep theirs.
  corpus_repartition(runtime.get("t"), 7);
  EXPECT_EQ(partition_stage_route(&corpus, 4), route(DenseRouteKind::PartitionGraphs, 4, 0));

  // Partitions 1 and 3 lose their graphs: their 32 documents are scanned.
  runtime.get("t").partition_graphs.erase(1);
  runtime.get("t").partition_graphs.erase(3);
  const DenseRoute r = partition_stage_route(&corpus, 4);
  EXPECT_EQ(r, route(DenseRouteKind::PartitionGraphs, 2, 32));
  uint64_t scanned = 0;
  const std::vector<core::CandidateSet> found =
      search_partitions_dense(&corpus, corpus_dense_partitions(corpus), vectors[0], 1000);
  for (uint32_t p : {1u, 3u}) scanned += found[p].size();
  EXPECT_EQ(scanned, r.scanned_rows);
  // A query of another length scans nothing.
  EXPECT_EQ(partition_stage_route(&corpus, 5), route(DenseRouteKind::PartitionGraphs, 2, 0));
}

}  // namespace
}  // namespace quivra::runtime
