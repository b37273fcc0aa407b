// Neighbour graph build time and search latency with recall@10 at the default
// breadth (ef 64), on dimension 384. Data: seeded standard-normal vectors
// (spread 0) or clusters around 100 standard-normal centres with Gaussian
// noise of the given per-coordinate spread (in tenths: 10 is 1.0, where a
// point's own centre explains half its variance; 30 is 3.0, overlapping
// clusters); queries are drawn the same way with another seed.
//
//   bench_vector_graph --benchmark_filter=Build     graph build, 10,000 and 20,000 vectors
//   bench_vector_graph --benchmark_filter=Search    latency per query, recall@10 counter
//   bench_vector_graph --benchmark_filter=ExactScan the exact scan the graph replaces
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "simd/dot_rows.h"
#include "vector/neighbour_graph.h"

namespace {

using quivra::vector::NeighbourGraph;

constexpr size_t kDim = 384;

// spread_tenths 0: standard-normal vectors; otherwise clustered.
std::vector<std::vector<float>> make_vectors(size_t n, int64_t spread_tenths, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  if (spread_tenths == 0) {
    for (auto& v : out) {
      for (float& x : v) x = normal(rng);
    }
    return out;
  }
  std::mt19937_64 centre_rng(777);
  std::vector<std::vector<float>> centres(100, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = normal(centre_rng);
  }
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    const float spread = static_cast<float>(spread_tenths) / 10.0f;
    for (size_t j = 0; j < kDim; ++j) v[j] = c[j] + spread * normal(rng);
  }
  return out;
}

std::vector<uint64_t> ids_for(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

void BM_GraphBuild(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto vectors = make_vectors(n, state.range(1), 1);
  for (auto _ : state) {
    std::optional<NeighbourGraph> g = quivra::vector::build_graph(ids_for(n), vectors);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GraphBuild)
    ->ArgNames({"n", "spread"})
    ->Args({10000, 0})
    ->Args({20000, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

struct SearchFixture {
  std::vector<std::vector<float>> vectors;
  std::vector<float> flat;
  NeighbourGraph graph;
  std::vector<std::vector<float>> queries;
  std::vector<std::set<uint64_t>> truth;  // exact top 10 per query
};

const SearchFixture& fixture(size_t n, int64_t spread_tenths) {
  static std::map<std::pair<size_t, int64_t>, std::unique_ptr<SearchFixture>> cache;
  auto& slot = cache[{n, spread_tenths}];
  if (slot) return *slot;
  slot = std::make_unique<SearchFixture>();
  SearchFixture& f = *slot;
  f.vectors = make_vectors(n, spread_tenths, 1);
  for (const auto& v : f.vectors) f.flat.insert(f.flat.end(), v.begin(), v.end());
  f.graph = *quivra::vector::build_graph(ids_for(n), f.vectors);
  f.queries = make_vectors(200, spread_tenths, 2);
  std::vector<float> scores(n);
  for (const auto& q : f.queries) {
    (void)quivra::simd::dot_f32_rows(q, f.flat, kDim, scores);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    f.truth.emplace_back(order.begin(), order.begin() + 10);
  }
  return f;
}

void BM_GraphSearch(benchmark::State& state) {
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");  // ef 64
  const SearchFixture& f = fixture(static_cast<size_t>(state.range(0)), state.range(1));
  size_t qi = 0;
  size_t hits = 0;
  size_t asked = 0;
  for (auto _ : state) {
    const auto& q = f.queries[qi];
    quivra::core::CandidateSet r = quivra::vector::search_graph(f.graph, q, 10);
    benchmark::DoNotOptimize(r);
    for (uint64_t id : r.ids) hits += f.truth[qi].count(id);
    ++asked;
    qi = (qi + 1) % f.queries.size();
  }
  state.counters["recall@10"] = static_cast<double>(hits) / (10.0 * static_cast<double>(asked));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GraphSearch)
    ->ArgNames({"n", "spread"})
    ->ArgsProduct({{10000, 20000}, {0, 10, 30}})
    ->Unit(benchmark::kMicrosecond);

// The exact scan the graph replaces: one query against every row.
void BM_ExactScan(benchmark::State& state) {
  const SearchFixture& f = fixture(static_cast<size_t>(state.range(0)), 0);
  std::vector<float> scores(f.vectors.size());
  size_t qi = 0;
  for (auto _ : state) {
    (void)quivra::simd::dot_f32_rows(f.queries[qi], f.flat, kDim, scores);
    benchmark::DoNotOptimize(scores.data());
    qi = (qi + 1) % f.queries.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.vectors.size()));
}
BENCHMARK(BM_ExactScan)->ArgNames({"n"})->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
