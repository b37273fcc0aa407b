/*
 * Tests adding documents to a BM25 index, removing them, and searching it. Adding and removing
 * keep counts, lengths, postings, document frequencies and the average length, and search returns
 * scores and an order that are checked here. A reference scorer recomputes every matching
 * document's score straight from the formula. Random corpora then check that bm25_search gives the
 * same ids and the same float bits in both its statistics form and its index form. Separate cases
 * cover ties, the 32-term query cap, parameter checks and documents of 65,535 tokens or more.
 */
#include "sparse/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "sparse/tokenizer.h"

namespace quivra::sparse {
namespace {

core::CandidateSet search(const Bm25Index& index, std::string_view query, size_t k, float k1 = 1.2f,
                          float b = 0.75f) {
  return bm25_search(index.postings, index.doc_lengths, index.doc_freq, index.doc_count, index.avg_doc_len,
                     query, k, k1, b);
}

// Straight from the formula, for one document, terms in the given order.
struct RefTerm {
  std::string term;
  float weight;
};
// The +1 inside the log keeps idf positive even for a term in every document. For example, n = 3
// and df = 2 give log(1.5 / 2.5 + 1) = log(1.6), about 0.47.
float ref_idf(float n, float df) { return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f); }
float ref_contribution(float tf, float weight, float dl, float avg, float k1, float b) {
  // The average is clamped to at least 1. The operations are grouped in this exact order because
  // results are compared bit for bit, and a different grouping can round differently.
  const float norm = ((dl * b) / std::max(avg, 1.0f) + (1.0f - b)) * k1;
  // When dl equals the average and b = 0.75 with k1 = 1.2, norm is 1.2. A term with tf = 1 then
  // scores 2.2w / 2.2, which is exactly its weight w.
  return ((tf * (1.0f + k1)) * weight) / (norm + tf);
}

// Exhaustive reference: every document holding a query term is scored by
// summing its terms in first-occurrence order; sorted by score desc, id asc.
core::CandidateSet exhaustive_search(const Bm25Index& index, const std::vector<std::string>& query_tokens,
                                     size_t k, float k1, float b) {
  // Merges repeated query tokens into one entry each, keeping first-occurrence order, so that
  // scores are summed in the same order the search uses.
  std::vector<RefTerm> terms;
  for (const std::string& t : query_tokens) {
    auto it = std::find_if(terms.begin(), terms.end(), [&](const RefTerm& r) { return r.term == t; });
    if (it != terms.end()) {
      it->weight += 1.0f;  // counted first, multiplied by idf below
    } else {
      terms.push_back({t, 1.0f});
    }
  }
  // With doc_count 0, n is clamped to 1, so idf stays finite for a hand-built index without
  // statistics.
  const float n = std::max(static_cast<float>(index.doc_count), 1.0f);
  std::map<uint64_t, std::vector<std::pair<size_t, uint32_t>>> per_doc;  // doc -> (term index, tf)
  std::vector<RefTerm> kept;
  for (const RefTerm& t : terms) {
    auto it = index.postings.find(t.term);
    // Terms with no postings are skipped, and so are terms whose list is empty. doc_freq.at throws
    // if a posted term has no frequency entry.
    if (it == index.postings.end() || it->second.empty()) continue;
    const float df = static_cast<float>(index.doc_freq.at(t.term));
    kept.push_back({t.term, t.weight * ref_idf(n, df)});
    // Each posting adds its own entry, so a document id listed twice in one term's list adds that
    // term's contribution twice.
    for (const Bm25Posting& p : it->second) per_doc[p.doc_id].emplace_back(kept.size() - 1, p.tf);
  }
  std::vector<std::pair<uint64_t, float>> scored;
  for (const auto& [doc, entries] : per_doc) {
    auto len_it = index.doc_lengths.find(doc);
    // A document with no recorded length is scored as length 0.
    const float dl = len_it == index.doc_lengths.end() ? 0.0f : static_cast<float>(len_it->second);
    float score = 0.0f;
    for (const auto& [term_index, tf] : entries) {
      score += ref_contribution(static_cast<float>(tf), kept[term_index].weight, dl, index.avg_doc_len, k1, b);
    }
    scored.emplace_back(doc, score);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  core::CandidateSet out;
  // Keeps the first k after sorting, so k = 0 yields an empty set.
  for (size_t i = 0; i < scored.size() && i < k; ++i) core::candidate_set_push(out, scored[i].first, scored[i].second);
  return out;
}

// Compares float bit patterns rather than values, so any rounding difference fails. The ids are
// asserted first so that score rows are only compared when they line up.
void expect_same_bits(const core::CandidateSet& got, const core::CandidateSet& want, const std::string& where) {
  ASSERT_EQ(got.ids, want.ids) << where;
  ASSERT_EQ(got.scores.size(), want.scores.size()) << where;
  for (size_t i = 0; i < got.scores.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got.scores[i]), std::bit_cast<uint32_t>(want.scores[i]))
        << where << " row " << i << ": " << got.scores[i] << " vs " << want.scores[i];
  }
}

// "The cat, the HAT" lower-cases and splits into 4 tokens, with "the" twice. The total is 4 + 1 +
// 0 = 5 over 3 documents, an average of 5/3. bm25_index_document is checked as a second way to
// add.
TEST(Bm25IndexTest, AddKeepsCountsLengthsAndPostings) {
  Bm25Index index;
  bm25_add_document(index, 3, "The cat, the HAT");
  bm25_index_document(index, 8, "cat");
  bm25_add_document(index, 9, "!!! ...");  // no tokens

  EXPECT_EQ(index.doc_count, 3u);
  EXPECT_EQ(index.total_tokens, 5u);
  EXPECT_EQ(index.avg_doc_len, 5.0f / 3.0f);
  EXPECT_EQ(index.doc_lengths, (Bm25DocLengthMap{{3, 4}, {8, 1}, {9, 0}}));
  EXPECT_EQ(index.postings.at("the"), (Bm25PostingList{{3, 2}}));
  EXPECT_EQ(index.postings.at("cat"), (Bm25PostingList{{3, 1}, {8, 1}}));
  EXPECT_EQ(index.postings.at("hat"), (Bm25PostingList{{3, 1}}));
  EXPECT_EQ(index.postings.size(), 3u);
  EXPECT_EQ(index.doc_freq, (Bm25DocFreqMap{{"the", 1}, {"cat", 2}, {"hat", 1}}));

  // A document without tokens lowers the average and adds no posting.
  bm25_add_document(index, 10, "");
  EXPECT_EQ(index.doc_count, 4u);
  EXPECT_EQ(index.avg_doc_len, 5.0f / 4.0f);
  ASSERT_TRUE(index.doc_lengths.contains(10));
  EXPECT_EQ(index.doc_lengths.find(10)->second, 0u);
  EXPECT_EQ(index.postings.size(), 3u);
}

// The flag stays true while each posting appended to a list has an id no lower than that list's
// last id. Adding 3 after 5 to "a" clears it, and a later higher id does not restore it.
TEST(Bm25IndexTest, TracksWhetherPostingsAreInIdOrder) {
  Bm25Index index;
  EXPECT_TRUE(index.postings_sorted);
  bm25_add_document(index, 5, "a b");
  bm25_add_document(index, 5, "b");  // equal ids keep the order non-decreasing
  bm25_add_document(index, 2, "c");  // a new term: its list is in order
  EXPECT_TRUE(index.postings_sorted);
  bm25_add_document(index, 3, "a");
  EXPECT_FALSE(index.postings_sorted);
  bm25_add_document(index, 9, "a");
  EXPECT_FALSE(index.postings_sorted);
}

// Adding an id again counts as a second document: doc_count, total_tokens (3 + 1) and doc_freq all
// grow. The length map keeps only the latest length.
TEST(Bm25IndexTest, RepeatedIdReplacesLengthButKeepsBothPostings) {
  Bm25Index index;
  bm25_add_document(index, 1, "a b c");
  bm25_add_document(index, 1, "a");
  EXPECT_EQ(index.doc_count, 2u);
  ASSERT_TRUE(index.doc_lengths.contains(1));
  EXPECT_EQ(index.doc_lengths.find(1)->second, 1u);
  EXPECT_EQ(index.total_tokens, 4u);
  EXPECT_EQ(index.postings.at("a"), (Bm25PostingList{{1, 1}, {1, 1}}));
  EXPECT_EQ(index.doc_freq.at("a"), 2u);
}

// Covers an empty index, k = 0, only unknown terms, an empty query and a query of punctuation
// only.
TEST(Bm25SearchTest, EmptyAnswers) {
  Bm25Index index;
  EXPECT_TRUE(search(index, "anything", 10).empty());
  bm25_add_document(index, 1, "alpha beta");
  EXPECT_TRUE(search(index, "alpha", 0).empty());
  EXPECT_TRUE(search(index, "gamma delta", 10).empty());
  EXPECT_TRUE(search(index, "", 10).empty());
  EXPECT_TRUE(search(index, " ,;! ", 10).empty());
}

TEST(Bm25SearchTest, ScoresFollowTheFormula) {
  Bm25Index index;
  bm25_add_document(index, 1, "cat dog dog");
  bm25_add_document(index, 2, "cat");
  bm25_add_document(index, 3, "bird bird bird bird bird dog");
  // The document lengths are 3, 1 and 6, so the average is 10/3.
  const float n = 3.0f, avg = 10.0f / 3.0f;
  ASSERT_EQ(index.avg_doc_len, avg);
  // Both cat and dog appear in 2 of the 3 documents, so they share one idf.
  const float idf_cat = ref_idf(n, 2.0f), idf_dog = ref_idf(n, 2.0f);

  // The query lower-cases to cat, cat, dog, so cat carries weight 2·idf and dog carries idf.
  const core::CandidateSet got = search(index, "Cat cat DOG", 10);
  // Cat is summed before dog, in query first-occurrence order. The exact EXPECT_EQ below depends
  // on that order.
  const float s1 = ref_contribution(1, 2 * idf_cat, 3, avg, 1.2f, 0.75f) + ref_contribution(2, idf_dog, 3, avg, 1.2f, 0.75f);
  const float s2 = ref_contribution(1, 2 * idf_cat, 1, avg, 1.2f, 0.75f);
  const float s3 = ref_contribution(1, idf_dog, 6, avg, 1.2f, 0.75f);
  ASSERT_GT(s1, s2);
  ASSERT_GT(s2, s3);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(got.scores, (std::vector<float>{s1, s2, s3}));

  // A repeated term doubles its weight: "cat cat" scores twice "cat".
  const core::CandidateSet once = search(index, "cat", 10);
  const core::CandidateSet twice = search(index, "cat cat", 10);
  ASSERT_EQ(once.ids, twice.ids);
  // FLOAT_EQ is used here because doubling the weight and doubling the score may round
  // differently.
  for (size_t i = 0; i < once.size(); ++i) EXPECT_FLOAT_EQ(twice.scores[i], 2 * once.scores[i]);
}

TEST(Bm25SearchTest, EqualScoresAscendingIdAndSmallerIdKeepsLastPlace) {
  Bm25Index index;
  // All four documents have the same text and length 3, so their scores are equal. Document 50 has
  // no "words" but raises the average to 16/5.
  for (uint64_t id : {40, 7, 19, 3}) bm25_add_document(index, id, "same words here");
  bm25_add_document(index, 50, "same same same same");
  const core::CandidateSet all = search(index, "words", 10);
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{3, 7, 19, 40}));
  EXPECT_EQ(all.scores[0], all.scores[3]);
  // At a cut-off inside a tie, the smaller ids are the ones kept.
  EXPECT_EQ(search(index, "words", 2).ids, (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(search(index, "words", 1).ids, (std::vector<uint64_t>{3}));
}

TEST(Bm25SearchTest, MissingLengthAndSmallAverageNormalisation) {
  Bm25Index index;
  bm25_add_document(index, 1, "x");
  bm25_add_document(index, 2, "");
  bm25_add_document(index, 3, "");
  // One token over three documents gives an average of 1/3.
  ASSERT_LT(index.avg_doc_len, 1.0f);
  // With k1 = 1.5 and b = 0.4, norm is 0.6 · 1.5 = 0.9, so the score is 2.5·idf / 1.9.
  index.doc_lengths.erase(1);  // scored with length 0: norm = (1 - b) * k1
  const float idf = ref_idf(3.0f, 1.0f);
  const core::CandidateSet got = search(index, "x", 5, 1.5f, 0.4f);
  const float norm = (1.0f - 0.4f) * 1.5f;
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(got.scores, (std::vector<float>{((1.0f * 2.5f) * idf) / (norm + 1.0f)}));

  // Length 2 with an average below 1 divides by 1, not by the average.
  index.doc_lengths[1] = 2;
  // With length 2 the average is clamped to 1: (0.8 + 0.6) · 1.5 = 2.1.
  const float norm2 = ((2.0f * 0.4f) / 1.0f + (1.0f - 0.4f)) * 1.5f;
  EXPECT_EQ(search(index, "x", 5, 1.5f, 0.4f).scores, (std::vector<float>{((1.0f * 2.5f) * idf) / (norm2 + 1.0f)}));
}

// Only the postings and df are set. doc_count 0 clamps n to 1, avg 0 clamps to 1, and the missing
// length counts as 0. That gives norm = 0.25 · 1.2 = 0.3 and idf = log(4/3).
TEST(Bm25SearchTest, EmptyIndexStatisticsUseOneDocument) {
  Bm25Index index;
  index.postings["z"] = {{4, 1}};
  index.doc_freq["z"] = 1;
  const core::CandidateSet got = search(index, "z", 3);
  const float idf = ref_idf(1.0f, 1.0f);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{4}));
  EXPECT_EQ(got.scores, (std::vector<float>{((1.0f * 2.2f) * idf) / ((1.0f - 0.75f) * 1.2f + 1.0f)}));
}

TEST(Bm25SearchTest, MoreThan32TermsKeepsTheRarest) {
  // Term tNN appears in NN + 1 documents of its own, so its idf falls with NN.
  Bm25Index index;
  uint64_t id = 0;
  // The corpus totals 1 + 2 + … + 33 = 561 documents with ids 0..560. Term t132 takes the last 33
  // ids.
  for (int t = 0; t < 33; ++t) {
    const std::string term = "t" + std::to_string(100 + t);
    for (int c = 0; c <= t; ++c) bm25_add_document(index, id++, term);
  }
  std::string query;
  // The query lists the most frequent term first, so the term that is dropped is chosen by idf,
  // not by position.
  for (int t = 32; t >= 0; --t) query += "t" + std::to_string(100 + t) + " ";
  const core::CandidateSet got = search(index, query, 10000);
  // Documents 528..560 hold only t132, the most frequent term: dropped.
  EXPECT_EQ(got.size(), 528u);
  for (uint64_t doc : got.ids) EXPECT_LT(doc, 528u);
}

TEST(Bm25SearchTest, MoreThan32TermsOfEqualIdfDropsTheBytewiseLast) {
  // 33 terms, one document each: equal idf. "ab" sorts before "abc".
  Bm25Index index;
  std::vector<std::string> terms = {"abc", "ab"};
  // Together with "abc" and "ab", this makes 33 terms. In byte order they run "ab" < "abc" < "b10"
  // … "b40".
  for (int t = 0; t < 31; ++t) terms.push_back("b" + std::to_string(10 + t));
  for (size_t i = 0; i < terms.size(); ++i) bm25_add_document(index, i, terms[i]);
  std::string query;
  for (auto it = terms.rbegin(); it != terms.rend(); ++it) query += *it + " ";
  const core::CandidateSet got = search(index, query, 100);
  ASSERT_EQ(got.size(), 32u);
  // "b40" is the byte-wise last term; its document (index 32) is gone.
  EXPECT_EQ(std::count(got.ids.begin(), got.ids.end(), 32u), 0);

  // A 34th term of equal idf: the two byte-wise last, "b40" and "zz", go.
  bm25_add_document(index, 33, "zz");
  // The query already ends in a space, so "zz" becomes a separate token.
  query += "zz";
  const core::CandidateSet got2 = search(index, query, 100);
  ASSERT_EQ(got2.size(), 32u);
  EXPECT_EQ(std::count(got2.ids.begin(), got2.ids.end(), 33u), 0);
  EXPECT_EQ(std::count(got2.ids.begin(), got2.ids.end(), 32u), 0);
}

// The edge values k1 = 0, b = 0 and b = 1 are accepted. Negative, infinite or NaN k1, and b
// outside [0, 1] or NaN, are rejected with fixed messages.
TEST(Bm25SearchTest, CheckParams) {
  EXPECT_OK(check_bm25_params(1.2f, 0.75f));
  EXPECT_OK(check_bm25_params(0.0f, 0.0f));
  EXPECT_OK(check_bm25_params(3.0f, 1.0f));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float k1 : {-0.1f, inf, nan}) EXPECT_ERROR_TEXT(check_bm25_params(k1, 0.5f), "BM25 k1 must be a finite number >= 0");
  for (float b : {-0.1f, 1.01f, nan}) EXPECT_ERROR_TEXT(check_bm25_params(1.0f, b), "BM25 b must be between 0 and 1");
}

// Random corpora: Zipf-like term choice, document lengths 0..30, ids shuffled
// or ascending, one document with the largest id.
struct RandomCorpus {
  Bm25Index index;
  std::vector<std::string> vocabulary;
};

// Word v is drawn with weight 1/(v+1). The ids d·3 + d%2 (0, 4, 6, 10, …) are distinct and
// increasing, and the last becomes the largest uint64. Ascending insertion keeps postings_sorted
// true, while shuffled insertion clears it.
RandomCorpus make_corpus(uint32_t seed, size_t docs, size_t vocab, bool ascending_ids) {
  std::mt19937_64 rng(seed);
  RandomCorpus corpus;
  for (size_t v = 0; v < vocab; ++v) corpus.vocabulary.push_back("w" + std::to_string(v));
  std::vector<double> weights;
  for (size_t v = 0; v < vocab; ++v) weights.push_back(1.0 / static_cast<double>(v + 1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::vector<uint64_t> ids;
  for (size_t d = 0; d < docs; ++d) ids.push_back(d * 3 + (d % 2));
  ids.back() = std::numeric_limits<uint64_t>::max();
  if (!ascending_ids) std::shuffle(ids.begin(), ids.end(), rng);
  std::uniform_int_distribution<int> length(0, 30);
  for (uint64_t id : ids) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += corpus.vocabulary[pick(rng)] + " ";
    bm25_add_document(corpus.index, id, text);
  }
  return corpus;
}

TEST(Bm25SearchTest, WandEqualsExhaustiveOnRandomCorpora) {
  struct Params {
    float k1, b;
  };
  // The last pair is outside the range the pruning bound holds for: such
  // values are scored without pruning and must still be exact.
  const Params params[] = {{1.2f, 0.75f}, {0.0f, 0.0f}, {2.0f, 1.0f}, {0.5f, 0.3f}, {-0.2f, 0.5f}};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const size_t docs = 1500;
    RandomCorpus corpus = make_corpus(seed, docs, 300, /*ascending_ids=*/seed % 2 == 0);
    ASSERT_EQ(corpus.index.postings_sorted, seed % 2 == 0);
    std::mt19937_64 rng(seed * 7919);
    // Indices past the vocabulary produce terms that no document holds.
    std::uniform_int_distribution<size_t> term(0, corpus.vocabulary.size() + 20);  // some unknown
    std::uniform_int_distribution<int> query_len(1, 7);
    for (int q = 0; q < 60; ++q) {
      std::vector<std::string> tokens;
      const int len = query_len(rng);
      for (int i = 0; i < len; ++i) {
        const size_t t = term(rng);
        tokens.push_back(t < corpus.vocabulary.size() ? corpus.vocabulary[t] : "unknown" + std::to_string(t));
        // Every third query repeats its first token, which exercises the merged weight.
        if (q % 3 == 0 && i == 0) tokens.push_back(tokens.back());  // a repeated term
      }
      std::string query;
      for (const auto& t : tokens) query += t + " ";
      const Params& p = params[q % 5];
      // k = 1 and k = 10 force cut-offs, and docs + 5 returns every match.
      for (size_t k : {size_t{1}, size_t{10}, docs + 5}) {
        const std::string where = "seed " + std::to_string(seed) + " query '" + query + "' k " + std::to_string(k) +
                                  " k1 " + std::to_string(p.k1) + " b " + std::to_string(p.b);
        const core::CandidateSet want = exhaustive_search(corpus.index, tokens, k, p.k1, p.b);
        expect_same_bits(search(corpus.index, query, k, p.k1, p.b), want, where);
        expect_same_bits(bm25_search(corpus.index, query, k, p.k1, p.b), want, where + " (index form)");
      }
    }
  }
}

// The term table keeps document lengths in 16 bits; documents of 65,535
// tokens or more still score with their whole length, in every search form.
TEST(Bm25SearchTest, LongDocumentsScoreWithTheirFullLength) {
  Bm25Index index;
  const auto repeated = [](const std::string& word, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += word + " ";
    return text;
  };
  // The lengths sit on both sides of the 16-bit limit, including 65535 itself and 131071.
  const size_t lengths[] = {3, 65534, 65535, 65536, 90000, 7, 70000, 131071};
  for (size_t d = 0; d < std::size(lengths); ++d) {
    // Each document: 'common' once or twice, 'rare' in a few, padded with
    // 'pad' up to its length.
    std::string text = d % 2 == 0 ? "common " : "common common ";
    if (d % 3 == 0) text += "rare ";
    // Counts the tokens already written, so the padded document has exactly lengths[d] tokens.
    const size_t used = (d % 2 == 0 ? 1 : 2) + (d % 3 == 0 ? 1 : 0);
    text += repeated("pad", lengths[d] - used);
    bm25_add_document(index, d * 10, text);
  }
  // Adds 300 short documents so that "common" and "rare" also match many small ones. The term
  // table is checked against the maps before searching.
  for (size_t d = 0; d < 300; ++d) bm25_add_document(index, 1000 + d, d % 4 == 0 ? "common rare x" : "x y");
  ASSERT_TRUE(index.term_table.in_step(index));
  for (const std::string query : {"common", "rare", "common rare", "pad", "pad common"}) {
    const std::vector<std::string> tokens = tokenize_text(query);
    for (size_t k : {size_t{1}, size_t{5}, size_t{400}}) {
      const std::string where = "query '" + query + "' k " + std::to_string(k);
      const core::CandidateSet want = exhaustive_search(index, tokens, k, 1.2f, 0.75f);
      expect_same_bits(bm25_search(index, query, k, 1.2f, 0.75f), want, where + " (index form)");
      expect_same_bits(search(index, query, k), want, where);
    }
  }
}

// Taking documents out of an index leaves what adding only the others in the
// same order builds: counts, lengths, postings, document frequencies, the
// average, and every search (the term table rebuilt over the new maps).
TEST(Bm25RemoveTest, LeavesTheIndexOfTheRemainingDocuments) {
  std::mt19937_64 rng(41);
  const std::vector<std::string> words = {"red", "blue", "green", "gold", "grey", "pink", "teal"};
  std::vector<Bm25Document> all;
  std::vector<std::string> texts;
  for (uint64_t id = 0; id < 400; ++id) {
    std::string text;
    for (size_t w = 0; w < 1 + rng() % 6; ++w) text += words[rng() % words.size()] + " ";
    if (id % 50 == 0) text += "rare" + std::to_string(id);
    texts.push_back(text);
  }
  for (uint64_t id = 0; id < texts.size(); ++id) all.push_back({id, texts[id]});
  Bm25Index index;
  bm25_add_documents(index, all);

  std::vector<Bm25Document> gone;
  std::vector<Bm25Document> kept;
  // Removes ids with id % 7 == 3, plus id 100. Document 100 alone holds "rare100", so that term
  // must vanish entirely.
  for (const Bm25Document& d : all) (d.doc_id % 7 == 3 || d.doc_id == 100 ? gone : kept).push_back(d);
  gone.push_back({5000, "red blue"});  // never added: passed over
  // The count returned covers only ids that were present: 5000 is skipped, and a second pass finds
  // nothing left to remove.
  EXPECT_EQ(bm25_remove_documents(index, gone), gone.size() - 1);
  EXPECT_EQ(bm25_remove_documents(index, gone), 0u);

  Bm25Index fresh;
  bm25_add_documents(fresh, kept);
  EXPECT_EQ(index.doc_count, fresh.doc_count);
  EXPECT_EQ(index.total_tokens, fresh.total_tokens);
  EXPECT_EQ(index.avg_doc_len, fresh.avg_doc_len);
  EXPECT_EQ(index.doc_lengths, fresh.doc_lengths);
  EXPECT_EQ(index.postings, fresh.postings);
  EXPECT_EQ(index.doc_freq, fresh.doc_freq);
  EXPECT_FALSE(index.postings.contains("rare100"));
  // Removal keeps the remaining postings in id order, like the fresh build.
  EXPECT_TRUE(index.postings_sorted);
  for (const char* query : {"red", "blue teal", "rare150 gold", "rare100", "grey pink green"}) {
    expect_same_bits(bm25_search(index, query, 25, 1.2f, 0.75f), bm25_search(fresh, query, 25, 1.2f, 0.75f), query);
  }
  // Adds go on from the removal as from the fresh index.
  bm25_add_document(index, 900, "teal rare900");
  bm25_add_document(fresh, 900, "teal rare900");
  expect_same_bits(bm25_search(index, "teal", 50, 1.2f, 0.75f), bm25_search(fresh, "teal", 50, 1.2f, 0.75f), "after");

  Bm25Index emptied;
  bm25_add_documents(emptied, kept);
  // Removing every document resets the average to 0 and leaves no postings.
  EXPECT_EQ(bm25_remove_documents(emptied, kept), kept.size());
  EXPECT_EQ(emptied.doc_count, 0u);
  EXPECT_EQ(emptied.avg_doc_len, 0.0f);
  EXPECT_TRUE(emptied.postings.empty());
  EXPECT_TRUE(bm25_search(emptied, "red", 5, 1.2f, 0.75f).empty());
}

}  // namespace
}  // namespace quivra::sparse
