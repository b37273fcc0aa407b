// Tier-1 hybrid search (BM25 plus dense) latency on a table corpus of 100,000
// documents with 384-dimension embeddings.
//
// Data (seeded, generated in process): texts of 10 to 50 words drawn from a
// Zipf(1.0) vocabulary of 50,000 words; embeddings around 100 standard-normal
// centres with Gaussian spread 3.0 per coordinate (overlapping clusters);
// 200 queries of 3 Zipf words each with a query vector drawn the same way. The documents are added in
// batches of 1,000 with graph rebuilds deferred; each dense route then gets
// the structure it needs:
//   route 0  exact scan            no graph (setup: a few seconds)
//   route 1  partition graphs      16 partitions of 6,250 (setup: about 20 s)
//   route 2  main graph            one graph over 100,000 (setup: about a minute)
//   route 3  TurboQuant segments   main graph + 10 segments of 10,000, 4-bit Mse
// sources: 0 BM25 + dense, 1 BM25 only, 2 dense only. k is the tier-1 budget.
// Counter recall@10 (dense only): the dense list's recall against the exact
// scan's top 10.
//
//   bench_runtime_tier1 --benchmark_filter='route:[01]/'
//   bench_runtime_tier1 --benchmark_filter='route:[23]/'   (builds the main graph)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/search_request.h"
#include "runtime/dense_routing.h"
#include "runtime/corpus_operations.h"
#include "runtime/tier1_search.h"
#include "vector/turboquant.h"

namespace {

using quivra::runtime::DocumentInput;
using quivra::runtime::TableCorpus;

const std::string kTable = "t";
constexpr size_t kDocs = 100000;
constexpr size_t kDim = 384;
constexpr size_t kVocabulary = 50000;
constexpr size_t kQueries = 200;
constexpr uint32_t kPartitions = 16;
constexpr size_t kSegments = 10;
constexpr float kSpread = 3.0f;  // overlapping clusters

// Ranks 0 .. n-1 with probability proportional to 1 / (rank + 1).
class ZipfSampler {
 public:
  explicit ZipfSampler(size_t n) : cumulative_(n) {
    double sum = 0.0;
    for (size_t r = 0; r < n; ++r) {
      sum += 1.0 / static_cast<double>(r + 1);
      cumulative_[r] = sum;
    }
  }
  size_t operator()(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    const double x = u(rng);
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), x);
    return static_cast<size_t>(it - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

void append_word(std::string& out, size_t rank) {
  out += 'w';
  out += std::to_string(rank);
}

struct VectorSource {
  std::vector<std::vector<float>> centres;
  std::normal_distribution<float> normal{0.0f, 1.0f};

  explicit VectorSource(uint64_t seed) {
    std::mt19937_64 rng(seed);
    centres.assign(100, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = normal(rng);
    }
  }
  std::vector<float> draw(std::mt19937_64& rng) {
    const auto& c = centres[rng() % centres.size()];
    std::vector<float> v(kDim);
    for (size_t j = 0; j < kDim; ++j) v[j] = c[j] + kSpread * normal(rng);
    return v;
  }
};

struct Fixture {
  TableCorpus corpus;  // the table's
  std::vector<std::string> query_texts;
  std::vector<std::vector<float>> query_vectors;
  std::vector<std::set<uint64_t>> truth;  // exact dense top 10 per query
};

std::unique_ptr<Fixture> make_base() {
  auto f = std::make_unique<Fixture>();
  const ZipfSampler zipf(kVocabulary);
  VectorSource vectors(7);
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<size_t> length(10, 50);
  quivra::runtime::IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  for (size_t start = 0; start < kDocs; start += 1000) {
    std::vector<DocumentInput> batch;
    for (size_t i = 0; i < 1000; ++i) {
      DocumentInput d;
      const size_t n = length(rng);
      for (size_t w = 0; w < n; ++w) {
        if (w > 0) d.text += ' ';
        append_word(d.text, zipf(rng));
      }
      d.embedding = vectors.draw(rng);
      batch.push_back(std::move(d));
    }
    quivra::runtime::corpus_add_documents(f->corpus, std::move(batch), kPartitions, defer);
  }
  std::mt19937_64 qrng(2);
  for (size_t q = 0; q < kQueries; ++q) {
    std::string text;
    for (int w = 0; w < 3; ++w) {
      if (w > 0) text += ' ';
      append_word(text, zipf(qrng));
    }
    f->query_texts.push_back(std::move(text));
    f->query_vectors.push_back(vectors.draw(qrng));
    const quivra::core::CandidateSet exact =
        quivra::runtime::corpus_dense_search(f->corpus, f->query_vectors.back(), 10);
    f->truth.emplace_back(exact.ids.begin(), exact.ids.end());
  }
  return f;
}

Fixture& fixture(int64_t route) {
  static std::map<int64_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[route];
  if (slot) return *slot;
  // Route 3 starts from a copy of route 2's corpus and main graph.
  slot = route == 3 ? std::make_unique<Fixture>(fixture(2)) : make_base();
  TableCorpus& corpus = slot->corpus;
  if (route == 1) quivra::runtime::corpus_rebuild_partition_graphs(corpus, kPartitions);
  if (route == 2) quivra::runtime::corpus_rebuild_main_graph(corpus);
  if (route == 3) {
    std::vector<quivra::vector::TurboQuantSnapshot> segments;
    for (size_t s = 0; s < kSegments; ++s) {
      std::vector<quivra::vector::IdVector> items;
      const uint64_t first = s * (kDocs / kSegments);
      for (uint64_t id = first; id < first + kDocs / kSegments; ++id) {
        items.emplace_back(id, *corpus.documents.find(id)->embedding);
      }
      std::vector<uint64_t> ids;
      for (const auto& [id, v] : items) ids.push_back(id);
      const auto seeds = quivra::vector::turboquant_seeds_for_ids(ids);
      segments.push_back(quivra::vector::turboquant_encode(items, quivra::vector::TurboQuantMode::Mse, 4,
                                                            seeds.rotation_seed, seeds.residual_seed)
                             .value());
    }
    quivra::runtime::corpus_install_turboquant_segments(corpus, std::move(segments));
  }
  return *slot;
}

void BM_Tier1Hybrid(benchmark::State& state) {
  ::unsetenv("QUIVRA_HNSW_EF_SEARCH");
  ::unsetenv("QUIVRA_TQ_RERANK_FACTOR");
  const int64_t route = state.range(0);
  const int64_t sources = state.range(1);
  const auto k = static_cast<uint32_t>(state.range(2));
  Fixture& f = fixture(route);
  size_t qi = 0;
  size_t hits = 0;
  size_t asked = 0;
  size_t rows = 0;
  for (auto _ : state) {
    quivra::core::SearchRequest r = quivra::core::new_search_request();
    r.table = kTable;
    r.query = f.query_texts[qi];
    r.query_vector = f.query_vectors[qi];
    r.sparse = sources != 2;
    r.dense = sources != 1;
    quivra::runtime::hybrid_search(&f.corpus, r, quivra::runtime::TierBudget{k, 50, 10});
    benchmark::DoNotOptimize(r.results);
    rows += r.results.size();
    if (sources == 2) {
      for (size_t i = 0; i < std::min<size_t>(10, r.results.size()); ++i) {
        hits += f.truth[qi].count(r.results.ids[i]);
      }
    }
    ++asked;
    qi = (qi + 1) % kQueries;
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(asked);
  if (sources == 2) {
    state.counters["recall@10"] = static_cast<double>(hits) / (10.0 * static_cast<double>(asked));
  }
}
BENCHMARK(BM_Tier1Hybrid)
    ->ArgNames({"route", "sources", "k"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {10, 500}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
