// Block-max BM25 top-10 over the QBM3 file of the synthetic Zipf corpus of
// gen_zipf_corpus.py: median and 99th-percentile latency of search_qbm3 for
// 1-, 2- and 4-term queries, on one thread and in an arena of 4 threads, and
// the ratio to the in-memory WAND search (bm25_search, one thread) over the
// snapshot the file was written from.
//
// Run: python3 bench/gen_zipf_corpus.py   (writes /tmp/quivra_zipf.bin/.queries)
//      build/bench/bench/bench_sparse_qbm3
// QUIVRA_BENCH_CORPUS names another <prefix> of the two files; the QBM3 file
// is written to <prefix>.qbm3 and searched through a read-only mapping whose
// pages are faulted in once before the runs.
//
// Counters per (terms, threads): median_us and p99_us of the block-max
// search over all runs (three rounds over the 100 queries), wand_median_us (the in-memory search of
// the same queries, measured in a pass of its own so that neither search
// evicts the other's data between runs) and ratio = median_us /
// wand_median_us. The time column is the mean block-max latency.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/file_system.h"
#include "core/mapped_file.h"
#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/qbm3.h"
#include "sparse/qbm3_search.h"

namespace {

using quivra::sparse::Bm25Snapshot;
using quivra::sparse::Qbm3View;

struct BenchFile {
  Bm25Snapshot snapshot;
  std::shared_ptr<const quivra::core::MappedFile> mapping;
  Qbm3View view;
  std::vector<std::string> queries[5];  // by term count
  std::string error;
};

std::unique_ptr<BenchFile> load() {
  auto c = std::make_unique<BenchFile>();
  quivra::bench::ZipfCorpus corpus = quivra::bench::load_zipf_corpus();
  if (!corpus.error.empty()) {
    c->error = std::move(corpus.error);
    return c;
  }
  for (int t = 0; t < 5; ++t) c->queries[t] = std::move(corpus.queries[t]);
  const std::string& prefix = corpus.prefix;
  c->snapshot = quivra::sparse::freeze_bm25_index(std::move(corpus.index));

  const std::string path = prefix + ".qbm3";
  const quivra::core::Status written =
      quivra::sparse::write_qbm3_file(quivra::core::default_file_system(), path, c->snapshot);
  if (written.is_error()) {
    c->error = "writing " + path + ": " + written.message();
    return c;
  }
  auto mapping = quivra::core::MappedFile::open(path);
  if (mapping.is_error()) {
    c->error = "mapping " + path + ": " + mapping.message();
    return c;
  }
  c->mapping = std::move(mapping).value();
  // Fault every page of the mapping in once, as the storage cache's mapping
  // would be after its first queries; the runs then measure the search, not
  // the page-table set-up of a fresh mapping.
  uint64_t touched = 0;
  for (size_t at = 0; at < c->mapping->size(); at += 4096) touched += c->mapping->data()[at];
  benchmark::DoNotOptimize(touched);
  auto view = quivra::sparse::parse_qbm3_header(c->mapping->view());
  if (view.is_error()) {
    c->error = "parsing " + path + ": " + view.message();
    return c;
  }
  c->view = std::move(view).value();

  return c;
}

const BenchFile& bench_file() {
  static const std::unique_ptr<BenchFile> c = load();
  return *c;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6;
}

// Median latency of the in-memory WAND search over the snapshot, three runs
// of each query of the given length, one thread; measured once per length.
double wand_median_us(const BenchFile& c, int terms) {
  static double medians[5] = {0, 0, 0, 0, 0};
  if (medians[terms] == 0.0) {
    std::vector<double> us;
    for (int round = 0; round < 3; ++round) {
      for (const std::string& q : c.queries[terms]) {
        const auto start = std::chrono::steady_clock::now();
        auto result = quivra::sparse::bm25_search(c.snapshot, q, 10, 1.2f, 0.75f);
        us.push_back(micros_since(start));
        benchmark::DoNotOptimize(result);
      }
    }
    medians[terms] = percentile(us, 0.5);
  }
  return medians[terms];
}

void BM_Qbm3Top10(benchmark::State& state) {
  const BenchFile& c = bench_file();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const int terms = static_cast<int>(state.range(0));
  const auto& queries = c.queries[terms];
  if (queries.empty()) {
    state.SkipWithError("no queries of this length");
    return;
  }
  const int threads = static_cast<int>(state.range(1));
  tbb::task_arena arena(threads);
  std::vector<double> block_max_us;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& q = queries[next++ % queries.size()];
    double us = 0.0;
    arena.execute([&] {
      const auto start = std::chrono::steady_clock::now();
      auto result = quivra::sparse::search_qbm3(c.view, q, 10);
      us = micros_since(start);
      benchmark::DoNotOptimize(result);
    });
    state.SetIterationTime(us * 1e-6);
    block_max_us.push_back(us);
  }
  const double median = percentile(block_max_us, 0.5);
  const double wand_median = wand_median_us(c, terms);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(block_max_us, 0.99);
  state.counters["wand_median_us"] = wand_median;
  state.counters["ratio"] = wand_median > 0 ? median / wand_median : 0.0;
}

// Three runs of each of the 100 queries per term count.
BENCHMARK(BM_Qbm3Top10)
    ->ArgNames({"terms", "threads"})
    ->ArgsProduct({{1, 2, 4}, {1, 4}})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
