// Damaged and missing files of one table, and what the rest of the database
// does about them:
//  - a segment file that the manifest lists but that is gone: the open goes
//    on, the other tables answer, and every read and write of the damaged
//    table answers one error naming the table and the file, with nothing on
//    disk changed; once the file is back the table answers as before;
//  - a derived index file that does not decode: the open fails with an
//    error naming the table and the file; once the file is removed the next
//    open rebuilds what it needs from the segments and finds every document
//    again;
//  - a "manifest.json" that does not parse: every open and operation that
//    reads it answers an error naming the table and the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/test_util.h"
#include "storage/segment_file.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db_test_util.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using testing::docs;

constexpr uint64_t kPerAdd = 40;

// Every file under `dir` (relative path -> bytes).
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), dir).string()] = test_util::read_text(entry.path().string());
    }
  }
  return out;
}

// The ids of "docs" that the id scan walks, from memory or from the
// segment files it hands over.
core::Status scan_ids(EngineDatabase& db, std::vector<uint64_t>& ids) {
  return scan_live_document_ids(
      db, "docs", [&](uint64_t id, const storage::TombstoneSet&) { ids.push_back(id); },
      [&](const std::string& path, const std::vector<storage::TypedColumn>&, const storage::TombstoneSet&,
          core::FileSystem& fs) {
        ASSIGN_OR_RETURN(const std::vector<storage::SegmentDocument> rows, storage::read_segment_docs(path, fs));
        for (const storage::SegmentDocument& row : rows) ids.push_back(row.id);
        return core::OkStatus();
      });
}

class MissingSegmentFileTest : public testing::StoreTest {
 protected:
  // "docs": two adds of kPerAdd documents (two segments), merged or bulk
  // loaded; "other": five documents.
  void fill(bool segment_only) {
    EngineDatabase db = open();
    if (segment_only) ASSERT_OK(db.begin_bulk_ingest("docs"));
    ASSERT_OK(add_documents(db, "docs", docs(0, kPerAdd)).status());
    ASSERT_OK(add_documents(db, "docs", docs(kPerAdd, kPerAdd)).status());
    if (segment_only) ASSERT_OK(db.finish_bulk_ingest("docs", false));
    ASSERT_OK(add_documents(db, "other", docs(1000, 5)).status());
    segments_ = manifest().segments;
    ASSERT_EQ(segments_.size(), 2u);
  }

  std::string first_segment_path() const { return segment_file_path(dir_, "docs", segments_[0]); }

  std::vector<std::string> segments_;
};

// What a damaged table must refuse: every read, and every write that needs
// the whole table.
const std::vector<std::pair<std::string, std::function<core::Status(EngineDatabase&)>>> kDamagedOperations = {
    {"count", [](EngineDatabase& db) { return table_row_count(db, "docs").status(); }},
    {"fetch", [](EngineDatabase& db) { return db.fetch_documents("docs", std::vector<uint64_t>{kPerAdd + 1}).status(); }},
    {"id scan",
     [](EngineDatabase& db) {
       std::vector<uint64_t> ids;
       return scan_ids(db, ids);
     }},
    {"analytics scan",
     [](EngineDatabase& db) {
       return scan_table_for_analytics(
           db, "docs", [](uint64_t, const runtime::MetadataMap&, const storage::TombstoneSet&) {},
           [](const std::string&, const std::vector<storage::TypedColumn>&, const storage::TombstoneSet&,
               core::FileSystem&) {
             return core::OkStatus();
           });
     }},
    {"delete", [](EngineDatabase& db) { return delete_documents(db, "docs", std::vector<uint64_t>{kPerAdd + 1}).status(); }},
    {"add", [](EngineDatabase& db) { return add_documents(db, "docs", docs(500, 1)).status(); }},
    {"compaction", [](EngineDatabase& db) { return run_table_compaction(db, "docs", true).status(); }},
    {"index build", [](EngineDatabase& db) { return db.resume_index_build("docs", false); }},
};

TEST_F(MissingSegmentFileTest, TheTableAnswersItsDamageAndTheOthersAnswerAsBefore) {
  for (const bool segment_only : {false, true}) {
    for (const bool reload : {true, false}) {
      SCOPED_TRACE(std::string(segment_only ? "segment-only" : "merged") + (reload ? ", reload" : ", no reload"));
      fs::remove_all(dir_);
      ASSERT_NO_FATAL_FAILURE(fill(segment_only));
      const std::string segment = test_util::read_text(first_segment_path());
      fs::remove(first_segment_path());
      const std::map<std::string, std::string> before = files_under(table_dir(dir_, "docs"));
      const std::string damage = "table docs is damaged: missing segment file " + segments_[0];
      {
        test_util::LogCapture log;
        EngineDatabase db = open(reload);
        EXPECT_EQ(log.take(), "quivra: " + damage + "; its reads answer this until the file is back\n");
        for (const auto& [name, operation] : kDamagedOperations) {
          SCOPED_TRACE(name);
          EXPECT_ERROR_KIND(operation(db), core::StatusKind::Corruption, damage);
        }
        ASSERT_OK_AND_ASSIGN(const uint64_t others, table_row_count(db, "other"));
        EXPECT_EQ(others, 5u);
        ASSERT_OK_AND_ASSIGN(const auto fetched, db.fetch_documents("other", std::vector<uint64_t>{0, 4}));
        EXPECT_EQ(fetched.size(), 2u);
      }
      EXPECT_EQ(files_under(table_dir(dir_, "docs")), before) << "a damaged table's files are left as they are";

      test_util::write_text(first_segment_path(), segment);
      EngineDatabase db = open(reload);
      ASSERT_OK_AND_ASSIGN(const uint64_t rows, table_row_count(db, "docs"));
      EXPECT_EQ(rows, 2 * kPerAdd);
      std::vector<uint64_t> ids;
      ASSERT_OK(scan_ids(db, ids));
      EXPECT_EQ(ids.size(), 2 * kPerAdd);
      ASSERT_OK(add_documents(db, "docs", docs(500, 1)).status());
    }
  }
}

// A file that goes while the database is open is damage as soon as a read
// goes to open it, and from then on for every read of the table, until it
// is back.
TEST_F(MissingSegmentFileTest, AReadThatFindsAFileGoneReportsItForTheWholeTable) {
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    fs::remove_all(dir_);
    ASSERT_NO_FATAL_FAILURE(fill(true));
    EngineDatabase db = open(reload);
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, "docs"));
    EXPECT_EQ(rows, 2 * kPerAdd);
    const std::string segment = test_util::read_text(first_segment_path());
    fs::remove(first_segment_path());
    const std::string damage = "table docs is damaged: missing segment file " + segments_[0];
    EXPECT_ERROR_KIND(db.fetch_documents("docs", std::vector<uint64_t>{1}).status(), core::StatusKind::Corruption,
                      damage);
    EXPECT_ERROR_TEXT(table_row_count(db, "docs").status(), damage);
    test_util::write_text(first_segment_path(), segment);
    ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "docs"));
    EXPECT_EQ(rows, 2 * kPerAdd);
  }
}

// A table with documents, embeddings and learned-sparse weights in two
// segments, TurboQuant files included, whose every table-level file exists.
class DamagedIndexFileTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_ip");
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, "docs", docs(0, 60, true, true)).status());
    ASSERT_OK(add_documents(db, "docs", docs(60, 60, true, true)).status());
    ASSERT_EQ(manifest().segments.size(), 2u);
    first_segment_ = manifest().segments[0];
  }

  // Every document is found by its word (in-memory BM25), by its vector
  // (main dense route) and in its partition.
  void expect_every_document_found(const EngineDatabase& db) {
    for (uint64_t n = 0; n < 120; ++n) {
      const std::optional<uint64_t> id = testing::id_by_word(db, "docs", n);
      ASSERT_TRUE(id.has_value()) << n;
      EXPECT_TRUE(testing::dense_finds(db, "docs", *id, n)) << n;
      EXPECT_TRUE(testing::partition_finds(db, "docs", *id, n)) << n;
    }
  }

  std::string first_segment_;
};

TEST_F(DamagedIndexFileTest, TheOpenNamesTheTableAndTheFileAndRemovingTheFileRebuildsIt) {
  struct Case {
    std::string file;        // in the table's "indexes" directory
    bool answers_as_before;  // the next open without it finds every document
  };
  const std::string stem(storage::segment_file_stem(first_segment_));
  const std::vector<Case> cases = {
      {"hnsw.bin", true},
      {"diskann.bin", true},
      {"vectors.bin", true},
      {"shard_00.hnsw.bin", true},
      {"shard_03.hnsw.bin", true},
      {"partition_graphs.json", true},
      {stem + ".vectors.bin", true},
      {stem + ".vectors.tq.bin", true},
      // The learned-sparse weights are kept nowhere else.
      {"sparse.bin", false},
  };
  const std::string pristine = dir_ + ".pristine";
  fs::copy(dir_, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    for (const bool truncate : {false, true}) {
      SCOPED_TRACE(c.file + (truncate ? " truncated" : " flipped"));
      fs::remove_all(dir_);
      fs::copy(pristine, dir_, fs::copy_options::recursive);
      const std::string path = table_indexes_dir(dir_, "docs") + "/" + c.file;
      std::string bytes = test_util::read_text(path);
      ASSERT_GT(bytes.size(), 16u);
      if (truncate) {
        bytes.resize(bytes.size() / 2);
      } else {
        for (size_t i = 4; i < 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);  // the format version
      }
      test_util::write_text(path, bytes);

      auto failed = open_engine_database(dir_, true);
      ASSERT_TRUE(failed.is_error());
      const std::string prefix = "table docs: " + path + ": ";
      EXPECT_EQ(failed.message().substr(0, prefix.size()), prefix) << failed.message();
      EXPECT_GT(failed.message().size(), prefix.size());

      fs::remove(path);
      EngineDatabase db = open();
      if (c.answers_as_before) expect_every_document_found(db);
    }
  }
  fs::remove_all(pristine);
}

// A manifest that does not parse stops an open with reload, and every
// operation of its table after an open without reload, with an error naming
// the table and the file; the other tables answer as before.
TEST_F(MissingSegmentFileTest, AManifestThatDoesNotParseIsNamedWithItsTable) {
  for (const bool segment_only : {false, true}) {
    SCOPED_TRACE(segment_only ? "segment-only" : "merged");
    fs::remove_all(dir_);
    ASSERT_NO_FATAL_FAILURE(fill(segment_only));
    const std::string path = table_manifest_path(dir_, "docs");
    const std::string sound = test_util::read_text(path);
    test_util::write_text(path, sound.substr(0, sound.size() / 2));
    const std::string prefix = "table docs: " + path + ": ";
    const auto named = [&](const core::Status& st) {
      ASSERT_TRUE(st.is_error());
      EXPECT_EQ(st.kind(), core::StatusKind::Corruption);
      EXPECT_EQ(st.message().substr(0, prefix.size()), prefix) << st.message();
      EXPECT_GT(st.message().size(), prefix.size());
    };
    named(open_engine_database(dir_, true).status());
    {
      EngineDatabase db = open(false);
      for (const auto& [name, operation] : kDamagedOperations) {
        SCOPED_TRACE(name);
        named(operation(db));
      }
      ASSERT_OK_AND_ASSIGN(const uint64_t others, table_row_count(db, "other"));
      EXPECT_EQ(others, 5u);
    }
    test_util::write_text(path, sound);
    EngineDatabase db = open();
    ASSERT_OK_AND_ASSIGN(const uint64_t rows, table_row_count(db, "docs"));
    EXPECT_EQ(rows, 2 * kPerAdd);
  }
}

// The log beside a dense snapshot file: a header that does not decode is
// named as any index file is; a log cut short (what a kill during an append
// leaves) or removed is no error, and the open adds to the graphs what the
// log would have held.
TEST_F(DamagedIndexFileTest, ADamagedLogIsNamedAndALogCutShortOrRemovedIsNot) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, "docs", docs(120, 6, true, true)).status());
  }
  const std::string dir = table_indexes_dir(dir_, "docs");
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".log.bin")) logs.push_back(name);
  }
  ASSERT_TRUE(std::find(logs.begin(), logs.end(), "hnsw.log.bin") != logs.end());
  const std::string pristine = dir_ + ".pristine";
  fs::copy(dir_, pristine, fs::copy_options::recursive);
  for (const std::string& log : logs) {
    for (const char* how : {"flipped", "cut", "removed"}) {
      SCOPED_TRACE(log + " " + how);
      fs::remove_all(dir_);
      fs::copy(pristine, dir_, fs::copy_options::recursive);
      const std::string path = dir + "/" + log;
      std::string bytes = test_util::read_text(path);
      if (std::string_view(how) == "flipped") {
        for (size_t i = 4; i < 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);  // the format version
        test_util::write_text(path, bytes);
        auto failed = open_engine_database(dir_, true);
        ASSERT_TRUE(failed.is_error());
        const std::string prefix = "table docs: " + path + ": ";
        EXPECT_EQ(failed.message().substr(0, prefix.size()), prefix) << failed.message();
        continue;
      }
      if (std::string_view(how) == "cut") {
        bytes.resize(bytes.size() - 3);
        test_util::write_text(path, bytes);
      } else {
        fs::remove(path);
      }
      EngineDatabase db = open();
      for (uint64_t n = 0; n < 126; ++n) {
        EXPECT_TRUE(testing::dense_finds(db, "docs", n, n)) << n;
        EXPECT_TRUE(testing::partition_finds(db, "docs", n, n)) << n;
      }
    }
  }
  fs::remove_all(pristine);
}

}  // namespace
}  // namespace quivra::db
