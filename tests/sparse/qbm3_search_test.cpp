#include "sparse/qbm3_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/executor.h"
#include "sparse/qbm3.h"
#include "sparse/tokenizer.h"
#include "sparse/top_k.h"

namespace quivra::sparse {
namespace {

// An encoded snapshot and its parsed view (which points into `bytes`).
struct Qbm3File {
  std::string bytes;
  Qbm3View view;
};

std::unique_ptr<Qbm3File> open_bytes(std::string bytes) {
  auto file = std::make_unique<Qbm3File>();
  file->bytes = std::move(bytes);
  auto view = parse_qbm3_header(file->bytes);
  EXPECT_TRUE(view.is_ok()) << view.message();
  if (view.is_ok()) file->view = std::move(view).value();
  return file;
}

std::unique_ptr<Qbm3File> encode(const Bm25Snapshot& snapshot) {
  auto bytes = encode_qbm3(snapshot);
  EXPECT_TRUE(bytes.is_ok()) << bytes.message();
  return open_bytes(bytes.is_ok() ? std::move(bytes).value() : std::string());
}

// Exhaustive scoring of every posting of the query terms with the search's
// per-posting formula: distinct tokens; idf from the snapshot's doc_freq (the
// posting count without one) and max(doc_count, 1); of more than 32 terms the
// 32 of highest idf (equal: fewer postings); each document's term scores
// added in ascending posting-count order (stable over query order), from 0.
// The whole ranking: the top k of any k is its first k rows.
core::CandidateSet reference_ranking(const Bm25Snapshot& s, std::string_view query) {
  struct Term {
    const Bm25PostingList* list;
    float idf;
  };
  std::vector<std::string> distinct;
  for (const std::string& token : tokenize_text(query)) {
    if (std::find(distinct.begin(), distinct.end(), token) == distinct.end()) distinct.push_back(token);
  }
  std::vector<Term> terms;
  for (const std::string& token : distinct) {
    const auto it = s.postings.find(token);
    if (it == s.postings.end() || it->second.empty()) continue;
    const auto df_it = s.doc_freq.find(token);
    const float df = static_cast<float>(df_it != s.doc_freq.end() ? df_it->second : it->second.size());
    const float n = s.doc_count == 0 ? 1.0f : static_cast<float>(s.doc_count);
    terms.push_back({&it->second, std::log((((n - df) + 0.5f) / (df + 0.5f)) + 1.0f)});
  }
  if (terms.size() > 32) {
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
      if (a.idf != b.idf) return a.idf > b.idf;
      return a.list->size() < b.list->size();
    });
    terms.resize(32);
  }
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& a, const Term& b) { return a.list->size() < b.list->size(); });
  std::unordered_map<uint64_t, float> scores;
  for (const Term& t : terms) {
    for (const Bm25Posting& p : *t.list) {
      auto [slot, fresh] = scores.try_emplace(p.doc_id, 0.0f);
      slot->second += qbm3_tf_score(p.tf, s.avg_doc_len) * t.idf;
    }
  }
  std::vector<ScoredId> all;
  for (const auto& [id, score] : scores) all.push_back({id, score});
  std::sort(all.begin(), all.end(), ranks_ahead);
  core::CandidateSet out;
  for (const ScoredId& e : all) core::candidate_set_push(out, e.id, e.score);
  return out;
}

core::CandidateSet reference_search(const Bm25Snapshot& s, std::string_view query, uint64_t k) {
  return core::candidate_set_slice(reference_ranking(s, query), 0, k);
}

// The same search on a worker pool of `threads` threads (0: from a new
// thread that has never worked in a pool, so the process-wide one serves).
core::CandidateSet search_with_threads(const Qbm3View& view, std::string_view query, uint64_t k, int threads) {
  core::CandidateSet out;
  if (threads == 0) {
    std::thread caller([&] { out = search_qbm3(view, query, k); });
    caller.join();
    return out;
  }
  core::Result<core::WorkerPool> pool = core::WorkerPool::make(static_cast<uint32_t>(threads));
  EXPECT_TRUE(pool.is_ok()) << pool.message();
  if (pool.is_ok()) pool->run([&] { out = search_qbm3(view, query, k); });
  return out;
}

constexpr int kThreadSettings[] = {1, 2, 8, 0};

Bm25PostingList ascending(std::initializer_list<std::pair<uint64_t, uint32_t>> postings) {
  Bm25PostingList out;
  for (const auto& [id, tf] : postings) out.push_back({id, tf});
  return out;
}

// A seeded corpus: `vocab` terms "v<j>" of falling density (term j in about
// a fraction 0.6 / (j + 1) of the documents), tfs mostly 1 to 4 with rare
// large ones (many equal scores), ids with gaps; optionally two long terms
// ("big" and "huge", above 2048 blocks). Some seeds give doc_freq values
// above doc_count (negative idf) or a doc_count of 0.
Bm25Snapshot random_corpus(uint64_t seed, uint64_t docs, int vocab, bool long_terms) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::geometric_distribution<uint32_t> tf_dist(0.55);
  Bm25Snapshot s;
  const uint64_t step = 1 + seed % 3;
  auto make_list = [&](double density) {
    Bm25PostingList list;
    for (uint64_t d = 0; d < docs; ++d) {
      if (unit(rng) >= density) continue;
      const uint32_t tf = unit(rng) < 0.005 ? 1 + static_cast<uint32_t>(rng() % 5000) : 1 + tf_dist(rng);
      list.push_back({d * step + seed % 5, tf});
    }
    return list;
  };
  for (int j = 0; j < vocab; ++j) {
    const std::string term = "v" + std::to_string(j);
    s.postings[term] = make_list(0.6 / (j + 1));
    if (seed % 4 == 1 && j % 3 == 0) s.doc_freq[term] = static_cast<uint32_t>(rng() % (docs + 1));
  }
  if (long_terms) {
    s.postings["big"] = make_list(0.45);
    s.postings["huge"] = make_list(0.55);
  }
  switch (seed % 4) {
    case 2: s.doc_count = static_cast<uint32_t>(docs / 40); break;  // many df above it: negative idf
    case 3: s.doc_count = 0; break;
    default: s.doc_count = static_cast<uint32_t>(docs); break;
  }
  s.avg_doc_len = static_cast<float>(0.5 + unit(rng) * 40.0);
  return s;
}

std::vector<std::string> random_queries(uint64_t seed, int vocab, bool long_terms, int count) {
  std::mt19937_64 rng(seed * 7919);
  std::vector<std::string> queries;
  for (int q = 0; q < count; ++q) {
    const int words = 1 + static_cast<int>(rng() % 6);
    std::string text;
    for (int w = 0; w < words; ++w) {
      const uint64_t pick = rng() % 20;
      if (long_terms && pick == 0) {
        text += "big ";
      } else if (long_terms && pick == 1) {
        text += "HUGE, ";
      } else if (pick == 2) {
        text += "unknown ";
      } else {
        // Skewed towards the frequent terms.
        text += "v" + std::to_string(std::min<uint64_t>(rng() % (vocab + 1), rng() % (vocab + 1))) + " ";
      }
    }
    queries.push_back(text);
  }
  return queries;
}

TEST(Qbm3SearchTest, EqualsExhaustiveScoringOnRandomFiles) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    const Bm25Snapshot s = random_corpus(seed, 3000, 30, false);
    const auto file = encode(s);
    for (const std::string& query : random_queries(seed, 30, false, 25)) {
      const core::CandidateSet ranking = reference_ranking(s, query);
      for (uint64_t k : {1, 3, 10, 5000}) {
        const core::CandidateSet expected = core::candidate_set_slice(ranking, 0, k);
        for (int threads : {1, 2}) {
          EXPECT_EQ(search_with_threads(file->view, query, k, threads), expected)
              << "seed " << seed << " query '" << query << "' k " << k << " threads " << threads;
        }
      }
    }
  }
}

// Lists above 2048 blocks take the parallel paths when the arena has threads:
// the answer is the exhaustive one for every thread count.
TEST(Qbm3SearchTest, LongListsEqualExhaustiveScoringInEveryArena) {
  for (uint64_t seed : {5, 6}) {
    const Bm25Snapshot s = random_corpus(seed, 600000, 12, true);
    ASSERT_GT(s.postings.at("big").size(), 2048u * 128u);
    const auto file = encode(s);
    std::vector<std::string> queries = {"big", "huge", "v0", "big huge", "huge v11", "big v3 v7", "v0 v1 v2 v3"};
    for (const std::string& q : random_queries(seed, 12, true, 4)) queries.push_back(q);
    for (const std::string& query : queries) {
      const core::CandidateSet ranking = reference_ranking(s, query);
      for (uint64_t k : {1, 10, 300}) {
        const core::CandidateSet expected = core::candidate_set_slice(ranking, 0, k);
        for (int threads : kThreadSettings) {
          EXPECT_EQ(search_with_threads(file->view, query, k, threads), expected)
              << "seed " << seed << " query '" << query << "' k " << k << " threads " << threads;
        }
      }
    }
  }
}

// Searches started from tasks of a small pool split their own work over the
// same pool and wait by helping, so they neither deadlock nor differ.
TEST(Qbm3SearchTest, NestedInsideArenaTasks) {
  const Bm25Snapshot s = random_corpus(9, 600000, 8, true);
  const auto file = encode(s);
  const std::vector<std::string> queries = {"big", "huge", "big huge", "huge v1", "v0 v2", "big v0 v5", "huge", "big"};
  std::vector<core::CandidateSet> expected;
  for (const std::string& q : queries) expected.push_back(reference_search(s, q, 10));
  std::vector<core::CandidateSet> got(queries.size());
  ASSERT_OK_AND_ASSIGN(core::WorkerPool pool, core::WorkerPool::make(2));
  pool.run([&] {
    core::parallel_for_each_index(queries.size(), core::TaskIsolation::Shared,
                                  [&](size_t i) { got[i] = search_qbm3(file->view, queries[i], 10); });
  });
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(got[i], expected[i]) << queries[i];
}

uint64_t block_offset(const Qbm3File& file, size_t term, uint32_t block);

// The reference answer of one file with `excluded` left out: its first k rows.
core::CandidateSet reference_excluding(const Bm25Snapshot& s, std::string_view query, uint64_t k,
                                       const core::IdSet& excluded) {
  core::CandidateSet ranking = reference_ranking(s, query);
  core::candidate_set_exclude_ids(ranking, excluded);
  return core::candidate_set_slice(ranking, 0, k);
}

// Several files searched one after another, each with the k-th score of the
// rows found so far as its floor, in either order: the merged top k is the
// one of the files' exhaustive answers, and each answer holds exactly the
// file's best rows at or above its floor.
TEST(Qbm3SearchTest, FloorAndExclusionKeepTheMergedTopK) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    std::vector<Bm25Snapshot> snapshots;
    std::vector<std::unique_ptr<Qbm3File>> files;
    for (uint64_t part = 0; part < 4; ++part) {
      // Ids of part p start at p * 10^6: disjoint, as segments are.
      Bm25Snapshot s = random_corpus(seed * 10 + part, 900 + 300 * part, 20, false);
      for (auto& [term, list] : s.postings) {
        for (Bm25Posting& p : list) p.doc_id = p.doc_id + part * 1000000;
      }
      files.push_back(encode(s));
      snapshots.push_back(std::move(s));
    }
    for (const std::string& query : random_queries(seed, 20, false, 12)) {
      const std::vector<std::string> terms = qbm3_query_terms(query);
      // Leave out the best rows of the first file.
      const core::CandidateSet first = reference_search(snapshots[0], query, 3);
      const std::vector<core::IdSet> exclusions = {{}, core::IdSet(first.ids.begin(), first.ids.end())};
      for (const core::IdSet& excluded : exclusions) {
        for (uint64_t k : {1, 4, 10, 5000}) {
          core::CandidateSet expected;
          for (const Bm25Snapshot& s : snapshots) {
            const core::CandidateSet own = reference_excluding(s, query, k, excluded);
            for (size_t i = 0; i < own.size(); ++i) core::candidate_set_push(expected, own.ids[i], own.scores[i]);
          }
          core::candidate_set_sort_by_score(expected, true);
          expected = core::candidate_set_slice(expected, 0, k);
          for (bool reversed : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " query '" + query + "' k " + std::to_string(k) +
                         (excluded.empty() ? "" : " excluded") + (reversed ? " reversed" : ""));
            TopKHeap merged(k);
            for (size_t n = 0; n < files.size(); ++n) {
              const size_t f = reversed ? files.size() - 1 - n : n;
              const float floor = merged.threshold();
              const Qbm3PreparedQuery prepared = prepare_qbm3_query(files[f]->view, terms);
              const core::CandidateSet answer =
                  search_qbm3_prepared(files[f]->view, prepared, k, floor, excluded.empty() ? nullptr : &excluded);
              const core::CandidateSet own = reference_excluding(snapshots[f], query, k, excluded);
              // The rows at or above the floor are the file's own, and every
              // row is a document of the file with its exact score.
              auto above = [floor](const core::CandidateSet& rows) {
                core::CandidateSet out;
                for (size_t i = 0; i < rows.size(); ++i) {
                  if (rows.scores[i] >= floor) core::candidate_set_push(out, rows.ids[i], rows.scores[i]);
                }
                return out;
              };
              EXPECT_EQ(above(answer), above(own)) << "file " << f;
              const core::CandidateSet all = reference_excluding(snapshots[f], query, 100000, excluded);
              for (size_t i = 0; i < answer.size(); ++i) {
                const auto at = std::find(all.ids.begin(), all.ids.end(), answer.ids[i]);
                ASSERT_NE(at, all.ids.end());
                EXPECT_EQ(all.scores[static_cast<size_t>(at - all.ids.begin())], answer.scores[i]);
              }
              if (!prepared.empty()) {
                EXPECT_GE(prepared.score_bound(), own.empty() ? -INFINITY : own.scores[0]);
              }
              for (size_t i = 0; i < answer.size(); ++i) offer_top_k(merged, answer.ids[i], answer.scores[i]);
            }
            EXPECT_EQ(top_k_into_candidates(std::move(merged)), expected);
          }
        }
      }
    }
  }
}

// A NaN block maximum bounds nothing, and a block that does not decode ends
// its term also when a floor lets the scan skip it: with any floor, the rows
// at or above it are those of the search without one.
TEST(Qbm3SearchTest, DamagedBlocksAnswerAlikeWithAndWithoutFloor) {
  Bm25Snapshot s;
  for (uint64_t d = 0; d < 640; ++d) {
    s.postings["w"].push_back({d, 1 + static_cast<uint32_t>((d * 7919) % 13)});
    if (d % 3 == 0) s.postings["v"].push_back({d, 1 + static_cast<uint32_t>(d % 5)});
  }
  s.doc_count = 2000;
  s.avg_doc_len = 4.0f;
  const auto whole = encode(s);
  ASSERT_EQ(whole->view.term(1), "w");
  // Block 1 of "w" claims a NaN maximum; block 3 has a tf varint of six bytes.
  std::string nan_max = whole->bytes;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(nan_max.data() + block_offset(*whole, 1, 1) + 12, &nan, 4);
  std::string bad_tf = whole->bytes;
  {
    const auto header = read_qbm3_block_header(whole->bytes, block_offset(*whole, 1, 3));
    ASSERT_TRUE(header.has_value());
    std::memset(bad_tf.data() + header->payload_start + header->delta_bytes, 0xff, 6);
  }
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"nan max", nan_max},
                                    std::pair<const char*, std::string>{"bad tf", bad_tf}}) {
    const auto file = open_bytes(bytes);
    for (const char* query : {"w", "w v"}) {
      const Qbm3PreparedQuery prepared = prepare_qbm3_query(file->view, qbm3_query_terms(query));
      const core::CandidateSet full = search_qbm3(file->view, query, 2000);
      ASSERT_FALSE(full.empty()) << name;
      if (std::string(name) == "nan max") {
        EXPECT_EQ(prepared.score_bound(), INFINITY);
      }
      for (uint64_t k : {1, 5, 50}) {
        for (const size_t place : {size_t{0}, size_t{4}, size_t{40}, full.size() - 1}) {
          const float floor = full.scores[std::min(place, full.size() - 1)];
          const core::CandidateSet answer = search_qbm3_prepared(file->view, prepared, k, floor, nullptr);
          core::CandidateSet want;
          const core::CandidateSet top = search_qbm3(file->view, query, k);
          for (size_t i = 0; i < top.size(); ++i) {
            if (top.scores[i] >= floor) core::candidate_set_push(want, top.ids[i], top.scores[i]);
          }
          core::CandidateSet got;
          for (size_t i = 0; i < answer.size(); ++i) {
            if (answer.scores[i] >= floor) core::candidate_set_push(got, answer.ids[i], answer.scores[i]);
          }
          EXPECT_EQ(got, want) << name << " '" << query << "' k " << k << " floor " << floor;
        }
      }
    }
  }
}

// The dictionary hash finds exactly what the binary search finds: every
// term, no prefix or extension of one, nothing in an empty file.
TEST(Qbm3SearchTest, SearchAidsFindWhatTheBinarySearchFinds) {
  for (uint64_t seed : {2, 3}) {
    Bm25Snapshot s = random_corpus(seed, 400, 40, false);
    s.postings["a"] = {{1, 2}};
    s.postings["abcdefghij"] = {{2, 1}};  // longer than one hashed word
    s.postings["abcdefgh"] = {{3, 1}};
    s.postings[std::string("z\xff\x01", 3)] = {{4, 1}};
    const auto file = encode(s);
    const auto aids = Qbm3SearchAids::build(file->view);
    std::vector<std::string> tokens = {"", "ab", "abcdefghi", "abcdefghijk", "zz", "v", "v400", "unknown"};
    for (size_t i = 0; i < file->view.dict.size(); ++i) tokens.emplace_back(file->view.term(i));
    for (const std::string& token : tokens) {
      std::optional<size_t> binary;
      for (size_t i = 0; i < file->view.dict.size(); ++i) {
        if (file->view.term(i) == token) binary = i;
      }
      EXPECT_EQ(aids->find(file->view, token), binary) << token;
    }
    for (const std::string& query : random_queries(seed, 40, false, 20)) {
      const std::vector<std::string> terms = qbm3_query_terms(query);
      EXPECT_EQ(search_qbm3_prepared(file->view, prepare_qbm3_query(file->view, terms, aids.get()), 10,
                                     -INFINITY, nullptr),
                search_qbm3(file->view, query, 10))
          << query;
    }
  }
  const auto empty = encode(Bm25Snapshot{});
  EXPECT_EQ(Qbm3SearchAids::build(empty->view)->find(empty->view, "a"), std::nullopt);
}

// A view that finds its terms through the sampled dictionary index finds
// what the binary search over the parsed dictionary finds (terms at, between
// and around the samples, prefixes and extensions sharing the first 8 bytes,
// bytes above 0x7f), and every search over it gives the same rows and
// scores, on files as written and on damaged ones (whose dictionaries may be
// out of order, so the index keeps them whole).
TEST(Qbm3SearchTest, DictionaryIndexFindsWhatTheParsedDictionaryFinds) {
  for (uint64_t seed : {4, 5, 6, 7}) {
    Bm25Snapshot s = random_corpus(seed, 500, 150, seed == 4);
    for (int j = 0; j < 70; ++j) s.postings["abcdefgh" + std::to_string(j)] = {{static_cast<uint64_t>(j), 1}};
    s.postings["abcdefgh"] = {{3, 2}};
    s.postings["abcdefg"] = {{4, 1}};
    s.postings[std::string("abcdefgh\0", 9)] = {{5, 1}};
    s.postings[std::string("\xff\xfe", 2)] = {{6, 1}};
    const auto file = encode(s);
    ASSERT_OK_AND_ASSIGN(const std::shared_ptr<const Qbm3DictIndex> index, Qbm3DictIndex::build(file->bytes));
    ASSERT_GT(file->view.dict.size(), 4 * Qbm3DictIndex::kStride);
    const Qbm3View indexed = qbm3_view_with_index(file->bytes, index);
    EXPECT_EQ(indexed.postings_base, file->view.postings_base);
    EXPECT_EQ(indexed.term_count, file->view.term_count);
    std::vector<std::string> tokens = {"",         "a",           "abcdefg",   "abcdefgh1x", "abcdefgh9",
                                       "abcdefh",  "zzzzzzzzzzz", "\xff\xff", "\xff",       "v",
                                       "v1000",    "v14a",        "big",       "unknown"};
    for (size_t i = 0; i < file->view.dict.size(); ++i) tokens.emplace_back(file->view.term(i));
    for (const std::string& token : tokens) {
      std::optional<Qbm3DictEntry> binary;
      for (size_t i = 0; i < file->view.dict.size(); ++i) {
        if (file->view.term(i) == token) binary = file->view.dict[i];
      }
      EXPECT_EQ(index->find(file->bytes, token), binary) << token;
    }
    for (const std::string& query : random_queries(seed, 150, seed == 4, 30)) {
      for (uint64_t k : {1, 10, 1000}) {
        EXPECT_EQ(search_qbm3(indexed, query, k), search_qbm3(file->view, query, k)) << query;
      }
    }
    // What was found for a token is kept with the index (nothing found:
    // a null record), and serves a copy of the bytes at another address.
    EXPECT_FALSE(index->found("never queried").has_value());
    EXPECT_EQ(search_qbm3(indexed, "v1 never queried", 10), search_qbm3(file->view, "v1 never queried", 10));
    ASSERT_TRUE(index->found("v1").has_value());
    EXPECT_NE(*index->found("v1"), nullptr);
    ASSERT_TRUE(index->found("never").has_value());
    EXPECT_EQ(*index->found("never"), nullptr);
    const std::string copy = file->bytes;
    EXPECT_EQ(search_qbm3(qbm3_view_with_index(copy, index), "v1 v3 abcdefgh", 10),
              search_qbm3(file->view, "v1 v3 abcdefgh", 10));
    EXPECT_EQ(search_qbm3(qbm3_view_with_index(copy, index), "v1 v3 abcdefgh", 10),
              search_qbm3(qbm3_view_with_index(copy, *Qbm3DictIndex::build(copy)), "v1 v3 abcdefgh", 10));

    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
      std::string damaged = file->bytes;
      // Flips in the dictionary, where the index reads.
      for (int f = 0; f < 3; ++f) {
        damaged[20 + rng() % (file->view.postings_base - 20)] ^= static_cast<char>(1 + rng() % 255);
      }
      const auto parsed = parse_qbm3_header(damaged);
      const auto damaged_index = Qbm3DictIndex::build(damaged);
      ASSERT_EQ(damaged_index.is_ok(), parsed.is_ok()) << round;
      if (!parsed.is_ok()) {
        EXPECT_EQ(damaged_index.message(), parsed.message());
        continue;
      }
      const Qbm3View damaged_view = qbm3_view_with_index(damaged, *damaged_index);
      for (size_t i = 0; i < parsed->dict.size(); i += 7) {
        const std::string token(parsed->term(i));
        EXPECT_EQ(search_qbm3(damaged_view, token + " v0 v2", 10), search_qbm3(*parsed, token + " v0 v2", 10))
            << round << " " << token;
      }
    }
  }
  const auto empty = encode(Bm25Snapshot{});
  ASSERT_OK_AND_ASSIGN(const std::shared_ptr<const Qbm3DictIndex> none, Qbm3DictIndex::build(empty->bytes));
  EXPECT_EQ(none->find(empty->bytes, "a"), std::nullopt);
  EXPECT_EQ(none->find(empty->bytes, ""), std::nullopt);
}

TEST(Qbm3SearchTest, EmptyAnswers) {
  Bm25Snapshot s;
  s.postings["cat"] = ascending({{1, 1}, {2, 3}});
  s.postings["none"] = {};
  s.doc_count = 2;
  s.avg_doc_len = 2.0f;
  const auto file = encode(s);
  EXPECT_TRUE(search_qbm3(file->view, "cat", 0).empty());
  EXPECT_TRUE(search_qbm3(file->view, "", 10).empty());
  EXPECT_TRUE(search_qbm3(file->view, "!!! ...", 10).empty());
  EXPECT_TRUE(search_qbm3(file->view, "dog bird", 10).empty());
  EXPECT_TRUE(search_qbm3(file->view, "none", 10).empty());  // a term without postings
  EXPECT_TRUE(search_qbm3(file->view, "ca cats", 10).empty());  // no prefix matches
  const auto empty = encode(Bm25Snapshot{});
  EXPECT_TRUE(search_qbm3(empty->view, "cat", 10).empty());
  EXPECT_EQ(search_qbm3(file->view, "CAT none", 10).ids, (std::vector<uint64_t>{2, 1}));
}

TEST(Qbm3SearchTest, RepeatedTokensCountOnce) {
  const Bm25Snapshot s = random_corpus(3, 500, 6, false);
  const auto file = encode(s);
  EXPECT_EQ(search_qbm3(file->view, "v1 v1 v2 v1", 20), search_qbm3(file->view, "v1 v2", 20));
  EXPECT_EQ(search_qbm3(file->view, "v4 v4", 20), search_qbm3(file->view, "v4", 20));
  EXPECT_FALSE(search_qbm3(file->view, "v1 v2", 20).empty());
}

TEST(Qbm3SearchTest, FormulaWithNoDocumentsAndSmallAverage) {
  // doc_count 0: N = 1; df 0 (no entry needed: the posting count is 1 here,
  // so give it explicitly); average 0 normalises by 1.
  Bm25Snapshot s;
  s.postings["a"] = ascending({{4, 1}});
  s.doc_freq["a"] = 0;
  s.doc_count = 0;
  s.avg_doc_len = 0.0f;
  const auto file = encode(s);
  const core::CandidateSet result = search_qbm3(file->view, "a", 5);
  ASSERT_EQ(result.ids, (std::vector<uint64_t>{4}));
  // idf = ln((1 - 0 + 0.5) / 0.5 + 1) = ln 4; tf factor (2.2) / ((0.75 + 0.25) * 1.2 + 1).
  EXPECT_FLOAT_EQ(result.scores[0], 1.0f * std::log(4.0f));
}

TEST(Qbm3SearchTest, MoreThan32TermsKeepsHighestIdfThenFewerPostings) {
  // Term x<i> has df i + 1, except x30..x33 which share df 31 and hold 4, 3,
  // 2 and 1 postings. Kept: x0..x29 (df 1..30), then x33 and x32.
  Bm25Snapshot s;
  std::string query;
  std::vector<uint64_t> kept_docs;
  for (int i = 0; i < 40; ++i) {
    const std::string term = "x" + std::to_string(i);
    const int postings = (i >= 30 && i <= 33) ? 34 - i : 1;
    for (int j = 0; j < postings; ++j) {
      const uint64_t doc = 100 * static_cast<uint64_t>(i) + static_cast<uint64_t>(j);
      s.postings[term].push_back({doc, 1});
      if (i < 30 || i == 32 || i == 33) kept_docs.push_back(doc);
    }
    s.doc_freq[term] = (i >= 30 && i <= 33) ? 31 : static_cast<uint32_t>(i + 1);
    query += term + " ";
  }
  s.doc_count = 1000;
  s.avg_doc_len = 3.0f;
  const auto file = encode(s);
  core::CandidateSet result = search_qbm3(file->view, query, 1000);
  std::vector<uint64_t> ids = result.ids;
  std::sort(ids.begin(), ids.end());
  std::sort(kept_docs.begin(), kept_docs.end());
  EXPECT_EQ(ids, kept_docs);
  EXPECT_EQ(result, reference_search(s, query, 1000));
}

TEST(Qbm3SearchTest, EqualScoresByAscendingIdAndSmallerIdKeepsTheLastPlace) {
  Bm25Snapshot s;
  s.postings["a"] = ascending({{3, 1}, {7, 2}, {9, 1}, {12, 2}, {15, 1}});
  s.postings["b"] = ascending({{7, 1}, {9, 1}, {12, 1}, {20, 1}});
  s.doc_count = 50;
  s.avg_doc_len = 4.0f;
  const auto file = encode(s);
  // One term: tf 2 beats tf 1; equal scores in id order; the third place goes
  // to the smallest id of the tf-1 documents.
  EXPECT_EQ(search_qbm3(file->view, "a", 3).ids, (std::vector<uint64_t>{7, 12, 3}));
  // Two terms: 7 and 12 score equally, above 9, above the single-term ones.
  EXPECT_EQ(search_qbm3(file->view, "a b", 3).ids, (std::vector<uint64_t>{7, 12, 9}));
  const core::CandidateSet two = search_qbm3(file->view, "b a", 6);
  EXPECT_EQ(two, reference_search(s, "a b", 6));
  EXPECT_EQ(two.scores[0], two.scores[1]);
}

// With a negative idf the block maximum of a term is its most negative
// contribution, below the contribution of a document with a small tf. The
// bound must not use it, or that document would be skipped.
TEST(Qbm3SearchTest, NegativeIdfBlocksDoNotLowerTheBound) {
  Bm25Snapshot s;
  s.postings["neg"] = ascending({{1, 2}, {2, 1}, {3, 5000}});
  s.postings["far"] = ascending({{900, 1}});
  s.doc_freq["neg"] = 50;
  s.doc_freq["far"] = 90;  // even more negative
  s.doc_count = 2;
  s.avg_doc_len = 2.0f;
  const auto file = encode(s);
  for (int threads : kThreadSettings) {
    const core::CandidateSet top = search_with_threads(file->view, "neg far", 1, threads);
    ASSERT_EQ(top.ids, (std::vector<uint64_t>{2})) << threads;
    EXPECT_LT(top.scores[0], 0.0f);
  }
  EXPECT_EQ(search_qbm3(file->view, "neg far", 4), reference_search(s, "neg far", 4));
  EXPECT_EQ(search_qbm3(file->view, "neg", 4), reference_search(s, "neg", 4));
}

// Offset of the i-th block header of dictionary entry `term` in `bytes`.
uint64_t block_offset(const Qbm3File& file, size_t term, uint32_t block) {
  uint64_t at = file.view.postings_base + file.view.dict[term].postings_offset + 8;
  for (uint32_t b = 0; b < block; ++b) at = read_qbm3_block_header(file.bytes, at)->payload_end;
  return at;
}

TEST(Qbm3SearchTest, TermsCutByTheEndOfTheFile) {
  // "zz" sorts last, so its postings end the file: 300 postings, 3 blocks.
  Bm25Snapshot s;
  for (uint64_t d = 0; d < 300; ++d) s.postings["zz"].push_back({d * 2, 1 + static_cast<uint32_t>(d % 7)});
  s.postings["aa"] = ascending({{4, 3}, {300, 1}, {598, 2}, {1000, 1}});
  s.doc_count = 1000;
  s.avg_doc_len = 3.0f;
  const auto whole = encode(s);
  const size_t zz = 1;
  ASSERT_EQ(whole->view.term(zz), "zz");

  // Cut inside the third block: the first 256 postings remain (the idf is the
  // dictionary's, from all 300).
  const auto cut = open_bytes(whole->bytes.substr(0, block_offset(*whole, zz, 2) + 30));
  Bm25Snapshot remaining = s;
  remaining.postings["zz"].resize(256);
  remaining.doc_freq["zz"] = 300;
  for (const char* query : {"aa zz", "zz"}) {
    for (int threads : kThreadSettings) {
      EXPECT_EQ(search_with_threads(cut->view, query, 20, threads), reference_search(remaining, query, 20)) << query;
    }
  }
  // Cut inside the first block: the term takes no part.
  const auto first_cut = open_bytes(whole->bytes.substr(0, block_offset(*whole, zz, 0) + 30));
  EXPECT_EQ(search_qbm3(first_cut->view, "aa zz", 20), search_qbm3(whole->view, "aa", 20));
  EXPECT_TRUE(search_qbm3(first_cut->view, "zz", 20).empty());
}

TEST(Qbm3SearchTest, LastPossibleIdIsNeverReturnedWithSeveralTerms) {
  // Block 0 of "a" holds ids 0..127; its last_doc_id is patched to 2^64 - 2,
  // so block 1 (one delta of 1) decodes as 2^64 - 1.
  Bm25Snapshot s;
  for (uint64_t d = 0; d < 129; ++d) s.postings["a"].push_back({d, d == 128 ? 9u : 1u});
  s.postings["b"] = ascending({{5, 1}});
  s.doc_count = 200;
  s.avg_doc_len = 1.0f;
  const auto whole = encode(s);
  std::string bytes = whole->bytes;
  const uint64_t last = std::numeric_limits<uint64_t>::max() - 1;
  std::memcpy(bytes.data() + block_offset(*whole, 0, 0), &last, 8);
  const auto patched = open_bytes(bytes);
  const uint64_t max_id = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(search_qbm3(patched->view, "a", 1).ids, (std::vector<uint64_t>{max_id}));
  const core::CandidateSet both = search_qbm3(patched->view, "a b", 500);
  EXPECT_EQ(both.size(), 128u);
  EXPECT_EQ(std::count(both.ids.begin(), both.ids.end(), max_id), 0);
}

// A prepared query searched again skips the blocks its earlier scans
// already checked; every answer must stay that of a query prepared afresh
// (which has checked nothing), whatever damage lies in the blocks and
// whatever the order of the searches' k and floors. Damage: a tf varint of
// six bytes, which ends the term even where the block is only checked, and
// a bit width above 32, which ends it only where the block is scored, and
// a count above the block size, which ends it wherever the block is read
// (and must never decode past a block's room).
TEST(Qbm3SearchTest, SearchesAgainAnswerAsAFreshlyPreparedQuery) {
  Bm25Snapshot s;
  // Block maxima differ (tf up to 2, 7, 12, 17 by turns), so that a later
  // block may still be scored where an earlier one is only checked.
  for (uint64_t d = 0; d < 3000; ++d) {
    s.postings["w"].push_back({d * 3, 1 + static_cast<uint32_t>((d * 7919) % (2 + 5 * ((d / 128) % 4)))});
  }
  s.doc_count = 9000;
  s.avg_doc_len = 5.0f;
  const auto whole = encode(s);
  ASSERT_EQ(whole->view.term(0), "w");
  struct Damage {
    const char* name;
    // (block, 0: bad tf, 1: bad bit width, 2: count above the block size)
    std::vector<std::pair<uint32_t, int>> blocks;
  };
  const std::vector<Damage> damages = {
      {"none", {}}, {"bad tf early", {{2, 0}}}, {"bad tf late", {{17, 0}}},
      {"bad width", {{9, 1}}}, {"bad width then bad tf", {{6, 1}, {14, 0}}},
      {"bad count", {{5, 2}}}, {"bad count late", {{19, 2}}}};
  for (const Damage& damage : damages) {
    std::string bytes = whole->bytes;
    for (const auto& [block, kind] : damage.blocks) {
      const uint64_t at = block_offset(*whole, 0, block);
      const auto header = read_qbm3_block_header(whole->bytes, at);
      ASSERT_TRUE(header.has_value());
      if (kind == 0) {
        std::memset(bytes.data() + header->payload_start + header->delta_bytes, 0xff, 6);
      } else if (kind == 2) {
        // The tf area reaches the end of the file, so a decode trusting
        // the count would read thousands of tfs.
        const uint64_t tf_bytes = bytes.size() - header->payload_start - header->delta_bytes;
        for (int i = 0; i < 4; ++i) {
          bytes[at + 8 + i] = static_cast<char>((4000u >> (8 * i)) & 0xff);
          bytes[at + 21 + i] = static_cast<char>((tf_bytes >> (8 * i)) & 0xff);
        }
      } else {
        bytes[at + 16] = 40;
      }
    }
    const auto file = open_bytes(bytes);
    const core::CandidateSet full = search_qbm3(file->view, "w", 5000);
    ASSERT_FALSE(full.empty()) << damage.name;
    for (uint64_t seed = 0; seed < 6; ++seed) {
      std::mt19937_64 rng(seed);
      const Qbm3PreparedQuery again = prepare_qbm3_query(file->view, {"w"});
      for (int step = 0; step < 24; ++step) {
        const uint64_t k = std::vector<uint64_t>{1, 3, 10, 200}[rng() % 4];
        float floor = -std::numeric_limits<float>::infinity();
        if (rng() % 3 != 0) floor = full.scores[rng() % full.size()];
        const Qbm3PreparedQuery fresh = prepare_qbm3_query(file->view, {"w"});
        EXPECT_EQ(search_qbm3_prepared(file->view, again, k, floor, nullptr),
                  search_qbm3_prepared(file->view, fresh, k, floor, nullptr))
            << damage.name << " seed " << seed << " step " << step << " k " << k << " floor " << floor;
      }
    }
  }
}

// A small snapshot of a dozen terms over 300 documents, lists of one to
// three blocks, small and large tfs: small enough to change every byte.
Bm25Snapshot random_snapshot_for_check() {
  std::mt19937_64 rng(12);
  Bm25Snapshot s;
  for (int t = 0; t < 12; ++t) {
    Bm25PostingList list;
    for (uint64_t d = 0; d < 300; ++d) {
      if (rng() % (t + 1) != 0) continue;
      list.push_back({d * 2, 1 + static_cast<uint32_t>(rng() % 5 == 0 ? rng() % 300 : rng() % 3)});
    }
    s.postings["w" + std::to_string(t)] = std::move(list);
  }
  for (const auto& [term, list] : s.postings) s.doc_freq[term] = static_cast<uint32_t>(list.size());
  s.doc_count = 300;
  s.avg_doc_len = 9.5f;
  return s;
}

// The lists of `terms` as the decoder reads them from a file whose
// dictionary passed its check, with the header's counts: what an exhaustive
// search of those terms sees.
Bm25Snapshot decoded_terms(std::string_view bytes, const std::vector<std::string>& terms) {
  Bm25Snapshot out;
  const auto view = parse_qbm3_header(bytes);
  EXPECT_TRUE(view.is_ok()) << view.message();
  if (view.is_error()) return out;
  out.doc_count = view->doc_count;
  out.avg_doc_len = view->avg_doc_len;
  const auto lists = Qbm3ListReader::make(*view, Qbm3ListChecks::Decoder);
  EXPECT_TRUE(lists.is_ok()) << lists.message();
  if (lists.is_error()) return out;
  for (size_t i = 0; i < view->dict.size(); ++i) {
    const std::string term(view->term(i));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) continue;
    const auto span = lists->span(i);
    EXPECT_TRUE(span.is_ok()) << span.message();
    if (span.is_error()) continue;
    Bm25PostingList list;
    EXPECT_OK(lists->read(*span, [&](const Qbm3Block& block) {
      for (uint32_t j = 0; j < block.count; ++j) list.push_back({block.ids[j], block.tfs[j]});
      return core::OkStatus();
    }));
    out.postings[term] = std::move(list);
    out.doc_freq[term] = view->dict[i].doc_freq;
  }
  return out;
}

// A query is answered from a file only as the file decodes: for every cut,
// every byte raised or lowered by one and seeded changes of a valid file,
// either the dictionary check refuses the file, or the prepared query names
// a damaged list of one of its terms, or its block-max search answers
// exactly the exhaustive ranking of what the decoder reads for its terms (no
// block skipped by a bound other than its own, no list ending early). The
// whole-file check refuses exactly the files some list of which is damaged.
TEST(Qbm3CheckTest, AQueryIsAnsweredOnlyFromListsThatReadAsWritten) {
  Bm25Snapshot s = random_snapshot_for_check();
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  ASSERT_OK(check_qbm3_file(file));
  const std::vector<std::string> queries = {"w0", "w1 w3", "w2 w5 w7", "w9 w0 w4", "w11", "w6 w8 w10"};
  size_t refused_files = 0;
  size_t refused_queries = 0;
  size_t taken = 0;
  const auto check = [&](const std::string& bytes, const std::string& what) {
    const core::Status dictionary = check_qbm3_dictionary(bytes);
    // The readers that check the dictionary while they walk it refuse
    // exactly what the check refuses, with its text.
    const auto status_text = [](const core::Status& st) { return st.is_ok() ? std::string("ok") : st.message(); };
    EXPECT_EQ(status_text(Qbm3DictIndex::build(bytes, Qbm3ListChecks::AsWritten).status()), status_text(dictionary))
        << what;
    EXPECT_EQ(status_text(parse_qbm3_header(bytes, Qbm3ListChecks::AsWritten).status()), status_text(dictionary))
        << what;
    if (dictionary.is_error()) {
      ++refused_files;
      EXPECT_TRUE(check_qbm3_file(bytes).is_error()) << what;
      return;
    }
    ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(bytes));
    bool all_sound = true;
    for (const std::string& q : queries) {
      const std::vector<std::string> terms = qbm3_query_terms(q);
      const Qbm3PreparedQuery prepared = prepare_qbm3_query(view, terms);
      if (!prepared.damage().empty()) {
        ++refused_queries;
        all_sound = false;
        continue;
      }
      ++taken;
      EXPECT_EQ(search_qbm3_prepared(view, prepared, 7, -std::numeric_limits<float>::infinity(), nullptr),
                reference_search(decoded_terms(bytes, terms), q, 7))
          << what << " query " << q;
    }
    // Every term of the file is queried somewhere above.
    EXPECT_EQ(check_qbm3_file(bytes).is_ok(), all_sound) << what;
  };
  for (size_t size = 0; size < file.size(); ++size) {
    check(file.substr(0, size), "cut at " + std::to_string(size));
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(refused_files, file.size()) << "a cut file passed";
  for (size_t at = 0; at < file.size() && !HasFailure(); ++at) {
    for (const int step : {1, -1}) {
      std::string changed = file;
      changed[at] = static_cast<char>(changed[at] + step);
      check(changed, "byte " + std::to_string(at) + " by " + std::to_string(step));
    }
  }
  std::mt19937_64 rng(54);
  for (int round = 0; round < 2000 && !HasFailure(); ++round) {
    std::string changed = file;
    changed[rng() % changed.size()] = static_cast<char>(rng());
    check(changed, "round " + std::to_string(round));
  }
  EXPECT_GT(refused_queries, 0u);
  EXPECT_GT(taken, 0u);  // bytes that carry values only (tfs below a block's largest, frequencies, counts)

  // What the checks stand for: a file cut inside its postings parses, and a
  // search passes over the lists it cannot read.
  const std::string cut = file.substr(0, file.size() - 1);
  ASSERT_OK(parse_qbm3_header(cut).status());
  EXPECT_TRUE(check_qbm3_dictionary(cut).is_error());
}

}  // namespace
}  // namespace quivra::sparse
