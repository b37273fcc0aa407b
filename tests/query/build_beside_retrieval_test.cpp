// Retrievals of a table whose index build starts while they run, at each
// look of the retrieval at the table's build status: the retrieval is either
// refused with the build's text or answers in full, never with no rows and
// never through a "quivra: " line. For the SQL SELECTs with SPARSE SEARCH
// and VECTOR SEARCH, their paged form (sql_stream) and a table search, over
// a table held in memory and one held only in segment files.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/log_capture.h"
#include "common/test_util.h"
#include "db/build_status.h"
#include "db/table_paths.h"
#include "query/engine_select.h"
#include "query/engine_test_util.h"
#include "query/query_test_util.h"
#include "search/table_search.h"

namespace quivra::query {
namespace {

using testing::Doc;

// Forwards every call; before the look at a "build_status.json" numbered
// `at` (from 1, counted from the arming on) runs the armed hook once.
class StatusLookFileSystem final : public test_util::ObservingFileSystem {
 public:
  using ObservingFileSystem::ObservingFileSystem;

  void arm(uint64_t at, std::function<void()> hook) {
    looks_ = 0;
    at_ = at;
    hook_ = std::move(hook);
  }
  uint64_t looks() const { return looks_; }

 private:
  void observe(const std::string& path, bool changes) override {
    if (changes || !path.ends_with("/build_status.json")) return;
    if (++looks_ == at_ && hook_) std::exchange(hook_, nullptr)();
  }

  uint64_t looks_ = 0;
  uint64_t at_ = 0;
  std::function<void()> hook_;
};

std::vector<Doc> fruit(size_t first) {
  std::vector<Doc> out;
  for (size_t i = 0; i < 4; ++i) {
    const float x = static_cast<float>(first + i + 1);
    out.push_back(Doc{"apple " + std::string(i % 2 == 0 ? "pie" : "tart"), {}, std::vector<float>{1.0f, x}});
  }
  return out;
}

std::string outcome_text(const SelectOutcome& outcome) {
  if (const auto* rows = std::get_if<SelectRows>(&outcome.node)) return testing::describe(SqlOutput{*rows});
  if (const auto* error = std::get_if<SelectOutcome::Error>(&outcome.node)) return "error: " + error->message;
  return "not rows";
}

class BuildBesideRetrievalTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    add("mem", fruit(0));
    add_segments("seg", {fruit(0), fruit(4)});
  }

  // The build of `table` as it starts: its builder holds the build lock and
  // the status reads "building".
  void start_build(const std::string& table) {
    running_.emplace(db::BuildLock::hold(db::Table(root_, table, core::default_file_system())));
    test_util::write_text(db::build_status_path(root_, table),
                          R"({"state":"building","phase":"segment_bm25","updated_unix_secs":1})");
  }
  void end_build(const std::string& table) {
    running_.reset();
    std::filesystem::remove(db::build_status_path(root_, table));
  }

  StatusLookFileSystem fs_{core::default_file_system()};
  std::optional<db::BuildLock> running_;
};

TEST_F(BuildBesideRetrievalTest, ARetrievalIsRefusedOrAnswersWholeAtEveryLookTheBuildStartsAt) {
  struct Path {
    std::string name;
    std::function<std::string(const std::string& table)> run;
    std::string refused_as;  // the refusal's text before the build's message
  };
  const auto sql = [&](std::string what) {
    return [this, what](const std::string& table) { return reply("SELECT id FROM " + table + " " + what); };
  };
  const auto stream = [&](std::string what) {
    return [this, what](const std::string& table) {
      SelectStream pages(db(), testing::parse_select_sql("SELECT id FROM " + table + " " + what), 3);
      return outcome_text(pages.next_page());
    };
  };
  const auto search = [&](std::string strategy, std::optional<std::vector<float>> vector) {
    return [this, strategy, vector](const std::string& table) {
      search::TableSearchOptions options;
      options.table = table;
      options.query = "apple";
      options.strategy = strategy;
      options.query_vector = vector;
      auto found = search::search_table(db(), options);
      if (found.is_error()) return "error: " + found.message();
      std::string ids;
      for (uint64_t id : found->results.ids) ids += std::to_string(id) + " ";
      return "[" + ids + "]";
    };
  };
  const std::vector<Path> paths = {
      {"sql sparse", sql("SPARSE SEARCH body BM25('apple')"), "ValueError: "},
      {"sql vector", sql("VECTOR SEARCH embedding ANN([1, 0])"), "ValueError: "},
      {"sql vector text", sql("VECTOR SEARCH embedding ANN('apple')"), "ValueError: "},
      {"sql both", sql("SPARSE SEARCH body BM25('pie') VECTOR SEARCH embedding ANN([1, 0])"), "ValueError: "},
      {"stream sparse", stream("SPARSE SEARCH body BM25('apple')"), "error: "},
      {"stream vector", stream("VECTOR SEARCH embedding ANN([1, 0])"), "error: "},
      {"search bm25", search("bm25", std::nullopt), "error: "},
      {"search dense", search("dense", std::vector<float>{1.0f, 0.0f}), "error: "},
  };
  for (const std::string table : {"mem", "seg"}) {
    const std::string refusal = "index build in progress for table " + table;
    for (const Path& path : paths) {
      SCOPED_TRACE(path.name + " of " + table);
      reopen(true, fs_);
      fs_.arm(0, nullptr);
      const std::string answer = path.run(table);
      ASSERT_EQ(answer.find("error"), std::string::npos) << answer;
      ASSERT_NE(answer.find('['), std::string::npos) << answer;
      ASSERT_EQ(answer.find("[]"), std::string::npos) << answer;
      const uint64_t looks = fs_.looks();
      ASSERT_GE(looks, 1u);
      for (uint64_t at = 1; at <= looks; ++at) {
        SCOPED_TRACE("the build starts at look " + std::to_string(at) + " of " + std::to_string(looks));
        reopen(true, fs_);
        fs_.arm(at, [&] { start_build(table); });
        test_util::LogCapture log;
        const std::string got = path.run(table);
        end_build(table);
        EXPECT_TRUE(got == answer || got == path.refused_as + refusal) << got;
        // Before the first look the build runs already.
        if (at == 1) {
          EXPECT_EQ(got, path.refused_as + refusal);
        }
        EXPECT_EQ(log.take(), "");
      }
    }
  }
}

}  // namespace
}  // namespace quivra::query
