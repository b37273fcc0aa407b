// The database object's small operations: open, partition and worker counts,
// the build guard, the table list and drop.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "core/parallelism.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "store/engine_database.h"
#include "store/table_paths.h"
#include "store/table_settings.h"

namespace quivra::store {
namespace {

namespace fs = std::filesystem;
using test_util::write_text;

// Each test gets its own fresh temporary directory, and root_ names a "/db" path inside it that
// does not exist yet, so opening has to create it.
class EngineDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_engine") + "/db"; }

  // A failed open is reported with its message through a non-fatal EXPECT, so the calling test
  // keeps running.
  EngineDatabase open(bool reload = true) {
    auto db = open_engine_database(root_, reload);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  std::string root_;
};

// Opening creates any missing directories on the path. A fresh database has 4 partitions, no
// tables and a cache count of zero hits and zero misses.
TEST_F(EngineDatabaseTest, OpenCreatesTheTreeAndRefusesAFile) {
  const std::string nested = root_ + "/a/b";
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(nested, true));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(db.root, nested);
  EXPECT_EQ(db.partitions.size(), 4u);
  ASSERT_OK_AND_ASSIGN(auto tables, db.list_tables());
  EXPECT_TRUE(tables.empty());
  EXPECT_EQ(db.cache_stats(), (storage::HitMiss{0, 0}));

  // A path that is an existing regular file is refused with the operating system's "file exists"
  // error text.
  write_text(root_ + "/file", "x");
  EXPECT_ERROR_TEXT(open_engine_database(root_ + "/file", true).status(), "File exists (os error 17)");
}

TEST_F(EngineDatabaseTest, PartitionAndWorkerCounts) {
  EngineDatabase db = open();
  // With no manifest for "t", the partition count is 4, the same as the fresh database's partition
  // list.
  EXPECT_EQ(table_partition_count(db, "t"), 4u);
  storage::TableManifestFile m;
  // Once nine segments are registered in the manifest, the count follows the manifest's segment
  // count, 9.
  for (uint32_t n = 1; n <= 9; ++n) storage::register_segment_file(m, storage::segment_file_name(n));
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  EXPECT_EQ(table_partition_count(db, "t"), 9u);
  // An unparsable manifest makes both counts fall back to the clamped available parallelism.
  write_text(table_manifest_path(root_, "t"), "{");
  EXPECT_EQ(table_partition_count(db, "t"), core::available_parallelism_clamped());
  EXPECT_EQ(table_segment_workers(db, "t"), core::available_parallelism_clamped());

  // The manifest for "w" is created first so that the worker count has somewhere to be stored. A
  // count of zero is then refused.
  ASSERT_OK(ensure_table_manifest(root_, "w", db.fs()));
  ASSERT_OK(set_segment_workers(db, "w", 3));
  EXPECT_EQ(table_segment_workers(db, "w"), 3u);
  EXPECT_ERROR_TEXT(set_segment_workers(db, "w", 0), "segment_workers must be >= 1");
}

TEST_F(EngineDatabaseTest, BuildGuardRefusesBulkAndRunningBuilds) {
  EngineDatabase db = open();
  EXPECT_OK(ensure_no_build_in_progress(db, "t"));
  // A table listed in bulk_tables is refused with the bulk-ingest message. The build status file
  // has not been written at this point.
  db.bulk_tables.insert("t");
  EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"), "bulk ingest in progress for table t");
  db.bulk_tables.clear();

  struct Case {
    std::string status;
    bool refused;
  };
  // "building" is refused in all three encodings: a plain string, a tagged object and an array.
  // "ready", "failed" and an unparsable status are allowed.
  for (const Case& c : {Case{R"({"state":"building","updated_unix_secs":1})", true},
                        Case{R"({"state":{"building":null},"updated_unix_secs":1})", true},
                        Case{R"(["building",null,0,0,null,1])", true},
                        Case{R"({"state":"ready","updated_unix_secs":1})", false},
                        Case{R"({"state":"failed","updated_unix_secs":1})", false},
                        Case{"{not json", false}}) {
    write_text(build_status_path(root_, "t"), c.status);
    SCOPED_TRACE(c.status);
    if (c.refused) {
      EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"), "index build in progress for table t");
    } else {
      EXPECT_OK(ensure_no_build_in_progress(db, "t"));
    }
  }
}

TEST_F(EngineDatabaseTest, DropOfANameWithNothingSucceeds) {
  EngineDatabase db = open();
  // Dropping a name that has no files and no in-memory corpus succeeds. The corpus that
  // ensure_table_index_set creates is removed by the later drop.
  EXPECT_OK(drop_table(db, "nothing"));
  ASSERT_OK_AND_ASSIGN(runtime::TableCorpus * corpus, ensure_table_index_set(db, "mem"));
  EXPECT_NE(corpus, nullptr);
  EXPECT_NE(runtime::find_table_corpus(db.runtime, "mem"), nullptr);
  EXPECT_OK(drop_table(db, "mem"));
  EXPECT_EQ(runtime::find_table_corpus(db.runtime, "mem"), nullptr);
}

}  // namespace
}  // namespace quivra::store
