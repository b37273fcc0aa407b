// Dense routes of a table corpus of 100,000 unit vectors of dimension 384
// (bench/dense_data.h; kind 0 clustered, kind 1 low-dimensional):
//   TurboQuantRoute  the TurboQuant route (one walk over the main graph, 10
//                    segments of 10,000 rows, 4-bit Ip codes, re-rank factor
//                    (QUIVRA_TQ_RERANK_FACTOR) 4, the default, and 16, exact
//                    re-ranking) beside search_graph on the same
//                    graph, recall@10 and queries per second at breadth 32,
//                    64 and 128;
//   TableAdds        100,000 documents added 1,000 at a time through
//                    corpus_add_documents (one partition: the main, "diskann"
//                    and partition graphs are all extended by every add).
//
//   bench_runtime_dense_route --benchmark_filter=TurboQuantRoute
//   bench_runtime_dense_route --benchmark_filter=TableAdds
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dense_data.h"
#include "runtime/dense_routing.h"
#include "runtime/corpus_operations.h"
#include "vector/neighbour_graph.h"
#include "vector/turboquant.h"

namespace {

using quivra::bench::DenseKind;
using quivra::runtime::DocumentInput;
using quivra::runtime::TableCorpus;

// kDocs / kSegments gives 10,000 rows per TurboQuant segment, and kQueries queries are cycled by
// the timed loop.
constexpr size_t kDocs = 100000;
constexpr size_t kDim = 384;
constexpr size_t kQueries = 500;
constexpr size_t kSegments = 10;

// Both truth and queries are indexed by query number: truth[i] holds the exact top 10 ids for
// queries[i].
struct Fixture {
  TableCorpus table;
  std::vector<std::vector<float>> queries;
  std::vector<std::set<uint64_t>> truth;
  const TableCorpus& corpus() const { return table; }
};

// Builds inputs for the half-open range [from, to) of vectors, with only the embedding set.
std::vector<DocumentInput> documents(const std::vector<std::vector<float>>& vectors, size_t from, size_t to) {
  std::vector<DocumentInput> out;
  for (size_t i = from; i < to; ++i) {
    DocumentInput d;
    d.embedding = vectors[i];
    out.push_back(std::move(d));
  }
  return out;
}

// Generated on first request per kind and kept in a static std::map, whose elements never move on
// insert, so the returned reference stays valid and both benchmarks share the same vectors.
const std::vector<std::vector<float>>& base_vectors(DenseKind kind) {
  static std::map<DenseKind, std::vector<std::vector<float>>> cache;
  auto& v = cache[kind];
  if (v.empty()) v = quivra::bench::dense_vectors(kind, kDocs, kDim, 1);
  return v;
}

// All documents go in with one call and vector indexes deferred, then the main graph is built
// once, which is cheaper than extending it on every add.
Fixture& route_fixture(DenseKind kind) {
  static std::map<DenseKind, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[kind];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  const auto& vectors = base_vectors(kind);
  quivra::runtime::IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  quivra::runtime::corpus_add_documents(f.table, documents(vectors, 0, kDocs), 1, defer);
  quivra::runtime::corpus_rebuild_main_graph(f.table);
  std::vector<quivra::vector::TurboQuantSnapshot> segments;
  for (size_t s = 0; s < kSegments; ++s) {
    std::vector<quivra::vector::IdVector> items;
    std::vector<uint64_t> ids;
    // Segment s takes ids s * 10,000 to (s + 1) * 10,000 − 1; for s = 3, ids 30,000 to 39,999,
    // each paired with vectors[id].
    for (uint64_t id = s * kDocs / kSegments; id < (s + 1) * kDocs / kSegments; ++id) {
      items.emplace_back(id, vectors[id]);
      ids.push_back(id);
    }
    // The seeds come from the segment's own id list, so encoding the same ids always uses the same
    // seeds.
    const auto seeds = quivra::vector::turboquant_seeds_for_ids(ids);
    segments.push_back(quivra::vector::turboquant_encode(items, quivra::vector::TurboQuantMode::Ip, 4,
                                                          seeds.rotation_seed, seeds.residual_seed)
                           .value());
  }
  quivra::runtime::corpus_install_turboquant_segments(f.table, std::move(segments));
  // The queries use argument 2 where the base vectors use 1, so they are drawn apart from the
  // indexed rows.
  f.queries = quivra::bench::dense_vectors(kind, kQueries, kDim, 2);
  f.truth = quivra::bench::exact_top10(vectors, f.queries);
  return f;
}

void BM_TurboQuantRoute(benchmark::State& state) {
  const auto kind = static_cast<DenseKind>(state.range(0));
  const std::string ef = std::to_string(state.range(1));
  state.SetLabel(quivra::bench::dense_kind_name(kind));
  const Fixture& f = route_fixture(kind);
  const TableCorpus& corpus = f.corpus();
  const std::string factor = std::to_string(state.range(2));
  ::setenv("QUIVRA_HNSW_EF_SEARCH", ef.c_str(), 1);
  ::setenv("QUIVRA_TQ_RERANK_FACTOR", factor.c_str(), 1);
  // Graph recall is measured once over every query, outside the timed loop, after both variables
  // are set.
  const double graph_recall = quivra::bench::mean_recall_at10(
      f.queries, f.truth, [&](const auto& q) { return quivra::vector::search_graph(*corpus.hnsw_graph, q, 10); });
  size_t qi = 0;
  size_t hits = 0;
  size_t asked = 0;
  for (auto _ : state) {
    const quivra::core::CandidateSet r = quivra::runtime::corpus_dense_search(corpus, f.queries[qi], 10);
    benchmark::DoNotOptimize(r);
    hits += quivra::bench::hits_at10(r, f.truth[qi]);
    ++asked;
    // Queries are taken in turn and wrap around, so runs longer than 500 iterations repeat them.
    qi = (qi + 1) % f.queries.size();
  }
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  ::unsetenv("QUIVRA_TQ_RERANK_FACTOR");
  // Hits over ten per query asked; e.g. 4,600 hits over 500 queries give 0.92.
  state.counters["recall@10"] = static_cast<double>(hits) / (10.0 * static_cast<double>(asked));
  state.counters["graph_recall@10"] = graph_recall;
  // kIsRate divides the query count by the elapsed time, giving queries per second.
  state.counters["qps"] = benchmark::Counter(static_cast<double>(asked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TurboQuantRoute)
    ->ArgNames({"kind", "ef", "factor"})
    ->ArgsProduct({{0, 1}, {32, 64, 128}, {4, 16}})
    ->Unit(benchmark::kMicrosecond);

void BM_TableAdds(benchmark::State& state) {
  const auto kind = static_cast<DenseKind>(state.range(0));
  const size_t step = static_cast<size_t>(state.range(1));
  state.SetLabel(quivra::bench::dense_kind_name(kind));
  const auto& vectors = base_vectors(kind);
  std::unique_ptr<TableCorpus> table;
  // A fresh corpus is made with timing paused, so only the adds are timed.
  for (auto _ : state) {
    state.PauseTiming();
    table = std::make_unique<TableCorpus>();
    state.ResumeTiming();
    // std::min clips the last batch to kDocs; with step 1,000 this makes 100 adds, each extending
    // the graphs.
    for (size_t b = 0; b < kDocs; b += step) {
      quivra::runtime::corpus_add_documents(*table, documents(vectors, b, std::min(kDocs, b + step)), 1,
                                            quivra::runtime::IngestFlushOptions{});
    }
  }
  // Iterations(1) means table holds the corpus from the single timed run.
  const TableCorpus& corpus = *table;
  const auto queries = quivra::bench::dense_vectors(kind, kQueries, kDim, 2);
  const auto truth = quivra::bench::exact_top10(vectors, queries);
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  // Recall is measured after timing, with QUIVRA_HNSW_EF_SEARCH cleared, over freshly drawn
  // queries and their exact top 10.
  state.counters["recall@10_ef64"] = quivra::bench::mean_recall_at10(
      queries, truth, [&](const auto& q) { return quivra::runtime::corpus_dense_search(corpus, q, 10); });
}
BENCHMARK(BM_TableAdds)
    ->ArgNames({"kind", "step"})
    ->ArgsProduct({{0, 1}, {1000}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
