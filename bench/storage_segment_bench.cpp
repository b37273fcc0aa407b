// Segment file throughput: writing and reading 100,000 documents of about
// 1 KB of text and 5 metadata fields, without and with ZSTD; and
// read_segment_rows of 100 scattered ids from a 1,000,000-row file, by
// position (the caller knows the segment's id range) and by scan.
//
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory. Writes
// include the fsyncs that make a segment durable. The uncompressed file of
// BM_ReadSegmentDocs (read_0.parquet there) is the table that
// bench/python/peer_segments.py writes and reads with pyarrow:
//   bench_storage_segment --benchmark_filter='BM_(WriteSegment|ReadSegment(Docs|Batches))'
//   /work/benchvenv2/bin/python bench/python/peer_segments.py
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/segment_file.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

using quivra::bench::bench_dir;

using quivra::bench::TextMaker;

std::vector<SegmentDocument> make_docs(size_t count, size_t text_bytes, uint64_t first_id) {
  TextMaker maker(42);
  const char* colors[] = {"red", "green", "blue", "black", "white"};
  std::vector<SegmentDocument> docs(count);
  for (size_t i = 0; i < count; ++i) {
    SegmentDocument& d = docs[i];
    d.id = first_id + i;
    d.text = maker.text(text_bytes);
    d.metadata = {
        {"author", "author" + std::to_string(maker.rng()() % 1000)},
        {"color", colors[maker.rng()() % 5]},
        {"year", std::to_string(1990 + maker.rng()() % 35)},
        {"price", std::to_string(maker.rng()() % 10000) + "." + std::to_string(maker.rng()() % 100)},
        {"source", "feed-" + std::to_string(maker.rng()() % 20)}};
  }
  return docs;
}

const std::vector<SegmentDocument>& corpus_100k() {
  static const std::vector<SegmentDocument> docs = make_docs(100'000, 1000, 1);
  return docs;
}

std::optional<core::CompressionConfig> compression_of(int64_t zstd) {
  if (zstd == 0) return std::nullopt;
  return core::CompressionConfig{true, 0};
}

void BM_WriteSegment(benchmark::State& state) {
  const auto& docs = corpus_100k();
  const std::string path = (bench_dir() / "write.parquet").string();
  for (auto _ : state) {
    const core::Status st = write_segment_file(path, docs, compression_of(state.range(0)), {});
    if (st.is_error()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_WriteSegment)
    ->ArgName("zstd")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_ReadSegmentDocs(benchmark::State& state) {
  const std::string path = (bench_dir() / ("read_" + std::to_string(state.range(0)) + ".parquet")).string();
  const core::Status st = write_segment_file(path, corpus_100k(), compression_of(state.range(0)), {});
  if (st.is_error()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto docs = read_segment_docs(path);
    if (docs.is_error()) state.SkipWithError(docs.message().c_str());
    benchmark::DoNotOptimize(docs);
    // Freeing the documents is the caller's business, not the read's.
    state.PauseTiming();
    docs = std::vector<SegmentDocument>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus_100k().size()));
}
BENCHMARK(BM_ReadSegmentDocs)
    ->ArgName("zstd")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// The same file as record batches only (the Arrow columns, no documents):
// the share of read_segment_docs that decoding the file takes.
void BM_ReadSegmentBatches(benchmark::State& state) {
  const std::string path = (bench_dir() / "read_0.parquet").string();
  const core::Status st = write_segment_file(path, corpus_100k(), std::nullopt, {});
  if (st.is_error()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto reader = open_segment_reader(path, kSegmentReadBatchRows);
    if (reader.is_error()) {
      state.SkipWithError(reader.message().c_str());
      break;
    }
    int64_t rows = 0;
    while (true) {
      auto batch = (*reader)->next();
      if (batch.is_error() || *batch == nullptr) break;
      rows += (*batch)->num_rows();
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus_100k().size()));
}
BENCHMARK(BM_ReadSegmentBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A 1,000,000-row segment (about 100 bytes of text per document, 5 metadata
// fields, ZSTD), ids 1..1,000,000, written once.
const std::string& million_row_file() {
  static const std::string path = [] {
    const std::string p = (bench_dir() / "million.parquet").string();
    if (!fs::exists(p)) {
      const core::Status st =
          write_segment_file(p, make_docs(1'000'000, 100, 1), core::CompressionConfig{true, 0}, {});
      if (st.is_error()) std::abort();
    }
    return p;
  }();
  return path;
}

// Argument: 1 when the caller passes the segment's id range (read by
// position), 0 for the scan by id statistics and id column.
void BM_ReadSegmentRows100(benchmark::State& state) {
  const std::string& path = million_row_file();
  std::mt19937_64 rng(7);
  std::vector<std::unordered_set<uint64_t>> sets(32);
  for (auto& s : sets) {
    while (s.size() < 100) s.insert(1 + rng() % 1'000'000);
  }
  const std::optional<IdRange> range =
      state.range(0) == 1 ? std::optional<IdRange>(IdRange{1, 1'000'000}) : std::nullopt;
  size_t i = 0;
  for (auto _ : state) {
    auto docs = read_segment_rows(path, sets[i++ % sets.size()], range);
    if (docs.is_error() || docs->size() != 100) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReadSegmentRows100)
    ->ArgName("range")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100 ids that lie close together (one row group): the case that row-group
// pruning serves best.
void BM_ReadSegmentRows100Clustered(benchmark::State& state) {
  const std::string& path = million_row_file();
  std::unordered_set<uint64_t> wanted;
  for (uint64_t id = 500'000; wanted.size() < 100; id += 7) wanted.insert(id);
  for (auto _ : state) {
    auto docs = read_segment_rows(path, wanted, IdRange{1, 1'000'000});
    if (docs.is_error() || docs->size() != 100) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReadSegmentRows100Clustered)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a file and reading its footer: the fixed cost of every reader.
void BM_ReadRowCountMillion(benchmark::State& state) {
  const std::string& path = million_row_file();
  for (auto _ : state) {
    auto rows = read_segment_row_count(path);
    if (rows.is_error() || *rows != 1'000'000) state.SkipWithError("wrong result");
  }
}
BENCHMARK(BM_ReadRowCountMillion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quivra::storage

BENCHMARK_MAIN();
