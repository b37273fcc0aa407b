// The read side of the table store over segment files.
//
// Segment BM25: the WordNet glosses (../shared/data/wordnet-synsets.jsonl.gz,
// 117,659 documents) as a segment-only table of 16 segments with its
// term-route file, searched the way the retrieval executor does it per query:
// the plan (segment selection and the side-file paths of the selected
// segments), then the selected segments' side files through the storage
// cache, searched on this thread in descending order of their score bounds,
// each with the 10th best score found so far as its floor, the query's
// tokens looked up through the plan's term memo (search_segments_bm25_cached).
// "warm" keeps one cache for the run (the 64 queries of each size repeat, so
// their tokens are in the memo); "cold" starts every query with an empty
// cache (every selected side file mapped and its dictionary parsed again).
// BM_SegmentBm25SearchesOnly: the search of all 16 segments on side files
// parsed beforehand, without selection, file lookups or term memo (every
// token looked up in every file's dictionary). BM_InMemoryBm25 runs the same queries on one
// in-memory BM25 index of all documents. Queries of 1, 2 and 4 terms are
// drawn, seeded, from the glosses' words. Skipped without the data file.
//
// Fetch: 100 scattered ids from a 1,000,000-row segment-only table (10
// segments of 100,000 rows, or one of 1,000,000), through
// EngineDatabase::fetch_documents. Written once under bench_dir().
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIVRA_BUILD_BENCH=ON ...
//   cmake --build build/bench --target bench_store_segment_reads
//   QUIVRA_SHARED_DATA=/path/to/shared/data build/bench/bench/bench_store_segment_reads
// (QUIVRA_SHARED_DATA defaults to ../shared/data, relative to the working
// directory.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "sparse/bm25.h"
#include "sparse/tokenizer.h"
#include "storage/segment_document.h"
#include "storage/storage_cache.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"

namespace quivra::bench {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSegments = 16;
constexpr uint64_t kTopK = 10;

// The glosses in file order; empty without the data file.
std::vector<std::string> load_wordnet_texts() {
  std::vector<std::string> texts;
  for (WordnetSynset& s : load_wordnet()) texts.push_back(std::move(s.text));
  return texts;
}

struct WordnetTable {
  std::string root;
  std::string error;
  sparse::Bm25Index memory;
  std::map<int, std::vector<std::string>> queries;  // by term count
};

const WordnetTable& wordnet_table() {
  static const WordnetTable table = [] {
    WordnetTable t;
    const std::vector<std::string> texts = load_wordnet_texts();
    if (texts.empty()) {
      t.error = "no WordNet data at " + wordnet_path();
      return t;
    }
    t.root = (bench_dir() / "store_wordnet16").string();
    fs::remove_all(t.root);
    const size_t per = (texts.size() + kSegments - 1) / kSegments;
    for (size_t start = 0; start < texts.size(); start += per) {
      std::vector<storage::SegmentDocument> docs;
      for (size_t i = start; i < std::min(texts.size(), start + per); ++i) {
        docs.push_back(storage::SegmentDocument{i, texts[i], {}, std::nullopt});
      }
      auto name = db::flush_batch(db::Table(t.root, "wordnet", core::default_file_system()), docs, start,
                                  runtime::IngestFlushOptions{});
      if (name.is_error()) {
        t.error = name.message();
        return t;
      }
    }
    core::Status st = db::mark_table_segment_only(db::Table(t.root, "wordnet", core::default_file_system()));
    if (st.is_ok()) st = db::build_term_route_file(db::Table(t.root, "wordnet", core::default_file_system()));
    if (st.is_error()) {
      t.error = st.message();
      return t;
    }
    for (size_t i = 0; i < texts.size(); ++i) sparse::bm25_add_document(t.memory, i, texts[i]);

    // Query words: tokens of four letters or more from seeded random glosses.
    std::mt19937_64 rng(42);
    auto word = [&] {
      while (true) {
        const std::vector<std::string> tokens = sparse::tokenize_text(texts[rng() % texts.size()]);
        if (tokens.empty()) continue;
        const std::string& w = tokens[rng() % tokens.size()];
        if (w.size() >= 4) return w;
      }
    };
    for (const int terms : {1, 2, 4}) {
      for (int q = 0; q < 64; ++q) {
        std::string query;
        for (int i = 0; i < terms; ++i) query += (i > 0 ? " " : "") + word();
        t.queries[terms].push_back(query);
      }
    }
    return t;
  }();
  return table;
}

// One query the way the retrieval executor runs it, on this thread.
core::CandidateSet segment_query(const std::string& root, const std::string& query, storage::StorageCache& cache) {
  auto& files = core::default_file_system();
  auto plan = db::plan_segment_bm25_search(db::Table(root, "wordnet", files), kSegments, query, &cache);
  if (plan.is_error()) return core::CandidateSet();
  return db::search_segments_bm25_cached(plan->paths, query, kTopK, kTopK, &cache, files, nullptr, nullptr,
                                            plan->terms.get())
      .top;
}

void BM_SegmentBm25Warm(benchmark::State& state) {
  const WordnetTable& t = wordnet_table();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto& queries = t.queries.at(static_cast<int>(state.range(0)));
  storage::StorageCache cache(32, 1ull << 30);
  for (const std::string& q : queries) benchmark::DoNotOptimize(segment_query(t.root, q, cache));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(segment_query(t.root, queries[i++ % queries.size()], cache));
}
BENCHMARK(BM_SegmentBm25Warm)->ArgName("terms")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// The floor under the warm figure: the block-max searches alone, on side
// files parsed beforehand (every segment, no selection, no file lookups).
void BM_SegmentBm25SearchesOnly(benchmark::State& state) {
  const WordnetTable& t = wordnet_table();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto& queries = t.queries.at(static_cast<int>(state.range(0)));
  auto paths = db::list_segment_bm25_paths(db::Table(t.root, "wordnet", core::default_file_system()));
  std::vector<storage::Bm25Sidecar> sidecars;
  for (const auto& path : *paths) {
    auto sidecar = db::open_segment_bm25_file(*path, core::default_file_system());
    if (sidecar.is_error()) return state.SkipWithError(sidecar.message().c_str());
    sidecars.push_back(std::move(sidecar).value());
  }
  std::vector<const storage::Bm25Sidecar*> all;
  for (const storage::Bm25Sidecar& sidecar : sidecars) all.push_back(&sidecar);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(storage::search_segment_bm25_many(all, queries[i++ % queries.size()], kTopK));
  }
}
BENCHMARK(BM_SegmentBm25SearchesOnly)->ArgName("terms")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_SegmentBm25Cold(benchmark::State& state) {
  const WordnetTable& t = wordnet_table();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto& queries = t.queries.at(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    storage::StorageCache cache(32, 1ull << 30);
    benchmark::DoNotOptimize(segment_query(t.root, queries[i++ % queries.size()], cache));
  }
}
BENCHMARK(BM_SegmentBm25Cold)->ArgName("terms")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_InMemoryBm25(benchmark::State& state) {
  const WordnetTable& t = wordnet_table();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  const auto& queries = t.queries.at(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sparse::bm25_search(t.memory, queries[i++ % queries.size()], kTopK, 1.2f, 0.75f));
  }
}
BENCHMARK(BM_InMemoryBm25)->ArgName("terms")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// A 1,000,000-row segment-only table of `segments` equal segments, written
// once; reopened per run (a segment-only table loads no rows).
db::EngineDatabase& million_row_table(uint32_t segments) {
  static std::map<uint32_t, std::unique_ptr<db::EngineDatabase>> dbs;
  auto& slot = dbs[segments];
  if (slot) return *slot;
  const std::string root = (bench_dir() / ("store_million_" + std::to_string(segments))).string();
  const std::string manifest = storage::table_manifest_path(root, "rows");
  if (!fs::exists(manifest)) {
    fs::remove_all(root);
    TextMaker maker(5);
    const uint64_t per = 1'000'000 / segments;
    for (uint64_t start = 0; start < 1'000'000; start += per) {
      std::vector<runtime::DocumentInput> docs(per);
      for (auto& d : docs) {
        d.text = maker.text(100);
        d.metadata["kind"] = "k" + std::to_string(maker.rng()() % 50);
      }
      auto n = db::flush_bulk_documents(db::Table(root, "rows", core::default_file_system()), start, std::move(docs),
                                        runtime::ingest_flush_options_all(true));
      if (n.is_error()) std::abort();
    }
    if (db::mark_table_segment_only(db::Table(root, "rows", core::default_file_system())).is_error()) std::abort();
  }
  auto db = db::open_engine_database(root, true);
  if (db.is_error()) std::abort();
  slot = std::make_unique<db::EngineDatabase>(std::move(db).value());
  return *slot;
}

void BM_Fetch100FromMillionRows(benchmark::State& state) {
  db::EngineDatabase& db = million_row_table(static_cast<uint32_t>(state.range(0)));
  std::mt19937_64 rng(9);
  std::vector<std::vector<uint64_t>> sets(32);
  for (auto& s : sets) {
    std::unordered_set<uint64_t> distinct;
    while (distinct.size() < 100) distinct.insert(rng() % 1'000'000);
    s.assign(distinct.begin(), distinct.end());
  }
  size_t i = 0;
  for (auto _ : state) {
    auto docs = db.fetch_documents("rows", sets[i++ % sets.size()]);
    if (docs.is_error() || docs->size() != 100) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Fetch100FromMillionRows)
    ->ArgName("segments")
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quivra::bench

BENCHMARK_MAIN();
