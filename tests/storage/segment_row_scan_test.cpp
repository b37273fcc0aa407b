// Projected row scans of segment files: each row carries exactly the
// metadata a whole read gives it under the asked keys, whatever the schema
// (base or typed, declared types or inferred), columns the keys do not need
// are never read, and damaged files give errors.
#include "storage/segment_row_scan.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <parquet/arrow/writer.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "storage/arrow_status.h"
#include "storage/metadata_codec.h"
#include "storage/metadata_values.h"
#include "storage/segment_file.h"

namespace quivra::storage {
namespace {

using core::ColumnType;

// Row pairs an id with its metadata. The defaulted == lets whole vectors of rows be compared.
struct Row {
  uint64_t id;
  MetadataRow metadata;
  friend bool operator==(const Row&, const Row&) = default;
};

std::vector<Row> scan(const std::string& path, const std::vector<TypedColumn>& declared,
                      const std::optional<MetadataKeys>& keys) {
  std::vector<Row> rows;
  // The callback gets the metadata by reference, so it copies it into a Row and returns OkStatus
  // to keep the scan going. A failed scan is recorded, and the rows gathered so far are still
  // returned.
  const core::Status st = scan_segment_metadata_rows(path, declared, keys, [&](uint64_t id, MetadataRow& m) {
    rows.push_back(Row{id, m});
    return core::OkStatus();
  });
  EXPECT_TRUE(st.is_ok()) << st.message();
  return rows;
}

// The rows of a whole read (every column, decode_batch_metadata), cut to
// the keys.
std::vector<Row> whole_read(const std::string& path, const std::vector<TypedColumn>& declared,
                            const std::optional<MetadataKeys>& keys) {
  std::vector<Row> rows;
  // Batches of 1024 rows are decoded with every column present, giving the reference result the
  // projected scan must match.
  auto reader = open_segment_reader(path, 1024);
  EXPECT_TRUE(reader.is_ok()) << reader.message();
  while (true) {
    auto batch = (*reader)->next();
    EXPECT_TRUE(batch.is_ok());
    // The loop ends on a read error or on a null batch, which marks the end of the file.
    if (batch.is_error() || *batch == nullptr) break;
    auto decoded = decode_batch_metadata(**batch, declared);
    EXPECT_TRUE(decoded.is_ok()) << decoded.message();
    for (auto& [metadata, id] : *decoded) {
      Row row{id, {}};
      for (auto& [k, v] : metadata) {
        // A missing key set (nullopt) keeps every key. An empty set keeps none but still yields
        // one row per document.
        if (!keys || std::find(keys->begin(), keys->end(), k) != keys->end()) row.metadata[k] = v;
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

class SegmentRowScanTest : public ::testing::Test {
 protected:
  // Each test writes into its own fresh temporary directory.
  void SetUp() override { dir_ = quivra::test_util::fresh_temp_dir("quivra_row_scan"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes a table as another program might.
  void write_foreign(const std::string& file, const arrow::Table& table) {
    // guard_arrow turns the Arrow status into one that ASSERT_OK can check. Row groups of 64 rows
    // split even small tables into several groups, and the schema is not stored.
    ASSERT_OK(guard_arrow([&]() -> arrow::Status {
      ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(file));
      ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out, 64));
      return out->Close();
    }));
  }

  std::string dir_;
};

// Keys are present according to the id's residues. For example, id 6 gets City "Paris", no year (6
// is a multiple of 3), price "6.5", note "n6", text, and tags "[1,2]". Id 7 gets price "cheap",
// which is not a number. The "text" key shares its name with the text column, and "City" differs
// in case from "city".
std::vector<SegmentDocument> sample_docs(uint64_t count) {
  std::vector<SegmentDocument> docs;
  for (uint64_t id = 1; id <= count; ++id) {
    SegmentDocument d;
    d.id = id;
    d.text = "text " + std::to_string(id);
    if (id % 5 != 0) d.metadata["City"] = id % 2 == 0 ? "Paris" : "Lyon";
    if (id % 3 != 0) d.metadata["year"] = std::to_string(2000 + id % 4);
    if (id % 4 != 0) d.metadata["price"] = id % 7 == 0 ? "cheap" : std::to_string(id) + ".5";
    d.metadata["note"] = "n" + std::to_string(id);
    d.metadata["text"] = "meta text";
    if (id % 6 == 0) d.metadata["tags"] = "[1,2]";
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST_F(SegmentRowScanTest, ProjectedRowsMatchAWholeRead) {
  const std::vector<TypedColumn> typed = {{"year", {ColumnType::Int, std::nullopt}},
                                          {"price", {ColumnType::Float, std::nullopt}},
                                          {"tags", {ColumnType::Vector, 2}}};
  // 9000 rows: three row groups, nine batches.
  const std::vector<SegmentDocument> docs = sample_docs(9000);
  // The base file has no typed columns, while the typed file has three typed columns and is
  // compressed.
  ASSERT_OK(write_segment_file(path("base.parquet"), docs, std::nullopt, {}));
  ASSERT_OK(write_segment_file(path("typed.parquet"), docs, core::CompressionConfig{true, 0}, typed));

  // The declared lists are: none, the file's own list, price declared as Int although written as
  // Float, and a lowercase "city" that no column holds.
  const std::vector<std::vector<TypedColumn>> declared_lists = {
      {}, typed, {{"price", {ColumnType::Int, std::nullopt}}}, {{"city", {ColumnType::Text, std::nullopt}}}};
  // The key sets include: all keys, no keys, case variants of "city", a key that no row has, and
  // "text" next to a vector key.
  const std::vector<std::optional<MetadataKeys>> key_sets = {
      std::nullopt,    MetadataKeys{},           MetadataKeys{"city"},         MetadataKeys{"City"},
      MetadataKeys{"year"}, MetadataKeys{"price", "year"}, MetadataKeys{"note", "year"}, MetadataKeys{"missing"},
      MetadataKeys{"tags", "text"}};
  for (const char* file : {"base.parquet", "typed.parquet"}) {
    for (size_t d = 0; d < declared_lists.size(); ++d) {
      for (const auto& keys : key_sets) {
        const std::vector<Row> got = scan(path(file), declared_lists[d], keys);
        // Every document yields a row, even when none of the asked keys is present for it.
        ASSERT_EQ(got.size(), docs.size());
        EXPECT_TRUE(got == whole_read(path(file), declared_lists[d], keys))
            << file << " declared #" << d << " keys " << (keys ? keys->size() : 99);
      }
    }
  }
}

TEST_F(SegmentRowScanTest, FieldsReadForKeys) {
  const std::vector<TypedColumn> typed = {{"year", {ColumnType::Int, std::nullopt}},
                                          {"price", {ColumnType::Float, std::nullopt}}};
  const auto typed_schema = *arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                                            arrow::field("price", arrow::float64()),
                                            arrow::field("year", arrow::int64()),
                                            arrow::field("metadata_json", arrow::utf8())});
  const auto base_schema = *arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                                           arrow::field("metadata_json", arrow::utf8()),
                                           arrow::field("embedding", arrow::list(arrow::float32()))});
  using Fields = std::vector<std::string>;
  EXPECT_EQ(metadata_fields_for_keys(typed_schema, typed, {}), Fields({"id"}));
  EXPECT_EQ(metadata_fields_for_keys(typed_schema, typed, {"year"}), Fields({"id", "year"}));
  EXPECT_EQ(metadata_fields_for_keys(typed_schema, {}, {"price", "year"}), Fields({"id", "price", "year"}));
  EXPECT_EQ(metadata_fields_for_keys(typed_schema, typed, {"city", "year"}), Fields({"id", "year", "metadata_json"}));
  // "text" is the document text column, never a metadata key's home.
  EXPECT_EQ(metadata_fields_for_keys(typed_schema, typed, {"text"}), Fields({"id", "metadata_json"}));
  // The base file has no "year" column, so a declared "year" must be read from metadata_json.
  EXPECT_EQ(metadata_fields_for_keys(base_schema, typed, {"year"}), Fields({"id", "metadata_json"}));
}

TEST_F(SegmentRowScanTest, ColumnsOutsideTheProjectionAreNotRead) {
  // A typed file whose metadata_json holds a damaged object: a scan that
  // needs only the typed column never sees it.
  auto table = arrow::Table::Make(
      arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                     arrow::field("year", arrow::int64()), arrow::field("metadata_json", arrow::utf8()),
                     arrow::field("embedding", arrow::list(arrow::float32()))}),
      {*arrow::json::ArrayFromJSONString(arrow::uint64(), "[1, 2]"),
       *arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a", "b"])"),
       *arrow::json::ArrayFromJSONString(arrow::int64(), "[2020, null]"),
       *arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["{\"city\": ", null])"),
       *arrow::json::ArrayFromJSONString(arrow::list(arrow::float32()), "[null, null]")});
  write_foreign(path("damaged_json.parquet"), *table);

  // Only the "year" column is read. Row 2 has a null year, so its metadata is empty.
  const std::vector<Row> rows = scan(path("damaged_json.parquet"), {}, MetadataKeys{"year"});
  EXPECT_EQ(rows, (std::vector<Row>{{1, {{"year", "2020"}}}, {2, {}}}));
  // The key "city" has no column, so it needs metadata_json, and the damaged object makes the scan
  // fail.
  const core::Status st = scan_segment_metadata_rows(path("damaged_json.parquet"), {}, MetadataKeys{"city"},
                                                     [](uint64_t, MetadataRow&) { return core::OkStatus(); });
  EXPECT_TRUE(st.is_error());
}

// The rows of the typed-key scan as texts, or none when the scan declines
// the file (it then reads no row).
std::optional<std::vector<Row>> typed_key_rows(const std::string& path, const std::vector<TypedColumn>& declared,
                                               const MetadataKeys& keys, bool with_ids = true) {
  std::vector<Row> rows;
  // Each batch carries one value array per asked key, in key order. Values are turned into text
  // with the same rendering helpers, so the rows can be compared with a projected scan's. Null
  // values are skipped, so a null reads as an absent key.
  const core::Result<bool> taken = scan_segment_typed_keys(path, declared, keys, with_ids, [&](const TypedKeyBatch& batch) {
    EXPECT_EQ(batch.keys.size(), keys.size());
    // Ids are omitted only when the caller declined them and at least one key is asked. With no
    // keys, ids always come.
    EXPECT_EQ(batch.ids != nullptr, with_ids || keys.empty());
    for (int64_t r = 0; r < batch.rows; ++r) {
      // Without ids the row id is 0, so such rows can only be compared by their metadata.
      Row row{batch.ids != nullptr ? batch.ids->Value(r) : 0, {}};
      for (size_t k = 0; k < keys.size(); ++k) {
        const arrow::Array& values = *batch.keys[k].values;
        if (values.IsNull(r)) continue;
        std::string text;
        switch (batch.keys[k].kind) {
          case TypedKeyValues::Kind::Int:
            text = render_int_value(static_cast<const arrow::Int64Array&>(values).Value(r));
            break;
          case TypedKeyValues::Kind::Float:
            text = render_float_value(static_cast<const arrow::DoubleArray&>(values).Value(r));
            break;
          case TypedKeyValues::Kind::Text:
            if (values.type_id() == arrow::Type::STRING) {
              text = std::string(static_cast<const arrow::StringArray&>(values).GetView(r));
            } else {
              // A dictionary-encoded text column stores indices into the batch's dictionary of
              // strings, so the text is looked up through the index.
              const auto& coded = static_cast<const arrow::DictionaryArray&>(values);
              text = std::string(static_cast<const arrow::StringArray&>(*coded.dictionary())
                                     .GetView(coded.GetValueIndex(r)));
            }
            break;
        }
        row.metadata[keys[k]] = std::move(text);
      }
      rows.push_back(std::move(row));
    }
    return core::OkStatus();
  });
  EXPECT_TRUE(taken.is_ok()) << taken.message();
  // A declined file, or an error, must have delivered no batch at all.
  if (taken.is_error() || !*taken) {
    EXPECT_TRUE(rows.empty());
    return std::nullopt;
  }
  return rows;
}

// The typed-key scan reads a file whose keys all live in typed int, float or
// text columns, the texts through Parquet's dictionaries, and gives each row
// the texts a projected read gives it: over several row groups with their
// own dictionaries, a text column too varied for a dictionary page, nulls,
// awkward numbers and Unicode. Any other file is declined before a row is
// read.
TEST_F(SegmentRowScanTest, TypedKeyScanGivesTheTextsOfAProjectedRead) {
  const char* prices[] = {"-0", "NaN", "inf", "-inf", "1e21", "2.5", "0.1", "x", " 12 ", "1e309", "-7", ""};
  const char* years[] = {"9007199254740993", "-9223372036854775808", "0", " 3", "false", "2.75", "+0", ""};
  const char* cities[] = {"Paris", "", "Z\u00fcrich", "\u65e5\u672c", " Paris", "a|b"};
  std::vector<SegmentDocument> docs;
  for (uint64_t id = 1; id <= 10000; ++id) {
    SegmentDocument d;
    // The ids are multiples of 3, so they cannot be confused with row positions.
    d.id = id * 3;
    d.text = "t";
    if (const char* p = prices[id % std::size(prices)]; *p != '\0') d.metadata["price"] = p;
    // The year changes only every 7 ids, while the price changes on every id.
    if (const char* y = years[(id / 7) % std::size(years)]; *y != '\0') d.metadata["year"] = y;
    // Each row group meets other cities (its own dictionary).
    if (id % 11 != 0) d.metadata["city"] = std::string(cities[id % std::size(cities)]) + std::to_string(id / 4096);
    // Distinct long texts: more than a dictionary page takes.
    d.metadata["long"] = std::string(400, 'a' + static_cast<char>(id % 26)) + std::to_string(id);
    d.metadata["note"] = "n" + std::to_string(id % 13);
    docs.push_back(std::move(d));
  }
  // "note" gets no typed column, so any key set that asks for it must be declined.
  const std::vector<TypedColumn> typed = {{"price", {ColumnType::Float, std::nullopt}},
                                          {"year", {ColumnType::Int, std::nullopt}},
                                          {"city", {ColumnType::Text, std::nullopt}},
                                          {"long", {ColumnType::Text, std::nullopt}}};
  ASSERT_OK(write_segment_file(path("typed.parquet"), docs, std::nullopt, typed));
  ASSERT_OK(write_segment_file(path("zstd.parquet"), docs, core::CompressionConfig{true, 0}, typed));
  // The base file has no typed columns, to test declining a whole file.
  ASSERT_OK(write_segment_file(path("base.parquet"), docs, std::nullopt, {}));

  // Declared lists: the file's own, none (taken from the file), and types
  // the stored columns do not hold (then read by their stored types).
  const std::vector<std::vector<TypedColumn>> declared_lists = {
      typed, {}, {{"PRICE", {ColumnType::Int, std::nullopt}}, {"city", {ColumnType::Float, std::nullopt}},
                  {"year", {ColumnType::Text, std::nullopt}}, {"long", {ColumnType::Json, std::nullopt}}}};
  // The accepted key sets include the empty set and mixes of all typed kinds.
  const std::vector<MetadataKeys> taken = {{}, {"city"}, {"city", "price", "year"}, {"long", "year"}, {"price"}};
  // The declined key sets include keys without a column, "id", "text", and an absent key. Each set
  // is nonempty, so keys[0] is valid in the message.
  const std::vector<MetadataKeys> declined = {{"note"}, {"city", "note"}, {"missing"}, {"id"}, {"text", "year"}};
  for (const char* file : {"typed.parquet", "zstd.parquet"}) {
    for (size_t d = 0; d < declared_lists.size(); ++d) {
      for (const MetadataKeys& keys : taken) {
        const std::optional<std::vector<Row>> got = typed_key_rows(path(file), declared_lists[d], keys);
        ASSERT_TRUE(got.has_value()) << file << " declared #" << d << " keys " << keys.size();
        ASSERT_EQ(got->size(), docs.size());
        // The expected rows come from the projected scan, which the first test checks against a
        // whole read.
        const std::vector<Row> expected = scan(path(file), declared_lists[d], keys);
        EXPECT_TRUE(*got == expected) << file << " declared #" << d << " keys " << keys.size();
        // Without ids: the same rows in the same order.
        std::optional<std::vector<Row>> no_ids = typed_key_rows(path(file), declared_lists[d], keys, false);
        ASSERT_TRUE(no_ids.has_value());
        ASSERT_EQ(no_ids->size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) {
          ASSERT_EQ((*no_ids)[r].metadata, expected[r].metadata) << r;
        }
      }
      for (const MetadataKeys& keys : declined) {
        EXPECT_FALSE(typed_key_rows(path(file), declared_lists[d], keys).has_value()) << file << " " << keys[0];
      }
    }
  }
  // Against the base file, every key set is declined, even the empty one.
  for (const MetadataKeys& keys : taken) EXPECT_FALSE(typed_key_rows(path("base.parquet"), typed, keys).has_value());
  // A vector column is no number or text.
  const std::vector<TypedColumn> with_vector = {{"tags", {ColumnType::Vector, 2}}};
  ASSERT_OK(write_segment_file(path("vector.parquet"), sample_docs(50), std::nullopt, with_vector));
  EXPECT_FALSE(typed_key_rows(path("vector.parquet"), with_vector, {"tags"}).has_value());
  // An absent file is an error, not a decline.
  EXPECT_TRUE(scan_segment_typed_keys(path("absent.parquet"), typed, {"city"}, true,
                                      [](const TypedKeyBatch&) { return core::OkStatus(); })
                  .is_error());
}

// Counts the bytes read through the files it opens.
class CountingFileSystem : public test_util::ForwardingFileSystem {
 public:
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    auto inner = inner_fs().open_read(path);
    if (inner.is_error()) return inner.status();
    return std::unique_ptr<core::ReadableFile>(new Counted(std::move(inner).value(), bytes_read));
  }
  core::FileSystem& inner_fs() { return core::default_file_system(); }

  // The counter is atomic so that read_at calls on several opened files can add to it without a
  // race.
  std::atomic<uint64_t> bytes_read{0};

 private:
  class Counted : public core::ReadableFile {
   public:
    Counted(std::unique_ptr<core::ReadableFile> inner, std::atomic<uint64_t>& bytes)
        : inner_(std::move(inner)), bytes_(bytes) {}
    uint64_t size() const override { return inner_->size(); }
    core::Result<size_t> read_at(uint64_t offset, size_t n, void* out) override {
      auto got = inner_->read_at(offset, n, out);
      // Only the bytes actually returned are counted, not the n bytes requested.
      if (got.is_ok()) bytes_ += *got;
      return got;
    }

   private:
    std::unique_ptr<core::ReadableFile> inner_;
    std::atomic<uint64_t>& bytes_;
  };
};

// A scan of one small metadata column of a file whose texts are most of its
// bytes reads a small part of the file: the texts are never read, not even
// those of the first row group.
TEST_F(SegmentRowScanTest, AProjectedScanReadsNoTexts) {
  std::vector<SegmentDocument> docs;
  for (uint64_t id = 1; id <= 3000; ++id) {
    SegmentDocument d;
    d.id = id;
    // With 200 words per row, the texts make up most of the file, while "year" is a small int
    // column.
    for (int w = 0; w < 200; ++w) d.text += "word" + std::to_string((id * 31 + w * 7) % 100003) + " ";
    d.metadata["year"] = std::to_string(2000 + id % 9);
    docs.push_back(std::move(d));
  }
  const std::vector<TypedColumn> typed = {{"year", {ColumnType::Int, std::nullopt}}};
  ASSERT_OK(write_segment_file(path("texts.parquet"), docs, std::nullopt, typed));
  const uint64_t file_size = std::filesystem::file_size(path("texts.parquet"));

  CountingFileSystem fs;
  uint64_t rows = 0;
  ASSERT_OK(scan_segment_metadata_rows(path("texts.parquet"), typed, MetadataKeys{"year"},
                                       [&](uint64_t, MetadataRow& m) {
                                         rows += m.count("year");
                                         return core::OkStatus();
                                       },
                                       fs));
  EXPECT_EQ(rows, 3000u);
  // The scan must read less than a tenth of the file.
  EXPECT_LT(fs.bytes_read.load(), file_size / 10) << "of " << file_size;
}

TEST_F(SegmentRowScanTest, IdScanReadsEveryRowInFileOrder) {
  std::vector<SegmentDocument> docs = sample_docs(5000);
  // The ids are written in descending order. The scan must report them in file order, not sorted.
  std::reverse(docs.begin(), docs.end());
  ASSERT_OK(write_segment_file(path("ids.parquet"), docs, std::nullopt, {}));
  std::vector<uint64_t> ids;
  ASSERT_OK(scan_segment_row_ids(path("ids.parquet"), [&](uint64_t id) {
    ids.push_back(id);
    return core::OkStatus();
  }));
  ASSERT_EQ(ids.size(), docs.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], docs[i].id);

  // The callback's error stops the scan.
  size_t seen = 0;
  EXPECT_ERROR_TEXT(scan_segment_row_ids(path("ids.parquet"),
                                         [&](uint64_t) {
                                           return ++seen == 3 ? core::Error("enough") : core::OkStatus();
                                         }),
                    "enough");
  EXPECT_EQ(seen, 3u);
}

TEST_F(SegmentRowScanTest, DamagedFilesGiveErrors) {
  const auto no_rows = [](uint64_t, MetadataRow&) { return core::OkStatus(); };
  const auto no_ids = [](uint64_t) { return core::OkStatus(); };

  // An absent file and a non-Parquet file both fail both kinds of scan.
  EXPECT_TRUE(scan_segment_metadata_rows(path("absent.parquet"), {}, MetadataKeys{}, no_rows).is_error());
  EXPECT_TRUE(scan_segment_row_ids(path("absent.parquet"), no_ids).is_error());
  test_util::write_text(path("garbage.parquet"), "not a parquet file at all");
  EXPECT_TRUE(scan_segment_metadata_rows(path("garbage.parquet"), {}, std::nullopt, no_rows).is_error());
  EXPECT_TRUE(scan_segment_row_ids(path("garbage.parquet"), no_ids).is_error());

  auto no_id = arrow::Table::Make(arrow::schema({arrow::field("text", arrow::utf8())}),
                                  {*arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a"])")});
  write_foreign(path("noid.parquet"), *no_id);
  // Whether it asks for all keys or for one key, the scan fails on the missing id column.
  for (const std::optional<MetadataKeys>& keys : {std::optional<MetadataKeys>(), std::optional(MetadataKeys{"x"})}) {
    EXPECT_ERROR_TEXT(scan_segment_metadata_rows(path("noid.parquet"), {}, keys, no_rows), "missing id column");
  }
  EXPECT_ERROR_TEXT(scan_segment_row_ids(path("noid.parquet"), no_ids), "missing id column");

  // An id column of signed int64 is rejected by both scans with an error about the id type.
  auto signed_id = arrow::Table::Make(arrow::schema({arrow::field("id", arrow::int64())}),
                                      {*arrow::json::ArrayFromJSONString(arrow::int64(), "[1]")});
  write_foreign(path("signed.parquet"), *signed_id);
  EXPECT_ERROR_TEXT(scan_segment_metadata_rows(path("signed.parquet"), {}, MetadataKeys{"x"}, no_rows), "id type");
  EXPECT_ERROR_TEXT(scan_segment_row_ids(path("signed.parquet"), no_ids), "id type");
}

}  // namespace
}  // namespace quivra::storage
