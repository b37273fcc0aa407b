// Exact dense scans of a table corpus: the scans the dense routes fall back
// to where no graph answers, over clustered unit vectors of dimension 384
// (bench/dense_data.h), top k by dot_f32, one thread, CPU time per query:
//   CorpusScan      corpus_dense_search of a corpus without graphs (the
//                   exact scan of every embedding);
//   PartitionsScan  search_partitions_dense over `parts` partitions none of
//                   which has a graph (every partition scanned);
//   PartitionScan   corpus_search_partition_dense of partition 0 of 4 (a
//                   partition without a graph: a quarter of the rows);
//   MatrixScan      dot_f32_rows over the same rows as one contiguous
//                   row-major block (small pages), then the best k;
//   ScanRowsBuild   the copy the scans read, made anew from the documents
//                   (what the first scan after a replaced or removed
//                   document pays once).
// The scans are timed after one untimed scan, which makes the copies.
// The corpus is filled as the table store fills it, by adds of 10,000
// documents with short texts. The vectors and queries are also written as
// raw little-endian f32 files (exact_scan_vectors_<rows>x384.f32,
// exact_scan_queries_100x384.f32) to $QUIVRA_BENCH_DIR (or the system
// temporary directory's quivra_bench_storage), where
// bench/python/peer_exact_scan.py reads them to time numpy's exact top 10
// over the same rows.
//
//   bench_runtime_exact_scan --benchmark_filter=CorpusScan
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dense_data.h"
#include "runtime/corpus_operations.h"
#include "runtime/dense_routing.h"
#include "runtime/exact_scan.h"
#include "simd/dot_rows.h"
#include "vector/dense_order.h"

namespace {

using quivra::bench::DenseKind;
using quivra::runtime::DocumentInput;
using quivra::runtime::TableCorpus;

constexpr size_t kDim = 384;
constexpr size_t kQueries = 100;
constexpr size_t kAddBatch = 10000;

void write_f32(const std::string& name, const std::vector<std::vector<float>>& rows) {
  std::ofstream out(quivra::bench::bench_dir() / name, std::ios::binary | std::ios::trunc);
  for (const auto& r : rows) {
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size() * sizeof(float)));
  }
}

const std::vector<std::vector<float>>& queries() {
  static const std::vector<std::vector<float>> q = [] {
    auto out = quivra::bench::dense_vectors(DenseKind::kClustered, kQueries, kDim, 2);
    write_f32("exact_scan_queries_100x384.f32", out);
    return out;
  }();
  return q;
}

struct Fixture {
  std::vector<float> matrix;  // rows x kDim, row-major
  TableCorpus corpus;
};

const Fixture& fixture(size_t rows, uint32_t partitions) {
  static std::map<std::pair<size_t, uint32_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{rows, partitions}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  const auto vectors = quivra::bench::dense_vectors(DenseKind::kClustered, rows, kDim, 1);
  write_f32("exact_scan_vectors_" + std::to_string(rows) + "x384.f32", vectors);
  for (const auto& v : vectors) slot->matrix.insert(slot->matrix.end(), v.begin(), v.end());
  quivra::runtime::IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  for (size_t from = 0; from < rows; from += kAddBatch) {
    std::vector<DocumentInput> batch;
    for (size_t i = from; i < std::min(rows, from + kAddBatch); ++i) {
      DocumentInput d;
      d.text = "generated document number " + std::to_string(i);
      d.embedding = vectors[i];
      batch.push_back(std::move(d));
    }
    quivra::runtime::corpus_add_documents(slot->corpus, std::move(batch), partitions, defer);
  }
  return *slot;
}

void report(benchmark::State& state, size_t rows) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["rows"] = static_cast<double>(rows);
}

// Times search(query) over the queries in turn, after one untimed search
// that makes the copies the scans read.
template <typename Search>
void time_searches(benchmark::State& state, Search&& search) {
  const auto& q = queries();
  benchmark::DoNotOptimize(search(q[0]));
  size_t qi = 0;
  for (auto _ : state) {
    auto found = search(q[qi]);
    benchmark::DoNotOptimize(found);
    qi = (qi + 1) % q.size();
  }
}

void BM_CorpusScan(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t k = static_cast<size_t>(state.range(1));
  const Fixture& f = fixture(rows, 4);
  time_searches(state, [&](const std::vector<float>& query) {
    return quivra::runtime::corpus_dense_search(f.corpus, query, k);
  });
  report(state, rows);
}
BENCHMARK(BM_CorpusScan)
    ->ArgNames({"rows", "k"})
    ->ArgsProduct({{20000, 60000, 100000}, {10}})
    ->Unit(benchmark::kMillisecond);

void BM_PartitionsScan(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const uint32_t parts = static_cast<uint32_t>(state.range(1));
  const size_t k = static_cast<size_t>(state.range(2));
  const Fixture& f = fixture(rows, parts);
  time_searches(state, [&](const std::vector<float>& query) {
    return quivra::runtime::search_partitions_dense(&f.corpus, parts, query, k);
  });
  report(state, rows);
}
BENCHMARK(BM_PartitionsScan)
    ->ArgNames({"rows", "parts", "k"})
    ->ArgsProduct({{60000, 100000}, {4, 16}, {50}})
    ->Unit(benchmark::kMillisecond);

void BM_PartitionScan(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t k = static_cast<size_t>(state.range(1));
  const Fixture& f = fixture(rows, 4);
  time_searches(state, [&](const std::vector<float>& query) {
    return quivra::runtime::corpus_search_partition_dense(f.corpus, query, 0, k);
  });
  report(state, rows / 4);
}
BENCHMARK(BM_PartitionScan)
    ->ArgNames({"rows", "k"})
    ->ArgsProduct({{60000, 100000}, {10}})
    ->Unit(benchmark::kMillisecond);

void BM_MatrixScan(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t k = static_cast<size_t>(state.range(1));
  const Fixture& f = fixture(rows, 4);
  const auto& q = queries();
  std::vector<float> scores(rows);
  std::vector<uint32_t> order(rows);
  size_t qi = 0;
  for (auto _ : state) {
    (void)quivra::simd::dot_f32_rows(q[qi], f.matrix, kDim, scores);
    for (uint32_t i = 0; i < rows; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](uint32_t a, uint32_t b) {
                        if (quivra::vector::dense_score_before(scores[a], scores[b])) return true;
                        if (quivra::vector::dense_score_before(scores[b], scores[a])) return false;
                        return a < b;
                      });
    benchmark::DoNotOptimize(order.data());
    qi = (qi + 1) % q.size();
  }
  report(state, rows);
}
BENCHMARK(BM_MatrixScan)
    ->ArgNames({"rows", "k"})
    ->ArgsProduct({{20000, 60000, 100000}, {10}})
    ->Unit(benchmark::kMillisecond);

void BM_ScanRowsBuild(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const Fixture& f = fixture(rows, 4);
  for (auto _ : state) {
    quivra::runtime::ScanRowCache cache;
    const quivra::runtime::ScanRowLease lease = cache.rows(f.corpus.documents, {kDim, 1, 0}, 0);
    benchmark::DoNotOptimize(lease.rows().size());
  }
  report(state, rows);
}
BENCHMARK(BM_ScanRowsBuild)->ArgNames({"rows"})->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
