// In-memory BM25 on two corpora: the synthetic Zipf corpus of
// gen_zipf_corpus.py (1,000,000 documents by default) and the WordNet glosses
// of gen_wordnet_corpus.py (skipped when its files are absent).
//
// Run: python3 bench/gen_zipf_corpus.py      (/tmp/quivra_zipf.bin/.queries)
//      python3 bench/gen_wordnet_corpus.py   (/tmp/quivra_wordnet.txt/.queries)
//      build/bench/bench/bench_sparse_bm25
// QUIVRA_BENCH_CORPUS and QUIVRA_BENCH_WORDNET name other file prefixes.
//
// All times are CPU time of the calling thread, so that a loaded machine
// slows them less than wall time; the counter load1 is the one-minute load
// average when the corpus was loaded.
//
// BM_Bm25Build/<corpus>/batch:B: every document added (ids 0, 1, ...; texts
// prepared beforehand), one at a time by bm25_add_document (B = 1) or in
// batches of B by bm25_add_documents. Counter docs_per_cpu_s. The index built
// last is the one the searches below use.
//
// BM_Bm25AddSnapshots/<corpus>/batch:B: the documents in batches of B as a
// table's adds give them to its live index: build_bm25_snapshot of the batch
// (on the pool), then bm25_add_snapshot, which appends the batch's lists
// through the term table. Counters append_cpu_s and append_docs_per_cpu_s:
// the calling thread's CPU time in bm25_add_snapshot alone.
//
// BM_Bm25AddBatches/<corpus>/batch:B/flat:F: the whole BM25 side of a
// table's adds of B documents: the batch's postings gathered with its QBM3
// image, then added to the live index and dropped; F = 0 through the
// snapshot's maps (build_bm25_snapshot_with_qbm3, bm25_add_snapshot), F = 1
// through the flat batch (build_bm25_batch_with_qbm3, bm25_add_batch).
// Counters cpu_s and docs_per_cpu_s: the process's CPU time (every pool
// thread's).
//
// BM_Bm25Top10/<corpus>/terms:N: top-10 queries of N terms (k1 1.2, b 0.75),
// each query run kRounds times after one warm-up run. Counters median_us and
// p99_us for bm25_search over the index (block-max over the term table), and
// maps_median_us and maps_p99_us for the same search over the maps (WAND with
// whole-list bounds and length look-ups), measured in a pass of its own.
// Both answers are compared; a difference stops the benchmark.
//
// BM_Bm25Top10Batches/<corpus>/terms:N: the same top-10 queries over two
// indexes of the same documents held side by side: one filled by a single
// batch (build_bm25_batch_with_qbm3, bm25_add_batch: a table's one
// add_arrow call) and one by batches of 10,000 (a table's adds of 10,000
// documents each). Both hold identical lists, lengths and blocks, so any gap
// is where their data lies in memory. Passes over the queries alternate
// between the two, so that a change in the machine's load reaches both.
// Counters one_call_median_us, batches_median_us, and ratio: the median of
// the per-pass ratios of the medians, batches over one call. Answers are
// compared; a difference stops the benchmark. Holds both indexes at once
// (about 2 GB at 1,000,000 documents).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sparse/bm25.h"
#include "sparse/bm25_internal.h"
#include "sparse/bm25_snapshot.h"

namespace {

using quivra::bench::BenchTexts;
using quivra::bench::percentile;
using quivra::bench::thread_cpu_seconds;
using quivra::sparse::Bm25Index;

constexpr int kRounds = 5;

double load_average() {
  double load = 0.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
    std::fclose(f);
  }
  return load;
}

struct Corpus {
  BenchTexts texts;
  double load1 = 0.0;
  std::unique_ptr<Bm25Index> index;  // built by the first benchmark that needs it
  double build_cpu_s = 0.0;
  // BM_Bm25Top10Batches: the documents added as one batch, and in batches.
  std::unique_ptr<Bm25Index> one_call;
  std::unique_ptr<Bm25Index> batches;
};

Corpus& corpus(int which) {
  static Corpus corpora[2];
  static bool loaded[2] = {false, false};
  Corpus& c = corpora[which];
  if (!loaded[which]) {
    loaded[which] = true;
    c.texts = which == 0 ? quivra::bench::load_zipf_texts() : quivra::bench::load_wordnet_texts();
    c.load1 = load_average();
  }
  return c;
}

// Builds the index one document at a time (`batch` 1) or in batches of
// `batch` documents through bm25_add_documents.
void build(Corpus& c, size_t batch) {
  auto index = std::make_unique<Bm25Index>();
  const auto& docs = c.texts.docs;
  std::vector<quivra::sparse::Bm25Document> run;
  const double start = thread_cpu_seconds();
  if (batch <= 1) {
    for (size_t d = 0; d < docs.size(); ++d) quivra::sparse::bm25_add_document(*index, d, docs[d]);
  } else {
    for (size_t at = 0; at < docs.size(); at += batch) {
      run.clear();
      for (size_t d = at; d < std::min(docs.size(), at + batch); ++d) run.push_back({d, docs[d]});
      quivra::sparse::bm25_add_documents(*index, run);
    }
  }
  c.build_cpu_s = thread_cpu_seconds() - start;
  benchmark::DoNotOptimize(index->doc_count);
  c.index = std::move(index);
}

void BM_Bm25Build(benchmark::State& state) {
  Corpus& c = corpus(static_cast<int>(state.range(0)));
  if (!c.texts.error.empty()) {
    state.SkipWithError(c.texts.error.c_str());
    return;
  }
  for (auto _ : state) {
    build(c, static_cast<size_t>(state.range(1)));
    state.SetIterationTime(c.build_cpu_s);
  }
  state.counters["docs"] = static_cast<double>(c.texts.docs.size());
  state.counters["docs_per_cpu_s"] = static_cast<double>(c.texts.docs.size()) / c.build_cpu_s;
  state.counters["terms"] = static_cast<double>(c.index->postings.size());
  state.counters["load1"] = c.load1;
}

void BM_Bm25AddSnapshots(benchmark::State& state) {
  Corpus& c = corpus(static_cast<int>(state.range(0)));
  if (!c.texts.error.empty()) {
    state.SkipWithError(c.texts.error.c_str());
    return;
  }
  const auto batch = static_cast<size_t>(state.range(1));
  const auto& docs = c.texts.docs;
  double append_s = 0.0;
  size_t terms = 0;
  for (auto _ : state) {
    Bm25Index index;
    std::vector<quivra::sparse::Bm25Document> run;
    append_s = 0.0;
    for (size_t at = 0; at < docs.size(); at += batch) {
      run.clear();
      for (size_t d = at; d < std::min(docs.size(), at + batch); ++d) run.push_back({d, docs[d]});
      quivra::sparse::Bm25Snapshot snapshot = quivra::sparse::build_bm25_snapshot(run);
      const double start = thread_cpu_seconds();
      quivra::sparse::bm25_add_snapshot(index, std::move(snapshot));
      append_s += thread_cpu_seconds() - start;
    }
    terms = index.postings.size();
    state.SetIterationTime(append_s);
  }
  state.counters["append_cpu_s"] = append_s;
  state.counters["append_docs_per_cpu_s"] = static_cast<double>(docs.size()) / append_s;
  state.counters["terms"] = static_cast<double>(terms);
  state.counters["load1"] = c.load1;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_Bm25AddBatches(benchmark::State& state) {
  Corpus& c = corpus(static_cast<int>(state.range(0)));
  if (!c.texts.error.empty()) {
    state.SkipWithError(c.texts.error.c_str());
    return;
  }
  const auto batch = static_cast<size_t>(state.range(1));
  const bool flat = state.range(2) != 0;
  const auto& docs = c.texts.docs;
  double cpu_s = 0.0;
  size_t image_bytes = 0;
  for (auto _ : state) {
    Bm25Index index;
    std::vector<quivra::sparse::Bm25Document> run;
    cpu_s = 0.0;
    image_bytes = 0;
    for (size_t at = 0; at < docs.size(); at += batch) {
      run.clear();
      for (size_t d = at; d < std::min(docs.size(), at + batch); ++d) run.push_back({d, docs[d]});
      const double start = process_cpu_seconds();
      if (flat) {
        quivra::sparse::Bm25BatchImage built = quivra::sparse::build_bm25_batch_with_qbm3(run);
        image_bytes += built.image.is_ok() ? built.image->size() : 0;
        quivra::sparse::bm25_add_batch(index, std::move(built.batch));
      } else {
        quivra::sparse::Bm25SnapshotImage built = quivra::sparse::build_bm25_snapshot_with_qbm3(run);
        image_bytes += built.image.is_ok() ? built.image->size() : 0;
        quivra::sparse::bm25_add_snapshot(index, std::move(built.snapshot));
      }
      cpu_s += process_cpu_seconds() - start;
    }
    state.SetIterationTime(cpu_s);
  }
  state.counters["cpu_s"] = cpu_s;
  state.counters["docs_per_cpu_s"] = static_cast<double>(docs.size()) / cpu_s;
  state.counters["image_bytes"] = static_cast<double>(image_bytes);
  state.counters["load1"] = c.load1;
}

// The corpus and queries of a search benchmark's arguments (corpus, terms),
// or nullptr after marking the benchmark skipped.
const std::vector<std::string>* search_queries(benchmark::State& state, Corpus& c) {
  if (!c.texts.error.empty()) {
    state.SkipWithError(c.texts.error.c_str());
    return nullptr;
  }
  const auto& queries = c.texts.queries[state.range(1)];
  if (queries.empty()) {
    state.SkipWithError("no queries of this length");
    return nullptr;
  }
  return &queries;
}

void BM_Bm25Top10(benchmark::State& state) {
  Corpus& c = corpus(static_cast<int>(state.range(0)));
  const std::vector<std::string>* found = search_queries(state, c);
  if (found == nullptr) return;
  const auto& queries = *found;
  if (!c.index) build(c, 10000);
  const Bm25Index& ix = c.index.get()[0];
  auto table_search = [&](const std::string& q) { return quivra::sparse::bm25_search(ix, q, 10, 1.2f, 0.75f); };
  auto map_search = [&](const std::string& q) {
    return quivra::sparse::detail::bm25_search_impl(ix.postings, ix.doc_lengths, ix.doc_freq, ix.doc_count,
                                                    ix.avg_doc_len, q, 10, 1.2f, 0.75f, /*prune=*/true,
                                                    ix.postings_sorted);
  };
  for (const std::string& q : queries) {
    if (table_search(q) != map_search(q)) {
      state.SkipWithError(("answers differ for '" + q + "'").c_str());
      return;
    }
  }
  // Each search in a pass of its own, so neither evicts the other's data.
  auto timed_pass = [&](auto&& search) {
    std::vector<double> us;
    for (const std::string& q : queries) benchmark::DoNotOptimize(search(q));  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& q : queries) {
        const double start = thread_cpu_seconds();
        auto result = search(q);
        const double seconds = thread_cpu_seconds() - start;
        benchmark::DoNotOptimize(result);
        us.push_back(seconds * 1e6);
      }
    }
    return us;
  };
  std::vector<double> table_us;
  std::vector<double> map_us;
  for (auto _ : state) {
    table_us = timed_pass(table_search);
    map_us = timed_pass(map_search);
    state.SetIterationTime(percentile(table_us, 0.5) * 1e-6);
  }
  state.counters["median_us"] = percentile(table_us, 0.5);
  state.counters["p99_us"] = percentile(table_us, 0.99);
  state.counters["maps_median_us"] = percentile(map_us, 0.5);
  state.counters["maps_p99_us"] = percentile(map_us, 0.99);
  state.counters["load1"] = c.load1;
}

// The index of every document added through flat batches of `batch`
// documents (ids 0, 1, ...), as a table's adds add them.
std::unique_ptr<Bm25Index> build_by_batches(const Corpus& c, size_t batch) {
  auto index = std::make_unique<Bm25Index>();
  const auto& docs = c.texts.docs;
  std::vector<quivra::sparse::Bm25Document> run;
  for (size_t at = 0; at < docs.size(); at += batch) {
    run.clear();
    for (size_t d = at; d < std::min(docs.size(), at + batch); ++d) run.push_back({d, docs[d]});
    quivra::sparse::Bm25BatchImage built = quivra::sparse::build_bm25_batch_with_qbm3(run);
    quivra::sparse::bm25_add_batch(*index, std::move(built.batch));
  }
  return index;
}

void BM_Bm25Top10Batches(benchmark::State& state) {
  constexpr size_t kBatch = 10000;
  constexpr int kPasses = 9;
  Corpus& c = corpus(static_cast<int>(state.range(0)));
  const std::vector<std::string>* found = search_queries(state, c);
  if (found == nullptr) return;
  const auto& queries = *found;
  if (!c.one_call) {
    c.one_call = build_by_batches(c, c.texts.docs.size());
    c.batches = build_by_batches(c, kBatch);
  }
  const Bm25Index* indexes[2] = {c.one_call.get(), c.batches.get()};
  auto search = [](const Bm25Index& ix, const std::string& q) { return quivra::sparse::bm25_search(ix, q, 10, 1.2f, 0.75f); };
  for (const std::string& q : queries) {
    if (search(*indexes[0], q) != search(*indexes[1], q)) {
      state.SkipWithError(("answers differ for '" + q + "'").c_str());
      return;
    }
  }
  // One pass: every query once after a warm-up of each; the median.
  auto pass = [&](const Bm25Index& ix) {
    std::vector<double> us;
    for (const std::string& q : queries) benchmark::DoNotOptimize(search(ix, q));
    for (const std::string& q : queries) {
      const double start = thread_cpu_seconds();
      auto result = search(ix, q);
      const double seconds = thread_cpu_seconds() - start;
      benchmark::DoNotOptimize(result);
      us.push_back(seconds * 1e6);
    }
    return percentile(us, 0.5);
  };
  std::vector<double> medians[2];
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p) {
      const double one_call = pass(*indexes[0]);
      const double batches = pass(*indexes[1]);
      medians[0].push_back(one_call);
      medians[1].push_back(batches);
      ratios.push_back(batches / one_call);
    }
    state.SetIterationTime(percentile(medians[1], 0.5) * 1e-6);
  }
  state.counters["one_call_median_us"] = percentile(medians[0], 0.5);
  state.counters["batches_median_us"] = percentile(medians[1], 0.5);
  state.counters["ratio"] = percentile(ratios, 0.5);
  state.counters["load1"] = c.load1;
}

void corpus_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"corpus", "terms"});
  for (int corpus_id : {0, 1}) {
    for (int terms : {1, 2, 4}) b->Args({corpus_id, terms});
  }
}

BENCHMARK(BM_Bm25Build)
    ->ArgNames({"corpus", "batch"})
    ->Args({0, 1})
    ->Args({0, 10000})
    ->Args({1, 1})
    ->Args({1, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Bm25AddSnapshots)
    ->ArgNames({"corpus", "batch"})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Bm25AddBatches)
    ->ArgNames({"corpus", "batch", "flat"})
    ->Args({0, 10000, 0})
    ->Args({0, 10000, 1})
    ->Args({1, 10000, 0})
    ->Args({1, 10000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Bm25Top10)->Apply(corpus_args)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bm25Top10Batches)->Apply(corpus_args)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
