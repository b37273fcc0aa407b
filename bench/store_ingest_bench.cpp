// Table store throughput on WordNet synsets (../shared/data; every benchmark
// is skipped without the file):
//  - Add/<batch>/<embedded>: adds of 1, 100 and 10,000 documents to a table
//    (10,000 documents in all for the larger batches, 300 adds of one), with
//    and without 384-dimension embeddings; each add flushes a segment with
//    its side files and brings the table-level files up to date (closing
//    the database afterwards is not timed).
//  - AddToCreatedTable: one add of 10,000 documents (no embeddings) to a
//    table made beforehand as CREATE TABLE makes it; only the add is timed
//    (Add/10000 also times the making of the table's directories).
//  - WriteSegmentOnly: writing the same 10,000 documents' segment file
//    alone, the floor an add of 10,000 documents is measured against.
//  - AddEmbedded100k/<batch>: 100,000 embedded documents in batches of
//    1,000 and in one batch.
//  - AddGrowing/<batch>/<total>: adds of <batch> documents into one table
//    until it holds <total>; the process CPU time of each add is kept and
//    the mean of the first and of the last quarter of the adds are reported
//    (cpu_first_s, cpu_last_s), with their ratio: an add costs what its
//    batch costs, so the ratio stays near 1 however large the table grows.
//  - Reopen100k and ReadSegments100k: opening a database of 100,000
//    documents (loading the table) against reading its segment files.
//  - AddOneInto/<size>/<compaction>: adds of one document each (no
//    embeddings) into a table of 10,000 and of 1,000,000 documents, made
//    beforehand in ten adds and compacted into one segment (not timed); the
//    mean time of one add. An add costs what it adds, whatever the table
//    holds: every add here changes the partition count (it follows the
//    segment count). With compaction 0 the automatic compaction is off for
//    the timed adds (its merges are the compaction benchmarks' subject);
//    with 1 it runs, and its merges, which may rewrite the table's large
//    segment, are part of the mean.
// After the runs the three ratios the store is held to are printed:
//   add of 10,000 (no embeddings) / segment write alone   >= 0.5 (throughput;
//     for a new table and for a created one)
//   100,000 embedded in batches of 1,000 / in one batch   <= 3   (time)
//   reopen / reading the segment files                    <= 3   (time)
//   1-document add into 1,000,000 / into 10,000 documents  <= 1.5 (time,
//     automatic compaction off)
//
// Run: build/release/bench/bench_store_ingest [--benchmark_filter=...]
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory.
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "db/compaction_driver.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDim = 384;

struct Synset {
  std::string text;
  runtime::MetadataMap metadata;
};

// The synsets of the WordNet file, or none when it is missing.
const std::vector<Synset>& wordnet() {
  static const std::vector<Synset> synsets = [] {
    std::vector<Synset> out;
    for (bench::WordnetSynset& w : bench::load_wordnet()) {
      Synset s;
      s.text = std::move(w.text);
      for (const char* key : {"key", "pos", "lexname", "lemmas"}) {
        const auto it = w.fields.find(key);
        if (it != w.fields.end()) s.metadata[key] = it->second;
      }
      out.push_back(std::move(s));
    }
    return out;
  }();
  return synsets;
}

const std::vector<std::vector<float>>& embeddings(size_t count) {
  // One generator for the run: the list only grows, so every vector is new
  // (a generator seeded afresh per call would repeat the first vectors).
  static std::vector<std::vector<float>> vectors;
  static std::mt19937_64 rng(7);
  static std::normal_distribution<float> normal(0.0f, 1.0f);
  while (vectors.size() < count) {
    std::vector<float> v(kDim);
    float norm = 0.0f;
    for (float& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    vectors.push_back(std::move(v));
  }
  return vectors;
}

std::vector<runtime::DocumentInput> documents(size_t first, size_t count, bool embedded) {
  const std::vector<Synset>& all = wordnet();
  std::vector<runtime::DocumentInput> out;
  out.reserve(count);
  const auto& vectors = embedded ? embeddings(first + count) : embeddings(0);
  for (size_t i = first; i < first + count; ++i) {
    runtime::DocumentInput d;
    d.text = all[i % all.size()].text;
    d.metadata = all[i % all.size()].metadata;
    if (embedded) d.embedding = vectors[i];
    out.push_back(std::move(d));
  }
  return out;
}

bool have_data(benchmark::State& state) {
  if (!wordnet().empty()) return true;
  state.SkipWithError("../shared/data/wordnet-synsets.jsonl.gz not found");
  return false;
}

std::string fresh_root(const std::string& name) {
  const fs::path root = quivra::bench::bench_dir() / name;
  fs::remove_all(root);
  return root.string();
}

void BM_Add(benchmark::State& state) {
  if (!have_data(state)) return;
  const size_t batch = static_cast<size_t>(state.range(0));
  const bool embedded = state.range(1) != 0;
  const size_t adds = batch == 1 ? 300 : 10'000 / batch;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_root("store_add");
    std::optional<core::Result<EngineDatabase>> db(open_engine_database(root, true));
    std::vector<std::vector<runtime::DocumentInput>> batches;
    for (size_t a = 0; a < adds; ++a) batches.push_back(documents(a * batch, batch, embedded));
    state.ResumeTiming();
    for (auto& b : batches) {
      auto added = add_documents(**db, "wordnet", std::move(b));
      if (added.is_error()) state.SkipWithError(added.message().c_str());
    }
    // Closing the database (freeing its corpus) is not part of the adds.
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * adds * batch));
}
BENCHMARK(BM_Add)
    ->ArgsProduct({{1, 100}, {0, 1}})
    ->ArgNames({"batch", "embedded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// The batch the throughput target is about runs more often: one add of
// 10,000 documents takes tens of milliseconds, where a few runs are noisy.
BENCHMARK(BM_Add)
    ->ArgsProduct({{10'000}, {0, 1}})
    ->ArgNames({"batch", "embedded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// One add of 10,000 documents (no embeddings) to a table that exists but
// holds nothing yet, as CREATE TABLE leaves it: the table is made with the
// timing paused, so only the add is measured.
void BM_AddToCreatedTable(benchmark::State& state) {
  if (!have_data(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_root("store_add_created");
    std::optional<core::Result<EngineDatabase>> db(open_engine_database(root, true));
    const core::Status created = ensure_table_manifest(Table(root, "wordnet", (**db).fs()));
    if (created.is_error()) state.SkipWithError(created.message().c_str());
    std::vector<runtime::DocumentInput> batch = documents(0, 10'000, false);
    state.ResumeTiming();
    auto added = add_documents(**db, "wordnet", std::move(batch));
    if (added.is_error()) state.SkipWithError(added.message().c_str());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_AddToCreatedTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_WriteSegmentOnly(benchmark::State& state) {
  if (!have_data(state)) return;
  std::vector<storage::SegmentDocument> docs;
  for (runtime::DocumentInput& d : documents(0, 10'000, false)) {
    docs.push_back(storage::SegmentDocument{docs.size(), std::move(d.text), {d.metadata.begin(), d.metadata.end()},
                                            std::nullopt});
  }
  const std::string root = fresh_root("store_segment_only");
  for (auto _ : state) {
    auto st = storage::write_segment_file(segment_file_path(root, "t", "seg_00001.parquet"), docs, std::nullopt, {});
    if (st.is_error()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_WriteSegmentOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_AddEmbedded100k(benchmark::State& state) {
  if (!have_data(state)) return;
  const size_t batch = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_root("store_add_100k");
    auto db = open_engine_database(root, true);
    std::vector<std::vector<runtime::DocumentInput>> batches;
    for (size_t first = 0; first < 100'000; first += batch) batches.push_back(documents(first, batch, true));
    state.ResumeTiming();
    for (auto& b : batches) {
      auto added = add_documents(*db, "wordnet", std::move(b));
      if (added.is_error()) state.SkipWithError(added.message().c_str());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_AddEmbedded100k)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_AddGrowing(benchmark::State& state) {
  if (!have_data(state)) return;
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t total = static_cast<size_t>(state.range(1));
  std::vector<double> cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_root("store_add_growing");
    auto db = open_engine_database(root, true);
    cpu.clear();
    state.ResumeTiming();
    for (size_t first = 0; first < total; first += batch) {
      state.PauseTiming();
      std::vector<runtime::DocumentInput> docs = documents(first, batch, false);
      state.ResumeTiming();
      const double before = process_cpu_seconds();
      auto added = add_documents(*db, "wordnet", std::move(docs));
      cpu.push_back(process_cpu_seconds() - before);
      if (added.is_error()) state.SkipWithError(added.message().c_str());
    }
  }
  const size_t quarter = std::max<size_t>(1, cpu.size() / 4);
  double first = 0, last = 0;
  for (size_t i = 0; i < quarter; ++i) {
    first += cpu[i];
    last += cpu[cpu.size() - 1 - i];
  }
  state.counters["cpu_first_s"] = first / static_cast<double>(quarter);
  state.counters["cpu_last_s"] = last / static_cast<double>(quarter);
  state.counters["last_over_first"] = first > 0 ? last / first : 0.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_AddGrowing)
    ->Args({10'000, 200'000})
    ->Args({100'000, 400'000})
    ->ArgNames({"batch", "total"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// A database of 100,000 WordNet documents in 10 segments, made once.
const std::string& reopen_root() {
  static const std::string root = [] {
    const std::string r = fresh_root("store_reopen_100k");
    auto db = open_engine_database(r, true);
    for (size_t first = 0; first < 100'000; first += 10'000) {
      auto added = add_documents(*db, "wordnet", documents(first, 10'000, false));
      if (added.is_error()) std::cerr << "setup: " << added.message() << "\n";
    }
    return r;
  }();
  return root;
}

void BM_Reopen100k(benchmark::State& state) {
  if (!have_data(state)) return;
  const std::string& root = reopen_root();
  for (auto _ : state) {
    auto db = open_engine_database(root, true);
    if (db.is_error()) state.SkipWithError(db.message().c_str());
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_Reopen100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadSegments100k(benchmark::State& state) {
  if (!have_data(state)) return;
  const std::string& root = reopen_root();
  auto manifest = storage::load_table_manifest(table_manifest_path(root, "wordnet"));
  for (auto _ : state) {
    size_t rows = 0;
    for (const std::string& name : manifest->segments) {
      auto docs = storage::read_segment_docs(segment_file_path(root, "wordnet", name));
      if (docs.is_error()) state.SkipWithError(docs.message().c_str());
      rows += docs.is_ok() ? docs->size() : 0;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_ReadSegments100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AddOneInto(benchmark::State& state) {
  if (!have_data(state)) return;
  const size_t size = static_cast<size_t>(state.range(0));
  const bool compaction = state.range(1) != 0;
  const std::string root = fresh_root("store_add_one_into");
  {
    std::optional<core::Result<EngineDatabase>> db(open_engine_database(root, true));
    for (size_t first = 0; first < size; first += size / 10) {
      auto added = add_documents(**db, "wordnet", documents(first, size / 10, false));
      if (added.is_error()) state.SkipWithError(added.message().c_str());
    }
    // One segment, as COMPACT TABLE FULL leaves it.
    auto compacted = run_table_compaction(**db, "wordnet", true);
    if (compacted.is_error()) state.SkipWithError(compacted.message().c_str());
    if (!compaction) {
      ::setenv("QUIVRA_COMPACT_MAX_SEGMENTS", "1000000", 1);
      ::setenv("QUIVRA_COMPACT_TIER_THRESHOLD", "1000000", 1);
    }
    size_t next = size;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<runtime::DocumentInput> one = documents(next++, 1, false);
      state.ResumeTiming();
      auto added = add_documents(**db, "wordnet", std::move(one));
      if (added.is_error()) state.SkipWithError(added.message().c_str());
    }
    ::unsetenv("QUIVRA_COMPACT_MAX_SEGMENTS");
    ::unsetenv("QUIVRA_COMPACT_TIER_THRESHOLD");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_AddOneInto)
    ->ArgsProduct({{10'000, 1'000'000}, {0, 1}})
    ->ArgNames({"size", "compaction"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(60);

// Keeps the mean real time of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const auto ratio = [&](const char* what, const std::string& a, const std::string& b, const char* target) {
      auto x = seconds_.find(a);
      auto y = seconds_.find(b);
      if (x == seconds_.end() || y == seconds_.end() || y->second <= 0) return;
      std::printf("%-62s %6.2f  (target %s)\n", what, x->second / y->second, target);
    };
    std::printf("\n");
    // Throughput ratio = time of the segment write / time of the add.
    ratio("add 10,000 docs (new table): throughput / segment write alone",
          "BM_WriteSegmentOnly/iterations:10/real_time", "BM_Add/batch:10000/embedded:0/iterations:10/real_time",
          ">= 0.5");
    ratio("add 10,000 docs (created table): throughput / segment write", "BM_WriteSegmentOnly/iterations:10/real_time",
          "BM_AddToCreatedTable/iterations:10/real_time", ">= 0.5");
    ratio("100,000 embedded docs: batches of 1,000 / one batch",
          "BM_AddEmbedded100k/1000/iterations:1/real_time", "BM_AddEmbedded100k/100000/iterations:1/real_time",
          "<= 3");
    ratio("reopen of 100,000 docs / reading their segment files", "BM_Reopen100k/iterations:3/real_time",
          "BM_ReadSegments100k/iterations:3/real_time", "<= 3");
    ratio("1-document add into 1,000,000 docs / into 10,000 docs",
          "BM_AddOneInto/size:1000000/compaction:0/iterations:60/real_time",
          "BM_AddOneInto/size:10000/compaction:0/iterations:60/real_time", "<= 1.5");
    ratio("  the same with automatic compaction (not a target)",
          "BM_AddOneInto/size:1000000/compaction:1/iterations:60/real_time",
          "BM_AddOneInto/size:10000/compaction:1/iterations:60/real_time", "-");
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace quivra::db

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quivra::db::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
