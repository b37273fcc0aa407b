// Segment files: names, writing through the file-system seam, and every
// reader, with the fast id lookups checked against a plain filter of all
// documents.
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "storage/arrow_status.h"
#include "storage/metadata_batch.h"
#include "storage/metadata_codec.h"
#include "storage/segment_file_internal.h"
#include "storage/segment_schema.h"
#include "storage/storage_test_util.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;
using core::ColumnType;

using SegmentFileTest = test_util::TempDirTest;

// Every document gets two metadata keys: n (the id modulo 7) and Tag (even or odd). Every id
// divisible by 3 also gets a two-float embedding, so any run of three or more ids mixes rows with
// and without embeddings.
SegmentDocument make_doc(uint64_t id) {
  SegmentDocument d;
  d.id = id;
  d.text = "document number " + std::to_string(id);
  d.metadata = {{"n", std::to_string(id % 7)}, {"Tag", id % 2 == 0 ? "even" : "odd"}};
  if (id % 3 == 0) d.embedding = std::vector<float>{static_cast<float>(id), 0.5f};
  return d;
}

std::vector<SegmentDocument> make_docs(uint64_t first, uint64_t count) {
  std::vector<SegmentDocument> docs;
  for (uint64_t i = 0; i < count; ++i) docs.push_back(make_doc(first + i));
  return docs;
}

// A document as it reads back from a file whose batch held embeddings: an
// absent embedding becomes an empty one.
SegmentDocument stored(SegmentDocument d) {
  if (!d.embedding) d.embedding = std::vector<float>{};
  return d;
}
std::vector<SegmentDocument> stored(std::vector<SegmentDocument> docs) {
  for (auto& d : docs) d = stored(std::move(d));
  return docs;
}

std::vector<uint64_t> ids_of(const std::vector<SegmentDocument>& docs) {
  std::vector<uint64_t> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

// Opens only the Parquet footer, so tests can inspect row groups and per-column compression
// directly.
std::unique_ptr<parquet::ParquetFileReader> footer_of(const std::string& path) {
  return parquet::ParquetFileReader::OpenFile(path);
}

// Writes a table as another program might, with our schema or another one.
void write_foreign(const std::string& path, const arrow::Table& table, bool statistics,
                   int64_t row_group_rows) {
  auto status = guard_arrow([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
    parquet::WriterProperties::Builder builder;
    // Without statistics the footer holds no id minimum or maximum, so the readers must find the
    // bounds from the values themselves.
    if (!statistics) builder.disable_statistics();
    // Storing the Arrow schema keeps foreign types such as int64 ids or LargeUtf8 texts exactly as
    // written, so the readers meet those types and not converted ones.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out, row_group_rows,
                                                   builder.build(), arrow_props));
    return out->Close();
  });
  ASSERT_OK(status);
}

TEST(SegmentNames, FormatAndParse) {
  // Numbers are zero-padded to at least five digits: 1 becomes 00001, while 123456 and UINT32_MAX
  // are written in full.
  EXPECT_EQ(segment_file_name(1), "seg_00001.parquet");
  EXPECT_EQ(segment_file_name(123456), "seg_123456.parquet");
  EXPECT_EQ(segment_file_name(UINT32_MAX), "seg_4294967295.parquet");
  struct Case {
    const char* name;
    std::optional<uint32_t> want;
  };
  // Parsing accepts leading zeros and a leading plus sign. It rejects values above UINT32_MAX
  // (4294967296 is one past it), empty or sign-only numbers, trailing characters, a prefix in
  // another case, and any name that carries a path component.
  const Case cases[] = {
      {"seg_00001.parquet", 1},
      {"seg_7.parquet", 7},
      {"seg_000007.parquet", 7},
      {"seg_+7.parquet", 7},
      {"seg_4294967295.parquet", UINT32_MAX},
      {"seg_00000000000000000000042.parquet", 42},
      {"seg_4294967296.parquet", std::nullopt},
      {"seg_99999999999999999999.parquet", std::nullopt},
      {"seg_.parquet", std::nullopt},
      {"seg_-1.parquet", std::nullopt},
      {"seg_+.parquet", std::nullopt},
      {"seg_1a.parquet", std::nullopt},
      {"seg_1.parquet.tmp", std::nullopt},
      {"SEG_1.parquet", std::nullopt},
      {"../seg_1.parquet", std::nullopt},
      {"seg_1/../../x.parquet", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_segment_file_name(c.name), c.want) << c.name;
}

TEST_F(SegmentFileTest, FlushedSegmentCountsBoundsAndDocuments) {
  const auto docs = make_docs(101, 100);
  const std::string file = path("segments/seg_00001.parquet");  // the directory is created
  // The write goes through a temporary file that is renamed onto the final name, so no .tmp file
  // may remain after it succeeds.
  ASSERT_OK(write_segment_file(file, docs, std::nullopt, {}));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_FALSE(fs::exists(path("segments/seg_00001.parquet.tmp")));

  ASSERT_OK_AND_ASSIGN(uint64_t rows, read_segment_row_count(file));
  EXPECT_EQ(rows, 100u);
  ASSERT_OK_AND_ASSIGN(auto bounds, read_segment_id_bounds(file));
  // The bounds are the smallest and largest ids: 101 and 200 for 100 documents starting at 101.
  EXPECT_EQ(bounds, std::make_pair(uint64_t{101}, uint64_t{200}));
  ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
  ASSERT_EQ(back.size(), 100u);
  EXPECT_EQ(back, stored(docs));  // base schema: keys as stored
  // No typed columns were given, so the file has the base schema.
  ASSERT_OK_AND_ASSIGN(bool base, segment_has_base_schema(file));
  EXPECT_TRUE(base);
}

TEST_F(SegmentFileTest, ReadRowsByIdCases) {
  const std::string flushed = path("seg_00001.parquet");
  ASSERT_OK(write_segment_file(flushed, make_docs(101, 100), std::nullopt, {}));
  // A merged segment with a gap: ids 1..10 and 21..30 in 20 rows.
  auto merged_docs = make_docs(1, 10);
  for (auto& d : make_docs(21, 10)) merged_docs.push_back(d);
  const std::string merged = path("seg_00002.parquet");
  ASSERT_OK(write_segment_file(merged, merged_docs, std::nullopt, {}));

  struct Case {
    std::string file;
    std::unordered_set<uint64_t> wanted;
    std::optional<IdRange> range;
    std::vector<uint64_t> want;
  };
  // A position lookup takes the id minus the range start as the row: with IdRange{101, 200}, id
  // 150 is row 49. If that row holds another id, or lies past the last row, the reader scans
  // instead. With a start of 100, id 150 maps to row 50, which holds 151, so the stale range is
  // detected and scanned. Results always come in file order.
  const std::vector<Case> cases = {
      {flushed, {150, 120}, IdRange{101, 200}, {120, 150}},  // by position, file order
      {flushed, {150, 999}, IdRange{101, 200}, {150}},       // outside the range: scan
      {flushed, {150, 120}, std::nullopt, {120, 150}},       // no range: scan
      {flushed, {101, 200}, IdRange{101, 200}, {101, 200}},
      {flushed, {150}, IdRange{1, 1000}, {150}},             // rows beyond the end: scan
      {flushed, {150, 151}, IdRange{100, 200}, {150, 151}},  // stale range, verified, scanned
      {flushed, {5, 99, 201}, IdRange{1, 300}, {}},          // absent ids are no error
      {merged, {5, 25}, IdRange{1, 30}, {5, 25}},            // position of 25 is beyond 20 rows
      {merged, {25, 10, 21}, IdRange{1, 30}, {10, 21, 25}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto docs, read_segment_rows(c.file, c.wanted, c.range));
    EXPECT_EQ(ids_of(docs), c.want);
    // Each found row must be the whole document, not only the right id.
    for (const auto& d : docs) EXPECT_EQ(d, stored(make_doc(d.id)));
  }

  // An empty set never opens the file; a missing file is the open's error.
  ASSERT_OK_AND_ASSIGN(auto none, read_segment_rows(path("missing.parquet"), {}, std::nullopt));
  EXPECT_TRUE(none.empty());
  EXPECT_ERROR_TEXT(read_segment_rows(path("missing.parquet"), {1}, IdRange{1, 2}),
                    "No such file or directory (os error 2)");
}

TEST_F(SegmentFileTest, ManyRowGroupsAgainstAPlainFilter) {
  // Ids with gaps so that positions are often wrong; several row groups.
  std::vector<SegmentDocument> docs;
  // Three full row groups plus 123 rows, hence four groups in the footer below.
  for (uint64_t i = 0; i < 3 * static_cast<uint64_t>(kSegmentRowGroupRows) + 123; ++i) {
    SegmentDocument d;
    // Ids step by 2, leaving a gap after each, so the id minus the range start almost never names
    // its own row. For example, row 1 holds 1002, not 1001.
    d.id = 1000 + i * 2 + (i > 20000 ? 7 : 0);
    d.text = std::to_string(d.id);
    docs.push_back(std::move(d));
  }
  const std::string file = path("seg_00003.parquet");
  ASSERT_OK(write_segment_file(file, docs, core::CompressionConfig{true, 0}, {}));
  ASSERT_EQ(footer_of(file)->metadata()->num_row_groups(), 4);
  ASSERT_OK_AND_ASSIGN(auto bounds, read_segment_id_bounds(file));
  EXPECT_EQ(bounds, std::make_pair(docs.front().id, docs.back().id));

  // A fixed seed makes every round reproducible.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::unordered_set<uint64_t> wanted;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Mostly stored ids, some in the gaps, some outside.
      const uint64_t pick = rng() % 10;
      if (pick < 7) {
        wanted.insert(docs[rng() % docs.size()].id);
      } else {
        // Picks from 900 to 120899 can fall before the first id, into the gaps between ids, or
        // past the last id.
        wanted.insert(900 + rng() % 120000);
      }
    }
    // The expected ids come from a plain filter over all documents in file order, the reference
    // every lookup must match.
    std::vector<uint64_t> want;
    for (const auto& d : docs) {
      if (wanted.count(d.id)) want.push_back(d.id);
    }
    // Each set is looked up three ways: with no range, with a wide range that covers ids absent
    // from the file, and with the file's exact bounds.
    for (std::optional<IdRange> range :
         {std::optional<IdRange>(), std::optional<IdRange>(IdRange{900, 200000}),
          std::optional<IdRange>(IdRange{bounds.first, bounds.second})}) {
      ASSERT_OK_AND_ASSIGN(auto got, read_segment_rows(file, wanted, range));
      EXPECT_EQ(ids_of(got), want) << "round " << round;
    }
  }
}

TEST_F(SegmentFileTest, DocumentsInBatchesAreTheWholeReadInOrder) {
  std::vector<SegmentDocument> docs;
  for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(kSegmentRowGroupRows) + 77; ++i) {
    SegmentDocument d;
    d.id = 5 + i * 3;
    // Every ninth text is empty and the others end in a non-ASCII character. Every fourth row has
    // no k key, and every fifth row stores the padded string " 12 ", which must come back
    // unchanged.
    d.text = i % 9 == 0 ? "" : "text " + std::to_string(i) + " é";
    if (i % 4 != 0) d.metadata["k"] = std::to_string(i % 13);
    if (i % 5 == 0) d.metadata["note"] = " 12 ";
    docs.push_back(std::move(d));
  }
  const std::string file = path("seg_00005.parquet");
  ASSERT_OK(write_segment_file(file, docs, core::CompressionConfig{true, 0}, {}));
  ASSERT_OK_AND_ASSIGN(auto whole, read_segment_docs(file));
  std::vector<SegmentDocument> batched;
  size_t batches = 0;
  ASSERT_OK(read_segment_docs_in_batches(file, core::default_file_system(), [&](std::vector<SegmentDocument>& batch) {
    // No batch may exceed kSegmentReadBatchRows rows.
    EXPECT_LE(batch.size(), static_cast<size_t>(kSegmentReadBatchRows));
    ++batches;
    // The taker may move documents out of the batch it is handed.
    for (SegmentDocument& d : batch) batched.push_back(std::move(d));
    return core::OkStatus();
  }));
  // More than two batches shows that the read was really split across calls.
  EXPECT_GT(batches, 2u);
  EXPECT_EQ(batched, whole);
  ASSERT_EQ(batched.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(batched[i].id, docs[i].id);
    EXPECT_EQ(batched[i].text, docs[i].text);
    EXPECT_EQ(batched[i].metadata, docs[i].metadata);
  }

  // The taker's error ends the read.
  size_t calls = 0;
  EXPECT_ERROR_TEXT(read_segment_docs_in_batches(file, core::default_file_system(),
                                                 [&](std::vector<SegmentDocument>&) {
                                                   ++calls;
                                                   return core::Status::corruption("stop here");
                                                 }),
                    "stop here");
  // The first call's error stops the read, so the taker runs exactly once.
  EXPECT_EQ(calls, 1u);
}

TEST_F(SegmentFileTest, EmptySegment) {
  const std::string file = path("seg_00004.parquet");
  // Even with no rows, the typed column n means the schema is not the base one, as checked below.
  ASSERT_OK(write_segment_file(file, {}, std::nullopt, {{"n", {ColumnType::Int, std::nullopt}}}));
  ASSERT_OK_AND_ASSIGN(auto docs, read_segment_docs(file));
  EXPECT_TRUE(docs.empty());
  ASSERT_OK_AND_ASSIGN(uint64_t rows, read_segment_row_count(file));
  EXPECT_EQ(rows, 0u);
  // With no rows there is no smallest or largest id, and the reader reports this as an error
  // instead of returning a pair.
  EXPECT_ERROR_TEXT(read_segment_id_bounds(file), "segment has no ids");
  // A lookup in an empty file finds nothing and is not an error.
  ASSERT_OK_AND_ASSIGN(auto found, read_segment_rows(file, {1}, IdRange{1, 1}));
  EXPECT_TRUE(found.empty());
  ASSERT_OK_AND_ASSIGN(bool base, segment_has_base_schema(file));
  EXPECT_FALSE(base);
}

TEST_F(SegmentFileTest, TypedColumnsSurviveTheFile) {
  // Typed column names match metadata keys without regard to case, and keys come back lower-cased:
  // Price takes the key price, and the untyped Color is read back as color.
  const std::vector<TypedColumn> typed = {{"Price", {ColumnType::Int, std::nullopt}},
                                          {"day", {ColumnType::Date, std::nullopt}},
                                          {"at", {ColumnType::Timestamp, std::nullopt}},
                                          {"v", {ColumnType::Vector, 2}}};
  SegmentDocument d{
      5,
      "typed",
      {{"price", "12"}, {"day", "2024-01-15"}, {"at", "2024-01-15 10:20"}, {"v", "1,2"}, {"Color", "red"}},
      std::nullopt};
  const std::string file = path("seg_00005.parquet");
  ASSERT_OK(write_segment_file(file, {d}, std::nullopt, typed));
  ASSERT_OK_AND_ASSIGN(bool base, segment_has_base_schema(file));
  EXPECT_FALSE(base);
  ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
  ASSERT_EQ(back.size(), 1u);
  // Typed values come back in a canonical text form: the date as days since the Unix epoch, the
  // timestamp as milliseconds since the Unix epoch, and the vector as a JSON list of floats.
  EXPECT_EQ(
      back[0].metadata,
      (SegmentMetadata{
          {"price", "12"}, {"day", "19737"}, {"at", "1705314000000"}, {"v", "[1.0,2.0]"}, {"color", "red"}}));
  // The exact Arrow types come back from the schema stored in the footer.
  ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(file, 10));
  EXPECT_EQ(reader->schema()->GetFieldByName("at")->type()->ToString(), "timestamp[ms]");
  EXPECT_EQ(reader->schema()->GetFieldByName("day")->type()->ToString(), "date32[day]");
  EXPECT_EQ(reader->schema()->GetFieldByName("id")->type()->ToString(), "uint64");
  EXPECT_EQ(reader->schema()->GetFieldByName("v")->type()->ToString(), "list<item: float>");

  // Text names the fixed text column, so a typed column with that name in another case is refused
  // before any file is created.
  EXPECT_ERROR_TEXT(write_segment_file(path("seg_00006.parquet"), {d}, std::nullopt,
                                       {{"Text", {ColumnType::Int, std::nullopt}}}),
                    "typed column name `Text` is reserved");
  EXPECT_FALSE(fs::exists(path("seg_00006.parquet")));
}

// The file as a single record batch of all documents made it: the documents
// converted by batch_from_docs and handed to the Parquet writer in one call,
// encoded in memory.
std::string one_batch_file(const std::vector<SegmentDocument>& docs,
                           const std::optional<core::CompressionConfig>& compression,
                           const std::vector<TypedColumn>& typed) {
  // The schema is built from the typed columns, just as the segment writer builds it, so both
  // files use the same columns.
  const std::shared_ptr<arrow::Schema> schema = segment_schema(typed);
  auto batch = batch_from_docs(schema, typed, docs);
  EXPECT_TRUE(batch.is_ok()) << batch.message();
  std::shared_ptr<arrow::Buffer> bytes;
  EXPECT_OK(guard_arrow([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::BufferOutputStream::Create());
    ARROW_ASSIGN_OR_RAISE(auto writer, parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                                        detail::segment_writer_properties(compression),
                                                                        detail::segment_arrow_writer_properties()));
    // With no documents no batch is written, so the reference file holds only the schema and
    // footer.
    if ((*batch)->num_rows() > 0) ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(**batch));
    ARROW_RETURN_NOT_OK(writer->Close());
    ARROW_ASSIGN_OR_RAISE(bytes, sink->Finish());
    return arrow::Status::OK();
  }));
  // An encoding failure yields an empty string, which the caller rejects before comparing bytes.
  return bytes == nullptr ? std::string() : bytes->ToString();
}

// Reads the whole file as raw bytes, so two files can be compared byte for byte.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SegmentFileTest, StreamedWriterGivesTheOneBatchFileByteForByte) {
  const std::vector<TypedColumn> typed = {{"Price", {ColumnType::Int, std::nullopt}},
                                          {"score", {ColumnType::Float, std::nullopt}},
                                          {"ok", {ColumnType::Bool, std::nullopt}},
                                          {"day", {ColumnType::Date, std::nullopt}},
                                          {"at", {ColumnType::Timestamp, std::nullopt}},
                                          {"v", {ColumnType::Vector, 2}},
                                          {"u", {ColumnType::Uuid, std::nullopt}}};
  std::mt19937_64 rng(3);
  // Varied rows: escapes and non-ASCII in keys and values, empty texts,
  // documents without metadata (null metadata_json), typed values that do
  // not parse, and long texts that push pages past their size limit.
  const auto varied = [&](uint64_t first, size_t count, bool embeddings) {
    std::vector<SegmentDocument> docs;
    for (size_t i = 0; i < count; ++i) {
      SegmentDocument d;
      d.id = first + i;
      const size_t kind = rng() % 7;
      // Kind 0 gives an empty text, kind 1 a 3000-character text that pushes pages past their
      // limit, and the other kinds 20 to 219 repeats of one letter.
      d.text = kind == 0 ? std::string() : std::string(kind == 1 ? 3000 : 20 + rng() % 200, static_cast<char>('a' + rng() % 26));
      if (kind != 2) {
        // Kind 2 has no metadata at all. Kinds 3 and 4 carry a price and an ok value that do not
        // parse as their typed columns.
        d.metadata = {{"author", "w" + std::to_string(rng() % 50)},
                      {"Quote\"d", "a\"b\\c\n\u0001 \xc3\xa9t\xc3\xa9"},
                      {"price", kind == 3 ? "not a number" : std::to_string(rng() % 1000)},
                      {"Score", "2.5"},
                      {"day", "2024-01-15"},
                      {"at", "2024-01-15 10:20"},
                      {"v", "1,2"},
                      {"ok", kind == 4 ? "maybe" : "true"}};
      }
      // Kind 5 leaves the embedding absent even when the other rows have one.
      if (embeddings && kind != 5) d.embedding = std::vector<float>{static_cast<float>(i), -0.5f, 3.25f};
      docs.push_back(std::move(d));
    }
    return docs;
  };
  // 9000 rows without embeddings, then one in the final row. The streamed file must still equal
  // one built from a single batch that sees that embedding from the start.
  std::vector<SegmentDocument> late_embedding = varied(1, 9000, false);
  late_embedding.back().embedding = std::vector<float>{1.0f};  // only in the last row group

  struct Case {
    std::string name;
    std::vector<SegmentDocument> docs;
    std::vector<TypedColumn> typed;
  };
  const std::vector<Case> cases = {
      {"no documents", {}, {}},
      {"one document", make_docs(7, 1), {}},
      {"one full row group", make_docs(1, static_cast<uint64_t>(kSegmentRowGroupRows)), {}},
      {"one row past a group", make_docs(1, static_cast<uint64_t>(kSegmentRowGroupRows) + 1), {}},
      {"three groups, base schema", varied(100, 10000, true), {}},
      {"three groups, typed columns", varied(100, 10000, true), typed},
      {"embedding only in the last group", late_embedding, {}},
      {"no embeddings, typed", varied(5, 300, false), typed},
  };
  for (const Case& c : cases) {
    // Each case is written both uncompressed and with ZSTD.
    for (const bool zstd : {false, true}) {
      const std::optional<core::CompressionConfig> compression =
          zstd ? std::optional(core::CompressionConfig{true, 0}) : std::nullopt;
      // Every case reuses one path, because each write replaces the file.
      const std::string file = path("seg_00001.parquet");
      ASSERT_OK(write_segment_file(file, c.docs, compression, c.typed));
      const std::string want = one_batch_file(c.docs, compression, c.typed);
      // An empty reference would mean the in-memory encoding failed, so the byte comparison would
      // prove nothing.
      ASSERT_FALSE(want.empty());
      EXPECT_TRUE(file_bytes(file) == want) << c.name << (zstd ? " (zstd)" : "");
      // Read back, the file is the table the one-batch conversion decodes to.
      ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
      ASSERT_OK_AND_ASSIGN(auto batch, batch_from_docs(segment_schema(c.typed), c.typed, c.docs));
      // Decoding the one-batch conversion in memory gives exactly what the file must read back as,
      // including the canonical typed values.
      ASSERT_OK_AND_ASSIGN(auto decoded, docs_from_batch(*batch, {}));
      EXPECT_TRUE(back == decoded) << c.name << (zstd ? " (zstd)" : "");
    }
    // The writer's row-group batches are the one-batch conversion's slices.
    if (c.docs.empty()) continue;
    const std::shared_ptr<arrow::Schema> schema = segment_schema(c.typed);
    ASSERT_OK_AND_ASSIGN(auto whole, batch_from_docs(schema, c.typed, c.docs));
    // any_embedding is taken over all documents, so the slice gets the embedding column exactly
    // when the whole batch has one, even if the slice's own rows have none.
    const bool any_embedding = std::any_of(c.docs.begin(), c.docs.end(), [](const auto& d) { return d.embedding.has_value(); });
    // Starting at a third of the documents puts the slice's start mid-group; 10000 documents give
    // rows 3333 through 9999.
    const size_t begin = c.docs.size() / 3;
    const size_t count = c.docs.size() - begin;
    ASSERT_OK_AND_ASSIGN(auto part, detail::batch_from_doc_span(schema, normalize_typed_columns(c.typed),
                                                                std::span(c.docs).subspan(begin, count), any_embedding));
    EXPECT_TRUE(part->Equals(*whole->Slice(static_cast<int64_t>(begin), static_cast<int64_t>(count)))) << c.name;
  }
}

TEST_F(SegmentFileTest, MetadataByColumnGivesTheFileOfTheRowsMaps) {
  const std::vector<TypedColumn> typed = {{"Price", {ColumnType::Int, std::nullopt}},
                                          {"score", {ColumnType::Float, std::nullopt}},
                                          {"ok", {ColumnType::Bool, std::nullopt}},
                                          {"day", {ColumnType::Date, std::nullopt}}};
  // Rows whose keys vary: missing keys, keys that differ only in case and
  // name one typed column (the last in byte order wins), keys that need
  // JSON escapes or are not ASCII, numbers as text with spaces, values that
  // do not parse, huge values, and rows with no metadata at all.
  std::mt19937_64 rng(17);
  // The key list includes an empty key, and three keys that differ only in case and all name the
  // typed column Price.
  const std::vector<std::string> keys = {"PRICE", "Price", "price", "score", "ok", "day", "author",
                                         "Quote\"d", "\xc3\xa9t\xc3\xa9", "", "z"};
  const std::vector<std::string> values = {"12", " 42 ", "1e400", "not a number", "true", "2024-01-15", "",
                                           "a\"b\\c\n\u0001", "caf\xc3\xa9", "-0", "99999999999999999999999"};
  const auto rows = [&](uint64_t first, size_t count) {
    std::vector<SegmentDocument> docs;
    for (size_t i = 0; i < count; ++i) {
      SegmentDocument d;
      d.id = first + i;
      d.text = "text " + std::to_string(rng() % 1000);
      // One row in six has no metadata. The others draw 0 to 11 keys from the 11 above, so a
      // repeated key overwrites its earlier value.
      const size_t n = rng() % 6 == 0 ? 0 : rng() % (keys.size() + 1);
      for (size_t k = 0; k < n; ++k) d.metadata[keys[rng() % keys.size()]] = values[rng() % values.size()];
      if (rng() % 4 == 0) d.embedding = std::vector<float>{static_cast<float>(i), 0.5f};
      docs.push_back(std::move(d));
    }
    return docs;
  };
  struct Case {
    std::string name;
    std::vector<SegmentDocument> docs;
    std::vector<TypedColumn> typed;
  };
  const std::vector<Case> cases = {
      {"one row, base schema", rows(1, 1), {}},
      {"one row, typed", rows(1, 1), typed},
      {"three row groups, base schema", rows(10, 2 * static_cast<size_t>(kSegmentRowGroupRows) + 5), {}},
      {"three row groups, typed", rows(10, 2 * static_cast<size_t>(kSegmentRowGroupRows) + 5), typed},
      {"the same keys in every row", make_docs(1, 40), {}},
  };
  for (const Case& c : cases) {
    const std::string by_maps = path("maps.parquet");
    ASSERT_OK(write_segment_file(by_maps, c.docs, std::nullopt, c.typed));
    std::vector<SegmentMetadata> maps;
    // bare keeps each document's id, text and embedding.
    std::vector<SegmentDocument> bare = c.docs;
    // std::exchange moves each row's map into maps and leaves the document's metadata empty, so
    // the second file can take its metadata only from the column batch.
    for (SegmentDocument& d : bare) maps.push_back(std::exchange(d.metadata, {}));
    const MetadataBatch batch = MetadataBatch::from_rows(maps);
    // Writing with the column batch must give the same bytes as writing the documents with their
    // own maps.
    auto temp = write_segment_temp_file(path("columns.parquet"), bare, std::nullopt, c.typed,
                                        core::default_file_system(), nullptr, &batch);
    ASSERT_OK(temp.status());
    EXPECT_TRUE(file_bytes(*temp) == file_bytes(by_maps)) << c.name;

    // A batch of rows from the middle takes its metadata from the same rows.
    const std::shared_ptr<arrow::Schema> schema = segment_schema(c.typed);
    const std::vector<TypedColumn> normalized = normalize_typed_columns(c.typed);
    const size_t begin = c.docs.size() / 3;
    const size_t count = c.docs.size() - begin;
    ASSERT_OK_AND_ASSIGN(auto want, detail::batch_from_doc_span(schema, normalized,
                                                                std::span(c.docs).subspan(begin, count), true));
    const std::span<const SegmentDocument> bare_part = std::span(bare).subspan(begin, count);
    // begin tells the span builder which batch row its first document matches.
    ASSERT_OK_AND_ASSIGN(auto got, detail::batch_from_doc_span(schema, normalized, bare_part, true, batch, begin));
    EXPECT_TRUE(got->Equals(*want)) << c.name;
    // A batch with fewer rows than asked for is refused.
    EXPECT_FALSE(detail::batch_from_doc_span(schema, normalized, bare_part, true, batch, begin + 1).is_ok());
  }
}

TEST_F(SegmentFileTest, RowsThatArriveWhileTheFileIsWrittenGiveTheSameFile) {
  // Three row groups, the rows filled group by group on another thread.
  std::vector<SegmentDocument> all = make_docs(1, 2 * static_cast<uint64_t>(kSegmentRowGroupRows) + 77);
  // A single embedding in an early row makes any_embedding true, as the feed declares below.
  all[5].embedding = std::vector<float>{0.5f, 1.5f};
  const std::string whole = path("whole.parquet");
  ASSERT_OK(write_segment_file(whole, all, std::nullopt, {}));

  std::vector<SegmentDocument> filling(all.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t filled = 0;
  // asked records each row count the writer waited for.
  std::vector<size_t> asked;
  SegmentRowFeed feed;
  feed.any_embedding = true;
  // Blocks until the filler has published rows up to end, then answers true to say they are
  // present; the writer waits like this before building each row group.
  feed.ready = [&](size_t end) {
    std::unique_lock lock(mu);
    asked.push_back(end);
    cv.wait(lock, [&] { return filled >= end; });
    return true;
  };
  std::thread filler([&] {
    // Rows are published in steps of 1000, so the writer has to wait while later groups are still
    // being filled.
    for (size_t first = 0; first < all.size(); first += 1000) {
      const size_t last = std::min(all.size(), first + 1000);
      for (size_t i = first; i < last; ++i) filling[i] = all[i];
      // Rows are copied before the lock and published by setting filled under it. The waiter reads
      // a row only after seeing filled reach it.
      std::lock_guard lock(mu);
      filled = last;
      cv.notify_all();
    }
  });
  auto temp = write_segment_temp_file(path("fed.parquet"), filling, std::nullopt, {}, core::default_file_system(),
                                      &feed);
  // The thread is joined before any assertion can return early, because destroying a joinable
  // std::thread terminates the program.
  filler.join();
  ASSERT_OK(temp.status());
  EXPECT_TRUE(file_bytes(*temp) == file_bytes(whole));
  // One wait per row group, for the rows up to its end.
  const size_t group = static_cast<size_t>(kSegmentRowGroupRows);
  EXPECT_EQ(asked, (std::vector<size_t>{group, 2 * group, all.size()}));

  // Rows that never come fail the write and leave no file behind.
  SegmentRowFeed never;
  never.ready = [](size_t) { return false; };
  const std::string lost = path("lost.parquet");
  // A ready that answers false fails the write with this message.
  EXPECT_EQ(write_segment_temp_file(lost, filling, std::nullopt, {}, core::default_file_system(), &never).message(),
            "segment rows not available");
  // After the failure, neither the temporary file nor the final name may exist.
  EXPECT_FALSE(std::filesystem::exists(segment_temp_path(lost)));
  EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST_F(SegmentFileTest, CompressionSettings) {
  struct Case {
    std::optional<core::CompressionConfig> config;
    parquet::Compression::type want;
  };
  // When the first CompressionConfig field is false, the file is uncompressed whatever the second
  // field holds.
  const Case cases[] = {
      {std::nullopt, parquet::Compression::UNCOMPRESSED},
      {core::CompressionConfig{false, 4096}, parquet::Compression::UNCOMPRESSED},
      {core::CompressionConfig{true, 0}, parquet::Compression::ZSTD},
      {core::CompressionConfig{true, 1 << 20}, parquet::Compression::ZSTD},
  };
  const auto docs = make_docs(1, 50);
  for (const Case& c : cases) {
    const std::string file = path("seg_00007.parquet");
    ASSERT_OK(write_segment_file(file, docs, c.config, {}));  // replaces the previous file
    auto footer = footer_of(file);
    auto group = footer->metadata()->RowGroup(0);
    // Every column chunk in the first row group must carry the expected codec.
    for (int col = 0; col < group->num_columns(); ++col) {
      EXPECT_EQ(group->ColumnChunk(col)->compression(), c.want);
    }
    ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
    EXPECT_EQ(back, stored(docs));
  }
}

TEST_F(SegmentFileTest, WritingReplacesAnExistingFile) {
  const std::string file = path("seg_00008.parquet");
  ASSERT_OK(write_segment_file(file, make_docs(1, 30), std::nullopt, {}));
  ASSERT_OK(write_segment_file(file, make_docs(500, 3), std::nullopt, {}));
  ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
  // Only the second write's ids remain, so the file was replaced, not appended to.
  EXPECT_EQ(ids_of(back), (std::vector<uint64_t>{500, 501, 502}));
}

TEST_F(SegmentFileTest, WritesAreSyncedThroughTheSeam) {
  // The wrapper passes calls on to the real file system, and simulate_crash models a power loss.
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  const std::string file = path("segments/seg_00001.parquet");
  ASSERT_OK(write_segment_file(file, make_docs(1, 10), std::nullopt, {}, faulty));
  // A power loss right after the call keeps the whole file.
  ASSERT_OK(faulty.simulate_crash());
  ASSERT_OK_AND_ASSIGN(auto back, read_segment_docs(file));
  EXPECT_EQ(back, stored(make_docs(1, 10)));

  // A failure at any step leaves the old file whole and no temporary file.
  core::FaultInjectionFileSystem counting(core::default_file_system());
  ASSERT_OK(write_segment_file(file, make_docs(50, 5), std::nullopt, {}, counting));
  // Counting every file-system call of a clean write gives the number of steps at which a fault
  // can be injected.
  const uint64_t steps = counting.count(core::FaultKind::Any);
  ASSERT_GE(steps, 4u);  // write, sync, rename, sync dir
  // For each step, including partial writes, the old contents are first rewritten with the real
  // file system, then the new write is made to fail at that step.
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {true}}, [&](const test_util::FaultStep& step) {
        ASSERT_OK(write_segment_file(file, make_docs(1, 10), std::nullopt, {}));
        core::FaultInjectionFileSystem failing(core::default_file_system());
        failing.inject(step.fault);
        const core::Status st = write_segment_file(file, make_docs(50, 5), std::nullopt, {}, failing);
        EXPECT_TRUE(st.is_error());
        ASSERT_OK(failing.simulate_crash());
        ASSERT_OK_AND_ASSIGN(auto after, read_segment_docs(file));
        // After the crash either complete version is accepted, but never a mix of the two or a
        // damaged file.
        EXPECT_TRUE(after == stored(make_docs(1, 10)) || after == stored(make_docs(50, 5)));
        EXPECT_FALSE(fs::exists(path("segments/seg_00001.parquet.tmp")));
      });
}

// Every read of every segment reader can fail: the reader then answers an
// error naming the fault, never a crash or rows other than the file's. Only
// the lookup by position may mend a single failed read by its fallback scan.
TEST_F(SegmentFileTest, ReadFaultsBecomeErrorTexts) {
  const std::string file = path("seg_00011.parquet");
  // 9000 rows span more than one row group, so lookups and the stream cross group boundaries.
  ASSERT_OK(write_segment_file(file, make_docs(1, 9000), std::nullopt, {}));
  // Flattens ids and texts into one string, so any reader's result can be compared with the
  // fault-free run.
  const auto describe = [](const std::vector<SegmentDocument>& docs) {
    std::string out;
    for (const SegmentDocument& d : docs) out += std::to_string(d.id) + ":" + d.text + ";";
    return out;
  };
  using Reader = std::function<core::Result<std::string>(core::FileSystem&)>;
  // The wanted ids sit near the start, the middle and the end of the file.
  const std::unordered_set<uint64_t> wanted = {5, 4200, 8999};
  const struct {
    const char* name;
    Reader read;
    // Marks the one reader that may succeed despite a fault.
    bool may_recover;
  } readers[] = {
      {"docs",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(auto docs, read_segment_docs(file, fs));
         return describe(docs);
       },
       false},
      {"row_count",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(uint64_t rows, read_segment_row_count(file, fs));
         return std::to_string(rows);
       },
       false},
      {"id_bounds",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(auto bounds, read_segment_id_bounds(file, fs));
         return std::to_string(bounds.first) + "-" + std::to_string(bounds.second);
       },
       false},
      {"rows_by_position",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(auto docs, read_segment_rows(file, wanted, IdRange{1, 9000}, fs));
         return describe(docs);
       },
       true},
      {"rows_by_scan",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(auto docs, read_segment_rows(file, wanted, std::nullopt, fs));
         return describe(docs);
       },
       false},
      {"base_schema",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         ASSIGN_OR_RETURN(bool base, segment_has_base_schema(file, fs));
         return base ? "base" : "typed";
       },
       false},
      {"streaming",
       [&](core::FileSystem& fs) -> core::Result<std::string> {
         // Batches of 2500 rows are read until next returns null, which marks the end of the file.
         ASSIGN_OR_RETURN(auto reader, open_segment_reader(file, 2500, fs));
         std::string out;
         while (true) {
           ASSIGN_OR_RETURN(auto batch, reader->next());
           if (batch == nullptr) return out;
           ASSIGN_OR_RETURN(auto pairs, read_batch_id_text(*batch));
           for (const auto& [id, text] : pairs) out += std::to_string(id) + ":" + text + ";";
         }
       },
       false},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    core::FaultInjectionFileSystem counting(core::default_file_system());
    // A fault-free run through a counting wrapper first gives the expected answer and the number
    // of reads to fail.
    ASSERT_OK_AND_ASSIGN(const std::string clean, reader.read(counting));
    const uint64_t reads = counting.count(core::FaultKind::Read);
    ASSERT_GE(reads, 2u);  // the opening and at least one read
    // Each read step is failed either once or, with keep_failing, from that read on.
    test_util::for_each_fault_step(
        {.last = reads, .kind = core::FaultKind::Read, .keep_failing = {false, true}},
        [&](const test_util::FaultStep& step) {
          core::FaultInjectionFileSystem faulty(core::default_file_system());
          faulty.inject(step.fault);
          const core::Result<std::string> got = reader.read(faulty);
          // Success is allowed only for the recovering reader with a one-time fault, and then the
          // answer must match the fault-free run exactly.
          if (got.is_ok()) {
            EXPECT_TRUE(reader.may_recover && !step.fault.keep_failing);
            EXPECT_EQ(*got, clean);
          } else {
            // Every error must carry the injected fault's text, not some other failure it caused.
            EXPECT_NE(got.message().find("injected fault"), std::string::npos) << got.message();
          }
        });
  }
}

TEST_F(SegmentFileTest, StreamingReaderBatchSizes) {
  const std::string file = path("seg_00009.parquet");
  ASSERT_OK(write_segment_file(file, make_docs(1, 10), std::nullopt, {}));
  struct Case {
    int64_t batch_size;
    std::vector<int64_t> want;
  };
  // Ten rows are split into batches of the given size, with the last batch holding the rest; a
  // batch size of 0 is expected to give one row per batch.
  const Case cases[] = {{3, {3, 3, 3, 1}}, {10, {10}}, {1000, {10}}, {0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(file, c.batch_size));
    std::vector<int64_t> sizes;
    std::vector<uint64_t> ids;
    while (true) {
      ASSERT_OK_AND_ASSIGN(auto batch, reader->next());
      if (batch == nullptr) break;
      sizes.push_back(batch->num_rows());
      ASSERT_OK_AND_ASSIGN(auto pairs, read_batch_id_text(*batch));
      for (const auto& [id, text] : pairs) {
        ids.push_back(id);
        EXPECT_EQ(text, make_doc(id).text);
      }
    }
    EXPECT_EQ(sizes, c.want) << "batch size " << c.batch_size;
    // Whatever the batch size, ids come back in file order.
    EXPECT_EQ(ids, ids_of(make_docs(1, 10)));
  }
}

TEST_F(SegmentFileTest, ForeignFiles) {
  // No statistics: the id bounds come from the values; lookups still work.
  {
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8())}),
        {array_of(arrow::uint64(), "[9, 3, 7, 5]"), array_of(arrow::utf8(), R"(["a","b","c","d"])")});
    // Two-row groups, with no statistics in the footer.
    write_foreign(path("nostats.parquet"), *table, /*statistics=*/false, 2);
    ASSERT_OK_AND_ASSIGN(auto bounds, read_segment_id_bounds(path("nostats.parquet")));
    EXPECT_EQ(bounds, std::make_pair(uint64_t{3}, uint64_t{9}));
    ASSERT_OK_AND_ASSIGN(auto docs, read_segment_rows(path("nostats.parquet"), {5, 9}, std::nullopt));
    // Rows come back in file order, so 9 comes before 5.
    EXPECT_EQ(ids_of(docs), (std::vector<uint64_t>{9, 5}));
  }
  // Wrong id type, no id, a LargeUtf8 text.
  {
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("text", arrow::utf8())}),
        {array_of(arrow::int64(), "[1]"), array_of(arrow::utf8(), R"(["a"])")});
    write_foreign(path("signed.parquet"), *table, true, 10);
    // Each reader refuses an int64 id; the row lookup reports it as a schema error.
    EXPECT_ERROR_TEXT(read_segment_id_bounds(path("signed.parquet")), "id type");
    EXPECT_ERROR_TEXT(read_segment_rows(path("signed.parquet"), {1}, std::nullopt),
                      "Schema error: expected id column");
    EXPECT_ERROR_TEXT(read_segment_docs(path("signed.parquet")), "id type");

    table = arrow::Table::Make(arrow::schema({arrow::field("text", arrow::utf8())}),
                               {array_of(arrow::utf8(), R"(["a"])")});
    write_foreign(path("noid.parquet"), *table, true, 10);
    EXPECT_ERROR_TEXT(read_segment_id_bounds(path("noid.parquet")), "missing id column");
    EXPECT_ERROR_TEXT(read_segment_rows(path("noid.parquet"), {1}, IdRange{1, 1}),
                      "Schema error: expected id column");

    table = arrow::Table::Make(
        arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::large_utf8())}),
        {array_of(arrow::uint64(), "[1]"), array_of(arrow::large_utf8(), R"(["a"])")});
    write_foreign(path("large.parquet"), *table, true, 10);
    // Opening the file and reading a batch succeed; the LargeUtf8 text is refused only when ids
    // and texts are extracted.
    ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(path("large.parquet"), 10));
    ASSERT_OK_AND_ASSIGN(auto batch, reader->next());
    ASSERT_NE(batch, nullptr);
    EXPECT_ERROR_TEXT(read_batch_id_text(*batch), "text type");
  }
}

TEST_F(SegmentFileTest, DamagedFilesGiveErrorsNotCrashes) {
  const std::string good = path("seg_00010.parquet");
  ASSERT_OK(write_segment_file(good, make_docs(1, 300), core::CompressionConfig{true, 0},
                               {{"n", {ColumnType::Int, std::nullopt}}}));
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The file must be large enough that random cuts and flips land in varied places.
  ASSERT_GT(bytes.size(), 100u);
  const std::string bad = path("damaged.parquet");
  const auto write_bad = [&](const std::string& content) {
    std::ofstream out(bad, std::ios::binary | std::ios::trunc);
    out << content;
  };
  std::mt19937_64 rng(11);
  const auto exercise = [&]() {
    // Whatever the damage, every reader returns (an error or some rows).
    core::ignore_error(read_segment_docs(bad));
    core::ignore_error(read_segment_id_bounds(bad));
    core::ignore_error(read_segment_rows(bad, {5, 17, 250}, IdRange{1, 300}));
    core::ignore_error(read_segment_rows(bad, {5, 17, 250}, std::nullopt));
    core::ignore_error(segment_has_base_schema(bad));
  };
  for (int round = 0; round < 60; ++round) {
    // A truncated file has no footer: every reader reports an error.
    write_bad(bytes.substr(0, rng() % bytes.size()));
    EXPECT_TRUE(read_segment_docs(bad).is_error());
    EXPECT_TRUE(read_segment_row_count(bad).is_error());
    exercise();
    std::string flipped = bytes;
    // XOR with a value from 1 to 255 always changes the byte it hits. There are three flips per
    // round, which may hit the same position.
    for (int i = 0; i < 3; ++i) flipped[rng() % flipped.size()] ^= static_cast<char>(1 + rng() % 255);
    write_bad(flipped);
    exercise();
  }
}

}  // namespace
}  // namespace quivra::storage
