// Segment selection by lexicons and by the term-route file, and the search
// of segment BM25 files through the storage cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "sparse/lexicon.h"
#include "sparse/term_route.h"
#include "storage/table_manifest.h"
#include "db/segment_ranges_internal.h"
#include "db/segment_search.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"
#include "db/term_route_file.h"
#include "segment_table_util.h"

namespace quivra::db {
namespace {

using testing::Batch;
using testing::write_segments;
using test_util::write_text;

std::vector<uint32_t> range(uint32_t n) {
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

class SegmentSearchTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
  }

  core::Result<std::vector<uint32_t>> select(const std::string& table, uint32_t count, const std::string& query,
                                             bool cached) {
    return select_segments_for_query(Table(root_, table, core::default_file_system()), count, query,
                                     cached ? &cache_ : nullptr);
  }

  std::string lexicon(const std::string& table, size_t position) {
    load_manifest(table);
    return segment_lexicon_path(root_, table, manifest_.segments.at(position));
  }
  void load_manifest(const std::string& table) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    ASSERT_TRUE(m.is_ok()) << m.message();
    manifest_ = std::move(m).value();
  }

  std::string root_;
  storage::StorageCache cache_{8, 64 << 20};
  storage::TableManifestFile manifest_;
};

TEST_F(SegmentSearchTest, LexiconSelection) {
  write_segments(root_, "t",
                 {Batch{{"apple banana"}}, Batch{{"cherry date"}}, Batch{{"apple egg"}}, Batch{{"fig grape"}},
                  Batch{{"kiwi lemon"}}, Batch{{"mango"}}},
                 true);
  std::filesystem::remove(lexicon("t", 3));  // no lexicon: never selected
  // A term cut to 65535 bytes inside a character: the terms do not parse as
  // text, the file is sound, and the segment is always selected.
  const std::string cut_term = std::string(65534, 'k') + "\xC3";
  write_text(lexicon("t", 4), sparse::encode_lexicon({cut_term}));
  ASSERT_TRUE(sparse::parse_lexicon(test_util::read_text(lexicon("t", 4))).is_error());

  struct Case {
    std::string query;
    uint32_t count;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"", 6, range(6)},                 // no token: everything, no lexicon read
      {"!!! ...", 3, range(3)},          // likewise, up to the count
      {"apple", 6, {0, 2, 4}},
      {"Date APPLE", 6, {0, 1, 2, 4}},   // tokens are lower-cased
      {"fig", 6, {4}},                   // segment 3 has no lexicon
      {"mango", 8, {4, 5}},
      {"apple", 2, {0}},                 // positions from the count on are not considered
      {"mango", 3, range(3)},            // nothing selected below the count: all of them
      {"zebra", 6, {4}},
  };
  for (const bool cached : {false, true}) {
    for (const Case& c : cases) {
      ASSERT_OK_AND_ASSIGN(auto got, select("t", c.count, c.query, cached));
      EXPECT_EQ(got, c.expected) << c.query << " count " << c.count << (cached ? " cached" : "");
    }
  }

  // A lexicon that is not laid out as written is damage, named with the
  // table and the file, whichever the query; a query without tokens reads
  // no lexicon.
  const std::string sound = test_util::read_text(lexicon("t", 2));
  for (const std::string& damaged : {std::string("XXXXXXXX"), sound.substr(0, sound.size() - 1), sound + "x"}) {
    write_text(lexicon("t", 2), damaged);
    for (const bool cached : {false, true}) {
      const auto got = select("t", 6, "zebra", cached);
      ASSERT_TRUE(got.is_error());
      EXPECT_EQ(got.status().kind(), core::StatusKind::Corruption);
      EXPECT_EQ(got.message().rfind("table t: " + lexicon("t", 2) + ": ", 0), 0u) << got.message();
      ASSERT_OK_AND_ASSIGN(auto all, select("t", 6, "", cached));
      EXPECT_EQ(all, range(6));
    }
  }
}

TEST_F(SegmentSearchTest, FewSegmentsAndMissingManifests) {
  write_segments(root_, "one", {Batch{{"apple"}}}, true);
  ASSERT_OK_AND_ASSIGN(auto got, select("one", 4, "zebra", true));
  EXPECT_EQ(got, (std::vector<uint32_t>{0}));

  // No manifest: one position for a count below 2, else all of them.
  ASSERT_OK_AND_ASSIGN(got, select("none", 1, "apple", true));
  EXPECT_EQ(got, (std::vector<uint32_t>{0}));
  ASSERT_OK_AND_ASSIGN(got, select("none", 3, "apple", true));
  EXPECT_EQ(got, range(3));

  // An unreadable manifest counts as `count` segments in the single-segment
  // test, and fails the selection past it.
  write_text(table_manifest_path(root_, "bad"), "{");
  ASSERT_OK_AND_ASSIGN(got, select("bad", 1, "apple", true));
  EXPECT_EQ(got, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(select("bad", 3, "apple", true).is_error());
  EXPECT_TRUE(select("bad", 3, "", true).is_ok());  // no token: the manifest is not read
}

// Nine segments; "apple" lives in 1, 4 and 7, "pear" in 2 only.
class RoutedSelectionTest : public SegmentSearchTest {
 protected:
  void SetUp() override {
    SegmentSearchTest::SetUp();
    std::vector<Batch> batches;
    for (int p = 0; p < 9; ++p) {
      Batch b;
      b.texts.push_back("common word" + std::string(p % 3 == 1 ? " apple" : "") + (p == 2 ? " pear" : ""));
      b.texts.push_back("filler " + std::to_string(p));
      batches.push_back(std::move(b));
    }
    write_segments(root_, "r", batches, true);
    ASSERT_OK(build_term_route_file(Table(root_, "r", core::default_file_system())));
    ASSERT_OK_AND_ASSIGN(auto mode, table_query_mode(Table(root_, "r", core::default_file_system())));
    ASSERT_EQ(mode, storage::QueryMode::Routed);
    // Without its lexicon, segment 4 is invisible to the lexicon test but
    // still listed by the route file: the two answers tell the paths apart.
    std::filesystem::remove(lexicon("r", 4));
  }
};

TEST_F(RoutedSelectionTest, RouteFileAnswersWhileItMatchesTheSegmentList) {
  for (const bool cached : {false, true}) {
    ASSERT_OK_AND_ASSIGN(auto got, select("r", 9, "apple", cached));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 4, 7}));
    ASSERT_OK_AND_ASSIGN(got, select("r", 9, "pear apple", cached));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 4, 7}));
    // No term listed: the lexicons decide (nothing there: all positions).
    ASSERT_OK_AND_ASSIGN(got, select("r", 9, "zebra", cached));
    EXPECT_EQ(got, range(9));
  }
}

TEST_F(RoutedSelectionTest, StaleRouteFileFallsBackToTheLexicons) {
  // A tenth segment extends the list the route file was built from: the
  // route still answers for the nine it numbers (4 shows it), the appended
  // segment's lexicon for the tenth.
  write_segments(root_, "r", {Batch{{"apple late"}}}, false, 100);
  for (const bool cached : {false, true}) {
    ASSERT_OK_AND_ASSIGN(auto got, select("r", 10, "apple", cached));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 4, 7, 9}));
    ASSERT_OK_AND_ASSIGN(got, select("r", 10, "late", cached));
    EXPECT_EQ(got, (std::vector<uint32_t>{9}));
  }

  // Dropping the first segment (as a compaction does) renumbers the rest:
  // the route no longer applies and the lexicons answer.
  {
    const std::string before = test_util::read_text(table_manifest_path(root_, "r"));
    auto m = storage::load_table_manifest(table_manifest_path(root_, "r"));
    ASSERT_OK(m.status());
    storage::remove_segment(*m, std::string(m->segments[0]));
    ASSERT_OK(storage::save_table_manifest(*m, table_manifest_path(root_, "r")));
    test_util::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, select("r", 9, "apple", true));
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 6, 8}));
    write_text(table_manifest_path(root_, "r"), before);
  }
  test_util::LogCapture log;
  ASSERT_OK_AND_ASSIGN(auto got, select("r", 10, "apple", true));
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 4, 7, 9}));

  // A route file without the recorded list (another writer's) is stale too.
  ASSERT_OK(sparse::write_route_table_file(core::default_file_system(), table_route_path(root_, "r"),
                                           {sparse::RouteEntry{"apple", {4}}}));
  ASSERT_OK_AND_ASSIGN(got, select("r", 10, "apple", false));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 7, 9}));
  ASSERT_OK(sparse::write_route_table_file(core::default_file_system(), table_route_path(root_, "r"), {}));
  for (const bool cached : {false, true}) {
    ASSERT_OK_AND_ASSIGN(got, select("r", 10, "apple", cached));  // a twelve-byte file
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 7, 9}));
  }

  // Rebuilt for the new list, it answers again (without segment 4, whose
  // lexicon is gone); segment 7 losing its lexicon now shows the route in use.
  std::filesystem::remove(table_route_path(root_, "r"));
  ASSERT_OK(build_term_route_file(Table(root_, "r", core::default_file_system())));
  std::filesystem::remove(lexicon("r", 7));
  ASSERT_OK_AND_ASSIGN(got, select("r", 10, "apple", true));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 7, 9}));
}

TEST_F(RoutedSelectionTest, DamagedOrUnreadableRouteFile) {
  const std::string route = table_route_path(root_, "r");
  std::string bytes = test_util::read_text(route);
  // Cut inside the first entry: the entries no longer parse. Damage is the
  // selection's error, naming the table and the file, and nothing else is
  // written.
  write_text(route, bytes.substr(0, 14));
  for (const bool cached : {false, true}) {
    test_util::LogCapture log;
    EXPECT_ERROR_KIND(select("r", 9, "apple", cached).status(), core::StatusKind::Corruption,
                      "table r: " + route + ": truncated QBRT entry");
    EXPECT_EQ(log.take(), "");
  }
  // The segment list cut off after the entries, or a segment list that is
  // not the one written: damage too.
  ASSERT_OK_AND_ASSIGN(const sparse::RouteTable entries, sparse::open_route_table(bytes));
  std::string list_cut = bytes.substr(0, bytes.size() - 3);
  std::string list_raised = bytes;
  list_raised[entries.entries_end() + 4] = static_cast<char>(list_raised[entries.entries_end() + 4] + 1);
  for (const std::string& damaged : {list_cut, list_raised, bytes + "x"}) {
    write_text(route, damaged);
    for (const bool cached : {false, true}) {
      EXPECT_ERROR_KIND(select("r", 9, "apple", cached).status(), core::StatusKind::Corruption,
                        "table r: " + route + ": irregular route segment list");
    }
  }
  // Only the entries, as an older writer left them: sound, but stale.
  write_text(route, bytes.substr(0, entries.entries_end()));
  for (const bool cached : {false, true}) {
    ASSERT_OK_AND_ASSIGN(auto got, select("r", 9, "apple", cached));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 7}));
  }

  // A route file that cannot be read fails the selection.
  std::filesystem::remove(route);
  std::filesystem::create_directories(route);
  EXPECT_ERROR_TEXT(select("r", 9, "apple", true).status(), "Is a directory (os error 21)");
}

TEST(TermRouteListTest, SegmentListRoundTripAndDamage) {
  const std::vector<sparse::RouteEntry> entries = {{"a", {0, 2}}, {"b", {1}}};
  const std::vector<std::string> segments = {"seg_00001.parquet", "seg_00007.parquet", "seg_00009.parquet"};
  ASSERT_OK_AND_ASSIGN(std::string image, encode_term_route_file(entries, segments));
  EXPECT_EQ(route_file_segment_list(image), segments);
  ASSERT_OK_AND_ASSIGN(std::string empty_list, encode_term_route_file(entries, {}));
  EXPECT_EQ(route_file_segment_list(empty_list), std::vector<std::string>{});

  // The entries read as before: the list is invisible to the route reader.
  ASSERT_OK_AND_ASSIGN(auto table, sparse::open_route_table(image));
  EXPECT_EQ(sparse::lookup_route_term(table, "a"), (std::vector<uint32_t>{0, 2}));

  const std::string plain = sparse::encode_route_table(entries);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string bad_len = image;
  bad_len[bad_len.size() - 8] = static_cast<char>(0xFF);
  std::string bad_count = image;
  bad_count[plain.size() + 4] = 9;
  std::string bad_name_len = image;
  bad_name_len[plain.size() + 8] = 100;
  for (const Case& c : {Case{"no list", plain}, Case{"cut", image.substr(0, image.size() - 1)},
                        Case{"block length", bad_len}, Case{"count", bad_count},
                        Case{"name length", bad_name_len}, Case{"tiny", "QBRS"}}) {
    EXPECT_EQ(route_file_segment_list(c.bytes), std::nullopt) << c.name;
  }
}

// Randomised texts over a small vocabulary, ten segments.
class SegmentResultsTest : public SegmentSearchTest {
 protected:
  void SetUp() override {
    SegmentSearchTest::SetUp();
    std::mt19937 rng(7);
    const std::vector<std::string> vocab = {"alpha", "beta",  "gamma", "delta", "omega", "sigma",
                                            "tau",   "kappa", "rho",   "zeta",  "eta",   "iota"};
    std::vector<Batch> batches(10);
    for (int p = 0; p < 10; ++p) {
      for (int d = 0; d < 30; ++d) {
        std::string text;
        // Each segment draws from a window of the vocabulary, so terms are
        // spread unevenly over the segments.
        for (int w = 0; w < 6; ++w) text += vocab[(p + rng() % 4) % vocab.size()] + " ";
        batches[p].texts.push_back(text);
      }
    }
    write_segments(root_, "s", batches, true);
  }

  // The top k over the given positions, merged.
  core::CandidateSet search(const std::vector<uint32_t>& positions, const std::string& query, uint64_t k) {
    core::CandidateSet merged;
    for (uint32_t p : positions) {
      auto hits = search_segment_bm25_at(Table(root_, "s", core::default_file_system()), p, query, k, &cache_);
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      for (size_t i = 0; hits.is_ok() && i < hits->size(); ++i) {
        core::candidate_set_push(merged, hits->ids[i], hits->scores[i]);
      }
    }
    core::candidate_set_sort_by_score(merged, true);
    return core::candidate_set_slice(merged, 0, k);
  }
};

TEST_F(SegmentResultsTest, RoutedAndUnroutedSelectionsGiveTheSameResults) {
  const std::vector<std::string> queries = {"alpha", "omega", "eta iota", "alpha tau kappa", "zeta beta", "nothing"};
  std::vector<std::vector<uint32_t>> unrouted;
  for (const std::string& q : queries) {
    ASSERT_OK_AND_ASSIGN(auto sel, select("s", 10, q, true));
    unrouted.push_back(sel);
  }
  ASSERT_OK(build_term_route_file(Table(root_, "s", core::default_file_system())));
  for (size_t i = 0; i < queries.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(auto routed, select("s", 10, queries[i], true));
    for (const uint64_t k : {1u, 5u, 40u}) {
      const core::CandidateSet everywhere = search(range(10), queries[i], k);
      EXPECT_EQ(search(routed, queries[i], k), everywhere) << queries[i] << " k " << k;
      EXPECT_EQ(search(unrouted[i], queries[i], k), everywhere) << queries[i] << " k " << k;
    }
    if (queries[i] == "alpha") {
      EXPECT_LT(routed.size(), 10u);  // the route does narrow
    }
  }
}

TEST_F(SegmentResultsTest, CachedSearchFollowsTheFileAndReportsDamage) {
  load_manifest("s");
  const std::string side = segment_bm25_path(root_, "s", manifest_.segments[0]);
  auto& fs = core::default_file_system();

  // A missing file is an empty answer that touches no counter.
  ASSERT_OK_AND_ASSIGN(auto none, search_segment_bm25_cached(side + ".gone", "alpha", 5, &cache_, fs));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cache_.cache_hit_miss_totals(), (storage::HitMiss{0, 0}));

  ASSERT_OK_AND_ASSIGN(auto plain, search_segment_bm25_cached(side, "alpha beta", 5, nullptr, fs));
  ASSERT_OK_AND_ASSIGN(auto first, search_segment_bm25_cached(side, "alpha beta", 5, &cache_, fs));
  ASSERT_OK_AND_ASSIGN(auto again, search_segment_bm25_cached(side, "alpha beta", 5, &cache_, fs));
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(first, plain);
  EXPECT_EQ(again, plain);
  EXPECT_EQ(cache_.cache_hit_miss_totals().misses, 1u);

  // The side file is rebuilt with other documents under the same path: the
  // cache answers from the new file.
  ASSERT_OK(write_segment_bm25_files(Table(root_, "s", fs), manifest_.segments[0],
                                     build_bm25_snapshot_from_documents({{900, "alpha alpha alpha", {}, {}}})));
  ASSERT_OK_AND_ASSIGN(auto rebuilt, search_segment_bm25_cached(side, "alpha beta", 5, &cache_, fs));
  EXPECT_EQ(rebuilt.ids, (std::vector<uint64_t>{900}));

  // A damaged file fails with the same text with and without the cache.
  write_text(side, "NOPE and more bytes");
  const std::string expected = "invalid BM25 sidecar at " + side +
                               " (expected QBM3): invalid BM25 sidecar (expected QBM3); re-run: quivra-ingest resume";
  EXPECT_ERROR_KIND(search_segment_bm25_cached(side, "alpha", 5, &cache_, fs).status(), core::StatusKind::Corruption,
                    expected);
  EXPECT_ERROR_KIND(search_segment_bm25_cached(side, "alpha", 5, nullptr, fs).status(), core::StatusKind::Corruption,
                    expected);
}

TEST_F(SegmentResultsTest, ExcludedIdsLeaveTheBestOfTheRest) {
  load_manifest("s");
  const std::string side = segment_bm25_path(root_, "s", manifest_.segments[3]);
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto all, search_segment_bm25_cached(side, "delta omega", 1000, &cache_, fs));
  ASSERT_GE(all.size(), 12u);

  const std::vector<storage::TombstoneSet> exclusions = {
      {all.ids[0]},
      {all.ids[0], all.ids[1], all.ids[2]},
      storage::TombstoneSet(all.ids.begin() + 1, all.ids.end()),  // all but the best
      storage::TombstoneSet(all.ids.begin(), all.ids.end()),      // every hit
      {100000, 100001},                                           // ids of no segment
  };
  for (size_t e = 0; e < exclusions.size(); ++e) {
    core::CandidateSet rest = all;
    core::candidate_set_exclude_ids(rest, exclusions[e]);
    for (const uint64_t k : {1u, 3u, 10u}) {
      ASSERT_OK_AND_ASSIGN(auto got, search_segment_bm25_cached(side, "delta omega", k, &cache_, fs, &exclusions[e]));
      EXPECT_EQ(got, core::candidate_set_slice(rest, 0, k)) << "exclusion " << e << " k " << k;
    }
  }
}

// Every file's own answer (k rows, `excluded` left out), merged, best top_k.
core::CandidateSet merged_answers(const std::vector<std::optional<std::string>>& paths, const std::string& query,
                                  uint64_t k, uint64_t top_k, storage::StorageCache* cache,
                                  const storage::TombstoneSet* excluded) {
  core::CandidateSet merged;
  for (const auto& path : paths) {
    if (!path) continue;
    auto hits = search_segment_bm25_cached(*path, query, k, cache, core::default_file_system(), excluded);
    EXPECT_TRUE(hits.is_ok()) << hits.message();
    for (size_t i = 0; hits.is_ok() && i < hits->size(); ++i) {
      core::candidate_set_push(merged, hits->ids[i], hits->scores[i]);
    }
  }
  core::candidate_set_sort_by_score(merged, true);
  return core::candidate_set_slice(merged, 0, top_k);
}

// Runs the jobs on threads of their own, all at once.
const SegmentJobRunner kThreadRunner = [](size_t count, const std::function<void(size_t)>& job) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) threads.emplace_back([&job, i] { job(i); });
  for (std::thread& t : threads) t.join();
};

TEST_F(SegmentResultsTest, SharedFloorGivesTheMergedTopKOfEveryFile) {
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "s", fs)));
  paths.push_back(std::nullopt);                                   // a segment without a side file
  paths.push_back(root_ + "/gone.bm25.bin");                       // one whose file is missing
  ASSERT_OK_AND_ASSIGN(auto best, search_segment_bm25_cached(*paths[4], "omega sigma", 3, &cache_, fs));
  ASSERT_EQ(best.size(), 3u);
  const std::vector<storage::TombstoneSet> exclusions = {
      {}, {best.ids[0]}, {best.ids[0], best.ids[1], best.ids[2], 100000}};
  struct Shape {
    uint64_t k;
    uint64_t top_k;
  };
  // One memo of the files' terms for every query: later queries find their
  // tokens in it.
  SegmentTermMemo memo;
  for (const std::string query : {"alpha", "omega sigma", "eta iota alpha tau", "kappa kappa", "nothing"}) {
    for (const Shape shape : {Shape{1, 1}, Shape{5, 5}, Shape{12, 4}, Shape{400, 400}}) {
      for (size_t e = 0; e < exclusions.size(); ++e) {
        // On this thread, with a runner, on this thread through the memo, on
        // threads of their own whatever the files' work.
        for (const int how : {0, 1, 2, 3}) {
          const SegmentJobRunner* runner = how == 1 || how == 3 ? &kThreadRunner : nullptr;
          const bool memoised = how == 2;
          SCOPED_TRACE(query + " k " + std::to_string(shape.k) + " top " + std::to_string(shape.top_k) +
                       " exclusion " + std::to_string(e) + (runner ? " threads" : "") + (memoised ? " memo" : ""));
          const SegmentsBm25Hits got =
              how == 3 ? detail::search_segments_bm25(paths, query, shape.k, shape.top_k, &cache_, fs, &exclusions[e],
                                                      runner, nullptr, false, 0)
                       : search_segments_bm25_cached(paths, query, shape.k, shape.top_k, &cache_, fs, &exclusions[e],
                                                     runner, memoised ? &memo : nullptr);
          EXPECT_TRUE(got.failures.empty());
          EXPECT_EQ(got.top, merged_answers(paths, query, shape.k, shape.top_k, &cache_, &exclusions[e]));
          // Every answer row is a row of its file's own answer; without a
          // floor the answers are exactly those.
          ASSERT_EQ(got.answers.size(), paths.size());
          for (size_t i = 0; i < paths.size(); ++i) {
            core::CandidateSet own;
            if (paths[i]) {
              ASSERT_OK_AND_ASSIGN(own, search_segment_bm25_cached(*paths[i], query, 1000, &cache_, fs,
                                                                   &exclusions[e]));
            }
            if (!got.floor_used) {
              EXPECT_EQ(got.answers[i], core::candidate_set_slice(own, 0, shape.k)) << i;
            }
            for (size_t r = 0; r < got.answers[i].size(); ++r) {
              const auto at = std::find(own.ids.begin(), own.ids.end(), got.answers[i].ids[r]);
              ASSERT_NE(at, own.ids.end()) << i;
              EXPECT_EQ(own.scores[static_cast<size_t>(at - own.ids.begin())], got.answers[i].scores[r]) << i;
            }
          }
        }
      }
    }
  }
}

// Every file's own answer (k rows, `excluded` left out) in path order, cut to
// the best top_k (a stable ranking) only when there are more: what a caller
// that merges the files' whole answers keeps.
core::CandidateSet kept_rows(const std::vector<core::CandidateSet>& answers, uint64_t top_k) {
  core::CandidateSet rows;
  for (const core::CandidateSet& answer : answers) {
    for (size_t i = 0; i < answer.size(); ++i) core::candidate_set_push(rows, answer.ids[i], answer.scores[i]);
  }
  if (rows.size() <= top_k) return rows;
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return core::candidate_ranks_before(rows.ids[a], rows.scores[a], rows.ids[b], rows.scores[b]);
  });
  core::CandidateSet cut;
  for (size_t i = 0; i < top_k; ++i) core::candidate_set_push(cut, rows.ids[order[i]], rows.scores[order[i]]);
  return cut;
}

// The whole-answer search against every file searched on its own without a
// cache, over the seeded segments: top_k below, at and above k, deletes,
// budgets that hold every file and none, on this thread, on threads and
// through the memo. The kept rows are always the same; so is the top, and
// with top_k rows or fewer every answer is the file's own.
TEST_F(SegmentResultsTest, WholeSearchKeepsWhatEveryFileAnsweringInFullKeeps) {
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "s", fs)));
  paths.push_back(std::nullopt);
  std::mt19937 rng(3);
  std::vector<storage::TombstoneSet> exclusions = {{}};
  for (int e = 0; e < 2; ++e) {
    storage::TombstoneSet some;
    for (int i = 0; i < 40; ++i) some.insert(rng() % 320);
    exclusions.push_back(some);
  }
  struct Shape {
    uint64_t k;
    uint64_t top_k;
  };
  storage::StorageCache small(8, 1024);
  SegmentTermMemo memo;
  for (const std::string query : {"alpha", "omega sigma", "eta iota alpha tau", "kappa kappa", "rho", "nothing"}) {
    for (const Shape shape : {Shape{1, 1}, Shape{1, 3}, Shape{2, 37}, Shape{3, 8}, Shape{5, 5}, Shape{12, 4},
                              Shape{20, 37}, Shape{400, 400}}) {
      for (size_t e = 0; e < exclusions.size(); ++e) {
        std::vector<core::CandidateSet> own(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
          if (!paths[i]) continue;
          ASSERT_OK_AND_ASSIGN(own[i], search_segment_bm25_cached(*paths[i], query, shape.k, nullptr, fs,
                                                                  &exclusions[e]));
        }
        for (storage::StorageCache* cache : {&cache_, &small}) {
          // On this thread, with a runner (the files too small to be worth
          // threads), through the memo, on threads whatever the files' work.
          for (const int how : {0, 1, 2, 3}) {
            SCOPED_TRACE(query + " k " + std::to_string(shape.k) + " top " + std::to_string(shape.top_k) +
                         " exclusion " + std::to_string(e) + (cache == &small ? " small" : "") + " how " +
                         std::to_string(how));
            const SegmentsBm25Hits got =
                how == 3 ? detail::search_segments_bm25(paths, query, shape.k, shape.top_k, cache, fs,
                                                        &exclusions[e], &kThreadRunner, &memo, true, 0)
                         : search_segments_bm25_whole(paths, query, shape.k, shape.top_k, cache, fs, &exclusions[e],
                                                      how == 1 ? &kThreadRunner : nullptr, how == 2 ? &memo : nullptr);
            EXPECT_TRUE(got.failures.empty());
            EXPECT_EQ(kept_rows(got.answers, shape.top_k), kept_rows(own, shape.top_k));
            EXPECT_EQ(got.top, merged_answers(paths, query, shape.k, shape.top_k, nullptr, &exclusions[e]));
            uint64_t rows = 0;
            for (const core::CandidateSet& answer : got.answers) rows += answer.size();
            if (rows <= shape.top_k) {
              EXPECT_FALSE(got.floor_used);
              EXPECT_EQ(got.answers, own);
            }
          }
        }
      }
    }
  }
}

// A cache whose budget no side file fits maps the files again at every
// query and finds their terms through the dictionary indexes it keeps: the
// rows, scores and answers are those of reading the files without a cache,
// with and without the term memo (whose answers then outlive the mappings),
// also after a file is replaced under the same path.
TEST_F(SegmentResultsTest, PastTheBudgetAnswersAsWithoutACache) {
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "s", fs)));
  storage::StorageCache small(8, 1024);
  SegmentTermMemo memo;
  const storage::TombstoneSet some_deleted = {3, 40, 41, 200};
  const std::vector<std::string> queries = {"alpha", "omega sigma", "eta iota alpha tau", "kappa kappa",
                                            "nothing", "rho zeta beta gamma delta"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& query : queries) {
      for (const uint64_t k : {1, 4, 400}) {
        for (const int how : {0, 1, 2}) {
          SCOPED_TRACE(query + " k " + std::to_string(k) + " how " + std::to_string(how));
          const SegmentJobRunner* runner = how == 1 ? &kThreadRunner : nullptr;
          const SegmentsBm25Hits got = search_segments_bm25_cached(paths, query, k, k, &small, fs, &some_deleted,
                                                                   runner, how == 2 ? &memo : nullptr);
          EXPECT_TRUE(got.failures.empty());
          EXPECT_EQ(got.top, merged_answers(paths, query, k, k, nullptr, &some_deleted));
          for (size_t i = 0; i < paths.size() && !got.floor_used; ++i) {
            ASSERT_OK_AND_ASSIGN(auto own, search_segment_bm25_cached(*paths[i], query, k, nullptr, fs, &some_deleted));
            EXPECT_EQ(got.answers[i], own) << i;
          }
        }
      }
    }
  }
  EXPECT_EQ(small.segment_bm25_index_usage().second, paths.size());

  load_manifest("s");
  ASSERT_OK(write_segment_bm25_files(Table(root_, "s", fs), manifest_.segments[0],
                                     build_bm25_snapshot_from_documents({{900, "alpha alpha alpha", {}, {}}})));
  const SegmentsBm25Hits after = search_segments_bm25_cached(paths, "alpha", 500, 500, &small, fs, nullptr, nullptr,
                                                             &memo);
  EXPECT_EQ(after.top, merged_answers(paths, "alpha", 500, 500, nullptr, nullptr));
  EXPECT_NE(std::find(after.answers[0].ids.begin(), after.answers[0].ids.end(), 900u), after.answers[0].ids.end());
}

TEST_F(SegmentSearchTest, SegmentsBelowTheFloorAreSkippedWhole) {
  // "gold" is rare in the first segment (a high idf) and in every document of
  // the second (an idf near 0): once the first has answered, the second's
  // bound lies below the best score and it is not searched.
  Batch rare{{"gold coin", "silver", "copper", "tin", "lead", "iron", "zinc", "nickel"}};
  Batch common{{"gold", "gold ring", "gold bar", "gold leaf", "gold dust", "gold mine", "gold rush", "gold fish"}};
  write_segments(root_, "g", {common, rare}, true);
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "g", fs)));
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_OK_AND_ASSIGN(auto own_common, search_segment_bm25_cached(*paths[0], "gold", 1, &cache_, fs));
  ASSERT_OK_AND_ASSIGN(auto own_rare, search_segment_bm25_cached(*paths[1], "gold", 1, &cache_, fs));
  ASSERT_EQ(own_common.size(), 1u);
  ASSERT_EQ(own_rare.size(), 1u);
  ASSERT_GT(own_rare.scores[0], own_common.scores[0]);

  const SegmentsBm25Hits got = search_segments_bm25_cached(paths, "gold", 1, 1, &cache_, fs);
  EXPECT_EQ(got.top, own_rare);
  EXPECT_TRUE(got.floor_used);
  EXPECT_EQ(got.answers[1], own_rare);
  EXPECT_TRUE(got.answers[0].empty());  // skipped, though it matches
}

TEST_F(SegmentResultsTest, SharedSearchFollowsReplacedFilesAndReportsDamage) {
  load_manifest("s");
  auto& fs = core::default_file_system();
  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "s", fs)));
  auto holds_900 = [](const core::CandidateSet& rows) {
    return std::find(rows.ids.begin(), rows.ids.end(), 900u) != rows.ids.end();
  };
  // What the files held for "alpha" is remembered across the searches.
  SegmentTermMemo memo;
  const SegmentsBm25Hits before =
      search_segments_bm25_cached(paths, "alpha", 500, 500, &cache_, fs, nullptr, nullptr, &memo);
  ASSERT_FALSE(before.top.empty());
  EXPECT_FALSE(holds_900(before.top));

  // The side file of segment 0 is replaced (a new file renamed onto it) by
  // one of another document: the next search answers from it.
  ASSERT_OK(write_segment_bm25_files(Table(root_, "s", fs), manifest_.segments[0],
                                     build_bm25_snapshot_from_documents({{900, "alpha alpha alpha", {}, {}}})));
  const SegmentsBm25Hits after =
      search_segments_bm25_cached(paths, "alpha", 500, 500, &cache_, fs, nullptr, nullptr, &memo);
  EXPECT_EQ(after.top, merged_answers(paths, "alpha", 500, 500, nullptr, nullptr));
  EXPECT_TRUE(holds_900(after.top));
  EXPECT_TRUE(holds_900(after.answers[0]));

  // A damaged file answers nothing and is reported; the others still answer.
  write_text(*paths[0], "NOPE and more bytes");
  const SegmentsBm25Hits damaged =
      search_segments_bm25_cached(paths, "alpha", 5, 5, &cache_, fs, nullptr, nullptr, &memo);
  ASSERT_EQ(damaged.failures.size(), 1u);
  EXPECT_EQ(damaged.failures[0].path, *paths[0]);
  std::vector<std::optional<std::string>> others = paths;
  others[0] = std::nullopt;
  EXPECT_EQ(damaged.top, merged_answers(others, "alpha", 5, 5, nullptr, nullptr));
}

TEST_F(SegmentResultsTest, PositionsPathsAndExistenceTests) {
  auto& fs = core::default_file_system();
  load_manifest("s");
  std::filesystem::remove(segment_bm25_path(root_, "s", manifest_.segments[2]));

  ASSERT_OK_AND_ASSIGN(auto paths, list_segment_bm25_paths(Table(root_, "s", fs)));
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[0], segment_bm25_path(root_, "s", manifest_.segments[0]));
  EXPECT_EQ(paths[2], std::nullopt);
  ASSERT_OK_AND_ASSIGN(paths, list_segment_bm25_paths(Table(root_, "missing", fs)));
  EXPECT_TRUE(paths.empty());

  // The plan: the selection with the side file of each selected position
  // (a missing one included: its search answers nothing).
  for (storage::StorageCache* cache : {static_cast<storage::StorageCache*>(nullptr), &cache_}) {
    for (const std::string query : {"alpha", "eta iota", ""}) {
      ASSERT_OK_AND_ASSIGN(auto plan, plan_segment_bm25_search(Table(root_, "s", fs), 12, query, cache));
      ASSERT_OK_AND_ASSIGN(auto selected, select_segments_for_query(Table(root_, "s", fs), 12, query, cache));
      EXPECT_EQ(plan.positions, selected) << query;
      ASSERT_EQ(plan.paths.size(), selected.size());
      for (size_t i = 0; i < selected.size(); ++i) {
        const auto expected = selected[i] < manifest_.segments.size()
                                  ? std::optional(segment_bm25_path(root_, "s", manifest_.segments[selected[i]]))
                                  : std::nullopt;
        EXPECT_EQ(plan.paths[i], expected) << query;
      }
    }
  }

  ASSERT_OK_AND_ASSIGN(auto hits, search_segment_bm25_at(Table(root_, "s", fs), 0, "alpha", 3, &cache_));
  EXPECT_FALSE(hits.empty());
  for (const uint32_t p : {2u, 10u, 4000u}) {  // no side file, past the list
    ASSERT_OK_AND_ASSIGN(hits, search_segment_bm25_at(Table(root_, "s", fs), p, "alpha", 3, &cache_));
    EXPECT_TRUE(hits.empty()) << p;
  }
  ASSERT_OK_AND_ASSIGN(hits, search_segment_bm25_at(Table(root_, "missing", fs), 0, "alpha", 3, &cache_));
  EXPECT_TRUE(hits.empty());

  EXPECT_FALSE(table_has_diskann_index(Table(root_, "s", fs)));
  write_text(table_diskann_path(root_, "s"), "x");
  EXPECT_TRUE(table_has_diskann_index(Table(root_, "s", fs)));
}

}  // namespace
}  // namespace quivra::db
