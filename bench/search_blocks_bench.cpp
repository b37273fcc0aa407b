// Search pipeline blocks: snippet building for a page of 10 hits over 1 KB
// texts, and the JSON forms of a provenance trace of 100 rows per list.
//
//   bench_search_blocks --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/provenance_json.h"
#include "core/search_request.h"
#include "search/document_map.h"
#include "search/snippet.h"

namespace {

using quivra::bench::TextMaker;

// A page of ten hit ids, 0 through 9, each with a text of kTextBytes.
constexpr size_t kPage = 10;
constexpr size_t kTextBytes = 1024;

struct SnippetInput {
  quivra::search::DocumentMap documents;
  std::vector<uint64_t> page;
  quivra::search::QueryTermSet terms;
};

// Ten 1 KB documents; the query is two words of the first document, so most
// documents hold hits (the vocabulary is skewed). With `multi_byte`, every
// fifth word is followed by accented, CJK or emoji text.
SnippetInput snippet_input(bool multi_byte) {
  TextMaker maker(11);
  SnippetInput in;
  std::vector<quivra::runtime::CorpusDocumentRecord> records;
  // Each extra starts with a space so it stands as a word of its own, and the loop appends another
  // space after it.
  const std::vector<std::string> extras = {" caf\u00E9", " \u65E5\u672C\u8A9E", " \U0001F600", " cr\u00E8me"};
  for (uint64_t id = 0; id < kPage; ++id) {
    quivra::runtime::CorpusDocumentRecord r;
    r.id = id;
    r.text = maker.text(kTextBytes);
    if (multi_byte) {
      std::string mixed;
      size_t words = 0;
      for (char c : r.text) {
        mixed += c;
        // Short-circuiting counts only spaces. At the 5th space extras[1] is appended, at the 10th
        // extras[2], then extras[3] and extras[0].
        if (c == ' ' && ++words % 5 == 0) mixed += extras[words % extras.size()] + " ";
      }
      // Cutting back to kTextBytes keeps every text at 1 KB, so the byte counter below stays
      // exact. The cut may fall inside a multi-byte character.
      r.text = mixed.substr(0, kTextBytes);
    }
    records.push_back(std::move(r));
    in.page.push_back(id);
  }
  const std::string& first = records[0].text;
  // Three spaces from offset 200 on bound two whole words: with a = 203, b = 209 and c = 215,
  // substr(204, 11) is those two words and the space between them. The query therefore always
  // matches the first document.
  const size_t a = first.find(' ', 200);
  const size_t b = first.find(' ', a + 1);
  const size_t c = first.find(' ', b + 1);
  in.terms = quivra::search::collect_query_terms(first.substr(a + 1, c - a - 1));
  // This must come after the terms are taken, because `first` refers into `records`, which is
  // moved here.
  in.documents = quivra::search::documents_by_id(std::move(records));
  return in;
}

void run_highlight(benchmark::State& state, bool multi_byte) {
  // The input is built once, outside the timed loop, so only highlight_hits is measured.
  const SnippetInput in = snippet_input(multi_byte);
  for (auto _ : state) {
    auto snippets = quivra::search::highlight_hits(in.page, in.documents, in.terms, 160);
    benchmark::DoNotOptimize(snippets);
  }
  // One item is one hit, and kPage × kTextBytes bytes are counted per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPage));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage * kTextBytes));
}

void BM_HighlightHits10x1KB(benchmark::State& state) { run_highlight(state, false); }
void BM_HighlightHits10x1KBMultiByte(benchmark::State& state) { run_highlight(state, true); }
BENCHMARK(BM_HighlightHits10x1KB);
BENCHMARK(BM_HighlightHits10x1KBMultiByte);

// A trace with 100 rows in each candidate list and the breakdown, 50 drops,
// 10 final ids and two facet fields of 10 values.
quivra::core::ProvenanceRecord trace_of_100() {
  // A fixed seed on std::mt19937_64 gives the same trace on every run and in every benchmark
  // below.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> score(0.0f, 30.0f);
  quivra::core::ProvenanceRecord r;
  r.query = "solar panel efficiency in \"cold\" climates";
  r.strategy = "hybrid";
  for (uint64_t i = 0; i < 100; ++i) {
    // Ids are drawn separately for each list, so lists can share ids and an id can repeat within a
    // list.
    r.tier1.bm25_candidates.push_back({rng() % 100000, score(rng)});
    r.tier1.hnsw_candidates.push_back({rng() % 100000, score(rng)});
    r.tier2.rrf_merged.push_back({rng() % 100000, score(rng) / 1000.0f});
    r.score_breakdown.push_back({rng() % 100000, score(rng), 1.5f, score(rng) / 30.0f, score(rng)});
    // Only even i adds a drop, which makes 50 drops.
    if (i % 2 == 0) {
      r.tier2.drops.push_back({rng() % 100000, quivra::core::DropStage::Tier2BudgetCut, "cut by the tier-2 budget"});
    }
    // Only the first ten rows add a final id.
    if (i < 10) r.final_ids.push_back(rng() % 100000);
  }
  r.tier1.latency_us = 812;
  r.tier2.latency_us = 95;
  r.tier3.latency_us = 31;
  r.total_latency_ms = 1.042;
  for (const char* field : {"lang", "year"}) {
    quivra::core::FacetValueCounts counts;
    // Values "lang0" to "lang9" get the counts 100 down to 91.
    for (uint64_t v = 0; v < 10; ++v) counts.emplace_back(std::string(field) + std::to_string(v), 100 - v);
    r.facets.emplace_back(field, std::move(counts));
  }
  return r;
}

void BM_ProvenanceCompact100(benchmark::State& state) {
  const quivra::core::ProvenanceRecord r = trace_of_100();
  // The actual output lengths are summed, so bytes per second reflects what was written.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = quivra::core::write_json_provenance_record(r);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ProvenanceCompact100);

void BM_ProvenancePretty100(benchmark::State& state) {
  const quivra::core::ProvenanceRecord r = trace_of_100();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quivra::core::write_pretty_json_provenance_record(r);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ProvenancePretty100);

void BM_ProvenanceValueTree100(benchmark::State& state) {
  const quivra::core::ProvenanceRecord r = trace_of_100();
  for (auto _ : state) {
    auto tree = quivra::core::provenance_record_to_value(r);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ProvenanceValueTree100);

void BM_ProvenanceReadLine100(benchmark::State& state) {
  // The line is written once before the loop, so each iteration times only the parse.
  const std::string line = quivra::core::write_json_provenance_record(trace_of_100());
  for (auto _ : state) {
    auto record = quivra::core::parse_provenance_record_json(line);
    // A failed parse marks the run with the parser's message.
    if (!record.is_ok()) state.SkipWithError(record.message().c_str());
    benchmark::DoNotOptimize(record);
  }
  // Each iteration parses the same line, so the bytes are its length times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ProvenanceReadLine100);

}  // namespace

BENCHMARK_MAIN();
