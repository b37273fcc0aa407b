// The table search entry: strategy words, tier budgets, the explain line,
// and one search end to end (guard, ranked order after BOOST/DECAY, paging,
// facets over every candidate, snippets, the trace and its search-log line).
#include "search/table_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/corpus_operations.h"
#include "search/search_test_util.h"
#include "simd/kernel_table.h"
#include "storage/segment_document.h"
#include "storage/table_layout.h"
#include "storage/table_manifest.h"
#include "storage/typed_column.h"
#include "vector/neighbour_graph.h"
#include "db/search_log.h"

namespace quivra::search {
namespace {

using namespace testing;
using db::testing::Batch;

std::optional<std::string> word(const char* w) { return w == nullptr ? std::nullopt : std::optional<std::string>(w); }

TEST(StrategyFlags, Table) {
  struct Flags {
    std::string method;
    bool sparse, dense, diskann, ivf, hyde, crag, graph_expand, distributed;
    bool operator==(const Flags&) const = default;
  };
  struct Case {
    const char* strategy;  // nullptr: none
    Flags off;             // with the graph_expand option off
  };
  const std::vector<Case> cases = {
      {nullptr, {"bm25", true, true, false, false, false, false, false, false}},
      {"bm25", {"bm25", true, false, false, false, false, false, false, false}},
      {"text", {"bm25", true, false, false, false, false, false, false, false}},
      {"sparse", {"bm25", true, false, false, false, false, false, false, false}},
      {"ann", {"bm25", false, true, false, false, false, false, false, false}},
      {"hnsw", {"bm25", false, true, false, false, false, false, false, false}},
      {"dense", {"bm25", false, true, false, false, false, false, false, false}},
      {"vector", {"bm25", false, true, false, false, false, false, false, false}},
      {"diskann", {"bm25", false, true, true, false, false, false, false, false}},
      {"ivf", {"bm25", true, true, false, true, false, false, false, false}},
      {"seismic", {"seismic", true, true, false, false, false, false, false, false}},
      {"splade", {"splade", true, true, false, false, false, false, false, false}},
      {"hyde", {"bm25", true, true, false, false, true, false, false, false}},
      {"crag", {"bm25", true, true, false, false, false, true, false, false}},
      {"hybrid", {"bm25", true, true, false, false, false, false, true, false}},
      {"graph", {"bm25", true, true, false, false, false, false, true, false}},
      {"distributed", {"bm25", true, true, false, false, false, false, false, true}},
      // Exact words only.
      {"Hybrid", {"bm25", true, true, false, false, false, false, false, false}},
      {"BM25", {"bm25", true, true, false, false, false, false, false, false}},
      {"hnsw ", {"bm25", true, true, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (bool option : {false, true}) {
      SCOPED_TRACE(std::string(c.strategy ? c.strategy : "(none)") + (option ? " +graph" : ""));
      core::SearchRequest r = core::new_search_request();
      apply_strategy_flags(r, word(c.strategy), option);
      Flags expected = c.off;
      expected.graph_expand = expected.graph_expand || option;
      EXPECT_EQ((Flags{r.method, r.sparse, r.dense, r.diskann, r.ivf, r.hyde, r.crag, r.graph_expand, r.distributed}),
                expected);
    }
  }
}

TEST(TierBudget, BaseAndAdaptedTable) {
  struct Case {
    const char* name;
    std::optional<uint32_t> top_k;
    std::optional<uint32_t> offset;
    bool facets_or_boosts;
    const char* query;
    const char* strategy;
    runtime::TierBudget expected;
  };
  const char* three = "solar panel efficiency";
  const std::vector<Case> cases = {
      {"worked_example", 10, std::nullopt, false, three, nullptr, {512, 50, 10}},
      {"hybrid", 10, std::nullopt, false, three, "hybrid", {512, 100, 10}},
      {"graph", 10, std::nullopt, false, three, "graph", {512, 100, 10}},
      {"bm25", 10, std::nullopt, false, three, "bm25", {512, 37, 10}},
      {"sparse", 10, std::nullopt, false, three, "sparse", {512, 37, 10}},
      {"text_is_no_budget_word", 10, std::nullopt, false, three, "text", {512, 50, 10}},
      {"hnsw", 10, std::nullopt, false, three, "hnsw", {1024, 50, 10}},
      {"diskann", 10, std::nullopt, false, three, "diskann", {1024, 50, 10}},
      {"crag", 10, std::nullopt, false, three, "crag", {512, 75, 10}},
      {"hyde", 10, std::nullopt, false, three, "hyde", {512, 75, 10}},
      {"capital_hybrid", 10, std::nullopt, false, three, "Hybrid", {512, 50, 10}},
      {"defaults", std::nullopt, std::nullopt, false, three, nullptr, {1012, 100, 20}},
      {"top_k_zero", 0, std::nullopt, false, three, nullptr, {12, 0, 0}},
      {"window_capped", 900, 200, false, three, nullptr, {1012, 100, 1000}},
      {"offset_saturates", UINT32_MAX, 5, false, three, nullptr, {1012, 100, 1000}},
      {"facets_widen", 10, std::nullopt, true, three, nullptr, {1012, 100, 200}},
      {"facets_widen_capped", 60, std::nullopt, true, three, nullptr, {1012, 100, 1000}},
      {"dense_doubling_capped", 100, std::nullopt, false, three, "hnsw", {2000, 100, 100}},
      {"empty_query_counts_one", 10, std::nullopt, false, "", nullptr, {504, 50, 10}},
      {"unicode_white_space", 10, std::nullopt, false, "a\u3000b\u00A0c\u2028d\te", nullptr, {520, 50, 10}},
      {"growth_capped", 10, std::nullopt, false,
       "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p q r s t u v w x y",
       nullptr, {700, 50, 10}},
  };
  for (const Case& c : cases) {
    TableSearchOptions o;
    o.top_k = c.top_k;
    o.offset = c.offset;
    if (c.facets_or_boosts) o.facets = {"lang"};
    EXPECT_EQ(adaptive_tier_budget(base_tier_budget(o), c.query, word(c.strategy)), c.expected) << c.name;
  }
  // Boosts and a decay widen the window like facets do.
  TableSearchOptions boosted;
  boosted.top_k = 10;
  boosted.boosts.set("year", 2.0f);
  EXPECT_EQ(base_tier_budget(boosted), (runtime::TierBudget{1000, 100, 200}));
  TableSearchOptions decayed;
  decayed.top_k = 10;
  decayed.decay = core::DecaySpec{"published", 30.0f};
  EXPECT_EQ(base_tier_budget(decayed), (runtime::TierBudget{1000, 100, 200}));
}

TEST(TierBudget, AdaptationNeverWraps) {
  const runtime::TierBudget huge{UINT32_MAX, 3'000'000'000u, 7};
  EXPECT_EQ(adaptive_tier_budget(huge, "x", word("hyde")), (runtime::TierBudget{UINT32_MAX, UINT32_MAX, 7}));
  EXPECT_EQ(adaptive_tier_budget(huge, "x", word("bm25")), (runtime::TierBudget{UINT32_MAX, 2'250'000'000u, 7}));
  EXPECT_EQ(adaptive_tier_budget(huge, "x", word("graph")), (runtime::TierBudget{UINT32_MAX, 500, 7}));
  EXPECT_EQ(adaptive_tier_budget(huge, "x", word("hnsw")), (runtime::TierBudget{2000, 3'000'000'000u, 7}));
}

TEST(ExplainLine, StrategyEscapes) {
  struct Case {
    std::optional<std::string> strategy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "None"},
      {"hnsw", R"(Some("hnsw"))"},
      {"", R"(Some(""))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {"t\tn\nr\r", R"(Some("t\tn\nr\r"))"},
      {std::string("nul\0x", 5), R"(Some("nul\u{0}x"))"},
      {"\x01\x1f\x7f", R"(Some("\u{1}\u{1f}\u{7f}"))"},
      {"c1\u0085\u009f", R"(Some("c1\u{85}\u{9f}"))"},
      {"caf\u00e9 \u65e5 \U0001F600 '", "Some(\"caf\u00e9 \u65e5 \U0001F600 '\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(strategy_debug_text(c.strategy), c.expected);
}

TEST(ExplainLine, WholeLine) {
  core::SearchRequest r = core::new_search_request();
  apply_strategy_flags(r, word("splade"), true);
  r.expand_hops = 3;
  RetrievalStats stats;
  stats.segments_scanned = 6;
  stats.tier1 = 40;
  stats.tier2 = 12;
  stats.tier3 = 10;
  stats.dense_route = runtime::DenseRoute{runtime::DenseRouteKind::PartitionGraphs, 4, 17};
  EXPECT_EQ(render_explain_line("docs", word("splade"), r, stats, 2),
            "table=docs strategy=Some(\"splade\") dense_backend=hnsw sparse_backend=splade(fallback=bm25) "
            "sparse=true dense=true graph_expand=true depth=3 hyde=false crag=false distributed=false "
            "segment_workers=2 segments_scanned=6 tier1=40 tier2=12 tier3=10 "
            "dense_route=partition_graphs graph_walks=4 scanned_rows=17");
  r.sparse_query.emplace().set("solar", 1.0f);
  r.dense = false;
  EXPECT_NE(render_explain_line("docs", word("splade"), r, stats, 2)
                .find("dense_backend=none sparse_backend=splade sparse=true dense=false"),
            std::string::npos);
}

class TableSearchTest : public SearchDbTest {
 protected:
  TableSearchResult search(TableSearchOptions o) {
    o.table = kTable;
    auto result = search_table(db(), o);
    EXPECT_TRUE(result.is_ok()) << result.message();
    return result.is_ok() ? std::move(result).value() : TableSearchResult{};
  }

  static TableSearchOptions query(std::string q) {
    TableSearchOptions o;
    o.query = std::move(q);
    return o;
  }

  // The flags of the explain line, from dense_backend to distributed.
  static std::string flags_of(const std::string& line) {
    const size_t from = line.find("dense_backend=");
    const size_t to = line.find(" segment_workers=");
    return line.substr(from, to - from);
  }
};

// The explain line shows the final flags: the DiskANN route for dense words
// on a table with a DiskANN graph, dense off for words with sparse retrieval
// and no query vector of the caller's (dense-only words embed the text), the
// learned sparse fallback.
TEST_F(TableSearchTest, ExplainLineFlagsByStrategy) {
  add(db::testing::docs(0, 100));  // embedded: graphs and "diskann.bin" are written
  struct Case {
    const char* strategy;
    bool vector;  // the caller gives a query vector
    std::string flags;
  };
  const std::vector<Case> cases = {
      {nullptr, false, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false depth=2 "
                       "hyde=false crag=false distributed=false"},
      {nullptr, true, "dense_backend=hnsw sparse_backend=bm25 sparse=true dense=true graph_expand=false depth=2 "
                      "hyde=false crag=false distributed=false"},
      {"bm25", false, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false depth=2 "
                      "hyde=false crag=false distributed=false"},
      {"bm25", true, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false depth=2 "
                     "hyde=false crag=false distributed=false"},
      {"hnsw", false, "dense_backend=diskann sparse_backend=bm25 sparse=false dense=true graph_expand=false depth=2 "
                      "hyde=false crag=false distributed=false"},
      {"dense", true, "dense_backend=diskann sparse_backend=bm25 sparse=false dense=true graph_expand=false "
                      "depth=2 hyde=false crag=false distributed=false"},
      {"seismic", false, "dense_backend=none sparse_backend=seismic(fallback=bm25) sparse=true dense=false "
                         "graph_expand=false depth=2 hyde=false crag=false distributed=false"},
      {"hybrid", false, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=true depth=2 "
                        "hyde=false crag=false distributed=false"},
      {"hybrid", true, "dense_backend=hnsw sparse_backend=bm25 sparse=true dense=true graph_expand=true depth=2 "
                       "hyde=false crag=false distributed=false"},
      {"ivf", false, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false depth=2 "
                     "hyde=false crag=false distributed=false"},
      {"distributed", false, "dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false "
                             "depth=2 hyde=false crag=false distributed=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.strategy ? c.strategy : "(none)") + (c.vector ? " with a vector" : ""));
    TableSearchOptions o = query("common");
    o.strategy = word(c.strategy);
    o.explain = true;
    if (c.vector) o.query_vector = db::testing::unit_vector(3);
    const TableSearchResult r = search(o);
    ASSERT_TRUE(r.explain.has_value());
    EXPECT_EQ(flags_of(*r.explain), c.flags) << *r.explain;
    EXPECT_EQ(r.explain->rfind("table=t strategy=" + strategy_debug_text(word(c.strategy)) + " ", 0), 0u);
  }
}

// Dense-only words take the DiskANN graph exactly while its file is there:
// moved aside and back, in a directory left unchanged long enough for the
// answer to be kept.
TEST_F(TableSearchTest, DiskannRouteFollowsItsFile) {
  add(db::testing::docs(0, 100));  // embedded: graphs and "diskann.bin" are written
  const std::string file = storage::table_diskann_path(dir_, kTable);
  const std::string indexes = storage::table_indexes_dir(dir_, kTable);
  const auto aged = [&] {
    std::filesystem::last_write_time(indexes,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  const auto backend = [&] {
    TableSearchOptions o = query("common");
    o.strategy = word("hnsw");
    o.explain = true;
    const TableSearchResult r = search(o);
    const std::string flags = flags_of(*r.explain);
    return flags.substr(0, flags.find(' '));
  };
  aged();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(backend(), "dense_backend=diskann");
    EXPECT_EQ(backend(), "dense_backend=diskann");
    std::filesystem::rename(file, file + ".aside");
    EXPECT_EQ(backend(), "dense_backend=hnsw");
    aged();
    EXPECT_EQ(backend(), "dense_backend=hnsw");
    EXPECT_EQ(backend(), "dense_backend=hnsw");
    std::filesystem::rename(file + ".aside", file);
    EXPECT_EQ(backend(), "dense_backend=diskann");
    aged();
  }
}

TEST_F(TableSearchTest, NoStrategyWithoutVectorsEndsDenseOff) {
  add({text_doc("solar panel"), text_doc("solar roof")});
  TableSearchOptions o = query("solar");
  o.explain = true;
  const TableSearchResult r = search(o);
  EXPECT_FALSE(r.strategy.has_value());
  EXPECT_NE(r.explain->find("strategy=None dense_backend=none sparse_backend=bm25 sparse=true dense=false"),
            std::string::npos);
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_NE(r.explain->find(" segment_workers=0 segments_scanned=0 tier1=2 tier2=2 tier3=2"), std::string::npos)
      << *r.explain;
}

// A table whose embeddings come from the caller's model, searched by words
// alone: the words rank the page (a vector hashed from the words would lie
// in another space than the documents'), so each code word finds its own
// document first, with dense retrieval off, on every strategy that keeps
// sparse retrieval on.
TEST_F(TableSearchTest, WordsAloneRankATableOfCallerEmbeddings) {
  const TopicDocs topics(300);
  add(topics.docs);
  for (const char* strategy : {static_cast<const char*>(nullptr), "hybrid", "ivf", "crag", "bm25"}) {
    for (uint64_t i = 0; i < topics.docs.size(); i += 23) {
      SCOPED_TRACE(std::string(strategy ? strategy : "(none)") + " " + TopicDocs::code_word(i));
      TableSearchOptions o = query(TopicDocs::code_word(i));
      o.strategy = word(strategy);
      o.top_k = 10;
      o.explain = true;
      const TableSearchResult r = search(o);
      ASSERT_FALSE(r.results.empty());
      EXPECT_EQ(r.results.ids.front(), i);
      EXPECT_NE(r.explain->find(" dense=false "), std::string::npos) << *r.explain;
    }
  }
}

// Words with a query vector of the caller's: the page is ordered by the dot
// product with the vector, and it is the same whether the partition stage
// ran over the partition graphs (derived files) or, without them, tier 1's
// dense source found the dense hits.
TEST_F(TableSearchTest, WordsWithAVectorAnswerAlikeWithAndWithoutPartitionGraphs) {
  const TopicDocs topics(300);
  add(topics.docs);
  struct Case {
    std::string words;
    size_t topic;  // the query vector is this topic's centre
    const char* strategy;
  };
  const std::vector<Case> cases = {
      {"common", 2, nullptr},        {"common", 7, "hybrid"},     {TopicDocs::code_word(17), 2, nullptr},
      {"topic4", 2, nullptr},        {"topic4 common", 0, "hybrid"}, {"nothingmatches", 5, nullptr},
  };
  const auto answers = [&](bool graphs) {
    std::vector<core::CandidateSet> out;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.words + " topic " + std::to_string(c.topic) + (graphs ? " with" : " without") + " graphs");
      TableSearchOptions o = query(c.words);
      o.strategy = word(c.strategy);
      o.query_vector = topics.centres[c.topic];
      o.top_k = 10;
      o.explain = true;
      const TableSearchResult r = search(o);
      EXPECT_NE(r.explain->find(graphs ? " segments_scanned=4 " : " segments_scanned=0 "), std::string::npos)
          << *r.explain;
      EXPECT_EQ(r.results.size(), 10u);
      for (size_t k = 0; k < r.results.size(); ++k) {
        const float dot = simd::dot_f32(*o.query_vector, topics.embeddings[r.results.ids[k]]);
        EXPECT_EQ(r.results.scores[k], dot) << r.results.ids[k];
        if (k > 0) {
          EXPECT_GE(r.results.scores[k - 1], r.results.scores[k]);
        }
      }
      out.push_back(r.results);
    }
    return out;
  };
  const std::vector<core::CandidateSet> with = answers(true);
  drop_partition_graphs();
  const std::vector<core::CandidateSet> without = answers(false);
  ASSERT_EQ(with.size(), without.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].words + " topic " + std::to_string(cases[c].topic));
    EXPECT_EQ(with[c].ids, without[c].ids);
    EXPECT_EQ(with[c].scores, without[c].scores);
  }
}

// The topic documents twice: in memory (kTable, by adds) and as the
// segment files of the segment-only table kSegmentTable (three segments, as
// a bulk load leaves them), ids from 0 in both.
class TopicTablesTest : public TableSearchTest {
 protected:
  static constexpr const char* kSegmentTable = "s";

  void SetUp() override {
    TableSearchTest::SetUp();
    std::vector<Batch> batches(3);
    for (size_t i = 0; i < topics_.docs.size(); ++i) {
      Batch& b = batches[i * batches.size() / topics_.docs.size()];
      b.texts.push_back(topics_.docs[i].text);
      b.embeddings.push_back(topics_.embeddings[i]);
    }
    db::testing::write_segments(dir_, kSegmentTable, batches, /*segment_only=*/true);
    add(topics_.docs);
  }

  TableSearchResult search_in(const char* table, TableSearchOptions o) {
    o.table = table;
    auto result = search_table(db(), o);
    EXPECT_TRUE(result.is_ok()) << result.message();
    return result.is_ok() ? std::move(result).value() : TableSearchResult{};
  }

  // The first k ids by the dot product with `v`, equal scores by smaller id.
  std::vector<uint64_t> exact_top(const std::vector<float>& v, size_t k) const {
    std::vector<uint64_t> ids(topics_.embeddings.size());
    std::vector<float> dots(ids.size());
    for (uint64_t i = 0; i < ids.size(); ++i) {
      ids[i] = i;
      dots[i] = simd::dot_f32(v, topics_.embeddings[i]);
    }
    std::stable_sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) { return dots[a] > dots[b]; });
    ids.resize(k);
    return ids;
  }

  // Every score of the page is its row's dot product with `v`, best first.
  void expect_dot_product_order(const core::CandidateSet& page, const std::vector<float>& v) const {
    for (size_t k = 0; k < page.size(); ++k) {
      EXPECT_EQ(page.scores[k], simd::dot_f32(v, topics_.embeddings[page.ids[k]])) << page.ids[k];
      if (k > 0) {
        EXPECT_GE(page.scores[k - 1], page.scores[k]);
      }
    }
  }

  const TopicDocs topics_{300};
};

// A query vector of the caller's, no strategy: the segment-only table is
// searched as the same rows in memory are, whatever the words: the page is
// the exact top 10 by dot product (the words only widen the candidates).
TEST_F(TopicTablesTest, AVectorRanksASegmentOnlyTableAsTheSameRowsInMemory) {
  for (const std::string& words : {std::string(), std::string("common"), std::string("topic4"),
                                   TopicDocs::code_word(17), std::string("nothingmatches")}) {
    for (const size_t topic : {2u, 5u}) {
      SCOPED_TRACE("'" + words + "' topic " + std::to_string(topic));
      TableSearchOptions o = query(words);
      o.query_vector = topics_.centres[topic];
      o.top_k = 10;
      const TableSearchResult in_memory = search_in(kTable, o);
      const TableSearchResult segments = search_in(kSegmentTable, o);
      EXPECT_EQ(in_memory.results.ids, exact_top(*o.query_vector, 10));
      EXPECT_EQ(segments.results.ids, in_memory.results.ids);
      EXPECT_EQ(segments.results.scores, in_memory.results.scores);
      EXPECT_EQ(segments.strategy, in_memory.strategy);
      expect_dot_product_order(segments.results, *o.query_vector);
    }
  }
}

// explain records how a search went and changes nothing of its answer:
// every strategy, with and without words and a query vector of the caller's,
// on a table in memory and on a segment-only one, before and after some of
// their rows are deleted. With a vector the page is ordered by the dot
// product with it over the strategy's candidates.
TEST_F(TopicTablesTest, ExplainNeverChangesThePage) {
  for (const bool deleted : {false, true}) {
    if (deleted) {
      std::vector<uint64_t> ids;
      for (uint64_t id = 0; id < topics_.docs.size(); id += 7) ids.push_back(id);
      for (const char* table : {kTable, kSegmentTable}) ASSERT_OK(db::delete_documents(db(), table, ids).status());
    }
    for (const char* table : {kTable, kSegmentTable}) {
      for (const char* strategy : {static_cast<const char*>(nullptr), "bm25", "sparse", "text", "hybrid", "dense"}) {
        for (const char* words : {"common", "topic4 common", ""}) {
          for (const bool vector : {false, true}) {
            SCOPED_TRACE(std::string(table) + " " + (strategy ? strategy : "(none)") + " '" + words + "'" +
                         (vector ? " with a vector" : "") + (deleted ? " after deletes" : ""));
            TableSearchOptions o = query(words);
            o.strategy = word(strategy);
            o.top_k = 10;
            if (vector) o.query_vector = topics_.centres[3];
            const TableSearchResult plain = search_in(table, o);
            o.explain = true;
            const TableSearchResult explained = search_in(table, o);
            ASSERT_TRUE(explained.provenance.has_value());
            EXPECT_EQ(explained.results.ids, plain.results.ids);
            EXPECT_EQ(explained.results.scores, plain.results.scores);
            EXPECT_EQ(explained.provenance->final_ids, plain.results.ids);
            if (vector && !plain.results.empty()) expect_dot_product_order(plain.results, *o.query_vector);
            if (deleted) {
              for (uint64_t id : plain.results.ids) EXPECT_NE(id % 7, 0u) << id;
            }
          }
        }
      }
    }
  }
}

// What a dense search costs in row records (the projection records its
// graph walks bound scores with), counted: the first search after an open
// makes those of a sample of rows and of the rows its walks meet, not one of
// every row, and the same search again makes none; a one-document add costs the next search no
// copy of the records made before, and the page is the one the same search
// answers again.
TEST_F(TableSearchTest, DenseSearchesMakeNoRecordOfEveryRow) {
  constexpr size_t kRows = 16000;
  constexpr size_t kDim = 32;
  constexpr size_t kLatent = 4;
  // Embeddings near a subspace of a few dimensions, as text embeddings
  // lie: the records bound their scores, so the walks read them.
  testing::Uniform uniform(0x9E3779B97F4A7C15ull);
  std::vector<std::vector<float>> axes(kLatent, std::vector<float>(kDim));
  for (std::vector<float>& a : axes) {
    for (float& x : a) x = uniform();
  }
  const auto embedding = [&] {
    std::vector<float> e(kDim);
    for (const std::vector<float>& a : axes) {
      const float z = uniform();
      for (size_t j = 0; j < kDim; ++j) e[j] += z * a[j];
    }
    for (float& x : e) x += 0.01f * uniform();
    return e;
  };
  const auto batch = [&](size_t count) {
    std::vector<runtime::DocumentInput> docs;
    for (size_t i = 0; i < count; ++i) docs.push_back(testing::text_doc("row", {}, embedding()));
    return docs;
  };
  for (size_t added = 0; added < kRows; added += 4000) add(batch(4000));
  const std::vector<float> q = embedding();
  reopen(true);

  test_util::ScopedEnv ef("QUIVRA_HNSW_EF_SEARCH", "16");
  const auto dense = [&] {
    TableSearchOptions o = query("row");
    o.strategy = word("hnsw");
    o.query_vector = q;
    return search(o).results;
  };
  const vector::RowRecordWork opened = vector::row_record_work();
  const core::CandidateSet first = dense();
  const vector::RowRecordWork searched = vector::row_record_work();
  ASSERT_EQ(first.size(), kDefaultTopK);
  EXPECT_EQ(searched.copied, opened.copied);
  EXPECT_GT(searched.made, opened.made) << "the walks bound scores with records";
  EXPECT_LT(searched.made - opened.made, kRows / 4) << "the first search after an open";
  EXPECT_EQ(dense(), first);
  EXPECT_EQ(vector::row_record_work().made, searched.made) << "the same search again";

  add(batch(1));
  const vector::RowRecordWork added = vector::row_record_work();
  const uint64_t parses = storage::table_manifest_text_parses();
  const core::CandidateSet after_add = dense();
  const vector::RowRecordWork done = vector::row_record_work();
  EXPECT_EQ(done.copied, added.copied) << "the search after a one-document add";
  EXPECT_LT(done.made - added.made, kRows / 40) << "the search after a one-document add";
  EXPECT_EQ(storage::table_manifest_text_parses(), parses) << "the manifest the add wrote is parsed again";
  EXPECT_EQ(dense(), after_add);
}

TEST_F(TableSearchTest, SegmentOnlyTableSearchesAsSparse) {
  write_segment_table({Batch{{"blue blue three", "blue four"}}, Batch{{"red five", "blue nine"}}}, true, 2);
  TableSearchOptions o = query("blue");
  o.explain = true;
  const TableSearchResult r = search(o);
  EXPECT_EQ(r.strategy, std::optional<std::string>("sparse"));
  EXPECT_EQ(r.provenance->strategy, std::optional<std::string>("sparse"));
  EXPECT_EQ(flags_of(*r.explain), "dense_backend=none sparse_backend=bm25 sparse=true dense=false "
                                  "graph_expand=false depth=2 hyde=false crag=false distributed=false");
  EXPECT_EQ(r.stats.segments_scanned, 2u);
  EXPECT_EQ(r.results.size(), 3u);
  // The merged segment list was not cut, yet the answer is ranked.
  for (size_t i = 1; i < r.results.size(); ++i) {
    EXPECT_FALSE(core::candidate_ranks_before(r.results.ids[i], r.results.scores[i], r.results.ids[i - 1],
                                              r.results.scores[i - 1]));
  }
}

// A query vector on a segment-only table without embeddings finds no dense
// rows: the page is the words' alone, ids and scores.
TEST_F(TableSearchTest, AVectorLeavesTheWordsPageOfASegmentOnlyTableWithoutEmbeddings) {
  write_segment_table({Batch{{"blue blue three", "blue four"}}, Batch{{"red five", "blue nine"}}}, true, 2);
  const TableSearchResult words = search(query("blue"));
  TableSearchOptions o = query("blue");
  o.query_vector = std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f};
  const TableSearchResult with_vector = search(o);
  EXPECT_EQ(words.results.size(), 3u);
  EXPECT_EQ(with_vector.results.ids, words.results.ids);
  EXPECT_EQ(with_vector.results.scores, words.results.scores);
}

// A distributed search whose segment stage did not run shows the table's
// stored worker count, or 1 on a database without a directory; a search of
// another strategy shows the stage's count (0: none ran).
TEST_F(TableSearchTest, ExplainSegmentWorkersWithoutAStage) {
  add({text_doc("solar panel"), text_doc("solar roof")});
  ASSERT_OK(db::store_segment_workers(db::Table(dir_, kTable, core::default_file_system()), 3));
  // A database object without a directory, its table held in memory only.
  db::EngineDatabase rootless = db::new_engine_database(fs_);
  ASSERT_EQ(runtime::corpus_add_documents(rootless.open_table(kTable).corpus(),
                                          {text_doc("solar panel"), text_doc("solar roof")}, 4,
                                          runtime::IngestFlushOptions{}),
            2u);
  struct Case {
    const char* name;
    db::EngineDatabase* database;
    const char* strategy;
    const char* workers;
  };
  const std::vector<Case> cases = {
      {"stored_count", &db(), "distributed", " segment_workers=3 segments_scanned=0 "},
      {"no_directory", &rootless, "distributed", " segment_workers=1 segments_scanned=0 "},
      {"not_distributed", &db(), "bm25", " segment_workers=0 segments_scanned=0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSearchOptions o = query("solar");
    o.table = kTable;
    o.strategy = c.strategy;
    o.explain = true;
    auto r = search_table(*c.database, o);
    ASSERT_OK(r);
    ASSERT_TRUE(r->explain.has_value());
    EXPECT_NE(r->explain->find(c.workers), std::string::npos) << *r->explain;
    EXPECT_EQ(r->results.size(), 2u);
    ASSERT_TRUE(r->provenance.has_value());  // the trace is built without a directory too
    EXPECT_EQ(r->provenance->final_ids, r->results.ids);
  }
  // Only the searches of the database with a directory were logged.
  auto log = db::read_search_log(db::Table(dir_, kTable, core::default_file_system()), 10);
  ASSERT_OK(log);
  EXPECT_EQ(log->size(), 2u);
}

TEST_F(TableSearchTest, GuardRefusalIsTheSearchError) {
  add({text_doc("alpha")});
  db().open_table(kTable).enter_bulk_ingest();
  TableSearchOptions o = query("alpha");
  o.table = kTable;
  EXPECT_ERROR_TEXT(search_table(db(), o), "bulk ingest in progress for table t");
  o.bm25_params = core::Bm25Params{1.2f, 2.0f};
  EXPECT_ERROR_TEXT(search_table(db(), o), "BM25 b must be between 0 and 1");
}

TEST_F(TableSearchTest, UnknownTableGivesAnEmptyPage) {
  TableSearchOptions o = query("anything");
  o.explain = true;
  o.facets = {"lang"};
  const TableSearchResult r = search(o);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.facets, (std::vector<FacetCounts>{{"lang", {}}}));
}

// Ten documents about "rust", the word's count falling with the id; even ids
// are "featured" and all carry a language.
class RankedTableTest : public TableSearchTest {
 protected:
  void SetUp() override {
    TableSearchTest::SetUp();
    std::vector<runtime::DocumentInput> docs;
    for (int i = 0; i < 10; ++i) {
      std::string text;
      for (int r = 0; r < 10 - i; ++r) text += "rust ";
      text += "filler words here";
      runtime::MetadataMap metadata = {{"lang", i < 3 ? "en" : (i < 7 ? "de" : "fr")}};
      if (i % 2 == 0) metadata["featured"] = "yes";
      docs.push_back(text_doc(text, metadata));
    }
    add(std::move(docs));
  }
};

TEST_F(RankedTableTest, BoostReordersThenPagesAndFacetsCountEveryCandidate) {
  TableSearchOptions o = query("rust");
  o.top_k = 3;
  o.offset = 1;
  o.boosts.set("featured", 10.0f);
  o.facets = {"lang", "featured"};
  const TableSearchResult r = search(o);
  // Featured (even) ids first, each group in BM25 order; the page skips one.
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_TRUE(std::is_sorted(r.results.scores.rbegin(), r.results.scores.rend()));
  EXPECT_EQ(r.facets, (std::vector<FacetCounts>{{"lang", {{"de", 4}, {"en", 3}, {"fr", 3}}},
                                                 {"featured", {{"_null", 5}, {"yes", 5}}}}));

  o.offset = 10;  // past the end: an empty page, facets still count everything
  const TableSearchResult past = search(o);
  EXPECT_TRUE(past.results.empty());
  EXPECT_EQ(past.facets, r.facets);
}

TEST_F(RankedTableTest, DeletedDocumentsNeverComeBack) {
  remove({0, 2});
  TableSearchOptions o = query("rust");
  o.boosts.set("featured", 10.0f);
  o.facets = {"lang"};
  const TableSearchResult r = search(o);
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{4, 6, 8, 1, 3, 5, 7, 9}));
  EXPECT_EQ(r.facets, (std::vector<FacetCounts>{{"lang", {{"de", 4}, {"fr", 3}, {"en", 1}}}}));
}

TEST_F(RankedTableTest, SnippetsForThePageOnly) {
  TableSearchOptions o = query("filler");
  o.top_k = 2;
  o.highlight = true;
  const TableSearchResult r = search(o);
  ASSERT_EQ(r.snippets.size(), 2u);
  for (const std::string& s : r.snippets) EXPECT_NE(s.find("<em>filler</em>"), std::string::npos) << s;
  o.snippet_len = 160;
  EXPECT_EQ(search(o).snippets, r.snippets);  // 0 means 160
  o.snippet_len = 16;
  EXPECT_NE(search(o).snippets, r.snippets);
  o.offset = 50;
  EXPECT_TRUE(search(o).snippets.empty());
}

// top_k 0 ranks nothing past the tier-1 cut: an empty page, no snippets.
TEST_F(RankedTableTest, TopKZeroGivesAnEmptyPage) {
  TableSearchOptions o = query("rust");
  o.top_k = 0;
  o.highlight = true;
  const TableSearchResult r = search(o);
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(r.snippets.empty());
  EXPECT_EQ(r.stats.tier2, 0u);
  EXPECT_EQ(r.stats.tier3, 0u);
}

TEST_F(RankedTableTest, ExplainTraceGoesToTheSearchLog) {
  TableSearchOptions o = query("rust");
  o.top_k = 2;
  o.explain = true;
  o.facets = {"lang"};
  o.decay = core::DecaySpec{"missing", 7.0f};
  const TableSearchResult r = search(o);
  ASSERT_TRUE(r.provenance.has_value());
  const core::ProvenanceRecord& p = *r.provenance;
  EXPECT_EQ(p.query, "rust");
  EXPECT_EQ(p.strategy, std::nullopt);
  EXPECT_EQ(p.final_ids, r.results.ids);
  EXPECT_EQ(p.tier1.bm25_candidates.size(), 10u);
  EXPECT_EQ(p.tier2.rrf_merged.size(), 10u);
  EXPECT_EQ(p.score_breakdown.size(), 10u);  // every candidate, not only the page
  ASSERT_EQ(p.facets.size(), 1u);
  EXPECT_EQ(p.facets[0].first, "lang");
  EXPECT_EQ(p.facets[0].second, r.facets[0].counts);
  EXPECT_GE(p.total_latency_ms, 0.0);

  auto log = db::read_search_log(db::Table(dir_, kTable, core::default_file_system()), 10);
  ASSERT_OK(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front(), p);
}

// A declared date column decays by its value whether the document comes
// from memory (the date text) or from a segment file (the day count).
TEST_F(TableSearchTest, DecayReadsDeclaredDatesFromSegments) {
  db_.reset();
  ASSERT_OK(db::set_table_column_types(db::Table(dir_, kTable, core::default_file_system()),
                                       {storage::TypedColumn{"published", {core::ColumnType::Date, std::nullopt}}}));
  std::vector<storage::SegmentDocument> docs(2);
  docs[0].id = 0;
  docs[0].text = "blue old";
  docs[0].metadata = {{"published", "2001-01-01"}};
  docs[1].id = 1;
  docs[1].text = "blue new";
  docs[1].metadata = {{"published", "2021-01-01"}};
  ASSERT_OK(
      db::flush_batch(db::Table(dir_, kTable, core::default_file_system()), docs, 0, runtime::IngestFlushOptions{}));
  ASSERT_OK(db::mark_table_segment_only(db::Table(dir_, kTable, core::default_file_system())));
  db_.emplace(open(false));

  auto fetched = db().fetch_documents(kTable, std::vector<uint64_t>{0});
  ASSERT_OK(fetched);
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ(fetched->front().metadata.at("published"), "11323");  // the segment's day count

  TableSearchOptions o = query("blue");
  o.explain = true;
  o.decay = core::DecaySpec{"published", 3650.0f};
  const TableSearchResult r = search(o);
  ASSERT_EQ(r.provenance->score_breakdown.size(), 2u);
  for (const core::ScoreBreakdown& b : r.provenance->score_breakdown) {
    EXPECT_LT(b.decay, b.id == 0 ? 0.25f : 1.0f) << b.id;
    EXPECT_GT(b.decay, 0.0f) << b.id;
  }
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{1, 0}));
}

}  // namespace
}  // namespace quivra::search
