// The tiered retrieval executor: refusals and errors, deleted ids on every
// route, the tier-2 order and cut, the drop records, and each segment-stage
// route (segment files, partition mode, partition dense, the cluster).
#include "search/retrieval_dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "cluster/scripted_worker.h"
#include "common/forwarding_fs.h"
#include "core/unicode.h"
#include "db/build_status.h"
#include "db/segment_search.h"
#include "runtime/tier1_search.h"
#include "runtime/table_corpus.h"
#include "search/search_test_util.h"
#include "simd/kernel_table.h"
#include "sparse/bm25.h"
#include "sparse/qbm3.h"
#include "storage/table_manifest.h"

namespace quivra::search {
namespace {

using namespace testing;
using db::testing::Batch;
using db::testing::contains;
using db::testing::unit_vector;

core::CandidateSet bare_bm25(const db::EngineDatabase& db, const std::string& query, size_t k) {
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  if (corpus == nullptr) return {};
  return sparse::bm25_search(corpus->bm25, query, k, 1.2f, 0.75f);
}

std::vector<uint64_t> drop_ids(const core::QueryTrace& trace, core::DropStage stage) {
  std::vector<uint64_t> out;
  for (const core::DropRecord& d : trace.record.tier2.drops) {
    if (d.stage == stage) out.push_back(d.id);
  }
  return out;
}

class RetrievalDagTest : public SearchDbTest {
 protected:
  RetrievalStats run(core::SearchRequest& r, runtime::TierBudget b) {
    auto stats = execute_retrieval_dag(db(), r, b);
    EXPECT_TRUE(stats.is_ok()) << stats.message();
    return stats.is_ok() ? *stats : RetrievalStats{};
  }

  // `plain` answers the rows, scores (bit for bit) and counters of the same
  // request explained.
  void expect_answers_as_explained(core::SearchRequest plain, runtime::TierBudget b) {
    core::SearchRequest explained = plain;
    explained.trace = enabled_trace();
    EXPECT_EQ(run(plain, b), run(explained, b));
    EXPECT_EQ(plain.results.ids, explained.results.ids);
    ASSERT_EQ(plain.results.scores.size(), explained.results.scores.size());
    for (size_t i = 0; i < plain.results.scores.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(plain.results.scores[i]), std::bit_cast<uint32_t>(explained.results.scores[i]));
    }
  }
};

TEST_F(RetrievalDagTest, RefusesBm25ParametersBeforeAnyWork) {
  add({text_doc("alpha")});
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float k1;
    float b;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {1.2f, 0.75f, nullptr}, {0.0f, 0.0f, nullptr}, {100.0f, 1.0f, nullptr},
      {-0.1f, 0.5f, "BM25 k1 must be a finite number >= 0"},
      {nan, 0.5f, "BM25 k1 must be a finite number >= 0"},
      {inf, 0.5f, "BM25 k1 must be a finite number >= 0"},
      {1.2f, -0.01f, "BM25 b must be between 0 and 1"},
      {1.2f, 1.01f, "BM25 b must be between 0 and 1"},
      {1.2f, nan, "BM25 b must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k1) + " " + std::to_string(c.b));
    core::SearchRequest r = request("alpha");
    r.bm25_params = core::Bm25Params{c.k1, c.b};
    r.results = core::CandidateSet{{42}, {1.0f}};
    auto stats = execute_retrieval_dag(db(), r, budget(10, 10, 10));
    if (c.error == nullptr) {
      ASSERT_OK(stats);
      EXPECT_EQ(r.results.ids, std::vector<uint64_t>{0});
    } else {
      EXPECT_ERROR_TEXT(stats, c.error);
      EXPECT_EQ(r.results.ids, std::vector<uint64_t>{42});  // untouched
    }
  }
}

// The guard's refusal is the search's error, never an empty answer: a caller
// that reaches the executor without a check of its own (or after a build
// began since its own) cannot take it for "no row matches".
TEST_F(RetrievalDagTest, GuardRefusalIsTheSearchError) {
  add({text_doc("alpha")});
  const auto expect_refused = [&](const std::string& refusal) {
    LogCapture err;
    core::SearchRequest r = request("alpha");
    r.results = core::CandidateSet{{42}, {1.0f}};
    EXPECT_ERROR_TEXT(execute_retrieval_dag(db(), r, budget(10, 10, 10)), refusal);
    EXPECT_EQ(r.results.ids, std::vector<uint64_t>{42});  // untouched
    EXPECT_EQ(err.take(), "");
  };
  db().open_table(kTable).enter_bulk_ingest();
  expect_refused("bulk ingest in progress for table t");
  db().open_table(kTable).leave_bulk_ingest();
  {
    // A build that runs: its builder holds the table's build lock.
    const db::BuildLock running = db::BuildLock::hold(db::Table(dir_, kTable, core::default_file_system()));
    test_util::write_text(db::build_status_path(dir_, kTable),
                          R"({"state":"building","phase":null,"updated_unix_secs":1})");
    expect_refused("index build in progress for table t");
  }
  // The build is over: the same search answers.
  test_util::write_text(db::build_status_path(dir_, kTable), R"({"state":"ready","updated_unix_secs":2})");
  core::SearchRequest r = request("alpha");
  run(r, budget(10, 10, 10));
  EXPECT_EQ(r.results.ids, std::vector<uint64_t>{0});
}

TEST_F(RetrievalDagTest, UnreadableTombstonesFailTheSearch) {
  add({text_doc("alpha"), text_doc("alpha beta")});
  test_util::write_text(db::tombstones_path(dir_, kTable), "[1, oops]");
  core::SearchRequest r = request("alpha");
  auto stats = execute_retrieval_dag(db(), r, budget(10, 10, 10));
  ASSERT_TRUE(stats.is_error());
  EXPECT_NE(stats.message().find("tombstones.bin"), std::string::npos) << stats.message();
}

// Deleted ids taking tier-1 places are replaced by the next live rows, so the
// cut keeps as many live rows as the table has.
TEST_F(RetrievalDagTest, Tier1KeepsItsBudgetOfLiveRowsAfterDeletes) {
  std::vector<runtime::DocumentInput> docs;
  for (int i = 0; i < 40; ++i) docs.push_back(text_doc("alpha " + std::string(static_cast<size_t>(i % 9), 'x')));
  add(std::move(docs));
  const core::CandidateSet ranked = bare_bm25(db(), "alpha", 40);
  ASSERT_EQ(ranked.size(), 40u);
  const std::vector<uint64_t> deleted(ranked.ids.begin(), ranked.ids.begin() + 20);
  remove(deleted);

  core::SearchRequest r = request("alpha");
  r.trace = enabled_trace();
  const RetrievalStats stats = run(r, budget(5, 5, 5));
  EXPECT_EQ(stats.tier1, 5u);
  EXPECT_EQ(r.results.ids, std::vector<uint64_t>(ranked.ids.begin() + 20, ranked.ids.begin() + 25));
  // The trace holds one retrieval's candidate list, not every attempt.
  std::unordered_set<uint64_t> seen;
  for (const core::ScoredDoc& d : r.trace->record.tier1.bm25_candidates) EXPECT_TRUE(seen.insert(d.id).second);
}

TEST_F(RetrievalDagTest, GraphExpansionLeavesOutDeletedNeighbours) {
  // Ids 0..9 in one add: consecutive ids are graph neighbours.
  std::vector<runtime::DocumentInput> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(text_doc(i == 5 ? "needle" : "hay"));
  add(std::move(docs));
  remove({4});
  core::SearchRequest r = request("needle");
  r.graph_expand = true;
  r.expand_hops = 2;
  run(r, budget(10, 10, 10));
  EXPECT_TRUE(contains(r.results, 3));  // reached through the deleted 4
  EXPECT_TRUE(contains(r.results, 6));
  EXPECT_FALSE(contains(r.results, 4));
}

// The tier-2 cut keeps the best fused rows: a row low in BM25 that the
// metadata filter also holds outranks the rows above it.
TEST_F(RetrievalDagTest, Tier2CutKeepsTheBestFusedRows) {
  add({text_doc("alpha alpha alpha", {{"status", "closed"}}), text_doc("alpha alpha", {{"status", "closed"}}),
       text_doc("alpha beta gamma delta", {{"status", "open"}})});
  core::SearchRequest r = request("status:open alpha");
  r.trace = enabled_trace();
  const RetrievalStats stats = run(r, budget(10, 1, 1));
  EXPECT_EQ(stats.tier2, 1u);
  EXPECT_EQ(r.results.ids, std::vector<uint64_t>{2});
  // rrf_merged keeps the fused order.
  std::vector<uint64_t> merged;
  for (const core::ScoredDoc& d : r.trace->record.tier2.rrf_merged) merged.push_back(d.id);
  EXPECT_EQ(merged, (std::vector<uint64_t>{0, 1, 2}));
}

// A search that can use only the first tier2 rows of its BM25 tier 1 ranks
// no deeper; an explained search ranks the whole tier-1 budget. Both must
// answer the same rows, scores and counters, with and without deleted rows
// near the top, for words in every document, in a few, or in none.
TEST_F(RetrievalDagTest, PlainSearchAnswersWhatTheExplainedSearchAnswers) {
  std::vector<runtime::DocumentInput> docs;
  for (int i = 0; i < 120; ++i) {
    std::string text;
    for (int r = 0; r <= i % 7; ++r) text += "common ";
    text += std::string(static_cast<size_t>(i % 5 + 1), 'x');
    if (i % 3 == 0) text += " mid";
    if (i % 3 == 1) text += " side";
    if (i % 6 == 0) text += " sixth";  // every one also "mid"
    if (i == 5 || i == 50 || i == 100) text += " rare";
    docs.push_back(text_doc(text, {{"kind", i % 2 == 0 ? "even" : "odd"}}));
  }
  add(std::move(docs));
  const std::vector<std::string> queries = {"common", "common rare",     "mid",  "mid side",
                                            "mid sixth", "mid rare common", "rare", "absent",
                                            "common kind:even", "common #kind", ""};
  // 120 documents hold "common", 80 "mid" or "side" (40 each): tiers 1 of
  // 78 and 118 are more than the deletes leave, 200 is more than all.
  const std::vector<runtime::TierBudget> budgets = {budget(50, 5, 3),    budget(78, 10, 10), budget(100, 20, 5),
                                                    budget(110, 10, 10), budget(118, 10, 10), budget(200, 5, 5),
                                                    budget(8, 8, 8)};
  const core::CandidateSet ranked = bare_bm25(db(), "common", 120);
  for (bool with_deletes : {false, true}) {
    if (with_deletes) remove({ranked.ids[0], ranked.ids[2], ranked.ids[3], 63, 64, 66, 67});
    for (const std::string& q : queries) {
      for (const runtime::TierBudget& b : budgets) {
        for (uint32_t rrf_k : {60u, 0u}) {
          SCOPED_TRACE(q + " " + std::to_string(b.tier1) + "/" + std::to_string(b.tier2) + " rrf_k=" +
                       std::to_string(rrf_k) + (with_deletes ? " deletes" : ""));
          core::SearchRequest plain = request(q);
          plain.rrf_k = rrf_k;
          core::SearchRequest explained = plain;
          explained.trace = enabled_trace();
          EXPECT_EQ(run(plain, b), run(explained, b));
          EXPECT_EQ(plain.results.ids, explained.results.ids);
          EXPECT_EQ(plain.results.scores, explained.results.scores);
        }
      }
    }
  }
}

// Seeded tables filled in several batches, with terms in a few to a few
// hundred documents (so that the query terms' lists hold fewer, as many and
// more documents than tier 1 asks for) and some documents deleted: a plain
// search answers the rows, scores and counters of the explained one, which
// ranks every tier-1 row.
TEST_F(RetrievalDagTest, PlainSearchOfShortListsAnswersWhatTheExplainedSearchAnswers) {
  std::mt19937_64 rng(33);
  const auto word = [&]() {
    // Word w<r> in about 1 / (r + 1) of the texts.
    const double u = std::uniform_real_distribution<double>(0.0, std::log(400.0))(rng);
    return "w" + std::to_string(static_cast<int>(std::exp(u)) - 1);
  };
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<runtime::DocumentInput> docs;
    for (int d = 0; d < 150; ++d) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 12);
      for (int w = 0; w < n; ++w) text += word() + " ";
      docs.push_back(text_doc(text));
    }
    add(std::move(docs));
  }
  std::vector<std::string> queries = {"w0", "w3", "w40", "w150", "w399", "absent", "w7 w7", "w5 w90"};
  for (int q = 0; q < 24; ++q) {
    std::string query;
    for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) query += word() + " ";
    queries.push_back(query);
  }
  const std::vector<runtime::TierBudget> budgets = {budget(50, 10, 10), budget(120, 20, 5), budget(300, 10, 3),
                                                    budget(600, 100, 100), budget(30, 29, 1)};
  for (bool with_deletes : {false, true}) {
    if (with_deletes) {
      std::vector<uint64_t> gone;
      for (uint64_t id = 0; id < 600; ++id) {
        if (rng() % 5 == 0) gone.push_back(id);
      }
      remove(gone);
    }
    for (const std::string& q : queries) {
      for (const runtime::TierBudget& b : budgets) {
        SCOPED_TRACE(q + " " + std::to_string(b.tier1) + "/" + std::to_string(b.tier2) + "/" +
                     std::to_string(b.tier3) + (with_deletes ? " deletes" : ""));
        expect_answers_as_explained(request(q), b);
      }
    }
  }
}

TEST_F(RetrievalDagTest, DropRecordsOfCragAndTheFinalCut) {
  // Six documents ranked 0..5 by BM25 (fewer matches per length further on).
  add({text_doc("kiwi kiwi kiwi kiwi kiwi kiwi"), text_doc("kiwi kiwi kiwi kiwi kiwi a"),
       text_doc("kiwi kiwi kiwi kiwi a b"), text_doc("kiwi kiwi kiwi a b c"), text_doc("kiwi kiwi a b c d"),
       text_doc("kiwi a b c d e")});
  ASSERT_EQ(bare_bm25(db(), "kiwi", 6).ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));

  core::SearchRequest r = request("kiwi");
  r.crag = true;
  r.trace = enabled_trace();
  const RetrievalStats stats = run(r, budget(10, 10, 1));
  // The fused scores fall with the position: CRAG keeps the upper half (the
  // median is the upper middle), the final cut keeps one row.
  EXPECT_EQ(drop_ids(*r.trace, core::DropStage::CragFilter), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(drop_ids(*r.trace, core::DropStage::Tier2BudgetCut), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(stats.tier2, 3u);
  EXPECT_EQ(stats.tier3, 1u);
  EXPECT_EQ(r.results.ids, std::vector<uint64_t>{0});
  for (const core::DropRecord& d : r.trace->record.tier2.drops) {
    EXPECT_EQ(d.reason, d.stage == core::DropStage::CragFilter ? "removed by CRAG median relevance filter"
                                                                : "cut at tier2\u2192tier3 budget");
  }
  EXPECT_TRUE(r.trace->record.tier1.drops.empty());
  EXPECT_TRUE(r.trace->record.tier3.drops.empty());
}

TEST_F(RetrievalDagTest, InMemoryTableNeverFansOut) {
  add({text_doc("alpha one"), text_doc("alpha two")});
  ASSERT_TRUE(db::table_has_segment_bm25(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  core::SearchRequest r = request("alpha");
  const RetrievalStats stats = run(r, budget(10, 10, 10));
  EXPECT_EQ(stats.segments_scanned, 0u);
  EXPECT_EQ(stats.segment_workers, 0u);
  EXPECT_EQ(r.results.size(), 2u);
}

// Six segments of ids 0..11, the word "blue" in segments 1 (ids 2 > 3 by
// BM25) and 4 (ids 9 > 8) only.
std::vector<Batch> six_segments() {
  return {Batch{{"red one", "red two"}},         Batch{{"blue blue three", "blue four"}},
          Batch{{"green five", "green six"}},    Batch{{"red seven", "red eight"}},
          Batch{{"blue nine", "blue blue ten"}}, Batch{{"white eleven", "white twelve"}}};
}

TEST_F(RetrievalDagTest, SegmentModeSearchesTheSelectedSegments) {
  for (uint32_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    write_segment_table(six_segments(), /*segment_only=*/true, workers);
    core::SearchRequest r = request("blue");
    const RetrievalStats stats = run(r, budget(10, 10, 10));
    EXPECT_EQ(stats.segments_scanned, 2u);
    EXPECT_EQ(stats.segment_workers, workers);
    // Both segments' hits ranked together, although the list was not cut.
    EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2, 9, 3, 8}));
    db_.reset();
    std::filesystem::remove_all(db::table_dir(dir_, kTable));
  }
}

TEST_F(RetrievalDagTest, SegmentModeLeavesOutDeletedIdsBeforeTheCut) {
  write_segment_table(six_segments(), true, 2);
  remove({9, 2});
  core::SearchRequest r = request("blue");
  run(r, budget(10, 2, 2));
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{3, 8}));
}

// A weak batch, then a batch that scores higher, as two segments: when the
// segments' merged rows fit the tier-2 budget, the final cut must still keep
// the best rows, whichever segment holds them. On every segment route
// (segment files and partitions, one thread or three), each tier-3 answer is
// the first rows of the widest one, and the widest is in ranked order.
TEST_F(RetrievalDagTest, SegmentStageRanksTheMergedRowsBeforeTheFinalCut) {
  Batch weak;
  Batch strong;
  for (int i = 0; i < 10; ++i) {
    weak.texts.push_back("apple filler" + std::to_string(i) + " more words here");
    strong.texts.push_back("apple apple apple x" + std::to_string(i));
  }
  for (const bool segment_only : {true, false}) {
    for (uint32_t workers : {1u, 3u}) {
      SCOPED_TRACE(std::string(segment_only ? "segment files, " : "partitions, ") + std::to_string(workers) +
                   " workers");
      write_segment_table({weak, strong}, segment_only, workers);
      core::SearchRequest widest = request("apple");
      run(widest, budget(100, 50, 20));
      ASSERT_EQ(widest.results.size(), 20u);
      core::CandidateSet ranked = widest.results;
      core::candidate_set_sort_by_score(ranked, true);
      EXPECT_EQ(widest.results.ids, ranked.ids);
      EXPECT_EQ(widest.results.scores, ranked.scores);
      // Every row of the denser batch (ids 10..19) outscores every other.
      for (size_t i = 0; i < 10; ++i) EXPECT_GE(widest.results.ids[i], 10u) << i;
      for (uint32_t k : {1u, 5u, 10u, 13u}) {
        core::SearchRequest r = request("apple");
        run(r, budget(100, 50, k));
        const core::CandidateSet first = core::candidate_set_slice(widest.results, 0, k);
        EXPECT_EQ(r.results.ids, first.ids) << k;
        EXPECT_EQ(r.results.scores, first.scores) << k;
      }
      db_.reset();
      std::filesystem::remove_all(db::table_dir(dir_, kTable));
    }
  }
}

// Many matches in every segment: the segments share the k-th score found so
// far, which leaves out most rows, yet the kept rows are the best of all
// segments' answers, as found when every segment answers in full (tier2
// above the per-segment count takes that path), deleted ids left out.
TEST_F(RetrievalDagTest, SegmentModeSharedScoreKeepsTheBestRows) {
  std::vector<Batch> batches(6);
  for (uint32_t p = 0; p < 6; ++p) {
    for (uint32_t d = 0; d < 12; ++d) {
      std::string text = "blue";
      for (uint32_t r = 0; r < (d * 7 + p * 3) % 5; ++r) text += " blue";
      batches[p].texts.push_back(text + " w" + std::to_string(d % 4));
    }
  }
  for (uint32_t workers : {1u, 3u}) {
    for (const std::vector<uint64_t>& deleted : {std::vector<uint64_t>{}, std::vector<uint64_t>{13, 40, 41, 70}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(deleted.size()) + " deleted");
      write_segment_table(batches, true, workers);
      if (!deleted.empty()) remove(deleted);
      for (const char* query : {"blue", "blue w1", "w2 w3"}) {
        core::SearchRequest full = request(query);
        run(full, budget(40, 30, 10));  // 20 rows per segment, 30 kept: every segment answers in full
        core::candidate_set_sort_by_score(full.results, true);
        core::SearchRequest shared = request(query);
        run(shared, budget(40, 6, 10));  // 6 kept of 20 per segment
        EXPECT_EQ(shared.results, core::candidate_set_slice(full.results, 0, 6)) << query;
        for (uint64_t id : deleted) {
          EXPECT_EQ(std::count(shared.results.ids.begin(), shared.results.ids.end(), id), 0);
        }
      }
      db_.reset();
      std::filesystem::remove_all(db::table_dir(dir_, kTable));
    }
  }
}

// The segment stage answered the plain way: every selected segment's own
// answer (`hits` rows, deleted ids left out), merged in segment order, ranked
// (a stable ranking) and cut to the best `tier2`.
core::CandidateSet plain_segment_rows(db::EngineDatabase& db, const std::string& query, uint64_t hits,
                                      uint32_t tier2) {
  const uint32_t count = static_cast<uint32_t>(std::max<size_t>(
      storage::load_table_manifest(db::table_manifest_path(db.root(), kTable))->segments.size(), 4));
  auto plan = db::plan_segment_bm25_search(db::Table(db.root(), kTable, db.fs()), count, query, nullptr);
  EXPECT_TRUE(plan.is_ok()) << plan.message();
  auto deleted = db::table_deleted_ids(db, kTable);
  EXPECT_TRUE(deleted.is_ok()) << deleted.message();
  core::CandidateSet rows;
  for (const auto& path : plan->paths) {
    if (!path) continue;
    auto own = db::search_segment_bm25_cached(*path, query, hits, nullptr, db.fs(), deleted->get());
    EXPECT_TRUE(own.is_ok()) << own.message();
    for (size_t i = 0; i < own->size(); ++i) core::candidate_set_push(rows, own->ids[i], own->scores[i]);
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return core::candidate_ranks_before(rows.ids[a], rows.scores[a], rows.ids[b], rows.scores[b]);
  });
  core::CandidateSet cut;
  for (size_t i = 0; i < std::min<size_t>(tier2, order.size()); ++i) {
    core::candidate_set_push(cut, rows.ids[order[i]], rows.scores[order[i]]);
  }
  return cut;
}

// Seeded segment-only tables, with and without deletes, under a budget that
// holds every side file and one that holds none: for budgets whose tier 2
// lies below, at or above the rows per segment, the stage keeps exactly the
// rows of every segment answering in full, and looks each selected side
// file up once per query (a segment that the shared score cut short is
// searched again from the file already loaded, never loaded a second time).
TEST_F(RetrievalDagTest, SegmentModeAnswersAsEverySegmentInFull) {
  std::mt19937 rng(11);
  const std::vector<std::string> vocab = {"amber", "blue", "coral", "denim", "ebony", "fawn", "gold", "hazel"};
  std::vector<Batch> batches(7);
  for (uint32_t p = 0; p < batches.size(); ++p) {
    for (uint32_t d = 0; d < 9 + p; ++d) {
      std::string text;
      const uint32_t words = 1 + rng() % 6;
      // Later segments lean to later words: terms spread unevenly.
      for (uint32_t w = 0; w < words; ++w) text += vocab[(p / 2 + rng() % 5) % vocab.size()] + " ";
      // Words of their own make every side file larger than the small budget.
      for (uint32_t w = 0; w < 4; ++w) text += "filler" + std::to_string((p * 100 + d) * 4 + w) + " ";
      batches[p].texts.push_back(text);
    }
  }
  const std::vector<std::string> queries = {"blue", "gold", "amber blue", "coral denim ebony", "hazel fawn gold blue",
                                            "amber amber", "nothing"};
  const std::vector<runtime::TierBudget> budgets = {budget(10, 1, 1), budget(10, 2, 2),   budget(10, 3, 1),
                                                    budget(4, 6, 10), budget(40, 37, 10), budget(6, 30, 2),
                                                    budget(100, 100, 50)};
  for (const char* index_bytes : {"1024", "1073741824"}) {
    test_util::ScopedEnv env("QUIVRA_CACHE_INDEX_BYTES", index_bytes);
    for (uint32_t workers : {1u, 3u}) {
      for (const std::vector<uint64_t>& deleted : {std::vector<uint64_t>{}, std::vector<uint64_t>{1, 12, 30, 31, 55}}) {
        write_segment_table(batches, true, workers);
        if (!deleted.empty()) remove(deleted);
        for (const std::string& query : queries) {
          for (const runtime::TierBudget& b : budgets) {
            SCOPED_TRACE(std::string(index_bytes) + " bytes, " + std::to_string(workers) + " workers, " +
                         std::to_string(deleted.size()) + " deleted, " + query + ", budget " +
                         std::to_string(b.tier1) + "/" + std::to_string(b.tier2) + "/" + std::to_string(b.tier3));
            const uint64_t hits = std::min<uint64_t>(b.tier1, 2 * uint64_t{b.tier3});
            const core::CandidateSet expected = plain_segment_rows(db(), query, hits, b.tier2);
            const storage::HitMiss before = db().storage_cache()->cache_hit_miss_totals();
            core::SearchRequest r = request(query);
            const RetrievalStats stats = run(r, b);
            const storage::HitMiss after = db().storage_cache()->cache_hit_miss_totals();
            // The final cut keeps the first tier-3 rows.
            const core::CandidateSet kept = core::candidate_set_slice(expected, 0, b.tier3);
            EXPECT_EQ(r.results.ids, kept.ids);
            EXPECT_EQ(r.results.scores, kept.scores);
            if (std::string(index_bytes) == "1024") {
              // One counted miss per file on one thread; threads that
              // find the one file the budget holds count nothing for it.
              if (workers == 1) {
                EXPECT_EQ(after.misses - before.misses, stats.segments_scanned);
              } else {
                EXPECT_LE(after.misses - before.misses, stats.segments_scanned);
              }
              EXPECT_EQ(after.hits, before.hits);
            }
          }
        }
        db_.reset();
        std::filesystem::remove_all(db::table_dir(dir_, kTable));
      }
    }
  }
}

// "gold" is rare in one segment (a high idf) and in every document of the
// other: the rare one answers first and its one row sets the shared score,
// below which the other segment lies whole. With tier 2 at one row the
// stage keeps every segment's whole answer cut to the best row, found
// from the side files loaded once: one counted miss per file under a budget
// that holds none of them.
TEST_F(RetrievalDagTest, SegmentModeLoadsEachSideFileOncePerQuery) {
  test_util::ScopedEnv env("QUIVRA_CACHE_INDEX_BYTES", "1024");
  Batch rare;
  Batch common;
  for (uint32_t d = 0; d < 30; ++d) {
    const std::string own = " filler" + std::to_string(d) + "a filler" + std::to_string(d) + "b";
    rare.texts.push_back((d == 0 ? "gold coin" : "silver") + own);
    common.texts.push_back("gold ring" + own);
  }
  write_segment_table({common, rare}, true, 1);
  const core::CandidateSet expected = plain_segment_rows(db(), "gold", 2, 1);
  ASSERT_EQ(expected.ids, (std::vector<uint64_t>{30}));
  for (int round = 0; round < 3; ++round) {
    const storage::HitMiss before = db().storage_cache()->cache_hit_miss_totals();
    core::SearchRequest r = request("gold");
    const RetrievalStats stats = run(r, budget(10, 1, 1));
    const storage::HitMiss after = db().storage_cache()->cache_hit_miss_totals();
    EXPECT_EQ(stats.segments_scanned, 2u);
    EXPECT_EQ(r.results, expected);
    EXPECT_EQ(after.misses - before.misses, 2u) << "round " << round;
    EXPECT_EQ(after.hits, before.hits);
  }
}

TEST_F(RetrievalDagTest, PartitionModeSearchesEverySegmentFile) {
  write_segment_table(six_segments(), /*segment_only=*/false, 3);
  ASSERT_EQ(db().find_corpus(kTable), nullptr);
  remove({9});
  core::SearchRequest r = request("blue");
  const RetrievalStats stats = run(r, budget(10, 10, 10));
  EXPECT_EQ(stats.segments_scanned, 6u);  // every partition: one per segment, at least 4
  EXPECT_EQ(stats.segment_workers, 1u);   // in parallel only when distributed
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2, 3, 8}));
}

// A segment side file that cannot be read whole as written (another file, or
// a cut one) is the search's error, naming the table and the file, whether
// the segments are searched together or one by one, on one thread or more:
// never an answer without that segment's rows.
TEST_F(RetrievalDagTest, ADamagedSegmentSideFileIsTheSearchsError) {
  for (const uint32_t workers : {1u, 3u}) {
    db_.reset();
    std::filesystem::remove_all(dir_);
    write_segment_table(six_segments(), true, workers);
    auto manifest = storage::load_table_manifest(db::table_manifest_path(dir_, kTable));
    ASSERT_OK(manifest);
    const std::string damaged = db::segment_bm25_path(dir_, kTable, manifest->segments[4]);
    const std::string sound = test_util::read_text(damaged);
    for (const std::string& bytes : {std::string("not a postings file"), sound.substr(0, sound.size() / 2),
                                     sound.substr(0, sound.size() - 1)}) {
      test_util::write_text(damaged, bytes);
      for (const runtime::TierBudget b : {budget(10, 10, 10), budget(10, 0, 10)}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(bytes.size()) + " bytes, tier2 " +
                     std::to_string(b.tier2));
        LogCapture err;
        core::SearchRequest r = request("blue");
        const auto stats = execute_retrieval_dag(db(), r, b);
        ASSERT_TRUE(stats.is_error());
        EXPECT_EQ(stats.status().kind(), core::StatusKind::Corruption);
        const std::string prefix = std::string("table ") + kTable + ": " + damaged + ": ";
        EXPECT_EQ(stats.message().rfind(prefix, 0), 0u) << stats.message();
        EXPECT_GT(stats.message().size(), prefix.size());
        EXPECT_EQ(err.take(), "");
      }
    }
    test_util::write_text(damaged, sound);
    core::SearchRequest r = request("blue");
    run(r, budget(10, 10, 10));
    EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2, 9, 3, 8}));
  }
}

TEST_F(RetrievalDagTest, SparseFlagOffSkipsTheSegmentBm25Stage) {
  write_segment_table(six_segments(), true, 1);
  core::SearchRequest r = request("blue", /*sparse=*/false, /*dense=*/true);
  r.query_vector = unit_vector(1);
  const RetrievalStats stats = run(r, budget(10, 10, 10));
  // The dense stage visits every segment's vector file; these segments hold
  // no embedding, and no BM25 hit of "blue" comes back.
  EXPECT_EQ(stats.segments_scanned, 6u);
  EXPECT_TRUE(r.results.empty());
}

TEST_F(RetrievalDagTest, PartitionDenseSearchLeavesOutDeletedIds) {
  add(db::testing::docs(0, 100));  // embedded: partition graph files are written
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  remove({7});
  for (uint64_t n : {7u, 8u}) {
    SCOPED_TRACE(n);
    core::SearchRequest r = request("", /*sparse=*/false, /*dense=*/true);
    r.query_vector = unit_vector(n);
    const RetrievalStats stats = run(r, budget(20, 5, 5));
    EXPECT_EQ(stats.segments_scanned, 4u);
    EXPECT_EQ(stats.segment_workers, 1u);
    EXPECT_EQ(r.results.size(), 5u);
    EXPECT_FALSE(contains(r.results, 7));
    if (n == 8) {
      EXPECT_EQ(r.results.ids.front(), 8u);
    }
  }
}

// A table whose documents are mostly deleted, with no compaction since: a
// dense search answers its budget of live rows whenever that many are live,
// the best of them (recall@10 at least 0.95 against an exact search of the
// live rows), at 95%, 99% and 99.9% deleted, plain, explained and on the
// diskann route; and it reports the route it took: the partitions' live rows
// scanned, none walked.
TEST_F(RetrievalDagTest, MostlyDeletedTableAnswersItsBudgetOfLiveRows) {
  const size_t n = 2000;
  add(db::testing::docs(0, n));
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  std::vector<uint64_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 rng(88);
  std::shuffle(order.begin(), order.end(), rng);
  size_t gone = 0;
  for (const double share : {0.95, 0.99, 0.999}) {
    const size_t upto = static_cast<size_t>(share * static_cast<double>(n));
    remove(std::vector<uint64_t>(order.begin() + static_cast<std::ptrdiff_t>(gone),
                                 order.begin() + static_cast<std::ptrdiff_t>(upto)));
    gone = upto;
    const std::unordered_set<uint64_t> deleted(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(gone));
    const size_t live = n - gone;
    struct Case {
      const char* name;
      bool diskann;
      bool trace;
    };
    for (const Case c : {Case{"dense", false, false}, Case{"diskann", true, false}, Case{"explained", false, true}}) {
      SCOPED_TRACE(std::string(c.name) + " share " + std::to_string(share));
      size_t hits = 0;
      size_t wanted = 0;
      for (uint64_t q = 0; q < 20; ++q) {
        core::SearchRequest r = request("", /*sparse=*/false, /*dense=*/true);
        r.diskann = c.diskann;
        if (c.trace) r.trace = enabled_trace();
        r.query_vector = unit_vector(100000 + q);
        const RetrievalStats stats = run(r, budget(500, 50, 10));
        ASSERT_EQ(r.results.size(), std::min<size_t>(10, live));
        EXPECT_EQ(stats.dense_route, (runtime::DenseRoute{runtime::DenseRouteKind::PartitionGraphs, 0, live}));
        std::vector<std::pair<float, uint64_t>> exact;
        for (uint64_t id = 0; id < n; ++id) {
          if (!deleted.contains(id)) exact.emplace_back(simd::dot_f32(*r.query_vector, unit_vector(id)), id);
        }
        std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::unordered_set<uint64_t> truth;
        for (size_t i = 0; i < std::min<size_t>(10, exact.size()); ++i) truth.insert(exact[i].second);
        for (uint64_t id : r.results.ids) {
          ASSERT_FALSE(deleted.contains(id)) << id;
          hits += truth.count(id);
        }
        wanted += truth.size();
      }
      EXPECT_GE(static_cast<double>(hits) / static_cast<double>(wanted), 0.95);
    }
  }
}

// Every row the partition stage answers carries the score of its document's
// embedding as it now stands, bit for bit: also after a document is replaced
// under its id and no graph is rebuilt (the graph still holds the old row,
// which the walk scores; the re-scoring must then read the new one).
TEST_F(RetrievalDagTest, PartitionDenseScoresAreThoseOfTheStoredEmbeddings) {
  add(db::testing::docs(0, 100));  // embedded: partition graph files are written
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  const auto search = [&](const std::vector<float>& query) {
    core::SearchRequest r = request("", /*sparse=*/false, /*dense=*/true);
    r.query_vector = query;
    EXPECT_EQ(run(r, budget(20, 10, 10)).segments_scanned, 4u);  // the partition stage answered
    EXPECT_FALSE(r.results.empty());
    const runtime::TableCorpus* corpus = db().find_corpus(kTable);
    for (size_t i = 0; i < r.results.size(); ++i) {
      const runtime::CorpusDocument* d = corpus->documents.find(r.results.ids[i]);
      if (d == nullptr || !d->embedding) {
        ADD_FAILURE() << "no embedding for " << r.results.ids[i];
        continue;
      }
      EXPECT_EQ(std::bit_cast<uint32_t>(r.results.scores[i]),
                std::bit_cast<uint32_t>(simd::dot_f32(query, *d->embedding)))
          << r.results.ids[i];
    }
    return r.results;
  };
  for (uint64_t n : {8u, 31u, 77u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(search(unit_vector(n)).ids.front(), n);
  }
  runtime::TableCorpus& corpus = db().open_table(kTable).corpus();
  runtime::DocumentInput replacement = db::testing::docs(8, 1).front();
  replacement.embedding = unit_vector(5000);
  runtime::corpus_upsert_document(corpus, 8, std::move(replacement), corpus.partition_count);
  // The walk still finds 8's old row equal to the query; its score is now
  // that of the new embedding, far below 1.
  EXPECT_NE(search(unit_vector(8)).ids.front(), 8u);
}

// The partition graphs keep the partition count they were built with while
// adds change the table's: the partition stage walks them (their files on
// disk) and scans nothing, and still ranks as an exact scan of every row
// would (the graphs are small enough for their walks to see every node).
TEST_F(RetrievalDagTest, PartitionGraphsKeepTheirCountWhileTheTablesCountChanges) {
  const test_util::ScopedEnv no_auto_compaction(std::vector<std::string>{},
                                                {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000000"},
                                                 {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000000"}});
  // One segment per add: the table's count goes 4, 4, 4, 4, 5, 6.
  uint64_t n = 0;
  for (const size_t count : {60, 6, 6, 6, 6, 30}) {
    add(db::testing::docs(n, count));
    n += count;
  }
  ASSERT_EQ(db::table_partition_count(db(), kTable), 6u);
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  const runtime::TableCorpus* corpus = db().find_corpus(kTable);
  ASSERT_EQ(corpus->graph_partitions, 4u);
  ASSERT_EQ(corpus->partition_graphs.size(), 4u);
  ASSERT_TRUE(runtime::corpus_partitions_searchable(corpus));

  struct Case {
    const char* name;
    bool diskann;
    bool trace;
  };
  for (const Case c : {Case{"dense", false, false}, Case{"diskann", true, false}, Case{"explained", false, true}}) {
    for (uint64_t q : {3u, 70u, 1000u}) {
      SCOPED_TRACE(std::string(c.name) + " query " + std::to_string(q));
      core::SearchRequest r = request("", /*sparse=*/false, /*dense=*/true);
      r.diskann = c.diskann;
      if (c.trace) r.trace = enabled_trace();
      r.query_vector = unit_vector(q);
      const RetrievalStats stats = run(r, budget(20, 10, 5));
      EXPECT_EQ(stats.segments_scanned, 4u);  // the partition stage answered, by the graphs' count
      EXPECT_EQ(stats.dense_route, (runtime::DenseRoute{runtime::DenseRouteKind::PartitionGraphs, 4, 0}));
      // The exact best five of every document, bit for bit.
      std::vector<std::pair<float, uint64_t>> exact;
      for (uint64_t id = 0; id < n; ++id) {
        exact.emplace_back(simd::dot_f32(*r.query_vector, *corpus->documents.find(id)->embedding), id);
      }
      std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      ASSERT_EQ(r.results.size(), 5u);
      for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.results.ids[i], exact[i].second) << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(r.results.scores[i]), std::bit_cast<uint32_t>(exact[i].first)) << i;
      }
    }
  }
}

// A request with words and a query vector keeps the candidates of both, the
// words' hit and the best dense hits, and orders them all by dot product
// with the vector: the partition stage widens the list instead of replacing
// it, and without partition graphs tier 1's dense hits widen it the same
// way. The trace shows every candidate (the rows kept and those the final
// cut dropped); the cut keeps the best tier2 of them, whatever tier3 asks,
// and the plain search answers what the explained one does.
TEST_F(RetrievalDagTest, WordsAndAVectorKeepTheCandidatesOfBoth) {
  const TopicDocs topics(300);
  add(topics.docs);
  constexpr size_t kTier2 = 10;
  for (const bool graphs : {true, false}) {
    if (!graphs) drop_partition_graphs();
    for (const uint64_t code : {17u, 123u, 250u}) {
      SCOPED_TRACE(TopicDocs::code_word(code) + (graphs ? " with" : " without") + " partition graphs");
      core::SearchRequest r = request(TopicDocs::code_word(code), /*sparse=*/true, /*dense=*/true);
      const std::vector<float>& q = topics.centres[(code + 5) % TopicDocs::kTopics];  // another topic's
      r.query_vector = q;
      const runtime::TierBudget b = budget(100, kTier2, 4 * kTier2);
      expect_answers_as_explained(r, b);
      r.trace = enabled_trace();
      const RetrievalStats stats = run(r, b);
      EXPECT_EQ(stats.segments_scanned, graphs ? 4u : 0u);
      EXPECT_EQ(stats.tier3, kTier2);
      std::vector<uint64_t> candidates = r.results.ids;
      for (uint64_t id : drop_ids(*r.trace, core::DropStage::Tier2BudgetCut)) candidates.push_back(id);
      const auto candidate = [&](uint64_t id) {
        return std::find(candidates.begin(), candidates.end(), id) != candidates.end();
      };
      EXPECT_TRUE(candidate(code));
      std::vector<std::pair<float, uint64_t>> exact;
      for (uint64_t id = 0; id < topics.embeddings.size(); ++id) {
        exact.emplace_back(simd::dot_f32(q, topics.embeddings[id]), id);
      }
      std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t k = 0; k < kTier2; ++k) {
        EXPECT_TRUE(candidate(exact[k].second)) << exact[k].second;
        ASSERT_LT(k, r.results.size());
        EXPECT_EQ(r.results.ids[k], exact[k].second);
        EXPECT_EQ(r.results.scores[k], exact[k].first);
      }
    }
  }
}

// A dense search that keeps only its best rows takes them straight from the
// partition walks; the explained search, which keeps every row, answers the
// same rows, scores and counters at every breadth and budget (tier 3 above
// tier 2, and none, included), with and without deleted ids.
TEST_F(RetrievalDagTest, PlainDenseSearchAnswersWhatTheExplainedSearchAnswers) {
  add(db::testing::docs(0, 150));  // embedded: main and partition graphs
  add(db::testing::docs(150, 60));
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  const std::vector<runtime::TierBudget> budgets = {budget(20, 5, 5),    budget(5, 3, 2), budget(300, 60, 10),
                                                    budget(1, 1, 1),     budget(0, 0, 0), budget(20, 5, 8),
                                                    budget(20, 10, 0)};
  for (const bool with_deletes : {false, true}) {
    if (with_deletes) remove({3, 40, 41, 170});
    for (const char* ef : {"1", "3", "16", "64", "1000"}) {
      test_util::ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", ef);
      for (const runtime::TierBudget& b : budgets) {
        for (uint64_t n : {3u, 41u, 1000u}) {
          for (const char* query : {"", "common"}) {
            SCOPED_TRACE(std::string("ef ") + ef + " budget " + std::to_string(b.tier2) + "/" +
                         std::to_string(b.tier3) + " vector " + std::to_string(n) + " query '" + query + "'" +
                         (with_deletes ? " deletes" : ""));
            core::SearchRequest plain = request(query, /*sparse=*/*query != '\0', /*dense=*/true);
            plain.query_vector = unit_vector(n);
            expect_answers_as_explained(std::move(plain), b);
          }
        }
      }
    }
  }
}

// A dense search whose partition stage replaces the list leaves the main
// graph unwalked where the counters allow: it answers the rows, scores and
// counters of the search that walks it, for requests whose other sources
// find rows or none, with CRAG, expansion, a trace, the diskann route, a
// query of another length, deleted ids, and every breadth; and the row count
// it goes by is the one hybrid_search answers.
TEST_F(RetrievalDagTest, DenseSearchWithoutTheMainWalkAnswersAsTheSearchThatWalksIt) {
  add(db::testing::docs(0, 150));  // embedded: main and partition graphs
  add(db::testing::docs(150, 60));
  ASSERT_TRUE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false));
  struct Case {
    std::string query;
    bool sparse = false;
    bool crag = false;
    bool expand = false;
    bool trace = false;
    bool diskann = false;
  };
  const std::vector<Case> cases = {
      {""},
      {"nothingmatches", true},
      {"common", true},
      {"n:5"},
      {"#n"},
      {"", false, true},
      {"", false, false, true},
      {"", false, false, false, true},
      {"", false, false, false, false, true},
  };
  const std::vector<runtime::TierBudget> budgets = {budget(20, 5, 5), budget(5, 3, 2), budget(300, 60, 10),
                                                    budget(1, 1, 1), budget(0, 0, 0)};
  const std::vector<std::vector<float>> vectors = {unit_vector(3), unit_vector(1000),
                                                   unit_vector(4, db::testing::kDim - 1)};
  size_t counted = 0;
  for (const bool with_deletes : {false, true}) {
    if (with_deletes) remove({3, 40, 41, 170});
    for (const char* ef : {"1", "3", "16", "64", "1000"}) {
      test_util::ScopedEnv env("QUIVRA_HNSW_EF_SEARCH", ef);
      for (size_t c = 0; c < cases.size(); ++c) {
        for (const runtime::TierBudget& b : budgets) {
          for (size_t v = 0; v < vectors.size(); ++v) {
            SCOPED_TRACE("case " + std::to_string(c) + " ef " + ef + " budget " + std::to_string(b.tier1) + "/" +
                         std::to_string(b.tier2) + " vector " + std::to_string(v) + (with_deletes ? " deletes" : ""));
            core::SearchRequest quick = request(cases[c].query, cases[c].sparse, /*dense=*/true);
            quick.query_vector = vectors[v];
            quick.crag = cases[c].crag;
            quick.graph_expand = cases[c].expand;
            quick.diskann = cases[c].diskann;
            if (cases[c].trace) quick.trace = enabled_trace();
            core::SearchRequest walking = quick;
            const core::SearchRequest asked = quick;

            auto quick_table = TableSnapshot::read(db(), kTable);
            auto walking_table = TableSnapshot::read(db(), kTable);
            ASSERT_TRUE(quick_table.is_ok() && walking_table.is_ok());
            auto quick_stats = execute_retrieval_dag(db(), quick, b, *quick_table);
            auto walking_stats = detail::execute_retrieval_dag_walking_main_graph(db(), walking, b, *walking_table);
            ASSERT_TRUE(quick_stats.is_ok() && walking_stats.is_ok());
            EXPECT_EQ(*quick_stats, *walking_stats);
            EXPECT_EQ(quick.results.ids, walking.results.ids);
            EXPECT_EQ(quick.results.scores, walking.results.scores);

            const runtime::TableCorpus* corpus = db().find_corpus(kTable);
            const std::optional<size_t> rows = runtime::hybrid_search_walk_rows(corpus, asked, b);
            if (rows) {
              core::SearchRequest tier1 = asked;
              runtime::hybrid_search(corpus, tier1, b);
              EXPECT_EQ(tier1.results.size(), *rows);
              EXPECT_EQ(std::unordered_set<uint64_t>(tier1.results.ids.begin(), tier1.results.ids.end()).size(),
                        *rows);
              ++counted;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(counted, 0u);
}

// The segment files of the table's manifest, each with its BM25 side file.
std::vector<std::string> segment_bm25_files(const std::string& root) {
  auto manifest = storage::load_table_manifest(db::table_manifest_path(root, kTable));
  EXPECT_TRUE(manifest.is_ok()) << manifest.message();
  std::vector<std::string> out;
  if (manifest.is_ok()) {
    for (const std::string& name : manifest->segments) out.push_back(db::segment_bm25_path(root, kTable, name));
  }
  return out;
}

// A table held in memory whose manifest is then marked segment-only: the
// executor takes the segment fan-out after the in-memory tiers. When no
// segment finds anything (their side files, sound, hold no postings), the
// fused in-memory list stays as the answer.
TEST_F(RetrievalDagTest, AFanOutThatFindsNothingLeavesTheTier2List) {
  add({text_doc("blue one"), text_doc("blue blue two"), text_doc("red three"), text_doc("blue four five six")});
  ASSERT_OK(db::mark_table_segment_only(db::Table(dir_, kTable, core::default_file_system())));
  const std::vector<std::string> files = segment_bm25_files(dir_);
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) {
    ASSERT_OK(sparse::write_qbm3_file(core::default_file_system(), f, sparse::Bm25Snapshot{}));
  }

  const core::CandidateSet memory = bare_bm25(db(), "blue", 10);
  ASSERT_EQ(memory.size(), 3u);
  LogCapture err;
  core::SearchRequest r = request("blue");
  const RetrievalStats stats = run(r, budget(10, 10, 10));
  EXPECT_EQ(stats.segments_scanned, 1u);  // the one segment holding the word
  EXPECT_EQ(r.results.ids, memory.ids);
  EXPECT_EQ(err.take(), "");

  // A plain search that ranks only the rows the cuts keep answers the same.
  LogCapture quiet;
  core::SearchRequest plain = request("blue");
  core::SearchRequest explained = plain;
  explained.trace = enabled_trace();
  EXPECT_EQ(run(plain, budget(3, 2, 1)), run(explained, budget(3, 2, 1)));
  EXPECT_EQ(plain.results.ids, explained.results.ids);
  EXPECT_EQ(plain.results.ids, std::vector<uint64_t>{memory.ids.front()});
}

// A segment-only table takes the segment BM25 fan-out while it has side
// files; without them, the dense search over its segments' vector files when
// the request has a query vector (its partition graphs cover only what memory
// holds of it).
TEST_F(RetrievalDagTest, SegmentOnlyTableWithoutSideFilesTakesTheSegmentDenseSearch) {
  add(db::testing::docs(0, 100));  // one segment; partition graph files are written
  ASSERT_OK(db::mark_table_segment_only(db::Table(dir_, kTable, core::default_file_system())));
  ASSERT_OK(db::store_segment_workers(db::Table(dir_, kTable, core::default_file_system()), 2));
  const std::vector<std::string> files = segment_bm25_files(dir_);
  ASSERT_EQ(files.size(), 1u);

  struct Case {
    const char* name;
    bool side_files;
    uint32_t segments_scanned;
    uint32_t segment_workers;  // the fan-out is parallel in segment mode only
    bool finds_own_vector;     // document 8, found by its vector, ranks first
  };
  // With the fan-out, the dense rows of the segment files join its list (the
  // dense half of the hybrid request), so document 8 still ranks first.
  for (const Case& c : {Case{"segment_bm25", true, 1, 2, true}, Case{"segment_dense", false, 1, 1, true}}) {
    SCOPED_TRACE(c.name);
    if (!c.side_files) std::filesystem::remove(files.front());
    core::SearchRequest r = request("common", /*sparse=*/true, /*dense=*/true);
    r.query_vector = unit_vector(8);
    const RetrievalStats stats = run(r, budget(20, 5, 5));
    EXPECT_EQ(stats.segments_scanned, c.segments_scanned);
    EXPECT_EQ(stats.segment_workers, c.segment_workers);
    EXPECT_EQ(r.results.size(), 5u);
    EXPECT_EQ(!r.results.empty() && r.results.ids.front() == 8u, c.finds_own_vector);
  }
}

// An rrf_k of 0 fuses with k = 1. Without a metadata predicate the filter
// list repeats tier 1, so the row at position r scores 2 / (r + k + 1).
TEST_F(RetrievalDagTest, FusionConstantZeroCountsAsOne) {
  add({text_doc("kiwi kiwi kiwi"), text_doc("kiwi kiwi pear"), text_doc("kiwi pear plum")});
  for (uint32_t rrf_k : {0u, 1u, 60u}) {
    SCOPED_TRACE(rrf_k);
    const float k = static_cast<float>(std::max(rrf_k, 1u));
    core::SearchRequest r = request("kiwi");
    r.rrf_k = rrf_k;
    r.trace = enabled_trace();
    run(r, budget(10, 10, 10));
    const std::vector<core::ScoredDoc>& merged = r.trace->record.tier2.rrf_merged;
    ASSERT_EQ(merged.size(), 3u);
    for (size_t pos = 0; pos < merged.size(); ++pos) {
      const float one = 1.0f / (static_cast<float>(pos) + k + 1.0f);
      EXPECT_EQ(merged[pos].score, one + one) << pos;
    }
  }
}

// The decompression counter follows the final count on a table with 8-bit
// quantised segment vectors and stays 0 on one without.
TEST_F(RetrievalDagTest, DecompressionsCountTheFinalRowsOfQuantisedTables) {
  for (bool embedded : {true, false}) {
    SCOPED_TRACE(embedded);
    std::vector<Batch> batches = six_segments();
    if (embedded) {
      uint64_t n = 0;
      for (Batch& b : batches) {
        for (size_t i = 0; i < b.texts.size(); ++i) b.embeddings.push_back(unit_vector(n++));
      }
    }
    write_segment_table(batches, true, 1);
    core::SearchRequest r = request("blue");
    const RetrievalStats stats = run(r, budget(10, 10, 3));
    EXPECT_EQ(stats.tier3, 3u);
    EXPECT_EQ(stats.decompressions, embedded ? 3u : 0u);
    db_.reset();
    std::filesystem::remove_all(db::table_dir(dir_, kTable));
  }
}

// Counts the lookups of quantised vector files.
class QuantProbeCountingFileSystem : public test_util::ForwardingFileSystem {
 public:
  bool exists(const std::string& path) override {
    if (path.ends_with(".vectors.q.bin")) ++probes;
    return inner().exists(path);
  }
  std::atomic<int> probes{0};
};

// Whether the table has quantised segment vectors is answered once per
// manifest version while the "indexes" directory stays as it was, not by a
// look for every segment's file at every search; a file that appears or
// goes changes the directory, and the next search answers from the files.
TEST_F(RetrievalDagTest, QuantisedVectorFilesAreLookedUpOncePerDirectoryVersion) {
  write_segment_table(six_segments(), true, 1);
  const std::string indexes = storage::table_indexes_dir(dir_, kTable);
  // Written long ago, as a table searched for a while was.
  const auto aged = [&] {
    std::filesystem::last_write_time(indexes,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  aged();
  QuantProbeCountingFileSystem counting;
  auto opened = db::open_engine_database(dir_, false, counting);
  ASSERT_OK(opened);
  // The open looks once at each segment's vector files; what is counted
  // from here on are the searches' looks.
  counting.probes = 0;
  const auto decompressions = [&] {
    core::SearchRequest r = request("blue");
    auto stats = execute_retrieval_dag(*opened, r, budget(10, 10, 3));
    EXPECT_TRUE(stats.is_ok()) << stats.message();
    EXPECT_EQ(stats->tier3, 3u);
    return stats->decompressions;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(decompressions(), 0u);
    EXPECT_EQ(counting.probes.load(), 6) << "round " << round;  // one look per segment, once
  }
  auto manifest = storage::load_table_manifest(db::table_manifest_path(dir_, kTable));
  ASSERT_OK(manifest);
  const std::string quant = db::segment_quant_vectors_path(dir_, kTable, manifest->segments[5]);
  test_util::write_text(quant, "quantised vectors");
  EXPECT_EQ(decompressions(), 3u);
  EXPECT_EQ(decompressions(), 3u);
  std::filesystem::remove(quant);
  EXPECT_EQ(decompressions(), 0u);
  aged();
  EXPECT_EQ(decompressions(), 0u);
  const int settled = counting.probes.load();
  EXPECT_EQ(decompressions(), 0u);
  EXPECT_EQ(counting.probes.load(), settled);
}

// Counts the listings of one directory.
class ListingCountingFileSystem : public test_util::ForwardingFileSystem {
 public:
  explicit ListingCountingFileSystem(std::string dir) : dir_(std::move(dir)) {}
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    if (path == dir_) ++listings;
    return inner().list_dir(path);
  }
  std::atomic<int> listings{0};

 private:
  std::string dir_;
};

// Whether partition graph files exist is answered from a listing of the
// "indexes" directory once per version of it, and always as a listing made
// at that search would answer: files that go or come back change the
// directory, and the next search runs the partition stage exactly when they
// are there.
TEST_F(RetrievalDagTest, PartitionGraphFilesAreListedOncePerDirectoryVersion) {
  add(db::testing::docs(0, 100));  // embedded: partition graph files are written
  const std::string indexes = storage::table_indexes_dir(dir_, kTable);
  const auto aged = [&] {
    std::filesystem::last_write_time(indexes,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  aged();
  ListingCountingFileSystem counting(indexes);
  auto opened = db::open_engine_database(dir_, false, counting);
  ASSERT_OK(opened);
  const auto listed_now = [&] {
    return db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(false);
  };
  const auto scanned = [&] {
    core::SearchRequest r = request("", /*sparse=*/false, /*dense=*/true);
    r.query_vector = unit_vector(8);
    auto stats = execute_retrieval_dag(*opened, r, budget(20, 5, 5));
    EXPECT_TRUE(stats.is_ok()) << stats.message();
    return stats->segments_scanned;
  };
  ASSERT_TRUE(listed_now());
  EXPECT_EQ(scanned(), 4u);
  const int first = counting.listings.load();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(scanned(), 4u) << "round " << round;
    EXPECT_EQ(counting.listings.load(), first) << "round " << round;
  }
  // The graph files go (moved aside), then come back.
  const std::string aside = dir_ + "/aside";
  std::filesystem::create_directories(aside);
  std::vector<std::string> moved;
  for (const auto& entry : std::filesystem::directory_iterator(indexes)) {
    const std::string name = entry.path().filename().string();
    if (db::parse_partition_graph_file_name(name).has_value()) moved.push_back(name);
  }
  ASSERT_FALSE(moved.empty());
  for (const std::string& name : moved) std::filesystem::rename(indexes + "/" + name, aside + "/" + name);
  ASSERT_FALSE(listed_now());
  EXPECT_EQ(scanned(), 0u);
  aged();
  EXPECT_EQ(scanned(), 0u);
  EXPECT_EQ(scanned(), 0u);
  for (const std::string& name : moved) std::filesystem::rename(aside + "/" + name, indexes + "/" + name);
  ASSERT_TRUE(listed_now());
  EXPECT_EQ(scanned(), 4u);
  aged();
  EXPECT_EQ(scanned(), 4u);
  const int settled = counting.listings.load();
  EXPECT_EQ(scanned(), 4u);
  EXPECT_EQ(counting.listings.load(), settled);
}

class DistributedRouteTest : public RetrievalDagTest {
 protected:
  void use_worker(const cluster::testing::ScriptedWorker& worker) {
    ASSERT_TRUE(worker.ok());
    db().set_cluster(cluster::ClusterConfig{"coordinator", {cluster::WorkerNode{"w0", worker.addr(), "/db"}}});
  }
};

TEST_F(DistributedRouteTest, AsksTheWorkersForTheSelectedSegments) {
  write_segment_table(six_segments(), true, 4);
  cluster::testing::ScriptedWorker worker(std::map<uint32_t, std::string>{
      {1, cluster::testing::ok_answer({2, 3}, {1.5f, 0.5f})}, {4, cluster::testing::ok_answer({9}, {2.0f})}});
  use_worker(worker);
  core::SearchRequest r = request("blue");
  r.distributed = true;
  const RetrievalStats stats = run(r, budget(10, 10, 3));
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{9, 2, 3}));
  EXPECT_EQ(worker.segments_asked(), (std::vector<uint32_t>{1, 4}));
  for (const auto& seen : worker.requests()) EXPECT_EQ(seen.k, 6u);  // min(tier1, 2 x tier3)
  EXPECT_EQ(stats.segments_scanned, 2u);
  EXPECT_EQ(stats.segment_workers, 4u);
}

TEST_F(DistributedRouteTest, AsksForMoreRowsWhileDeletedOnesTookPlaces) {
  write_segment_table(six_segments(), true, 1);
  remove({9});
  // The worker answers at most k rows of 9, 2, 3, 8 (best first).
  cluster::testing::ScriptedWorker worker([](const cluster::testing::SeenRequest& seen) {
    const std::vector<uint64_t> ids = {9, 2, 3, 8};
    const std::vector<float> scores = {4.0f, 3.0f, 2.0f, 1.0f};
    const size_t n = seen.segment == 1 ? std::min<size_t>(seen.k, 4) : 0;
    return cluster::testing::ok_answer({ids.begin(), ids.begin() + n}, {scores.begin(), scores.begin() + n});
  });
  use_worker(worker);
  core::SearchRequest r = request("blue");
  r.distributed = true;
  run(r, budget(10, 10, 1));  // two hits wanted
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2}));
  const auto requests = worker.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().k, 2u);
  EXPECT_GT(requests.back().k, 2u);
}

TEST_F(DistributedRouteTest, FailureFindsNothingAndWritesItsLine) {
  write_segment_table(six_segments(), true, 1);
  cluster::testing::ScriptedWorker worker(
      [](const cluster::testing::SeenRequest&) { return cluster::testing::error_answer("disk on fire"); });
  use_worker(worker);
  LogCapture err;
  core::SearchRequest r = request("blue");
  r.distributed = true;
  const RetrievalStats stats = run(r, budget(10, 10, 10));
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(stats.segments_scanned, 2u);
  EXPECT_EQ(err.take(), "quivra: distributed segment BM25 failed for table t: worker " + worker.addr() +
                            ": disk on fire\n");
}

// A worker's text can be of any length: the line names the worker and
// quotes the first 1,000 bytes of the worker's own text (cut back to a whole
// character), and "...", escaped as one line; the escapes are never cut.
TEST_F(DistributedRouteTest, FailureLineQuotesTheStartOfALongText) {
  write_segment_table(six_segments(), true, 1);
  const std::string nel = "\xc2\x85";  // U+0085, a line break escaped as "\u{85}"
  std::string nels;
  for (int i = 0; i < 1000; ++i) nels += nel;
  struct Case {
    std::string name;
    std::string message;  // the worker's
    std::string quoted;   // of it, before escaping
  };
  const std::vector<Case> cases = {
      {"at the bound", std::string(1000, 'z'), std::string(1000, 'z')},
      {"one byte past it", std::string(1001, 'z'), std::string(1000, 'z') + "..."},
      {"six million bytes", std::string(6'000'000, 'z'), std::string(1000, 'z') + "..."},
      // A two-byte character across byte 1,000 is left out whole.
      {"a character across the bound", std::string(999, 'z') + "\xc3\xa9" + "zzzz", std::string(999, 'z') + "..."},
      {"characters escaped", nels, nels.substr(0, 1000) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::testing::ScriptedWorker worker(
        [&](const cluster::testing::SeenRequest&) { return cluster::testing::error_answer(c.message); });
    use_worker(worker);
    LogCapture err;
    core::SearchRequest r = request("blue");
    r.distributed = true;
    run(r, budget(10, 10, 10));
    EXPECT_EQ(err.take(), "quivra: distributed segment BM25 failed for table t: " +
                              core::escape_for_line("worker " + worker.addr() + ": " + c.quoted) + "\n");
  }
}

// Rows of one id from several answers count once, with the best score; ids
// the table's segments cannot hold (0..11 here) are dropped with a line.
TEST_F(DistributedRouteTest, RowsMergeOnePerIdAndIdsOutsideTheTableAreDropped) {
  write_segment_table(six_segments(), true, 2);
  cluster::testing::ScriptedWorker worker(std::map<uint32_t, std::string>{
      {1, cluster::testing::ok_answer({2, 40, 3}, {1.5f, 9.0f, 0.5f})},
      {4, cluster::testing::ok_answer({2, 12, 9, 3}, {0.7f, 8.0f, 2.0f, 4.0f})}});
  use_worker(worker);
  LogCapture err;
  core::SearchRequest r = request("blue");
  r.distributed = true;
  run(r, budget(10, 10, 10));
  EXPECT_EQ(err.take(), "quivra: dropped 2 rows of table t from " + worker.addr() +
                            ": ids outside the table's id range 0..11\n");
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{3, 9, 2}));
  EXPECT_EQ(r.results.scores, (std::vector<float>{4.0f, 2.0f, 1.5f}));
}

// When deleted rows make the stage ask again, every round belongs to one
// stage: the rows each round drops for ids outside the table's range give
// one line in all, and the rounds share the stage's one time limit (how a
// stage's calls share its deadline is the coordinator's to show).
TEST_F(DistributedRouteTest, EveryRoundBelongsToOneStage) {
  write_segment_table(six_segments(), true, 1);
  remove({9});
  // Segment 1 answers at most k rows of 9, 2, 3, 8 (best first); segment 4
  // answers the ids 40 and 41, which the table cannot hold.
  const auto answer = [](const cluster::testing::SeenRequest& seen) {
    if (seen.segment != 1) return cluster::testing::ok_answer({40, 41}, {9.0f, 8.0f});
    std::vector<uint64_t> ids;
    std::vector<float> scores;
    const std::vector<uint64_t> best = {9, 2, 3, 8};
    for (size_t i = 0; i < std::min<size_t>(seen.k, best.size()); ++i) {
      ids.push_back(best[i]);
      scores.push_back(4.0f - static_cast<float>(i));
    }
    return cluster::testing::ok_answer(ids, scores);
  };
  cluster::testing::ScriptedWorker worker(answer);
  use_worker(worker);
  LogCapture err;
  core::SearchRequest r = request("blue");
  r.distributed = true;
  run(r, budget(10, 10, 1));  // two hits wanted: the deleted 9 takes a place, a second round asks for three
  EXPECT_EQ(r.results.ids, (std::vector<uint64_t>{2}));
  std::vector<uint64_t> asked;
  for (const auto& seen : worker.requests()) asked.push_back(seen.k);
  EXPECT_EQ(asked, (std::vector<uint64_t>{2, 2, 3, 3}));  // segments 1 and 4, twice
  EXPECT_EQ(err.take(), "quivra: dropped 2 rows of table t from " + worker.addr() +
                            ": ids outside the table's id range 0..11\n");
}

// A later round whose worker never answers is cut by the stage's time limit:
// the stage fails with its line and finds nothing. The worker holds the
// request until the search is over, so the limit is sure to pass first; the
// first round's quick answers are far inside it.
TEST_F(DistributedRouteTest, ALaterRoundThatNeverAnswersEndsAtTheTimeLimit) {
  write_segment_table(six_segments(), true, 1);
  remove({9});
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  cluster::testing::ScriptedWorker worker([release](const cluster::testing::SeenRequest& seen) {
    if (seen.k > 2) release.wait_for(std::chrono::seconds(60));
    const std::vector<uint64_t> ids = {9, 2, 3, 8};
    const std::vector<float> scores = {4.0f, 3.0f, 2.0f, 1.0f};
    const size_t n = seen.segment == 1 ? std::min<size_t>(seen.k, 4) : 0;
    return cluster::testing::ok_answer({ids.begin(), ids.begin() + n}, {scores.begin(), scores.begin() + n});
  });
  use_worker(worker);
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "1000");
  LogCapture err;
  core::SearchRequest r = request("blue");
  r.distributed = true;
  run(r, budget(10, 10, 1));
  release_p.set_value();
  const std::string line = err.take();
  EXPECT_TRUE(line.starts_with("quivra: distributed segment BM25 failed for table t: ")) << line;
  EXPECT_TRUE(line.ends_with(": timed out after 1000 ms\n")) << line;
  EXPECT_TRUE(r.results.empty());
  const auto requests = worker.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().k, 3u);  // the first round answered; the second was cut
}

// Only a distributed search of a segment-only table asks the cluster; the
// partition mode and a search without a cluster run locally, in parallel.
TEST_F(DistributedRouteTest, OtherRoutesStayLocal) {
  cluster::testing::ScriptedWorker worker(std::map<uint32_t, std::string>{});
  struct Case {
    const char* name;
    bool segment_only;
    bool cluster;
    uint32_t segments_scanned;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"partition_mode", false, true, 6, {2, 9, 3, 8}},
      {"no_cluster", true, false, 2, {2, 9, 3, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_segment_table(six_segments(), c.segment_only, 3);
    if (c.cluster) use_worker(worker);
    core::SearchRequest r = request("blue");
    r.distributed = true;
    const RetrievalStats stats = run(r, budget(10, 10, 10));
    EXPECT_EQ(r.results.ids, c.ids);
    EXPECT_EQ(stats.segments_scanned, c.segments_scanned);
    EXPECT_EQ(stats.segment_workers, 3u);
    db_.reset();
    std::filesystem::remove_all(db::table_dir(dir_, kTable));
  }
  EXPECT_TRUE(worker.requests().empty());
}

// 2 x tier3 past the 32-bit range must not wrap: the workers are asked for
// min(tier1, 2 x tier3) = tier1 hits.
TEST_F(DistributedRouteTest, BudgetProductsDoNotWrap) {
  write_segment_table(six_segments(), true, 1);
  cluster::testing::ScriptedWorker worker(std::map<uint32_t, std::string>{});
  use_worker(worker);
  core::SearchRequest r = request("blue");
  r.distributed = true;
  run(r, budget(4'000'000'000u, 10, 3'000'000'000u));
  ASSERT_FALSE(worker.requests().empty());
  for (const auto& seen : worker.requests()) EXPECT_EQ(seen.k, 4'000'000'000u);
}

}  // namespace
}  // namespace quivra::search
