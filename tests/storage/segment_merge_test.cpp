// The streaming merge: order across sources, deleted rows, the target
// layout (missing, extra and converted columns), errors of sources and of
// the file system, and durability of the target.
#include "storage/segment_merge.h"

#include <arrow/builder.h>
#include <arrow/io/file.h>
#include <arrow/table.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "storage/segment_file.h"
#include "storage/segment_schema.h"
#include "storage/storage_test_util.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;
using core::ColumnType;

std::vector<uint64_t> ids_of(const std::vector<SegmentDocument>& docs) {
  std::vector<uint64_t> ids;
  for (const SegmentDocument& d : docs) ids.push_back(d.id);
  return ids;
}

TypedColumn column(const std::string& name, ColumnType type) {
  return TypedColumn{name, core::ColumnTypeSpec{type, std::nullopt}};
}

// A Parquet file holding `batch`, written around the segment writer, for
// sources in layouts that the segment writer never produces.
void write_arrow_file(const std::string& path, const std::shared_ptr<arrow::RecordBatch>& batch) {
  fs::create_directories(fs::path(path).parent_path());
  auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024,
                                         parquet::default_writer_properties(),
                                         parquet::ArrowWriterProperties::Builder().store_schema()->build())
                  .ok());
  ASSERT_TRUE(out->Close().ok());
}

std::shared_ptr<arrow::Array> u64_array(const std::vector<uint64_t>& values) {
  arrow::UInt64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> string_array(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

class MergeTest : public test_util::TempDirTest {
 protected:
  std::string source(const std::string& name, const std::vector<SegmentDocument>& docs,
                     const std::vector<TypedColumn>& typed = {}) {
    const std::string p = path(name);
    EXPECT_OK(write_segment_file(p, docs, std::nullopt, typed));
    return p;
  }

  core::Result<MergeOutcome> merge(const std::vector<std::string>& sources, uint64_t batch_size = 16,
                                   const TombstoneSet& tombstones = {},
                                   const std::vector<TypedColumn>& typed = {}) {
    return merge_segments_streaming(sources, target(), segment_schema(typed), batch_size, tombstones,
                                    std::nullopt);
  }

  std::string target() const { return path("out.parquet"); }

  std::vector<SegmentDocument> target_docs() {
    auto docs = read_segment_docs(target());
    EXPECT_TRUE(docs.is_ok()) << docs.message();
    return docs.is_ok() ? *docs : std::vector<SegmentDocument>{};
  }
};

// The sources are passed as b then a, yet the target holds ids 1..200 in ascending order, so the
// merge orders rows by id and not by the order of the source list.
TEST_F(MergeTest, NonInterleavedSourcesGoOutInOrder) {
  const auto a = source("a.parquet", docs_of(range_ids(1, 100)));
  const auto b = source("b.parquet", docs_of(range_ids(101, 200)));
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({b, a}));
  EXPECT_EQ(out.min_id, 1u);
  EXPECT_EQ(out.max_id, 200u);
  EXPECT_EQ(out.row_count, 200u);
  EXPECT_TRUE(out.dropped_ids.empty());
  EXPECT_EQ(target_docs(), docs_of(range_ids(1, 200)));
  // After a successful merge no ".tmp" file may be left beside the target.
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
  // The sources stay.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// With batch size 2 and ids alternating between the sources, a batch from either source always
// overlaps the other source's ids, yet the output must still come out as 1..6.
TEST_F(MergeTest, InterleavedSourcesAreCutAtEveryCrossing) {
  const auto a = source("a.parquet", docs_of({1, 3, 5}));
  const auto b = source("b.parquet", docs_of({2, 4, 6}));
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a, b}, 2));
  EXPECT_EQ(out.row_count, 6u);
  EXPECT_EQ(target_docs(), docs_of(range_ids(1, 6)));
}

TEST_F(MergeTest, RandomPartitionsComeBackAsOneSortedSegment) {
  // The fixed seed keeps the partitions the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  // The batch sizes range from one row per batch up to a size larger than any source, which reads
  // each source in a single batch.
  for (uint64_t batch : {1u, 7u, 64u, 100000u}) {
    std::vector<std::vector<uint64_t>> parts(5);
    // Ids start at 10, stay below 1500 and grow by 1 to 3 each step, so they are unique and
    // ascending. Each id goes to one of five random parts, so every part is ascending and the
    // parts interleave. A part may even end up empty.
    for (uint64_t id = 10; id < 1500; id += 1 + rng() % 3) parts[rng() % parts.size()].push_back(id);
    std::vector<std::string> sources;
    std::vector<uint64_t> all;
    for (size_t p = 0; p < parts.size(); ++p) {
      // Every pass of the batch loop reuses the same file names and target, so each pass
      // overwrites the previous pass's files.
      sources.push_back(source("p" + std::to_string(p) + ".parquet", docs_of(parts[p])));
      all.insert(all.end(), parts[p].begin(), parts[p].end());
    }
    // The expected output is the union of all parts, sorted.
    std::sort(all.begin(), all.end());
    ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge(sources, batch));
    EXPECT_EQ(out.row_count, all.size()) << "batch " << batch;
    EXPECT_EQ(out.min_id, all.front());
    EXPECT_EQ(out.max_id, all.back());
    EXPECT_EQ(target_docs(), docs_of(all)) << "batch " << batch;
  }
}

TEST_F(MergeTest, DeletedRowsAreLeftOutAndReported) {
  const auto a = source("a.parquet", docs_of(range_ids(1, 100)));
  const auto b = source("b.parquet", docs_of(range_ids(101, 200)));
  // The tombstone 999 is in no source. It must not appear in dropped_ids, which lists only rows
  // that were actually left out: 4 of them, so 200 - 4 = 196 rows remain. Because 1 and 200 are
  // deleted, min_id and max_id move to 2 and 199.
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a, b}, 16, {1, 3, 150, 200, 999}));
  EXPECT_EQ(out.min_id, 2u);
  EXPECT_EQ(out.max_id, 199u);
  EXPECT_EQ(out.row_count, 196u);
  std::vector<uint64_t> dropped = out.dropped_ids;
  // Only the set of dropped ids is checked, not their order, so they are sorted before the
  // comparison.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<uint64_t>{1, 3, 150, 200}));
  std::vector<uint64_t> live = range_ids(1, 200);
  std::erase_if(live, [](uint64_t id) { return id == 1 || id == 3 || id == 150 || id == 200; });
  EXPECT_EQ(target_docs(), docs_of(live));
}

// When every row is deleted, min_id and max_id are reported as 0. The target is still written,
// with zero rows and exactly the requested typed schema.
TEST_F(MergeTest, EveryRowDeletedGivesAnEmptyValidFile) {
  const std::vector<TypedColumn> typed = {column("year", ColumnType::Int)};
  const auto a = source("a.parquet", docs_of({1, 2}));
  const auto b = source("b.parquet", docs_of({3}));
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a, b}, 16, {1, 2, 3}, typed));
  EXPECT_EQ(out.min_id, 0u);
  EXPECT_EQ(out.max_id, 0u);
  EXPECT_EQ(out.row_count, 0u);
  ASSERT_OK_AND_ASSIGN(uint64_t rows, read_segment_row_count(target()));
  EXPECT_EQ(rows, 0u);
  ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(target(), 16));
  EXPECT_TRUE(reader->schema()->Equals(*segment_schema(typed)));
}

TEST_F(MergeTest, EmptySourceContributesNothing) {
  const auto a = source("a.parquet", docs_of({5, 6}));
  const auto empty = source("e.parquet", {});
  const auto b = source("b.parquet", docs_of({1, 9}));
  // The empty source sits between the two others in the list and must not disturb the merge.
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a, empty, b}));
  EXPECT_EQ(out.row_count, 4u);
  EXPECT_EQ(target_docs(), docs_of({1, 5, 6, 9}));
}

// Ids repeated across sources, or not ascending within one, break the
// precondition of the merge; no row may be lost all the same.
TEST_F(MergeTest, RepeatedOrUnorderedIdsLoseNoRow) {
  const auto a = source("a.parquet", docs_of({1, 4, 4, 7}));
  const auto b = source("b.parquet", docs_of({9, 2, 4, 3}));
  // For each batch size the result keeps all 8 rows, including all three copies of id 4. Only the
  // multiset of ids is checked, because the output order is not defined once the precondition is
  // broken.
  for (uint64_t batch : {1u, 2u, 16u}) {
    ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a, b}, batch));
    EXPECT_EQ(out.row_count, 8u);
    EXPECT_EQ(out.min_id, 1u);
    EXPECT_EQ(out.max_id, 9u);
    std::vector<uint64_t> ids = ids_of(target_docs());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 4, 4, 7, 9})) << "batch " << batch;
  }
}

// The old source has no "year" column. Reading the target back must still give doc 1 its year from
// the JSON metadata and give doc 2 no year, just as the sources read.
TEST_F(MergeTest, SourceWithoutATypedColumnOfTheTargetGetsNulls) {
  const std::vector<TypedColumn> typed = {column("year", ColumnType::Int)};
  // Written before "year" was declared: the value sits in metadata_json.
  const auto old = source("a.parquet", {doc(1, {{"year", "1999"}, {"k", "x"}}), doc(2)});
  const auto recent = source("b.parquet", {doc(3, {{"year", "2001"}})}, typed);
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({old, recent}, 16, {}, typed));
  EXPECT_EQ(out.row_count, 3u);
  EXPECT_EQ(target_docs(), (std::vector<SegmentDocument>{doc(1, {{"year", "1999"}, {"k", "x"}}), doc(2),
                                                         doc(3, {{"year", "2001"}})}));
}

TEST_F(MergeTest, SourceColumnsTheTargetDoesNotNameAreKeptInMetadata) {
  const std::vector<TypedColumn> typed = {column("year", ColumnType::Int), column("tags", ColumnType::Vector)};
  std::vector<SegmentDocument> written = {doc(1, {{"year", "1999"}, {"tags", "1,2.5"}, {"k", "a"}}),
                                          doc(2, {{"k", "b"}})};
  const auto a = source("a.parquet", written, typed);
  ASSERT_OK_AND_ASSIGN(const auto as_source_reads, read_segment_docs(a));
  // The target has no "year" or "tags" columns, so their values must travel into the target's
  // metadata for the read to stay the same.
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({a}, 16, {}, {}));  // the target declares nothing
  EXPECT_EQ(out.row_count, 2u);
  EXPECT_EQ(target_docs(), as_source_reads);
  EXPECT_EQ(as_source_reads[0].metadata,
            (SegmentMetadata{{"k", "a"}, {"tags", "[1.0,2.5]"}, {"year", "1999"}}));
}

// The file is written directly through Arrow, because it needs a text-typed "n" column that the
// segment writer would not produce here.
TEST_F(MergeTest, ConvertibleTypesAreCastAndUnconvertibleValuesKept) {
  // "n" stored as text; the table now declares it an int.
  const auto schema = arrow::schema({arrow::field("id", arrow::uint64(), false),
                                     arrow::field("text", arrow::utf8(), false), arrow::field("n", arrow::utf8()),
                                     arrow::field("metadata_json", arrow::utf8()),
                                     arrow::field("embedding", arrow::list(arrow::float32()))});
  // The three "n" values cover the cases: "5" converts to an int, "abc" cannot convert, and null
  // stays null. The embedding column is all null.
  const auto batch = arrow::RecordBatch::Make(
      schema, 3,
      {u64_array({1, 2, 3}), string_array({"t1", "t2", "t3"}), string_array({"5", "abc", std::nullopt}),
       string_array({"{\"k\":\"a\"}", std::nullopt, "{\"k\":\"c\"}"}),
       arrow::MakeArrayOfNull(arrow::list(arrow::float32()), 3).ValueOrDie()});
  write_arrow_file(path("a.parquet"), batch);
  const std::vector<TypedColumn> typed = {column("n", ColumnType::Int)};
  ASSERT_OK_AND_ASSIGN(MergeOutcome out, merge({path("a.parquet")}, 16, {}, typed));
  EXPECT_EQ(out.row_count, 3u);

  ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(target(), 16));
  ASSERT_OK_AND_ASSIGN(auto merged, reader->next());
  ASSERT_NE(merged, nullptr);
  // This cast assumes the merged "n" column is int64. If the column is missing, GetColumnByName
  // gives null, which the next check catches.
  const auto n = std::static_pointer_cast<arrow::Int64Array>(merged->GetColumnByName("n"));
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->IsValid(0));
  EXPECT_EQ(n->Value(0), 5);
  EXPECT_TRUE(n->IsNull(1));
  EXPECT_TRUE(n->IsNull(2));

  const auto docs = target_docs();
  ASSERT_EQ(docs.size(), 3u);
  // The row with null "n" (row 2) has no "n" key in its metadata.
  EXPECT_EQ(docs[0].metadata, (SegmentMetadata{{"k", "a"}, {"n", "5"}}));
  EXPECT_EQ(docs[1].metadata, (SegmentMetadata{{"n", "abc"}}));
  EXPECT_EQ(docs[2].metadata, (SegmentMetadata{{"k", "c"}}));
}

TEST_F(MergeTest, RefusedConversionIsAnError) {
  // The source stores "n" as a Vector column. Casting that to Int is refused outright, so the
  // whole merge fails instead of keeping the values.
  const auto a = source("a.parquet", {doc(1, {{"n", "1,2"}})}, {column("n", ColumnType::Vector)});
  auto out = merge({a}, 16, {}, {column("n", ColumnType::Int)});
  ASSERT_TRUE(out.is_error());
  // rfind with position 0 checks that the message starts with this prefix.
  EXPECT_EQ(out.message().rfind("merge: cast column 'n': ", 0), 0u) << out.message();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
}

// Each failure case here (a missing "text" or "id" column, an empty source list, an absent file)
// returns an error and creates no target. For the absent file, the operating system's error text
// is passed through.
TEST_F(MergeTest, SourcesWithoutRequiredColumns) {
  const auto no_text = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64(), false)}), 1,
                                                {u64_array({1})});
  write_arrow_file(path("no_text.parquet"), no_text);
  EXPECT_ERROR_TEXT(merge({path("no_text.parquet")}), "merge: source batch missing column 'text'");

  const auto no_id = arrow::RecordBatch::Make(arrow::schema({arrow::field("text", arrow::utf8(), false)}), 1,
                                              {string_array({"t"})});
  write_arrow_file(path("no_id.parquet"), no_id);
  EXPECT_ERROR_TEXT(merge({path("no_id.parquet")}), "merge: source batch missing column 'id'");

  EXPECT_ERROR_TEXT(merge({}), "merge_segments_streaming: no source segments");
  EXPECT_ERROR_TEXT(merge({path("absent.parquet")}), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(MergeTest, ExistingTargetIsReplacedAndCompressionFollowsTheChoice) {
  // A file that is not a segment already sits at the target path and must be replaced.
  std::ofstream(target()) << "not a segment";
  const auto a = source("a.parquet", docs_of({1, 2, 3}));
  core::CompressionConfig zstd;
  zstd.enabled = true;
  // This call uses a batch size of 0 with zstd enabled, and it is expected to succeed.
  ASSERT_OK_AND_ASSIGN(MergeOutcome out,
                       merge_segments_streaming({a}, target(), segment_schema({}), 0, {}, zstd));
  EXPECT_EQ(out.row_count, 3u);
  EXPECT_EQ(target_docs(), docs_of({1, 2, 3}));
  const auto file = parquet::ParquetFileReader::OpenFile(target());
  // This checks the compression of the second column's chunk in the first row group.
  EXPECT_EQ(file->metadata()->RowGroup(0)->ColumnChunk(1)->compression(), parquet::Compression::ZSTD);

  // Merging again without a compression config writes that same chunk uncompressed.
  ASSERT_OK(merge({a}).status());
  const auto plain = parquet::ParquetFileReader::OpenFile(target());
  EXPECT_EQ(plain->metadata()->RowGroup(0)->ColumnChunk(1)->compression(), parquet::Compression::UNCOMPRESSED);
}

// A batch that cannot be read after the first one fails the merge: taking
// the source as finished would lose its remaining rows once it is removed.
TEST_F(MergeTest, ReadErrorOfALaterBatchFailsTheMerge) {
  // Source a spans three times the row-group size, so it has at least three row groups. Source b's
  // single far-away id makes the merge keep reading a to its end.
  const auto a = source("a.parquet", docs_of(range_ids(1, 3 * kSegmentRowGroupRows)));
  const auto b = source("b.parquet", docs_of({1000000}));
  int64_t offset = 0;
  {
    const auto file = parquet::ParquetFileReader::OpenFile(a);
    ASSERT_GE(file->metadata()->num_row_groups(), 3);
    // This is where the third row group's second column starts its data page. Overwriting bytes
    // there damages only that group, so the earlier batches still read fine.
    offset = file->metadata()->RowGroup(2)->ColumnChunk(1)->data_page_offset();
  }
  {
    std::fstream f(a, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    const std::string junk(64, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // The merge must fail, and must leave neither a target nor a temporary file.
  auto out = merge({a, b}, 1000);
  EXPECT_TRUE(out.is_error());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
}

// Large enough for the target to reach the file system in several writes.
std::vector<SegmentDocument> long_docs(uint64_t first, uint64_t last) {
  // Each id gets its own text of at least 400 characters of numbers. With 15000 documents, the
  // target is large enough to need several writes.
  std::vector<SegmentDocument> docs;
  for (uint64_t id = first; id <= last; ++id) {
    std::string text;
    // x starts from the id and is advanced by a fixed multiply-add on each step, so each id gives
    // a different sequence of numbers.
    for (uint64_t x = id * 2654435761u; text.size() < 400; x = x * 6364136223846793005u + 1442695040888963407u) {
      text += std::to_string(x >> 20) + ' ';
    }
    docs.push_back(SegmentDocument{id, std::move(text), {}, std::nullopt});
  }
  return docs;
}

TEST_F(MergeTest, FailureAtEveryFileSystemStepLeavesNoTarget) {
  const auto a_docs = long_docs(1, 8000);
  const auto b_docs = long_docs(8001, 15000);
  const auto a = source("a.parquet", a_docs);
  const auto b = source("b.parquet", b_docs);
  std::vector<SegmentDocument> all = a_docs;
  all.insert(all.end(), b_docs.begin(), b_docs.end());
  uint64_t steps = 0;
  {
    // A first pass with no fault injected only counts the file-system operations. Requiring at
    // least two writes makes sure a fault can land in the middle of the data.
    core::FaultInjectionFileSystem counting(core::default_file_system());
    ASSERT_OK(merge_segments_streaming({b, a}, target(), segment_schema({}), 4096, {}, std::nullopt, counting)
                  .status());
    ASSERT_GE(counting.count(core::FaultKind::Write), 2u);
    steps = counting.count(core::FaultKind::Any);
    // The target is removed so that every faulty run starts without one.
    fs::remove(target());
  }
  // For each counted step, the callback runs a merge with a fault injected at that step, partial
  // writes included.
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {true}}, [&](const test_util::FaultStep& step) {
        core::FaultInjectionFileSystem faulty(core::default_file_system());
        faulty.inject(step.fault);
        auto out = merge_segments_streaming({b, a}, target(), segment_schema({}), 4096, {}, std::nullopt, faulty);
        // simulate_crash drops what was not made durable. After it, a failed merge must leave
        // nothing behind, and a successful one must leave a complete target.
        ASSERT_OK(faulty.simulate_crash());
        EXPECT_FALSE(fs::exists(target() + ".tmp"));
        if (out.is_error()) {
          // Either no target, or (a failed final directory sync) a whole one
          // that the power loss took away again.
          EXPECT_FALSE(fs::exists(target()));
        } else {
          // Source b is passed first, but the result must still be a's documents followed by b's,
          // in id order.
          EXPECT_EQ(target_docs(), all);
        }
        fs::remove(target());
      });
}

}  // namespace
}  // namespace quivra::storage
