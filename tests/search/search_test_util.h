// Fixtures shared by the executor and search entry tests: a database in a
// fresh directory, tables held in memory or only as segment files, requests
// and budgets, and the log lines a search writes (LogCapture).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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
#include "storage/table_layout.h"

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

// Numbers uniform in [-1, 1] from a xorshift64 state: the same sequence for
// the same seed.
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : state_(seed) {}
  float operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<float>(static_cast<double>(state_ >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0);
  }

 private:
  uint64_t state_;
};

// A table of documents whose embeddings come from a model of the caller's:
// kTopics topics, each with a centre of its own (coordinates 3 x uniform in
// [-1, 1]); document i belongs to topic i mod kTopics, its embedding is its
// centre plus noise (0.5 x uniform in [-1, 1] per coordinate), and its text
// holds its topic's word, "common" and a code word no other document holds
// (code_word(i)). The same documents at every call.
struct TopicDocs {
  static constexpr size_t kTopics = 10;
  static constexpr size_t kDim = 16;

  static std::string code_word(uint64_t i) { return "code" + std::to_string(1000 + i); }

  explicit TopicDocs(size_t count) {
    Uniform uniform(0x2545F4914F6CDD1Dull);
    centres.assign(kTopics, std::vector<float>(kDim));
    for (std::vector<float>& c : centres) {
      for (float& x : c) x = 3.0f * uniform();
    }
    for (uint64_t i = 0; i < count; ++i) {
      const size_t topic = i % kTopics;
      std::vector<float> e = centres[topic];
      for (float& x : e) x += 0.5f * uniform();
      embeddings.push_back(e);
      const std::string t = "topic" + std::to_string(topic);
      runtime::DocumentInput d;
      d.text = t + " note about " + t + " things common " + code_word(i);
      d.metadata = {{"topic", t}};
      d.embedding = std::move(e);
      docs.push_back(std::move(d));
    }
  }

  std::vector<std::vector<float>> centres;
  std::vector<std::vector<float>> embeddings;  // of document i
  std::vector<runtime::DocumentInput> docs;
};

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

  // Takes the table's partition graphs away, in memory and on disk (their
  // files and "partition_graphs.json"): its searches then run no partition
  // stage, and tier 1's dense source answers alone.
  void drop_partition_graphs() {
    db().open_table(kTable).corpus().partition_graphs.clear();
    const std::string indexes = storage::table_indexes_dir(dir_, kTable);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(indexes)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("shard_", 0) == 0 || name == "partition_graphs.json") files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    for (const std::filesystem::path& f : files) std::filesystem::remove(f);
    ASSERT_FALSE(db::table_has_sharded_hnsw(db::Table(dir_, kTable, core::default_file_system())).value_or(true));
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
