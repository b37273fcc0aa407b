// Objects of one database beside each other: one writer at a time
// (EngineDatabase::become_writer), what the next writer takes over from the
// earlier ones, the build lock that tells a running index build from one cut
// short (ensure_no_build_in_progress), and a directory this process may
// only read.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "storage/compaction.h"
#include "storage/compaction_policy.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/build_status.h"
#include "db/bulk_ingest.h"
#include "db/compaction_driver.h"
#include "db/db_test_util.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;

constexpr const char* kTable = "docs";

// Path -> (modification time, bytes) of every file below `dir`.
std::map<std::string, std::pair<fs::file_time_type, std::string>> files_below(const std::string& dir) {
  std::map<std::string, std::pair<fs::file_time_type, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = {e.last_write_time(), test_util::read_text(e.path().string())};
  }
  return out;
}

// Two rows for ingest_record_batch.
std::shared_ptr<arrow::RecordBatch> two_rows() {
  arrow::StringBuilder text;
  EXPECT_TRUE(text.Append("from a batch").ok());
  EXPECT_TRUE(text.Append("from a batch too").ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("text", arrow::utf8())}), 2, {*text.Finish()});
}

class WriterLockTest : public StoreTest {
 protected:
  std::string refusal() const { return "database " + dir_ + " is being written by another object"; }

  std::optional<IndexBuildState> build_state() {
    const std::optional<IndexBuildStatus> status =
        read_index_build_status(Table(dir_, kTable, core::default_file_system()));
    return status ? std::optional<IndexBuildState>(status->state) : std::nullopt;
  }
};

// Beside an object that has written, every entry that writes refuses before
// it changes anything, on disk or in the refused object's memory, while
// reads answer; once the writer has gone the other object writes.
TEST_F(WriterLockTest, EveryWriteBesideTheWriterIsRefusedAndChangesNothing) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 20)).status()); }
  std::optional<EngineDatabase> writer(open());
  ASSERT_OK(add_documents(*writer, kTable, docs(20, 5)).status());
  EXPECT_TRUE(writer->is_writer());
  EngineDatabase other = open();
  const auto before = files_below(dir_);
  const size_t held = runtime::corpus_document_count(*other.find_corpus(kTable));
  ASSERT_EQ(held, 25u);

  struct Entry {
    const char* name;
    std::function<core::Status(EngineDatabase&)> write;
  };
  const std::vector<uint64_t> ids = {1, 2};
  const Entry entries[] = {
      {"add", [](EngineDatabase& db) { return add_documents(db, kTable, docs(100, 3)).status(); }},
      {"add to a new table", [](EngineDatabase& db) { return add_documents(db, "fresh", docs(0, 1)).status(); }},
      {"delete", [&](EngineDatabase& db) { return delete_documents(db, kTable, ids).status(); }},
      {"compaction", [](EngineDatabase& db) { return run_table_compaction(db, kTable, false).status(); }},
      {"full compaction", [](EngineDatabase& db) { return run_table_compaction(db, kTable, true).status(); }},
      {"CREATE INDEX", [](EngineDatabase& db) { return create_index(db, kTable, "HYBRID"); }},
      {"DROP TABLE", [](EngineDatabase& db) { return drop_table(db, kTable); }},
      {"segment workers", [](EngineDatabase& db) { return set_segment_workers(db, kTable, 2); }},
      {"begin bulk ingest", [](EngineDatabase& db) { return db.begin_bulk_ingest(kTable); }},
      {"record batch", [](EngineDatabase& db) { return ingest_record_batch(db, kTable, *two_rows()).status(); }},
      {"resume index build", [](EngineDatabase& db) { return db.resume_index_build(kTable, false); }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    const core::Status refused = e.write(other);
    EXPECT_TRUE(refused.is_unavailable()) << refused.message();
    EXPECT_EQ(refused.message(), refusal());
    EXPECT_EQ(files_below(dir_), before);
    EXPECT_FALSE(other.is_writer());
    EXPECT_EQ(runtime::corpus_document_count(*other.find_corpus(kTable)), held);
    EXPECT_FALSE(other.bulk_ingest_active(kTable));
    EXPECT_EQ(other.find_table("fresh"), nullptr);
    // Reads answer.
    EXPECT_OK(ensure_no_build_in_progress(other, kTable));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(other, kTable));
    EXPECT_EQ(rows, 25u);
    ASSERT_OK_AND_ASSIGN(auto fetched, other.fetch_documents(kTable, std::vector<uint64_t>{0, 24}));
    EXPECT_EQ(fetched.size(), 2u);
  }

  // The writer goes on; the other object writes once it is gone.
  ASSERT_OK(add_documents(*writer, kTable, docs(25, 1)).status());
  writer.reset();
  ASSERT_OK(add_documents(other, kTable, docs(26, 1)).status());
  EXPECT_TRUE(other.is_writer());
  for (uint64_t n = 0; n <= 26; ++n) EXPECT_EQ(id_by_word(other, kTable, n), n) << n;
}

// An object loaded before another object wrote becomes the writer with
// everything on disk in memory: the rows added, deleted and merged by the
// writer that came and went since its load, so that what it writes from
// memory (the table-level index files) holds every row, and no id is used
// twice.
TEST_F(WriterLockTest, TheNextWriterHasWhatTheLastOneWroteSinceItsLoad) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 10)).status()); }
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    const uint64_t first = reload ? 10 : 30;
    EngineDatabase late = open(reload);
    {
      EngineDatabase early = open();
      ASSERT_OK(add_documents(early, kTable, docs(first, 10)).status());
      ASSERT_OK(delete_documents(early, kTable, std::vector<uint64_t>{first}).status());
      ASSERT_OK(run_table_compaction(early, kTable, true).status());
    }
    ASSERT_OK(add_documents(late, kTable, docs(first + 10, 10)).status());
    for (uint64_t n = first + 1; n < first + 20; ++n) EXPECT_EQ(id_by_word(late, kTable, n), n) << n;
    EXPECT_EQ(id_by_word(late, kTable, first), std::nullopt);
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(late, kTable));
    EXPECT_EQ(rows, reload ? 29u : 48u);
  }
  // The table-level files written by the last writer hold every row.
  EngineDatabase reopened = open();
  for (uint64_t n = 0; n < 50; ++n) {
    if (n == 10 || n == 30) {
      EXPECT_EQ(id_by_word(reopened, kTable, n), std::nullopt) << n;
    } else {
      EXPECT_EQ(id_by_word(reopened, kTable, n), n) << n;
    }
  }
}

// A table this object loaded, dropped by another writer before this object
// wrote: the next writer holds none of its rows, in memory or on disk, and
// neither does a later open. Cases: dropped, and dropped and made again with
// other rows.
TEST_F(WriterLockTest, TheNextWriterHoldsNoRowOfATableAnotherWriterDropped) {
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "dropped and made again" : "dropped");
    const uint64_t first = made_again ? 100 : 0;
    { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(first, 10)).status()); }
    EngineDatabase late = open();
    ASSERT_EQ(runtime::corpus_document_count(*late.find_corpus(kTable)), 10u);
    {
      EngineDatabase early = open();
      ASSERT_OK(drop_table(early, kTable));
      if (made_again) ASSERT_OK(add_documents(early, kTable, docs(first + 10, 2)).status());
    }
    ASSERT_OK(add_documents(late, kTable, docs(first + 20, 1)).status());
    const uint64_t kept = made_again ? 3 : 1;
    EngineDatabase reopened = open();
    for (EngineDatabase* db : {&late, &reopened}) {
      ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(*db, kTable));
      EXPECT_EQ(rows, kept);
      EXPECT_EQ(runtime::corpus_document_count(*db->find_corpus(kTable)), kept);
      for (uint64_t n = first; n < first + 10; ++n) EXPECT_EQ(id_by_word(*db, kTable, n), std::nullopt) << n;
      EXPECT_NE(id_by_word(*db, kTable, first + 20), std::nullopt);
    }
    ASSERT_OK(drop_table(late, kTable));
  }
}

// What a killed writer left while another object had the directory open
// (so that no open repairs it): the next writer settles it when it takes the
// lock, and the object beside it goes on reading.
TEST_F(WriterLockTest, TheNextWriterSettlesWhatAKilledWriterLeft) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 40)).status()); }
  EngineDatabase reader = open();
  write_logged_segment(2, 40, 10);
  const std::string unnamed = segment_file_path(dir_, kTable, "seg_00009.parquet");
  test_util::write_text(unnamed, test_util::read_text(segment_file_path(dir_, kTable, "seg_00001.parquet")));
  const std::string manifest_temp = table_manifest_path(dir_, kTable) + ".tmp";
  test_util::write_text(manifest_temp, "{\"schema_version\"");
  ASSERT_OK(write_segment_phase_status(Table(dir_, kTable, core::default_file_system()), 0, 1));
  fs::remove(segment_bm25_path(dir_, kTable, "seg_00001.parquet"));
  const auto left = files_below(dir_);

  EngineDatabase writer = open();
  EXPECT_EQ(files_below(dir_), left);
  ASSERT_OK(add_documents(writer, kTable, docs(50, 1)).status());

  const std::vector<std::string> listed = manifest(kTable).segments;
  EXPECT_NE(std::find(listed.begin(), listed.end(), "seg_00002.parquet"), listed.end());
  for (const std::string& path : {unnamed, manifest_temp}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(segment_bm25_path(dir_, kTable, "seg_00001.parquet")));
  EXPECT_TRUE(fs::exists(segment_bm25_path(dir_, kTable, "seg_00002.parquet")));
  EXPECT_EQ(build_state(), IndexBuildState::Ready);
  for (uint64_t n = 0; n <= 50; ++n) EXPECT_EQ(id_by_word(writer, kTable, n), n) << n;
  ASSERT_OK_AND_ASSIGN(auto fetched, reader.fetch_documents(kTable, std::vector<uint64_t>{0, 39, 45}));
  EXPECT_EQ(fetched.size(), 3u);
}

// A build cut short while another object had the directory open: its
// "building" refuses searches only while a builder holds the table's build
// lock. Once the builder is gone, the searches of the restarted writer and of
// the object beside it answer from the files, and the next write completes
// the build. Cases: a full compaction cut short in its index build (its
// merged segment published without side files), and a bulk finish cut
// short (a segment-only table whose segments have no side files yet: its
// searches over the segment files say so until the next write), and a bulk
// ingest whose object went before its finish while another object held the
// directory open (the same, once no object bulk-ingests the table; before
// that its searches are refused in every object).
TEST_F(WriterLockTest, AnInterruptedBuildRefusesNoSearchAndTheNextWriteCompletesIt) {
  const Table handle(dir_, kTable, core::default_file_system());
  {
    SCOPED_TRACE("a full compaction cut short");
    {
      EngineDatabase setup = open();
      for (uint64_t s = 0; s < 3; ++s) ASSERT_OK(add_documents(setup, kTable, docs(s * 10, 10)).status());
    }
    EngineDatabase beside = open();
    // The killed run: merged and published, its index build begun.
    ASSERT_OK_AND_ASSIGN(storage::CompactionResult merged,
                         storage::compact_table(dir_, kTable, storage::CompactionConfig::from_env(),
                                                storage::CompactionMode::Full));
    ASSERT_EQ(merged.added.size(), 1u);
    ASSERT_OK(write_segment_phase_status(handle, 0, 1));
    EngineDatabase restarted = open();
    for (EngineDatabase* db : {&beside, &restarted}) {
      EXPECT_OK(ensure_no_build_in_progress(*db, kTable));
      {
        const BuildLock running = BuildLock::hold(handle);
        EXPECT_ERROR_TEXT(ensure_no_build_in_progress(*db, kTable), "index build in progress for table docs");
      }
      EXPECT_OK(ensure_no_build_in_progress(*db, kTable));
    }
    for (uint64_t n = 0; n < 30; ++n) EXPECT_EQ(id_by_word(restarted, kTable, n), n) << n;
    ASSERT_OK(add_documents(restarted, kTable, docs(30, 1)).status());
    EXPECT_EQ(build_state(), IndexBuildState::Ready);
    EXPECT_TRUE(segment_bm25_files_readable(handle, merged.added[0]));
    for (uint64_t n = 0; n <= 30; ++n) EXPECT_EQ(id_by_word(restarted, kTable, n), n) << n;
  }
  {
    SCOPED_TRACE("a bulk finish cut short");
    const std::string bulk = "bulk";
    const Table bulk_handle(dir_, bulk, core::default_file_system());
    {
      EngineDatabase setup = open();
      ASSERT_OK(setup.begin_bulk_ingest(bulk));
      for (uint64_t s = 0; s < 2; ++s) ASSERT_OK(add_documents(setup, bulk, docs(s * 5, 5)).status());
      // The finish's build begun, then the process killed.
      ASSERT_OK(write_build_phase_status(bulk_handle, IndexBuildPhase::SegmentBm25, 0, 2));
    }
    EngineDatabase beside = open();
    EngineDatabase restarted = open();
    for (EngineDatabase* db : {&beside, &restarted}) {
      EXPECT_ERROR_TEXT(ensure_no_build_in_progress(*db, bulk),
                        "index build of table bulk was interrupted: seg_00001.parquet, seg_00002.parquet have no "
                        "BM25 index files until the next write completes the build");
    }
    // Any write of the restarted object completes it, here an add to another
    // table.
    ASSERT_OK(add_documents(restarted, kTable, docs(31, 1)).status());
    EXPECT_EQ(read_index_build_status(bulk_handle)->state, IndexBuildState::Ready);
    for (EngineDatabase* db : {&beside, &restarted}) EXPECT_OK(ensure_no_build_in_progress(*db, bulk));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(beside, bulk));
    EXPECT_EQ(rows, 10u);
  }
  {
    SCOPED_TRACE("a bulk ingest cut short before its finish");
    const std::string bulk = "cut";
    const std::string refusal =
        "index build of table cut was interrupted: seg_00001.parquet, seg_00002.parquet have no BM25 index files "
        "until the next write completes the build";
    std::optional<EngineDatabase> holder;
    {
      EngineDatabase ingesting = open();
      ASSERT_OK(ingesting.begin_bulk_ingest(bulk));
      for (uint64_t s = 0; s < 2; ++s) ASSERT_OK(add_documents(ingesting, bulk, docs(s * 5, 5)).status());
      // While it runs, every object's searches are refused as its own are.
      holder.emplace(open());
      for (EngineDatabase* db : {&ingesting, &*holder}) {
        EXPECT_ERROR_TEXT(ensure_no_build_in_progress(*db, bulk), "bulk ingest in progress for table cut");
      }
      // The process stops here: the object goes without a finish, while
      // another holds the directory open, so no open repairs the table.
    }
    EngineDatabase beside = open();
    for (EngineDatabase* db : {&*holder, &beside}) {
      EXPECT_ERROR_TEXT(ensure_no_build_in_progress(*db, bulk), refusal);
      ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(*db, bulk));
      EXPECT_EQ(rows, 10u);
    }
    // Any write completes it, here an add to another table.
    ASSERT_OK(add_documents(beside, kTable, docs(32, 1)).status());
    for (EngineDatabase* db : {&*holder, &beside}) EXPECT_OK(ensure_no_build_in_progress(*db, bulk));
    EXPECT_TRUE(segment_bm25_files_readable(Table(dir_, bulk, core::default_file_system()), "seg_00002.parquet"));
  }
}

// Records, at every "building" status a build writes, whether another
// object sees the build running and what its search guard answers.
class BuildWatchingFileSystem final : public test_util::ForwardingFileSystem {
 public:
  explicit BuildWatchingFileSystem(EngineDatabase* watcher) : watcher_(watcher) {}
  std::vector<std::string> seen;

  core::Status rename(const std::string& from, const std::string& to) override {
    core::Status st = inner().rename(from, to);
    if (to.ends_with("build_status.json")) {
      const auto status = read_index_build_status(Table(watcher_->root(), kTable, inner()));
      if (status && status->state == IndexBuildState::Building) {
        const Table handle(watcher_->root(), kTable, inner());
        seen.push_back(std::string(index_build_running(handle) ? "running" : "not running") + ", " +
                       ensure_no_build_in_progress(*watcher_, kTable).message());
      }
    }
    return st;
  }

 private:
  EngineDatabase* watcher_;
};

// Every build holds its table's build lock while its status reads
// "building": the whole build (finish_bulk_ingest, resume_index_build) and
// the per-segment phase alone (CREATE INDEX, compaction); another object
// sees it running and its searches are refused meanwhile.
TEST_F(WriterLockTest, EveryBuildHoldsTheBuildLockWhileItRuns) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 20)).status()); }
  EngineDatabase watcher = open();
  BuildWatchingFileSystem watching(&watcher);
  EngineDatabase builder = open(true, watching);
  const std::string seen = "running, index build in progress for table docs";
  const std::pair<const char*, std::function<core::Status()>> builds[] = {
      {"CREATE INDEX", [&] { return create_index(builder, kTable, "BM25"); }},
      {"compaction", [&] { return run_table_compaction(builder, kTable, true).status(); }},
      {"resume", [&] { return builder.resume_index_build(kTable, false); }},
      {"bulk finish",
       [&] {
         RETURN_IF_ERROR(builder.begin_bulk_ingest("docs"));
         RETURN_IF_ERROR(add_documents(builder, kTable, docs(20, 5)).status());
         return builder.finish_bulk_ingest(kTable, false);
       }},
  };
  for (const auto& [name, build] : builds) {
    SCOPED_TRACE(name);
    watching.seen.clear();
    ASSERT_OK(build());
    ASSERT_FALSE(watching.seen.empty());
    for (const std::string& s : watching.seen) EXPECT_EQ(s, seen);
    EXPECT_FALSE(index_build_running(Table(dir_, kTable, core::default_file_system())));
    EXPECT_OK(ensure_no_build_in_progress(watcher, kTable));
  }
}

// resume_index_build of an interrupted build by an object that is not the
// writer yet: its take-over leaves that build to the resume, which runs it
// once.
TEST_F(WriterLockTest, AResumeOfAnInterruptedBuildRunsItOnce) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 10)).status()); }
  ASSERT_OK(write_build_phase_status(Table(dir_, kTable, core::default_file_system()), IndexBuildPhase::MergeBm25,
                                     1, 1));
  StatusRecordingFileSystem recording;
  EngineDatabase db = open(true, recording);
  ASSERT_OK(db.resume_index_build(kTable, false));
  size_t starts = 0;
  for (const IndexBuildStatus& s : recording.statuses()) {
    starts += s.state == IndexBuildState::Building && s.phase == IndexBuildPhase::SegmentBm25 && s.segments_done == 0;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(build_state(), IndexBuildState::Ready);
}

// An open that has the directory to itself and resumes an interrupted build
// (QUIVRA_AUTO_RESUME_INDEX) writes without becoming the writer: an object
// opened beside it afterwards may write.
TEST_F(WriterLockTest, AnOpenThatResumesABuildIsNoWriterAfterwards) {
  { EngineDatabase setup = open(); ASSERT_OK(add_documents(setup, kTable, docs(0, 10)).status()); }
  ASSERT_OK(write_build_phase_status(Table(dir_, kTable, core::default_file_system()), IndexBuildPhase::MergeBm25,
                                     1, 1));
  test_util::ScopedEnv resume("QUIVRA_AUTO_RESUME_INDEX", "1");
  EngineDatabase resumed = open();
  EXPECT_EQ(build_state(), IndexBuildState::Ready);
  EXPECT_FALSE(resumed.is_writer());
  EngineDatabase other = open();
  ASSERT_OK(add_documents(other, kTable, docs(10, 1)).status());
  EXPECT_EQ(add_documents(resumed, kTable, docs(11, 1)).status().message(), refusal());
}

// A file system on which this process may only read: every change is
// refused for permission (and counted), as in a directory of another user.
class ReadOnlyFileSystem final : public test_util::ForwardingFileSystem {
 public:
  uint64_t changes_tried() const { return tried_; }

  core::Status write_file(const std::string& p, std::string_view) override { return refuse(p); }
  core::Status append_file(const std::string& p, std::string_view) override { return refuse(p); }
  core::Status rename(const std::string& from, const std::string& to) override { return refuse(from + " -> " + to); }
  core::Status remove_file(const std::string& p) override { return refuse(p); }
  core::Status remove_dir_all(const std::string& p) override { return refuse(p); }
  core::Status create_dir_all(const std::string& p) override {
    if (fs::is_directory(p)) return core::OkStatus();
    return refuse(p);
  }
  core::Status check_write_access(const std::string& p) override { return core::change_error(EACCES, p); }
  core::Result<std::unique_ptr<core::LockFile>> open_lock_file(const std::string& p,
                                                               core::LockFileAccess access) override {
    if (access == core::LockFileAccess::Write) return refuse(p);
    // What exists opens; nothing is made.
    return inner().open_lock_file(p, core::LockFileAccess::ReadExisting);
  }

 private:
  core::Status refuse(const std::string& p) {
    ++tried_;
    return core::change_error(EACCES, p);
  }
  std::atomic<uint64_t> tried_{0};
};

// After a session of adds, a delete and a compaction, with what a killed
// writer leaves besides (files an open that may repair would remove or
// rebuild), an open that may not write answers reads, with reload and
// without, tries no change at all, and every write refuses naming the
// directory.
TEST_F(WriterLockTest, AnOpenThatMayNotWriteAnswersReadsAndChangesNothing) {
  {
    EngineDatabase db = open();
    for (uint64_t s = 0; s < 3; ++s) ASSERT_OK(add_documents(db, kTable, docs(s * 10, 10)).status());
    ASSERT_OK(delete_documents(db, kTable, std::vector<uint64_t>{4}).status());
    ASSERT_OK(run_table_compaction(db, kTable, false).status());
  }
  test_util::write_text(table_manifest_path(dir_, kTable) + ".tmp", "{");
  test_util::write_text(segment_file_path(dir_, kTable, "seg_00042.parquet"), "half a segment");
  const auto before = files_below(dir_);

  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    ReadOnlyFileSystem read_only;
    ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(dir_, reload, read_only));
    EXPECT_FALSE(db.may_write());
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, kTable));
    EXPECT_EQ(rows, 29u);
    ASSERT_OK_AND_ASSIGN(auto fetched, db.fetch_documents(kTable, std::vector<uint64_t>{3, 4, 29}));
    EXPECT_EQ(fetched.size(), 2u);
    EXPECT_OK(ensure_no_build_in_progress(db, kTable));
    if (reload) {
      for (uint64_t n = 0; n < 30; ++n) {
        if (n != 4) {
          EXPECT_EQ(id_by_word(db, kTable, n), n) << n;
        }
      }
    }
    const std::string refusal =
        "database " + dir_ + " may not be written by this process: Permission denied (os error 13): " + dir_;
    const std::vector<uint64_t> ids = {1};
    for (const core::Status& st :
         {add_documents(db, kTable, docs(30, 1)).status(), delete_documents(db, kTable, ids).status(),
          run_table_compaction(db, kTable, true).status(), create_index(db, kTable, "BM25"),
          db.begin_bulk_ingest(kTable), drop_table(db, kTable)}) {
      EXPECT_TRUE(st.is_unavailable()) << st.message();
      EXPECT_EQ(st.message(), refusal);
    }
    EXPECT_EQ(read_only.changes_tried(), 0u);
    EXPECT_EQ(files_below(dir_), before);
  }
}

}  // namespace
}  // namespace quivra::db
