// The index build: the status sequence of each kind of table, freshness of
// segment side files, the thread count, failing and missing segments,
// resuming an interrupted build at open, identical files whatever the
// number of threads, and segment id ranges taken from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "db_test_util.h"
#include "common/test_util.h"
#include "core/parallelism.h"
#include "runtime/corpus_operations.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using test_util::read_text;
using test_util::ScopedEnv;
using test_util::write_text;
using testing::make_documents;

using State = IndexBuildState;
using Phase = IndexBuildPhase;

// (state, phase, done, total) of a status, the parts a build decides.
struct Step {
  State state;
  std::optional<Phase> phase;
  uint32_t done;
  uint32_t total;
  friend bool operator==(const Step&, const Step&) = default;
};

std::vector<Step> steps_of(const std::vector<IndexBuildStatus>& statuses) {
  std::vector<Step> out;
  for (const IndexBuildStatus& s : statuses) out.push_back({s.state, s.phase, s.segments_done, s.segments_total});
  return out;
}

void PrintTo(const Step& s, std::ostream* os) {
  *os << index_build_state_name(s.state) << "/" << (s.phase ? index_build_phase_name(*s.phase) : "-") << "/"
      << s.done << "/" << s.total;
}

class IndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_index_build") + "/db"; }

  EngineDatabase open(core::FileSystem& fs = core::default_file_system(), bool reload = true) {
    auto db = open_engine_database(root_, reload, fs);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // A segment-only table of `segments` bulk segments of `per` documents
  // (no side files yet), left in bulk mode.
  void bulk_load(EngineDatabase& db, const std::string& table, size_t segments, size_t per, size_t dim = 0) {
    ASSERT_OK(db.begin_bulk_ingest(table));
    for (size_t s = 0; s < segments; ++s) ASSERT_OK(add_documents(db, table, make_documents(per, s * per, dim)));
  }

  std::vector<std::string> segments(const std::string& table) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? m->segments : std::vector<std::string>{};
  }

  std::string root_;
};

// The per-job writes come in any order: they are compared as a set.
void expect_sequence(std::vector<Step> got, const std::vector<Step>& head, uint32_t jobs, uint32_t total,
                     const std::vector<Step>& tail) {
  ASSERT_EQ(got.size(), head.size() + jobs + tail.size());
  EXPECT_EQ(std::vector<Step>(got.begin(), got.begin() + head.size()), head);
  std::vector<uint32_t> done;
  for (size_t i = head.size(); i < head.size() + jobs; ++i) {
    EXPECT_EQ(got[i].state, State::Building);
    EXPECT_EQ(got[i].phase, Phase::SegmentBm25);
    EXPECT_EQ(got[i].total, total);
    done.push_back(got[i].done);
  }
  std::sort(done.begin(), done.end());
  for (uint32_t k = 0; k < jobs; ++k) EXPECT_EQ(done[k], k + 1);
  EXPECT_EQ(std::vector<Step>(got.end() - tail.size(), got.end()), tail);
}

TEST_F(IndexBuildTest, StatusSequenceOfEachKindOfTable) {
  testing::StatusRecordingFileSystem recording;
  EngineDatabase db = open(recording);
  const Step ready{State::Ready, std::nullopt, 0, 0};

  // Segment-only (a bulk finish): per-segment phase, then ready once, after
  // the route and the id ranges (an earlier "ready" would let searches in
  // before the build is done).
  bulk_load(db, "bulk", 3, 4);
  recording.clear();
  ASSERT_OK(db.finish_bulk_ingest("bulk", false));
  expect_sequence(steps_of(recording.statuses()), {{State::Building, Phase::SegmentBm25, 0, 3}}, 3, 3, {ready});

  // Merged, with the texts reloaded (a resume of a merged table).
  ASSERT_OK(add_documents(db, "merged", make_documents(5)));
  ASSERT_OK(add_documents(db, "merged", make_documents(5, 5)));
  recording.clear();
  ASSERT_OK(db.resume_index_build("merged", false));
  expect_sequence(steps_of(recording.statuses()), {{State::Building, Phase::SegmentBm25, 0, 2}}, 2, 2,
                  {{State::Building, Phase::MergeBm25, 2, 2},
                   {State::Building, Phase::TableIndexes, 2, 2},
                   {State::Building, Phase::ReloadTexts, 2, 2},
                   ready});
  EXPECT_TRUE(fs::exists(table_bm25_path(root_, "merged")));
  // A whole build's statuses are never marked as the phase run alone: an
  // interrupted one is resumed.
  for (const IndexBuildStatus& st : recording.statuses()) EXPECT_FALSE(st.segment_phase_only);

  // CREATE INDEX runs the per-segment phase alone: every building status it
  // writes says so, then ready.
  recording.clear();
  ASSERT_OK(create_index(db, "merged", "bm25"));
  const std::vector<IndexBuildStatus> alone = recording.statuses();
  expect_sequence(steps_of(alone), {{State::Building, Phase::SegmentBm25, 0, 2}}, 2, 2, {ready});
  for (size_t i = 0; i + 1 < alone.size(); ++i) EXPECT_TRUE(alone[i].segment_phase_only) << i;
  EXPECT_FALSE(alone.back().segment_phase_only);

  // No manifest: no per-segment phase and no build manifest.
  recording.clear();
  ASSERT_OK(run_index_build(db, "empty", 4, false));
  EXPECT_EQ(steps_of(recording.statuses()),
            (std::vector<Step>{{State::Building, Phase::SegmentBm25, 0, 0},
                               {State::Building, Phase::MergeBm25, 0, 0},
                               {State::Building, Phase::TableIndexes, 0, 0},
                               ready}));
  EXPECT_FALSE(fs::exists(build_manifest_path(root_, "empty")));

  // What stays on disk reads back as ready.
  const std::optional<IndexBuildStatus> last = read_index_build_status(Table(root_, "bulk", db.fs()));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->state, State::Ready);
  EXPECT_EQ(read_text(build_status_path(root_, "bulk")).find("phase"), std::string::npos);
}

// Resuming the build of a name without a manifest writes no status (which
// would leave a directory for a table that does not exist) and says so.
TEST_F(IndexBuildTest, ResumingATableWithoutManifestIsNotFoundAndMakesNothing) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, "t", make_documents(3)));
  ASSERT_OK(ensure_table_index_set(db, "memory_only").status());
  for (const std::string name : {"ghost", "memory_only"}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(name + (compact ? " compact" : ""));
      EXPECT_ERROR_KIND(db.resume_index_build(name, compact), core::StatusKind::NotFound,
                        "table " + name + " not found");
      EXPECT_FALSE(fs::exists(table_dir(root_, name)));
    }
  }
  ASSERT_OK(db.resume_index_build("t", true));

  EngineDatabase rootless = new_engine_database();
  ASSERT_OK(add_documents(rootless, "t", make_documents(3)));
  EXPECT_ERROR_TEXT(rootless.resume_index_build("t", false), "resume_index_build requires a local on-disk database");
}

TEST_F(IndexBuildTest, FreshnessByBuildManifestAndByModificationTime) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, "t", make_documents(6, 0, 4)));
  const std::string segment = segments("t").at(0);
  const std::string seg_path = segment_file_path(root_, "t", segment);
  const std::string bm25 = segment_bm25_path(root_, "t", segment);
  const std::string lexicon = segment_lexicon_path(root_, "t", segment);
  const std::string clean_bm25 = read_text(bm25);
  const auto base = fs::last_write_time(seg_path);
  const uint64_t seg_secs = file_mtime_secs(seg_path, db.fs());

  struct Case {
    std::string name;
    std::optional<IndexBuildManifest> manifest;  // none: no build manifest file
    int bm25_age_secs;                           // bm25 file time = segment time - age
    bool wrong_version = false;
    bool no_lexicon = false;
    bool fresh;
  };
  const IndexBuildManifest matching{{{segment, true, seg_secs}}};
  const IndexBuildManifest stale{{{segment, true, seg_secs + 1}}};
  const IndexBuildManifest not_done{{{segment, false, seg_secs}}};
  const std::vector<Case> cases = {
      {"no record, as new", std::nullopt, 0, false, false, true},
      {"no record, newer", std::nullopt, -5, false, false, true},
      {"no record, a second older", std::nullopt, 1, false, false, false},
      {"matching record beats an older file", matching, 30, false, false, true},
      {"stale record falls back to times", stale, 1, false, false, false},
      {"stale record, newer file", stale, -1, false, false, true},
      {"record not done", not_done, 1, false, false, false},
      {"matching record, other version byte", matching, 0, true, false, false},
      {"matching record, no lexicon", matching, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel tail after the header: kept when the file is kept.
    std::string bytes = clean_bm25 + "SENTINEL";
    if (c.wrong_version) bytes[4] = 3;
    write_text(bm25, bytes);
    if (c.no_lexicon) fs::remove(lexicon);
    fs::last_write_time(seg_path, base);
    fs::last_write_time(bm25, base - std::chrono::seconds(c.bm25_age_secs));
    fs::remove(build_manifest_path(root_, "t"));
    if (c.manifest) ASSERT_OK(write_index_build_manifest(Table(root_, "t", db.fs()), *c.manifest));
    const IndexBuildManifest read = read_index_build_manifest(Table(root_, "t", db.fs()));

    EXPECT_EQ(segment_sidecars_fresh(db.open_table("t"), segment, seg_path, read), c.fresh);
    ASSERT_OK(build_all_segment_indexes(db.open_table("t"), true, true));
    EXPECT_EQ(read_text(bm25) == clean_bm25, !c.fresh);
    EXPECT_TRUE(fs::exists(lexicon));
    // The build manifest now holds the segment as built from this file.
    EXPECT_EQ(read_index_build_manifest(Table(root_, "t", db.fs())).segments,
              (std::vector<SegmentBuildRecord>{{segment, true, seg_secs}}));
  }

  // A fresh segment is skipped whole: a missing vector file stays missing.
  fs::remove(segment_vectors_path(root_, "t", segment));
  ASSERT_OK(build_all_segment_indexes(db.open_table("t"), true, true));
  EXPECT_FALSE(fs::exists(segment_vectors_path(root_, "t", segment)));
  // Without BM25 the vector files a segment lacks are written.
  ASSERT_OK(build_all_segment_indexes(db.open_table("t"), false, true));
  EXPECT_TRUE(fs::exists(segment_vectors_path(root_, "t", segment)));
}

TEST(IndexBuildThreads, ThreadCountFromTheEnvironment) {
  const uint32_t fallback = core::available_parallelism_clamped();
  const std::vector<std::pair<std::optional<std::string>, uint32_t>> cases = {
      {"+8", 8}, {"3", 3}, {"64", 32}, {"0", fallback}, {"-1", fallback}, {" 8", fallback},
      {"eight", fallback}, {"", fallback}, {"99999999999999999999", fallback}, {std::nullopt, fallback}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("QUIVRA_INGEST_THREADS", value);
    EXPECT_EQ(ingest_thread_count(), want);
  }
}

TEST_F(IndexBuildTest, MissingAndFailingSegments) {
  EngineDatabase db = open();
  bulk_load(db, "t", 4, 3);
  ASSERT_OK(db.finish_bulk_ingest("t", false));
  const std::vector<std::string> names = segments("t");

  // A listed segment whose file is missing: no side files, no record, and
  // the phase still ends ready.
  fs::remove(segment_file_path(root_, "t", names[3]));
  fs::remove(segment_bm25_path(root_, "t", names[3]));
  ASSERT_OK(build_all_segment_indexes(db.open_table("t"), true, false));
  EXPECT_FALSE(fs::exists(segment_bm25_path(root_, "t", names[3])));
  const IndexBuildManifest after_missing = read_index_build_manifest(Table(root_, "t", db.fs()));
  EXPECT_EQ(after_missing.segments.size(), 4u);  // the old record of the missing file is still listed

  // Two failing jobs: the first listed one's error; the build manifest keeps
  // its content and the status says failed with that error.
  const std::string manifest_kept = read_text(build_manifest_path(root_, "t"));
  for (size_t i : {1, 2}) fs::remove(segment_bm25_path(root_, "t", names[i]));
  fs::remove(segment_file_path(root_, "t", names[1]));
  fs::create_directory(segment_file_path(root_, "t", names[1]));
  write_text(segment_file_path(root_, "t", names[2]), "not a parquet file");
  const core::Status st = build_all_segment_indexes(db.open_table("t"), true, false);
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("os error 21"), std::string::npos) << st.message();
  EXPECT_EQ(read_text(build_manifest_path(root_, "t")), manifest_kept);
  const std::optional<IndexBuildStatus> failed = read_index_build_status(Table(root_, "t", db.fs()));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, State::Failed);
  EXPECT_EQ(failed->message, st.message());
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
}

TEST_F(IndexBuildTest, FailedPhaseOutsideABuildWritesTheFailedStatus) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, "t", make_documents(4)));
    ASSERT_OK(add_documents(db, "t", make_documents(4, 4)));
  }
  EngineDatabase db = open();
  const std::string segment = segments("t").at(1);
  fs::remove(segment_bm25_path(root_, "t", segment));
  write_text(segment_file_path(root_, "t", segment), "garbage");
  const core::Status st = create_index(db, "t", "bm25");
  ASSERT_FALSE(st.is_ok());
  const std::optional<IndexBuildStatus> status = read_index_build_status(Table(root_, "t", db.fs()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, State::Failed);
  EXPECT_EQ(status->message, st.message());
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
}

TEST_F(IndexBuildTest, AnInterruptedBuildIsResumedAtOpenWhenAsked) {
  {
    EngineDatabase db = open();
    bulk_load(db, "t", 3, 5, 4);
    // The process stops here: bulk mode ends without a finish.
  }
  const IndexBuildStatus interrupted{State::Building, Phase::SegmentBm25, 1, 3, std::nullopt, 1};
  ASSERT_OK(write_index_build_status(Table(root_, "t", core::default_file_system()), interrupted));
  const std::vector<std::string> names = segments("t");
  ASSERT_EQ(names.size(), 3u);

  // Without the resume nobody builds: the searches over the segment files
  // that the build had not indexed yet are refused, saying so.
  for (const char* off : {"0", "yes"}) {
    ScopedEnv env("QUIVRA_AUTO_RESUME_INDEX", off);
    EngineDatabase db = open();
    EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"),
                      "index build of table t was interrupted: " + names[0] + ", " + names[1] + ", " + names[2] +
                          " have no BM25 index files until the next write completes the build");
    EXPECT_FALSE(fs::exists(segment_bm25_path(root_, "t", names[0])));
  }
  ScopedEnv env("QUIVRA_AUTO_RESUME_INDEX", "TRUE");
  EngineDatabase db = open();
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  const std::optional<IndexBuildStatus> status = read_index_build_status(Table(root_, "t", db.fs()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, State::Ready);
  for (const std::string& name : names) {
    EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
    EXPECT_TRUE(fs::exists(segment_lexicon_path(root_, "t", name))) << name;
    // Bulk-loaded embeddings get their vector files from the segments.
    EXPECT_TRUE(fs::exists(segment_vectors_path(root_, "t", name))) << name;
    EXPECT_TRUE(fs::exists(segment_quant_vectors_path(root_, "t", name))) << name;
  }
  EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(root_, "t")));
}

TEST_F(IndexBuildTest, ThreadCountsGiveIdenticalFiles) {
  ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_ip");
  {
    EngineDatabase db = open();
    bulk_load(db, "s", 9, 40, 8);
    ASSERT_OK(db.finish_bulk_ingest("s", false));
    for (size_t k = 0; k < 5; ++k) ASSERT_OK(add_documents(db, "m", make_documents(30, k * 30, 8)));
  }
  std::map<std::string, std::map<std::string, std::string>> first;
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    ScopedEnv env("QUIVRA_INGEST_THREADS", threads);
    for (const char* table : {"s", "m"}) {
      fs::remove_all(table_indexes_dir(root_, table));
      EngineDatabase db = open(core::default_file_system(), false);
      ASSERT_OK(db.resume_index_build(table, false));
      auto files = testing::index_file_bytes(root_, table);
      EXPECT_GT(files.size(), 9u) << table;
      // The id ranges and the query mode land in the table's manifest.
      files["<manifest>"] = read_text(table_manifest_path(root_, table));
      if (first.count(table) == 0) {
        first[table] = std::move(files);
      } else {
        EXPECT_EQ(files, first[table]) << table;
      }
    }
  }
  EXPECT_TRUE(first["s"].count("bm25.route.bin"));
  EXPECT_TRUE(first["m"].count("bm25.bin"));
  EXPECT_TRUE(first["m"].count("vectors.bin"));
  EXPECT_TRUE(first["m"].count("diskann.bin"));
}

// The files a build leaves for a table: its index files and its manifest.
std::map<std::string, std::string> build_output(const std::string& root, const std::string& table) {
  auto files = testing::index_file_bytes(root, table);
  files["<manifest>"] = read_text(table_manifest_path(root, table));
  return files;
}

// A copy of a database directory with the modification times of its files,
// which the build manifest records.
std::string copy_with_times(const std::string& from, const std::string& name) {
  const std::string to = test_util::fresh_temp_dir(name) + "/db";
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::last_write_time(fs::path(to) / fs::relative(entry.path(), from), entry.last_write_time());
  }
  return to;
}

// A build that fails or loses power at any step leaves a table that is
// either ready with every file a clean build writes, or not ready; a second
// build then writes exactly what the clean build wrote.
TEST_F(IndexBuildTest, AFailureAtEveryStepLeavesAResumableBuild) {
  {
    EngineDatabase db = open();
    bulk_load(db, "t", 8, 3);  // enough segments for the routed mode
  }
  // As a finish cut short after its first status write leaves it: the open
  // leaves the segments to the resumed build.
  ASSERT_OK(write_build_phase_status(Table(root_, "t", core::default_file_system()), Phase::SegmentBm25, 0, 8));
  // The fault-injecting file system models durability from the syncs it
  // sees; the real ones would only cost time.
  testing::SyncFreeFileSystem base;
  std::map<std::string, std::string> clean;
  uint64_t steps = 0;
  {
    const std::string root = copy_with_times(root_, "quivra_build_count");
    core::FaultInjectionFileSystem counting(base);
    auto db = open_engine_database(root, false, counting);
    ASSERT_OK(db.status());
    counting.reset_counters();
    ASSERT_OK(db->resume_index_build("t", false));
    steps = counting.count(core::FaultKind::Any);
    clean = build_output(root, "t");
  }
  ASSERT_GT(steps, 8u * 4);
  ASSERT_TRUE(clean.count("bm25.route.bin"));

  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {false, true}, .power_loss = {false, true}, .stop_at_failure = true},
      [&](const test_util::FaultStep& step) {
        const std::string root = copy_with_times(root_, "quivra_build_step");
        {
          core::FaultInjectionFileSystem faulty(base);
          {
            auto db = open_engine_database(root, false, faulty);
            ASSERT_OK(db.status());
            faulty.inject(step.fault);
            core::ignore_error(db->resume_index_build("t", false));
            faulty.clear_fault();
          }
          if (step.power_loss) ASSERT_OK(faulty.simulate_crash());
        }
        const std::optional<IndexBuildStatus> status = read_index_build_status(Table(root, "t", base));
        if (status && status->state == State::Ready) {
          // Every side file whole and fresh. The route alone may be missing,
          // and the table left unrouted: a failed route write is passed over
          // (searches then ask every segment).
          std::map<std::string, std::string> want = clean;
          std::map<std::string, std::string> got = build_output(root, "t");
          if (!got.count("bm25.route.bin")) want.erase("bm25.route.bin");
          ASSERT_OK_AND_ASSIGN(storage::TableManifestFile manifest,
                               storage::load_table_manifest(table_manifest_path(root, "t")));
          manifest.query_mode = storage::QueryMode::Routed;
          got["<manifest>"] = storage::table_manifest_text(storage::normalized_for_save(manifest));
          EXPECT_EQ(got, want);
        }
        auto db = open_engine_database(root, false, base);
        ASSERT_OK(db.status());
        ASSERT_OK(db->resume_index_build("t", false));
        EXPECT_EQ(build_output(root, "t"), clean);
      });
}

// CREATE INDEX runs the per-segment phase alone. Cut short at any step (the
// failing step and every one after it fail, as when the process is killed
// there), with or without a power loss, it leaves no build for a resume:
// an open, with reload or without, finds no build in progress and every
// listed segment with readable BM25 side files.
TEST_F(IndexBuildTest, ACreateIndexCutShortLeavesNoBuildInProgress) {
  {
    EngineDatabase db = open();
    for (size_t s = 0; s < 3; ++s) ASSERT_OK(add_documents(db, "t", make_documents(4, s * 4, 4)));
  }
  // One segment without side files (removed once the open, which restores
  // them, is done), so the phase has one to write.
  const std::vector<std::string> names = segments("t");
  testing::SyncFreeFileSystem base;
  uint64_t steps = 0;
  {
    const std::string root = copy_with_times(root_, "quivra_create_index_count");
    core::FaultInjectionFileSystem counting(base);
    auto db = open_engine_database(root, true, counting);
    ASSERT_OK(db.status());
    for (const std::string& path : segment_side_file_paths(root, "t", names[1])) fs::remove(path);
    counting.reset_counters();
    ASSERT_OK(create_index(*db, "t", "hybrid"));
    steps = counting.count(core::FaultKind::Any);
  }
  ASSERT_GT(steps, 4u);
  const test_util::FaultSteps runs{.last = steps,
                                   .partial_write = {false, true},
                                   .keep_failing = {true},
                                   .power_loss = {false, true},
                                   .stop_at_failure = true};
  test_util::for_each_fault_step(runs, [&](const test_util::FaultStep& step) {
    const std::string root = copy_with_times(root_, "quivra_create_index_step");
    {
      core::FaultInjectionFileSystem faulty(base);
      {
        auto db = open_engine_database(root, true, faulty);
        ASSERT_OK(db.status());
        for (const std::string& path : segment_side_file_paths(root, "t", names[1])) fs::remove(path);
        faulty.inject(step.fault);
        core::ignore_error(create_index(*db, "t", "hybrid"));
        faulty.clear_fault();
      }
      if (step.power_loss) ASSERT_OK(faulty.simulate_crash());
    }
    for (const bool reload : {false, true}) {
      SCOPED_TRACE(reload ? "reload on" : "reload off");
      auto db = open_engine_database(root, reload, base);
      ASSERT_OK(db.status());
      EXPECT_OK(ensure_no_build_in_progress(*db, "t"));
      for (const std::string& name : names) {
        EXPECT_TRUE(segment_bm25_files_readable(Table(root, "t", base), name)) << name;
      }
    }
  });
}

// Reloading texts reads segments a window at a time on the pool but puts
// them in in list order: a later segment's document replaces an earlier
// one's, whatever the window; after a read error only the segments before
// the failing one are in.
TEST_F(IndexBuildTest, ReloadPutsSegmentsInInListOrder) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, "t", make_documents(5)));
    ASSERT_OK(add_documents(db, "t", make_documents(7, 5)));
  }
  auto manifest = storage::load_table_manifest(table_manifest_path(root_, "t"));
  ASSERT_OK(manifest.status());
  const std::string later = "seg_00042.parquet";
  std::vector<storage::SegmentDocument> replacing(2);
  replacing[0].id = 2;
  replacing[0].text = "two again";
  replacing[1].id = 7;
  replacing[1].text = "seven again";
  ASSERT_OK(storage::write_segment_file(segment_file_path(root_, "t", later), replacing, std::nullopt, {}));
  storage::register_segment_file(*manifest, later);
  storage::register_segment_file(*manifest, "seg_00043.parquet");  // listed, no file
  ASSERT_OK(storage::save_table_manifest(*manifest, table_manifest_path(root_, "t")));
  const std::vector<std::string> names = manifest->segments;
  ASSERT_EQ(names.size(), 4u);

  const auto texts = [](const EngineDatabase& db) {
    std::map<uint64_t, std::string> out;
    for (const auto& r : runtime::corpus_export_documents(db.find_corpus("t"))) out[r.id] = r.text;
    return out;
  };
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    ScopedEnv env("QUIVRA_INGEST_THREADS", threads);
    EngineDatabase db = open(core::default_file_system(), false);
    ASSERT_OK_AND_ASSIGN(uint64_t count, reload_table_texts(db, "t", 4));
    EXPECT_EQ(count, 14u);
    const std::map<uint64_t, std::string> got = texts(db);
    ASSERT_EQ(got.size(), 12u);
    for (const auto& [id, text] : got) {
      const std::string want = id == 2 ? "two again" : id == 7 ? "seven again" : make_documents(1, id)[0].text;
      EXPECT_EQ(text, want) << id;
    }
  }

  write_text(segment_file_path(root_, "t", names[1]), "not a parquet file");
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    ScopedEnv env("QUIVRA_INGEST_THREADS", threads);
    EngineDatabase db = open(core::default_file_system(), false);
    EXPECT_FALSE(reload_table_texts(db, "t", 4).is_ok());
    const std::map<uint64_t, std::string> got = texts(db);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.begin()->second, make_documents(1)[0].text);
    EXPECT_EQ(got.rbegin()->first, 4u);
  }
}

TEST_F(IndexBuildTest, IdRangesComeFromTheSegmentFiles) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, "t", make_documents(5)));
  ASSERT_OK(add_documents(db, "t", make_documents(7, 5)));
  const std::vector<std::string> names = segments("t");

  // Ranges and a flush log that disagree with the files, and an empty
  // segment listed after them.
  auto manifest = storage::load_table_manifest(table_manifest_path(root_, "t"));
  ASSERT_OK(manifest.status());
  storage::set_segment_id_range(*manifest, names[0], 100, 200);
  storage::set_segment_id_range(*manifest, names[1], 0, 0);
  const std::string empty = "seg_00042.parquet";
  ASSERT_OK(storage::write_segment_file(segment_file_path(root_, "t", empty), {}, std::nullopt, {}));
  storage::register_segment_file(*manifest, empty);
  ASSERT_OK(storage::save_table_manifest(*manifest, table_manifest_path(root_, "t")));
  ASSERT_OK(storage::wal_append_flush(root_, "t", names[1], 40, 2, false));

  ASSERT_OK(rebuild_segment_id_ranges(db.open_table("t")));
  ASSERT_OK_AND_ASSIGN(storage::TableManifestFile after, storage::load_table_manifest(table_manifest_path(root_, "t")));
  ASSERT_EQ(after.segment_id_ranges.size(), 3u);
  EXPECT_EQ(after.segment_id_ranges[0], (storage::SegmentIdRange{names[0], 0, 4}));
  EXPECT_EQ(after.segment_id_ranges[1], (storage::SegmentIdRange{names[1], 5, 11}));
  ASSERT_EQ(after.segment_meta.size(), 3u);
  EXPECT_EQ(after.segment_meta[0].max_id, 4u);
  EXPECT_EQ(after.segment_meta[1].min_id, 5u);
  EXPECT_EQ(after.segment_meta[1].max_id, 11u);
}

}  // namespace
}  // namespace quivra::db
