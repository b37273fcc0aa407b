// Neighbour graph: build time with 1 and 8 threads, recall@10 and queries per
// second at breadth (QUIVRA_HNSW_EF_SEARCH) 32, 64 and 128, and adding 100,000
// vectors in calls of 1,000, on seeded clustered and low-intrinsic-dimension
// unit vectors of dimension 384 (bench/dense_data.h). Kind 0 is clustered,
// kind 1 low-dimensional. Recall is against the exact top 10 of 500 queries.
//
//   bench_vector_graph --benchmark_filter='/n:100000/'   the 100,000-vector cases
//   bench_vector_graph --benchmark_filter='/n:1000000/'  the 1,000,000-vector cases
//   bench_vector_graph --benchmark_filter=Extend         100,000 vectors added 1,000 at a time
//   bench_vector_graph --benchmark_filter=TableWalks     main and partition walks, own or shared rows
//
// A search case builds its graph (8 threads) unless a build case of the same
// data ran first in the same process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dense_data.h"
#include "vector/neighbour_graph.h"

namespace {

using quivra::bench::DenseKind;
using quivra::vector::NeighbourGraph;

constexpr size_t kDim = 384;
constexpr size_t kQueries = 500;

std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

struct Fixture {
  std::optional<NeighbourGraph> graph;
  std::vector<std::vector<float>> queries;
  std::vector<std::set<uint64_t>> truth;
};

std::map<std::pair<size_t, int64_t>, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::pair<size_t, int64_t>, std::unique_ptr<Fixture>> cache;
  return cache;
}

Fixture& fixture_slot(size_t n, DenseKind kind) {
  auto& slot = fixtures()[{n, static_cast<int64_t>(kind)}];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    slot->queries = quivra::bench::dense_vectors(kind, kQueries, kDim, 2);
    slot->truth = quivra::bench::exact_top10(quivra::bench::dense_vectors(kind, n, kDim, 1), slot->queries);
  }
  return *slot;
}

double recall_at10(const NeighbourGraph& g, const Fixture& f) {
  return quivra::bench::mean_recall_at10(f.queries, f.truth,
                                         [&](const auto& q) { return quivra::vector::search_graph(g, q, 10); });
}

void BM_GraphBuild(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto kind = static_cast<DenseKind>(state.range(1));
  const size_t threads = static_cast<size_t>(state.range(2));
  state.SetLabel(quivra::bench::dense_kind_name(kind));
  std::optional<NeighbourGraph> g;
  quivra::vector::GraphBuildStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    g.emplace();
    std::vector<std::vector<float>> vectors = quivra::bench::dense_vectors(kind, n, kDim, 1);
    state.ResumeTiming();
    stats = quivra::vector::extend_graph(*g, ids_for(n), std::move(vectors), {.threads = threads}).value();
    benchmark::DoNotOptimize(g);
  }
  state.counters["repair_links"] = static_cast<double>(stats.repair_links);
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  Fixture& f = fixture_slot(n, kind);
  state.counters["recall@10_ef64"] = recall_at10(*g, f);
  size_t edges = 0;
  for (const auto& list : g->neighbours) edges += list.size();
  state.counters["mean_degree"] = static_cast<double>(edges) / static_cast<double>(n);
  if (!f.graph.has_value()) f.graph = std::move(g);
}
BENCHMARK(BM_GraphBuild)
    ->ArgNames({"n", "kind", "threads"})
    ->ArgsProduct({{100000}, {0, 1}, {1, 8}})
    ->Args({1000000, 0, 8})
    ->Args({1000000, 1, 8})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_GraphSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto kind = static_cast<DenseKind>(state.range(1));
  const std::string ef = std::to_string(state.range(2));
  state.SetLabel(quivra::bench::dense_kind_name(kind));
  Fixture& f = fixture_slot(n, kind);
  if (!f.graph.has_value()) f.graph = quivra::vector::build_graph(ids_for(n), quivra::bench::dense_vectors(kind, n, kDim, 1), {.threads = 8});
  ::setenv("QUIVRA_HNSW_EF_SEARCH", ef.c_str(), 1);
  size_t qi = 0;
  size_t hits = 0;
  size_t asked = 0;
  for (auto _ : state) {
    const quivra::core::CandidateSet r = quivra::vector::search_graph(*f.graph, f.queries[qi], 10);
    benchmark::DoNotOptimize(r);
    hits += quivra::bench::hits_at10(r, f.truth[qi]);
    ++asked;
    qi = (qi + 1) % f.queries.size();
  }
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  state.counters["recall@10"] = static_cast<double>(hits) / (10.0 * static_cast<double>(asked));
  state.counters["qps"] = benchmark::Counter(static_cast<double>(asked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GraphSearch)
    ->ArgNames({"n", "kind", "ef"})
    ->ArgsProduct({{100000, 1000000}, {0, 1}, {32, 64, 128}})
    ->Unit(benchmark::kMicrosecond);

// 100,000 vectors added to an empty graph in calls of 1,000 (8 threads), as a
// table grows by repeated adds; recall@10 at ef 64 afterwards.
void BM_GraphExtend(benchmark::State& state) {
  const size_t n = 100000;
  const size_t step = static_cast<size_t>(state.range(1));
  const auto kind = static_cast<DenseKind>(state.range(0));
  state.SetLabel(quivra::bench::dense_kind_name(kind));
  NeighbourGraph g;
  for (auto _ : state) {
    state.PauseTiming();
    g = NeighbourGraph{};
    const std::vector<std::vector<float>> vectors = quivra::bench::dense_vectors(kind, n, kDim, 1);
    state.ResumeTiming();
    for (size_t b = 0; b < n; b += step) {
      const size_t e = std::min(n, b + step);
      std::vector<uint64_t> ids;
      for (size_t i = b; i < e; ++i) ids.push_back(i);
      std::vector<std::vector<float>> part(vectors.begin() + static_cast<std::ptrdiff_t>(b),
                                           vectors.begin() + static_cast<std::ptrdiff_t>(e));
      if (quivra::vector::extend_graph(g, std::move(ids), std::move(part), {.threads = 8}).is_error()) {
        state.SkipWithError("extend failed");
        return;
      }
    }
  }
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  state.counters["recall@10_ef64"] = recall_at10(g, fixture_slot(n, kind));
}
BENCHMARK(BM_GraphExtend)
    ->ArgNames({"kind", "step"})
    ->ArgsProduct({{0, 1}, {1000}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// A table's dense search: the main graph walked, then its four partition
// graphs (members id mod 4) side by side, as the search of a table with a
// partition count of 4 does; the partition graphs in their plain form (rows
// copied into blocks of their own) or sharing the main graph's block. 100,000
// clustered vectors; the same queries and rows in both forms, so the figures
// differ only by where the partition walks read their rows. Form 2 walks the
// main graph side by side with the partition graphs (shared rows), one batch
// of row scores per round for all five walks. Form 3 walks only the partition
// graphs (shared rows), as a dense search does when their rows replace the list.
struct TableGraphs {
  NeighbourGraph main;
  std::vector<NeighbourGraph> plain;
  std::vector<NeighbourGraph> shared;
};

TableGraphs& table_graphs() {
  static std::unique_ptr<TableGraphs> graphs;
  if (graphs) return *graphs;
  constexpr size_t n = 100000;
  const std::vector<std::vector<float>> vectors = quivra::bench::dense_vectors(DenseKind::kClustered, n, kDim, 1);
  graphs = std::make_unique<TableGraphs>();
  graphs->main = *quivra::vector::build_graph(ids_for(n), vectors, {.threads = 8});
  for (uint64_t p = 0; p < 4; ++p) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> rows;
    for (size_t i = p; i < n; i += 4) {
      ids.push_back(i);
      rows.push_back(vectors[i]);
    }
    graphs->plain.push_back(*quivra::vector::build_graph(std::move(ids), std::move(rows), {.threads = 8}));
    graphs->shared.push_back(graphs->plain.back());
    quivra::vector::share_graph_rows(graphs->shared.back(), graphs->main);
  }
  return *graphs;
}

void BM_TableWalks(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  const std::string ef = std::to_string(state.range(1));
  const int64_t form = state.range(0);
  state.SetLabel(form == 3   ? "shared rows, partition walks only"
                 : form == 2 ? "shared rows, main walk beside the partition walks"
                 : shared    ? "shared rows"
                             : "own rows");
  TableGraphs& t = table_graphs();
  Fixture& f = fixture_slot(100000, DenseKind::kClustered);
  std::vector<const NeighbourGraph*> parts;
  size_t own_floats = 0;
  for (const NeighbourGraph& g : shared ? t.shared : t.plain) {
    parts.push_back(&g);
    own_floats += g.rows.size();
  }
  ::setenv("QUIVRA_HNSW_EF_SEARCH", ef.c_str(), 1);
  size_t qi = 0;
  size_t asked = 0;
  std::vector<const NeighbourGraph*> five = {&t.main};
  five.insert(five.end(), parts.begin(), parts.end());
  const bool together = form == 2;
  for (auto _ : state) {
    if (form == 3) {
      benchmark::DoNotOptimize(quivra::vector::search_graphs(parts, f.queries[qi], 100));
    } else if (together) {
      benchmark::DoNotOptimize(quivra::vector::search_graphs(five, f.queries[qi], 100));
    } else {
      benchmark::DoNotOptimize(quivra::vector::search_graph(t.main, f.queries[qi], 10));
      benchmark::DoNotOptimize(quivra::vector::search_graphs(parts, f.queries[qi], 100));
    }
    ++asked;
    qi = (qi + 1) % f.queries.size();
  }
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  state.counters["qps"] = benchmark::Counter(static_cast<double>(asked), benchmark::Counter::kIsRate);
  state.counters["partition_rows_MiB"] = static_cast<double>(own_floats * sizeof(float)) / (1 << 20);
}
BENCHMARK(BM_TableWalks)
    ->ArgNames({"shared", "ef"})
    ->ArgsProduct({{0, 1, 2, 3}, {16, 32, 64}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
