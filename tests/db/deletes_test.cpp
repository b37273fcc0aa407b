// Deletes: which ids are tombstoned, the tombstone file and the manifest's
// counts, and that fetches, counts, scans and segment searches hide the same
// ids across reopens and later adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_paths.h"
#include "segment_table_util.h"
#include "db_test_util.h"

namespace quivra::db {
namespace {

using testing::Batch;
using testing::write_segments;

// Everything the table shows of its rows, each view read its own way.
struct Views {
  // Ids returned by fetching 0..39, sorted; ids that were never stored or are deleted must not
  // appear.
  std::vector<uint64_t> fetched;
  // The table's row count, which must equal the number of live ids.
  uint64_t counted = 0;
  // Ids handed to either scan callback that were not in the excluded set the callback received.
  std::vector<uint64_t> scanned;
  // BM25 hits for "common" gathered from every segment, with the table's deleted ids passed in as
  // the exclusion set.
  std::vector<uint64_t> searched;
};

// The two ways a table holds its rows.
enum class Kind { InMemory, SegmentOnly };

// Each test runs twice: once with rows added through an open database, and once with rows written
// straight to segment files and picked up by reopening.
class DeleteTest : public test_util::TempDirFixture<::testing::TestWithParam<Kind>> {
 protected:
  void SetUp() override {
    TempDirFixture::SetUp();
    root_ = path("db");
  }

  // The reload flag is passed through unchanged, so tests can reopen both with and without it.
  EngineDatabase open(bool reload = true) {
    auto db = open_engine_database(root_, reload);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // Three segments of four rows, ids 0..11.
  void fill(EngineDatabase& db) {
    // In memory, three adds of four documents start at 0, 4 and 8, which gives ids 0..11 in three
    // segments.
    if (GetParam() == Kind::InMemory) {
      for (uint64_t b = 0; b < 3; ++b) ASSERT_OK(add_documents(db, "t", testing::docs(4 * b, 4, false)).status());
    } else {
      std::vector<std::string> texts;
      for (const auto& d : testing::docs(0, 12, false)) texts.push_back(d.text);
      write_segments(root_, "t", testing::batches_of(texts, 4), true);
      // The segments were written behind the object's back, so a fresh open is needed for it to
      // see them.
      db = open();
    }
  }

  Views views(EngineDatabase& db) {
    Views v;
    // Forty ids runs past the 15 that any test stores, so fetching absent ids must simply return
    // nothing for them.
    std::vector<uint64_t> all(40);
    for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    auto fetched = db.fetch_documents("t", all);
    EXPECT_TRUE(fetched.is_ok()) << fetched.message();
    if (fetched.is_ok()) {
      for (const auto& d : *fetched) v.fetched.push_back(d.id);
    }
    auto counted = table_row_count(db, "t");
    EXPECT_TRUE(counted.is_ok()) << counted.message();
    // value_or(0) still gives a number to compare after a failed count has already recorded its
    // failure.
    v.counted = counted.value_or(0);

    // The first callback gets each in-memory id and the second gets each segment file; both skip
    // ids in the excluded set they are given.
    const core::Status scanned = scan_live_document_ids(
        db, "t",
        [&](uint64_t id, const storage::TombstoneSet& excluded) {
          if (!excluded.contains(id)) v.scanned.push_back(id);
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>&,
            const storage::TombstoneSet& excluded, core::FileSystem& fs) -> core::Status {
          // A failed segment read returns its status from the callback, and that status then comes
          // back out of the scan.
          ASSIGN_OR_RETURN(auto rows, storage::read_segment_docs(path, fs));
          for (const auto& r : rows) {
            if (!excluded.contains(r.id)) v.scanned.push_back(r.id);
          }
          return core::OkStatus();
        });
    EXPECT_OK(scanned);

    auto deleted = table_deleted_ids(db, "t");
    EXPECT_TRUE(deleted.is_ok()) << deleted.message();
    auto paths = list_segment_bm25_paths(Table(root_, "t", db.fs()));
    EXPECT_TRUE(paths.is_ok());
    // The loop runs only while both lookups succeeded, so a failure leaves an expectation failure
    // and no dereference of an error result.
    for (uint32_t p = 0; deleted.is_ok() && paths.is_ok() && p < paths->size(); ++p) {
      // The view counts as correct only if every stored row matches "common"; the limit of 100 is
      // above any row count here, so hits cannot be cut off.
      auto hits =
          search_segment_bm25_at(Table(root_, "t", db.fs()), p, "common", 100, db.storage_cache(), deleted->get());
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      if (hits.is_ok()) v.searched.insert(v.searched.end(), hits->ids.begin(), hits->ids.end());
    }
    // Fetch, scan and search each return ids in their own order, so sorting makes them comparable
    // with the ascending live list.
    for (auto* list : {&v.fetched, &v.scanned, &v.searched}) std::sort(list->begin(), list->end());
    return v;
  }

  // All four views must show exactly the live ids, and the count must equal their number; when
  // labels any failure.
  void expect_live(EngineDatabase& db, const std::vector<uint64_t>& live, const std::string& when) {
    const Views v = views(db);
    EXPECT_EQ(v.fetched, live) << when;
    EXPECT_EQ(v.counted, live.size()) << when;
    EXPECT_EQ(v.scanned, live) << when;
    EXPECT_EQ(v.searched, live) << when;
  }

  std::string root_;
};

// For example, ids_except(12, {1, 5, 9}) gives 0, 2, 3, 4, 6, 7, 8, 10, 11.
std::vector<uint64_t> ids_except(uint64_t n, std::set<uint64_t> gone) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    if (!gone.contains(i)) out.push_back(i);
  }
  return out;
}

TEST_P(DeleteTest, DeletedRowsStayHiddenAcrossReopenAndLaterAdds) {
  {
    EngineDatabase db = open();
    fill(db);
    expect_live(db, ids_except(12, {}), "before");

    // 13 was never stored: it counts nothing and must not hide the row that
    // takes its id later.
    const std::vector<uint64_t> doomed = {5, 1, 5, 13, 9};
    // Five ids in, three out: the repeated 5 counts once and 13 was never stored, so only 1, 5 and
    // 9 are tombstoned.
    ASSERT_OK_AND_ASSIGN(uint64_t count, delete_documents(db, "t", doomed));
    EXPECT_EQ(count, 3u);
    // The tombstone file holds the ids in ascending order as a single array, whatever the request
    // order was.
    EXPECT_EQ(test_util::read_text(tombstones_path(root_, "t")), "[1,5,9]");
    expect_live(db, ids_except(12, {1, 5, 9}), "after delete");

    // Ids that are already tombstoned count zero.
    ASSERT_OK_AND_ASSIGN(count, delete_documents(db, "t", std::vector<uint64_t>{9, 1}));
    EXPECT_EQ(count, 0u);

    // The hidden ids must survive a reopen both with and without reload.
    for (const bool reload : {true, false}) {
      EngineDatabase again = open(reload);
      expect_live(again, ids_except(12, {1, 5, 9}), reload ? "reopened" : "reopened without reload");
    }
  }

  // The database's next writer, once the first has gone.
  EngineDatabase later = open();
  // The new row 13 is visible: the earlier request for 13 left no tombstone that could hide it.
  ASSERT_OK(add_documents(later, "t", testing::docs(12, 3, false)).status());  // ids 12, 13, 14
  expect_live(later, ids_except(15, {1, 5, 9}), "after a later add");
  // 13 and 0 are both live, so both count.
  ASSERT_OK_AND_ASSIGN(uint64_t count, delete_documents(later, "t", std::vector<uint64_t>{13, 0}));
  EXPECT_EQ(count, 2u);
  expect_live(later, ids_except(15, {0, 1, 5, 9, 13}), "after a second delete");
  EngineDatabase last = open(false);
  expect_live(last, ids_except(15, {0, 1, 5, 9, 13}), "reopened at last");
}

// A truncated tombstone file must make every reader and the deleter fail with an error that names
// the table and the file.
TEST_P(DeleteTest, UnreadableTombstonesFailEveryReader) {
  EngineDatabase db = open();
  fill(db);
  test_util::write_text(tombstones_path(root_, "t"), "[1,2,");
  const std::vector<uint64_t> ids = {1, 2, 3};
  for (const core::Status& st :
       {delete_documents(db, "t", ids).status(), db.fetch_documents("t", ids).status(),
        table_row_count(db, "t").status(), table_deleted_ids(db, "t").status(),
        scan_live_document_ids(
            db, "t", [](uint64_t, const storage::TombstoneSet&) {},
            [](const std::string&, const std::vector<storage::TypedColumn>&, const storage::TombstoneSet&,
               core::FileSystem&) {
              return core::OkStatus();
            })}) {
    EXPECT_TRUE(st.is_error());
    // rfind at position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(st.message().rfind("table t: " + tombstones_path(root_, "t") + ": ", 0), 0u) << st.message();
  }
  // The failed delete left the damaged file as it was.
  EXPECT_EQ(test_util::read_text(tombstones_path(root_, "t")), "[1,2,");
}

INSTANTIATE_TEST_SUITE_P(Tables, DeleteTest, ::testing::Values(Kind::InMemory, Kind::SegmentOnly),
                         [](const auto& info) { return info.param == Kind::InMemory ? "InMemory" : "SegmentOnly"; });

// Two segments of three rows each; names_ holds their file names in write order, for looking up
// each segment's manifest entry.
class DeleteFileTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
    names_ = write_segments(root_, "t", {Batch{{"a", "b", "c"}}, Batch{{"d", "e", "f"}}}, true);
    auto db = open_engine_database(root_, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    // The database is held in an optional because it exists only once the open inside SetUp has
    // succeeded.
    db_.emplace(std::move(db).value());
  }

  // The manifest is read from disk, so this reports what the deletes saved, not what the object
  // holds; a segment missing from the manifest gives 0.
  uint64_t deleted_count(size_t segment) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, "t"));
    EXPECT_TRUE(m.is_ok());
    for (const auto& meta : m->segment_meta) {
      if (meta.file == names_[segment]) return meta.deleted_count;
    }
    return 0;
  }

  std::string root_;
  std::vector<std::string> names_;
  std::optional<EngineDatabase> db_;
};

TEST_F(DeleteFileTest, TombstonesAreWrittenAscendingAndCountedPerSegment) {
  EngineDatabase& db = *db_;
  // Ids 0 and 1 fall in the first segment and 4 in the second, which gives the per-segment counts
  // of 2 and 1.
  ASSERT_OK_AND_ASSIGN(uint64_t count, delete_documents(db, "t", std::vector<uint64_t>{4, 4, 1, 0}));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(test_util::read_text(tombstones_path(root_, "t")), "[0,1,4]");
  EXPECT_EQ(deleted_count(0), 2u);
  EXPECT_EQ(deleted_count(1), 1u);

  // Nothing new: neither file changes.
  const std::string manifest_before = test_util::read_text(table_manifest_path(root_, "t"));
  // 1 is already deleted and 77 was never stored, so nothing is new and neither the tombstone file
  // nor the manifest may be rewritten.
  ASSERT_OK_AND_ASSIGN(count, delete_documents(db, "t", std::vector<uint64_t>{1, 77}));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(test_util::read_text(tombstones_path(root_, "t")), "[0,1,4]");
  EXPECT_EQ(test_util::read_text(table_manifest_path(root_, "t")), manifest_before);
  ASSERT_OK_AND_ASSIGN(count, delete_documents(db, "t", {}));
  EXPECT_EQ(count, 0u);

  // A name without a manifest is no table: it is not found, and nothing is
  // made for it.
  EXPECT_ERROR_KIND(delete_documents(db, "other", std::vector<uint64_t>{1}), core::StatusKind::NotFound,
                    "table other not found");
  // The failed delete must not create a directory for the unknown table.
  EXPECT_FALSE(std::filesystem::exists(table_dir(root_, "other")));
}

TEST_F(DeleteFileTest, DeletedIdCacheFollowsTheFile) {
  EngineDatabase& db = *db_;
  ASSERT_OK_AND_ASSIGN(auto none, table_deleted_ids(db, "t"));
  EXPECT_TRUE(none->empty());
  ASSERT_OK(delete_documents(db, "t", std::vector<uint64_t>{2}).status());
  ASSERT_OK_AND_ASSIGN(auto one, table_deleted_ids(db, "t"));
  EXPECT_EQ(*one, (storage::TombstoneSet{2}));
  ASSERT_OK_AND_ASSIGN(auto same, table_deleted_ids(db, "t"));
  // Both reads hand out the same shared set, which shows the second came from the cache.
  EXPECT_EQ(same.get(), one.get());  // served from the cache while the file stays

  // Another writer (a compaction) replaces the file: the next read sees it.
  ASSERT_OK(storage::write_tombstone_file(tombstones_path(root_, "t"), {3, 5}));
  ASSERT_OK_AND_ASSIGN(auto rewritten, table_deleted_ids(db, "t"));
  EXPECT_EQ(*rewritten, (storage::TombstoneSet{3, 5}));
  // The earlier shared set is not changed when the cache takes up the new file.
  EXPECT_EQ(*one, (storage::TombstoneSet{2}));  // a holder keeps its set
  ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, "t"));
  // Six rows less the two ids 3 and 5 leaves four.
  EXPECT_EQ(rows, 4u);

  std::filesystem::remove(tombstones_path(root_, "t"));
  ASSERT_OK_AND_ASSIGN(auto gone, table_deleted_ids(db, "t"));
  EXPECT_TRUE(gone->empty());
  // Once the file is gone, an empty set is returned again and again.
  ASSERT_OK_AND_ASSIGN(auto still_gone, table_deleted_ids(db, "t"));  // the absence is kept
  EXPECT_TRUE(still_gone->empty());
  // Made again by another writer while its absence is kept: seen at once.
  ASSERT_OK(storage::write_tombstone_file(tombstones_path(root_, "t"), {4}));
  // A file that appears after a kept absence is read at the next call.
  ASSERT_OK_AND_ASSIGN(auto back, table_deleted_ids(db, "t"));
  EXPECT_EQ(*back, (storage::TombstoneSet{4}));
}

}  // namespace
}  // namespace quivra::db
