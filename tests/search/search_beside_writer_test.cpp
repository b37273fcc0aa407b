// Searches of a table held only in segment files beside a writer: another
// object compacts the table fully at each file-system call of a search by an
// object opened before, so the files the search's manifest lists are merged
// away under it. Each search must answer, and with every row: the rows were
// never deleted, only moved into the merged segment. Rows re-scored by the
// segments' vectors keep the scores of their own vectors. A writer that
// merges the search's segments away at every attempt gets the search
// refused with a text that says to search again, never fewer rows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "db/compaction_driver.h"
#include "db/db_test_util.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db/term_route_file.h"
#include "db/table_settings.h"
#include "search/table_search.h"
#include "simd/kernel_table.h"
#include "storage/table_manifest.h"

namespace quivra::search {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "docs";
constexpr uint64_t kRows = 40;

// Forwards every call; before the call numbered `at` (from 1) runs the armed
// hook once. Lock files are not counted.
class CallHookFileSystem final : public test_util::ObservingFileSystem {
 public:
  explicit CallHookFileSystem(core::FileSystem& inner) : ObservingFileSystem(inner) {}

  void arm(uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
  }
  // Runs `hook` before every call on a path, from now on.
  void arm_every(std::function<void(const std::string& path)> hook) { every_ = std::move(hook); }
  uint64_t calls() const { return calls_.load(); }
  // The path of the call before which the hook ran.
  const std::string& hooked_path() const { return hooked_path_; }

 private:
  // Reads may come from several pool threads at once: every call takes a
  // number of its own, so the hook runs once, on the thread of call `at_`,
  // and no thread writes the hook while another reads it.
  void observe(const std::string& path, bool changes) override {
    if (changes) return;
    if (calls_.fetch_add(1) + 1 == at_ && hook_) {
      hooked_path_ = path;
      hook_();
    }
    if (every_) every_(path);
  }

  std::atomic<uint64_t> calls_{0};
  uint64_t at_ = 0;
  std::function<void()> hook_;
  std::function<void(const std::string&)> every_;
  std::string hooked_path_;
};

// How the table of a test is made: `segments` segments holding kRows rows
// between them (ids 0 .. kRows-1), each row with an embedding, bulk-loaded
// (a segment-only table) or added (a table held in memory by its writer).
struct TableShape {
  uint64_t segments = 4;
  bool bulk = true;
};

// A database made once per test and copied for every run; searched on one
// thread.
class BesideWriterTest : public ::testing::Test {
 protected:
  void make_base(const TableShape& shape) {
    base_ = test_util::fresh_temp_dir("quivra_search_beside_base") + "/db";
    // The segments stay apart until the writer of the test merges them.
    test_util::ScopedEnv no_merges(
        {}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    auto db = db::open_engine_database(base_, true);
    ASSERT_OK(db.status());
    if (shape.bulk) ASSERT_OK(db->begin_bulk_ingest(kTable));
    const uint64_t per_segment = kRows / shape.segments;
    for (uint64_t s = 0; s < shape.segments; ++s) {
      ASSERT_OK(db::add_documents(*db, kTable, db::testing::docs(s * per_segment, per_segment)).status());
    }
    if (shape.bulk) ASSERT_OK(db->finish_bulk_ingest(kTable, false));
    ASSERT_OK(db::store_segment_workers(db->open_table(kTable), 1));
  }

  std::string copy_of_base() const {
    const std::string root = test_util::fresh_temp_dir("quivra_search_beside_run") + "/db";
    fs::copy(base_, root, fs::copy_options::recursive);
    return root;
  }

  core::Result<storage::TableManifestFile> base_manifest() const {
    return storage::load_table_manifest(db::table_manifest_path(base_, kTable), core::default_file_system());
  }

  // For k = 1..calls: a reader of a fresh copy of the base searches with
  // `options` while a writer's full compaction runs just before the
  // reader's k-th file-system call of the search; `check` sees every answer
  // of a search the compaction ran inside, which must be no error.
  template <typename Check>
  void compaction_at_each_call(uint64_t calls, bool reload, const TableSearchOptions& options, Check check) {
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE("the compaction at call " + std::to_string(k) + " of " + std::to_string(calls));
      const std::string root = copy_of_base();
      CallHookFileSystem hooked(core::default_file_system());
      auto reader = db::open_engine_database(root, reload, hooked);
      ASSERT_OK(reader.status());
      auto writer = db::open_engine_database(root, true);
      ASSERT_OK(writer.status());
      bool ran = false;
      hooked.arm(hooked.calls() + k, [&] { ran = db::run_table_compaction(*writer, kTable, true).is_ok(); });
      auto found = search_table(*reader, options);
      if (!ran) continue;
      SCOPED_TRACE("before the call on " + hooked.hooked_path().substr(root.size()));
      EXPECT_OK(found.status());
      if (found.is_ok()) check(*found);
    }
  }

  static std::set<uint64_t> all_rows() {
    std::set<uint64_t> out;
    for (uint64_t id = 0; id < kRows; ++id) out.insert(id);
    return out;
  }

  std::string base_;
};

// ------------------------------------------------- every row at every call

struct RouteCase {
  const char* name;
  const char* strategy;  // "bm25", "dense" or "dense_from_text"
  uint64_t segments;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class SearchBesideWriterTest : public BesideWriterTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override { make_base(TableShape{GetParam().segments, true}); }
};

TableSearchOptions search_of(const std::string& strategy) {
  TableSearchOptions o;
  o.table = kTable;
  o.top_k = 100;
  if (strategy == "dense") {
    o.strategy = "dense";
    o.query_vector = db::testing::unit_vector(3);
  } else if (strategy == "dense_from_text") {
    // The query vector is made from the text, of the length the segments'
    // vector files give.
    o.strategy = "dense";
    o.query = "common";
  } else {
    o.query = "common";
  }
  return o;
}

TEST_P(SearchBesideWriterTest, AFullCompactionAtEveryCallOfASearchLosesNoRowAndFailsNothing) {
  if (GetParam().segments >= db::kRoutedSegmentCount) {
    // The segments the query visits come from the term-route file.
    ASSERT_OK_AND_ASSIGN(const storage::TableManifestFile manifest, base_manifest());
    ASSERT_EQ(manifest.query_mode, storage::QueryMode::Routed);
  }
  const TableSearchOptions options = search_of(GetParam().strategy);
  uint64_t calls = 0;
  {
    const std::string root = copy_of_base();
    CallHookFileSystem counting(core::default_file_system());
    auto reader = db::open_engine_database(root, true, counting);
    ASSERT_OK(reader.status());
    const uint64_t opened = counting.calls();
    auto found = search_table(*reader, options);
    ASSERT_OK(found.status());
    ASSERT_EQ(std::set<uint64_t>(found->results.ids.begin(), found->results.ids.end()), all_rows());
    calls = counting.calls() - opened;
  }
  ASSERT_GT(calls, 0u);
  compaction_at_each_call(calls, true, options, [&](const TableSearchResult& found) {
    EXPECT_EQ(std::set<uint64_t>(found.results.ids.begin(), found.results.ids.end()), all_rows());
  });
}

INSTANTIATE_TEST_SUITE_P(Routes, SearchBesideWriterTest,
                         ::testing::Values(RouteCase{"bm25", "bm25", 4}, RouteCase{"dense", "dense", 4},
                                           RouteCase{"dense_from_text", "dense_from_text", 4},
                                           RouteCase{"bm25_routed", "bm25", db::kRoutedSegmentCount}),
                         [](const auto& info) { return std::string(info.param.name); });

// A side file gone while the manifest still lists its segment (no
// compaction beside) means what it always meant: that segment has no rows of
// that kind. The search answers the other segments' rows, at once.
TEST_P(SearchBesideWriterTest, ASideFileGoneWithoutACompactionLeavesItsSegmentOut) {
  if (GetParam().segments >= db::kRoutedSegmentCount) GTEST_SKIP() << "the 4-segment cases cover it";
  const std::string root = copy_of_base();
  auto reader = db::open_engine_database(root, true);
  ASSERT_OK(reader.status());
  const std::string suffix = std::string(GetParam().strategy).starts_with("dense") ? ".vectors.bin" : ".bm25.bin";
  ASSERT_OK_AND_ASSIGN(const storage::TableManifestFile manifest, base_manifest());
  const std::string second = manifest.segments.at(1);
  ASSERT_TRUE(fs::remove(db::table_indexes_dir(root, kTable) + "/" + std::string(db::segment_file_stem(second)) + suffix));

  auto found = search_table(*reader, search_of(GetParam().strategy));
  ASSERT_OK(found.status());
  std::set<uint64_t> others = all_rows();
  for (uint64_t id = 10; id < 20; ++id) others.erase(id);
  EXPECT_EQ(std::set<uint64_t>(found->results.ids.begin(), found->results.ids.end()), others);
}

// ------------------------------------------- re-scoring by segment vectors

// Searches whose rows are re-scored by the vectors of the segment files: a
// hybrid search of a bulk-loaded table, and one of a table filled by adds
// that the reader opened without loading it (no row is held in memory, and
// BM25 runs over the segments' side files). A full compaction beside, at any
// call of the search, must leave the answer as it is undisturbed: every row,
// each with the dot product of its own vector.
struct RescoreCase {
  const char* name;
  bool bulk;
  bool reload;  // the reader loads the table into memory
};

void PrintTo(const RescoreCase& c, std::ostream* os) { *os << c.name; }

class RescoreBesideWriterTest : public BesideWriterTest, public ::testing::WithParamInterface<RescoreCase> {
 protected:
  void SetUp() override { make_base(TableShape{4, GetParam().bulk}); }
};

// (id, score) of every row, in answer order.
std::vector<std::pair<uint64_t, float>> rows_of(const core::CandidateSet& set) {
  std::vector<std::pair<uint64_t, float>> out;
  for (size_t i = 0; i < set.size(); ++i) out.emplace_back(set.ids[i], set.scores[i]);
  return out;
}

TEST_P(RescoreBesideWriterTest, AFullCompactionAtEveryCallOfASearchKeepsEveryRowAndItsScore) {
  TableSearchOptions options;
  options.table = kTable;
  options.top_k = 100;
  options.query = "common";
  options.query_vector = db::testing::unit_vector(3);
  const bool reload = GetParam().reload;

  std::vector<std::pair<uint64_t, float>> undisturbed;
  uint64_t calls = 0;
  {
    const std::string root = copy_of_base();
    CallHookFileSystem counting(core::default_file_system());
    auto reader = db::open_engine_database(root, reload, counting);
    ASSERT_OK(reader.status());
    ASSERT_EQ(reader->find_corpus(kTable) != nullptr && !reader->find_corpus(kTable)->documents.empty(),
              !GetParam().bulk && reload);
    const uint64_t opened = counting.calls();
    auto found = search_table(*reader, options);
    ASSERT_OK(found.status());
    calls = counting.calls() - opened;
    undisturbed = rows_of(found->results);
  }
  // Every row, scored by its own vector.
  ASSERT_EQ(undisturbed.size(), kRows);
  for (const auto& [id, score] : undisturbed) {
    ASSERT_EQ(score, simd::dot_f32(*options.query_vector, db::testing::unit_vector(id))) << id;
  }
  compaction_at_each_call(calls, reload, options, [&](const TableSearchResult& found) {
    EXPECT_EQ(rows_of(found.results), undisturbed);
  });
}

INSTANTIATE_TEST_SUITE_P(Tables, RescoreBesideWriterTest,
                         ::testing::Values(RescoreCase{"bulk_loaded", true, true},
                                           RescoreCase{"added_not_loaded", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ a writer that never stops

class RefusedBesideWriterTest : public BesideWriterTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { make_base(TableShape{4, true}); }
};

// The writer adds a segment and merges the table whole before each first
// look at a segment's BM25 or vector file: every snapshot of the search has
// its segments merged away before it reads them. The search refuses with a
// text that says to search again; searched again once the writer stops, it
// answers every row the writer left.
TEST_P(RefusedBesideWriterTest, ASearchWhoseSegmentsAreMergedAwayAtEveryAttemptIsRefusedNotCut) {
  const std::string root = copy_of_base();
  CallHookFileSystem hooked(core::default_file_system());
  auto reader = db::open_engine_database(root, true, hooked);
  ASSERT_OK(reader.status());
  auto writer = db::open_engine_database(root, true);
  ASSERT_OK(writer.status());
  uint64_t next_id = kRows;
  uint64_t merges = 0;
  std::unordered_set<std::string> seen;
  hooked.arm_every([&](const std::string& path) {
    const bool side_file = path.ends_with(".bm25.bin") || path.ends_with(".vectors.bin");
    if (!side_file || !seen.insert(path).second) return;
    ASSERT_OK(db::add_documents(*writer, kTable, db::testing::docs(next_id, 2)).status());
    next_id += 2;
    ASSERT_OK(db::run_table_compaction(*writer, kTable, true).status());
    ++merges;
  });
  const TableSearchOptions options = search_of(GetParam());
  auto refused = search_table(*reader, options);
  hooked.arm_every(nullptr);
  ASSERT_GE(merges, 2u);
  ASSERT_TRUE(refused.is_error()) << "answered " << refused->results.size() << " of " << next_id << " rows";
  EXPECT_EQ(refused.message(), "compaction in progress for table docs: its segments were merged away during the "
                               "search; search again");

  auto found = search_table(*reader, options);
  ASSERT_OK(found.status());
  std::set<uint64_t> every;
  for (uint64_t id = 0; id < next_id; ++id) every.insert(id);
  EXPECT_EQ(std::set<uint64_t>(found->results.ids.begin(), found->results.ids.end()), every);
}

INSTANTIATE_TEST_SUITE_P(Routes, RefusedBesideWriterTest, ::testing::Values("bm25", "dense"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quivra::search
