// Storage cache hit paths: getting the parsed side file (QBM3) of a segment
// of 50,000 documents (about 300 bytes of text each) from the cache, alone
// and followed by a two-term block-max search (k = 10), on 1, 4 and 8 threads
// sharing one cache as the workers of one query do; the miss (map the file
// and parse its dictionary) for comparison; and the hit of an index file map.
//
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory; they are
// written on first use and reused by later runs.
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sparse/qbm3.h"
#include "storage/segment_bm25.h"
#include "storage/segment_file.h"
#include "storage/storage_cache.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

using quivra::bench::bench_dir;

// The side file of a 50,000-document segment with a skewed vocabulary.
const std::string& side_file() {
  static const std::string path = [] {
    const fs::path side = bench_dir() / "cache_seg.bm25.bin";
    if (fs::exists(side)) return side.string();
    std::mt19937_64 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i) words.push_back("w" + std::to_string(i));
    std::vector<SegmentDocument> docs;
    for (uint64_t id = 1; id <= 50'000; ++id) {
      std::string text;
      while (text.size() < 300) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        text += words[static_cast<size_t>(u * u * u * static_cast<double>(words.size() - 1))] + " ";
      }
      docs.push_back(SegmentDocument{id, std::move(text), {}, {}});
    }
    const std::string segment = (bench_dir() / "cache_seg.parquet").string();
    if (write_segment_file(segment, docs, std::nullopt, {}).is_error()) std::abort();
    auto snapshot = build_bm25_from_segment(segment);
    if (snapshot.is_error() ||
        sparse::write_qbm3_file(core::default_file_system(), side.string(), *snapshot).is_error()) {
      std::abort();
    }
    return side.string();
  }();
  return path;
}

StorageCache& shared_cache() {
  static StorageCache cache(32, 256ull << 20);
  return cache;
}

void BM_SideFileHit(benchmark::State& state) {
  const std::string& path = side_file();
  StorageCache& cache = shared_cache();
  if (cache.load_segment_bm25(path).is_error()) state.SkipWithError("load failed");
  for (auto _ : state) {
    auto sidecar = cache.load_segment_bm25(path);
    benchmark::DoNotOptimize(sidecar);
  }
  if (state.thread_index() == 0) state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_SideFileHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SideFileHitAndSearch(benchmark::State& state) {
  const std::string& path = side_file();
  StorageCache& cache = shared_cache();
  for (auto _ : state) {
    auto sidecar = cache.load_segment_bm25(path);
    if (sidecar.is_error()) {
      state.SkipWithError("load failed");
      break;
    }
    auto hits = search_segment_bm25(**sidecar, "w120 w4000", 10);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SideFileHitAndSearch)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Each iteration evicts the entry first: map, parse the dictionary, insert.
void BM_SideFileMiss(benchmark::State& state) {
  const std::string& path = side_file();
  StorageCache cache(32, 256ull << 20);
  for (auto _ : state) {
    cache.evict_index_file(path);
    auto sidecar = cache.load_segment_bm25(path);
    benchmark::DoNotOptimize(sidecar);
  }
}
BENCHMARK(BM_SideFileMiss)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IndexFileHit(benchmark::State& state) {
  const std::string& path = side_file();
  StorageCache cache(32, 256ull << 20);
  if (cache.get_or_map_index_file(path).is_error()) state.SkipWithError("map failed");
  for (auto _ : state) {
    auto mapping = cache.get_or_map_index_file(path);
    benchmark::DoNotOptimize(mapping);
  }
}
BENCHMARK(BM_IndexFileHit)->UseRealTime();

}  // namespace
}  // namespace quivra::storage

BENCHMARK_MAIN();
