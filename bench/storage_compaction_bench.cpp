// Compaction throughput: 16 segments of 50,000 documents each (about 300
// bytes of text and 5 metadata fields per document, ZSTD) merged into one.
//  - BM_MergeSegments: the streaming merge alone, with 0 % or 1 % of the ids
//    deleted, over sources whose id ranges follow one another (flushes) or
//    interleave in runs of 1,000 ids (segments of different tiers), reading
//    65,536 or 8,192 rows per batch.
//  - BM_CompactTableFull: a whole COMPACT TABLE FULL run (merge, fsyncs,
//    manifest, removal of the sources, deleted-id list) on a fresh copy of
//    the table each iteration (the copy is not timed).
// Counters: rows_per_second (source rows read per second of wall time) and
// the peak resident memory of the process during the timed runs, absolute
// and above the resident size when they started (VmHWM is reset after the
// setup through /proc/self/clear_refs).
//
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory; the
// sources are written on first use and reused by later runs.
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/compaction.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/segment_merge.h"
#include "storage/segment_schema.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSegments = 16;
constexpr uint64_t kRowsPerSegment = 50'000;
constexpr uint64_t kRows = kSegments * kRowsPerSegment;

using quivra::bench::bench_dir;

using quivra::bench::proc_status_bytes;
using quivra::bench::reset_peak_rss;
using quivra::bench::TextMaker;

// The ids of segment s (0-based): consecutive ranges, or runs of 1,000 ids
// dealt to the segments in turn.
std::vector<uint64_t> segment_ids(uint32_t s, bool interleaved) {
  std::vector<uint64_t> ids;
  ids.reserve(kRowsPerSegment);
  for (uint64_t i = 0; i < kRowsPerSegment; ++i) {
    ids.push_back(interleaved ? ((i / 1000) * kSegments + s) * 1000 + i % 1000 + 1
                              : s * kRowsPerSegment + i + 1);
  }
  return ids;
}

// The 16 source files of a layout, written once.
const std::vector<std::string>& sources(bool interleaved) {
  static std::vector<std::string> cached[2];
  std::vector<std::string>& paths = cached[interleaved ? 1 : 0];
  if (!paths.empty()) return paths;
  const fs::path dir = bench_dir() / (interleaved ? "compaction_interleaved" : "compaction_ranges");
  TextMaker maker(42);
  const char* colors[] = {"red", "green", "blue", "black", "white"};
  for (uint32_t s = 0; s < kSegments; ++s) {
    const std::string path = (dir / segment_file_name(s + 1)).string();
    paths.push_back(path);
    if (fs::exists(path)) continue;
    std::vector<SegmentDocument> docs;
    for (uint64_t id : segment_ids(s, interleaved)) {
      SegmentDocument d;
      d.id = id;
      d.text = maker.text(300);
      d.metadata = {{"author", "author" + std::to_string(maker.rng()() % 1000)},
                    {"color", colors[maker.rng()() % 5]},
                    {"year", std::to_string(1990 + maker.rng()() % 35)},
                    {"price", std::to_string(maker.rng()() % 10000) + "." + std::to_string(maker.rng()() % 100)},
                    {"source", "feed-" + std::to_string(maker.rng()() % 20)}};
      docs.push_back(std::move(d));
    }
    if (write_segment_file(path, docs, core::CompressionConfig{true, 0}, {}).is_error()) std::abort();
  }
  return paths;
}

TombstoneSet deleted_ids(int64_t percent) {
  TombstoneSet ids;
  std::mt19937_64 rng(5);
  const uint64_t id_space = kRows * 2;  // covers both layouts
  while (ids.size() < kRows * static_cast<uint64_t>(percent) / 100) ids.insert(1 + rng() % id_space);
  return ids;
}

using quivra::bench::report_memory;

// Arguments: deleted percentage; 1 for interleaved sources; rows per read
// batch (the default of QUIVRA_COMPACT_BATCH_SIZE is 65536).
void BM_MergeSegments(benchmark::State& state) {
  const bool interleaved = state.range(1) == 1;
  const std::vector<std::string>& paths = sources(interleaved);
  const TombstoneSet deleted = deleted_ids(state.range(0));
  const std::string target = (bench_dir() / "compaction_merged.parquet").string();
  const auto schema = segment_schema({});
  const std::optional<core::CompressionConfig> zstd = core::CompressionConfig{true, 0};
  reset_peak_rss();
  const double rss_at_start = proc_status_bytes("VmRSS");
  uint64_t written = 0;
  for (auto _ : state) {
    auto out = merge_segments_streaming(paths, target, schema, static_cast<uint64_t>(state.range(2)), deleted, zstd);
    if (out.is_error()) {
      state.SkipWithError(out.message().c_str());
      return;
    }
    written = out->row_count;
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rows_written"] = static_cast<double>(written);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(target)) / 1e6;
  report_memory(state, rss_at_start);
  fs::remove(target);
}
BENCHMARK(BM_MergeSegments)
    ->ArgNames({"deleted_pct", "interleaved", "batch"})
    ->Args({0, 0, 65536})
    ->Args({1, 0, 65536})
    ->Args({0, 1, 65536})
    ->Args({0, 0, 8192})
    ->Args({0, 1, 8192})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CompactTableFull(benchmark::State& state) {
  const std::vector<std::string>& paths = sources(false);
  const std::string root = (bench_dir() / "compaction_db").string();
  const TombstoneSet deleted = deleted_ids(1);
  reset_peak_rss();
  const double rss_at_start = proc_status_bytes("VmRSS");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    TableManifestFile manifest;
    manifest.compression = core::CompressionConfig{true, 0};
    for (uint32_t s = 0; s < kSegments; ++s) {
      const std::string name = segment_file_name(s + 1);
      const fs::path copy = fs::path(table_segments_dir(root, "t")) / name;
      fs::create_directories(copy.parent_path());
      fs::copy_file(paths[s], copy);
      upsert_segment(manifest, SegmentMeta{name, s * kRowsPerSegment + 1, (s + 1) * kRowsPerSegment, 1,
                                           s + 1, s + 1, fs::file_size(copy), kRowsPerSegment, 0});
    }
    if (save_table_manifest(manifest, table_manifest_path(root, "t")).is_error() ||
        write_tombstone_file(table_tombstones_path(root, "t"), deleted).is_error()) {
      state.SkipWithError("setup failed");
      return;
    }
    state.ResumeTiming();
    auto result = compact_table(root, "t", CompactionConfig(), CompactionMode::Full);
    if (result.is_error() || result->merges != 1) {
      state.SkipWithError(result.is_error() ? result.message().c_str() : "nothing merged");
      return;
    }
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  report_memory(state, rss_at_start);
  fs::remove_all(root);
}
BENCHMARK(BM_CompactTableFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quivra::storage

BENCHMARK_MAIN();
