// Bulk ingest through the database object: the mode and its refusals,
// record batches written as deferred segments, ids that never collide
// (explicit ids, repeated begins, normal adds after the finish), and the
// finish with and without compaction passes.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/bulk_ingest.h"
#include "db/compaction_driver.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/db_test_util.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using test_util::ScopedEnv;
using testing::make_documents;

// A batch of `n` rows "bulk {k} {word}" with metadata and a 3-float
// embedding; `ids` adds an explicit Int64 id column.
std::shared_ptr<arrow::RecordBatch> text_batch(size_t n, size_t first, const std::vector<int64_t>& ids = {}) {
  static const char* kWords[] = {"river", "stone", "cloud"};
  arrow::StringBuilder text;
  arrow::Int64Builder k;
  arrow::Int64Builder id;
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::ListBuilder embedding(arrow::default_memory_pool(), values);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(text.Append("bulk " + std::to_string(first + i) + " " + kWords[(first + i) % 3]).ok());
    EXPECT_TRUE(k.Append(static_cast<int64_t>(first + i)).ok());
    EXPECT_TRUE(embedding.Append().ok());
    EXPECT_TRUE(values->AppendValues({static_cast<float>(i % 7), 1.0f, -static_cast<float>(i % 5)}).ok());
    if (!ids.empty()) {
      EXPECT_TRUE(id.Append(ids[i]).ok());
    }
  }
  std::vector<std::shared_ptr<arrow::Field>> fields = {arrow::field("text", arrow::utf8()),
                                                       arrow::field("k", arrow::int64()),
                                                       arrow::field("embedding", arrow::list(arrow::float32()))};
  std::vector<std::shared_ptr<arrow::Array>> arrays = {*text.Finish(), *k.Finish(), *embedding.Finish()};
  if (!ids.empty()) {
    fields.push_back(arrow::field("id", arrow::int64()));
    arrays.push_back(*id.Finish());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(n), arrays);
}

class BulkIngestTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_bulk") + "/db"; }

  EngineDatabase open(bool reload = true) {
    auto db = open_engine_database(root_, reload);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  storage::TableManifestFile manifest(const std::string& table) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  // The ids fetch_documents finds among 0..limit-1, ascending.
  std::vector<uint64_t> fetched_ids(EngineDatabase& db, const std::string& table, uint64_t limit) {
    std::vector<uint64_t> wanted(limit);
    for (uint64_t i = 0; i < limit; ++i) wanted[i] = i;
    auto docs = db.fetch_documents(table, wanted);
    EXPECT_TRUE(docs.is_ok()) << docs.message();
    std::vector<uint64_t> ids;
    if (docs.is_ok()) {
      for (const auto& d : *docs) ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string root_;
};

std::vector<uint64_t> range_ids(uint64_t from, uint64_t to) {
  std::vector<uint64_t> ids;
  for (uint64_t i = from; i < to; ++i) ids.push_back(i);
  return ids;
}

TEST_F(BulkIngestTest, ModeAndRefusals) {
  EngineDatabase db = open();
  const auto batch = text_batch(3, 0);
  const auto empty = batch->Slice(0, 0);

  EXPECT_ERROR_KIND(ingest_record_batch(db, "t", *batch).status(), core::StatusKind::InvalidArgument,
                    "ingest_record_batch requires bulk ingest mode");
  ASSERT_OK_AND_ASSIGN(uint64_t none, ingest_record_batch(db, "t", *empty));
  EXPECT_EQ(none, 0u);
  EXPECT_ERROR_KIND(db.finish_bulk_ingest("t", false), core::StatusKind::InvalidArgument,
                    "table t is not in bulk ingest mode");

  ASSERT_OK(db.begin_bulk_ingest("t"));
  EXPECT_TRUE(db.bulk_ingest_active("t"));
  EXPECT_FALSE(db.bulk_ingest_active("u"));
  ASSERT_OK_AND_ASSIGN(uint64_t n, ingest_record_batch(db, "t", *batch));
  EXPECT_EQ(n, 3u);
  EXPECT_ERROR_KIND(ensure_no_build_in_progress(db, "t"), core::StatusKind::InvalidArgument,
                    "bulk ingest in progress for table t");
  EXPECT_ERROR_KIND(run_table_compaction(db, "t", false).status(), core::StatusKind::InvalidArgument,
                    "bulk ingest in progress for table t");

  // Learned-sparse weights would be lost: refused.
  std::vector<runtime::DocumentInput> sparse = make_documents(1);
  sparse[0].sparse.emplace();
  sparse[0].sparse->set("w", 1.0f);
  EXPECT_FALSE(add_documents(db, "t", std::move(sparse)).is_ok());

  // A refused batch writes nothing and leaves the next id where it was.
  const size_t segments = manifest("t").segments.size();
  EXPECT_FALSE(ingest_record_batch(db, "t", *text_batch(2, 3, {5, 5})).is_ok());
  EXPECT_EQ(manifest("t").segments.size(), segments);
  ASSERT_OK(ingest_record_batch(db, "t", *text_batch(2, 3)).status());

  ASSERT_OK(db.finish_bulk_ingest("t", false));
  EXPECT_FALSE(db.bulk_ingest_active("t"));
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  EXPECT_ERROR_KIND(db.finish_bulk_ingest("t", false), core::StatusKind::InvalidArgument,
                    "table t is not in bulk ingest mode");
  EXPECT_EQ(fetched_ids(db, "t", 10), range_ids(0, 5));
}

TEST_F(BulkIngestTest, IdsNeverCollide) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, "t", make_documents(4)));  // ids 0..3 in memory and on disk
  ASSERT_OK(db.begin_bulk_ingest("t"));
  ASSERT_OK_AND_ASSIGN(uint64_t n, ingest_record_batch(db, "t", *text_batch(2, 0)));  // 4, 5
  EXPECT_EQ(n, 2u);
  // A second begin keeps the bulk next id.
  ASSERT_OK(db.begin_bulk_ingest("t"));
  ASSERT_OK(add_documents(db, "t", make_documents(2, 100)).status());  // 6, 7
  // Explicit ids: the segment's range is the real one and the next id moves
  // past the largest.
  ASSERT_OK(ingest_record_batch(db, "t", *text_batch(2, 10, {40, 30})).status());
  const storage::TableManifestFile m = manifest("t");
  const storage::SegmentMeta& last = m.segment_meta.back();
  EXPECT_EQ(last.min_id, 30u);
  EXPECT_EQ(last.max_id, 40u);
  ASSERT_OK(ingest_record_batch(db, "t", *text_batch(1, 20)).status());  // 41
  ASSERT_OK(db.finish_bulk_ingest("t", false));

  // After the finish a normal add continues above every bulk id.
  ASSERT_OK(add_documents(db, "t", make_documents(1, 200)).status());  // 42
  std::vector<uint64_t> want = {4, 5, 6, 7, 30, 40, 41, 42};
  std::vector<uint64_t> got = fetched_ids(db, "t", 50);
  std::erase_if(got, [](uint64_t id) { return id < 4; });  // the first add may sit in memory only
  EXPECT_EQ(got, want);

  // Reopened: every id once, from the segment files.
  EngineDatabase again = open();
  EXPECT_EQ(fetched_ids(again, "t", 50), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 30, 40, 41, 42}));
}

// What would build or merge a table's indexes waits for its bulk ingest's
// finish, as compaction does: a build in the middle would mark the table
// ready while the rows written after it are in no index, and another
// object's searches would miss them without a word, also once the ingesting
// object is gone unfinished (a killed process). Such a search is refused
// instead, until the next writer builds what the ingest left.
TEST_F(BulkIngestTest, BuildsDuringABulkIngestAreRefused) {
  struct Case {
    std::string name;
    std::function<core::Status(EngineDatabase&)> run;
  };
  const Case cases[] = {
      {"resume_index_build", [](EngineDatabase& db) { return db.resume_index_build("t", false); }},
      {"create_index bm25", [](EngineDatabase& db) { return create_index(db, "t", "bm25"); }},
      {"create_index hybrid", [](EngineDatabase& db) { return create_index(db, "t", "hybrid"); }},
      {"compaction", [](EngineDatabase& db) { return run_table_compaction(db, "t", false).status(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    std::optional<EngineDatabase> ingester = open();
    ASSERT_OK(add_documents(*ingester, "t", make_documents(3)).status());
    ASSERT_OK(ingester->begin_bulk_ingest("t"));
    ASSERT_OK(ingest_record_batch(*ingester, "t", *text_batch(5, 0)).status());
    EXPECT_ERROR_KIND(c.run(*ingester), core::StatusKind::InvalidArgument, "bulk ingest in progress for table t");
    ASSERT_OK(ingest_record_batch(*ingester, "t", *text_batch(5, 5)).status());
    EngineDatabase other = open();
    EXPECT_ERROR_TEXT(ensure_no_build_in_progress(other, "t"), "bulk ingest in progress for table t");
    ingester.reset();
    const core::Status unfinished = ensure_no_build_in_progress(other, "t");
    EXPECT_TRUE(unfinished.is_invalid_argument()) << unfinished.message();
    EXPECT_TRUE(unfinished.message().starts_with("index build of table t was interrupted: ")) << unfinished.message();

    // The next write builds what the ingest left: every row is searchable.
    ASSERT_OK(add_documents(other, "u", make_documents(1)).status());
    EXPECT_OK(ensure_no_build_in_progress(other, "t"));
    for (const std::string& name : manifest("t").segments) {
      EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
    }
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(other, "t"));
    EXPECT_EQ(rows, 13u);
  }
}

// A disk nearly full: no room for the segments' index files, while small
// files (a build's status, a manifest) still fit.
class NoRoomForSideFiles final : public test_util::ForwardingFileSystem {
 public:
  void make_room() { full_ = false; }
  core::Status write_file(const std::string& path, std::string_view data) override {
    if (full_ && path.find("/indexes/seg_") != std::string::npos) return core::change_error(ENOSPC, path);
    return ForwardingFileSystem::write_file(path, data);
  }

 private:
  bool full_ = true;
};

// A finish that finds no room for a file names the table and the file. The
// opens that follow, while the disk is still full, cannot rebuild what the
// finish left: they answer reads as an open of a read-only directory does,
// with or without reload, rather than fail; the first write that finds room
// completes the build.
TEST_F(BulkIngestTest, AFinishWithoutRoomLeavesTheDatabaseReadable) {
  NoRoomForSideFiles disk;
  {
    EngineDatabase db = open();
    ASSERT_OK(db.begin_bulk_ingest("t"));
    for (size_t b = 0; b < 3; ++b) ASSERT_OK(ingest_record_batch(db, "t", *text_batch(10, b * 10)).status());
    ASSERT_OK(db.finish_bulk_ingest("t", false));
    ASSERT_OK(add_documents(db, "other", make_documents(2)).status());
  }
  {
    ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(root_, true, disk));
    ASSERT_OK(db.begin_bulk_ingest("t"));
    ASSERT_OK(ingest_record_batch(db, "t", *text_batch(10, 30)).status());
    const core::Status finished = db.finish_bulk_ingest("t", false);
    EXPECT_TRUE(finished.is_io_error()) << finished.message();
    EXPECT_TRUE(finished.message().starts_with("table t: " + table_indexes_dir(root_, "t") + "/seg_"))
        << finished.message();
    EXPECT_TRUE(finished.message().ends_with(": No space left on device (os error 28)")) << finished.message();
  }
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(root_, reload, disk));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, "t"));
    EXPECT_EQ(rows, 40u);
    EXPECT_EQ(fetched_ids(db, "other", 2).size(), 2u);
  }
  disk.make_room();
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(root_, true, disk));
  ASSERT_OK(add_documents(db, "other", make_documents(1, 10)).status());
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  for (const std::string& name : manifest("t").segments) {
    EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
  }
  ASSERT_OK_AND_ASSIGN(core::CandidateSet hits,
                       search_segment_bm25_at(Table(root_, "t", db.fs()), 3, "stone", 100, db.storage_cache()));
  EXPECT_FALSE(hits.ids.empty());
  for (uint64_t id : hits.ids) EXPECT_TRUE(id >= 30 && id < 40) << id;
}

TEST_F(BulkIngestTest, FinishWithoutCompactionBuildsEverySegment) {
  EngineDatabase db = open();
  ASSERT_OK(db.begin_bulk_ingest("t"));
  for (size_t b = 0; b < 4; ++b) ASSERT_OK(ingest_record_batch(db, "t", *text_batch(25, b * 25)).status());
  const std::vector<std::string> names = manifest("t").segments;
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(segment_bm25_path(root_, "t", name)));
  EXPECT_TRUE(fs::exists(storage::wal_flush_log_path(root_, "t")));

  ASSERT_OK(db.finish_bulk_ingest("t", false));
  for (const std::string& name : names) {
    EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
    EXPECT_TRUE(fs::exists(segment_vectors_path(root_, "t", name))) << name;
  }
  EXPECT_TRUE(fs::exists(table_route_path(root_, "t")));
  EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(root_, "t")));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, "t"));
  EXPECT_EQ(rows, 100u);

  // The segments answer BM25 and their vectors are readable.
  ASSERT_OK_AND_ASSIGN(core::CandidateSet hits,
                       search_segment_bm25_at(Table(root_, "t", db.fs()), 2, "stone", 100, db.storage_cache()));
  EXPECT_FALSE(hits.ids.empty());
  for (uint64_t id : hits.ids) EXPECT_TRUE(id >= 50 && id < 75 && id % 3 == 1) << id;
  const std::vector<uint64_t> wanted = {0, 57, 99};
  ASSERT_OK_AND_ASSIGN(auto vectors, load_segment_vectors(Table(root_, "t", db.fs()), wanted, nullptr));
  EXPECT_EQ(vectors.size(), 3u);
}

TEST_F(BulkIngestTest, FinishWithCompactionMergesUntilNoTierHasTwo) {
  EngineDatabase db = open();
  ASSERT_OK(db.begin_bulk_ingest("t"));
  for (size_t b = 0; b < 20; ++b) ASSERT_OK(ingest_record_batch(db, "t", *text_batch(5, b * 5)).status());
  const std::vector<std::string> before = manifest("t").segments;
  ASSERT_EQ(before.size(), 20u);

  ASSERT_OK(db.finish_bulk_ingest("t", true));
  // The passes end when no tier holds two segments.
  const storage::TableManifestFile after = manifest("t");
  ASSERT_FALSE(after.segments.empty());
  EXPECT_LE(after.segments.size(), 4u);
  std::set<uint8_t> tiers;
  uint64_t rows = 0;
  for (const storage::SegmentMeta& m : after.segment_meta) {
    EXPECT_TRUE(tiers.insert(m.tier).second) << "two segments of tier " << int(m.tier);
    rows += m.row_count;
    EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", m.file))) << m.file;
    EXPECT_TRUE(fs::exists(segment_vectors_path(root_, "t", m.file))) << m.file;
  }
  EXPECT_EQ(rows, 100u);
  for (const std::string& name : before) {
    EXPECT_FALSE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
  }
  // The logs are settled, and the route and the build manifest follow the
  // new segment list.
  EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(root_, "t")));
  EXPECT_FALSE(fs::exists(storage::wal_compaction_log_path(root_, "t")));
  ASSERT_OK_AND_ASSIGN(std::vector<uint32_t> selected,
                       select_segments_for_query(Table(root_, "t", db.fs()), 1, "stone", db.storage_cache()));
  EXPECT_FALSE(selected.empty());
  EXPECT_LT(selected.back(), after.segments.size());
  EXPECT_EQ(read_index_build_manifest(Table(root_, "t", db.fs())).segments.size(), after.segments.size());

  EngineDatabase again = open();
  EXPECT_EQ(fetched_ids(again, "t", 120), range_ids(0, 100));
}


// A failure at each file-system step of a finish with compaction, with and
// without a power loss after it, then a reopen: every bulk row is held once
// by the listed segments (the merged-away sources never come back beside
// their merged segment), fetched and counted once, and found by the segment
// BM25 files once the build is done (a finish cut short inside its index
// build leaves "building", which a resume completes); no file of an
// unlisted segment is left.
class FinishCrashTest : public test_util::TempDirFixture<::testing::TestWithParam<bool>> {
 protected:
  static constexpr size_t kBatches = 8;
  static constexpr size_t kRows = 5;
  static constexpr uint64_t kDocuments = kBatches * kRows;

  // Bulk-loads the table, then finishes with compaction with the fault of
  // `step` armed (none without a step) and a power loss after it when the
  // step says so; answers the number of mutating steps of the finish.
  uint64_t run(const std::string& root, const test_util::FaultStep* step) {
    testing::SyncFreeFileSystem base;
    core::FaultInjectionFileSystem faulty(base);
    uint64_t steps = 0;
    {
      auto db = open_engine_database(root, true, faulty);
      EXPECT_TRUE(db.is_ok()) << db.message();
      if (!db.is_ok()) return 0;
      EXPECT_OK(db->begin_bulk_ingest("t"));
      for (size_t b = 0; b < kBatches; ++b) {
        EXPECT_OK(ingest_record_batch(*db, "t", *text_batch(kRows, b * kRows)).status());
      }
      faulty.reset_counters();
      if (step != nullptr) faulty.inject(step->fault);
      const core::Status finished = db->finish_bulk_ingest("t", true);
      if (step == nullptr) EXPECT_OK(finished);
      steps = faulty.count(core::FaultKind::Any);
      faulty.clear_fault();
    }
    if (step != nullptr && step->power_loss) EXPECT_OK(faulty.simulate_crash());

    auto db = open_engine_database(root, true, base);
    EXPECT_TRUE(db.is_ok()) << db.message();
    if (!db.is_ok()) return steps;
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < kDocuments; ++i) all.push_back(i);

    auto m = storage::load_table_manifest(table_manifest_path(root, "t"));
    EXPECT_TRUE(m.is_ok()) << m.message();
    std::vector<uint64_t> held;
    for (const std::string& name : m.is_ok() ? m->segments : std::vector<std::string>{}) {
      auto rows = storage::read_segment_docs(segment_file_path(root, "t", name));
      EXPECT_TRUE(rows.is_ok()) << name << ": " << rows.message();
      if (rows.is_ok()) {
        for (const auto& r : *rows) held.push_back(r.id);
      }
    }
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, all);
    std::vector<uint64_t> wanted = all;
    wanted.push_back(kDocuments);
    auto fetched = db->fetch_documents("t", wanted);
    EXPECT_TRUE(fetched.is_ok()) << fetched.message();
    EXPECT_EQ(fetched.is_ok() ? fetched->size() : 0, kDocuments);
    auto counted = table_row_count(*db, "t");
    EXPECT_TRUE(counted.is_ok()) << counted.message();
    EXPECT_EQ(counted.value_or(0), kDocuments);

    if (ensure_no_build_in_progress(*db, "t").is_error()) EXPECT_OK(db->resume_index_build("t", false));
    std::vector<uint64_t> found;
    auto paths = list_segment_bm25_paths(Table(root, "t", db->fs()));
    EXPECT_TRUE(paths.is_ok()) << paths.message();
    for (uint32_t p = 0; paths.is_ok() && p < paths->size(); ++p) {
      auto hits = search_segment_bm25_at(Table(root, "t", db->fs()), p, "bulk", 1000, db->storage_cache());
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      if (hits.is_ok()) found.insert(found.end(), hits->ids.begin(), hits->ids.end());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, all);

    for (const auto& entry : fs::directory_iterator(table_segments_dir(root, "t"))) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(m.is_ok() && std::find(m->segments.begin(), m->segments.end(), name) != m->segments.end())
          << "unlisted " << name;
    }
    return steps;
  }
};

TEST_P(FinishCrashTest, EveryRowOnceAfterAFailureAtEveryStep) {
  const uint64_t steps = run(dir_ + "/clean", nullptr);
  ASSERT_GT(steps, 20u);
  // The parameter says whether each run ends with a power loss.
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {false, true}, .power_loss = {GetParam()}, .stop_at_failure = true},
      [&](const test_util::FaultStep& step) {
        run(dir_ + "/run" + std::to_string(step.fault.nth) + (step.fault.partial_write ? "_torn" : ""), &step);
      });
}

INSTANTIATE_TEST_SUITE_P(Faults, FinishCrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PowerLoss" : "CleanFailure"; });

}  // namespace
}  // namespace quivra::db
