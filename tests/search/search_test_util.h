// Fixtures shared by the executor and search entry tests: a database in a
// fresh directory, tables held in memory or only as segment files, requests
// and budgets, and the log lines a search writes (LogCapture).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/search_request.h"
#include "runtime/tier_budget.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_table_util.h"
#include "db/db_test_util.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::search::testing {

inline constexpr const char* kTable = "t";

inline runtime::DocumentInput text_doc(std::string text, runtime::MetadataMap metadata = {},
                                       std::optional<std::vector<float>> embedding = std::nullopt) {
  runtime::DocumentInput d;
  d.text = std::move(text);
  d.metadata = std::move(metadata);
  d.embedding = std::move(embedding);
  return d;
}

inline core::SearchRequest request(std::string query, bool sparse = true, bool dense = false) {
  core::SearchRequest r = core::new_search_request();
  r.table = kTable;
  r.query = std::move(query);
  r.sparse = sparse;
  r.dense = dense;
  return r;
}

inline core::QueryTrace enabled_trace() {
  core::QueryTrace t;
  t.enabled = true;
  return t;
}

inline runtime::TierBudget budget(uint32_t tier1, uint32_t tier2, uint32_t tier3) {
  return runtime::TierBudget{tier1, tier2, tier3};
}

inline bool holds_any(const core::CandidateSet& set, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    if (db::testing::contains(set, id)) return true;
  }
  return false;
}

class SearchDbTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    db_.emplace(open(true));
  }

  db::EngineDatabase open(bool reload) {
    auto db = db::open_engine_database(dir_, reload, fs_);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // Drops the database object and opens the directory again, with or
  // without loading the tables into memory.
  void reopen(bool reload) {
    db_.reset();
    db_.emplace(open(reload));
  }

  db::EngineDatabase& db() { return *db_; }

  void add(std::vector<runtime::DocumentInput> docs) {
    auto added = db::add_documents(db(), kTable, std::move(docs));
    ASSERT_TRUE(added.is_ok()) << added.message();
  }

  void remove(const std::vector<uint64_t>& ids) {
    auto removed = db::delete_documents(db(), kTable, ids);
    ASSERT_TRUE(removed.is_ok()) << removed.message();
  }

  // The table as segment files only (one segment per batch, ids from 0),
  // the database reopened without loading it; `segment_only` marks its
  // manifest. `workers` is stored as its segment worker count.
  void write_segment_table(const std::vector<db::testing::Batch>& batches, bool segment_only,
                           uint32_t workers = 1) {
    db_.reset();
    db::testing::write_segments(dir_, kTable, batches, segment_only);
    ASSERT_OK(db::store_segment_workers(db::Table(dir_, kTable, core::default_file_system()), workers));
    db_.emplace(open(false));
  }

  // Durability is not under test here: no syncs, so the tests run fast.
  db::testing::SyncFreeFileSystem fs_;
  std::optional<db::EngineDatabase> db_;
};

using test_util::LogCapture;

}  // namespace quivra::search::testing
