// TurboQuant scoring throughput (rows scored per second for one prepared
// query) at 2 and 4 bits in both modes, beside the exact scan over the same
// vectors (many-rows dot product) and the 8-bit quantised scan (decode a row,
// then dot product). 20,000 seeded standard-normal vectors of dimension 384.
//
//   bench_vector_turboquant
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "simd/dot_rows.h"
#include "simd/kernel_table.h"
#include "vector/quant_codec.h"
#include "vector/turboquant.h"

namespace {

using quivra::vector::IdVector;
using quivra::vector::TurboQuantMode;

constexpr size_t kDim = 384;
constexpr size_t kRows = 20000;

const std::vector<IdVector>& items() {
  static const std::vector<IdVector> data = [] {
    std::mt19937_64 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<IdVector> out;
    for (size_t i = 0; i < kRows; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      out.emplace_back(i, std::move(v));
    }
    return out;
  }();
  return data;
}

std::vector<float> query() {
  std::mt19937_64 rng(2);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> q(kDim);
  for (float& x : q) x = normal(rng);
  return q;
}

void BM_TurboQuantScore(benchmark::State& state) {
  const auto mode = static_cast<TurboQuantMode>(state.range(0));
  const auto bits = static_cast<uint8_t>(state.range(1));
  const quivra::vector::TurboQuantSnapshot snap =
      quivra::vector::turboquant_encode(items(), mode, bits, 11, 12).value();
  const quivra::vector::TurboQuantQuery q = quivra::vector::prepare_turboquant_query(snap, query());
  std::vector<float> scores(snap.rows());
  for (auto _ : state) {
    for (size_t r = 0; r < snap.rows(); ++r) {
      scores[r] = quivra::vector::turboquant_score_row(snap, q, r);
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * snap.rows()));
  state.counters["code_bytes_per_row"] = static_cast<double>(snap.codes.size() + snap.signs.size()) /
                                         static_cast<double>(snap.rows());
}
BENCHMARK(BM_TurboQuantScore)
    ->ArgNames({"ip", "bits"})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Args({1, 2})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// Query preparation (pad and rotate), once per query and snapshot.
void BM_TurboQuantPrepare(benchmark::State& state) {
  const quivra::vector::TurboQuantSnapshot snap =
      quivra::vector::turboquant_encode(std::vector<IdVector>(items().begin(), items().begin() + 1),
                                        TurboQuantMode::Ip, 4, 11, 12)
          .value();
  const std::vector<float> q = query();
  for (auto _ : state) {
    quivra::vector::TurboQuantQuery p = quivra::vector::prepare_turboquant_query(snap, q);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TurboQuantPrepare)->Unit(benchmark::kMicrosecond);

void BM_ExactScan(benchmark::State& state) {
  std::vector<float> flat;
  flat.reserve(kRows * kDim);
  for (const auto& it : items()) flat.insert(flat.end(), it.second.begin(), it.second.end());
  const std::vector<float> q = query();
  std::vector<float> scores(kRows);
  for (auto _ : state) {
    (void)quivra::simd::dot_f32_rows(q, flat, kDim, scores);
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMillisecond);

void BM_Quant8Scan(benchmark::State& state) {
  const quivra::vector::QuantSnapshot snap = quivra::vector::build_quant_snapshot(items()).value();
  const std::vector<float> q = query();
  std::vector<float> scores(kRows);
  for (auto _ : state) {
    for (size_t r = 0; r < kRows; ++r) {
      const std::vector<float> row = quivra::vector::dequantize_quant_row(snap, r).value();
      scores[r] = quivra::simd::dot_f32(q, row);
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_Quant8Scan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
