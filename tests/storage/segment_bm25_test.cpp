// BM25 of a segment file: the same snapshot as indexing its documents
// directly, in file order.
#include "storage/segment_bm25.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

#include "common/test_util.h"
#include "sparse/bm25.h"
#include "storage/arrow_status.h"
#include "storage/segment_file.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

// A file name in this test process's own directory.
std::string temp_path(const std::string& name) {
  // The static directory is made once, on the first call, and every test in this file shares it.
  static const fs::path dir = quivra::test_util::fresh_temp_dir("quivra_segment_bm25");
  return (dir / name).string();
}

TEST(SegmentBm25, MatchesIndexingTheDocumentsDirectly) {
  std::vector<SegmentDocument> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  // More rows than one read batch, ids out of order.
  for (uint64_t i = 0; i < 2500; ++i) {
    SegmentDocument d;
    // 7919 shares no factor with 2500, so each id from 10 to 2509 occurs exactly once, in
    // scattered order. For example, i = 1 gives 7919 % 2500 = 419, and adding 10 gives id 429.
    d.id = (i * 7919) % 2500 + 10;
    // Document i holds 1 + i%5 words, starting at words[i%5] and wrapping around the list, so text
    // lengths and word mixes vary from row to row.
    for (uint64_t w = 0; w <= i % 5; ++w) d.text += std::string(words[(i + w) % 5]) + " ";
    docs.push_back(std::move(d));
  }
  const std::string path = temp_path("seg_00001.parquet");
  ASSERT_OK(write_segment_file(path, docs, core::CompressionConfig{true, 0}, {}));
  ASSERT_OK_AND_ASSIGN(sparse::Bm25Snapshot snapshot, build_bm25_from_segment(path));

  sparse::Bm25Index reference;
  for (const SegmentDocument& d : docs) sparse::bm25_index_document(reference, d.id, d.text);
  // Indexing the vector in order is indexing in file order, so the snapshot read from the file
  // must equal the frozen reference exactly.
  EXPECT_EQ(snapshot, sparse::freeze_bm25_index(std::move(reference)));
  EXPECT_EQ(snapshot.doc_count, 2500u);
  // With r = i%5, the words run from index r to 2r modulo 5. Alpha (index 0) appears for r = 0, 3
  // and 4 but not for 1 or 2, so it is in three of every five documents: 1500 of 2500.
  EXPECT_EQ(snapshot.doc_freq.at("alpha"), 1500u);

  // Rewriting the same path with no documents and no compression checks that an empty segment
  // gives an empty snapshot instead of an error.
  ASSERT_OK(write_segment_file(path, {}, std::nullopt, {}));
  ASSERT_OK_AND_ASSIGN(snapshot, build_bm25_from_segment(path));
  EXPECT_EQ(snapshot.doc_count, 0u);
}

TEST(SegmentBm25, Errors) {
  EXPECT_ERROR_TEXT(build_bm25_from_segment(temp_path("missing.parquet")),
                    "No such file or directory (os error 2)");
  const auto write = [](const std::string& path, const std::shared_ptr<arrow::Table>& table) {
    ASSERT_OK(guard_arrow([&]() -> arrow::Status {
      ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
      // The stored schema keeps LargeUtf8 a LargeUtf8 on reading.
      const auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
      // Row groups of 10 rows, written with Parquet's default properties; each table here has a
      // single row.
      ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 10,
                                                     parquet::default_writer_properties(), arrow_props));
      return out->Close();
    }));
  };
  const auto ids = *arrow::json::ArrayFromJSONString(arrow::uint64(), "[1]");
  const auto large = *arrow::json::ArrayFromJSONString(arrow::large_utf8(), R"(["a"])");
  const auto text = *arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a"])");
  write(temp_path("large.parquet"),
        arrow::Table::Make(
            arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::large_utf8())}),
            {ids, large}));
  // The reader refuses a LargeUtf8 text column rather than reading it.
  EXPECT_ERROR_TEXT(build_bm25_from_segment(temp_path("large.parquet")), "text type");
  write(temp_path("noid.parquet"),
        arrow::Table::Make(arrow::schema({arrow::field("text", arrow::utf8())}), {text}));
  EXPECT_ERROR_TEXT(build_bm25_from_segment(temp_path("noid.parquet")), "missing id column");
}

}  // namespace
}  // namespace quivra::storage
