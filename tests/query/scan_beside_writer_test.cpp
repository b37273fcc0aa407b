// SQL reads of a table's segment files beside a writer object on the same
// directory: the writer compacts (fully, or a tier group) at each
// file-system call of a statement of the reader. A statement answers as the
// table stood at one moment: a compaction beside it changes nothing of its
// answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "query/engine_select.h"
#include "query/engine_test_util.h"
#include "query/query_test_util.h"
#include "query/session.h"
#include "query/sql_dispatch.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"

namespace quivra::query {
namespace {

namespace fs = std::filesystem;
using testing::describe;

constexpr uint64_t kSegments = 5;
constexpr uint64_t kPerSegment = 8;
constexpr uint64_t kRows = kSegments * kPerSegment;

std::string text_of(uint64_t id) { return "row " + std::to_string(id) + " text"; }

// Forwards every call; before the read or look-up numbered `at` (from 1),
// runs the armed hook once.
class ReadHookFileSystem final : public test_util::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  void arm(uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
  }
  uint64_t calls() const { return calls_; }

  core::Result<std::string> read_file(const std::string& path) override {
    step();
    return inner().read_file(path);
  }
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    step();
    return inner().open_read(path);
  }
  core::Result<std::shared_ptr<const core::MappedFile>> map_file(const std::string& path) override {
    step();
    return inner().map_file(path);
  }
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    step();
    return inner().list_dir(path);
  }
  core::Result<core::FileInfo> stat(const std::string& path) override {
    step();
    return inner().stat(path);
  }
  core::Result<core::FileInfo> lstat(const std::string& path) override {
    step();
    return inner().lstat(path);
  }
  bool exists(const std::string& path) override {
    step();
    return inner().exists(path);
  }

 private:
  void step() {
    if (++calls_ == at_ && hook_) std::exchange(hook_, nullptr)();
  }

  uint64_t calls_ = 0;
  uint64_t at_ = 0;
  std::function<void()> hook_;
};

// A database of kSegments segment files of kPerSegment rows each (ids from
// 0, "n" = id % 3, "g" = id % 2) in table "t", ids 3 and 17 deleted, and a
// table "codes" of one row ("code" = "1"); made once, copied for every run.
class ScanBesideWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new std::string(test_util::fresh_temp_dir("quivra_scan_beside_base") + "/db");
    // No compaction while the segments are made.
    test_util::ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    auto db = db::open_engine_database(*base_, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    for (uint64_t s = 0; s < kSegments; ++s) {
      std::vector<runtime::DocumentInput> in;
      for (uint64_t id = s * kPerSegment; id < (s + 1) * kPerSegment; ++id) {
        runtime::DocumentInput doc;
        doc.text = text_of(id);
        doc.metadata["n"] = std::to_string(id % 3);
        doc.metadata["g"] = std::to_string(id % 2);
        in.push_back(std::move(doc));
      }
      ASSERT_OK(db::add_documents(*db, "t", std::move(in)).status());
    }
    ASSERT_OK(db::delete_documents(*db, "t", std::vector<uint64_t>{3, 17}).status());
    runtime::DocumentInput code;
    code.metadata["code"] = "1";
    ASSERT_OK(db::add_documents(*db, "codes", {code}).status());
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  static std::string copy_of_base() {
    const std::string root = test_util::fresh_temp_dir("quivra_scan_beside_run") + "/db";
    fs::copy(*base_, root, fs::copy_options::recursive);
    return root;
  }

  static db::EngineDatabase open(const std::string& root, bool reload,
                                 core::FileSystem& fs = core::default_file_system()) {
    auto db = db::open_engine_database(root, reload, fs);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  static std::string answer(const std::string& root, db::EngineDatabase& db, std::string_view sql) {
    core::TableCatalog catalog = core::init_table_catalog();
    QuerySession session{root, db, catalog};
    return describe(execute_sql(session, sql));
  }

  static std::string* base_;
};

std::string* ScanBesideWriterTest::base_ = nullptr;

// Statements whose reads of "t" go to its segment files (the reader does not
// load the tables): a compaction beside them, at any of their file-system
// calls, leaves their answer as it was.
TEST_F(ScanBesideWriterTest, ACompactionAtEveryCallOfAStatementChangesNothing) {
  const char* statements[] = {
      "SELECT id, n FROM t LIMIT 1000",
      "SELECT id FROM t WHERE g = '1' LIMIT 1000",
      "SELECT id FROM codes JOIN t ON codes.code = t.n",
      "SELECT n, COUNT(*) FROM t GROUP BY n",
      "SELECT n, COUNT(*), SUM(g) FROM t WHERE id > 4 GROUP BY n HAVING count > '1'",
      "SELECT COUNT(*) FROM t",
  };
  for (const bool full : {true, false}) {
    for (const char* sql : statements) {
      std::string expected;
      uint64_t calls = 0;
      {
        const std::string root = copy_of_base();
        ReadHookFileSystem counting;
        db::EngineDatabase reader = open(root, false, counting);
        const uint64_t opened = counting.calls();
        expected = answer(root, reader, sql);
        calls = counting.calls() - opened;
      }
      ASSERT_EQ(expected.find("Error"), std::string::npos) << sql << ": " << expected;
      ASSERT_GT(calls, kSegments) << sql;
      for (uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(std::string(full ? "a full" : "a tier") + " compaction at call " + std::to_string(k) + " of " +
                     std::to_string(calls) + " of " + sql);
        const std::string root = copy_of_base();
        db::EngineDatabase writer = open(root, false);
        ReadHookFileSystem hooked;
        db::EngineDatabase reader = open(root, false, hooked);
        bool compacted = false;
        hooked.arm(hooked.calls() + k, [&] {
          auto merged = db::run_table_compaction(writer, "t", full);
          EXPECT_TRUE(merged.is_ok()) << merged.message();
          compacted = merged.is_ok() && !merged->removed.empty();
        });
        EXPECT_EQ(answer(root, reader, sql), expected);
        EXPECT_TRUE(compacted);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace quivra::query
