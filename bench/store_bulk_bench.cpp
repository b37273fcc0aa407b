// Bulk ingest and index build throughput:
//  - NormalAdds/WordNet: every WordNet synset (../shared/data; skipped
//    without the file) added in normal mode in batches of 10,000 documents,
//    the baseline bulk ingest is held to (at least 2x its documents/s);
//  - Bulk/WordNet and Bulk/Generated1M: the same synsets, and 1,000,000
//    generated documents, as Arrow record batches of 10,000 rows in bulk
//    mode, then the finish with its compaction passes; documents/s and the
//    peak resident memory of the run (held under 2 GB for the 1,000,000);
//  - IndexBuild/<threads>: the index build of a bulk-loaded table of 48
//    segments of 10,000 generated documents with QUIVRA_INGEST_THREADS 1, 2
//    and 8 (8 threads held to at least 4x faster than 1).
// Counters: docs_per_s, peak_rss_mb (the process's peak since the run
// began: run one benchmark per process for a clean figure).
//
// Run: build/release/bench/bench_store_bulk [--benchmark_filter=...]
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "storage/table_manifest.h"
#include "db/bulk_ingest.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBatchRows = 10'000;

struct Doc {
  std::string text;
  std::string key, pos, lexname, lemmas;
};

const std::vector<Doc>& wordnet() {
  static const std::vector<Doc> docs = [] {
    std::vector<Doc> out;
    const char* env = std::getenv("QUIVRA_SHARED_DATA");
    const fs::path file = fs::path(env ? env : QUIVRA_SHARED_DATA_DIR) / "wordnet-synsets.jsonl.gz";
    if (!fs::exists(file)) return out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("gzip -dc '" + file.string() + "'").c_str(), "r"), ::pclose);
    if (!pipe) return out;
    std::string line;
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) {
      line += buf;
      if (line.empty() || line.back() != '\n') continue;
      auto value = core::parse_json(line);
      line.clear();
      if (value.is_error() || !value->is_object()) continue;
      Doc d;
      const auto text_of = [&](const char* key) {
        const core::JsonValue* v = value->find(key);
        return v != nullptr && v->is_string() ? v->string_value() : std::string();
      };
      d.text = text_of("text");
      d.key = text_of("key");
      d.pos = text_of("pos");
      d.lexname = text_of("lexname");
      d.lemmas = text_of("lemmas");
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

// Generated documents: about 120 bytes of prose-like text and three fields.
std::vector<Doc> generated(size_t first, size_t count) {
  quivra::bench::TextMaker maker(1000 + first);
  std::vector<Doc> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].text = maker.text(120);
    out[i].key = "g" + std::to_string(first + i);
    out[i].pos = (first + i) % 3 == 0 ? "noun" : "verb";
    out[i].lexname = "gen." + std::to_string((first + i) % 45);
    out[i].lemmas = maker.text(12);
  }
  return out;
}

std::shared_ptr<arrow::RecordBatch> to_batch(const std::vector<Doc>& docs, size_t first, size_t count) {
  arrow::StringBuilder text, key, pos, lexname, lemmas;
  for (size_t i = first; i < first + count; ++i) {
    const Doc& d = docs[i];
    (void)text.Append(d.text);
    (void)key.Append(d.key);
    (void)pos.Append(d.pos);
    (void)lexname.Append(d.lexname);
    (void)lemmas.Append(d.lemmas);
  }
  auto schema = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("key", arrow::utf8()),
                               arrow::field("pos", arrow::utf8()), arrow::field("lexname", arrow::utf8()),
                               arrow::field("lemmas", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(count),
                                  {*text.Finish(), *key.Finish(), *pos.Finish(), *lexname.Finish(),
                                   *lemmas.Finish()});
}

std::vector<runtime::DocumentInput> to_inputs(const std::vector<Doc>& docs, size_t first, size_t count) {
  std::vector<runtime::DocumentInput> out(count);
  for (size_t i = 0; i < count; ++i) {
    const Doc& d = docs[first + i];
    out[i].text = d.text;
    out[i].metadata = {{"key", d.key}, {"pos", d.pos}, {"lexname", d.lexname}, {"lemmas", d.lemmas}};
  }
  return out;
}

std::string fresh_root(const std::string& name) {
  const fs::path root = quivra::bench::bench_dir() / name;
  fs::remove_all(root);
  return root.string();
}

// The peak resident set of the process since reset_peak_rss, in MiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

EngineDatabase open_db(const std::string& root) {
  auto db = open_engine_database(root, true);
  if (db.is_error()) {
    std::fprintf(stderr, "open: %s\n", db.message().c_str());
    std::abort();
  }
  return std::move(db).value();
}

void check(const core::Status& st, const char* what) {
  if (!st.is_ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::abort();
  }
}

void BM_NormalAdds(benchmark::State& state) {
  const std::vector<Doc>& docs = wordnet();
  if (docs.empty()) {
    state.SkipWithError("../shared/data/wordnet-synsets.jsonl.gz not found");
    return;
  }
  for (auto _ : state) {
    const std::string root = fresh_root("normal_adds");
    reset_peak_rss();
    EngineDatabase db = open_db(root);
    for (size_t first = 0; first < docs.size(); first += kBatchRows) {
      const size_t n = std::min(kBatchRows, docs.size() - first);
      check(add_documents(db, "wordnet", to_inputs(docs, first, n)).status(), "add");
    }
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(docs.size()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_NormalAdds)->Name("NormalAdds/WordNet")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Bulk-loads `total` documents as record batches and finishes with
// compaction; batches are made before the clock starts.
void bulk_run(benchmark::State& state, const std::vector<Doc>& docs, size_t total, const std::string& name) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (size_t first = 0; first < total; first += kBatchRows) {
      batches.push_back(to_batch(docs, first, std::min(kBatchRows, total - first)));
    }
    const std::string root = fresh_root(name);
    state.ResumeTiming();
    EngineDatabase db = open_db(root);
    check(db.begin_bulk_ingest("t"), "begin");
    for (auto& batch : batches) {
      check(ingest_record_batch(db, "t", *batch).status(), "batch");
      batch.reset();  // as a stream hands them over, one at a time
    }
    check(db.finish_bulk_ingest("t", true), "finish");
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(total) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_BulkWordNet(benchmark::State& state) {
  const std::vector<Doc>& docs = wordnet();
  if (docs.empty()) {
    state.SkipWithError("../shared/data/wordnet-synsets.jsonl.gz not found");
    return;
  }
  reset_peak_rss();
  bulk_run(state, docs, docs.size(), "bulk_wordnet");
}
BENCHMARK(BM_BulkWordNet)->Name("Bulk/WordNet")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Bulk1M(benchmark::State& state) {
  const std::vector<Doc> docs = generated(0, 1'000'000);
  reset_peak_rss();
  bulk_run(state, docs, docs.size(), "bulk_1m");
}
BENCHMARK(BM_Bulk1M)->Name("Bulk/Generated1M")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A bulk-loaded table of 48 segments, made once; each run removes what a
// build writes and builds again.
const std::string& build_table() {
  static const std::string root = [] {
    const std::string r = fresh_root("index_build");
    EngineDatabase db = open_db(r);
    check(db.begin_bulk_ingest("t"), "begin");
    for (size_t s = 0; s < 48; ++s) {
      const std::vector<Doc> docs = generated(s * kBatchRows, kBatchRows);
      check(ingest_record_batch(db, "t", *to_batch(docs, 0, docs.size())).status(), "batch");
    }
    return r;
  }();
  return root;
}

void BM_IndexBuild(benchmark::State& state) {
  const std::string& root = build_table();
  ::setenv("QUIVRA_INGEST_THREADS", std::to_string(state.range(0)).c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(table_indexes_dir(root, "t"));
    EngineDatabase db = open_db(root);
    state.ResumeTiming();
    check(run_index_build(db, "t", 4, false), "build");
  }
  ::unsetenv("QUIVRA_INGEST_THREADS");
  state.counters["docs_per_s"] =
      benchmark::Counter(48.0 * kBatchRows * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexBuild)->Arg(1)->Arg(2)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-segment phase alone (the part that runs on the pool).
void BM_SegmentPhase(benchmark::State& state) {
  const std::string& root = build_table();
  ::setenv("QUIVRA_INGEST_THREADS", std::to_string(state.range(0)).c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(table_indexes_dir(root, "t"));
    state.ResumeTiming();
    check(build_all_segment_indexes(Table(root, "t", core::default_file_system()), true, true), "segment phase");
  }
  ::unsetenv("QUIVRA_INGEST_THREADS");
  state.counters["docs_per_s"] =
      benchmark::Counter(48.0 * kBatchRows * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentPhase)->Arg(1)->Arg(2)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quivra::db

BENCHMARK_MAIN();
