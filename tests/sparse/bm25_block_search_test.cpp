// The block-max search over a live index's term table against the search
// over the maps (exhaustive scoring), bit for bit, and the cases where the
// table must step aside.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_internal.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/bm25_test_util.h"

namespace quivra::sparse {
namespace {

core::CandidateSet map_search(const Bm25Index& index, std::string_view query, size_t k, float k1, float b) {
  return detail::bm25_search_impl(index.postings, index.doc_lengths, index.doc_freq, index.doc_count,
                                  index.avg_doc_len, query, k, k1, b, /*prune=*/false, /*postings_sorted=*/false);
}

void expect_same_bits(const core::CandidateSet& got, const core::CandidateSet& want, const std::string& where) {
  ASSERT_EQ(got.ids, want.ids) << where;
  ASSERT_EQ(got.scores.size(), want.scores.size()) << where;
  for (size_t i = 0; i < got.scores.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got.scores[i]), std::bit_cast<uint32_t>(want.scores[i]))
        << where << " row " << i << ": " << got.scores[i] << " vs " << want.scores[i];
  }
}

// The block-max answer, which must exist, against the exhaustive one.
void expect_block_search_exact(const Bm25Index& index, const std::string& query, size_t k, float k1, float b,
                               const std::string& where) {
  const std::optional<core::CandidateSet> fast = detail::bm25_block_max_search(index, query, k, k1, b);
  ASSERT_TRUE(fast.has_value()) << where;
  expect_same_bits(*fast, map_search(index, query, k, k1, b), where);
}

// Documents whose lengths mix short and long texts and whose terms follow a
// Zipf law, so that lists span many blocks and block bounds differ.
class CorpusMaker {
 public:
  CorpusMaker(uint32_t seed, size_t vocab) : rng_(seed) {
    std::vector<double> weights;
    for (size_t v = 0; v < vocab; ++v) weights.push_back(1.0 / static_cast<double>(v + 1));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    vocab_ = vocab;
  }
  std::string text() {
    const int kind = static_cast<int>(rng_() % 4);
    const size_t n = kind == 0 ? rng_() % 4 : kind == 3 ? 40 + rng_() % 200 : 5 + rng_() % 30;
    std::string out;
    for (size_t i = 0; i < n; ++i) out += term(pick_(rng_)) + (i % 7 == 3 ? ", " : " ");
    return out;
  }
  static std::string term(size_t v) { return "w" + std::to_string(v); }
  // 1 to 6 terms drawn log-uniformly over the ranks, some repeated, some
  // unknown.
  std::string query() {
    const size_t n = 1 + rng_() % 6;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0.0, std::log(static_cast<double>(vocab_ + 5)))(rng_);
      const auto v = static_cast<size_t>(std::exp(u)) - 1;
      out += term(v) + " ";
      if (rng_() % 5 == 0) out += term(v) + " ";
    }
    return out;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::discrete_distribution<size_t> pick_;
  size_t vocab_ = 0;
};

struct Params {
  float k1, b;
};
constexpr Params kParams[] = {{1.2f, 0.75f}, {0.0f, 0.0f}, {2.0f, 1.0f}, {0.5f, 0.3f}, {1.2f, 0.0f}, {3.0f, 0.9f}};

TEST(Bm25BlockSearchTest, EqualsExhaustiveScoringWhileDocumentsArrive) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    CorpusMaker maker(seed, 500);
    Bm25Index index;
    uint64_t next_id = 0;
    const size_t chunks[] = {1, 40, 127, 300, 700, 1500, 1200};
    size_t query_no = 0;
    for (size_t chunk : chunks) {
      std::vector<std::pair<uint64_t, std::string>> docs;
      for (size_t d = 0; d < chunk; ++d) {
        // Ids ascend with gaps; the very last one is the largest id there is.
        next_id += 1 + maker.rng()() % 3;
        const bool last = seed == 3 && chunk == chunks[6] && d + 1 == chunk;
        docs.emplace_back(last ? std::numeric_limits<uint64_t>::max() : next_id, maker.text());
      }
      // One seed adds a document at a time, one a snapshot of each chunk
      // (as a table's batches arrive), the others a batch per chunk.
      std::vector<Bm25Document> batch;
      for (const auto& [id, text] : docs) {
        if (seed == 1) bm25_add_document(index, id, text);
        batch.push_back({id, text});
      }
      if (seed == 4) {
        bm25_add_snapshot(index, build_bm25_snapshot(batch));
      } else if (seed != 1) {
        bm25_add_documents(index, batch);
      }
      for (int q = 0; q < 12; ++q, ++query_no) {
        const std::string query = maker.query();
        const Params& p = kParams[query_no % std::size(kParams)];
        for (size_t k : {size_t{1}, size_t{10}, size_t{57}, size_t{100000}}) {
          expect_block_search_exact(index, query, k, p.k1, p.b,
                                    "seed " + std::to_string(seed) + " docs " + std::to_string(index.doc_count) +
                                        " query '" + query + "' k " + std::to_string(k) + " k1 " +
                                        std::to_string(p.k1) + " b " + std::to_string(p.b));
        }
      }
    }
    // The index-level entry point answers the same.
    for (int q = 0; q < 20; ++q) {
      const std::string query = maker.query();
      expect_same_bits(bm25_search(index, query, 10, 1.2f, 0.75f), map_search(index, query, 10, 1.2f, 0.75f), query);
    }
  }
}

TEST(Bm25BlockSearchTest, EqualScoresManyTermsAndRepeatedTerms) {
  // Every document of one length and tf: equal scores everywhere, so ties are
  // decided by id across blocks.
  Bm25Index flat;
  for (uint64_t d = 0; d < 1000; ++d) bm25_add_document(flat, d * 2, d % 3 == 0 ? "a b" : d % 3 == 1 ? "a c" : "b c");
  for (const char* query : {"a", "a b", "c b a", "a a b", "b c c c"}) {
    for (size_t k : {size_t{1}, size_t{5}, size_t{128}, size_t{129}, size_t{700}}) {
      expect_block_search_exact(flat, query, k, 1.2f, 0.75f, std::string(query) + " k " + std::to_string(k));
    }
  }

  // A query of 40 known terms keeps the 32 rarest in both searches.
  CorpusMaker maker(77, 60);
  Bm25Index index;
  for (uint64_t d = 0; d < 2000; ++d) bm25_add_document(index, d, maker.text());
  std::string query;
  for (size_t v = 0; v < 40; ++v) query += CorpusMaker::term(v * 3 % 60) + " ";
  for (size_t k : {size_t{1}, size_t{10}, size_t{300}}) {
    expect_block_search_exact(index, query, k, 1.2f, 0.75f, "40 terms k " + std::to_string(k));
  }
}

TEST(Bm25BlockSearchTest, StepsAsideWhenTheTableCannotAnswer) {
  Bm25Index index;
  CorpusMaker maker(5, 50);
  for (uint64_t d = 10; d < 400; ++d) bm25_add_document(index, d, maker.text());
  bm25_add_document(index, 400, "w1 w2");
  ASSERT_TRUE(detail::bm25_block_max_search(index, "w1 w2", 10, 1.2f, 0.75f).has_value());

  // Parameters the bounds do not hold for: the maps answer.
  EXPECT_FALSE(detail::bm25_block_max_search(index, "w1", 10, -0.5f, 0.75f).has_value());
  expect_same_bits(bm25_search(index, "w1 w3", 10, -0.5f, 0.75f), map_search(index, "w1 w3", 10, -0.5f, 0.75f),
                   "k1 < 0");

  struct Case {
    const char* name;
    void (*change)(Bm25Index&);
    const char* query;     // answered by the maps until a rebuild
    bool others_answered;  // whether "w2 w5" is still answered by the table
  };
  const Case cases[] = {
      // An id out of order: only queries touching its terms step aside.
      {"id out of order", [](Bm25Index& ix) { bm25_add_document(ix, 3, "w1 zz"); }, "w1", true},
      // A repeated id with another length makes the stored lengths stale.
      {"repeated id", [](Bm25Index& ix) { bm25_add_document(ix, 400, "w40 w40 w40 w40 w40 w40 w40 w40 w40"); },
       "w40", false},
      // Maps changed behind the table's back.
      {"new list", [](Bm25Index& ix) { ix.postings["zz"] = {{500, 1}}; }, "zz", false},
      {"length removed", [](Bm25Index& ix) { ix.doc_lengths.erase(11); }, "w1", false},
  };
  for (const Case& c : cases) {
    Bm25Index changed(index);
    c.change(changed);
    EXPECT_FALSE(detail::bm25_block_max_search(changed, c.query, 10, 1.2f, 0.75f).has_value()) << c.name;
    EXPECT_EQ(detail::bm25_block_max_search(changed, "w2 w5", 10, 1.2f, 0.75f).has_value(), c.others_answered)
        << c.name;
    for (const char* query : {c.query, "w1 w2", "w2 w5"}) {
      expect_same_bits(bm25_search(changed, query, 10, 1.2f, 0.75f), map_search(changed, query, 10, 1.2f, 0.75f),
                       std::string(c.name) + " " + query);
    }
    // After a rebuild the table answers again wherever the lists allow.
    bm25_rebuild_term_table(changed);
    const bool ascending = std::string(c.name) != "id out of order";
    EXPECT_EQ(detail::bm25_block_max_search(changed, c.query, 10, 1.2f, 0.75f).has_value(), ascending) << c.name;
    expect_block_search_exact(changed, "w2 w5", 10, 1.2f, 0.75f, std::string(c.name) + " rebuilt");
    // Additions go on from a rebuilt table, and from a changed one too.
    Bm25Index unrebuilt(index);
    c.change(unrebuilt);
    for (Bm25Index* ix : {&changed, &unrebuilt}) {
      for (uint64_t d = 1000; d < 1300; ++d) bm25_add_document(*ix, d, maker.text());
      expect_same_bits(bm25_search(*ix, "w1 w2 w5", 10, 1.2f, 0.75f),
                       map_search(*ix, "w1 w2 w5", 10, 1.2f, 0.75f), std::string(c.name) + " after more adds");
    }
  }
}

// Snapshots added to a live index go through its term table: the table
// answers after each, and steps aside only for what it cannot answer (an id
// below a list's last, a repeated id), where the maps answer the same.
TEST(Bm25BlockSearchTest, AddedSnapshotsKeepTheTableAnswering) {
  CorpusMaker maker(21, 120);
  const auto snapshot_of = [&](uint64_t first, size_t n, std::vector<std::string>& texts) {
    texts.clear();
    std::vector<Bm25Document> docs;
    for (size_t d = 0; d < n; ++d) texts.push_back(maker.text());
    for (size_t d = 0; d < n; ++d) docs.push_back({first + d, texts[d]});
    return build_bm25_snapshot(docs);
  };
  std::vector<std::string> texts;
  Bm25Index index;
  for (uint64_t batch = 0; batch < 6; ++batch) {
    bm25_add_snapshot(index, snapshot_of(batch * 1000, 700, texts));  // ids with gaps
    ASSERT_TRUE(index.term_table.in_step(index)) << batch;
    for (int q = 0; q < 10; ++q) {
      const std::string query = maker.query();
      for (size_t k : {size_t{1}, size_t{10}, size_t{250}}) {
        expect_block_search_exact(index, query, k, 1.2f, 0.75f, "batch " + std::to_string(batch) + " " + query);
      }
    }
  }
  EXPECT_TRUE(index.postings_sorted);

  struct Case {
    const char* name;
    uint64_t first;     // the added batch's first id
    bool table_in_step;  // whether the table still answers after it
    bool sorted;         // whether the index still vouches for id order
  };
  const Case cases[] = {{"ids below the lists' last", 800, true, false}, {"a repeated id", 5699, false, true}};
  for (const Case& c : cases) {
    Bm25Index changed(index);
    bm25_add_snapshot(changed, snapshot_of(c.first, 3, texts));
    EXPECT_EQ(changed.term_table.in_step(changed), c.table_in_step) << c.name;
    EXPECT_EQ(changed.postings_sorted, c.sorted) << c.name;
    for (int q = 0; q < 10; ++q) {
      const std::string query = q < 3 ? texts[q] : maker.query();
      expect_same_bits(bm25_search(changed, query, 10, 1.2f, 0.75f), map_search(changed, query, 10, 1.2f, 0.75f),
                       std::string(c.name) + " " + query);
    }
  }
}

TEST(Bm25BlockSearchTest, CopiesMovesAndSnapshotsKeepTheirOwnTable) {
  CorpusMaker maker(9, 80);
  Bm25Index index;
  for (uint64_t d = 0; d < 600; ++d) bm25_add_document(index, d, maker.text());
  const std::string query = "w0 w3 w17";
  const core::CandidateSet want = map_search(index, query, 10, 1.2f, 0.75f);

  Bm25Index copy(index);
  Bm25Index assigned;
  bm25_add_document(assigned, 1, "something else");
  assigned = copy;
  Bm25Index moved(std::move(copy));
  Bm25Index thawed = thaw_bm25_snapshot(snapshot_bm25_index(index));
  for (Bm25Index* ix : {&index, &assigned, &moved, &thawed}) expect_block_search_exact(*ix, query, 10, 1.2f, 0.75f, "copy");

  // Each goes on alone: additions to one leave the others' answers alone.
  bm25_add_document(moved, 600, "w17 w17 w17 w17");
  bm25_add_document(thawed, 600, "w3");
  expect_same_bits(*detail::bm25_block_max_search(index, query, 10, 1.2f, 0.75f), want, "original");
  expect_same_bits(*detail::bm25_block_max_search(assigned, query, 10, 1.2f, 0.75f), want, "assigned");
  expect_block_search_exact(moved, query, 10, 1.2f, 0.75f, "moved, then added to");
  expect_block_search_exact(thawed, query, 10, 1.2f, 0.75f, "thawed, then added to");
  EXPECT_NE(map_search(moved, query, 10, 1.2f, 0.75f), want);

  // Freezing takes the maps; the frozen-from index no longer claims them.
  Bm25Index source(index);
  const Bm25Snapshot frozen = freeze_bm25_index(std::move(source));
  EXPECT_EQ(frozen, snapshot_bm25_index(index));
  EXPECT_EQ(bm25_search(frozen, query, 10, 1.2f, 0.75f), want);
}

// A table filled batch by batch, as a table's adds fill it (snapshots of any
// size, removals and replacements in between, ids ascending), holds the same
// term table as the one loaded with the surviving documents in one call:
// the same lists, lengths, blocks and bounds; and its searches answer as the
// maps do, bit for bit.
TEST(Bm25BlockSearchTest, BatchesOfAnySizeGiveTheTableOfOneCall) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    CorpusMaker maker(seed * 31, 700);
    std::map<uint64_t, std::string> live;
    Bm25Index batched;
    uint64_t next_id = 1;
    const size_t sizes[] = {1, 127, 2, 128, 129, 300, 1, 1000, 255, 2500, 64, 700};
    std::vector<uint64_t> replaced;  // ids removed last step, added back under new ids
    for (size_t step = 0; step < std::size(sizes); ++step) {
      std::vector<std::pair<uint64_t, std::string>> docs;
      for (size_t r = 0; r < replaced.size(); ++r) docs.emplace_back(++next_id, maker.text());
      for (size_t d = 0; d < sizes[step]; ++d) {
        next_id += maker.rng()() % 3 == 0 ? 2 : 1;
        docs.emplace_back(next_id, maker.text());
      }
      std::vector<Bm25Document> batch;
      for (const auto& [id, text] : docs) {
        batch.push_back({id, text});
        live[id] = text;
      }
      if (seed == 2 && step % 2 == 1) {
        bm25_add_documents(batched, batch);
      } else {
        bm25_add_snapshot(batched, build_bm25_snapshot(batch));
      }
      ASSERT_TRUE(batched.term_table.in_step(batched)) << step;
      // Every third step removes a few documents and replaces a few others.
      replaced.clear();
      if (step % 3 == 2) {
        std::vector<Bm25Document> gone;
        std::vector<uint64_t> ids;
        for (const auto& [id, text] : live) {
          if (maker.rng()() % 40 == 0) ids.push_back(id);
        }
        for (const uint64_t id : ids) gone.push_back({id, live[id]});
        ASSERT_EQ(bm25_remove_documents(batched, gone), gone.size());
        for (size_t i = 0; i < ids.size(); ++i) {
          live.erase(ids[i]);
          if (i % 2 == 0) replaced.push_back(ids[i]);
        }
      }
    }

    std::vector<Bm25Document> all;
    for (const auto& [id, text] : live) all.push_back({id, text});
    Bm25Index loaded;
    bm25_add_snapshot(loaded, build_bm25_snapshot(all));
    Bm25Index added;
    bm25_add_documents(added, all);
    const std::string where = "seed " + std::to_string(seed);
    for (const Bm25Index* one_call : {&loaded, &added}) {
      test_util::expect_same_bm25_index(batched, *one_call, where);
      for (const auto& [text, list] : batched.postings) {
        ASSERT_TRUE(batched.term_table.find(text)->ascending) << where << " " << text;
      }
    }
    // Queries of one to four terms, frequent and rare.
    for (int q = 0; q < 40; ++q) {
      std::string query;
      for (int t = 0; t <= q % 4; ++t) {
        const size_t rank = t % 2 == 0 ? maker.rng()() % 12 : maker.rng()() % 700;
        query += CorpusMaker::term(rank) + " ";
      }
      for (size_t k : {size_t{1}, size_t{10}, size_t{129}, size_t{1000}}) {
        const std::string at = where + " query '" + query + "' k " + std::to_string(k);
        expect_block_search_exact(batched, query, k, 1.2f, 0.75f, at);
        expect_same_bits(*detail::bm25_block_max_search(batched, query, k, 1.2f, 0.75f),
                         *detail::bm25_block_max_search(loaded, query, k, 1.2f, 0.75f), at + " against one call");
      }
    }
  }
}

// A snapshot may carry postings of documents it holds no length for; their
// lengths come from the index's map, as one added document at a time gives.
TEST(Bm25BlockSearchTest, AddedPostingsWithoutTheirLengthInTheSnapshotTakeTheIndexs) {
  Bm25Index index;
  for (uint64_t d = 0; d < 300; ++d) bm25_add_document(index, d, d % 2 == 0 ? "red green" : "red red blue green blue");
  Bm25Snapshot extra;
  extra.postings["red"] = {{300, 2}, {301, 1}};
  extra.postings["teal"] = {{299, 3}};  // a document already in the index
  extra.doc_freq["red"] = 2;
  extra.doc_freq["teal"] = 1;
  extra.doc_lengths.insert_or_assign(300, 4);
  extra.doc_lengths.insert_or_assign(301, 1);
  extra.doc_count = 2;
  bm25_add_snapshot(index, std::move(extra));
  ASSERT_TRUE(index.term_table.in_step(index));
  const Bm25TermTable::Term* teal = index.term_table.find("teal");
  ASSERT_NE(teal, nullptr);
  ASSERT_EQ(teal->doc_lens.size(), 1u);
  EXPECT_EQ(teal->doc_lens[0], 5u);
  const Bm25TermTable::Term* red = index.term_table.find("red");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->doc_lens[300], 4u);
  EXPECT_EQ(red->doc_lens[301], 1u);
  for (const char* query : {"teal", "red teal", "red blue"}) {
    expect_block_search_exact(index, query, 5, 1.2f, 0.75f, query);
  }
}

}  // namespace
}  // namespace quivra::sparse
