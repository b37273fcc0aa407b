// Fetches, row counts, scans and segment vectors: where rows are read from
// and which segment files a read touches.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/table_manifest.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "vector/quant_codec.h"
#include "vector/snapshot_files.h"
#include "segment_table_util.h"

namespace quivra::db {
namespace {

using testing::Batch;
using testing::write_segments;

std::vector<uint64_t> ids_of(const std::vector<runtime::CorpusDocumentRecord>& docs) {
  std::vector<uint64_t> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

class DocumentReadsTest : public test_util::TempDirTest {
 protected:
  // The scans are followed segment by segment; the automatic compaction
  // after an add would merge them.
  test_util::ScopedEnv no_auto_compaction_{std::vector<std::string>{},
                                           {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000000"},
                                            {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000000"}}};

  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
  }

  EngineDatabase open() {
    auto db = open_engine_database(root_, true);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // Three segment-only segments of four rows, ids 0..11, texts "row N".
  std::vector<std::string> segment_table(const std::string& table) {
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) texts.push_back("row " + std::to_string(i));
    return write_segments(root_, table, testing::batches_of(texts, 4), true);
  }

  void edit_manifest(const std::string& table, const std::function<void(storage::TableManifestFile&)>& change) {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    ASSERT_TRUE(m.is_ok()) << m.message();
    change(*m);
    ASSERT_OK(storage::save_table_manifest(*m, table_manifest_path(root_, table)));
  }

  std::string root_;
};

TEST_F(DocumentReadsTest, FetchTakesMemoryFirstThenSegments) {
  EngineDatabase db = open();
  std::vector<runtime::DocumentInput> in(6);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].text = "memory " + std::to_string(i);
    in[i].metadata["k"] = std::to_string(i * 10);
  }
  ASSERT_OK(add_documents(db, "m", std::move(in)).status());

  ASSERT_OK_AND_ASSIGN(auto got, db.fetch_documents("m", std::vector<uint64_t>{4, 1, 4, 99}));
  EXPECT_EQ(ids_of(got), (std::vector<uint64_t>{4, 1, 4}));  // request order, repeats repeated
  EXPECT_EQ(got[0].text, "memory 4");
  EXPECT_EQ(got[0].metadata.at("k"), "40");

  // A segment that the corpus lacks (written behind the object's back)
  // still answers for its ids, after the in-memory ones.
  write_segments(root_, "m", {Batch{{"late 6", "late 7"}}}, false, 6);
  ASSERT_OK_AND_ASSIGN(got, db.fetch_documents("m", std::vector<uint64_t>{7, 2, 7}));
  EXPECT_EQ(ids_of(got), (std::vector<uint64_t>{2, 7}));
  EXPECT_EQ(got[1].text, "late 7");

  // A segment-only table reads its segments once per id, in segment order.
  segment_table("s");
  EngineDatabase again = open();
  ASSERT_OK_AND_ASSIGN(got, again.fetch_documents("s", std::vector<uint64_t>{9, 1, 9, 300, 5}));
  EXPECT_EQ(ids_of(got), (std::vector<uint64_t>{1, 5, 9}));
  EXPECT_EQ(got[2].text, "row 9");
  EXPECT_EQ(got[2].metadata.at("n"), "9");
  ASSERT_OK_AND_ASSIGN(got, again.fetch_documents("nothing", std::vector<uint64_t>{1}));
  EXPECT_TRUE(got.empty());
}

TEST_F(DocumentReadsTest, FetchOpensOnlySegmentsWhoseRangeMayHoldAnId) {
  const auto names = segment_table("s");
  EngineDatabase db = open();
  test_util::write_text(segment_file_path(root_, "s", names[1]), "not a parquet file");

  ASSERT_OK_AND_ASSIGN(auto got, db.fetch_documents("s", std::vector<uint64_t>{0, 11, 40}));
  EXPECT_EQ(ids_of(got), (std::vector<uint64_t>{0, 11}));
  EXPECT_TRUE(db.fetch_documents("s", std::vector<uint64_t>{0, 5}).is_error());

  // A segment whose bounds the manifest does not know may hold anything.
  edit_manifest("s", [&](storage::TableManifestFile& m) {
    for (auto& meta : m.segment_meta) {
      if (meta.file == names[2]) meta = storage::SegmentMeta{meta.file};
    }
    m.segment_id_ranges.clear();
  });
  std::filesystem::remove(segment_file_path(root_, "s", names[1]));
  ASSERT_OK_AND_ASSIGN(got, db.fetch_documents("s", std::vector<uint64_t>{10, 2}));
  EXPECT_EQ(ids_of(got), (std::vector<uint64_t>{2, 10}));
}

TEST_F(DocumentReadsTest, RowCountsAddSegmentRowsLessLiveTombstones) {
  const auto names = segment_table("s");
  EngineDatabase db = open();
  ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(db, "s"));
  EXPECT_EQ(rows, 12u);

  // After a merge of segments that were not adjacent, a range spans ids that
  // other segments hold: the count follows the rows, not the range.
  edit_manifest("s", [&](storage::TableManifestFile& m) {
    m.segment_meta[0].max_id = 1000;
    m.segment_meta[1].row_count = 0;  // unknown: the footer's count
  });
  ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "s"));
  EXPECT_EQ(rows, 12u);

  ASSERT_OK(delete_documents(db, "s", std::vector<uint64_t>{3, 6}).status());
  ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "s"));
  EXPECT_EQ(rows, 10u);
  // A tombstone that no segment can hold removes nothing.
  ASSERT_OK(storage::write_tombstone_file(tombstones_path(root_, "s"), {3, 6, 5000}));
  ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "s"));
  EXPECT_EQ(rows, 10u);
  ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "none"));
  EXPECT_EQ(rows, 0u);

  // In memory: only tombstones of documents the corpus holds count.
  ASSERT_OK(add_documents(db, "m", std::vector<runtime::DocumentInput>(10)).status());
  ASSERT_OK(storage::write_tombstone_file(tombstones_path(root_, "m"), {2, 4, 77, 78}));
  ASSERT_OK_AND_ASSIGN(rows, table_row_count(db, "m"));
  EXPECT_EQ(rows, 8u);
}

TEST_F(DocumentReadsTest, ScansChooseTheSourceAndStopAtTheFirstError) {
  EngineDatabase db = open();
  struct Seen {
    std::vector<uint64_t> memory;
    std::map<uint64_t, std::string> metadata;
    std::vector<std::string> files;
  };
  auto scan = [&](const std::string& table, std::optional<size_t> fail_at, Seen& seen) {
    return scan_table_for_analytics(
        db, table,
        [&](uint64_t id, const runtime::MetadataMap& md, const storage::TombstoneSet& excluded) {
          if (excluded.contains(id)) return;
          seen.memory.push_back(id);
          seen.metadata[id] = md.contains("n") ? md.at("n") : "";
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>&,
            const storage::TombstoneSet&, core::FileSystem&) -> core::Status {
          seen.files.push_back(std::filesystem::path(path).filename().string());
          if (fail_at && seen.files.size() == *fail_at) return core::Error("step failed");
          return core::OkStatus();
        });
  };

  std::vector<runtime::DocumentInput> in(4);
  for (size_t i = 0; i < in.size(); ++i) in[i].metadata["n"] = "v" + std::to_string(i);
  ASSERT_OK(add_documents(db, "m", std::move(in)).status());
  ASSERT_OK(delete_documents(db, "m", std::vector<uint64_t>{2}).status());
  Seen memory;
  ASSERT_OK(scan("m", std::nullopt, memory));
  EXPECT_EQ(memory.memory, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(memory.metadata[3], "v3");
  EXPECT_TRUE(memory.files.empty());

  // A segment-only table is read from its files even with rows in memory.
  const auto names = segment_table("s");
  EngineDatabase reopened = open();
  db = std::move(reopened);
  ASSERT_OK(add_documents(db, "s", std::vector<runtime::DocumentInput>(2)).status());  // ids 12, 13
  Seen files;
  ASSERT_OK(scan("s", std::nullopt, files));
  EXPECT_TRUE(files.memory.empty());
  ASSERT_EQ(files.files.size(), 4u);  // the three segments, then the new one
  EXPECT_EQ(std::vector<std::string>(files.files.begin(), files.files.begin() + 3), names);

  Seen stopped;
  EXPECT_ERROR_TEXT(scan("s", 2, stopped), "step failed");
  EXPECT_EQ(stopped.files.size(), 2u);

  // A listed file that is gone ends the scan with the table's damage before
  // any segment is handed over.
  std::filesystem::remove(segment_file_path(root_, "s", names[1]));
  Seen damaged;
  EXPECT_ERROR_TEXT(scan("s", std::nullopt, damaged), "table s is damaged: missing segment file " + names[1]);
  EXPECT_EQ(damaged.files, std::vector<std::string>{});

  Seen none;
  ASSERT_OK(scan("nothing", std::nullopt, none));
  EXPECT_TRUE(none.memory.empty() && none.files.empty());
}

TEST_F(DocumentReadsTest, SegmentVectorsDecodeOnlyWhatIsAsked) {
  std::vector<Batch> batches;
  for (int s = 0; s < 3; ++s) {
    Batch b;
    for (int i = 0; i < 4; ++i) {
      b.texts.push_back("v");
      b.embeddings.push_back({static_cast<float>(s), static_cast<float>(i), -1.5f * static_cast<float>(i)});
    }
    batches.push_back(std::move(b));
  }
  const auto names = write_segments(root_, "v", batches, true);
  auto& fs = core::default_file_system();
  storage::StorageCache cache(4, 1 << 20);

  // The reference: each segment's whole file, dequantised row by row.
  std::map<uint64_t, std::vector<float>> expected;
  for (const std::string& name : names) {
    ASSERT_OK_AND_ASSIGN(auto q, vector::decode_quant_blob(
                                     test_util::read_text(segment_quant_vectors_path(root_, "v", name))));
    for (size_t r = 0; r < q.rows(); ++r) expected[q.ids[r]] = vector::dequantize_quant_row(q, r).value();
  }

  test_util::write_text(segment_quant_vectors_path(root_, "v", names[1]), "QQM1 damaged");
  for (storage::StorageCache* c : {static_cast<storage::StorageCache*>(nullptr), &cache}) {
    ASSERT_OK_AND_ASSIGN(auto got,
                         load_segment_vectors(Table(root_, "v", fs), std::vector<uint64_t>{11, 0, 11, 3, 500}, c));
    ASSERT_EQ(got.size(), 3u);
    for (const uint64_t id : {0u, 3u, 11u}) EXPECT_EQ(got.at(id), expected.at(id)) << id;
    // The damaged file is opened only when an id of its range is wanted.
    EXPECT_TRUE(load_segment_vectors(Table(root_, "v", fs), std::vector<uint64_t>{5}, c).is_error());
  }
  ASSERT_OK_AND_ASSIGN(auto none, load_segment_vectors(Table(root_, "v", fs), {}, &cache));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quivra::db
