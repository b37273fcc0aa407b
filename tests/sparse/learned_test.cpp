/*
 * Tests the learned sparse index. Adding documents interns terms and appends postings, finishing
 * sorts each list and rebuilds term ids, and removal drops documents from every list. Search ranks
 * documents by the sum of query weight times document weight. A bool selects the mode; with it
 * set, any list longer than 512 entries is cut to its 512 largest weights. A randomized test
 * compares both modes with an exhaustive scorer over the same lists and requires equal ids and
 * bit-identical scores.
 */
#include "sparse/learned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sparse/learned_sparse.h"

namespace quivra::sparse {
namespace {

// Builds a weight map by calling set for each literal pair in order.
core::TextWeightMap weights(std::initializer_list<std::pair<const char*, float>> entries) {
  core::TextWeightMap map;
  for (const auto& [term, w] : entries) map.set(term, w);
  return map;
}

// Looks up a term's list through its interned id; at() throws when the term or its list is
// missing, so the test fails rather than seeing an empty list.
std::vector<LearnedPosting> list_of(const LearnedSparseIndex& index, const std::string& term) {
  return index.postings.at(index.term_ids.at(term));
}

// Weights 0.0 and -0.0 both compare equal to zero, so neither b nor c is interned; the document
// still counts toward doc_count, and so does the empty document 6.
TEST(LearnedSparseIndexTest, AddInternsTermsAndSkipsZeroWeights) {
  LearnedSparseIndex index = new_learned_sparse_index();
  learned_sparse_add_document(index, 4, weights({{"a", 0.5f}, {"b", 0.0f}, {"c", -0.0f}}));
  EXPECT_EQ(index.doc_count, 1u);
  EXPECT_EQ(index.terms, (std::vector<std::string>{"a"}));
  EXPECT_EQ(list_of(index, "a"), (std::vector<LearnedPosting>{{4, 0.5f}}));

  learned_sparse_add_document(index, 6, weights({}));
  EXPECT_EQ(index.doc_count, 2u);
  EXPECT_EQ(index.postings.size(), 1u);

  learned_sparse_add_document(index, 9, weights({{"z", -1.5f}, {"a", 2.0f}}));
  EXPECT_EQ(index.terms, (std::vector<std::string>{"a", "z"}));
  // Interning returns the existing id for a known term and the next free id, 2 after a and z, for
  // a new one; the new term enters term_ids without a postings list.
  EXPECT_EQ(intern_sparse_term(index, "z"), 1u);
  EXPECT_EQ(intern_sparse_term(index, "new"), 2u);
  EXPECT_EQ(index.term_ids.at("new"), 2u);
  EXPECT_EQ(list_of(index, "a"), (std::vector<LearnedPosting>{{4, 0.5f}, {9, 2.0f}}));
  EXPECT_EQ(list_of(index, "z"), (std::vector<LearnedPosting>{{9, -1.5f}}));
  // The clone must compare equal even with the interned term "new" that has no postings.
  EXPECT_EQ(clone_learned_sparse_index(index), index);
}

// terms holds "x" at positions 0 and 2; finish rebuilds term_ids from terms in order, so the later
// position wins. Lists stay keyed by id and terms keeps all three entries.
TEST(LearnedSparseIndexTest, FinishSortsListsAndRebuildsIds) {
  LearnedSparseIndex index;
  index.terms = {"x", "y", "x"};  // "x" listed twice keeps its last position
  index.postings[0] = {{5, 1.0f}, {3, 2.0f}, {9, 3.0f}};
  index.postings[1] = {{3, 1.0f}, {5, 2.0f}, {9, 3.0f}};
  index.doc_count = 7;
  const LearnedSparseIndex done = finish_learned_sparse_index(std::move(index));
  // Each list is sorted by doc id; list 1 was already in order and comes out unchanged.
  EXPECT_EQ(done.postings.at(0), (std::vector<LearnedPosting>{{3, 2.0f}, {5, 1.0f}, {9, 3.0f}}));
  EXPECT_EQ(done.postings.at(1), (std::vector<LearnedPosting>{{3, 1.0f}, {5, 2.0f}, {9, 3.0f}}));
  EXPECT_EQ(done.term_ids, (decltype(done.term_ids){{"x", 2}, {"y", 1}}));
  EXPECT_EQ(done.terms.size(), 3u);
  EXPECT_EQ(done.doc_count, 7u);
}

// cat and dog share documents 1 and 2, cat alone is in 3, and neg holds only negative weights in 4
// and 5; interning in this order gives ids cat 0, dog 1, neg 2.
LearnedSparseIndex small_index() {
  LearnedSparseIndex index;
  learned_sparse_add_document(index, 1, weights({{"cat", 1.0f}, {"dog", 0.5f}}));
  learned_sparse_add_document(index, 2, weights({{"cat", 0.5f}, {"dog", 1.0f}}));
  learned_sparse_add_document(index, 3, weights({{"cat", 2.0f}}));
  learned_sparse_add_document(index, 4, weights({{"neg", -1.0f}}));
  learned_sparse_add_document(index, 5, weights({{"neg", -2.0f}}));
  return index;
}

TEST(LearnedSparseIndexTest, RemovedDocumentsLeaveEveryList) {
  LearnedSparseIndex index = small_index();
  // Id 77 was never added, so only 2 and 4 count as removed and doc_count drops from 5 to 3.
  EXPECT_EQ(learned_sparse_remove_documents(index, {2, 4, 77}), 2u);
  EXPECT_EQ(index.doc_count, 3u);
  EXPECT_EQ(list_of(index, "cat"), (std::vector<LearnedPosting>{{1, 1.0f}, {3, 2.0f}}));
  EXPECT_EQ(list_of(index, "dog"), (std::vector<LearnedPosting>{{1, 0.5f}}));
  EXPECT_EQ(list_of(index, "neg"), (std::vector<LearnedPosting>{{5, -2.0f}}));
  EXPECT_EQ(learned_sparse_search(index, weights({{"dog", 1.0f}}), 10, false).ids, (std::vector<uint64_t>{1}));
  // A list left empty leaves the map; its term stays interned.
  EXPECT_EQ(learned_sparse_remove_documents(index, {1}), 1u);
  // dog's list is gone from postings, yet term_ids still resolves it.
  EXPECT_FALSE(index.postings.contains(index.term_ids.at("dog")));
  EXPECT_TRUE(learned_sparse_search(index, weights({{"dog", 1.0f}}), 10, false).empty());
  EXPECT_EQ(learned_sparse_remove_documents(index, {}), 0u);
}

// No list here exceeds 512 entries, so both modes must give identical answers; equal scores are
// ordered by smaller doc id, 1 before 2.
TEST(LearnedSparseSearchTest, ScoresTiesAndEmptyAnswers) {
  const LearnedSparseIndex index = small_index();
  for (bool seismic : {false, true}) {
    // Documents 1 and 2 tie at 1.5 (1x1 + 1x0.5); 3 scores 2.
    core::CandidateSet got = learned_sparse_search(index, weights({{"cat", 1.0f}, {"dog", 1.0f}}), 10, seismic);
    EXPECT_EQ(got.ids, (std::vector<uint64_t>{3, 1, 2}));
    EXPECT_EQ(got.scores, (std::vector<float>{2.0f, 1.5f, 1.5f}));
    EXPECT_EQ(learned_sparse_search(index, weights({{"cat", 1.0f}, {"dog", 1.0f}}), 2, seismic).ids,
              (std::vector<uint64_t>{3, 1}));
    // With dog 1 and cat 0.5, document 1 scores 0.5 + 0.5 = 1.0, document 2 scores 0.25 + 1.0 =
    // 1.25 and document 3 scores 1.0, so k = 1 keeps 2.
    EXPECT_EQ(learned_sparse_search(index, weights({{"dog", 1.0f}, {"cat", 0.5f}}), 1, seismic).ids,
              (std::vector<uint64_t>{2}));

    // An all-negative list has bound 0 and its documents are still scored.
    got = learned_sparse_search(index, weights({{"neg", 1.0f}}), 10, seismic);
    EXPECT_EQ(got.ids, (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(got.scores, (std::vector<float>{-1.0f, -2.0f}));

    // k of 0, an unknown term, zero-weight query terms and an empty query each give an empty set,
    // not an error.
    EXPECT_TRUE(learned_sparse_search(index, weights({{"cat", 1.0f}}), 0, seismic).empty());
    EXPECT_TRUE(learned_sparse_search(index, weights({{"unknown", 1.0f}}), 5, seismic).empty());
    EXPECT_TRUE(learned_sparse_search(index, weights({{"cat", 0.0f}, {"dog", -0.0f}}), 5, seismic).empty());
    EXPECT_TRUE(learned_sparse_search(index, weights({}), 5, seismic).empty());
  }
  // Only known terms with nonzero query weight remain, as (term id, weight) pairs: nope is unknown
  // and cat has weight 0.
  EXPECT_EQ(learned_sparse_query_terms(index, weights({{"dog", 2.0f}, {"nope", 1.0f}, {"cat", 0.0f}, {"neg", 3.0f}})),
            (std::vector<LearnedQueryTerm>{{1, 2.0f}, {2, 3.0f}}));
}

TEST(LearnedSparseSearchTest, NegativeQueryWeightsStillFindTheBest) {
  const LearnedSparseIndex index = small_index();
  // -1 x neg: document 5 scores 2, document 4 scores 1.
  const core::CandidateSet got = learned_sparse_search(index, weights({{"cat", 0.1f}, {"neg", -1.0f}}), 2, false);
  // Documents 1 to 3 score at most 0.1 x 2 = 0.2 through cat, below both neg documents.
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{5, 4}));
}

// Document d holds only term t_d with weight 1, so its score is its term's query weight d + 1.
// Keeping the 256 largest query weights leaves terms 44..299 (300 - 256 = 44), so 256 documents
// come back from 299 down to 44, even with k = 1000.
TEST(LearnedSparseSearchTest, OnlyThe256LargestQueryWeightsTakePart) {
  LearnedSparseIndex index;
  std::vector<std::string> names;
  for (int t = 0; t < 300; ++t) names.push_back("t" + std::to_string(t));
  for (uint64_t d = 0; d < 300; ++d) {
    core::TextWeightMap w;
    w.set(names[d], 1.0f);
    learned_sparse_add_document(index, d, w);
  }
  // Query weight of term t is t + 1, given in a shuffled order.
  std::vector<int> order(300);
  for (int t = 0; t < 300; ++t) order[t] = t;
  // The fixed seed makes the shuffle repeatable, and the shuffle shows the cut follows weights,
  // not insertion order.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  core::TextWeightMap query;
  for (int t : order) query.set(names[t], static_cast<float>(t + 1));
  for (bool seismic : {false, true}) {
    const core::CandidateSet got = learned_sparse_search(index, query, 1000, seismic);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got.ids.front(), 299u);
    EXPECT_EQ(got.ids.back(), 44u);
  }
}

// The seismic cut of t's 1000 postings keeps the 100 of weight 2 (900..999), then 412 of the 600
// with weight 1, which are the smallest ids 0..411, and drops all 300 of weight 0.5. Results come
// back by score, so 900..999 lead.
TEST(LearnedSparseSearchTest, SeismicKeepsThe512LargestWeightsPerList) {
  // One term over 1000 documents: weight 1 below 600, 0.5 for 600..899, 2 from 900.
  LearnedSparseIndex index;
  for (uint64_t d = 0; d < 1000; ++d) {
    core::TextWeightMap w;
    w.set("t", d < 600 ? 1.0f : (d < 900 ? 0.5f : 2.0f));
    if (d % 2 == 0) w.set("short", 1.0f);
    learned_sparse_add_document(index, d, w);
  }
  const core::TextWeightMap query = weights({{"t", 1.0f}});
  // Without the cut, all 1000 documents are scored.
  EXPECT_EQ(learned_sparse_search(index, query, 5000, false).size(), 1000u);
  const core::CandidateSet cut = learned_sparse_search(index, query, 5000, true);
  ASSERT_EQ(cut.size(), 512u);
  std::vector<uint64_t> expected;
  for (uint64_t d = 900; d < 1000; ++d) expected.push_back(d);
  for (uint64_t d = 0; d < 412; ++d) expected.push_back(d);  // equal weights: smaller ids kept
  EXPECT_EQ(cut.ids, expected);

  // The 500-entry list of "short" stays whole: document 998 scores 2 + 1.
  const core::CandidateSet both = learned_sparse_search(index, weights({{"t", 1.0f}, {"short", 1.0f}}), 1, true);
  // Documents 900, 902 and so on all score 3; the tie goes to the smallest id.
  EXPECT_EQ(both.ids, (std::vector<uint64_t>{900}));
  EXPECT_EQ(both.scores, (std::vector<float>{3.0f}));
}

// Exhaustive reference over (possibly cut) lists, terms in the given order.
core::CandidateSet exhaustive(const std::vector<std::pair<const std::vector<LearnedPosting>*, float>>& terms, size_t k) {
  // Sums q x weight per document, taking terms in the given order so the float sums can be
  // compared bit for bit with the search's; rows are then sorted by descending score and ascending
  // id.
  std::map<uint64_t, float> scores;
  for (const auto& [list, q] : terms) {
    for (const LearnedPosting& p : *list) {
      auto [it, inserted] = scores.try_emplace(p.doc_id, 0.0f);
      it->second += q * p.weight;
    }
  }
  std::vector<std::pair<uint64_t, float>> rows(scores.begin(), scores.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  core::CandidateSet out;
  for (size_t i = 0; i < rows.size() && i < k; ++i) core::candidate_set_push(out, rows[i].first, rows[i].second);
  return out;
}

// Reference for the seismic cut: lists of at most 512 stay whole; longer ones keep the 512 largest
// weights, preferring smaller ids among equal weights, and go back to doc id order.
std::vector<LearnedPosting> reference_cut(const std::vector<LearnedPosting>& list) {
  if (list.size() <= 512) return list;
  std::vector<LearnedPosting> copy = list;
  std::sort(copy.begin(), copy.end(), [](const LearnedPosting& a, const LearnedPosting& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.doc_id < b.doc_id;
  });
  copy.resize(512);
  std::sort(copy.begin(), copy.end(), [](const LearnedPosting& a, const LearnedPosting& b) { return a.doc_id < b.doc_id; });
  return copy;
}

// Even seeds draw weights in quarter steps so many scores tie; seeds divisible by 3 allow negative
// weights. Doc ids are odd (d * 2 + 1), and k of 1, 10 and more than the document count covers
// cut, partial and complete answers.
TEST(LearnedSparseSearchTest, WandEqualsExhaustiveOnRandomIndexes) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const bool quantised = seed % 2 == 0;  // many equal scores
    const bool mixed_signs = seed % 3 == 0;
    std::uniform_real_distribution<float> real(mixed_signs ? -1.0f : 0.01f, 1.0f);
    std::uniform_int_distribution<int> step(mixed_signs ? -4 : 1, 4);
    auto draw = [&] {
      if (!quantised) return real(rng);
      const int s = step(rng);
      // A zero step becomes 0.25, so no drawn weight is ever zero.
      return s == 0 ? 0.25f : 0.25f * static_cast<float>(s);
    };
    std::uniform_int_distribution<int> vocab(0, 19);
    LearnedSparseIndex index;
    const uint64_t docs = 2000;
    for (uint64_t d = 0; d < docs; ++d) {
      core::TextWeightMap w;
      const int n = 1 + static_cast<int>(d % 7);
      for (int i = 0; i < n; ++i) {
        // The smaller of two uniform draws favours low term numbers, so t0 gets the longest list.
        const int t = std::min(vocab(rng), vocab(rng));  // skewed: low terms have long lists
        w.set("t" + std::to_string(t), draw());
      }
      learned_sparse_add_document(index, d * 2 + 1, w);
    }
    // Makes sure at least one list is long enough for the seismic cut to apply.
    ASSERT_GT(index.postings.at(index.term_ids.at("t0")).size(), 512u);  // seismic cuts happen
    for (int q = 0; q < 40; ++q) {
      core::TextWeightMap query;
      const int n = 1 + q % 6;
      for (int i = 0; i < n; ++i) query.set("t" + std::to_string(vocab(rng)), draw());
      for (bool seismic : {false, true}) {
        // The reserve keeps push_back below from reallocating, so the pointers stored in ref_terms
        // stay valid.
        std::vector<std::vector<LearnedPosting>> lists;
        lists.reserve(query.size());
        std::vector<std::pair<const std::vector<LearnedPosting>*, float>> ref_terms;
        // Query terms absent from the index are skipped, and the reference uses the query map's
        // own iteration order.
        for (const auto& [term, qw] : query) {
          auto id = index.term_ids.find(term);
          if (id == index.term_ids.end()) continue;
          const auto& full = index.postings.at(id->second);
          lists.push_back(seismic ? reference_cut(full) : full);
          ref_terms.emplace_back(&lists.back(), qw);
        }
        for (size_t k : {size_t{1}, size_t{10}, size_t{docs + 3}}) {
          const core::CandidateSet got = learned_sparse_search(index, query, k, seismic);
          const core::CandidateSet want = exhaustive(ref_terms, k);
          const std::string where = "seed " + std::to_string(seed) + " query " + std::to_string(q) + " k " +
                                    std::to_string(k) + (seismic ? " seismic" : " splade");
          ASSERT_EQ(got.ids, want.ids) << where;
          for (size_t i = 0; i < got.size(); ++i) {
            // bit_cast compares exact bit patterns, so a difference from another summation order,
            // or 0.0 against -0.0, fails.
            ASSERT_EQ(std::bit_cast<uint32_t>(got.scores[i]), std::bit_cast<uint32_t>(want.scores[i])) << where;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quivra::sparse
