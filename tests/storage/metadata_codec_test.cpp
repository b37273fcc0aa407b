// The segment schema and the column codec: documents to record batches and
// back, with the losses a round trip documents.
#include "storage/metadata_codec.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <iterator>
#include <random>

#include "common/test_util.h"
#include "core/json_record.h"
#include "core/unicode.h"
#include "storage/segment_schema.h"
#include "storage/storage_test_util.h"

namespace quivra::storage {
namespace {

using core::ColumnType;

// Builds a typed column whose spec carries `dim` only when given; most tests leave it unset, so a
// Vector column there has no fixed length.
TypedColumn col(std::string name, ColumnType type, std::optional<uint32_t> dim = std::nullopt) {
  return TypedColumn{std::move(name), core::ColumnTypeSpec{type, dim}};
}

// Metadata defaults to an empty map and the embedding to none, so a call that gives neither makes
// a document that reads back with no metadata_json value and, when no row has one, no embedding.
SegmentDocument doc(uint64_t id, std::string text, SegmentMetadata metadata = {},
                    std::optional<std::vector<float>> embedding = std::nullopt) {
  return SegmentDocument{id, std::move(text), std::move(metadata), std::move(embedding)};
}

// Encodes against the schema made from the same typed list, so schema and columns always agree. On
// an encode error it records a test failure and returns nullptr, so callers must check for null
// before use.
std::shared_ptr<arrow::RecordBatch> encode(const std::vector<TypedColumn>& typed,
                                           const std::vector<SegmentDocument>& docs) {
  auto batch = batch_from_docs(segment_schema(typed), typed, docs);
  EXPECT_TRUE(batch.is_ok()) << batch.message();
  return batch.is_ok() ? *batch : nullptr;
}

// Decodes with an empty column list, so the typed columns are taken from the batch's own schema.
// Any failure is recorded and an empty vector returned, which makes a later `[0]` index the
// caller's risk.
std::vector<SegmentDocument> round_trip(const std::vector<TypedColumn>& typed,
                                        const std::vector<SegmentDocument>& docs) {
  auto batch = encode(typed, docs);
  if (batch == nullptr) return {};
  auto back = docs_from_batch(*batch, {});
  EXPECT_TRUE(back.is_ok()) << back.message();
  return back.is_ok() ? *back : std::vector<SegmentDocument>{};
}

// Renders each field as "name:type", adds "?" when the field is nullable, and ends every field
// with a space; the expected strings below rely on that trailing space.
std::string field_names(const arrow::Schema& schema) {
  std::string out;
  for (const auto& f : schema.fields())
    out += f->name() + ":" + f->type()->ToString() + (f->nullable() ? "?" : "") + " ";
  return out;
}

// id and text are not nullable, while metadata_json and embedding are; the schema carries no
// key/value metadata.
TEST(SegmentSchema, FieldsAndTypes) {
  EXPECT_EQ(field_names(*segment_schema({})),
            "id:uint64 text:string metadata_json:string? embedding:list<item: float>? ");
  EXPECT_TRUE(is_base_segment_schema(*segment_schema({})));
  EXPECT_EQ(segment_schema({})->metadata(), nullptr);

  // Normalized: lower-cased, sorted, the first of equal names kept.
  const auto typed = segment_schema({col("Price", ColumnType::Int), col("price", ColumnType::Float),
                                     col("when", ColumnType::Timestamp), col("Day", ColumnType::Date),
                                     col("ok", ColumnType::Bool), col("v", ColumnType::Vector, 3),
                                     col("score", ColumnType::Float), col("doc", ColumnType::Json),
                                     col("u", ColumnType::Uuid), col("name", ColumnType::Text)});
  // Typed fields sit between text and metadata_json, sorted by lower-cased name. "Price" (Int)
  // comes before "price" (Float), so it is kept and price is int64. Json, Uuid and Text all store
  // as string, Date as date32, Timestamp as milliseconds, and Vector as a list of float whatever
  // its dim.
  EXPECT_EQ(field_names(*typed),
            "id:uint64 text:string day:date32[day]? doc:string? name:string? ok:bool? price:int64? "
            "score:double? u:string? v:list<item: float>? when:timestamp[ms]? metadata_json:string? "
            "embedding:list<item: float>? ");
  // Any typed field makes the schema non-base.
  EXPECT_FALSE(is_base_segment_schema(*typed));
  // Only the names and their order make the base schema.
  EXPECT_TRUE(is_base_segment_schema(*arrow::schema(
      {arrow::field("id", arrow::int8()), arrow::field("text", arrow::int8()),
       arrow::field("metadata_json", arrow::int8()), arrow::field("embedding", arrow::int8())})));
}

// Only a millisecond timestamp maps to Timestamp, with or without a zone. A microsecond timestamp,
// int32 and utf8 all fall back to Text, and a list of any item type becomes Vector; the inferred
// dim is always unset.
TEST(SegmentSchema, InferenceFromFields) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    ColumnType want;
  };
  const Case cases[] = {
      {arrow::boolean(), ColumnType::Bool},
      {arrow::int64(), ColumnType::Int},
      {arrow::float64(), ColumnType::Float},
      {arrow::timestamp(arrow::TimeUnit::MILLI), ColumnType::Timestamp},
      {arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), ColumnType::Timestamp},
      {arrow::timestamp(arrow::TimeUnit::MICRO), ColumnType::Text},
      {arrow::date32(), ColumnType::Date},
      {arrow::list(arrow::int32()), ColumnType::Vector},
      {arrow::int32(), ColumnType::Text},
      {arrow::utf8(), ColumnType::Text},
  };
  // The inferred name keeps its case here ("Some"); the lower-casing happens only in
  // typed_columns_of_batch, as the next checks show.
  for (const Case& c : cases) {
    const auto got = typed_column_from_field(arrow::Field("Some", c.type));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, "Some");
    EXPECT_EQ(got->type, (core::ColumnTypeSpec{c.want, std::nullopt})) << c.type->ToString();
  }
  // A reserved name yields no column even with a type that could be inferred.
  for (const char* reserved : {"id", "text", "embedding", "metadata_json"}) {
    EXPECT_FALSE(typed_column_from_field(arrow::Field(reserved, arrow::int64())).has_value());
  }
  // A given list wins over the schema; a base schema has no typed columns.
  const auto schema = segment_schema({col("b", ColumnType::Int), col("a", ColumnType::Bool)});
  // An empty given list reads the schema's fields in their stored order, which segment_schema
  // already sorted, so b given before a comes back as a, b.
  EXPECT_EQ(typed_columns_of_batch(*schema, {}),
            (std::vector<TypedColumn>{col("a", ColumnType::Bool), col("b", ColumnType::Int)}));
  // A non-empty list replaces the schema's columns entirely, and its names come back lower-cased
  // ("Z" to "z") even though no field z exists in the schema.
  EXPECT_EQ(typed_columns_of_batch(*schema, {col("Z", ColumnType::Text)}),
            (std::vector<TypedColumn>{col("z", ColumnType::Text)}));
  EXPECT_TRUE(typed_columns_of_batch(*base_segment_schema(), {}).empty());
}

// An empty input still gives every column: id, text, the typed n, metadata_json and embedding make
// five.
TEST(MetadataCodec, EmptyDocumentListGivesEmptyBatch) {
  const auto batch = encode({col("n", ColumnType::Int)}, {});
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_EQ(batch->num_columns(), 5);
  ASSERT_OK_AND_ASSIGN(auto docs, docs_from_batch(*batch, {}));
  EXPECT_TRUE(docs.empty());
}

// Covers a key needing escapes, an empty map with empty text, and non-ASCII text, with ids out of
// order to show rows are not sorted.
TEST(MetadataCodec, BaseSchemaColumnsAndRoundTrip) {
  const std::vector<SegmentDocument> docs = {
      doc(7, "first", {{"Color", "red"}, {"quote", "a\"b\\c\n"}}),
      doc(9, "", {}),
      doc(8, "dup", {{"k", "\xc3\xa9t\xc3\xa9"}}),
  };
  const auto batch = encode({}, docs);
  ASSERT_NE(batch, nullptr);
  // The column is cast directly to StringArray, which holds because metadata_json is utf8 in
  // segment_schema.
  const auto& json = static_cast<const arrow::StringArray&>(*batch->GetColumnByName("metadata_json"));
  EXPECT_EQ(json.GetString(0), R"({"Color":"red","quote":"a\"b\\c\n"})");
  // An empty metadata map is stored as null, not as "{}".
  EXPECT_TRUE(json.IsNull(1));
  EXPECT_EQ(json.GetString(2), "{\"k\":\"\xc3\xa9t\xc3\xa9\"}");
  // No embedding anywhere: the column is null in every row.
  EXPECT_EQ(batch->GetColumnByName("embedding")->null_count(), 3);

  // Decoding with no typed columns keeps keys as written, so "Color" keeps its capital.
  ASSERT_OK_AND_ASSIGN(auto back, docs_from_batch(*batch, {}));
  EXPECT_EQ(back, docs);  // keys kept as stored, order of rows kept
}

// Every key below is typed, so each value either parses into its column or is dropped; none spills
// into metadata_json.
TEST(MetadataCodec, TypedColumnsStoreParsedValues) {
  const std::vector<TypedColumn> typed = {col("price", ColumnType::Int),   col("ok", ColumnType::Bool),
                                          col("day", ColumnType::Date),    col("at", ColumnType::Timestamp),
                                          col("score", ColumnType::Float), col("v", ColumnType::Vector),
                                          col("tag", ColumnType::Text)};
  // Row 1 holds forms that parse, rows 2 to 4 a mix of lenient and rejected forms; keys like
  // "Price" match the typed "price" regardless of case.
  const std::vector<SegmentDocument> docs = {
      doc(1, "a",
          {{"Price", " 12 "},
           {"ok", "YES"},
           {"day", "2024/02/29"},
           {"at", "2024-01-15T10:20:30.5Z"},
           {"score", "1.0"},
           {"v", "[0.5, 1]"},
           {"tag", " keep spaces "}}),
      doc(2, "b",
          {{"price", "12.5"},
           {"ok", " t "},
           {"day", "2024-02-30"},
           {"at", "2024-01-15 10:20"},
           {"score", "nan"},
           {"v", "0.5,1"}}),
      doc(3, "c", {{"ok", "0"}, {"day", "2024-13-01"}, {"at", "2024-01-15T10"}}),
      doc(4, "d", {{"ok", "off"}, {"day", "2024.02.29"}, {"at", "2024-01-15"}}),
  };
  const auto batch = encode(typed, docs);
  ASSERT_NE(batch, nullptr);

  const auto& price = static_cast<const arrow::Int64Array&>(*batch->GetColumnByName("price"));
  // " 12 " is trimmed to 12, while "12.5" in row 2 is not an integer and row 3 has no price, so
  // both are null.
  EXPECT_EQ(price.Value(0), 12);
  EXPECT_TRUE(price.IsNull(1) && price.IsNull(2));
  const auto& ok = static_cast<const arrow::BooleanArray&>(*batch->GetColumnByName("ok"));
  // "YES" and " t " both read as true and "0" as false, but "off" is rejected and stored as null.
  EXPECT_TRUE(ok.Value(0) && ok.Value(1));
  EXPECT_FALSE(ok.IsNull(2) || ok.Value(2));
  EXPECT_TRUE(ok.IsNull(3));
  const auto& day = static_cast<const arrow::Date32Array&>(*batch->GetColumnByName("day"));
  // 2024/02/29 is day 19782 after the epoch. Row 2's 2024-02-30 gives 19783, which is 2024-03-01,
  // so an overflowing day rolls into the next month rather than failing; month 13 and dot
  // separators are rejected.
  EXPECT_EQ(day.Value(0), 19782);
  EXPECT_EQ(day.Value(1), 19783);
  EXPECT_TRUE(day.IsNull(2) && day.IsNull(3));
  const auto& at = static_cast<const arrow::TimestampArray&>(*batch->GetColumnByName("at"));
  // 2024-01-15T10:20:30.5Z is 1705314030500 ms: the half second gives the trailing 500. A space
  // instead of T and no seconds is accepted; an hour alone is rejected, while a bare date is read
  // as midnight UTC (1705276800000).
  EXPECT_EQ(at.Value(0), 1705314030500);
  EXPECT_EQ(at.Value(1), 1705314000000);
  EXPECT_TRUE(at.IsNull(2));
  EXPECT_EQ(at.Value(3), 1705276800000);
  const auto& v = static_cast<const arrow::ListArray&>(*batch->GetColumnByName("v"));
  // Both "[0.5, 1]" and the bracketless "0.5,1" parse to two floats; rows 3 and 4 have no v and
  // get an empty list rather than null.
  EXPECT_EQ(v.null_count(), 0);  // a vector column is never null
  EXPECT_EQ(v.value_length(0), 2);
  EXPECT_EQ(v.value_length(1), 2);
  EXPECT_EQ(v.value_length(2), 0);
  // Typed keys never reach metadata_json, parsed or not.
  EXPECT_EQ(batch->GetColumnByName("metadata_json")->null_count(), 4);

  // Typed values come back as text rendered from the stored value, not the input: " 12 " becomes
  // "12", "YES" becomes "true", the date becomes its day number and the timestamp its
  // milliseconds.
  ASSERT_OK_AND_ASSIGN(auto back, docs_from_batch(*batch, {}));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].metadata, (SegmentMetadata{{"price", "12"},
                                               {"ok", "true"},
                                               {"day", "19782"},
                                               {"at", "1705314030500"},
                                               {"score", "1"},
                                               {"v", "[0.5,1.0]"},
                                               {"tag", " keep spaces "}}));
  // Row 2 has no price (null is left out) and no tag; "nan" is stored as NaN and rendered "NaN".
  EXPECT_EQ(
      back[1].metadata,
      (SegmentMetadata{
          {"ok", "true"}, {"day", "19783"}, {"at", "1705314000000"}, {"score", "NaN"}, {"v", "[0.5,1.0]"}}));
  // A null typed value is omitted, but the empty vector always renders as "[]", so v is present in
  // every row.
  EXPECT_EQ(back[2].metadata, (SegmentMetadata{{"ok", "false"}, {"v", "[]"}}));
  EXPECT_EQ(back[3].metadata, (SegmentMetadata{{"at", "1705276800000"}, {"v", "[]"}}));
}

// Lower-casing of untyped keys depends only on whether the batch has typed columns: "Color"
// becomes "color" beside n but keeps its case in a base-schema batch.
TEST(MetadataCodec, UntypedKeysLowerCasedOnlyBesideTypedColumns) {
  const SegmentMetadata metadata = {{"Color", "Red"}, {"n", "5"}};
  EXPECT_EQ(round_trip({col("n", ColumnType::Int)}, {doc(1, "x", metadata)})[0].metadata,
            (SegmentMetadata{{"color", "Red"}, {"n", "5"}}));
  // With no typed columns the round trip is exact.
  EXPECT_EQ(round_trip({}, {doc(1, "x", metadata)})[0].metadata, metadata);
  // The same unparsable text survives in an untyped field.
  EXPECT_EQ(
      round_trip({col("n", ColumnType::Int)}, {doc(1, "x", {{"m", "12.5"}, {"n", "12.5"}})})[0].metadata,
      (SegmentMetadata{{"m", "12.5"}}));
}

// SegmentMetadata iterates in byte order and each variant lands on the same typed column in turn,
// so the last one, "price" with 3, is the value stored.
TEST(MetadataCodec, CaseVariantKeysOfOneTypedColumn) {
  // Map order is byte order: "PRICE" < "Price" < "price", so "price" wins.
  const auto back = round_trip({col("price", ColumnType::Int)},
                               {doc(1, "x", {{"PRICE", "1"}, {"Price", "2"}, {"price", "3"}})});
  EXPECT_EQ(back[0].metadata, (SegmentMetadata{{"price", "3"}}));
  // split_metadata_for_columns matches keys case-insensitively and files the typed value under the
  // column's lower-cased name; untyped keys keep their case in `rest`.
  const SplitMetadata split =
      split_metadata_for_columns({{"PRICE", "1"}, {"Other", "x"}}, {col("Price", ColumnType::Int)});
  EXPECT_EQ(split.typed, (SegmentMetadata{{"price", "1"}}));
  EXPECT_EQ(split.rest, (SegmentMetadata{{"Other", "x"}}));
  // The second list holds the batch's typed columns. A document without the key yields nullopt,
  // one per document in order.
  EXPECT_EQ(typed_values_of_documents({doc(1, "", {{"PRICE", "1"}}), doc(2, "", {})},
                                      col("Price", ColumnType::Int), {col("price", ColumnType::Int)}),
            (std::vector<std::optional<std::string>>{"1", std::nullopt}));
}

// Covers a non-empty embedding, a missing one and an explicitly empty one.
TEST(MetadataCodec, Embeddings) {
  // One document with an embedding: the others read back with an empty one.
  auto back = round_trip({}, {doc(1, "a", {}, std::vector<float>{0.25f, -1.0f}), doc(2, "b"),
                              doc(3, "c", {}, std::vector<float>{})});
  // Once any row has an embedding, rows without one read back as an empty vector, not as none; an
  // empty embedding and a missing one become indistinguishable.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].embedding, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(back[1].embedding, std::vector<float>{});
  EXPECT_EQ(back[2].embedding, std::vector<float>{});
  // None has one: none reads back with one.
  back = round_trip({}, {doc(1, "a"), doc(2, "b")});
  EXPECT_FALSE(back[0].embedding.has_value());
  EXPECT_FALSE(back[1].embedding.has_value());
}

// The batch is written with typed a and b plus an untyped C stored in metadata_json.
TEST(MetadataCodec, DecodeBatchMetadataUsesTheGivenList) {
  const auto batch = encode({col("a", ColumnType::Int), col("b", ColumnType::Bool)},
                            {doc(5, "x", {{"a", "1"}, {"b", "yes"}, {"C", "z"}})});
  ASSERT_NE(batch, nullptr);
  ASSERT_OK_AND_ASSIGN(auto rows, decode_batch_metadata(*batch, {col("A", ColumnType::Int)}));
  ASSERT_EQ(rows.size(), 1u);
  // Each row comes back as a pair of (metadata, id); the id is the second member.
  EXPECT_EQ(rows[0].second, 5u);
  // Only a is listed (matched case-insensitively from "A"), so the stored b column is skipped; C
  // is lower-cased because the batch holds typed columns.
  EXPECT_EQ(rows[0].first, (SegmentMetadata{{"a", "1"}, {"c", "z"}}));  // b is not read
  // A listed column stored under another Arrow type (its declaration changed
  // after the file was written) is read by the stored type; an absent one
  // gives nothing.
  ASSERT_OK_AND_ASSIGN(
      rows, decode_batch_metadata(*batch, {col("a", ColumnType::Float), col("q", ColumnType::Int)}));
  // a is declared Float but stored as int64; the stored type governs, so it renders "1", not "1.0"
  // or a float text. The listed q has no field and adds nothing.
  EXPECT_EQ(rows[0].first, (SegmentMetadata{{"a", "1"}, {"c", "z"}}));
  ASSERT_OK_AND_ASSIGN(rows, decode_batch_metadata(*batch, {col("b", ColumnType::Date)}));
  // b declared as Date but stored as boolean still renders "true".
  EXPECT_EQ(rows[0].first, (SegmentMetadata{{"b", "true"}, {"c", "z"}}));
  // decode_row_metadata with an empty list reads the schema's typed columns, so both a and b
  // appear with c for row 0.
  ASSERT_OK_AND_ASSIGN(auto one, decode_row_metadata(*batch, {}, 0));
  EXPECT_EQ(one, (SegmentMetadata{{"a", "1"}, {"b", "true"}, {"c", "z"}}));
}

// A batch built by hand, as another program could have written it.
std::shared_ptr<arrow::RecordBatch> foreign_batch(arrow::FieldVector fields, arrow::ArrayVector arrays) {
  // The row count comes from the first array, or zero when there are none; arrays of other lengths
  // are not checked here.
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

// Batches built by hand with field sets segment_schema never makes, to test what the decoder
// tolerates.
TEST(MetadataCodec, ForeignBatches) {
  // A typed field named with capitals yields no values: its inferred name is
  // lower-cased and then not found.
  auto batch =
      foreign_batch({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                     arrow::field("Price", arrow::int64()), arrow::field("metadata_json", arrow::utf8())},
                    {array_of(arrow::uint64(), "[1]"), array_of(arrow::utf8(), "[\"t\"]"),
                     array_of(arrow::int64(), "[5]"), array_of(arrow::utf8(), R"(["{\"K\":\"v\"}"])")});
  // This batch has no embedding field at all; decoding still succeeds and gives none.
  ASSERT_OK_AND_ASSIGN(auto docs, docs_from_batch(*batch, {}));
  ASSERT_EQ(docs.size(), 1u);
  // The json key "K" is lower-cased because the inferred typed column "price" makes the batch
  // count as typed, even though its value is never found.
  EXPECT_EQ(docs[0].metadata, (SegmentMetadata{{"k", "v"}}));
  EXPECT_FALSE(docs[0].embedding.has_value());

  // Null id bits are not consulted; a null text reads as empty.
  batch = foreign_batch({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8())},
                        {array_of(arrow::uint64(), "[3, 4]"), array_of(arrow::utf8(), "[null, \"b\"]")});
  // A null text slot decodes as an empty string instead of failing.
  ASSERT_OK_AND_ASSIGN(docs, docs_from_batch(*batch, {}));
  EXPECT_EQ(docs[0].text, "");
  EXPECT_EQ(docs[1].text, "b");
}

// Each case breaks one column in the order the decoder checks them: id present and uint64, text
// present and utf8 (large_utf8 is refused), metadata_json a string, then the JSON text itself.
TEST(MetadataCodec, DecodeErrors) {
  const auto ids = array_of(arrow::uint64(), "[1]");
  const auto texts = array_of(arrow::utf8(), "[\"t\"]");
  const auto base_fields = [](std::shared_ptr<arrow::DataType> json_type) {
    return arrow::FieldVector{arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()),
                              arrow::field("metadata_json", json_type),
                              arrow::field("embedding", arrow::list(arrow::float32()))};
  };
  const auto embedding = array_of(arrow::list(arrow::float32()), "[null]");
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string error;
  };
  // The JSON error texts give line and column. Column 0 for a sequence points at the start, while
  // the integer and EOF cases point past the offending value.
  const std::vector<Case> cases = {
      {foreign_batch({arrow::field("text", arrow::utf8())}, {texts}), "missing id column"},
      {foreign_batch({arrow::field("id", arrow::int64()), arrow::field("text", arrow::utf8())},
                     {array_of(arrow::int64(), "[1]"), texts}),
       "id type"},
      {foreign_batch({arrow::field("id", arrow::uint64())}, {ids}), "missing text column"},
      {foreign_batch({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::large_utf8())},
                     {ids, array_of(arrow::large_utf8(), "[\"t\"]")}),
       "text type"},
      {foreign_batch(base_fields(arrow::int64()), {ids, texts, array_of(arrow::int64(), "[1]"), embedding}),
       "metadata_json type"},
      {foreign_batch(base_fields(arrow::utf8()),
                     {ids, texts, array_of(arrow::utf8(), R"(["[1]"])"), embedding}),
       "invalid type: sequence, expected a map at line 1 column 0"},
      {foreign_batch(base_fields(arrow::utf8()),
                     {ids, texts, array_of(arrow::utf8(), R"(["{\"a\":5}"])"), embedding}),
       "invalid type: integer `5`, expected a string at line 1 column 6"},
      {foreign_batch(base_fields(arrow::utf8()),
                     {ids, texts, array_of(arrow::utf8(), R"(["{\"a\":"])"), embedding}),
       "EOF while parsing a value at line 1 column 5"},
  };
  // EXPECT_ERROR_TEXT compares the whole message, so a change in wording fails these cases.
  for (const Case& c : cases) {
    EXPECT_ERROR_TEXT(docs_from_batch(*c.batch, {}), c.error);
  }
  // decode_batch_metadata runs the same id check as docs_from_batch.
  EXPECT_ERROR_TEXT(decode_batch_metadata(*cases[0].batch, {}), "missing id column");
}

// The metadata of a `metadata_json` text as the tree reader gives it: the
// parsed object's string members in text order, keys lower-cased beside
// typed columns, a later repeated key winning; or the reader's error.
core::Result<SegmentMetadata> tree_metadata(std::string_view text, bool lower_keys) {
  // Parses the whole text as one record; trailing text, bad escapes and invalid UTF-8 fail here
  // with the reader's own message.
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_record_text(text));
  if (!value.is_object()) return core::json_invalid_type(value, "a map");
  // All members are checked before any is copied, so a non-string member fails the text even when
  // it comes after valid ones.
  for (const core::JsonMember& m : value.members()) {
    if (!m.value.is_string()) return core::json_invalid_type(m.value, "a string");
  }
  SegmentMetadata out;
  // Assigning through operator[] lets a later member replace an earlier one. With lowering, "Key",
  // "key" and "KEY" collapse to one key and "z", the last, wins.
  for (const core::JsonMember& m : value.members()) {
    out[lower_keys ? core::ascii_lower(m.key) : m.key] = m.value.string_value();
  }
  return out;
}

// The documents of `batch` read by column (SegmentBatchByColumn), each row's
// metadata put back together from its keys' codes.
core::Result<std::vector<SegmentDocument>> docs_by_column(const arrow::RecordBatch& batch) {
  // reset takes an empty column list, so typed columns come from the schema as in docs_from_batch,
  // and its error is returned unchanged for comparison.
  SegmentBatchByColumn rows;
  RETURN_IF_ERROR(rows.reset(batch, {}));
  std::vector<SegmentDocument> out;
  for (int64_t r = 0; r < rows.rows(); ++r) {
    SegmentDocument& d = out.emplace_back();
    d.id = rows.id(r);
    d.text = std::string(rows.text(r));
    d.embedding = rows.embedding(r);
    for (size_t k = 0; k < rows.key_count(); ++k) {
      // Codes index the key's table of distinct texts from 1; 0 means the row has no value for
      // that key. The check below keeps `code - 1` inside texts(k).
      const uint32_t code = rows.codes(k)[static_cast<size_t>(r)];
      EXPECT_LE(code, rows.texts(k).size());
      // emplace would not replace an existing key, which is fine only because each key index k
      // appears once per row.
      if (code != 0) d.metadata.emplace(std::string(rows.key(k)), std::string(rows.texts(k)[code - 1]));
    }
  }
  return out;
}

// Reading `batch` by column gives the documents docs_from_batch gives, or
// its error.
void expect_by_column_as_whole(const arrow::RecordBatch& batch) {
  // Both reads run on the same batch; when the whole decode fails, the by-column read must fail
  // with the very same message.
  const auto whole = docs_from_batch(batch, {});
  const auto by_column = docs_by_column(batch);
  if (whole.is_error()) {
    EXPECT_ERROR_TEXT(by_column, whole.message());
    return;
  }
  ASSERT_OK(by_column.status());
  EXPECT_EQ(*by_column, *whole);
}

// One row whose `metadata_json` is `text` (beside a typed Int column "n"
// holding 42 when `typed`), decoded by docs_from_batch: its metadata must be
// what the tree reader gives, or fail with the tree reader's error.
void expect_decoded_as_tree_reader(const std::string& text, bool typed) {
  // Builds the single metadata_json value through a builder so any byte string, including invalid
  // UTF-8 or an empty text, is stored as given.
  arrow::StringBuilder json;
  ASSERT_TRUE(json.Append(text).ok());
  std::shared_ptr<arrow::Array> json_array;
  ASSERT_TRUE(json.Finish(&json_array).ok());
  arrow::FieldVector fields = {arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8())};
  arrow::ArrayVector arrays = {array_of(arrow::uint64(), "[4]"), array_of(arrow::utf8(), "[\"t\"]")};
  // Placing n before metadata_json makes it an inferred Int column, which also switches on the
  // lower-casing of json keys in the decoder.
  if (typed) {
    fields.push_back(arrow::field("n", arrow::int64()));
    arrays.push_back(array_of(arrow::int64(), "[42]"));
  }
  fields.push_back(arrow::field("metadata_json", arrow::utf8()));
  arrays.push_back(json_array);
  fields.push_back(arrow::field("embedding", arrow::list(arrow::float32())));
  arrays.push_back(array_of(arrow::list(arrow::float32()), "[null]"));
  const auto batch = foreign_batch(fields, arrays);

  // `typed` doubles as the lower-keys flag for the reference reader, matching the decoder's rule.
  core::Result<SegmentMetadata> want = tree_metadata(text, typed);
  // The typed value is set after the text's members, so it replaces any "n" the text held.
  if (want.is_ok() && typed) (*want)["n"] = "42";
  const auto got = docs_from_batch(*batch, {});
  SCOPED_TRACE(text + (typed ? " (typed)" : ""));
  // Also checks the by-column read agrees with the whole decode on this text, error or not.
  expect_by_column_as_whole(*batch);
  if (want.is_error()) {
    EXPECT_ERROR_TEXT(got, want.message());
    return;
  }
  ASSERT_OK(got.status());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].metadata, *want);
}

// Covers whitespace and tabs, repeated and case-variant keys, escapes including a surrogate pair,
// trailing text and commas, null, nested and array values, a raw control byte, a lone surrogate, a
// byte that is never valid UTF-8, a non-object, truncation, a missing colon and an empty text.
TEST(MetadataCodec, MetadataTextsDecodeAsTheTreeReaderReadsThem) {
  // Texts no writer of ours produces but a foreign or damaged file may hold.
  const std::vector<std::string> texts = {
      "{}",
      R"( { "b" : "2" ,	"a" : "1" } )",
      R"({"a":"1","a":"2"})",
      R"({"Key":"x","key":"y","KEY":"z"})",
      R"({"k":"\u00e9\ud83d\ude00\n\t\"\\\/"})",
      "{\"k\":\"\xc3\xa9t\xc3\xa9\"}",
      R"({"z":"1","y":"2","x":"3"})",
      R"({"a":"1"} x)",
      R"({"a":"1",})",
      R"({"a":null})",
      R"({"a":{"b":"c"}})",
      R"({"a":["b"]})",
      "{\"a\":\"\x01\"}",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      R"("just a string")",
      R"({"a":"1")",
      R"({"a" "1"})",
      "",
  };
  // Each text runs both without and with a typed column, so the lower-casing path is checked
  // against the same input.
  for (const bool typed : {false, true}) {
    for (const std::string& text : texts) expect_decoded_as_tree_reader(text, typed);
  }
}

// The two source rows carry escapes, a control character, non-ASCII text, an empty value and a tab
// key, so damage lands among escapes and multibyte sequences.
TEST(MetadataCodec, DamagedMetadataTextsDecodeAsTheTreeReaderReadsThem) {
  // Seeded damage to texts the writer made: bytes replaced by JSON's own
  // punctuation, escapes and non-ASCII, deleted or duplicated. Most results
  // are errors; every one must be the tree reader's, and every text that
  // still reads must give its members.
  const std::vector<SegmentDocument> docs = {
      doc(1, "t", {{"author", "w1"}, {"Quote\"d", "a\"b\\c\n\u0001 \xc3\xa9t\xc3\xa9"}, {"k", ""}}),
      doc(2, "t", {{"a", "1"}, {"b", "\xf0\x9f\x98\x80 x"}, {"\t", "/"}}),
  };
  const auto batch = encode({}, docs);
  ASSERT_NE(batch, nullptr);
  // The texts come from the encoder itself, so every round starts from a valid object.
  const auto& json = static_cast<const arrow::StringArray&>(*batch->GetColumnByName("metadata_json"));
  const std::string pieces[] = {"{", "}", "[", "]", "\"", ":", ",", " ", "\\", "\\u", "\\ud83d", "\\n",
                                "0",  "n", "t", "\xc3", "\xa9", "\x01", "\xff", "\"\"", "null", "1e5"};
  std::mt19937_64 rng(41);
  size_t read_back = 0;
  for (int64_t row = 0; row < json.length(); ++row) {
    const std::string original(json.GetView(row));
    // Each row gets 1500 mutants, 3000 in all, each with one to three edits; an edit is skipped
    // once the text is empty.
    for (int round = 0; round < 1500; ++round) {
      std::string text = original;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = rng() % text.size();
        // The four edits replace one byte with a piece, erase one to three bytes, duplicate up to
        // six bytes in place, or insert a piece.
        switch (rng() % 4) {
          case 0:
            text.replace(at, 1, pieces[rng() % std::size(pieces)]);
            break;
          case 1:
            text.erase(at, 1 + rng() % 3);
            break;
          case 2:
            text.insert(at, text.substr(at, 1 + rng() % 6));
            break;
          default:
            text.insert(at, pieces[rng() % std::size(pieces)]);
            break;
        }
      }
      // The typed flag is drawn per text, so both decoder modes see similar damage.
      const bool typed = (rng() & 1) != 0;
      expect_decoded_as_tree_reader(text, typed);
      if (tree_metadata(text, typed).is_ok()) ++read_back;
      // Stops at the first failure so a broken decoder reports one case instead of thousands.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The damage must leave some texts readable, or the comparison of members
  // above never ran.
  EXPECT_GT(read_back, 50u);
}

// Compares the per-column view against docs_from_batch over random documents for three schemas.
TEST(MetadataCodec, RowsReadByColumnEqualTheWholeDecode) {
  // Seeded awkward rows, with and without typed columns: keys missing or met
  // only in some rows, keys in mixed case, numbers as text with spaces,
  // non-numbers and huge values (which a typed column drops), Unicode, empty
  // texts and values, repeated values, and embeddings in some rows.
  const std::vector<std::string> keys = {"", "a", "City", "price", "n", "zz", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5", "when"};
  const std::vector<std::string> values = {"",   " 12 ", "12",  "1e400", "-0",   "nan?", "\xe2\x82\xac 5", "x",
                                           "7",  "  ",   "Paris", "1e-5", "99999999999999999999", "true", "2024-02-29",
                                           "-9223372036854775808", "0.1"};
  const std::vector<std::vector<TypedColumn>> schemas = {
      {},
      {col("price", ColumnType::Float), col("n", ColumnType::Int), col("city", ColumnType::Text)},
      {col("a", ColumnType::Bool), col("when", ColumnType::Date), col("zz", ColumnType::Timestamp)},
  };
  std::mt19937 rng(11);
  for (size_t s = 0; s < schemas.size(); ++s) {
    for (int round = 0; round < 20; ++round) {
      std::vector<SegmentDocument> docs;
      // Row counts run from 0 to 299, so some rounds encode an empty batch.
      const int rows = static_cast<int>(rng() % 300);
      // `open` is how many leading keys a round uses, 1 to 9, and each row keeps each of them with
      // probability 2/3, so keys appear in only some rows.
      const size_t open = 1 + rng() % keys.size();
      for (int r = 0; r < rows; ++r) {
        SegmentMetadata metadata;
        for (size_t k = 0; k < open; ++k) {
          if (rng() % 3 != 0) metadata[keys[k]] = values[rng() % values.size()];
        }
        std::optional<std::vector<float>> embedding;
        // Embeddings appear only in odd rounds, and there in about half the rows, so both all-none
        // and mixed embedding columns are decoded.
        if (round % 2 == 1 && rng() % 2 == 0) embedding = std::vector<float>{0.5f, static_cast<float>(r)};
        // Ids are drawn below 1000 and may repeat; every seventh row (0, 7, 14, ...) has empty
        // text.
        docs.push_back(doc(static_cast<uint64_t>(rng() % 1000), r % 7 == 0 ? "" : "t\xc3\xa9 " + std::to_string(r),
                           std::move(metadata), std::move(embedding)));
      }
      const auto batch = encode(schemas[s], docs);
      ASSERT_NE(batch, nullptr);
      SCOPED_TRACE("schema " + std::to_string(s) + " round " + std::to_string(round));
      expect_by_column_as_whole(*batch);
      if (HasFailure()) return;
    }
  }
}

// A column of `type` (int64, float64, date32 or timestamp) from raw 64-bit
// values, null where `nulls` says so; a date keeps the low 32 bits.
std::shared_ptr<arrow::Array> number_array(const std::shared_ptr<arrow::DataType>& type,
                                           const std::vector<uint64_t>& values, const std::vector<bool>& nulls) {
  // Builder type follows `type`; the casts below assume it is one of the four supported types,
  // with int64 as the fallback branch.
  std::unique_ptr<arrow::ArrayBuilder> builder;
  EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
  for (size_t i = 0; i < values.size(); ++i) {
    arrow::Status st;
    if (nulls[i]) {
      st = builder->AppendNull();
    } else if (type->id() == arrow::Type::DOUBLE) {
      // The raw bits are read as a double, so the special patterns give NaNs with payloads,
      // infinities and denormals.
      st = static_cast<arrow::DoubleBuilder&>(*builder).Append(std::bit_cast<double>(values[i]));
    } else if (type->id() == arrow::Type::DATE32) {
      // Only the low 32 bits are kept: 1 << 63 becomes 0, and ~0 becomes -1.
      st = static_cast<arrow::Date32Builder&>(*builder).Append(static_cast<int32_t>(static_cast<uint32_t>(values[i])));
    } else if (type->id() == arrow::Type::TIMESTAMP) {
      // Timestamp and int64 reinterpret the bits as signed, so 1 << 63 is the int64 minimum.
      st = static_cast<arrow::TimestampBuilder&>(*builder).Append(static_cast<int64_t>(values[i]));
    } else {
      st = static_cast<arrow::Int64Builder&>(*builder).Append(static_cast<int64_t>(values[i]));
    }
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder->Finish(&out).ok());
  return out;
}

// Rows run from 1 to 3000 per batch, with one batch for each type and pool size.
TEST(MetadataCodec, TypedNumbersReadByColumnEqualTheWholeDecode) {
  // Typed number columns of every fixed-width type, each row's text rendered
  // by docs_from_batch, against the by-column read that renders each
  // distinct value once: values drawn from pools of one, a few and many
  // distinct numbers (up to one per row), nulls,
  // the extremes, both zeros and NaNs of other payloads (one text for
  // several values).
  const std::vector<uint64_t> specials = {
      0,
      1,
      ~uint64_t{0},
      uint64_t{1} << 63,
      (uint64_t{1} << 63) - 1,
      uint64_t{1} << 31,
      (uint64_t{1} << 31) - 1,
      std::bit_cast<uint64_t>(-0.0),
      std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()),
      0x7ff8000000000123ull,
      0xfff8000000000001ull,
      std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()),
      std::bit_cast<uint64_t>(-std::numeric_limits<double>::infinity()),
      std::bit_cast<uint64_t>(std::numeric_limits<double>::denorm_min()),
      std::bit_cast<uint64_t>(1e308),
      std::bit_cast<uint64_t>(0.1),
  };
  const std::vector<std::shared_ptr<arrow::DataType>> types = {arrow::int64(), arrow::float64(), arrow::date32(),
                                                               arrow::timestamp(arrow::TimeUnit::MILLI)};
  std::mt19937_64 rng(23);
  for (const auto& type : types) {
    // A pool of 1 makes every non-special value equal; 5000 exceeds the largest row count, so
    // nearly every value can differ.
    for (const uint64_t pool : {uint64_t{1}, uint64_t{37}, uint64_t{5000}}) {
      const size_t rows = 1 + rng() % 3000;
      std::vector<uint64_t> ids(rows);
      std::vector<uint64_t> values(rows);
      std::vector<bool> nulls(rows);
      std::vector<uint64_t> other_values(rows);
      std::vector<bool> other_nulls(rows);
      arrow::StringBuilder texts;
      for (size_t r = 0; r < rows; ++r) {
        ids[r] = r;
        nulls[r] = rng() % 10 == 0;
        // For non-float types the unsigned subtraction wraps: with pool 37 and drawn 3, 3 - 18
        // wraps to 2^64 - 15, which reads as -15 once cast to signed. Floats use drawn / 4, so 3
        // gives 0.75.
        const uint64_t drawn = rng() % pool;
        // Floats as the pool's numbers, the other types as their integers.
        values[r] = rng() % 8 == 0 ? specials[rng() % specials.size()]
                    : type->id() == arrow::Type::DOUBLE ? std::bit_cast<uint64_t>(static_cast<double>(drawn) / 4)
                                                        : drawn - pool / 2;
        // The second column is null about a third of the time and holds only 0 to 4; as a double
        // those are tiny denormal bit patterns.
        other_nulls[r] = rng() % 3 == 0;
        other_values[r] = rng() % 5;
        ASSERT_TRUE(texts.Append("t").ok());
      }
      std::shared_ptr<arrow::Array> text_array;
      ASSERT_TRUE(texts.Finish(&text_array).ok());
      arrow::UInt64Builder id_builder;
      ASSERT_TRUE(id_builder.AppendValues(ids).ok());
      std::shared_ptr<arrow::Array> id_array;
      ASSERT_TRUE(id_builder.Finish(&id_array).ok());
      // A second column of the same type: the by-value codes start afresh.
      const auto batch = foreign_batch(
          {arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8()), arrow::field("n", type),
           arrow::field("m", type)},
          {id_array, text_array, number_array(type, values, nulls), number_array(type, other_values, other_nulls)});
      SCOPED_TRACE(type->ToString() + " pool " + std::to_string(pool));
      // No metadata_json or embedding field is present, so only the typed columns contribute to
      // each row's metadata.
      expect_by_column_as_whole(*batch);
      if (HasFailure()) return;
    }
  }
}

// Covers encode-time failures: a schema/column mismatch and reserved names.
TEST(MetadataCodec, EncodeErrors) {
  // A schema that does not fit the typed columns fails with Arrow's text.
  const auto batch = batch_from_docs(segment_schema({}), {col("n", ColumnType::Int)}, {doc(1, "x")});
  ASSERT_TRUE(batch.is_error());
  EXPECT_NE(batch.message().find("Invalid"), std::string::npos) << batch.message();

  // The reserved check ignores case ("TEXT", "Embedding"), but the error quotes the name as given.
  for (const char* name : {"id", "TEXT", "metadata_json", "Embedding"}) {
    const std::vector<TypedColumn> typed = {col("ok", ColumnType::Int), col(name, ColumnType::Int)};
    // The document list is empty, so the reserved name fails before any row is encoded.
    EXPECT_ERROR_TEXT(batch_from_docs(segment_schema(typed), typed, {}),
                      "typed column name `" + std::string(name) + "` is reserved");
  }
}

}  // namespace
}  // namespace quivra::storage
