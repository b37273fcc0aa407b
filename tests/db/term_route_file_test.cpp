// Building the term-route file from the segments' lexicons.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "sparse/term_route.h"
#include "storage/table_manifest.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_paths.h"
#include "db/term_route_file.h"
#include "segment_table_util.h"

namespace quivra::db {
namespace {

using testing::Batch;
using testing::write_segments;

TEST(RouteEntriesTest, TermsInByteOrderWithDistinctAscendingPositions) {
  const std::vector<SegmentTerms> lists = {
      {5, {"pear", "apple"}},
      {2, {"apple", "apple", "zoo"}},  // a term listed twice counts once
      {9, {"app", "Apple"}},
  };
  const std::vector<sparse::RouteEntry> expected = {
      {"Apple", {9}}, {"app", {9}}, {"apple", {2, 5}}, {"pear", {5}}, {"zoo", {2}},
  };
  EXPECT_EQ(build_route_entries(lists), expected);
  EXPECT_TRUE(build_route_entries({}).empty());
}

// Enough terms for the merge to run in many pieces, against a map: lists in
// byte order and out of it, terms listed twice, two lists at one position,
// empty lists, terms that prefix others and bytes above 0x7f; the same
// entries on 1, 2 and 8 threads.
TEST(RouteEntriesTest, PiecewiseMergeMatchesAMapOnAnyThreadCount) {
  std::mt19937 rng(7);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 30000; ++i) {
    std::string word;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 7); k < n; ++k) word += static_cast<char>('a' + rng() % 8);
    if (i % 97 == 0) word += "\xc3\xa9";  // a two-byte character
    vocabulary.push_back(std::move(word));
  }
  std::vector<SegmentTerms> lists;
  std::map<std::string, std::set<uint32_t>> reference;
  for (uint32_t i = 0; i < 40; ++i) {
    SegmentTerms list{i == 39 ? 0 : (i * 7) % 40, {}};
    const size_t count = i % 13 == 5 ? 0 : 2500;
    for (size_t k = 0; k < count; ++k) list.terms.push_back(vocabulary[rng() % vocabulary.size()]);
    if (i % 4 != 0) {  // most lists as a lexicon holds them: sorted, each term once
      std::sort(list.terms.begin(), list.terms.end());
      list.terms.erase(std::unique(list.terms.begin(), list.terms.end()), list.terms.end());
    }
    for (std::string_view term : list.terms) reference[std::string(term)].insert(list.position);
    lists.push_back(std::move(list));
  }
  std::vector<sparse::RouteEntry> expected;
  for (const auto& [term, positions] : reference) {
    expected.push_back({term, std::vector<uint32_t>(positions.begin(), positions.end())});
  }
  ASSERT_GT(expected.size(), 10000u);
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    test_util::ScopedEnv env("QUIVRA_INGEST_THREADS", threads);
    const std::vector<sparse::RouteEntry> got = build_route_entries(lists);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

// One small batch whose text carries a word of its own.
std::vector<runtime::DocumentInput> testing_docs(int batch) {
  std::vector<runtime::DocumentInput> out(2);
  out[0].text = "shared only" + std::to_string(batch);
  out[1].text = "shared filler";
  return out;
}

class TermRouteBuildTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
  }

  storage::TableManifestFile manifest(const std::string& table) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  std::vector<Batch> batches(int n) {
    std::vector<Batch> out;
    for (int p = 0; p < n; ++p) out.push_back(Batch{{"shared term" + std::to_string(p)}});
    return out;
  }

  std::string root_;
  core::FileSystem& fs_ = core::default_file_system();
};

TEST_F(TermRouteBuildTest, EightSegmentsMakeATableRouted) {
  for (const int n : {7, 8}) {
    const std::string table = "t" + std::to_string(n);
    write_segments(root_, table, batches(n), true);
    ASSERT_OK(build_term_route_file(Table(root_, table, fs_)));
    const std::string image = test_util::read_text(table_route_path(root_, table));
    ASSERT_OK_AND_ASSIGN(auto route, sparse::open_route_table(image));
    std::vector<uint32_t> all;
    for (int p = 0; p < n; ++p) all.push_back(static_cast<uint32_t>(p));
    EXPECT_EQ(sparse::lookup_route_term(route, "shared"), all);
    EXPECT_EQ(sparse::lookup_route_term(route, "term3"), (std::vector<uint32_t>{3}));
    EXPECT_EQ(route_file_segment_list(image), manifest(table).segments);
    EXPECT_EQ(manifest(table).query_mode, n >= 8 ? storage::QueryMode::Routed : storage::QueryMode::SegmentFanout);
  }
}

TEST_F(TermRouteBuildTest, MissingLexiconsKeepTheirPosition) {
  const auto names = write_segments(root_, "t", batches(3), true);
  std::filesystem::remove(segment_lexicon_path(root_, "t", names[1]));
  ASSERT_OK(build_term_route_file(Table(root_, "t", fs_)));
  std::string image = test_util::read_text(table_route_path(root_, "t"));  // the route borrows it
  ASSERT_OK_AND_ASSIGN(auto route, sparse::open_route_table(image));
  EXPECT_EQ(sparse::lookup_route_term(route, "term2"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(sparse::lookup_route_term(route, "shared"), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(sparse::lookup_route_term(route, "term1"), std::nullopt);

  // No lexicon at all: a route file without entries, and the manifest saved.
  for (const std::string& n : names) std::filesystem::remove(segment_lexicon_path(root_, "t", n));
  ASSERT_OK(build_term_route_file(Table(root_, "t", fs_)));
  image = test_util::read_text(table_route_path(root_, "t"));
  ASSERT_OK_AND_ASSIGN(route, sparse::open_route_table(image));
  EXPECT_EQ(route.entry_count(), 0u);
}

TEST_F(TermRouteBuildTest, BadLexiconChangesNothingAndNoManifestWritesNothing) {
  const auto names = write_segments(root_, "t", batches(8), true);
  ASSERT_OK(build_term_route_file(Table(root_, "t", fs_)));
  const std::string route_before = test_util::read_text(table_route_path(root_, "t"));

  storage::TableManifestFile m = manifest("t");
  m.query_mode = storage::QueryMode::SegmentFanout;
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  const std::string manifest_before = test_util::read_text(table_manifest_path(root_, "t"));
  test_util::write_text(segment_lexicon_path(root_, "t", names[5]), "QLEY\1\0\0\0");
  EXPECT_ERROR_TEXT(build_term_route_file(Table(root_, "t", fs_)), "invalid bm25 lexicon magic");
  EXPECT_EQ(test_util::read_text(table_route_path(root_, "t")), route_before);
  EXPECT_EQ(test_util::read_text(table_manifest_path(root_, "t")), manifest_before);

  ASSERT_OK(build_term_route_file(Table(root_, "none", fs_)));
  EXPECT_FALSE(std::filesystem::exists(table_dir(root_, "none")));
  EXPECT_TRUE(build_term_route_file(Table(root_, "../x", fs_)).is_error());
}

// Normal adds to a segment-only table append segments one at a time. The
// route file must keep covering the segment list (so routing stays in use
// and finds the new rows), while being rebuilt only when the appended
// segments outgrow a quarter of those it routes.
TEST_F(TermRouteBuildTest, AddsToASegmentOnlyTableKeepTheRouteInStep) {
  test_util::ScopedEnv no_auto_compaction({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000000"},
                                               {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000000"}});
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(root_, true));
  ASSERT_OK(db.begin_bulk_ingest("t"));
  for (int b = 0; b < 2; ++b) ASSERT_OK(add_documents(db, "t", testing_docs(b)).status());
  ASSERT_OK(db.finish_bulk_ingest("t", false));

  const std::string route = table_route_path(root_, "t");
  size_t rebuilds = 0;
  std::vector<std::string> last;
  for (int b = 2; b < 20; ++b) {
    ASSERT_OK(add_documents(db, "t", testing_docs(b)).status());
    const storage::TableManifestFile m = manifest("t");
    ASSERT_OK_AND_ASSIGN(auto recorded, read_route_segment_list(route, fs_));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_TRUE(route_list_covers(*recorded, m.segments)) << b;
    EXPECT_LE((m.segments.size() - recorded->size()) * 4, recorded->size()) << b;
    if (*recorded != last) ++rebuilds;
    last = *recorded;
    // From eight segments on the table is routed.
    EXPECT_EQ(m.query_mode == storage::QueryMode::Routed, m.segments.size() >= kRoutedSegmentCount) << b;

    // The newest segment's own word selects it (and only it).
    ASSERT_OK_AND_ASSIGN(std::vector<uint32_t> got,
                         select_segments_for_query(Table(root_, "t", fs_), static_cast<uint32_t>(m.segments.size()),
                                                   "only" + std::to_string(b), db.storage_cache()));
    EXPECT_EQ(got, std::vector<uint32_t>{static_cast<uint32_t>(m.segments.size() - 1)}) << b;
  }
  // Rebuilt at growing intervals, not after every add.
  EXPECT_LT(rebuilds, 18u);
  EXPECT_GE(rebuilds, 3u);
}

}  // namespace
}  // namespace quivra::db
