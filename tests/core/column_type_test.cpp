/*
 * Tests for column types and typed values. They map SQL type names and user-written type specs to
 * ColumnType and an optional vector dimension, and round-trip the stored string form. They parse
 * booleans, dates and timestamps into numbers, compare raw text values by column type, and insert
 * into and look up the table catalog. The cases pin down whitespace, case, rollover of
 * out-of-range dates and where each parser refuses input.
 */
#include "common/test_util.h"
#include "core/column_type.h"
#include "core/schema.h"
#include "core/typed_compare.h"

namespace quivra::core {
namespace {

using T = ColumnType;
// Stands for both an absent vector dimension and a failed parse in the expected values.
constexpr auto kNone = std::nullopt;

TEST(ColumnType, SqlNames) {
  struct Case {
    const char* text;
    ColumnType type;
  };
  // Both functions trim spaces, including U+00A0 and U+3000, ignore case and ignore parenthesized
  // arguments. Unknown names and the empty string fall back to Text, DECIMAL and numeric map to
  // Float, and "date ( x" is still Date.
  for (const Case& c : {Case{"  bigint  ", T::Int}, Case{"Double Precision", T::Text}, Case{"", T::Text},
                        Case{"VARCHAR(255)", T::Text}, Case{"TEXT", T::Text}, Case{"STRING", T::Text},
                        Case{"DECIMAL(10,2)", T::Float}, Case{"VECTOR(8)", T::Vector}, Case{"numeric", T::Float},
                        Case{"tinyint", T::Int}, Case{"Boolean", T::Bool}, Case{"datetime", T::Timestamp},
                        Case{"jsonb", T::Json}, Case{"uuid", T::Uuid}, Case{"date ( x", T::Date},
                        Case{"\u00a0int\u3000", T::Int}}) {
    EXPECT_EQ(column_type_from_sql_name(c.text), c.type) << c.text;
    EXPECT_EQ(parse_sql_column_type(c.text), c.type) << c.text;
  }
}

TEST(ColumnType, UserWrittenSpecs) {
  struct Case {
    const char* text;
    ColumnTypeSpec spec;
  };
  for (const Case& c : {
           // The dimension may sit in brackets or parentheses, even mismatched ones, with spaces
           // and a plus sign. An empty, negative or missing dimension, or one above 4294967295,
           // leaves a vector with no dimension. "VECTO" falls to Text.
           Case{"vector[384]", {T::Vector, 384}},       Case{"VECTOR (384)", {T::Vector, 384}},
           Case{"Vector[384)", {T::Vector, 384}},       Case{"VECTOR[]", {T::Vector, kNone}},
           Case{"VECTOR[-1]", {T::Vector, kNone}},      Case{"VECTOR[4294967296]", {T::Vector, kNone}},
           Case{"VECTOR384", {T::Vector, kNone}},       Case{"vectorize", {T::Vector, kNone}},
           Case{"VECTOR[ +12 ]", {T::Vector, 12}},      Case{"VECTOR[4294967295]", {T::Vector, 4294967295u}},
           Case{"VECTOR", {T::Vector, kNone}},          Case{"VECTOR(", {T::Vector, kNone}},
           Case{" float ", {T::Float, kNone}},          Case{"VECTO", {T::Text, kNone}},
       }) {
    EXPECT_EQ(parse_column_type_spec(c.text), c.spec) << c.text;
  }
}

TEST(ColumnType, StorageAndDisplayForms) {
  const ColumnTypeSpec v3{T::Vector, 3};
  const ColumnTypeSpec v{T::Vector, kNone};
  const ColumnTypeSpec ts{T::Timestamp, kNone};
  // The storage form puts the dimension after a colon, while the SQL form uses parentheses.
  EXPECT_EQ(format_column_type_storage(v3), "vector:3");
  EXPECT_EQ(format_column_type_storage(v), "vector");
  EXPECT_EQ(format_column_type_storage(ts), "timestamp");
  EXPECT_EQ(format_column_type_sql(v3), "vector(3)");
  EXPECT_EQ(format_column_type_sql(v), "vector");
  // Each type cast from 0 to 8, without a dimension, must survive a trip through its storage
  // string.
  for (uint8_t i = 0; i <= 8; ++i) {
    const ColumnTypeSpec spec{static_cast<ColumnType>(i), kNone};
    EXPECT_EQ(parse_stored_column_type(format_column_type_storage(spec)), spec);
  }
  EXPECT_EQ(parse_stored_column_type(format_column_type_storage(v3)), v3);

  struct Case {
    const char* text;
    ColumnTypeSpec spec;
  };
  // Stored text is stricter about the colon form. Only lower-case "vector:" followed directly by
  // an optionally signed number that fits gives a dimension, so "vector: 7", "VECTOR:8" and
  // 99999999999 lose it. The bracket form "VECTOR[5]" is still read, and unknown text is Text.
  for (const Case& c : {Case{" vector:+7 ", {T::Vector, 7}}, Case{"vector:", {T::Vector, kNone}},
                        Case{"vector:-", {T::Vector, kNone}}, Case{"vector: 7", {T::Vector, kNone}},
                        Case{"vector:99999999999", {T::Vector, kNone}}, Case{"VECTOR:8", {T::Vector, kNone}},
                        Case{"FLOAT", {T::Float, kNone}}, Case{"VECTOR[5]", {T::Vector, 5}},
                        Case{"whatever", {T::Text, kNone}}}) {
    EXPECT_EQ(parse_stored_column_type(c.text), c.spec) << c.text;
  }
}

TEST(ColumnType, EnumNames) {
  // Type names are matched case-sensitively in lower case, while kind and mode names are
  // capitalized.
  EXPECT_EQ(column_type_name(T::Float), "float");
  EXPECT_EQ(column_type_from_name("timestamp"), T::Timestamp);
  EXPECT_EQ(column_type_from_name("Timestamp"), kNone);
  EXPECT_EQ(column_kind_name(ColumnKind::Graph), "Graph");
  EXPECT_EQ(column_kind_from_name("Uuid"), ColumnKind::Uuid);
  EXPECT_EQ(index_mode_name(IndexMode::Hybrid), "Hybrid");
  EXPECT_EQ(index_mode_from_name("vector"), kNone);
}

TEST(TypedValues, Bool) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // Accepts yes, y, t, 1 and true or no, n, f, 0 and false in any case, after trimming spaces,
  // tabs and U+00A0. "off", "2", the empty string and trailing punctuation give no value.
  const Case cases[] = {
      {"YES", true},         {" YES ", true},    {" t ", true},         {"y", true},
      {"1", true},           {"True", true},     {"0", false},          {"No", false},
      {"N", false},          {"F", false},       {"\u00a0false\t", false}, {"off", std::nullopt},
      {"", std::nullopt},    {"yes!", std::nullopt}, {"2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_typed_bool(c.text), c.want) << c.text;
}

TEST(TypedValues, DaysFromCivil) {
  // Counts days from 1970-01-01, where 2024-01-15 is day 19737. Months and days out of range roll
  // over: month 13 of 2024 is January 2025, month 0 is the December before, and 2023-02-31 is
  // March 3. Year 0 is a leap year, so its 31 December is 60 days before day -719469.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2024, 1, 15), 19737);
  EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
  EXPECT_EQ(days_from_civil(2024, 0, 1), days_from_civil(2023, 12, 1));
  EXPECT_EQ(days_from_civil(2024, -1, 1), days_from_civil(2023, 11, 1));
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719469 - 60);
  // Extreme inputs stay defined (no overflow in 64 bits).
  EXPECT_GT(days_from_civil(INT32_MAX, INT32_MAX, INT32_MAX), 0);
  EXPECT_LT(days_from_civil(INT32_MIN, INT32_MIN, INT32_MIN), 0);
}


TEST(TypedValues, Dates) {
  struct Case {
    const char* text;
    std::optional<int64_t> days;
  };
  // Either '-' or '/' separates the parts, but they cannot be mixed. Month and day need two
  // digits, and day 00 or 32 and month 13 are refused. February 31 rolls over: 2023-02-31 is
  // 19419, the same as March 3. Signed years parse, and text from 'T' onward is ignored.
  for (const Case& c : {Case{"1970-01-01", 0}, Case{"1970/01/02", 1}, Case{"1969-12-31", -1},
                        Case{"2024-01-15T10:00", 19737}, Case{"2024-01/15", kNone}, Case{"2024-13-01", kNone},
                        Case{"2000-03-01", 11017}, Case{"2000-02-29", 11016}, Case{"2023-02-31", 19419},
                        Case{"0000-01-01", -719528}, Case{"+999-01-01", -354650}, Case{"-999-01-01", -1084405},
                        Case{"1970-1-01", kNone}, Case{"1970-01-00", kNone}, Case{"1970-01-32", kNone},
                        Case{"197a-01-01", kNone}, Case{"1970-01-0", kNone}, Case{"  1970-01-01  ", 0}}) {
    EXPECT_EQ(parse_typed_date_days(c.text), c.days) << c.text;
  }
}

TEST(TypedValues, Timestamps) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  // A bare date means midnight, and 'T' or a space starts the time. Hours run 00 to 23, minutes 00
  // to 59 and seconds up to 60. Fractions are cut to milliseconds, so .123456 gives 123. One or
  // more trailing Z are accepted, but numeric offsets are refused. Text after a third colon is
  // ignored, so 01:02:03:99 gives 3723000 = 3600000 + 120000 + 3000.
  for (const Case& c : {Case{"1970-01-01T00:00:01.5Z", 1500}, Case{"1970-01-01 00:01", 60000},
                        Case{"1970-01-01T24:00", kNone}, Case{"1970-01-01T10", kNone},
                        Case{"1970-01-01T00:00:60", 60000}, Case{"1970-01-01", 0}, Case{"1970-01-02ZZ", 86400000},
                        Case{"1970-01-01T00:00:00.123456", 123}, Case{"1970-01-01T00:00:00.1x", kNone},
                        Case{"1970-01-01T01:02:03:99", 3723000}, Case{"1970-01-01T10:00:00+02:00", kNone},
                        Case{"1970-01-01X10:00", kNone}, Case{"1970-01-01T+:00", kNone},
                        Case{"1970-01-01T-1:00", kNone}, Case{"1970-01-01T00:60", kNone},
                        Case{"1970-01-01T00:00:61", kNone}, Case{"1970-01-01T00:00:.5", kNone},
                        Case{"1969-12-31T23:59:59.999", -1}, Case{"1970-01-01T00:00:00.", 0}}) {
    EXPECT_EQ(parse_typed_timestamp_ms(c.text), c.ms) << c.text;
  }
}

TEST(TypedValues, Compare) {
  using O = std::partial_ordering;
  struct Case {
    ColumnType type;
    const char* a;
    const char* b;
    O order;
  };
  for (const Case& c : {
           // Numeric types compare by value, and Int refuses "1.0". Text compares bytes, so "10" <
           // "9" and 0xC3 sorts after 'z'. Json, Uuid and Vector compare their text untrimmed.
           // Unparsable values are unordered, except that a valid Timestamp sorts before garbage.
           Case{T::Int, "9", "10", O::less},           Case{T::Text, "10", "9", O::less},
           Case{T::Int, " +5 ", "5", O::equivalent},   Case{T::Int, "1.0", "2", O::unordered},
           Case{T::Float, "nan", "1", O::unordered},   Case{T::Float, "1e3", "999.5", O::greater},
           Case{T::Float, "-inf", "-1e308", O::less},  Case{T::Float, "x", "1", O::unordered},
           Case{T::Timestamp, "2024-01-01", "garbage", O::less},
           Case{T::Timestamp, "2024-01-01T00:00", "2024-01-01", O::equivalent},
           Case{T::Bool, "maybe", "true", O::unordered}, Case{T::Bool, "no", "yes", O::less},
           Case{T::Date, "2024-01-02", "2024/01/01", O::greater}, Case{T::Date, "x", "2024-01-01", O::unordered},
           Case{T::Json, "b", "ab", O::greater},       Case{T::Uuid, "a", "a ", O::less},
           Case{T::Text, "\xc3\xa9", "z", O::greater}, Case{T::Vector, " a", "a", O::less},
       }) {
    EXPECT_EQ(compare_typed_values(c.type, c.a, c.b), c.order)
        << column_type_name(c.type) << " '" << c.a << "' '" << c.b << "'";
  }
}

TEST(TableCatalog, InsertFindIterate) {
  // The catalog is keyed by table name, and a second insert under the same name replaces the first
  // manifest. Lookups are case-sensitive. Iteration order is not relied on, so the names are
  // sorted before they are compared.
  TableCatalog catalog = init_table_catalog();
  EXPECT_TRUE(iter_catalog_tables(catalog).empty());
  TableManifest first;
  first.name = "docs";
  first.vector_dim = 4;
  TableManifest second;
  second.name = "docs";
  second.index_mode = IndexMode::Hybrid;
  second.segments = {1, 2};
  insert_catalog_table(catalog, first);
  insert_catalog_table(catalog, second);
  EXPECT_EQ(catalog.size(), 1u);
  const TableManifest* found = find_catalog_table(catalog, "docs");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, second);
  EXPECT_EQ(find_catalog_table(catalog, "Docs"), nullptr);

  for (const char* name : {"a", "b", "c"}) {
    TableManifest m;
    m.name = name;
    insert_catalog_table(catalog, m);
  }
  std::vector<std::string> seen;
  for (const auto& [key, manifest] : iter_catalog_tables(catalog)) {
    EXPECT_EQ(key, manifest.name);
    seen.push_back(key);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "docs"}));
}

}  // namespace
}  // namespace quivra::core
