// Proves the Arrow/Parquet link: a ZSTD level 1 file written through Parquet
// C++ reads back with the same schema and values.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <filesystem>

#include "common/test_util.h"
#include "storage/arrow_status.h"

namespace quivra::storage {
namespace {

// Builds 1000 rows whose id is i*3 (0, 3, ..., 2997) and whose text is "document i". The id field
// is declared non-nullable, so the schema comparison below also checks that the flag survives the
// round trip. Each Append is checked with EXPECT, so a builder failure is reported without
// stopping the build.
std::shared_ptr<arrow::Table> make_table() {
  arrow::UInt64Builder ids;
  arrow::StringBuilder texts;
  for (uint64_t i = 0; i < 1000; ++i) {
    EXPECT_TRUE(ids.Append(i * 3).ok());
    EXPECT_TRUE(texts.Append("document " + std::to_string(i)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("text", arrow::utf8())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
}

TEST(ParquetLink, ZstdLevelOneRoundTrip) {
  auto dir = std::filesystem::path(quivra::test_util::fresh_temp_dir("quivra_parquet_link"));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "seg.parquet").string();
  auto table = make_table();

  // guard_arrow turns the lambda's Arrow status into the project's status type, which is what
  // ASSERT_OK reports.
  auto write = guard_arrow([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
    auto props = parquet::WriterProperties::Builder()
                     .compression(parquet::Compression::ZSTD)
                     ->compression_level(1)
                     ->build();
    // store_schema keeps the Arrow schema in the footer, so the file reads back as uint64 with the
    // non-null flag rather than a type inferred from Parquet.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    // Row groups of 256 rows split the 1000 rows into 256, 256, 256 and 232, which is why four row
    // groups are expected below.
    ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 256, props, arrow_props));
    return out->Close();
  });
  ASSERT_OK(write);

  std::shared_ptr<arrow::Table> back;
  // The reader is declared outside the lambda so that its Parquet metadata can still be inspected
  // after the read.
  std::unique_ptr<parquet::arrow::FileReader> reader;
  auto read = guard_arrow([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto in, arrow::io::ReadableFile::Open(path));
    ARROW_ASSIGN_OR_RAISE(reader, parquet::arrow::OpenFile(in, arrow::default_memory_pool()));
    ARROW_ASSIGN_OR_RAISE(back, reader->ReadTable());
    return arrow::Status::OK();
  });
  ASSERT_OK(read);
  EXPECT_TRUE(back->schema()->Equals(*table->schema()));
  EXPECT_TRUE(back->Equals(*table));
  auto meta = reader->parquet_reader()->metadata();
  EXPECT_EQ(meta->num_rows(), 1000);
  EXPECT_EQ(meta->num_row_groups(), 4);
  EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(0)->compression(), parquet::Compression::ZSTD);
}

TEST(ParquetLink, ErrorsBecomeText) {
  auto st = guard_arrow([&]() -> arrow::Status {
    // No file exists at this path, so Open fails, and the converted message must still carry the
    // operating system's own text.
    return arrow::io::ReadableFile::Open("/nonexistent/quivra/file.parquet").status();
  });
  ASSERT_TRUE(st.is_error());
  EXPECT_NE(st.message().find("No such file"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace quivra::storage
