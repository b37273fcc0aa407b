// The JSON records a table writes and reads on its ingest and load paths: the
// manifest text and parse for N segments (each flush saves it, each load
// reads it), and one write-ahead-log flush line and one compaction line
// written and read. Reports bytes per second. (The search-log provenance
// line is measured in search_blocks_bench.cpp, the worker answer in
// cluster_answer_bench.cpp.)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"

namespace quivra::storage {
namespace {

TableManifestFile manifest_of(size_t segments) {
  TableManifestFile m;
  m.segment_workers = 4;
  m.compression = core::CompressionConfig{true, 65536};
  for (size_t s = 0; s < segments; ++s) {
    const uint64_t first = s * 1000 + 1;
    upsert_segment(m, SegmentMeta{segment_file_name(static_cast<uint32_t>(s + 1)), first, first + 999,
                                  static_cast<uint8_t>(s % 4), static_cast<uint32_t>(s + 1), 1700000000 + s,
                                  4096 * (s + 1), 1000, s % 7});
  }
  m.column_types = {{"price", {core::ColumnType::Int, std::nullopt}}, {"emb", {core::ColumnType::Vector, 8}}};
  return normalized_for_save(m);
}

void BM_ManifestText(benchmark::State& state) {
  const TableManifestFile m = manifest_of(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = table_manifest_text(m);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ManifestText)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ManifestParse(benchmark::State& state) {
  const std::string text = table_manifest_text(manifest_of(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    core::Result<TableManifestFile> m = parse_table_manifest(text);
    if (!m.is_ok()) state.SkipWithError(m.message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManifestParse)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_WalLines(benchmark::State& state) {
  const WalFlushRecord flush{"seg_00042.parquet", 41001, 1000};
  const WalCompactionRecord compaction{{"seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet"},
                                       {"seg_00004.parquet"},
                                       {1},
                                       {17, 18, 19, 2050}};
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string a = wal_flush_line(flush);
    const std::string b = wal_compaction_line(compaction);
    core::Result<WalFlushRecord> ra = parse_wal_flush_line(a);
    core::Result<WalCompactionRecord> rb = parse_wal_compaction_line(b);
    if (!ra.is_ok() || !rb.is_ok()) state.SkipWithError("a log line did not read back");
    bytes += a.size() + b.size();
    benchmark::DoNotOptimize(ra);
    benchmark::DoNotOptimize(rb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WalLines)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quivra::storage

BENCHMARK_MAIN();
