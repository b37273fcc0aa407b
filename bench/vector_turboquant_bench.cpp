// TurboQuant scoring throughput (rows scored per second for one prepared
// query) at 2 and 4 bits in both modes, beside the exact scan over the same
// vectors (many-rows dot product) and the 8-bit quantised scan (decode a row,
// then dot product). 20,000 seeded standard-normal vectors of dimension 384.
//
// BM_TurboQuantScan answers whole queries the way a scan of a large segment
// does: prepare the query, score all 100,000 rows (dimension 384, 4 bits
// requested) with the many-rows scorer, keep the best 10; items_per_second is
// queries per second on one thread. BM_TurboQuantScanRowByRow is the same
// with one call per row. The vectors and queries are also written, as raw
// little-endian f32 files, to $QUIVRA_BENCH_DIR (or the system temporary
// directory's quivra_bench_storage), where bench/python/peer_turboquant.py
// reads them to measure a peer on the same data.
//
//   bench_vector_turboquant --benchmark_filter=TurboQuantScan
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "bench_util.h"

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

// ---- whole-segment scans -----------------------------------------------------

constexpr size_t kScanRows = 100000;
constexpr size_t kScanQueries = 100;
constexpr size_t kTopK = 10;

std::vector<std::vector<float>> normal_vectors(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(kDim));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

void write_f32(const std::string& name, const std::vector<std::vector<float>>& rows) {
  std::ofstream out(quivra::bench::bench_dir() / name, std::ios::binary);
  for (const auto& r : rows) out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size() * 4));
}

struct ScanData {
  std::vector<std::vector<float>> queries;
  quivra::vector::TurboQuantSnapshot mse;
  quivra::vector::TurboQuantSnapshot ip;
};

const ScanData& scan_data() {
  static const ScanData data = [] {
    ScanData d;
    const std::vector<std::vector<float>> vectors = normal_vectors(kScanRows, 3);
    d.queries = normal_vectors(kScanQueries, 4);
    write_f32("tq_vectors_100000x384.f32", vectors);
    write_f32("tq_queries_100x384.f32", d.queries);
    std::vector<IdVector> items;
    items.reserve(kScanRows);
    for (size_t i = 0; i < kScanRows; ++i) items.emplace_back(i, vectors[i]);
    d.mse = quivra::vector::turboquant_encode(items, TurboQuantMode::Mse, 4, 11, 12).value();
    d.ip = quivra::vector::turboquant_encode(items, TurboQuantMode::Ip, 4, 11, 12).value();
    return d;
  }();
  return data;
}

// The best kTopK (score, row) pairs, best first.
std::vector<std::pair<float, size_t>> top_k(const std::vector<float>& scores) {
  std::vector<std::pair<float, size_t>> best;
  best.reserve(kTopK + 1);
  const auto worse = [](const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
    return a.first > b.first;  // min-heap on score: the root is the worst kept
  };
  for (size_t r = 0; r < scores.size(); ++r) {
    if (best.size() == kTopK && !(scores[r] > best.front().first)) continue;
    best.emplace_back(scores[r], r);
    std::push_heap(best.begin(), best.end(), worse);
    if (best.size() > kTopK) {
      std::pop_heap(best.begin(), best.end(), worse);
      best.pop_back();
    }
  }
  std::sort_heap(best.begin(), best.end(), worse);
  return best;
}

template <bool kRowByRow>
void turboquant_scan(benchmark::State& state) {
  const ScanData& data = scan_data();
  const quivra::vector::TurboQuantSnapshot& snap = state.range(0) == 0 ? data.mse : data.ip;
  std::vector<float> scores(snap.rows());
  size_t next = 0;
  for (auto _ : state) {
    const auto& query = data.queries[next++ % data.queries.size()];
    const quivra::vector::TurboQuantQuery q = quivra::vector::prepare_turboquant_query(snap, query);
    if (kRowByRow) {
      for (size_t r = 0; r < snap.rows(); ++r) scores[r] = quivra::vector::turboquant_score_row(snap, q, r);
    } else {
      quivra::vector::turboquant_score_rows(snap, q, 0, scores);
    }
    std::vector<std::pair<float, size_t>> best = top_k(scores);
    benchmark::DoNotOptimize(best.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(state.range(0) == 0 ? "Mse 4-bit" : "Ip 4-bit");
}

void BM_TurboQuantScan(benchmark::State& state) { turboquant_scan<false>(state); }
void BM_TurboQuantScanRowByRow(benchmark::State& state) { turboquant_scan<true>(state); }
BENCHMARK(BM_TurboQuantScan)->ArgName("ip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboQuantScanRowByRow)->ArgName("ip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
