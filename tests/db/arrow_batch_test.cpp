// Arrow record batches as segment documents: which column takes which role,
// the text forms of metadata cells, ids (running and explicit, with the
// refusals), embeddings of every accepted item type and their lengths,
// sliced arrays, and refused column types named in the error.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "db/arrow_batch.h"

namespace quivra::db {
namespace {

struct Column {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;  // the values as Arrow's JSON form
};

std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<Column>& columns) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  int64_t rows = 0;
  for (const Column& c : columns) {
    auto array = arrow::json::ArrayFromJSONString(c.type, c.json);
    EXPECT_TRUE(array.ok()) << c.name << ": " << array.status().ToString();
    if (!array.ok()) return nullptr;
    rows = (*array)->length();
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(*array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

std::vector<uint64_t> ids_of(const std::vector<storage::SegmentDocument>& docs) {
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

TEST(ArrowBatch, ColumnRoles) {
  // No "text": the first string column is the text and also metadata.
  auto batch = make_batch({{"n", arrow::int64(), "[1, -2]"}, {"title", arrow::utf8(), R"(["a", "b"])"}});
  ASSERT_OK_AND_ASSIGN(auto docs, record_batch_to_documents(*batch, 0));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].text, "b");
  EXPECT_EQ(docs[1].metadata, (storage::SegmentMetadata{{"n", "-2"}, {"title", "b"}}));

  // A "text" column wins over an earlier string column; "id", "embedding"
  // and "vector" are never metadata.
  batch = make_batch({{"title", arrow::utf8(), R"(["t"])"},
                      {"text", arrow::large_utf8(), R"(["body"])"},
                      {"id", arrow::uint64(), "[7]"},
                      {"embedding", arrow::list(arrow::float32()), "[[1, 2]]"},
                      {"vector", arrow::list(arrow::float32()), "[[9]]"}});
  ASSERT_OK_AND_ASSIGN(docs, record_batch_to_documents(*batch, 0));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].text, "body");
  EXPECT_EQ(docs[0].id, 7u);
  EXPECT_EQ(docs[0].metadata, (storage::SegmentMetadata{{"title", "t"}}));
  EXPECT_EQ(docs[0].embedding, (std::vector<float>{1, 2}));

  // "vector" serves when there is no "embedding"; string views (as polars
  // exports strings) serve every string role.
  batch = make_batch({{"body", arrow::utf8_view(), R"(["x"])"},
                      {"id", arrow::utf8_view(), R"(["+12"])"},
                      {"tag", arrow::utf8_view(), R"(["red"])"},
                      {"vector", arrow::list(arrow::float32()), "[[0.5]]"}});
  ASSERT_OK_AND_ASSIGN(docs, record_batch_to_documents(*batch, 10));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].text, "x");
  EXPECT_EQ(docs[0].id, 12u);
  EXPECT_EQ(docs[0].metadata, (storage::SegmentMetadata{{"body", "x"}, {"tag", "red"}}));
  EXPECT_EQ(docs[0].embedding, (std::vector<float>{0.5f}));

  // A later metadata column of the same name wins where it has a value.
  batch = make_batch({{"text", arrow::utf8(), R"(["a", "b"])"},
                      {"k", arrow::utf8(), R"(["first", "first"])"},
                      {"k", arrow::int32(), "[5, null]"}});
  ASSERT_OK_AND_ASSIGN(docs, record_batch_to_documents(*batch, 0));
  EXPECT_EQ(docs[0].metadata.at("k"), "5");
  EXPECT_EQ(docs[1].metadata.at("k"), "first");
}

TEST(ArrowBatch, MetadataTextOfEachType) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::vector<std::optional<std::string>> want;
  };
  const std::vector<Case> cases = {
      {arrow::utf8(), R"(["", "x y", null])", {"", "x y", std::nullopt}},
      {arrow::int32(), "[-5, 0, null]", {"-5", "0", std::nullopt}},
      {arrow::int64(), "[-9223372036854775808, 42, 1]", {"-9223372036854775808", "42", "1"}},
      {arrow::uint32(), "[4294967295, 0, 1]", {"4294967295", "0", "1"}},
      {arrow::uint64(), "[18446744073709551615, 0, 1]", {"18446744073709551615", "0", "1"}},
      {arrow::float64(), "[2.5, 3.0, 1e20]", {"2.5", "3", "100000000000000000000"}},
      {arrow::float64(), "[-0.0, 0.1, 1e-7]", {"-0", "0.1", "0.0000001"}},
      {arrow::float32(), "[0.1, 16777216, -1.5]", {"0.1", "16777216", "-1.5"}},
      {arrow::boolean(), "[true, false, null]", {std::nullopt, std::nullopt, std::nullopt}},
      {arrow::date32(), "[1, 2, 3]", {std::nullopt, std::nullopt, std::nullopt}},
      {arrow::int16(), "[1, 2, 3]", {std::nullopt, std::nullopt, std::nullopt}},
      {arrow::list(arrow::int32()), "[[1], [], null]", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString() + " " + c.json);
    auto batch = make_batch({{"text", arrow::utf8(), R"(["a", "b", "c"])"}, {"m", c.type, c.json}});
    ASSERT_OK_AND_ASSIGN(auto docs, record_batch_to_documents(*batch, 0));
    ASSERT_EQ(docs.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
      const auto it = docs[r].metadata.find("m");
      EXPECT_EQ(it == docs[r].metadata.end() ? std::nullopt : std::optional<std::string>(it->second), c.want[r])
          << "row " << r;
    }
  }
  // Non-finite floats have their own words.
  arrow::DoubleBuilder b;
  ASSERT_TRUE(b.AppendValues({std::nan(""), INFINITY, -INFINITY}).ok());
  std::shared_ptr<arrow::Array> floats = *b.Finish();
  for (int64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(metadata_cell_text(*floats, r), (std::vector<std::string>{"NaN", "inf", "-inf"}[r]));
  }
}

TEST(ArrowBatch, RunningAndExplicitIds) {
  // Empty texts are skipped and take no id.
  auto batch = make_batch({{"text", arrow::utf8(), R"(["a", "", "b"])"}});
  ASSERT_OK_AND_ASSIGN(auto docs, record_batch_to_documents(*batch, 5));
  EXPECT_EQ(ids_of(docs), (std::vector<uint64_t>{5, 6}));

  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::vector<uint64_t> want;  // empty: refused with `error`
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {arrow::int64(), "[10, null, 20, null]", {10, 11, 20, 21}},
      {arrow::uint64(), "[15, null, 11, null]", {15, 16, 11, 17}},
      {arrow::utf8(), R"(["+12", "7a", "", "13"])", {}, "id 13 at row 3 is given twice in the batch"},
      {arrow::utf8(), R"(["+12", "7a", "", "30"])", {12, 13, 14, 30}},
      {arrow::int64(), "[3, 11, 12, 13]", {}, "id 3 at row 0 is below the table's next id 10"},
      {arrow::int64(), "[11, 12, 12, 13]", {}, "id 12 at row 2 is given twice in the batch"},
      {arrow::int64(), "[null, 10, 12, 13]", {}, "id 10 at row 1 is given twice in the batch"},
      {arrow::int64(), "[11, -7, 12, 13]", {}, "negative id -7 at row 1"},
      {arrow::utf8(), R"(["11", "-7", "12", "13"])", {}, "negative id -7 at row 1"},
      {arrow::uint64(), "[11, 12, 4294967296, 13]", {},
       "id 4294967296 at row 2 is out of range (ids must be below 4294967296)"},
      {arrow::utf8(), R"(["11", "12", "13", "1234567890123456789012345"])", {},
       "id 1234567890123456789012345 at row 3 is out of range (ids must be below 4294967296)"},
      {arrow::float64(), "[11, 12, 13, 14]", {}, "Arrow id column `id` has unsupported type double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString() + " " + c.json);
    batch = make_batch({{"text", arrow::utf8(), R"(["a", "b", "c", "d"])"}, {"id", c.type, c.json}});
    auto result = record_batch_to_documents(*batch, 10);
    if (c.error.empty()) {
      ASSERT_OK(result.status());
      EXPECT_EQ(ids_of(*result), c.want);
    } else {
      EXPECT_ERROR_KIND(result.status(), core::StatusKind::InvalidArgument, c.error);
    }
  }
}

TEST(ArrowBatch, Embeddings) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::vector<std::optional<std::vector<float>>> want;  // empty: refused with `error`
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {arrow::list(arrow::float32()), "[[1.5, -2], null, []]", {std::vector<float>{1.5f, -2}, {}, {}}},
      {arrow::list(arrow::field("element", arrow::float32())), "[[1], [2], [3]]",
       {std::vector<float>{1}, std::vector<float>{2}, std::vector<float>{3}}},
      {arrow::large_list(arrow::float64()), "[[0.25], [1e10], null]",
       {std::vector<float>{0.25f}, std::vector<float>{1e10f}, {}}},
      {arrow::fixed_size_list(arrow::int32(), 2), "[[1, 2], null, [-3, 4]]",
       {std::vector<float>{1, 2}, {}, std::vector<float>{-3, 4}}},
      {arrow::list(arrow::int64()), "[[9007199254740993], [0], [-1]]",
       {std::vector<float>{9007199254740992.0f}, std::vector<float>{0}, std::vector<float>{-1}}},
      {arrow::list(arrow::float64()), "[[1], [1e300], [2]]", {}, "non-finite embedding value at row 1"},
      {arrow::list(arrow::float32()), "[[1], [2], [null]]", {}, "null embedding value at row 2"},
      {arrow::list(arrow::utf8()), R"([["a"], ["b"], ["c"]])", {},
       "Arrow embedding column `embedding` has unsupported type list<item: string>"},
      {arrow::float32(), "[1, 2, 3]", {}, "Arrow embedding column `embedding` has unsupported type float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString() + " " + c.json);
    auto batch = make_batch({{"text", arrow::utf8(), R"(["a", "b", "c"])"}, {"embedding", c.type, c.json}});
    auto result = record_batch_to_documents(*batch, 0);
    if (c.error.empty()) {
      ASSERT_OK(result.status());
      ASSERT_EQ(result->size(), 3u);
      for (size_t r = 0; r < 3; ++r) EXPECT_EQ((*result)[r].embedding, c.want[r]) << "row " << r;
    } else {
      EXPECT_ERROR_KIND(result.status(), core::StatusKind::InvalidArgument, c.error);
    }
  }
  // A NaN in a Float32 list refuses the batch too.
  arrow::FloatBuilder values;
  ASSERT_TRUE(values.AppendValues({1.0f, std::nanf("")}).ok());
  auto list = arrow::ListArray::FromArrays(**arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 1, 2]"),
                                           **values.Finish());
  ASSERT_TRUE(list.ok());
  auto text = *arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a", "b"])");
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("embedding", (*list)->type())}), 2,
      {text, *list});
  EXPECT_ERROR_TEXT(record_batch_to_documents(*batch, 0).status(), "non-finite embedding value at row 1");
}

// The embedding lengths read from the list lengths alone are those of the
// documents the conversion yields (rows without text skipped, a null or
// empty list counting 0), for every list type and for a sliced batch.
TEST(ArrowBatch, EmbeddingLengthsAreThoseOfTheConvertedDocuments) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::vector<size_t> want;
  };
  const std::vector<Case> cases = {
      {arrow::list(arrow::float32()), "[[1.5, -2], null, [], [1, 2, 3]]", {2, 0, 3}},
      {arrow::large_list(arrow::float64()), "[[0.25], [1, 2], null, [1, 2, 3, 4]]", {1, 0, 4}},
      {arrow::fixed_size_list(arrow::int32(), 2), "[[1, 2], [3, 4], [5, 6], null]", {2, 2, 0}},
      {arrow::list(arrow::int64()), "[[], [], [1], [2, 3]]", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString() + " " + c.json);
    // The second row has no text: it yields no document.
    auto batch = make_batch({{"text", arrow::utf8(), R"(["a", "", "c", "d"])"}, {"embedding", c.type, c.json}});
    ASSERT_OK_AND_ASSIGN(auto docs, record_batch_to_documents(*batch, 0));
    std::vector<size_t> converted;
    for (const auto& d : docs) converted.push_back(d.embedding ? d.embedding->size() : 0);
    EXPECT_EQ(converted, c.want);
    EXPECT_EQ(record_batch_embedding_lengths(*batch), c.want);
    EXPECT_EQ(record_batch_embedding_lengths(*batch->Slice(2, 2)), (std::vector<size_t>(c.want.begin() + 1, c.want.end())));
  }
  // Without an embedding column every document counts 0; a column of a type
  // the conversion refuses gives no lengths, and a null text ends them.
  EXPECT_EQ(record_batch_embedding_lengths(*make_batch({{"text", arrow::utf8(), R"(["a", "b"])"}})),
            (std::vector<size_t>{0, 0}));
  EXPECT_TRUE(record_batch_embedding_lengths(
                  *make_batch({{"text", arrow::utf8(), R"(["a"])"}, {"embedding", arrow::float32(), "[1]"}}))
                  .empty());
  EXPECT_EQ(record_batch_embedding_lengths(*make_batch(
                {{"text", arrow::utf8(), R"(["a", null, "c"])"}, {"vector", arrow::list(arrow::float32()), "[[1], [2], [3]]"}})),
            (std::vector<size_t>{1}));
}

TEST(ArrowBatch, TextColumnRefusals) {
  EXPECT_ERROR_TEXT(record_batch_to_documents(*make_batch({{"n", arrow::int64(), "[1]"}}), 0).status(),
                    "Arrow batch requires a Utf8 text column");
  EXPECT_ERROR_TEXT(
      record_batch_to_documents(*make_batch({{"text", arrow::int64(), "[1]"}, {"s", arrow::utf8(), R"(["x"])"}}), 0)
          .status(),
      "missing text at row 0: Arrow text column `text` has unsupported type int64");
  EXPECT_ERROR_TEXT(
      record_batch_to_documents(*make_batch({{"text", arrow::utf8(), R"(["a", "b", null])"}}), 0).status(),
      "missing text at row 2");
  ASSERT_OK_AND_ASSIGN(auto none, record_batch_to_documents(*make_batch({{"n", arrow::int64(), "[]"}}), 0));
  EXPECT_TRUE(none.empty());
}

TEST(ArrowBatch, SlicedArraysAreReadAtTheirOffsets) {
  auto whole = make_batch({{"text", arrow::utf8(), R"(["a", "b", "c", "d"])"},
                           {"id", arrow::int64(), "[20, 21, null, 23]"},
                           {"m", arrow::float64(), "[0.5, 1.5, 2.5, 3.5]"},
                           {"embedding", arrow::list(arrow::float32()), "[[0], [1, 1], [2, 2], [3]]"},
                           {"fixed", arrow::fixed_size_list(arrow::int64(), 1), "[[0], [1], [2], [3]]"}});
  auto slice = whole->Slice(1, 2);
  ASSERT_OK_AND_ASSIGN(auto docs, record_batch_to_documents(*slice, 10));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(ids_of(docs), (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(docs[0].text, "b");
  EXPECT_EQ(docs[1].text, "c");
  EXPECT_EQ(docs[1].metadata.at("m"), "2.5");
  EXPECT_EQ(docs[1].embedding, (std::vector<float>{2, 2}));
  EXPECT_EQ(string_cell(*slice->column(0), 1), std::optional<std::string_view>("c"));
}

// The values a batch would hand the writer under a declared column are
// checked in place: typed Arrow cells by their metadata text, nulls and rows
// without text passed over, a later column of the same name replacing an
// earlier one where it has a value.
TEST(ArrowBatch, FirstRefusedTypedValue) {
  const storage::TypedValueCheck check(
      {storage::TypedColumn{"n", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}},
       storage::TypedColumn{"f", core::ColumnTypeSpec{core::ColumnType::Float, std::nullopt}}});
  struct Case {
    std::vector<Column> columns;
    std::optional<std::pair<size_t, std::string>> refused;  // row, value
  };
  const std::vector<Case> cases = {
      {{{"text", arrow::utf8(), R"(["a", "b"])"}, {"n", arrow::int64(), "[1, null]"}}, std::nullopt},
      {{{"text", arrow::utf8(), R"(["a", "b"])"}, {"N", arrow::float64(), "[3.0, 2.5]"}},
       std::pair<size_t, std::string>{1, "2.5"}},
      {{{"text", arrow::utf8(), R"(["a", "b"])"}, {"f", arrow::int32(), "[1, -2]"}}, std::nullopt},
      {{{"text", arrow::utf8(), R"(["a", "b", "c"])"}, {"n", arrow::utf8(), R"(["7", null, " x"])"}},
       std::pair<size_t, std::string>{2, " x"}},
      // A row without text is no document.
      {{{"text", arrow::utf8(), R"(["", "b"])"}, {"n", arrow::utf8(), R"(["x", "8"])"}}, std::nullopt},
      // The later "n" has a value in row 0 only.
      {{{"text", arrow::utf8(), R"(["a", "b"])"},
        {"n", arrow::utf8(), R"(["x", "y"])"},
        {"n", arrow::int64(), "[5, null]"}},
       std::pair<size_t, std::string>{1, "y"}},
      // "N" and "n" both name column n: refused where both have a value,
      // with the value of the first in byte order.
      {{{"text", arrow::utf8(), R"(["a", "b"])"},
        {"n", arrow::utf8(), R"(["1", "2"])"},
        {"N", arrow::int64(), "[null, 3]"}},
       std::pair<size_t, std::string>{1, "3"}},
      // Types that give no metadata entry, and names that are no metadata.
      {{{"text", arrow::utf8(), R"(["a"])"}, {"n", arrow::boolean(), "[true]"}, {"id", arrow::utf8(), R"(["z"])"}},
       std::nullopt},
      // A batch the conversion refuses.
      {{{"text", arrow::utf8(), R"([null])"}, {"n", arrow::utf8(), R"(["x"])"}}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto batch = make_batch(cases[i].columns);
    ASSERT_NE(batch, nullptr);
    const auto got = first_refused_typed_value(*batch, check);
    ASSERT_EQ(got.has_value(), cases[i].refused.has_value());
    if (got) {
      EXPECT_EQ(got->row, cases[i].refused->first);
      EXPECT_EQ(got->value, cases[i].refused->second);
    }
    // The documents the batch converts to agree.
    auto docs = record_batch_to_documents(*batch, 0);
    if (docs.is_ok()) {
      std::optional<storage::RefusedTypedValue> by_documents;
      for (size_t d = 0; d < docs->size() && !by_documents; ++d) {
        by_documents = check.first_refused(d, (*docs)[d].metadata);
      }
      ASSERT_EQ(by_documents.has_value(), got.has_value());
      if (got) {
        EXPECT_EQ(by_documents->value, got->value);
        EXPECT_EQ(by_documents->keys, got->keys);
      }
    }
  }
  EXPECT_FALSE(first_refused_typed_value(*make_batch({{"text", arrow::utf8(), R"(["a"])"},
                                                       {"n", arrow::utf8(), R"(["x"])"}}),
                                         storage::TypedValueCheck())
                   .has_value());
}

}  // namespace
}  // namespace quivra::db
