// The database object's small operations: open, partition and worker counts,
// the build guard, the table list and drop.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/fault_injection_fs.h"
#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "core/parallelism.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "db/build_status.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using test_util::write_text;

class EngineDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_engine") + "/db"; }

  EngineDatabase open(bool reload = true) {
    auto db = open_engine_database(root_, reload);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  std::string root_;
};

TEST_F(EngineDatabaseTest, OpenCreatesTheTreeAndRefusesAFile) {
  const std::string nested = root_ + "/a/b";
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(nested, true));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(db.root(), nested);
  EXPECT_EQ(db.partition_count(), 4u);
  ASSERT_OK_AND_ASSIGN(auto tables, db.list_tables());
  EXPECT_TRUE(tables.empty());
  EXPECT_EQ(db.cache_stats(), (storage::HitMiss{0, 0}));

  // A path that cannot be a directory is named with the system's text.
  write_text(root_ + "/file", "x");
  EXPECT_ERROR_TEXT(open_engine_database(root_ + "/file", true).status(),
                    "database " + root_ + "/file: File exists (os error 17)");
  EXPECT_ERROR_TEXT(open_engine_database(root_ + "/file/sub", true).status(),
                    "database " + root_ + "/file/sub: Not a directory (os error 20)");
}

TEST_F(EngineDatabaseTest, OpenRefusesAnEmptyOrNulPathBeforeTouchingTheDisk) {
  core::FaultInjectionFileSystem counted(core::default_file_system());
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {"", "database path is empty"},
      {root_ + std::string("\0rest", 5), "database path contains a NUL character"},
      {std::string("\0", 1), "database path contains a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_KIND(check_database_path(c.path), core::StatusKind::InvalidArgument, c.error);
    EXPECT_ERROR_KIND(open_engine_database(c.path, true, counted).status(), core::StatusKind::InvalidArgument, c.error);
  }
  EXPECT_EQ(counted.count(core::FaultKind::Any), 0u);
  EXPECT_EQ(counted.count(core::FaultKind::Read), 0u);
  EXPECT_EQ(counted.count(core::FaultKind::Stat), 0u);
  EXPECT_FALSE(fs::exists(root_));  // the part before the NUL was not created
  EXPECT_OK(check_database_path(root_));
}

// A database directory this process may not read: the open names it,
// with or without reload, and so does the table listing.
class ClosedDirectoryFileSystem final : public test_util::ForwardingFileSystem {
 public:
  explicit ClosedDirectoryFileSystem(std::string dir) : dir_(std::move(dir)) {}
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    if (path == dir_) return core::os_error(EACCES);
    return ForwardingFileSystem::list_dir(path);
  }
  core::Status check_write_access(const std::string& path) override {
    if (path == dir_) return core::change_error(EACCES, path);
    return ForwardingFileSystem::check_write_access(path);
  }
  core::Result<std::unique_ptr<core::LockFile>> open_lock_file(const std::string& path,
                                                               core::LockFileAccess access) override {
    if (core::parent_dir(path) == dir_) return core::change_error(EACCES, path);
    return ForwardingFileSystem::open_lock_file(path, access);
  }

 private:
  std::string dir_;
};

TEST_F(EngineDatabaseTest, AnOpenOfADirectoryItMayNotReadNamesIt) {
  { EngineDatabase db = open(); }
  ClosedDirectoryFileSystem closed(root_);
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    EXPECT_ERROR_TEXT(open_engine_database(root_, reload, closed).status(),
                      "database " + root_ + ": Permission denied (os error 13)");
  }
  EXPECT_ERROR_TEXT(list_table_directories(root_, closed).status(),
                    "database " + root_ + ": Permission denied (os error 13)");
}

TEST_F(EngineDatabaseTest, PartitionAndWorkerCounts) {
  EngineDatabase db = open();
  EXPECT_EQ(table_partition_count(db, "t"), 4u);
  storage::TableManifestFile m;
  for (uint32_t n = 1; n <= 9; ++n) storage::register_segment_file(m, storage::segment_file_name(n));
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  EXPECT_EQ(table_partition_count(db, "t"), 9u);
  write_text(table_manifest_path(root_, "t"), "{");
  EXPECT_EQ(table_partition_count(db, "t"), core::available_parallelism_clamped());
  EXPECT_EQ(table_segment_workers(db, "t"), core::available_parallelism_clamped());

  ASSERT_OK(ensure_table_manifest(Table(root_, "w", db.fs())));
  ASSERT_OK(set_segment_workers(db, "w", 3));
  EXPECT_EQ(table_segment_workers(db, "w"), 3u);
  EXPECT_ERROR_KIND(set_segment_workers(db, "w", 0), core::StatusKind::InvalidArgument, "segment_workers must be >= 1");
}

TEST_F(EngineDatabaseTest, BuildGuardRefusesBulkAndRunningBuilds) {
  EngineDatabase db = open();
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  db.open_table("t").enter_bulk_ingest();
  EXPECT_ERROR_KIND(ensure_no_build_in_progress(db, "t"), core::StatusKind::InvalidArgument,
                    "bulk ingest in progress for table t");
  db.open_table("t").leave_bulk_ingest();

  struct Case {
    std::string status;
    bool refused;
  };
  const Case cases[] = {Case{R"({"state":"building","updated_unix_secs":1})", true},
                        Case{R"({"state":{"building":null},"updated_unix_secs":1})", true},
                        Case{R"(["building",null,0,0,null,1])", true},
                        Case{R"({"state":"ready","updated_unix_secs":1})", false},
                        Case{R"({"state":"failed","updated_unix_secs":1})", false},
                        Case{"{not json", false}};
  // Twice round, each status asked twice: the guard's answer follows every
  // change of the file, whatever it answered before. A "building" refuses
  // only while a builder holds the table's build lock; without one it is an
  // interrupted build, which refuses nothing.
  for (const bool builder : {true, false}) {
    SCOPED_TRACE(builder ? "a builder holds the lock" : "no builder");
    std::optional<BuildLock> running;
    if (builder) running.emplace(BuildLock::hold(Table(root_, "t", db.fs())));
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        write_text(build_status_path(root_, "t"), c.status);
        SCOPED_TRACE(c.status);
        for (int ask = 0; ask < 2; ++ask) {
          if (c.refused && builder) {
            EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"), "index build in progress for table t");
          } else {
            EXPECT_OK(ensure_no_build_in_progress(db, "t"));
          }
        }
      }
    }
    write_text(build_status_path(root_, "t"), R"({"state":"building","updated_unix_secs":1})");
    if (builder) {
      EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"), "index build in progress for table t");
    } else {
      EXPECT_OK(ensure_no_build_in_progress(db, "t"));
    }
    std::filesystem::remove(build_status_path(root_, "t"));
    EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  }
}

// The guard looks at the files only when a build or an ingest may have
// started or ended since its last look (the table's build status or manifest
// changed), and follows every such change made by another object.
TEST_F(EngineDatabaseTest, BuildGuardLooksAgainOnlyAfterAChange) {
  {
    EngineDatabase setup = open();
    ASSERT_OK(add_documents(setup, "t", testing::make_documents(3)).status());
    ASSERT_OK(add_documents(setup, "b", testing::make_documents(3)).status());
  }
  EngineDatabase reader = open();
  EngineDatabase writer = open();
  storage::StorageCache& cache = *reader.storage_cache();
  const auto looks_over = [&](int calls) {
    const uint64_t before = cache.small_file_asks();
    for (int i = 0; i < calls; ++i) EXPECT_OK(ensure_no_build_in_progress(reader, "t"));
    return cache.small_file_asks() - before;
  };
  if (cache.mark_files(std::vector<std::string>{table_manifest_path(root_, "t")}) == std::nullopt) {
    GTEST_SKIP() << "no change watch here: every call looks";
  }
  EXPECT_EQ(looks_over(1), 1u);
  EXPECT_EQ(looks_over(50), 0u);

  // Another object's bulk ingest is seen at once, and so is its finish.
  ASSERT_OK(writer.begin_bulk_ingest("t"));
  ASSERT_OK(add_documents(writer, "t", testing::make_documents(2, 10)).status());
  EXPECT_ERROR_TEXT(ensure_no_build_in_progress(reader, "t"), "bulk ingest in progress for table t");
  ASSERT_OK(writer.finish_bulk_ingest("t", false));
  EXPECT_EQ(looks_over(1), 1u);
  EXPECT_EQ(looks_over(50), 0u);

  // A build that starts: its status changes.
  {
    const BuildLock running = BuildLock::hold(Table(root_, "t", writer.fs()));
    ASSERT_OK(write_build_phase_status(Table(root_, "t", writer.fs()), IndexBuildPhase::SegmentBm25, 0, 1));
    EXPECT_ERROR_TEXT(ensure_no_build_in_progress(reader, "t"), "index build in progress for table t");
    ASSERT_OK(write_build_ready_status(Table(root_, "t", writer.fs())));
  }
  EXPECT_EQ(looks_over(1), 1u);
  EXPECT_EQ(looks_over(50), 0u);

  // Writes to another table change nothing of this one's answer.
  ASSERT_OK(add_documents(writer, "b", testing::make_documents(2, 20)).status());
  EXPECT_EQ(looks_over(50), 0u);
}

// A table's corpus lives in its table object: only the get-or-create
// operations make one, names are compared byte for byte, forgetting the
// table drops it, and a reset empties every corpus while the bulk state and
// the deleted-id cache stay.
TEST_F(EngineDatabaseTest, TableObjectsOwnTheirCorpus) {
  EngineDatabase db(new_engine_database());
  Table& a = db.open_table("a");
  EXPECT_EQ(a.find_corpus(), nullptr);
  EXPECT_EQ(db.find_corpus("a"), nullptr);
  EXPECT_EQ(db.find_corpus("never there"), nullptr);
  EXPECT_EQ(table_vector_dim(db, "a"), std::nullopt);

  runtime::TableCorpus& corpus = a.corpus();
  EXPECT_EQ(&a.corpus(), &corpus);
  EXPECT_EQ(db.find_corpus("a"), &corpus);
  EXPECT_EQ(db.find_corpus("A"), nullptr);
  ASSERT_OK_AND_ASSIGN(runtime::TableCorpus * b, ensure_table_index_set(db, "b"));
  EXPECT_EQ(db.find_corpus("b"), b);
  EXPECT_EQ(&db.open_table("b"), db.find_table("b"));

  a.enter_bulk_ingest();
  a.set_bulk_next_id(9);
  a.store_state().loaded = true;
  a.deleted_ids() = CachedDeletedIds{std::make_shared<const storage::TombstoneSet>(storage::TombstoneSet{4}), {}};
  db.reset_loaded_state();
  EXPECT_EQ(db.find_table("a"), &a);
  EXPECT_EQ(a.find_corpus(), nullptr);
  EXPECT_EQ(db.find_corpus("b"), nullptr);
  EXPECT_EQ(a.find_store_state(), nullptr);
  EXPECT_TRUE(a.bulk_ingest_active());
  EXPECT_EQ(a.bulk_next_id(), std::optional<uint64_t>(9));
  EXPECT_NE(a.deleted_ids().ids, nullptr);

  db.open_table("b").corpus();
  db.forget_table("b");
  db.forget_table("never there");
  EXPECT_EQ(db.find_table("b"), nullptr);
  EXPECT_EQ(db.find_corpus("b"), nullptr);
  EXPECT_EQ(db.find_table("a"), &a);
}

TEST_F(EngineDatabaseTest, DropOfANameWithNothingSucceeds) {
  EngineDatabase db = open();
  EXPECT_OK(drop_table(db, "nothing"));
  ASSERT_OK_AND_ASSIGN(runtime::TableCorpus * corpus, ensure_table_index_set(db, "mem"));
  EXPECT_NE(corpus, nullptr);
  EXPECT_NE(db.find_corpus("mem"), nullptr);
  EXPECT_OK(drop_table(db, "mem"));
  EXPECT_EQ(db.find_corpus("mem"), nullptr);
}

// A database without a directory drops from memory only: a directory of
// the same name under the working directory is never touched.
TEST_F(EngineDatabaseTest, DropWithoutADirectoryLeavesTheWorkingDirectoryAlone) {
  const fs::path previous = fs::current_path();
  fs::create_directories(root_);
  fs::current_path(root_);
  write_text(table_manifest_path("", "t"), "{}");
  EngineDatabase db(new_engine_database());
  ASSERT_OK(ensure_table_index_set(db, "t").status());
  EXPECT_OK(drop_table(db, "t"));
  EXPECT_EQ(db.find_corpus("t"), nullptr);
  EXPECT_TRUE(fs::exists(table_manifest_path("", "t")));
  fs::current_path(previous);
}

// A loaded table holds its rows in memory; the load keeps no second copy of
// them in the segment cache.
TEST_F(EngineDatabaseTest, LoadKeepsNoCachedCopyOfTheRows) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, "t", testing::docs(0, 40)).status()); }
  EngineDatabase db = open();
  const runtime::TableCorpus* corpus = db.find_corpus("t");
  ASSERT_NE(corpus, nullptr);
  EXPECT_EQ(runtime::corpus_document_count(*corpus), 40u);
  EXPECT_TRUE(db.storage_cache()->segment_parquet().keys().empty());
}

// Dropping a table clears every state the object holds of it and the cache
// entries of its files; dropping a name that is also a view drops only the
// view.
TEST_F(EngineDatabaseTest, DropClearsTheTableStateOrOnlyTheView) {
  test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", std::nullopt);
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, "t", testing::docs(0, 40)).status()); }
  EngineDatabase db = open();
  // Reads through the cache fill it (the load itself reads past it).
  ASSERT_OK_AND_ASSIGN(const storage::TableManifestFile manifest,
                       storage::load_table_manifest(table_manifest_path(root_, "t")));
  for (const std::string& name : manifest.segments) {
    ASSERT_OK(db.storage_cache()->load_segment_docs_cached(segment_file_path(root_, "t", name)).status());
  }
  EXPECT_FALSE(db.storage_cache()->segment_parquet().keys().empty());
  db.open_table("t").enter_bulk_ingest();
  db.open_table("t").set_bulk_next_id(7);
  db.open_table("t").deleted_ids() =
      CachedDeletedIds{std::make_shared<const storage::TombstoneSet>(storage::TombstoneSet{1, 2}), {}};

  write_text(view_dir(root_, "t") + "/data.json", "{}");
  ASSERT_OK(drop_table(db, "t"));
  EXPECT_FALSE(fs::exists(view_dir(root_, "t")));
  EXPECT_TRUE(fs::exists(table_manifest_path(root_, "t")));
  EXPECT_NE(db.find_corpus("t"), nullptr);
  ASSERT_NE(db.find_table("t"), nullptr);
  EXPECT_NE(db.find_table("t")->deleted_ids().ids, nullptr);

  ASSERT_OK(drop_table(db, "t"));
  EXPECT_FALSE(fs::exists(table_dir(root_, "t")));
  EXPECT_EQ(db.find_corpus("t"), nullptr);
  EXPECT_EQ(db.find_table("t"), nullptr);
  EXPECT_TRUE(db.storage_cache()->segment_parquet().keys().empty());
  EXPECT_TRUE(db.storage_cache()->index_blobs().keys().empty());

  // The name starts afresh.
  ASSERT_OK(add_documents(db, "t", testing::docs(50, 2)).status());
  EXPECT_EQ(testing::id_by_word(db, "t", 50), 0u);
}

TEST_F(EngineDatabaseTest, CreateIndexWords) {
  test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", std::nullopt);
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, "t", testing::docs(0, 40)).status()); }
  EngineDatabase db = open(/*reload=*/false);
  EXPECT_ERROR_KIND(create_index(db, "none", "bm25"), core::StatusKind::NotFound,
                    "table none not found or has no documents");
  EXPECT_ERROR_KIND(create_index(db, "t", "ivf"), core::StatusKind::InvalidArgument, "unsupported index type IVF");

  // The table is loaded before anything is rebuilt or written.
  fs::remove(table_hnsw_path(root_, "t"));
  fs::remove(segment_vectors_path(root_, "t", "seg_00001.parquet"));
  ASSERT_OK(create_index(db, "t", "hnsw"));
  EXPECT_TRUE(fs::exists(table_hnsw_path(root_, "t")));
  EXPECT_TRUE(fs::exists(segment_vectors_path(root_, "t", "seg_00001.parquet")));
  for (uint64_t n = 0; n < 40; ++n) EXPECT_TRUE(testing::dense_finds(db, "t", n, n)) << n;

  fs::remove(segment_bm25_path(root_, "t", "seg_00001.parquet"));
  ASSERT_OK(create_index(db, "t", "Hybrid"));
  EXPECT_TRUE(fs::exists(segment_bm25_path(root_, "t", "seg_00001.parquet")));
  EXPECT_EQ(testing::id_by_word(db, "t", 5), 5u);
}

// Opening loads every table; a stray directory is no table, while a table
// that cannot be loaded fails the open.
TEST_F(EngineDatabaseTest, OpenLoadsTablesAndPassesOverStrayDirectories) {
  test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", std::nullopt);
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, "t", testing::docs(0, 3, false)).status()); }
  fs::create_directories(root_ + "/stray/segments");
  fs::create_directories(root_ + "/odd/manifest.json");
  write_text(root_ + "/file.txt", "x");
  {
    EngineDatabase db = open();
    EXPECT_EQ(runtime::corpus_document_count(*db.find_corpus("t")), 3u);
    EXPECT_EQ(db.find_corpus("stray"), nullptr);
    EXPECT_EQ(db.find_corpus("odd"), nullptr);
    ASSERT_OK_AND_ASSIGN(auto tables, db.list_tables());
    EXPECT_EQ(tables, std::vector<std::string>{"t"});
  }
  write_text(table_manifest_path(root_, "t"), "{");
  EXPECT_TRUE(open_engine_database(root_, true).is_error());
  EXPECT_TRUE(open_engine_database(root_, false).is_ok());
}

}  // namespace
}  // namespace quivra::db
