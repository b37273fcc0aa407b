#include "sparse/bm25_term_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_internal.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/bm25_test_util.h"
#include "sparse/tokenizer.h"

namespace quivra::sparse {
namespace {

using Impact = Bm25TermTable::Impact;

template <size_t N>
std::vector<Impact> pairs_of(const Bm25TermTable::Impacts<N>& impacts) {
  return std::vector<Impact>(impacts.pairs.begin(), impacts.pairs.begin() + impacts.count);
}

bool bounds(const Impact& kept, uint32_t tf, uint32_t doc_len) { return kept.tf >= tf && kept.doc_len <= doc_len; }

template <size_t N>
void expect_impacts_bound(const Bm25TermTable::Impacts<N>& impacts, const std::vector<Impact>& added,
                          const std::string& where) {
  ASSERT_LE(impacts.count, N) << where;
  const Impact* begin = impacts.pairs.data();
  const Impact* end = begin + impacts.count;
  for (const Impact& a : added) {
    EXPECT_TRUE(std::any_of(begin, end, [&](const Impact& k) { return bounds(k, a.tf, a.doc_len); }))
        << where << ": (" << a.tf << ", " << a.doc_len << ") unbounded";
  }
  for (const Impact* p = begin; p + 1 < end; ++p) {
    EXPECT_TRUE(p->tf < p[1].tf && p->doc_len < p[1].doc_len) << where << ": pairs not strictly ascending";
  }
}

// The pairs of `added` that no other pair bounds, by tf ascending.
std::vector<Impact> exact_frontier(const std::vector<Impact>& added) {
  std::vector<Impact> out;
  for (const Impact& a : added) {
    const bool dominated = std::any_of(added.begin(), added.end(), [&](const Impact& o) {
      return bounds(o, a.tf, a.doc_len) && (o.tf != a.tf || o.doc_len != a.doc_len);
    });
    if (!dominated && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  std::sort(out.begin(), out.end(), [](const Impact& x, const Impact& y) { return x.tf < y.tf; });
  return out;
}

TEST(Bm25ImpactsTest, KeepTheFrontierAndMergeOnlyWhenFull) {
  // Hand-made sequences: dominated additions, replacements, equal pairs.
  const std::vector<std::vector<Impact>> fixed = {
      {{1, 10}, {1, 10}, {2, 10}, {1, 5}},             // (2,10) replaces (1,10); (1,5) stays beside it
      {{3, 50}, {1, 60}, {2, 55}, {4, 40}},            // (4,40) bounds all the others
      {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}},  // six frontier pairs into four slots
      {{0, 0}, {7, 100}, {7, 0}},
  };
  for (size_t s = 0; s < fixed.size(); ++s) {
    Bm25TermTable::Impacts<4> impacts;
    for (const Impact& a : fixed[s]) impacts.add(a.tf, a.doc_len);
    expect_impacts_bound(impacts, fixed[s], "fixed " + std::to_string(s));
    const std::vector<Impact> frontier = exact_frontier(fixed[s]);
    if (frontier.size() <= 4) {
      EXPECT_EQ(pairs_of(impacts), frontier)
          << "fixed " << s;
    }
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<Impact> added;
    Bm25TermTable::Impacts<4> small;
    Bm25TermTable::Impacts<16> large;
    const int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      const Impact a{static_cast<uint32_t>(1 + rng() % (round % 2 == 0 ? 5u : 40u)), static_cast<uint32_t>(rng() % 300)};
      added.push_back(a);
      small.add(a.tf, a.doc_len);
      large.add(a.tf, a.doc_len);
    }
    const std::string where = "round " + std::to_string(round);
    expect_impacts_bound(small, added, where + " (4)");
    expect_impacts_bound(large, added, where + " (16)");
    const std::vector<Impact> frontier = exact_frontier(added);
    if (frontier.size() <= 16) {
      EXPECT_EQ(pairs_of(large), frontier) << where;
    }
  }
}

// Texts with capitals, digits, punctuation, accented letters (separators),
// Khmer runs, long tokens and repeated tokens; some without any token.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "Cat",  "cat",  "CAT", "dog", "d0g",      "x1",  "\u1780\u1781", "\u17A0", "caf\u00e9", "na\u00efve",
      "...",  "--",   "",    "42",  "the",      "The", "a",            "b",      "Zebra",     "zebra",
      "antidisestablishmentarianism", "supercalifragilistic", "\u19E0\u19E1x",
  };
  std::string out;
  const size_t n = rng() % 25;
  for (size_t i = 0; i < n; ++i) {
    const size_t which = rng() % (pieces.size() + 6);
    // A share of fresh terms, so the term table grows through several sizes.
    out += which < pieces.size() ? pieces[which] : "t" + std::to_string(rng() % 3000);
    out += rng() % 4 == 0 ? ", " : " ";
  }
  return out;
}

struct ReferenceIndex {
  Bm25PostingMap postings;
  Bm25DocFreqMap doc_freq;
  Bm25DocLengthMap doc_lengths;
  uint64_t total_tokens = 0;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;

  void add(uint64_t id, std::string_view text) {
    const std::vector<std::string> tokens = tokenize_text(text);
    std::map<std::string, uint32_t> counts;
    for (const std::string& t : tokens) ++counts[t];
    doc_count += 1;
    doc_lengths.insert_or_assign(id, static_cast<uint32_t>(tokens.size()));
    total_tokens += tokens.size();
    avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
    for (const auto& [term, tf] : counts) {
      postings[term].push_back(Bm25Posting{id, tf});
      doc_freq[term] += 1;
    }
  }
};

TEST(Bm25TermTableTest, AdditionsBuildTheSameMapsAsCountingTokens) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<uint64_t, std::string>> docs;
    // Mostly ascending ids; some out of order, and some repeated. Enough
    // documents that a batch spans several runs.
    for (uint64_t d = 0; d < 20000; ++d) docs.emplace_back(d % 97 == 5 ? rng() % 20000 : d, random_text(rng));
    if (seed == 3) docs.emplace_back(20001, std::string(3000000, 'q') + " " + random_text(rng));  // a run of its own

    ReferenceIndex want;
    Bm25Index one_by_one;
    for (const auto& [id, text] : docs) {
      bm25_add_document(one_by_one, id, text);
      want.add(id, text);
    }
    // The same documents in batches of random sizes.
    Bm25Index batched;
    for (size_t at = 0; at < docs.size();) {
      const size_t n = std::min(docs.size() - at, 1 + static_cast<size_t>(rng() % 12000));
      std::vector<Bm25Document> batch;
      for (size_t i = at; i < at + n; ++i) batch.push_back({docs[i].first, docs[i].second});
      bm25_add_documents(batched, batch);
      at += n;
    }
    for (const Bm25Index* index : {&one_by_one, &batched}) {
      const std::string where = "seed " + std::to_string(seed) + (index == &batched ? " batched" : " one by one");
      EXPECT_EQ(index->postings, want.postings) << where;
      EXPECT_EQ(index->doc_freq, want.doc_freq) << where;
      EXPECT_EQ(index->doc_lengths, want.doc_lengths) << where;
      EXPECT_EQ(index->total_tokens, want.total_tokens) << where;
      EXPECT_EQ(index->doc_count, want.doc_count) << where;
      EXPECT_EQ(index->avg_doc_len, want.avg_doc_len) << where;
      EXPECT_FALSE(index->postings_sorted) << where;
    }
  }
}

// Every term of the index has its record: the index's own list and count,
// the lengths of the map, blocks of 128 postings with their last ids, and
// impacts bounding every posting of the block and of the full blocks.
void expect_table_describes(const Bm25Index& index, const std::string& where) {
  ASSERT_EQ(index.term_table.size(), index.postings.size()) << where;
  for (const auto& [text, list] : index.postings) {
    const Bm25TermTable::Term* term = index.term_table.find(text);
    ASSERT_NE(term, nullptr) << where << " " << text;
    EXPECT_EQ(term->text, text);
    EXPECT_EQ(term->postings, &list) << where << " " << text;
    EXPECT_EQ(term->doc_freq, &index.doc_freq.at(text)) << where << " " << text;
    ASSERT_EQ(term->doc_lens.size(), list.size()) << where << " " << text;
    ASSERT_EQ(term->blocks.size(), (list.size() + 127) / 128) << where << " " << text;
    std::vector<Impact> full;
    for (size_t b = 0; b < term->blocks.size(); ++b) {
      const Bm25TermTable::Block& block = term->blocks[b];
      const size_t end = std::min(list.size(), (b + 1) * 128);
      EXPECT_EQ(block.last_doc, list[end - 1].doc_id) << where << " " << text << " block " << b;
      std::vector<Impact> in_block;
      for (size_t i = b * 128; i < end; ++i) {
        const uint32_t length = index.doc_lengths.find(list[i].doc_id)->second;
        EXPECT_EQ(term->doc_lens[i], Bm25TermTable::short_length(length)) << where << " " << text;
        in_block.push_back({list[i].tf, length});
      }
      expect_impacts_bound(block.impacts, in_block, where + " " + text + " block " + std::to_string(b));
      if (end - b * 128 == 128) full.insert(full.end(), in_block.begin(), in_block.end());
    }
    // The term's own impacts cover its full blocks.
    expect_impacts_bound(term->impacts, full, where + " " + text);
  }
  EXPECT_EQ(index.term_table.find("not-a-term"), nullptr);
}

TEST(Bm25TermTableTest, AdditionsKeepTheTableInStepAndEqualToARebuild) {
  std::mt19937_64 rng(21);
  Bm25Index index;
  for (uint64_t d = 0; d < 3000; ++d) {
    bm25_add_document(index, d, random_text(rng));
    if (d == 0 || d == 127 || d == 128 || d == 1000) expect_table_describes(index, "after " + std::to_string(d));
  }
  expect_table_describes(index, "one by one");
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i) texts.push_back(random_text(rng));
  for (size_t at = 0; at < texts.size(); at += 233) {
    std::vector<Bm25Document> batch;
    for (size_t i = at; i < std::min(texts.size(), at + 233); ++i) batch.push_back({3000 + i, texts[i]});
    bm25_add_documents(index, batch);
    expect_table_describes(index, "batch at " + std::to_string(at));
  }
  // Enough distinct terms that a rebuild runs in parallel.
  std::vector<std::string> wide;
  for (int i = 0; i < 1500; ++i) {
    wide.push_back(random_text(rng));
    for (int w = 0; w < 10; ++w) wide.back() += " u" + std::to_string(rng() % 40000);
  }
  std::vector<Bm25Document> wide_batch;
  for (size_t i = 0; i < wide.size(); ++i) wide_batch.push_back({4000 + i, wide[i]});
  bm25_add_documents(index, wide_batch);
  expect_table_describes(index, "wide batch");
  EXPECT_GT(index.postings.size(), 10000u);
  EXPECT_TRUE(index.term_table.in_step(index));

  // A copy rebuilds its table from the maps: the same blocks and impacts as
  // the ones grown one posting at a time.
  const Bm25Index copy(index);
  expect_table_describes(copy, "copy");
  for (const auto& [text, list] : index.postings) {
    const Bm25TermTable::Term* grown = index.term_table.find(text);
    const Bm25TermTable::Term* rebuilt = copy.term_table.find(text);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->doc_lens, grown->doc_lens);
    EXPECT_EQ(rebuilt->ascending, grown->ascending);
    ASSERT_EQ(rebuilt->blocks.size(), grown->blocks.size());
    for (size_t b = 0; b < grown->blocks.size(); ++b) {
      EXPECT_EQ(rebuilt->blocks[b].last_doc, grown->blocks[b].last_doc);
      EXPECT_EQ(pairs_of(rebuilt->blocks[b].impacts), pairs_of(grown->blocks[b].impacts)) << text << " block " << b;
    }
    EXPECT_EQ(pairs_of(rebuilt->impacts), pairs_of(grown->impacts)) << text;
  }
}

TEST(Bm25TermTableTest, RebuildTakesEachPostingsLengthWhateverTheIdSpread) {
  // A rebuild reads every posting's length by id: ids packed from 0, packed
  // from far up, scattered, packed but for one id at the very top, and a
  // posting whose document has no length (read as 0).
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"packed from 0", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"packed far up", {(uint64_t{1} << 40), (uint64_t{1} << 40) + 1, (uint64_t{1} << 40) + 3}},
      {"scattered", {5, 1000000, 77777777, uint64_t{1} << 50}},
      {"top id", {0, 1, 2, UINT64_MAX - 1, UINT64_MAX}},
  };
  std::mt19937 rng(11);
  for (const auto& [name, ids] : cases) {
    for (const bool lose_a_length : {false, true}) {
      const std::string where = name + (lose_a_length ? ", a length lost" : "");
      Bm25Index index;
      std::vector<std::string> texts(ids.size(), "shared");
      std::vector<Bm25Document> docs;
      for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t w = 0; w < 1 + i * 3 + rng() % 5; ++w) texts[i] += " w" + std::to_string(rng() % 6);
        docs.push_back({ids[i], texts[i]});
      }
      bm25_add_documents(index, docs);
      const uint64_t lost = ids[ids.size() / 2];
      if (lose_a_length) index.doc_lengths.erase(lost);
      const Bm25Index copy(index);
      ASSERT_EQ(copy.term_table.size(), copy.postings.size()) << where;
      for (const auto& [text, list] : copy.postings) {
        const Bm25TermTable::Term* term = copy.term_table.find(text);
        ASSERT_NE(term, nullptr) << where;
        ASSERT_EQ(term->doc_lens.size(), list.size()) << where;
        for (size_t i = 0; i < list.size(); ++i) {
          const auto it = copy.doc_lengths.find(list[i].doc_id);
          const uint32_t length = it == copy.doc_lengths.end() ? 0 : it->second;
          EXPECT_EQ(length == 0, lose_a_length && list[i].doc_id == lost) << where;
          EXPECT_EQ(term->doc_lens[i], Bm25TermTable::short_length(length)) << where << " " << text;
        }
      }
    }
  }
}

// Lists appended a list at a time (a flat batch's arrays, or a snapshot's
// maps) hold the records that appending their postings one by one gives: a
// rebuild of the same maps, and the index filled document by document. The
// batches put lists of every length at every place of a block (a few
// postings into a block begun, lists that fill one block and open the next,
// lists longer than a block in one go), lengths past the 16 bits kept, and
// now and then ids that run downwards or start below the lists' last ids.
TEST(Bm25TermTableTest, ListAppendsGiveTheRecordsOfPostingByPostingAppends) {
  enum class Via { kBatch, kSnapshot };
  // The ids of every fourth addition: above all earlier ones, the same run
  // downwards, or an ascending run below every earlier one.
  enum class Ids { kAscending, kDownwards, kBelowLast };
  struct Case {
    const char* name;
    Via via;
    Ids ids;
  };
  const Case cases[] = {
      {"batches", Via::kBatch, Ids::kAscending},
      {"batches, ids below the lists' last", Via::kBatch, Ids::kBelowLast},
      {"snapshots", Via::kSnapshot, Ids::kAscending},
      {"snapshots, ids downwards", Via::kSnapshot, Ids::kDownwards},
      {"snapshots, ids below the lists' last", Via::kSnapshot, Ids::kBelowLast},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::string where = std::string(c.name) + " seed " + std::to_string(seed);
      std::mt19937_64 rng(seed * 104729);
      Bm25Index appended;
      Bm25Index one_by_one;
      uint64_t next_id = 1000000;
      uint64_t next_low_id = 1;
      const size_t sizes[] = {5, 120, 3, 130, 1, 255, 2, 600, 127, 1, 129, 40};
      for (size_t step = 0; step < std::size(sizes); ++step) {
        std::vector<std::string> texts;
        for (size_t d = 0; d < sizes[step]; ++d) {
          // Frequent terms to make long lists, a few rare ones, and now and
          // then a document too long for its length to fit 16 bits.
          std::string text = random_text(rng);
          for (size_t w = rng() % 6; w > 0; --w) text += " hot" + std::to_string(rng() % 4);
          if (rng() % 97 == 0) {
            for (size_t w = 0; w < 66000; ++w) text += w % 3 == 0 ? " hot0" : " long";
          }
          texts.push_back(std::move(text));
        }
        const bool odd_ids = step % 4 == 3;
        std::vector<uint64_t> ids(texts.size());
        uint64_t& counter = odd_ids && c.ids == Ids::kBelowLast ? next_low_id : next_id;
        for (uint64_t& id : ids) id = (counter += rng() % 3 == 0 ? 2 : 1);
        if (odd_ids && c.ids == Ids::kDownwards) std::reverse(ids.begin(), ids.end());
        std::vector<Bm25Document> docs;
        for (size_t i = 0; i < texts.size(); ++i) docs.push_back({ids[i], texts[i]});
        if (c.via == Via::kBatch) {
          Bm25BatchImage built = detail::build_bm25_batch_with_qbm3_in_ranges(docs, 16, 3);
          ASSERT_FALSE(built.batch.snapshot.has_value()) << where;
          bm25_add_batch(appended, std::move(built.batch));
        } else {
          bm25_add_snapshot(appended, build_bm25_snapshot(docs));
        }
        for (const Bm25Document& d : docs) bm25_add_document(one_by_one, d.doc_id, d.text);
        const std::string at = where + " step " + std::to_string(step);
        const Bm25Index rebuilt(appended);
        test_util::expect_same_bm25_index(appended, rebuilt, at + " (rebuild)");
        test_util::expect_same_bm25_index(appended, one_by_one, at + " (one by one)");
      }
      EXPECT_EQ(appended.postings_sorted, c.ids == Ids::kAscending) << where;
    }
  }
}

}  // namespace
}  // namespace quivra::sparse
