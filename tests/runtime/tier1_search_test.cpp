// Tier-1 candidates: each source, their order and the cut, the trace, the
// query words, the hashed query embedding and the feedback expansion.
#include "runtime/tier1_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/search_request.h"
#include "runtime_test_util.h"
#include "sparse/bm25.h"
#include "runtime/query_words.h"

namespace quivra::runtime {
namespace {

using testing::CorpusMap;
using testing::doc;
using testing::ids_of;
using testing::rows;
using testing::small_graph;
using testing::sparse_doc;

// Four documents. BM25 for "apple" (idf shared, lengths 3, 2, 2, 2) ranks
// 3 (tf 2), then 1 (shorter than 0), then 0; no text holds "color", "red",
// "sale" or "new", so the metadata words of a query add no BM25 hit. The dense scores for [1, 0] are
// 1, 0, 0.6, -1, so the exact scan ranks 0, 2, 1, 3.
CorpusMap fixture_runtime() {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"),
                       {doc("crimson apple pie", std::vector<float>{1.0f, 0.0f}, {{"color", "red"}, {"sale", ""}}),
                        doc("green apple", std::vector<float>{0.0f, 1.0f}, {{"color", "Red"}}),
                        doc("blue berry", std::vector<float>{0.6f, 0.8f}, {{"color", "red"}, {"new", "yes"}}),
                        doc("apple apple", std::vector<float>{-1.0f, 0.0f})},
                       1, IngestFlushOptions{});
  return runtime;
}

core::SearchRequest request_for(std::string query, std::optional<std::vector<float>> vector = std::nullopt) {
  core::SearchRequest r = core::new_search_request();
  r.table = "t";
  r.query = std::move(query);
  r.query_vector = std::move(vector);
  return r;
}

TierBudget tier1(uint32_t k) { return TierBudget{k, 0, 0}; }

std::vector<uint64_t> run(const CorpusMap& runtime, core::SearchRequest& r, uint32_t k) {
  hybrid_search(runtime.find(r.table), r, tier1(k));
  return ids_of(r.results);
}

TEST(HybridSearchTest, SparseThenDenseWithoutDeduplication) {
  const CorpusMap runtime = fixture_runtime();
  core::SearchRequest r = request_for("apple", std::vector<float>{1.0f, 0.0f});
  EXPECT_EQ(run(runtime, r, 10), (std::vector<uint64_t>{3, 1, 0, 0, 2, 1, 3}));
  // The dense rows carry their dot products.
  EXPECT_EQ(std::vector<float>(r.results.scores.begin() + 3, r.results.scores.end()),
            (std::vector<float>{1.0f, 0.6f, 0.0f, -1.0f}));
  // The sparse rows are the BM25 list as it is.
  const core::CandidateSet bm25 = sparse::bm25_search(runtime.find("t")->bm25, "apple", 10, 1.2f, 0.75f);
  EXPECT_EQ(std::vector<float>(r.results.scores.begin(), r.results.scores.begin() + 3), bm25.scores);
}

TEST(HybridSearchTest, EachSourceFillsOnlyUpToK) {
  const CorpusMap runtime = fixture_runtime();
  struct Case {
    std::string query;
    uint32_t k;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"apple", 3, {3, 1, 0}},                        // sparse alone fills the list
      {"apple", 4, {3, 1, 0, 0}},                     // only the first dense row fits
      {"pie", 3, {0, 0, 2}},                          // one sparse row, two dense rows
      {"apple color:red #sale", 9, {3, 1, 0, 0, 2, 1, 3, 0, 2}},  // tag row does not fit
      {"apple color:red #sale", 10, {3, 1, 0, 0, 2, 1, 3, 0, 2, 0}},
      {"apple", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " k=" + std::to_string(c.k));
    core::SearchRequest r = request_for(c.query, std::vector<float>{1.0f, 0.0f});
    EXPECT_EQ(run(runtime, r, c.k), c.expected);
  }
}

TEST(HybridSearchTest, MetadataSourcesAloneWhenSparseAndDenseAreOff) {
  const CorpusMap runtime = fixture_runtime();
  core::SearchRequest r = request_for("apple color:red #sale #new", std::vector<float>{1.0f, 0.0f});
  r.sparse = false;
  r.dense = false;
  hybrid_search(runtime.find(r.table), r, tier1(10));
  // color:red matches 0 and 2 ("Red" is not "red"); only the first tag counts.
  EXPECT_EQ(r.results, rows({{0, 1.0f}, {2, 1.0f}, {0, 1.0f}}));
}

TEST(HybridSearchTest, DenseNeedsAFlagAndANonEmptyVector) {
  const CorpusMap runtime = fixture_runtime();
  core::SearchRequest no_vector = request_for("pie");
  EXPECT_EQ(run(runtime, no_vector, 10), (std::vector<uint64_t>{0}));
  core::SearchRequest empty_vector = request_for("pie", std::vector<float>{});
  EXPECT_EQ(run(runtime, empty_vector, 10), (std::vector<uint64_t>{0}));
  core::SearchRequest dense_off = request_for("pie", std::vector<float>{1.0f, 0.0f});
  dense_off.dense = false;
  EXPECT_EQ(run(runtime, dense_off, 10), (std::vector<uint64_t>{0}));
}

TEST(HybridSearchTest, Bm25ParametersOfTheRequestApply) {
  const CorpusMap runtime = fixture_runtime();
  core::SearchRequest r = request_for("apple");
  // With b = 0 documents 0 and 1 score the same and tie by id.
  r.bm25_params = core::Bm25Params{1.2f, 0.0f};
  EXPECT_EQ(run(runtime, r, 10), (std::vector<uint64_t>{3, 0, 1}));
}

TEST(HybridSearchTest, EmptyAnswersReplaceEarlierResultsAndLeaveTheTrace) {
  CorpusMap runtime = fixture_runtime();
  runtime.get("empty");
  for (const char* table : {"", "unknown", "empty"}) {
    SCOPED_TRACE(table);
    core::SearchRequest r = request_for("apple", std::vector<float>{1.0f, 0.0f});
    r.table = table;
    r.results = rows({{42, 1.0f}});
    r.trace = core::QueryTrace{{}, true};
    hybrid_search(runtime.find(r.table), r, tier1(10));
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.trace->record, core::ProvenanceRecord{});
  }
}

TEST(HybridSearchTest, TraceRecordsWholeSparseAndDenseLists) {
  const CorpusMap runtime = fixture_runtime();
  core::SearchRequest r = request_for("apple color:red", std::vector<float>{1.0f, 0.0f});
  r.trace = core::QueryTrace{{}, true};
  hybrid_search(runtime.find(r.table), r, tier1(2));
  EXPECT_EQ(ids_of(r.results), (std::vector<uint64_t>{3, 1}));
  // Each source is asked for k rows and traced whole, even when none of its
  // rows makes the cut; the metadata rows are not traced.
  const core::TierTrace& t = r.trace->record.tier1;
  ASSERT_EQ(t.bm25_candidates.size(), 2u);
  EXPECT_EQ(t.bm25_candidates[0].id, 3u);
  EXPECT_EQ(t.bm25_candidates[1].id, 1u);
  EXPECT_EQ(t.hnsw_candidates, (std::vector<core::ScoredDoc>{{0, 1.0f}, {2, 0.6f}}));

  // A disabled trace records nothing.
  core::SearchRequest quiet = request_for("apple", std::vector<float>{1.0f, 0.0f});
  quiet.trace = core::QueryTrace{};
  hybrid_search(runtime.find(quiet.table), quiet, tier1(2));
  EXPECT_TRUE(quiet.trace->record.tier1.bm25_candidates.empty());
  EXPECT_TRUE(quiet.trace->record.tier1.hnsw_candidates.empty());
}

TEST(HybridSearchTest, LearnedSparseSourceSelection) {
  CorpusMap runtime;
  corpus_add_documents(
      runtime.get("t"),
      {sparse_doc("alpha words", {{"x", 1.0f}}), sparse_doc("beta words", {{"x", 3.0f}}), doc("gamma words")}, 1,
      IngestFlushOptions{});
  CorpusMap no_learned;
  corpus_add_documents(no_learned.get("t"), {doc("alpha words"), doc("beta words")}, 1, IngestFlushOptions{});

  core::SparseQueryWeights x, unknown_term;
  x.set("x", 1.0f);
  unknown_term.set("nothing", 1.0f);
  struct Case {
    const char* name;
    const CorpusMap* runtime;
    std::string method;
    std::optional<core::SparseQueryWeights> weights;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"splade", &runtime, "splade", x, {1, 0}},
      {"seismic", &runtime, "seismic", x, {1, 0}},
      {"capitalised method is BM25", &runtime, "Seismic", x, {0, 1}},
      {"bm25 method", &runtime, "bm25", x, {0, 1}},
      {"no weights", &runtime, "splade", std::nullopt, {0, 1}},
      {"empty weights", &runtime, "splade", core::SparseQueryWeights{}, {0, 1}},
      {"no learned documents", &no_learned, "splade", x, {0, 1}},
      {"learned search finds nothing", &runtime, "splade", unknown_term, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::SearchRequest r = request_for("alpha beta");
    r.method = c.method;
    r.sparse_query = c.weights;
    EXPECT_EQ(run(*c.runtime, r, 10), c.expected);
  }
}

TEST(HybridSearchTest, DenseRouteFlags) {
  CorpusMap runtime = fixture_runtime();
  core::SearchRequest ivf = request_for("zzz", std::vector<float>{1.0f, 0.0f});
  ivf.ivf = true;
  EXPECT_EQ(run(runtime, ivf, 10), (std::vector<uint64_t>{0, 2, 1, 3}));
  // A diskann graph under 32 nodes cannot be installed: the default route answers.
  core::SearchRequest diskann = request_for("zzz", std::vector<float>{1.0f, 0.0f});
  diskann.diskann = true;
  diskann.ivf = true;
  EXPECT_EQ(run(runtime, diskann, 10), (std::vector<uint64_t>{0, 2, 1, 3}));
  // With a diskann graph (ids from 1000) that graph answers.
  corpus_install_diskann_graph(runtime.get("t"), small_graph(40));
  const std::vector<uint64_t> from_graph = run(runtime, diskann, 3);
  ASSERT_EQ(from_graph.size(), 3u);
  for (uint64_t id : from_graph) EXPECT_GE(id, 1000u);
  EXPECT_EQ(run(runtime, ivf, 10), (std::vector<uint64_t>{0, 2, 1, 3}));
}

TEST(MetadataMatchTest, CappedWalksInIdOrder) {
  CorpusMap runtime;
  std::vector<DocumentInput> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(doc("d", std::nullopt, {{"color", i == 1 ? "blue" : "red"}}));
  docs.push_back(doc("d", std::nullopt, {{"tagged", "x"}}));
  corpus_add_documents(runtime.get("t"), std::move(docs), 1, IngestFlushOptions{});

  EXPECT_EQ(search_metadata_token(runtime.find("t"), "shoes color:red", 10),
            rows({{0, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}}));
  EXPECT_EQ(ids_of(search_metadata_token(runtime.find("t"), "color:red", 2)), (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(search_metadata_token(runtime.find("t"), "color:red", 0).empty());
  EXPECT_TRUE(search_metadata_token(runtime.find("t"), "color:Red", 10).empty());
  EXPECT_TRUE(search_metadata_token(runtime.find("t"), "no predicate", 10).empty());
  EXPECT_TRUE(search_metadata_token(runtime.find("unknown"), "color:red", 10).empty());
  EXPECT_EQ(ids_of(corpus_search_metadata_equals(*runtime.find("t"), "color", "blue", 10)), (std::vector<uint64_t>{1}));

  EXPECT_EQ(search_tag(runtime.find("t"), "tagged", 10), rows({{5, 1.0f}}));
  EXPECT_EQ(ids_of(search_tag(runtime.find("t"), "color", 3)), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(search_tag(runtime.find("t"), "", 10).empty());
  EXPECT_TRUE(search_tag(runtime.find("unknown"), "color", 10).empty());
}

TEST(QueryWordsTest, KeyValueWord) {
  struct Case {
    std::string query;
    std::optional<KeyValuePredicate> expected;
  };
  const Case cases[] = {
      {"color:red shoes", KeyValuePredicate{"color", "red"}},
      {"shoes color:red size:9", KeyValuePredicate{"color", "red"}},
      {":red", std::nullopt},
      {"color:", std::nullopt},
      {"a:b:c", KeyValuePredicate{"a", "b:c"}},
      {":a:b", std::nullopt},                      // its first ":" is first: passed over
      {":a:b c:d", KeyValuePredicate{"c", "d"}},
      {"x:: y", KeyValuePredicate{"x", ":"}},
      {"k:v\xE3\x80\x80rest", KeyValuePredicate{"k", "v"}},  // U+3000 separates words
      {"k:v\xC2\xA0w", KeyValuePredicate{"k", "v"}},         // so does U+00A0
      {"Key:Value!", KeyValuePredicate{"Key", "Value!"}},   // case and punctuation kept
      {"", std::nullopt},
      {"no colon here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(split_key_value_predicate(c.query), c.expected);
  }
}

TEST(QueryWordsTest, TagWord) {
  struct Case {
    std::string query;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"#sale #new", "sale"}, {"shoes #Sale!", "Sale!"}, {"x #", ""},
      {"a#b", std::nullopt},  {"", std::nullopt},       {"\t#tab", "tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(find_tag_word(c.query), c.expected);
  }
}

// The expected positions below come from SipHash-1-3 values computed by an
// independent implementation (see siphash_test.cpp): "cat" hashes to
// 0xddfd5e3ce167b3a2 (mod 8 = 2) and "the" to 0x138cb192373ac813 (mod 8 = 3).
TEST(HashEmbedTextTest, PlacesNormalisedTokenWeights) {
  std::vector<float> cat(8, 0.0f);
  cat[2] = 1.0f;
  EXPECT_EQ(hash_embed_text("cat", 8), cat);
  EXPECT_EQ(hash_embed_text("  CAT!! ", 8), cat);

  // "the cat the": n = 3, so "the" adds 2/sqrt(3) at 3 and "cat" 1/sqrt(3) at
  // 2; normalised: 2/sqrt(5) and 1/sqrt(5).
  const std::vector<float> v = hash_embed_text("the cat the", 8);
  ASSERT_EQ(v.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const float expected = i == 3 ? 0.89442719f : i == 2 ? 0.44721360f : 0.0f;
    EXPECT_NEAR(v[i], expected, 1e-6f) << i;
  }
}

TEST(HashEmbedTextTest, EdgeCases) {
  EXPECT_TRUE(hash_embed_text("cat", 0).empty());
  EXPECT_EQ(hash_embed_text("", 5), std::vector<float>(5, 0.0f));
  EXPECT_EQ(hash_embed_text("!!! ... ???", 5), std::vector<float>(5, 0.0f));
  // Every token lands in the single slot.
  EXPECT_EQ(hash_embed_text("one two three", 1), std::vector<float>{1.0f});
  // Order does not matter; the norm is 1.
  const std::vector<float> a = hash_embed_text("quick brown fox jumps over the lazy dog fox", 64);
  EXPECT_EQ(a, hash_embed_text("fox dog lazy the over jumps fox brown quick", 64));
  float sum = 0.0f;
  for (float x : a) sum += x * x;
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

TEST(FeedbackExpansionTest, AppendsLongNewWordsOfTheTopThreeHits) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("pets"),
                       {doc("the cat chased a dog around the garden"), doc("garden tools"), doc("nothing here")}, 1,
                       IngestFlushOptions{});
  EXPECT_EQ(expand_query_by_feedback(runtime.find("unknown"), "The Cat!"), "The Cat!");
  // Only document 0 holds "the" or "cat"; "a", "dog" (3 bytes) and words
  // already present are not added.
  EXPECT_EQ(expand_query_by_feedback(runtime.find("pets"), "The Cat!"), "the cat chased around garden");
  EXPECT_EQ(expand_query_by_feedback(runtime.find("pets"), "cat cat"), "cat cat chased around garden");
  EXPECT_EQ(expand_query_by_feedback(runtime.find("pets"), "!!"), "");
  EXPECT_EQ(expand_query_by_feedback(runtime.find("pets"), "unseen"), "unseen");
  // The expansion holds tokenizer tokens only: no key-value or tag word survives.
  const std::string expanded = expand_query_by_feedback(runtime.find("pets"), "color:red #sale cat");
  EXPECT_EQ(expanded, "color red sale cat chased around garden");
  EXPECT_FALSE(split_key_value_predicate(expanded).has_value());
  EXPECT_FALSE(find_tag_word(expanded).has_value());
}

TEST(FeedbackExpansionTest, UsesOnlyTheTopThreeHitsInOrder) {
  CorpusMap runtime;
  // BM25 for "zebra" ranks 3, 2, 1, 0 (more occurrences win over length here).
  corpus_add_documents(runtime.get("t"),
                       {doc("zebra one wordaaa"), doc("zebra zebra wordbbb"), doc("zebra zebra zebra wordccc"),
                        doc("zebra zebra zebra zebra zebra wordddd wordccc")},
                       1, IngestFlushOptions{});
  EXPECT_EQ(ids_of(sparse::bm25_search(runtime.find("t")->bm25, "zebra", 4, 1.2f, 0.75f)),
            (std::vector<uint64_t>{3, 2, 1, 0}));
  EXPECT_EQ(expand_query_by_feedback(runtime.find("t"), "zebra"), "zebra wordddd wordccc wordbbb");
}

}  // namespace
}  // namespace quivra::runtime
