// Recovery of a table on open: segments that only the flush log names, a
// torn log, side files that are missing or damaged, and a crash at every
// step of an add (its flush and its table-level write) followed by a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/compaction.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/build_status.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;

constexpr const char* kTable = "docs";

using RecoveryTest = StoreTest;

TEST_F(RecoveryTest, SegmentNamedOnlyByTheFlushLogIsRegisteredWithItsRealRange) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status()); }
  write_logged_segment(2, 40, 10);

  EngineDatabase db = open();
  const storage::TableManifestFile m = manifest();
  ASSERT_EQ(m.segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
  const storage::SegmentMeta& meta = m.segment_meta[1];
  EXPECT_EQ(meta.min_id, 40u);
  EXPECT_EQ(meta.max_id, 49u);
  EXPECT_EQ(meta.row_count, 10u);
  EXPECT_GT(meta.byte_size, 0u);
  EXPECT_EQ(meta.generation, 2u);
  for (const std::string& side : {segment_bm25_path(dir_, kTable, "seg_00002.parquet"),
                                  segment_lexicon_path(dir_, kTable, "seg_00002.parquet"),
                                  segment_vectors_path(dir_, kTable, "seg_00002.parquet")}) {
    EXPECT_TRUE(fs::exists(side)) << side;
  }
  EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(dir_, kTable)));
  EXPECT_TRUE(fs::exists(storage::wal_checkpoint_path(dir_, kTable)));
  for (uint64_t n = 0; n < 50; ++n) {
    EXPECT_EQ(id_by_word(db, kTable, n), n);
    EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
  }
  ASSERT_OK(add_documents(db, kTable, docs(100, 1)).status());
  EXPECT_EQ(id_by_word(db, kTable, 100), 50u);
  EXPECT_TRUE(fs::exists(segment_file_path(dir_, kTable, "seg_00003.parquet")));
}

// What the log names that cannot be registered: a missing file leaves the log
// for a later open; an unreadable file is passed over (it was never
// acknowledged); either way its number is not used again.
TEST_F(RecoveryTest, LoggedSegmentsThatCannotBeRegistered) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 5)).status()); }
  ASSERT_OK(storage::wal_append_flush(dir_, kTable, "seg_00002.parquet", 5, 3, true));
  test_util::write_text(segment_file_path(dir_, kTable, "seg_00003.parquet"), "not a parquet file");
  ASSERT_OK(storage::wal_append_flush(dir_, kTable, "seg_00003.parquet", 8, 3, true));

  test_util::LogCapture log;
  EngineDatabase db = open();
  const std::string err = log.take();
  EXPECT_NE(err.find("quivra: skipping unreadable flushed segment seg_00003.parquet of table docs"),
            std::string::npos)
      << err;
  EXPECT_EQ(manifest().segments, std::vector<std::string>{"seg_00001.parquet"});
  EXPECT_TRUE(fs::exists(storage::wal_flush_log_path(dir_, kTable)));
  ASSERT_OK(add_documents(db, kTable, docs(10, 2)).status());
  EXPECT_EQ(manifest().segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00004.parquet"}));
  EXPECT_EQ(id_by_word(db, kTable, 10), 5u);
}

TEST_F(RecoveryTest, TornLastLogLineKeepsTheRecordsBeforeIt) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 5)).status()); }
  write_logged_segment(2, 5, 4);
  test_util::write_text(storage::wal_flush_log_path(dir_, kTable),
                        test_util::read_text(storage::wal_flush_log_path(dir_, kTable)) + "{\"segment\":\"seg_000");
  test_util::LogCapture quiet;  // the torn line is reported
  EngineDatabase db = open();
  EXPECT_EQ(manifest().segments.size(), 2u);
  for (uint64_t n = 0; n < 9; ++n) EXPECT_EQ(id_by_word(db, kTable, n), n);
  EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(dir_, kTable)));
}

// An open without reload settles the logs as a loading open does, before
// anything reads the table or numbers new rows: otherwise the rows of a
// segment that only the flush log names stay hidden until some later open
// with reload, and a bulk add numbers its rows from the listed segments and
// hands out their ids a second time.
TEST_F(RecoveryTest, OpenWithoutReloadReplaysTheFlushLog) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 5)).status()); }
  write_logged_segment(2, 5, 4);

  const auto texts_of = [](const std::vector<runtime::CorpusDocumentRecord>& records) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const runtime::CorpusDocumentRecord& r : records) out.emplace_back(r.id, r.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::pair<uint64_t, std::string>> expected;
  for (const runtime::DocumentInput& d : docs(0, 9)) expected.emplace_back(expected.size(), d.text);
  const std::vector<uint64_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  {
    EngineDatabase db = open(false);
    EXPECT_EQ(manifest().segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
    EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(dir_, kTable)));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, kTable));
    EXPECT_EQ(rows, 9u);
    ASSERT_OK_AND_ASSIGN(auto fetched, db.fetch_documents(kTable, ids));
    EXPECT_EQ(texts_of(fetched), expected);
    ASSERT_OK(db.begin_bulk_ingest(kTable));
    ASSERT_OK(add_documents(db, kTable, docs(100, 2)).status());
    ASSERT_OK(db.finish_bulk_ingest(kTable, false));
  }
  for (const runtime::DocumentInput& d : docs(100, 2)) expected.emplace_back(expected.size(), d.text);
  for (const bool reload : {true, false}) {
    EngineDatabase db = open(reload);
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, kTable));
    EXPECT_EQ(rows, 11u);
    ASSERT_OK_AND_ASSIGN(auto fetched, db.fetch_documents(kTable, ids));
    EXPECT_EQ(texts_of(fetched), expected);
  }
}

// A registered segment that cannot be read fails the open; side files that
// are missing or damaged are rebuilt from the rows.
TEST_F(RecoveryTest, ListedSegmentsAndTheirSideFiles) {
  std::vector<std::pair<uint64_t, float>> common;
  {
    EngineDatabase db = open();
    for (uint64_t b = 0; b < 3; ++b) ASSERT_OK(add_documents(db, kTable, docs(b * 10, 10)).status());
    const auto hits = sparse::bm25_search(db.find_corpus(kTable)->bm25, "common third", 30, 1.2f, 0.75f);
    for (size_t i = 0; i < hits.size(); ++i) common.emplace_back(hits.ids[i], hits.scores[i]);
  }
  fs::remove(segment_bm25_path(dir_, kTable, "seg_00001.parquet"));
  test_util::write_text(segment_bm25_path(dir_, kTable, "seg_00002.parquet"), "QBM3 damaged");
  {
    EngineDatabase db = open();
    const auto hits = sparse::bm25_search(db.find_corpus(kTable)->bm25, "common third", 30, 1.2f, 0.75f);
    std::vector<std::pair<uint64_t, float>> again;
    for (size_t i = 0; i < hits.size(); ++i) again.emplace_back(hits.ids[i], hits.scores[i]);
    EXPECT_EQ(again, common);
    EXPECT_TRUE(fs::exists(segment_bm25_path(dir_, kTable, "seg_00001.parquet")));
    EXPECT_NE(test_util::read_text(segment_bm25_path(dir_, kTable, "seg_00002.parquet")), "QBM3 damaged");
  }
  test_util::write_text(segment_file_path(dir_, kTable, "seg_00002.parquet"), "garbage");
  EXPECT_TRUE(open_engine_database(dir_, true).is_error());
}

// A flush log that still names segments which a compaction merged away (a
// log that could not be retired before the merge): their files, left by a
// crash before their removal, are not registered again beside the merged
// segment; the load removes them.
TEST_F(RecoveryTest, SegmentsMergedAwayAreNotRegisteredAgain) {
  {
    EngineDatabase db = open();
    for (uint64_t b = 0; b < 3; ++b) ASSERT_OK(add_documents(db, kTable, docs(b * 10, 10)).status());
  }
  const storage::TableManifestFile before = manifest(kTable);
  ASSERT_EQ(before.segments.size(), 3u);
  std::vector<std::string> copies;
  for (const std::string& name : before.segments) {
    copies.push_back(test_util::read_text(segment_file_path(dir_, kTable, name)));
  }
  ASSERT_OK_AND_ASSIGN(storage::CompactionResult merged,
                       storage::compact_table(dir_, kTable, storage::CompactionConfig(),
                                              storage::CompactionMode::Full, core::default_file_system(), {},
                                              [&](const storage::WalCompactionRecord& r) {
                                                return storage::wal_append_compaction(dir_, kTable, r);
                                              }));
  ASSERT_EQ(merged.removed, before.segments);
  for (size_t i = 0; i < before.segments.size(); ++i) {
    test_util::write_text(segment_file_path(dir_, kTable, before.segments[i]), copies[i]);
    ASSERT_OK(storage::wal_append_flush(dir_, kTable, before.segments[i], i * 10, 10, true));
  }

  EngineDatabase db = open();
  EXPECT_EQ(manifest(kTable).segments, merged.added);
  for (uint64_t n = 0; n < 30; ++n) EXPECT_EQ(id_by_word(db, kTable, n), n) << n;
  EXPECT_EQ(runtime::corpus_export_documents(db.find_corpus(kTable)).size(), 30u);
  for (const std::string& name : before.segments) {
    EXPECT_FALSE(fs::exists(segment_file_path(dir_, kTable, name))) << name;
  }
}

// Every file below `dir` with its bytes, by path.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = test_util::read_text(e.path().string());
  }
  return out;
}

// A file system whose lock files cannot be made, as in a directory this
// process may only read.
class NoLockFileSystem final : public test_util::ForwardingFileSystem {
 public:
  core::Result<std::unique_ptr<core::LockFile>> open_lock_file(const std::string&, core::LockFileAccess) override {
    return core::os_error(EROFS);
  }
};

// What an open repairs (a segment that only the flush log names, without
// side files; a segment file and a side file that nothing names; temporary
// files; an index build to resume) is what a live writer has in flight: an
// open made while another object has the directory open, or without a lock
// file, writes nothing at all, yet loads the logged segment's rows into
// memory; the first open once the directory is free again repairs
// everything.
TEST_F(RecoveryTest, OnlyAnOpenThatHasTheDirectoryToItselfRepairs) {
  test_util::ScopedEnv resume("QUIVRA_AUTO_RESUME_INDEX", "1");
  struct Case {
    const char* name;
    bool reload;
    bool beside_another;  // else: no lock file can be made
  };
  for (const Case& c : {Case{"beside another, reload", true, true}, Case{"beside another, no reload", false, true},
                        Case{"no lock file", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status()); }
    std::optional<EngineDatabase> first;
    if (c.beside_another) first.emplace(open());
    write_logged_segment(2, 40, 10);
    const std::string unnamed = segment_file_path(dir_, kTable, "seg_00009.parquet");
    test_util::write_text(unnamed, test_util::read_text(segment_file_path(dir_, kTable, "seg_00001.parquet")));
    const std::string unnamed_side = segment_bm25_path(dir_, kTable, "seg_00008.parquet");
    test_util::write_text(unnamed_side, "QBM3 half written");
    const std::string manifest_temp = table_manifest_path(dir_, kTable) + ".tmp";
    test_util::write_text(manifest_temp, "{\"schema_version\"");
    ASSERT_OK(write_build_phase_status(Table(dir_, kTable, core::default_file_system()), IndexBuildPhase::MergeBm25,
                                       0, 2));
    const std::map<std::string, std::string> before = files_below(dir_);

    NoLockFileSystem no_lock;
    {
      EngineDatabase second = c.beside_another ? open(c.reload) : open(c.reload, no_lock);
      EXPECT_EQ(files_below(dir_), before);
      if (c.reload) {
        for (uint64_t n = 0; n < 50; ++n) {
          EXPECT_EQ(id_by_word(second, kTable, n), n) << n;
          EXPECT_TRUE(dense_finds(second, kTable, n, n)) << n;
        }
      }
      ASSERT_OK_AND_ASSIGN(auto fetched, second.fetch_documents(kTable, std::vector<uint64_t>{0, 39}));
      EXPECT_EQ(fetched.size(), 2u);
      if (c.beside_another) {
        // Its own writes afterwards number past the logged segment's rows.
        ASSERT_OK(add_documents(second, kTable, docs(50, 1)).status());
        EXPECT_EQ(id_by_word(second, kTable, 50), 50u);
      } else {
        // A directory whose lock files cannot be made may only be read.
        const core::Status refused = add_documents(second, kTable, docs(50, 1)).status();
        EXPECT_TRUE(refused.is_unavailable()) << refused.message();
        EXPECT_EQ(files_below(dir_), before);
      }
    }
    first.reset();

    EngineDatabase third = open();
    const std::vector<std::string> listed = manifest().segments;
    EXPECT_NE(std::find(listed.begin(), listed.end(), "seg_00002.parquet"), listed.end());
    EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(dir_, kTable)));
    EXPECT_TRUE(fs::exists(segment_bm25_path(dir_, kTable, "seg_00002.parquet")));
    for (const std::string& path : {unnamed, unnamed_side, manifest_temp}) EXPECT_FALSE(fs::exists(path)) << path;
    const std::optional<IndexBuildStatus> status = read_index_build_status(Table(dir_, kTable, third.fs()));
    EXPECT_TRUE(status && status->state == IndexBuildState::Ready);
    for (uint64_t n = 0; n < (c.beside_another ? 51u : 50u); ++n) EXPECT_EQ(id_by_word(third, kTable, n), n) << n;
  }
}

// A file system on which the first opens of segment files find nothing, as
// when a writer's compaction removes the sources a load is about to read.
class VanishingSegmentsFileSystem final : public test_util::ForwardingFileSystem {
 public:
  explicit VanishingSegmentsFileSystem(int vanishing) : vanishing_(vanishing) {}
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    if (path.ends_with(".parquet") && vanishing_ > 0) {
      --vanishing_;
      return core::os_error(ENOENT);
    }
    return ForwardingFileSystem::open_read(path);
  }

 private:
  int vanishing_;
};

// A load beside another object starts again when a file it reads goes
// meanwhile, a few times at most; an open that has the directory to itself
// has nobody to race and reports the error.
TEST_F(RecoveryTest, ALoadBesideAnotherStartsAgainWhenAFileGoes) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status()); }
  {
    VanishingSegmentsFileSystem once(1);
    EXPECT_TRUE(open_engine_database(dir_, true, once).is_error());
  }
  EngineDatabase first = open();
  VanishingSegmentsFileSystem twice(2);
  ASSERT_OK_AND_ASSIGN(EngineDatabase second, open_engine_database(dir_, true, twice));
  EXPECT_EQ(runtime::corpus_document_count(*second.find_corpus(kTable)), 40u);
  for (uint64_t n = 0; n < 40; ++n) EXPECT_EQ(id_by_word(second, kTable, n), n) << n;
  VanishingSegmentsFileSystem always(100);
  EXPECT_TRUE(open_engine_database(dir_, true, always).is_error());
}

// A crash at each mutating step of an add (the flush and the table-level
// write), then a reopen: every document acknowledged before is there, also
// for the dense and partition routes; the interrupted add's documents are
// there whole when it was acknowledged, and not at all (nor in memory before
// the crash) when it answered an error, and the BM25 index finds none that
// the table does not hold; no id or
// segment number is used twice afterwards. The interrupted add is the
// table's first (which also makes its directories and its "bm25.bin" from
// the batch) or follows an acknowledged one.
class AddCrashTest : public test_util::TempDirFixture<::testing::TestWithParam<bool>> {
 protected:
  static constexpr size_t kInterrupted = 40;

  // Runs the scenario in `root` with `acked` documents added first and the
  // fault of `step` armed for the next add (none without a step), then a
  // power loss (always without a step, else as the step says); answers the
  // number of mutating steps of the interrupted add.
  uint64_t run(const std::string& root, size_t acked, const test_util::FaultStep* step) {
    SCOPED_TRACE("after " + std::to_string(acked) + " documents");
    SyncFreeFileSystem base;
    core::FaultInjectionFileSystem faulty(base);
    bool interrupted_acked = false;
    uint64_t steps = 0;
    {
      auto db = open_engine_database(root, true, faulty);
      EXPECT_TRUE(db.is_ok()) << db.message();
      if (!db.is_ok()) return 0;
      if (acked > 0) EXPECT_OK(add_documents(*db, kTable, docs(0, acked)).status());
      faulty.reset_counters();
      if (step != nullptr) faulty.inject(step->fault);
      interrupted_acked = add_documents(*db, kTable, docs(acked, kInterrupted)).is_ok();
      steps = faulty.count(core::FaultKind::Any);
      faulty.clear_fault();
      // An add that failed left nothing in memory.
      if (!interrupted_acked) {
        for (uint64_t n = acked; n < acked + kInterrupted; ++n) EXPECT_FALSE(id_by_word(*db, kTable, n)) << n;
      }
    }
    if (step == nullptr || step->power_loss) EXPECT_OK(faulty.simulate_crash());

    // Everything a later add may not reuse: the numbers of every segment
    // named anywhere, and the ids stored.
    std::set<uint32_t> numbers;
    if (fs::exists(table_segments_dir(root, kTable))) {
      for (const auto& e : fs::directory_iterator(table_segments_dir(root, kTable))) {
        if (auto n = storage::parse_segment_file_name(e.path().filename().string())) numbers.insert(*n);
      }
    }
    auto db = open_engine_database(root, true, base);
    EXPECT_TRUE(db.is_ok()) << db.message();
    if (!db.is_ok()) return steps;
    const size_t expected = acked + (interrupted_acked ? kInterrupted : 0);
    for (uint64_t n = 0; n < expected; ++n) {
      const auto id = id_by_word(*db, kTable, n);
      EXPECT_EQ(id, n);
      if (!id) continue;
      EXPECT_TRUE(dense_finds(*db, kTable, n, n)) << n;
      EXPECT_TRUE(partition_finds(*db, kTable, n, n)) << n;
    }
    // The interrupted add is there whole when it answered its count, and
    // not at all when it answered an error.
    size_t interrupted_found = 0;
    for (uint64_t n = acked; n < acked + kInterrupted; ++n) interrupted_found += id_by_word(*db, kTable, n) == n;
    EXPECT_EQ(interrupted_found, interrupted_acked ? kInterrupted : 0);
    const auto stored = runtime::corpus_export_documents(db->find_corpus(kTable));
    std::set<uint64_t> stored_ids;
    for (const auto& d : stored) stored_ids.insert(d.id);
    for (uint64_t n = 0; n < acked + kInterrupted; ++n) {
      if (const auto id = id_by_word(*db, kTable, n)) {
        EXPECT_EQ(stored_ids.count(*id), 1u) << "word " << n;
      }
    }
    const uint64_t largest = stored.empty() ? 0 : stored.back().id;
    EXPECT_OK(add_documents(*db, kTable, docs(1000, 3)).status());
    const auto first_new = id_by_word(*db, kTable, 1000);
    EXPECT_TRUE(first_new.has_value() && (stored.empty() || *first_new > largest));
    const storage::TableManifestFile m = storage::load_table_manifest(table_manifest_path(root, kTable)).value_or({});
    EXPECT_FALSE(m.segments.empty());
    if (!m.segments.empty() && !numbers.empty()) {
      EXPECT_GT(*storage::parse_segment_file_name(m.segments.back()), *numbers.rbegin());
    }
    return steps;
  }

  test_util::ScopedEnv codec_{"QUIVRA_VECTOR_CODEC", std::nullopt};
};

TEST_P(AddCrashTest, NoAcknowledgedDocumentIsLostAndNothingIsReused) {
  for (const size_t acked : {size_t{48}, size_t{0}}) {
    const std::string base = dir_ + "/after" + std::to_string(acked);
    const uint64_t steps = run(base + "_clean", acked, nullptr);
    ASSERT_GT(steps, 20u);
    // The parameter says whether a failing write tears its data.
    test_util::for_each_fault_step(
        {.last = steps, .partial_write = {GetParam()}, .power_loss = {false, true}},
        [&](const test_util::FaultStep& step) {
          run(base + "_run" + std::to_string(step.fault.nth) + (step.power_loss ? "_lost" : ""), acked, &step);
        });
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, AddCrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TornWrite" : "CleanFailure"; });

}  // namespace
}  // namespace quivra::db
