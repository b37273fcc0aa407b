// Searches of a table held only in segment files (bulk-loaded) beside a
// writer: another object compacts the table fully at each file-system call
// of a search by an object opened before, so the files the search's manifest
// lists are merged away under it. Each search must answer, and with every
// row: the rows were never deleted, only moved into the merged segment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "db/compaction_driver.h"
#include "db/db_test_util.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_settings.h"
#include "search/table_search.h"

namespace quivra::search {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "docs";
constexpr uint64_t kSegments = 4;
constexpr uint64_t kPerSegment = 10;

// Forwards every call; before the call numbered `at` (from 1) runs the armed
// hook once. Lock files are not counted.
class CallHookFileSystem final : public test_util::ForwardingFileSystem {
 public:
  explicit CallHookFileSystem(core::FileSystem& inner) : ForwardingFileSystem(inner) {}

  void arm(uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
  }
  uint64_t calls() const { return calls_; }
  // The path of the call before which the hook ran.
  const std::string& hooked_path() const { return hooked_path_; }

  core::Result<std::string> read_file(const std::string& path) override {
    step(path);
    return inner().read_file(path);
  }
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    step(path);
    return inner().open_read(path);
  }
  core::Result<std::shared_ptr<const core::MappedFile>> map_file(const std::string& path) override {
    step(path);
    return inner().map_file(path);
  }
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    step(path);
    return inner().list_dir(path);
  }
  core::Result<core::FileInfo> stat(const std::string& path) override {
    step(path);
    return inner().stat(path);
  }
  core::Result<core::FileInfo> lstat(const std::string& path) override {
    step(path);
    return inner().lstat(path);
  }
  bool exists(const std::string& path) override {
    step(path);
    return inner().exists(path);
  }

 private:
  void step(const std::string& path) {
    if (++calls_ == at_ && hook_) {
      hooked_path_ = path;
      std::exchange(hook_, nullptr)();
    }
  }

  uint64_t calls_ = 0;
  uint64_t at_ = 0;
  std::function<void()> hook_;
  std::string hooked_path_;
};

TableSearchOptions search_of(const std::string& strategy) {
  TableSearchOptions o;
  o.table = kTable;
  o.top_k = 100;
  if (strategy == "dense") {
    o.strategy = "dense";
    o.query_vector = db::testing::unit_vector(3);
  } else {
    o.query = "common";
  }
  return o;
}

class SearchBesideWriterTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Four bulk-loaded segments of ten rows, each row with an embedding;
  // searched on one thread. Made once and copied for every run.
  void SetUp() override {
    base_ = test_util::fresh_temp_dir("quivra_search_beside_base") + "/db";
    auto db = db::open_engine_database(base_, true);
    ASSERT_OK(db.status());
    ASSERT_OK(db->begin_bulk_ingest(kTable));
    for (uint64_t s = 0; s < kSegments; ++s) {
      ASSERT_OK(db::add_documents(*db, kTable, db::testing::docs(s * kPerSegment, kPerSegment)).status());
    }
    ASSERT_OK(db->finish_bulk_ingest(kTable, false));
    ASSERT_OK(db::store_segment_workers(db->open_table(kTable), 1));
  }

  std::string copy_of_base() {
    const std::string root = test_util::fresh_temp_dir("quivra_search_beside_run") + "/db";
    fs::copy(base_, root, fs::copy_options::recursive);
    return root;
  }

  static std::set<uint64_t> all_rows() {
    std::set<uint64_t> out;
    for (uint64_t id = 0; id < kSegments * kPerSegment; ++id) out.insert(id);
    return out;
  }

  std::string base_;
};

TEST_P(SearchBesideWriterTest, AFullCompactionAtEveryCallOfASearchLosesNoRowAndFailsNothing) {
  const TableSearchOptions options = search_of(GetParam());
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
  for (uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("the compaction at call " + std::to_string(k) + " of " + std::to_string(calls));
    const std::string root = copy_of_base();
    CallHookFileSystem hooked(core::default_file_system());
    auto reader = db::open_engine_database(root, true, hooked);
    ASSERT_OK(reader.status());
    auto writer = db::open_engine_database(root, true);
    ASSERT_OK(writer.status());
    bool ran = false;
    hooked.arm(hooked.calls() + k, [&] { ran = db::run_table_compaction(*writer, kTable, true).is_ok(); });
    auto found = search_table(*reader, options);
    if (!ran) continue;
    SCOPED_TRACE("before the call on " + hooked.hooked_path().substr(root.size()));
    EXPECT_OK(found.status());
    if (found.is_error()) continue;
    EXPECT_EQ(std::set<uint64_t>(found->results.ids.begin(), found->results.ids.end()), all_rows());
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SearchBesideWriterTest, ::testing::Values("bm25", "dense"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quivra::search
