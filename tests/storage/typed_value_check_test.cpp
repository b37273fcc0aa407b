// The check an add runs before anything is written: a metadata value under a
// typed column's name is kept exactly when the segment writer stores it
// whole, for every column type.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "storage/metadata_codec.h"
#include "storage/metadata_values.h"
#include "storage/segment_schema.h"

namespace quivra::storage {
namespace {

using core::ColumnType;

TypedColumn col(std::string name, ColumnType type) {
  return TypedColumn{std::move(name), core::ColumnTypeSpec{type, std::nullopt}};
}

// The document's value under `name` as the writer stores it and the reader
// gives it back; none when the writer stored a null.
std::optional<std::string> written(ColumnType type, const std::string& text) {
  const std::vector<TypedColumn> typed = {col("c", type)};
  const std::vector<SegmentDocument> docs = {SegmentDocument{1, "t", {{"c", text}}, std::nullopt}};
  auto batch = batch_from_docs(segment_schema(typed), typed, docs);
  EXPECT_TRUE(batch.is_ok()) << batch.message();
  if (!batch.is_ok()) return std::nullopt;
  auto back = docs_from_batch(**batch, {});
  EXPECT_TRUE(back.is_ok()) << back.message();
  if (!back.is_ok()) return std::nullopt;
  const auto it = (*back)[0].metadata.find("c");
  if (it == (*back)[0].metadata.end()) return std::nullopt;
  return it->second;
}

TEST(TypedValueCheck, KeepsWhatTheWriterStoresForEveryType) {
  struct Case {
    ColumnType type;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {ColumnType::Int, "5", true},
      {ColumnType::Int, " -12 ", true},
      {ColumnType::Int, "abc", false},
      {ColumnType::Int, "12.5", false},
      {ColumnType::Int, "", false},
      {ColumnType::Int, "9223372036854775808", false},
      {ColumnType::Float, "12.5", true},
      {ColumnType::Float, "-1e3", true},
      {ColumnType::Float, "nan", true},
      {ColumnType::Float, "1,5", false},
      {ColumnType::Float, "", false},
      {ColumnType::Bool, " YES ", true},
      {ColumnType::Bool, "0", true},
      {ColumnType::Bool, "off", false},
      {ColumnType::Bool, "", false},
      {ColumnType::Date, "2024-02-29", true},
      {ColumnType::Date, "2024/02/30 and more", true},
      {ColumnType::Date, "2024-13-01", false},
      {ColumnType::Date, "2024.02.29", false},
      {ColumnType::Date, "", false},
      {ColumnType::Timestamp, "2024-01-15T10:20:30.5Z", true},
      {ColumnType::Timestamp, "2024-01-15", true},
      {ColumnType::Timestamp, "2024-01-15T10", false},
      {ColumnType::Timestamp, "2024-01-15T10:00:00+02:00", false},
      {ColumnType::Timestamp, "yesterday", false},
      {ColumnType::Vector, "[0.5, 1]", true},
      {ColumnType::Vector, "0.5, 1", true},
      {ColumnType::Vector, "[]", true},
      {ColumnType::Vector, "1,x,3", false},
      {ColumnType::Vector, "[1, 2", false},
      {ColumnType::Vector, "[\"a\"]", false},
      {ColumnType::Vector, "abc", false},
      {ColumnType::Vector, "", false},
      {ColumnType::Json, "{not json", true},
      {ColumnType::Json, "", true},
      {ColumnType::Uuid, "not-a-uuid", true},
      {ColumnType::Text, " anything ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::column_type_name(c.type)) + " `" + c.text + "`");
    EXPECT_EQ(typed_value_is_kept(c.type, c.text), c.kept);
    const std::optional<std::string> back = written(c.type, c.text);
    switch (c.type) {
      case ColumnType::Vector: {
        // Never null: a kept text reads back with every number it holds.
        const VectorValue parsed = read_vector_value(c.text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, render_vector_value(parsed.values.data(), parsed.values.size()));
        break;
      }
      case ColumnType::Text:
      case ColumnType::Json:
      case ColumnType::Uuid:
        EXPECT_EQ(back, std::optional<std::string>(c.text));
        break;
      default:
        // Kept exactly when the writer stores a value, not a null.
        EXPECT_EQ(back.has_value(), c.kept);
        break;
    }
  }
}

// Random texts near the grammars: the check and the writer agree on every
// one, for every type with a null.
TEST(TypedValueCheck, AgreesWithTheWriterOnRandomTexts) {
  const std::string alphabet = "0123456789+-.:/ eETZtruefalsyno,x";
  std::mt19937 rng(54);
  std::vector<TypedColumn> typed;
  const ColumnType types[] = {ColumnType::Int, ColumnType::Float, ColumnType::Bool, ColumnType::Date,
                              ColumnType::Timestamp};
  for (ColumnType t : types) typed.push_back(col(std::string(core::column_type_name(t)), t));
  std::vector<SegmentDocument> docs;
  const std::vector<std::string> seeds = {"2024-01-15T10:20:30.5", "12.5e3", "-42", "true", "1970/01/01"};
  for (uint64_t id = 0; id < 4000; ++id) {
    std::string text = seeds[id % seeds.size()];
    const size_t edits = rng() % 4;
    for (size_t e = 0; e < edits && !text.empty(); ++e) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    if (rng() % 5 == 0) text.resize(rng() % (text.size() + 1));
    SegmentMetadata metadata;
    for (const TypedColumn& c : typed) metadata[c.name] = text;
    docs.push_back(SegmentDocument{id, "t", std::move(metadata), std::nullopt});
  }
  ASSERT_OK_AND_ASSIGN(auto batch, batch_from_docs(segment_schema(typed), typed, docs));
  size_t kept = 0;
  size_t refused = 0;
  for (const TypedColumn& c : typed) {
    const arrow::Array& column = *batch->GetColumnByName(c.name);
    for (size_t row = 0; row < docs.size(); ++row) {
      const std::string& text = docs[row].metadata.at(c.name);
      const bool is_kept = typed_value_is_kept(c.type.column_type, text);
      EXPECT_EQ(is_kept, !column.IsNull(static_cast<int64_t>(row))) << c.name << " `" << text << "`";
      ++(is_kept ? kept : refused);
    }
  }
  // Both answers occur often.
  EXPECT_GT(kept, 1000u);
  EXPECT_GT(refused, 1000u);
}

TEST(TypedValueCheck, NamesAndFirstRefusedValue) {
  const TypedValueCheck check({col("N", ColumnType::Int), col("when", ColumnType::Date), col("n", ColumnType::Float)});
  EXPECT_FALSE(check.empty());
  EXPECT_TRUE(TypedValueCheck().empty());
  EXPECT_TRUE(TypedValueCheck(std::vector<TypedColumn>{}).empty());
  // Names compare ignoring ASCII case; the first declaration of a name wins,
  // as when the writer normalizes the list.
  ASSERT_NE(check.column_of("n"), nullptr);
  EXPECT_EQ(*check.column_of("n"), col("n", ColumnType::Int));
  EXPECT_EQ(check.column_of("WHEN"), check.column_of("when"));
  EXPECT_EQ(check.column_of("whe"), nullptr);
  EXPECT_EQ(check.column_of("whenever"), nullptr);
  EXPECT_EQ(check.column_of("other"), nullptr);
  EXPECT_EQ(check.column_of(""), nullptr);

  const std::vector<SegmentMetadata> rows = {
      {{"n", "1"}, {"other", "x"}},
      {{"N", " 2 "}, {"when", "2024-01-01"}},
      {{"n", "3"}, {"untyped", "not a date"}},
      {{"When", "soon"}, {"n", "4.5"}},
      {{"n", "also bad"}},
      {{"n", "4.5"}},
  };
  const auto expect_first = [&](const std::optional<RefusedTypedValue>& got, size_t row, const std::string& name,
                                const std::string& value) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->row, row);
    EXPECT_EQ(got->column.name, name);
    EXPECT_EQ(got->value, value);
  };
  // Row 3: "When" comes before "n" in map order.
  expect_first(check.first_refused(3, rows[3]), 3, "when", "soon");
  EXPECT_FALSE(check.first_refused(1, rows[1]).has_value());
  std::vector<SegmentDocument> docs;
  for (size_t r = 0; r < rows.size(); ++r) docs.push_back(SegmentDocument{r, "t", rows[r], std::nullopt});
  expect_first(check.first_refused(docs), 3, "when", "soon");
  // By column: the same first value, each distinct text parsed once.
  expect_first(check.first_refused(MetadataBatch::from_rows(rows)), 3, "when", "soon");
  const std::vector<SegmentMetadata> good(rows.begin(), rows.begin() + 3);
  EXPECT_FALSE(check.first_refused(MetadataBatch::from_rows(good)).has_value());
  EXPECT_FALSE(check.first_refused(std::span(docs).first(3)).has_value());
  EXPECT_FALSE(TypedValueCheck().first_refused(MetadataBatch::from_rows(rows)).has_value());
}

// A vector column declared with a dimension takes the values that hold
// exactly that many numbers; without a dimension any count is taken. The
// row and map forms of the check agree.
TEST(TypedValueCheck, DeclaredVectorDimensionIsTheCountOfNumbers) {
  struct Case {
    std::optional<uint32_t> dim;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {2, "1,2", true},        {2, "[0.5, 1]", true},  {2, " [3,4] ", true}, {2, "1,2,3", false},
      {2, "[1, 2, 3]", false}, {2, "1", false},        {2, "[]", false},     {2, "1,x", false},
      {3, "1,2,3", true},      {std::nullopt, "1,2,3", true}, {std::nullopt, "[]", true},
      {std::nullopt, "1,x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " for dimension " + (c.dim ? std::to_string(*c.dim) : std::string("none")));
    const core::ColumnTypeSpec spec{ColumnType::Vector, c.dim};
    EXPECT_EQ(typed_value_is_accepted(spec, c.text), c.accepted);
    // Every value the writer stores whole is accepted for a column without
    // a dimension.
    if (!c.dim) {
      EXPECT_EQ(typed_value_is_accepted(spec, c.text), typed_value_is_kept(ColumnType::Vector, c.text));
    }
    const TypedValueCheck check({TypedColumn{"loc", spec}});
    // A first row of the column's own dimension, then the case's value.
    std::string fits = "0";
    for (uint32_t i = 1; i < c.dim.value_or(1); ++i) fits += ",0";
    const std::vector<SegmentMetadata> rows = {{{"loc", fits}}, {{"Loc", c.text}}};
    std::vector<SegmentDocument> docs;
    for (size_t r = 0; r < rows.size(); ++r) docs.push_back(SegmentDocument{r, "t", rows[r], std::nullopt});
    for (const std::optional<RefusedTypedValue>& got :
         {check.first_refused(docs), check.first_refused(MetadataBatch::from_rows(rows))}) {
      EXPECT_EQ(got.has_value(), !c.accepted);
      if (got) {
        EXPECT_EQ(got->row, 1u);
        EXPECT_EQ(got->value, c.text);
        EXPECT_EQ(got->column.type, spec);
      }
    }
  }
}

// Two keys of one document that name one typed column: the writer stores
// the later in byte order alone, so the check refuses the document, naming
// both keys, whether or not their values parse.
TEST(TypedValueCheck, TwoKeysNamingOneColumnAreRefused) {
  const TypedValueCheck check({col("n", ColumnType::Int), col("b", ColumnType::Bool)});
  // The writer drops one of the two values: what the check guards against.
  {
    const std::vector<TypedColumn> typed = {col("n", ColumnType::Int)};
    const std::vector<SegmentDocument> docs = {SegmentDocument{1, "t", {{"N", "5"}, {"n", "6"}}, std::nullopt}};
    ASSERT_OK_AND_ASSIGN(auto batch, batch_from_docs(segment_schema(typed), typed, docs));
    ASSERT_OK_AND_ASSIGN(auto back, docs_from_batch(*batch, {}));
    EXPECT_EQ(back[0].metadata, (SegmentMetadata{{"n", "6"}}));
  }
  struct Case {
    std::vector<SegmentMetadata> rows;
    size_t row;
    std::string value;
    std::vector<std::string> keys;  // empty: a value that does not parse
  };
  const Case cases[] = {
      {{{{"n", "1"}}, {{"N", "5"}, {"n", "6"}}}, 1, "5", {"N", "n"}},
      {{{{"B", "yes"}, {"n", "2"}, {"b", "no"}}}, 0, "yes", {"B", "b"}},
      // The first problem in key order: "N" does not parse before "n" repeats it.
      {{{{"N", "x"}, {"n", "6"}}}, 0, "x", {}},
      {{{{"N", "5"}, {"n", "x"}}}, 0, "5", {"N", "n"}},
      // An earlier row's value that does not parse comes first.
      {{{{"b", "maybe"}}, {{"N", "5"}, {"n", "6"}}}, 0, "maybe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<SegmentDocument> docs;
    for (size_t r = 0; r < c.rows.size(); ++r) docs.push_back(SegmentDocument{r, "t", c.rows[r], std::nullopt});
    for (const std::optional<RefusedTypedValue>& got :
         {check.first_refused(docs), check.first_refused(MetadataBatch::from_rows(c.rows))}) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->row, c.row);
      EXPECT_EQ(got->value, c.value);
      EXPECT_EQ(got->keys, c.keys);
    }
  }
}

// The batch form finds the row the map form finds, over random rows.
TEST(TypedValueCheck, BatchByColumnFindsWhatTheMapsFind) {
  const TypedValueCheck check({col("a", ColumnType::Int), col("b", ColumnType::Bool)});
  const std::string values[] = {"1", "2", "yes", "no", "x", ""};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<SegmentMetadata> rows(1 + rng() % 12);
    for (SegmentMetadata& row : rows) {
      for (const char* key : {"a", "B", "b", "c"}) {
        if (rng() % 3 != 0) row[key] = values[rng() % std::size(values)];
      }
    }
    std::optional<RefusedTypedValue> by_maps;
    for (size_t r = 0; r < rows.size() && !by_maps; ++r) by_maps = check.first_refused(r, rows[r]);
    const std::optional<RefusedTypedValue> by_column = check.first_refused(MetadataBatch::from_rows(rows));
    ASSERT_EQ(by_column.has_value(), by_maps.has_value()) << round;
    if (by_maps) {
      EXPECT_EQ(by_column->row, by_maps->row);
      EXPECT_EQ(by_column->column, by_maps->column);
      EXPECT_EQ(by_column->value, by_maps->value);
      EXPECT_EQ(by_column->keys, by_maps->keys);
    }
  }
}

}  // namespace
}  // namespace quivra::storage
