// In-memory BM25 top-10 over the synthetic Zipf corpus of gen_zipf_corpus.py:
// median latency of the WAND search for 1-, 2- and 4-term queries and the
// same queries scored exhaustively (every document of every query term).
//
// Run: python3 bench/gen_zipf_corpus.py   (writes /tmp/quivra_zipf.bin/.queries)
//      build/release/bench/bench_sparse_bm25
// QUIVRA_BENCH_CORPUS names another <prefix> of the two files.
//
// Counters per term count: wand_median_us and exhaustive_median_us (median
// over all query runs), ratio = wand median / exhaustive median. The time
// column is the mean WAND latency (manual time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sparse/bm25.h"
#include "sparse/bm25_internal.h"

namespace {

using quivra::sparse::Bm25Index;

using BenchCorpus = quivra::bench::ZipfCorpus;

const BenchCorpus& corpus() {
  static const BenchCorpus c = quivra::bench::load_zipf_corpus();
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_Bm25Top10(benchmark::State& state) {
  const BenchCorpus& c = corpus();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const auto& queries = c.queries[state.range(0)];
  if (queries.empty()) {
    state.SkipWithError("no queries of this length");
    return;
  }
  const Bm25Index& ix = c.index;
  std::vector<double> wand_us;
  std::vector<double> exhaustive_us;
  size_t next = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const size_t run = next++;
    const std::string& q = queries[run % queries.size()];
    auto search = [&](bool prune, double* seconds) {
      const auto start = Clock::now();
      auto result = quivra::sparse::detail::bm25_search_impl(ix.postings, ix.doc_lengths, ix.doc_freq, ix.doc_count,
                                                             ix.avg_doc_len, q, 10, 1.2f, 0.75f, prune,
                                                             ix.postings_sorted);
      *seconds = std::chrono::duration<double>(Clock::now() - start).count();
      benchmark::DoNotOptimize(result);
      return result;
    };
    // Alternate which search runs first, so neither always finds warm caches.
    double wand_s = 0.0, full_s = 0.0;
    quivra::core::CandidateSet wand, full;
    if (run % 2 == 0) {
      wand = search(true, &wand_s);
      full = search(false, &full_s);
    } else {
      full = search(false, &full_s);
      wand = search(true, &wand_s);
    }
    if (wand != full) {
      state.SkipWithError("WAND and exhaustive answers differ");
      return;
    }
    state.SetIterationTime(wand_s);
    wand_us.push_back(wand_s * 1e6);
    exhaustive_us.push_back(full_s * 1e6);
  }
  const double wm = median(wand_us);
  const double em = median(exhaustive_us);
  state.counters["wand_median_us"] = wm;
  state.counters["exhaustive_median_us"] = em;
  state.counters["ratio"] = em > 0 ? wm / em : 0.0;
}

// Three runs of each of the 100 queries per term count.
BENCHMARK(BM_Bm25Top10)->ArgName("terms")->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(300)->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
