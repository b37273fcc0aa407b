// SQL reads of a table's segment files beside a writer object on the same
// directory: the writer compacts (fully, or a tier group) or deletes at each
// file-system call of a statement of the reader, or between the pages of a
// stream. A statement answers as the table stood at one moment: a
// compaction beside it changes nothing of its answer, and a row deleted
// while it runs is either shown whole or left out, never answered with
// empty columns.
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
class ReadHookFileSystem final : public test_util::ObservingFileSystem {
 public:
  using ObservingFileSystem::ObservingFileSystem;

  void arm(uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
  }
  uint64_t calls() const { return calls_; }

 private:
  void observe(const std::string&, bool changes) override {
    if (changes) return;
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

// A row deleted by the writer while a statement of the reader runs (at each
// of its file-system calls) is shown whole or not at all; every other row is
// shown whole.
TEST_F(ScanBesideWriterTest, ARowDeletedWhileAStatementRunsIsWholeOrLeftOut) {
  const std::vector<uint64_t> deleted_meanwhile = {20, 21, 30};
  const char* statements[] = {
      "SELECT id, text, n FROM t LIMIT 1000",
      "SELECT id, text FROM t ORDER BY n DESC LIMIT 1000",
      "SELECT id, text FROM t WHERE n = '0' LIMIT 1000",
      "SELECT DISTINCT text FROM t LIMIT 1000",
      "SELECT id, text FROM t SPARSE SEARCH text BM25('row') LIMIT 1000",
  };
  for (const bool reload : {true, false}) {
    for (const char* sql : statements) {
      uint64_t calls = 0;
      {
        const std::string root = copy_of_base();
        ReadHookFileSystem counting;
        db::EngineDatabase reader = open(root, reload, counting);
        const uint64_t opened = counting.calls();
        answer(root, reader, sql);
        calls = counting.calls() - opened;
      }
      for (uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(std::string("reload ") + (reload ? "on" : "off") + ", a delete at call " + std::to_string(k) +
                     " of " + std::to_string(calls) + " of " + sql);
        const std::string root = copy_of_base();
        db::EngineDatabase writer = open(root, false);
        ReadHookFileSystem hooked;
        db::EngineDatabase reader = open(root, reload, hooked);
        hooked.arm(hooked.calls() + k,
                   [&] { ASSERT_OK(db::delete_documents(writer, "t", deleted_meanwhile).status()); });
        core::TableCatalog catalog = core::init_table_catalog();
        QuerySession session{root, reader, catalog};
        const SqlOutput out = execute_sql(session, sql);
        const auto* rows = std::get_if<SelectRows>(&out.node);
        ASSERT_NE(rows, nullptr) << describe(out);
        const ResultColumn* texts = nullptr;
        for (const ResultColumn& c : rows->columns) {
          if (c.name == "text") texts = &c;
        }
        ASSERT_NE(texts, nullptr) << describe(out);
        const std::vector<std::string> shown = testing::column_texts(*texts);
        std::set<std::string> seen(shown.begin(), shown.end());
        for (const std::string& text : shown) {
          bool known = false;
          for (uint64_t id = 0; id < kRows && !known; ++id) known = text == text_of(id);
          EXPECT_TRUE(known) << "a row shown with the text \"" << text << "\": " << describe(out);
        }
        EXPECT_FALSE(seen.contains(text_of(3)) || seen.contains(text_of(17))) << describe(out);
        // Every row no delete touched is there (DISTINCT keeps one per text,
        // and the texts differ; a WHERE keeps those of n = 0).
        for (uint64_t id = 0; id < kRows; ++id) {
          if (id == 3 || id == 17 || std::find(deleted_meanwhile.begin(), deleted_meanwhile.end(), id) !=
                                         deleted_meanwhile.end()) {
            continue;
          }
          if (std::string(sql).find("n = '0'") != std::string::npos && id % 3 != 0) continue;
          EXPECT_TRUE(seen.contains(text_of(id))) << id << ": " << describe(out);
        }
        if (HasFailure()) return;
      }
    }
  }
}

// A stream of pages: a row deleted by the writer between two pages is shown
// whole by a later page (read before the delete, for ORDER BY or DISTINCT)
// or left out of it, never answered with empty columns; the later pages stay
// full and no other row is lost or answered twice.
TEST_F(ScanBesideWriterTest, RowsDeletedBetweenPagesOfAStreamAreLeftOut) {
  const char* statements[] = {
      "SELECT id, text FROM t",
      "SELECT id, text, n FROM t WHERE g = '0'",
      "SELECT id, text FROM t ORDER BY n",
      "SELECT DISTINCT n, text FROM t",
      "SELECT id, text FROM t SPARSE SEARCH text BM25('row')",
      "SELECT id, text FROM t SPARSE SEARCH text BM25('row') ORDER BY n",
  };
  for (const bool reload : {true, false}) {
    for (const char* sql : statements) {
      SCOPED_TRACE(std::string("reload ") + (reload ? "on" : "off") + ": " + sql);
      const std::string root = copy_of_base();
      db::EngineDatabase writer = open(root, false);
      db::EngineDatabase reader = open(root, reload);
      constexpr uint32_t kPage = 4;
      SelectStream stream(reader, testing::parse_select_sql(sql), kPage);
      std::vector<uint64_t> ids;
      std::vector<std::string> texts;
      std::vector<size_t> page_sizes;
      std::set<uint64_t> deleted = {3, 17};
      while (!stream.finished()) {
        const SelectOutcome out = stream.next_page();
        const auto* rows = std::get_if<SelectRows>(&out.node);
        ASSERT_NE(rows, nullptr);
        page_sizes.push_back(rows->ids.size());
        for (size_t i = 0; i < rows->ids.size(); ++i) {
          ids.push_back(rows->ids[i]);
          for (const ResultColumn& c : rows->columns) {
            if (c.name == "text") texts.push_back(testing::column_texts(c)[i]);
          }
        }
        if (page_sizes.size() == 1) {
          // Rows the first page has not shown: whichever come next in the
          // statement's order, and the last ones.
          const std::vector<uint64_t> now_gone = {ids.back() + 1, ids.back() + 2, kRows - 1, kRows - 2};
          std::vector<uint64_t> newly;
          for (uint64_t id : now_gone) {
            if (!deleted.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) newly.push_back(id);
          }
          ASSERT_OK(db::delete_documents(writer, "t", newly).status());
          deleted.insert(newly.begin(), newly.end());
        }
      }
      ASSERT_EQ(texts.size(), ids.size());
      std::set<uint64_t> unique(ids.begin(), ids.end());
      EXPECT_EQ(unique.size(), ids.size()) << "a row answered twice";
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(texts[i], text_of(ids[i])) << "row " << ids[i];
        EXPECT_NE(ids[i], 3u);
        EXPECT_NE(ids[i], 17u);
      }
      // Every page but the last is full.
      for (size_t p = 0; p + 1 < page_sizes.size(); ++p) EXPECT_EQ(page_sizes[p], kPage) << "page " << p;
      // Nothing but the deleted rows (and rows the WHERE drops) is missing.
      for (uint64_t id = 0; id < kRows; ++id) {
        if (deleted.contains(id) || (std::string(sql).find("g = '0'") != std::string::npos && id % 2 != 0)) continue;
        EXPECT_TRUE(unique.contains(id)) << "row " << id << " missing";
      }
    }
  }
}

}  // namespace
}  // namespace quivra::query
