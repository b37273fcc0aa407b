// End-to-end table search on the WordNet glosses (../shared/data): search_table
// latency for BM25, dense and hybrid queries over a table held in memory and
// over a segment-only table (segment files only, searched by the segment
// fan-out), every document with a 384-dimension embedding (the feature-hashed
// embedding of its gloss, as a query without its own vector gets).
//
// The query set: the first three words of the glosses of evenly spaced
// synsets ("perceived or known"), or with QUIVRA_BENCH_QUERY_SET=lemma their
// first lemma ("physical entity"). Each benchmark runs it once to warm up,
// then QUIVRA_BENCH_ROUNDS times (default 3), timing every query. Counters:
// median_us and p99_us over all timed queries (wall clock), cpu_median_us
// and cpu_p99_us (CPU time of the searching thread, which a shared machine
// disturbs less; a fan-out's worker threads are not in it), rows per query,
// and the share of the executor's time per tier from the provenance trace of
// one explained pass: tier1, tier2, tier3, and "stage" (the segment stage
// and BOOST/DECAY: the rest of total_latency_ms). An explained search ranks
// its whole tier-1 budget; a plain BM25-only one only the rows its cuts
// keep, so for it the shares describe the explained form. The in-memory BM25
// benchmark also times the bare in-memory BM25 search of every query, each
// depth in a pass of its own after the search_table pass (top 10, the tier-1
// and the tier-2 depth of the budget), and reports the medians and their
// ratios.
//
//   bench_search_table --benchmark_filter=.
//
// The corpus is read from ../shared/data beside the repository, or from
// QUIVRA_SHARED_DATA (a directory); without it every benchmark is skipped.
// QUIVRA_BENCH_WORDNET_DOCS limits the corpus (default: all 117,659
// synsets); QUIVRA_BENCH_QUERIES sets the query count (default 500). The
// tables are written under bench_dir()/search_table, rebuilt at every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "runtime/corpus_operations.h"
#include "runtime/tier1_search.h"
#include "search/table_search.h"
#include "sparse/bm25.h"
#include "storage/segment_document.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace quivra;
using bench::percentile;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 384;
constexpr const char* kTable = "wordnet";
constexpr size_t kSegmentDocs = 10000;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoll(v) > 0 ? static_cast<size_t>(std::atoll(v)) : fallback;
}

struct Synset {
  std::string text;
  std::string lexname;
  std::string lemma;
};

// The synsets with the fields the benchmark uses.
std::vector<Synset> load_synsets(std::string& error) {
  std::vector<Synset> out;
  for (bench::WordnetSynset& w : bench::load_wordnet(env_size("QUIVRA_BENCH_WORDNET_DOCS", SIZE_MAX))) {
    Synset s;
    s.text = std::move(w.text);
    s.lexname = w.fields["lexname"];
    const std::string& lemmas = w.fields["lemmas"];
    s.lemma = lemmas.substr(0, lemmas.find(';'));
    out.push_back(std::move(s));
  }
  if (out.empty()) error = "no WordNet corpus at " + bench::wordnet_path();
  return out;
}

// The first `n` white-space separated words of `text`.
std::string first_words(const std::string& text, size_t n) {
  std::string out;
  size_t words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && ++words == n) break;
    out += text[i];
  }
  return out;
}

struct Fixture {
  std::string error;
  std::vector<Synset> synsets;
  std::vector<std::string> queries;
  std::optional<db::EngineDatabase> memory;
  std::optional<db::EngineDatabase> segments;
};

runtime::DocumentInput document_of(const Synset& s) {
  runtime::DocumentInput d;
  d.text = s.text;
  d.metadata = {{"lexname", s.lexname}};
  d.embedding = runtime::hash_embed_text(s.text, kDim);
  return d;
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->synsets = load_synsets(fx->error);
    if (!fx->error.empty()) return fx;
    const size_t n = env_size("QUIVRA_BENCH_QUERIES", 500);
    const char* set = std::getenv("QUIVRA_BENCH_QUERY_SET");
    const bool lemmas = set != nullptr && std::string(set) == "lemma";
    for (size_t i = 0; i < n; ++i) {
      const Synset& s = fx->synsets[(i * 7919) % fx->synsets.size()];
      fx->queries.push_back(lemmas ? s.lemma : first_words(s.text, 3));
    }

    const fs::path root = quivra::bench::bench_dir() / "search_table";
    fs::remove_all(root);
    const auto t0 = Clock::now();
    {
      auto db = db::open_engine_database((root / "memory").string(), false);
      if (db.is_error()) {
        fx->error = db.message();
        return fx;
      }
      std::vector<runtime::DocumentInput> docs;
      docs.reserve(fx->synsets.size());
      for (const Synset& s : fx->synsets) docs.push_back(document_of(s));
      auto added = db::add_documents(*db, kTable, std::move(docs));
      if (added.is_error()) {
        fx->error = added.message();
        return fx;
      }
      fx->memory.emplace(std::move(db).value());
    }
    const auto t1 = Clock::now();
    const std::string seg_root = (root / "segments").string();
    for (size_t first = 0; first < fx->synsets.size(); first += kSegmentDocs) {
      std::vector<storage::SegmentDocument> docs;
      for (size_t i = first; i < std::min(fx->synsets.size(), first + kSegmentDocs); ++i) {
        storage::SegmentDocument d;
        d.id = i;
        d.text = fx->synsets[i].text;
        d.metadata = {{"lexname", fx->synsets[i].lexname}};
        d.embedding = runtime::hash_embed_text(d.text, kDim);
        docs.push_back(std::move(d));
      }
      auto written = db::flush_batch(db::Table(seg_root, kTable, core::default_file_system()), docs, first,
                                     runtime::IngestFlushOptions{});
      if (written.is_error()) {
        fx->error = written.message();
        return fx;
      }
    }
    if (auto st = db::mark_table_segment_only(db::Table(seg_root, kTable, core::default_file_system()));
        st.is_error()) {
      fx->error = st.message();
      return fx;
    }
    auto seg_db = db::open_engine_database(seg_root, false);
    if (seg_db.is_error()) {
      fx->error = seg_db.message();
      return fx;
    }
    fx->segments.emplace(std::move(seg_db).value());
    std::fprintf(stderr, "search_table bench: %zu synsets, %zu queries; in-memory table built in %.1f s, "
                         "%zu segments written in %.1f s\n",
                 fx->synsets.size(), fx->queries.size(), std::chrono::duration<double>(t1 - t0).count(),
                 (fx->synsets.size() + kSegmentDocs - 1) / kSegmentDocs,
                 std::chrono::duration<double>(Clock::now() - t1).count());
    return fx;
  }();
  return *f;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU time of the searching thread in microseconds.
double thread_cpu_us() { return bench::thread_cpu_seconds() * 1e6; }

enum class Kind { Bm25, Dense, Hybrid };

search::TableSearchOptions options_for(Kind kind, bool segment_only, const std::string& query) {
  search::TableSearchOptions o;
  o.table = kTable;
  o.query = query;
  o.top_k = 10;
  switch (kind) {
    case Kind::Bm25:
      o.strategy = "bm25";
      break;
    case Kind::Dense:
      o.strategy = "dense";
      break;
    case Kind::Hybrid:
      o.strategy = "hybrid";
      break;
  }
  // A segment-only table has no embeddings in memory to take the dimension
  // from: the caller gives the vector.
  if (segment_only && kind != Kind::Bm25) o.query_vector = runtime::hash_embed_text(query, kDim);
  return o;
}

// The share of each tier in the executor's time, from one explained pass.
void report_tier_shares(benchmark::State& state, db::EngineDatabase& db, Kind kind, bool segment_only) {
  double t1 = 0, t2 = 0, t3 = 0, total = 0, rows = 0;
  for (const std::string& q : fixture().queries) {
    search::TableSearchOptions o = options_for(kind, segment_only, q);
    o.explain = true;
    auto r = search::search_table(db, o);
    if (r.is_error() || !r->provenance) continue;
    t1 += static_cast<double>(r->provenance->tier1.latency_us);
    t2 += static_cast<double>(r->provenance->tier2.latency_us);
    t3 += static_cast<double>(r->provenance->tier3.latency_us);
    total += r->provenance->total_latency_ms * 1000.0;
    rows += static_cast<double>(r->results.size());
  }
  if (total <= 0) return;
  state.counters["share_tier1"] = t1 / total;
  state.counters["share_tier2"] = t2 / total;
  state.counters["share_stage"] = std::max(0.0, total - t1 - t2 - t3) / total;
  state.counters["share_tier3"] = t3 / total;
  state.counters["rows"] = rows / static_cast<double>(fixture().queries.size());
}

void run_search(benchmark::State& state, Kind kind, bool segment_only) {
  Fixture& fx = fixture();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  db::EngineDatabase& db = segment_only ? *fx.segments : *fx.memory;
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  const bool compare_bare = kind == Kind::Bm25 && !segment_only && corpus != nullptr;
  const size_t rounds = env_size("QUIVRA_BENCH_ROUNDS", 3);
  std::vector<double> full, bare10, bare_tier1, bare_tier2, full_cpu, bare10_cpu, bare_tier1_cpu, bare_tier2_cpu;
  uint32_t tier1_depth = 0;
  uint32_t tier2_depth = 0;
  for (auto _ : state) {
    for (size_t round = 0; round <= rounds; ++round) {
      for (const std::string& q : fx.queries) {
        const search::TableSearchOptions o = options_for(kind, segment_only, q);
        const double a_cpu = thread_cpu_us();
        const auto a = Clock::now();
        auto r = search::search_table(db, o);
        const auto b = Clock::now();
        const double b_cpu = thread_cpu_us();
        if (r.is_error()) {
          state.SkipWithError(r.message().c_str());
          return;
        }
        benchmark::DoNotOptimize(r->results);
        if (round > 0) {
          full.push_back(micros(b - a));
          full_cpu.push_back(b_cpu - a_cpu);
        }
      }
      if (!compare_bare) continue;
      // Each bare depth in a pass of its own, so that no search finds the
      // posting lists of its query warmed by the one before.
      const auto bare_pass = [&](auto depth_of, std::vector<double>& wall, std::vector<double>& cpu) {
        for (const std::string& q : fx.queries) {
          const size_t depth = depth_of(q);
          const double c_cpu = thread_cpu_us();
          const auto c = Clock::now();
          core::CandidateSet rows = sparse::bm25_search(corpus->bm25, q, depth, 1.2f, 0.75f);
          const auto d = Clock::now();
          const double d_cpu = thread_cpu_us();
          benchmark::DoNotOptimize(rows);
          if (round > 0) {
            wall.push_back(micros(d - c));
            cpu.push_back(d_cpu - c_cpu);
          }
        }
      };
      const auto budget_of = [&](const std::string& q) {
        const search::TableSearchOptions o = options_for(kind, segment_only, q);
        return search::adaptive_tier_budget(search::base_tier_budget(o), q, o.strategy);
      };
      bare_pass([](const std::string&) { return size_t{10}; }, bare10, bare10_cpu);
      bare_pass(
          [&](const std::string& q) {
            tier1_depth = budget_of(q).tier1;
            return size_t{tier1_depth};
          },
          bare_tier1, bare_tier1_cpu);
      bare_pass(
          [&](const std::string& q) {
            tier2_depth = budget_of(q).tier2;
            return size_t{tier2_depth};
          },
          bare_tier2, bare_tier2_cpu);
    }
  }
  state.counters["median_us"] = percentile(full, 0.5);
  state.counters["p99_us"] = percentile(full, 0.99);
  state.counters["cpu_median_us"] = percentile(full_cpu, 0.5);
  state.counters["cpu_p99_us"] = percentile(full_cpu, 0.99);
  if (compare_bare) {
    state.counters["bare_top10_median_us"] = percentile(bare10, 0.5);
    state.counters["bare_tier1_median_us"] = percentile(bare_tier1, 0.5);
    state.counters["ratio_vs_bare_top10"] = percentile(full, 0.5) / percentile(bare10, 0.5);
    state.counters["ratio_vs_bare_tier1"] = percentile(full, 0.5) / percentile(bare_tier1, 0.5);
    state.counters["bare_tier2_median_us"] = percentile(bare_tier2, 0.5);
    state.counters["cpu_bare_top10_median_us"] = percentile(bare10_cpu, 0.5);
    state.counters["cpu_bare_tier1_median_us"] = percentile(bare_tier1_cpu, 0.5);
    state.counters["cpu_bare_tier2_median_us"] = percentile(bare_tier2_cpu, 0.5);
    state.counters["tier1_depth"] = tier1_depth;
    state.counters["tier2_depth"] = tier2_depth;
    state.counters["cpu_ratio_vs_bare_top10"] = percentile(full_cpu, 0.5) / percentile(bare10_cpu, 0.5);
    state.counters["cpu_ratio_vs_bare_tier1"] = percentile(full_cpu, 0.5) / percentile(bare_tier1_cpu, 0.5);
  }
  report_tier_shares(state, db, kind, segment_only);
}

void BM_SearchTable_Memory_Bm25(benchmark::State& s) { run_search(s, Kind::Bm25, false); }
void BM_SearchTable_Memory_Dense(benchmark::State& s) { run_search(s, Kind::Dense, false); }
void BM_SearchTable_Memory_Hybrid(benchmark::State& s) { run_search(s, Kind::Hybrid, false); }
void BM_SearchTable_SegmentOnly_Bm25(benchmark::State& s) { run_search(s, Kind::Bm25, true); }
void BM_SearchTable_SegmentOnly_Dense(benchmark::State& s) { run_search(s, Kind::Dense, true); }
void BM_SearchTable_SegmentOnly_Hybrid(benchmark::State& s) { run_search(s, Kind::Hybrid, true); }

BENCHMARK(BM_SearchTable_Memory_Bm25)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTable_Memory_Dense)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTable_Memory_Hybrid)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTable_SegmentOnly_Bm25)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTable_SegmentOnly_Dense)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTable_SegmentOnly_Hybrid)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
