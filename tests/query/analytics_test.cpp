// Analytics SELECT: aggregate names and checks, grouping with keys kept as
// parts, HAVING, ordering and paging, the trivial count, the WHERE row, and
// the retrieval candidates, over a fake table.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/number_text.h"
#include "query/analytics.h"
#include "query/query_test_util.h"
#include "sql/sql_test_util.h"

namespace quivra::query {
namespace {

using sql::SelectStatement;
using testing::parse_select_sql;

// The value the fake source reports from now_ms and the tests pass to make_analytics_context.
constexpr int64_t kNow = 1'700'000'000'000;

// A table held as (id, metadata) rows, scanned as the table store scans its
// in-memory documents.
class FakeAnalyticsSource : public AnalyticsSource {
 public:
  // An ordered map, so scan_rows passes rows in ascending id order.
  std::map<uint64_t, MetadataMap> rows;
  // Ids left in rows but treated as deleted by row_count, scan_rows and scan_candidate_rows.
  core::IdSet deleted;
  ColumnTypeMap types;
  std::vector<uint64_t> retrieved;                // what retrieve_ids answers
  // When set, retrieve_ids fails with this message instead of answering.
  std::optional<std::string> retrieval_error;
  std::vector<SelectStatement> retrievals;        // what it was asked
  // Counts of calls to scan_rows and scan_candidate_rows, so tests can check which path a
  // statement took.
  int scans = 0;
  int candidate_scans = 0;

  // Records each statement it was asked, then answers the same fixed ids whatever that statement
  // says.
  core::Result<std::vector<uint64_t>> retrieve_ids(const SelectStatement& retrieval) override {
    retrievals.push_back(retrieval);
    if (retrieval_error) return core::Error(*retrieval_error);
    return retrieved;
  }
  ColumnTypeMap column_types() override { return types; }
  // Counts rows not in the deleted set; city_table gives 7 of its 8 rows.
  core::Result<uint64_t> row_count() override {
    uint64_t n = 0;
    for (const auto& [id, m] : rows) n += deleted.count(id) == 0 ? 1 : 0;
    return n;
  }
  // Deleted rows are still passed; excluded makes the fold skip them.
  core::Status scan_rows(AnalyticsRowContext& context) override {
    ++scans;
    context.excluded = &deleted;
    for (const auto& [id, metadata] : rows) accumulate_analytics_row(context, id, metadata);
    return core::OkStatus();
  }
  // Drops ids the table lacks and deleted ids itself, but passes a repeated id through each time
  // it appears.
  core::Status scan_candidate_rows(std::span<const uint64_t> ids, AnalyticsRowContext& context) override {
    ++candidate_scans;
    for (uint64_t id : ids) {
      const auto it = rows.find(id);
      if (it != rows.end() && deleted.count(id) == 0) accumulate_analytics_row(context, id, it->second);
    }
    return core::OkStatus();
  }
  int64_t now_ms() override { return kNow; }
};

// Eight rows with row 8 deleted, year declared Int, a row without city, the pairs "a|b"/"c" and
// "a"/"b|c" that join to the same text, prices "12 " and "12abc", and a metadata "id" of 700 on
// row 7.
FakeAnalyticsSource city_table() {
  FakeAnalyticsSource s;
  s.rows[1] = {{"city", "Paris"}, {"year", "2024"}, {"price", "10"}};
  s.rows[2] = {{"city", "Paris"}, {"year", "2024"}, {"price", "12 "}};
  s.rows[3] = {{"city", "Paris"}, {"year", "2023"}, {"price", "12abc"}};
  s.rows[4] = {{"city", "Lyon"}, {"year", "2024"}, {"price", "5"}};
  s.rows[5] = {{"year", "2023"}, {"price", "1.5"}, {"text", "five"}};
  s.rows[6] = {{"city", "a|b"}, {"year", "c"}, {"price", "2"}};
  s.rows[7] = {{"city", "a"}, {"year", "b|c"}, {"price", "4"}, {"id", "700"}};
  s.rows[8] = {{"city", "Paris"}, {"year", "2024"}, {"price", "100"}};
  s.deleted = {8};
  s.types["year"] = core::ColumnType::Int;
  return s;
}

// NaN prints as "NaN" and other values through format_f64_json, which the expected texts show as
// "7.0" for 7.
std::string number(double v) { return std::isnan(v) ? "NaN" : core::format_f64_json(v); }

// "cols=[..]" then per row "key{parts}:values", or "error: ...".
std::string describe_table(const core::Result<AnalyticsTable>& result) {
  // An error prints as "error: " with its message; otherwise it prints "groups -> values" then " |
  // key:values" per row. A key with two or more parts also prints each part in braces, as
  // "a|b|c{a}{b|c}:1.0".
  if (result.is_error()) return "error: " + result.message();
  const AnalyticsTable& t = *result;
  // Every table must carry one key and one set of key parts per row.
  EXPECT_EQ(t.keys.size(), t.rows.size());
  EXPECT_EQ(t.key_parts.size(), t.rows.size());
  std::string out = sql::testing::list(t.group_by, [](const std::string& s) { return s; }, ",") + " -> " +
                    sql::testing::list(t.value_columns, [](const std::string& s) { return s; }, ",");
  for (size_t i = 0; i < t.keys.size(); ++i) {
    out += " | " + t.keys[i];
    if (t.key_parts[i].size() > 1) {
      out += "{" + sql::testing::list(t.key_parts[i], [](const std::string& s) { return s; }, "}{") + "}";
    }
    out += ":" + sql::testing::list(t.rows[i], number, ",");
  }
  return out;
}

std::string run(FakeAnalyticsSource& source, std::string_view sql) {
  return describe_table(run_analytics_select(parse_select_sql(sql), source));
}

// Only aggregate items become specs: plain columns such as city and title are left out, and COUNT
// of a column is named "count" like COUNT(*).
TEST(Analytics, AggregateNamesAndChecks) {
  const sql::testing::Case cases[] = {
      {"SELECT SUM(price) FROM t GROUP BY city", "sum_price"},
      {"SELECT COUNT(price) FROM t", "count"},
      {"SELECT COUNT(*) AS n FROM t", "n"},
      {"SELECT SUM(round(price)) FROM t GROUP BY city", "sum_round(price)"},
      {"SELECT city, AVG(price), title, MIN(price) AS lo, MAX(concat(a, 'x')) FROM t GROUP BY city",
       "avg_price,lo,max_concat(a,x)"},
      {"SELECT city FROM t GROUP BY city", "error: analytics SELECT requires at least one aggregate expression"},
      {"SELECT id FROM t HAVING count > 1", "error: analytics SELECT requires at least one aggregate expression"},
      {"SELECT COUNT(*), SUM(price) FROM t", "error: analytics SELECT without GROUP BY supports only COUNT(*)"},
      {"SELECT MAX(price) FROM t WHERE a = 1", "error: analytics SELECT without GROUP BY supports only COUNT(*)"},
  };
  for (const auto& c : cases) {
    // Each case is parsed and checked on its own; the spec list or the error message is flattened
    // to one text to compare.
    auto specs = collect_aggregate_specs(parse_select_sql(c.input));
    std::string got;
    if (specs.is_error()) {
      got = "error: " + specs.message();
    } else {
      got = sql::testing::list(*specs, [](const AggregateSpec& s) { return aggregate_output_name(s); }, ",");
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(Analytics, Statements) {
  // Worked trace: Paris is rows 1, 2 and 3 (row 8 is deleted), so COUNT is 3. SUM(price) is 10 +
  // 12 = 22 because "12abc" is skipped, AVG is 22/2 = 11, and COUNT(price) is still 3.
  const sql::testing::Case cases[] = {
      // No GROUP BY, no WHERE: the row count, one row also when it is 0.
      {"SELECT COUNT(*) FROM t", "_all -> count | _all:7.0"},
      {"SELECT COUNT(*) AS n, COUNT(price) FROM t HAVING n > 100", "_all -> n,count"},
      // With a WHERE the rows are scanned; none passing gives no row.
      {"SELECT COUNT(*) FROM t WHERE city = 'nowhere'", "_all -> count"},
      {"SELECT COUNT(*) FROM t WHERE year = '2024'", "_all -> count | _all:3.0"},
      {"SELECT COUNT(*) FROM t WHERE year > '2023.5'", "_all -> count | _all:3.0"},
      // The WHERE sees the id as a decimal integer, not the metadata "id".
      {"SELECT COUNT(*) FROM t WHERE id < 3", "_all -> count | _all:2.0"},
      {"SELECT COUNT(*) FROM t WHERE id = 7", "_all -> count | _all:1.0"},
      {"SELECT COUNT(*) FROM t WHERE id = 700", "_all -> count"},
      {"SELECT COUNT(*) FROM t WHERE id = 8", "_all -> count"},
      {"SELECT COUNT(*) FROM t WHERE length(id) = 1 AND city LIKE 'P%'", "_all -> count | _all:3.0"},
      {"SELECT COUNT(*) FROM t WHERE text = 'five'", "_all -> count | _all:1.0"},

      // Keys sort by bytes; a missing value is "_null".
      {"SELECT city, COUNT(*) FROM t GROUP BY city",
       "city -> count | Lyon:1.0 | Paris:3.0 | _null:1.0 | a:1.0 | a|b:1.0"},
      // Two keys: parts that join to the same text stay two groups, ordered
      // by their parts.
      {"SELECT COUNT(*) FROM t GROUP BY city, year",
       "city,year -> count | Lyon|2024{Lyon}{2024}:1.0 | Paris|2023{Paris}{2023}:1.0 | "
       "Paris|2024{Paris}{2024}:2.0 | _null|2023{_null}{2023}:1.0 | a|b|c{a}{b|c}:1.0 | a|b|c{a|b}{c}:1.0"},
      {"SELECT COUNT(*) FROM t GROUP BY lower(city)",
       "lower(city) -> count | _null:1.0 | a:1.0 | a|b:1.0 | lyon:1.0 | paris:3.0"},
      {"SELECT COUNT(*) FROM t GROUP BY ID LIMIT 3", "id -> count | 1:1.0 | 2:1.0 | 3:1.0"},
      {"SELECT SUM(id), COUNT(*) FROM t GROUP BY year",
       "year -> sum_id,count | 2023:8.0,2.0 | 2024:7.0,3.0 | b|c:7.0,1.0 | c:6.0,1.0"},

      // SUM, AVG, MIN, MAX: "12 " counts as 12, "12abc" is skipped; a group
      // without values gives 0. COUNT of a column counts every row.
      {"SELECT SUM(price), AVG(price), MIN(price), MAX(price), COUNT(price) FROM t GROUP BY city",
       "city -> sum_price,avg_price,min_price,max_price,count | Lyon:5.0,5.0,5.0,5.0,1.0 | "
       "Paris:22.0,11.0,10.0,12.0,3.0 | _null:1.5,1.5,1.5,1.5,1.0 | a:4.0,4.0,4.0,4.0,1.0 | "
       "a|b:2.0,2.0,2.0,2.0,1.0"},
      {"SELECT AVG(nothing), MIN(nothing), MAX(city), SUM(nothing) FROM t GROUP BY year LIMIT 1",
       "year -> avg_nothing,min_nothing,max_city,sum_nothing | 2023:0.0,0.0,0.0,0.0"},
      {"SELECT SUM(length(city)) AS n FROM t GROUP BY year LIMIT 2", "year -> n | 2023:5.0 | 2024:14.0"},

      // HAVING: output columns numerically, the first GROUP BY name against
      // the whole key text.
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING count > 1", "city -> count | Paris:3.0"},
      {"SELECT city, AVG(price) FROM t GROUP BY city HAVING avg_price > '2.5'",
       "city -> avg_price | Lyon:5.0 | Paris:11.0 | a:4.0"},
      {"SELECT city, AVG(price) FROM t GROUP BY city HAVING avg_price = '11'", "city -> avg_price | Paris:11.0"},
      {"SELECT city, AVG(price) FROM t GROUP BY city HAVING avg_price != '11'",
       "city -> avg_price | Lyon:5.0 | _null:1.5 | a:4.0 | a|b:2.0"},
      {"SELECT city, SUM(price) FROM t GROUP BY city HAVING sum_price BETWEEN '4' AND 'x'",
       "city -> sum_price | Lyon:5.0 | Paris:22.0 | a:4.0"},
      {"SELECT city, SUM(price) FROM t GROUP BY city HAVING sum_price NOT BETWEEN 'x' AND '4.5'",
       "city -> sum_price | Lyon:5.0 | Paris:22.0"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING city = 'Paris' OR city IN ('Lyon', 'zz')",
       "city -> count | Lyon:1.0 | Paris:3.0"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING city LIKE 'a%' AND count >= 1",
       "city -> count | a:1.0 | a|b:1.0"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING city NOT LIKE '%a%'", "city -> count | Lyon:1.0 | _null:1.0"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING city > 'M'", "city -> count"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city HAVING year = '2024'", "city -> count"},
      {"SELECT COUNT(*) FROM t GROUP BY city, year HAVING city = 'Paris'", "city,year -> count"},
      {"SELECT COUNT(*) FROM t GROUP BY city, year HAVING city = 'Paris|2024'",
       "city,year -> count | Paris|2024{Paris}{2024}:2.0"},
      // Of two aggregates with one name the later one is compared.
      {"SELECT COUNT(*) AS v, SUM(price) AS v FROM t GROUP BY city HAVING v > 4",
       "city -> v,v | Lyon:1.0,5.0 | Paris:3.0,22.0"},

      // OFFSET, then LIMIT; LIMIT 0 keeps every group.
      {"SELECT COUNT(*) FROM t GROUP BY city LIMIT 2 OFFSET 1", "city -> count | Paris:3.0 | _null:1.0"},
      {"SELECT COUNT(*) FROM t GROUP BY city LIMIT 0 OFFSET 3", "city -> count | a:1.0 | a|b:1.0"},
      {"SELECT COUNT(*) FROM t GROUP BY city OFFSET 9", "city -> count"},
      // ORDER BY, JOIN, FACETS and DISTINCT do not act without retrieval.
      {"SELECT DISTINCT COUNT(*) FROM t GROUP BY city ORDER BY count DESC LIMIT 1 FACETS(city)",
       "city -> count | Lyon:1.0"},
  };
  for (const auto& c : cases) {
    // A fresh table per case, so no counts or recorded retrievals carry over between statements.
    FakeAnalyticsSource source = city_table();
    EXPECT_EQ(run(source, c.input), c.expected) << c.input;
    // No case has a SEARCH clause, so none may reach retrieve_ids.
    EXPECT_TRUE(source.retrievals.empty()) << c.input;
  }
}

// Group x keeps 1 and 3 and skips "nan", group y has only NaNs and yields NaN, and group z yields
// -2 for both.
TEST(Analytics, MinAndMaxSkipNaN) {
  FakeAnalyticsSource source;
  source.rows[1] = {{"g", "x"}, {"v", "nan"}};
  source.rows[2] = {{"g", "x"}, {"v", "3"}};
  source.rows[3] = {{"g", "x"}, {"v", "1"}};
  source.rows[4] = {{"g", "y"}, {"v", "NaN"}};
  source.rows[5] = {{"g", "z"}, {"v", "-2"}};
  source.rows[6] = {{"g", "z"}, {"v", "nan"}};
  EXPECT_EQ(run(source, "SELECT MIN(v), MAX(v) FROM t GROUP BY g"),
            "g -> min_v,max_v | x:1.0,3.0 | y:NaN,NaN | z:-2.0,-2.0");
}

// Twenty-five rows with empty metadata; with no LIMIT only 20 groups come back.
TEST(Analytics, DefaultLimitKeepsTheFirstTwentyKeys) {
  FakeAnalyticsSource source;
  for (uint64_t id = 1; id <= 25; ++id) source.rows[id] = {};
  ASSERT_OK_AND_ASSIGN(const AnalyticsTable table,
                       run_analytics_select(parse_select_sql("SELECT COUNT(*) FROM t GROUP BY id"), source));
  // Byte order puts "1", "10" to "19", "2", "20" to "25", "3" and "4" first, so "2" is the twelfth
  // key and "4" the twentieth.
  ASSERT_EQ(table.keys.size(), 20u);
  EXPECT_EQ(table.keys.front(), "1");
  EXPECT_EQ(table.keys[1], "10");  // byte order
  EXPECT_EQ(table.keys[11], "2");
  EXPECT_EQ(table.keys.back(), "4");
}

TEST(Analytics, RetrievalPicksTheRows) {
  FakeAnalyticsSource source = city_table();
  // The fake table's scan_candidate_rows would fold id 3 twice, yet the expected count is 2 (rows
  // 1 and 3), so the repeat is folded once. Id 8 is deleted and 99 is unknown.
  source.retrieved = {3, 1, 3, 8, 99};  // a repeat, a deleted id, an unknown id
  EXPECT_EQ(run(source,
                "SELECT city, COUNT(*) FROM t SPARSE SEARCH body BM25('paris') WHERE year = 2024 "
                "GROUP BY city HAVING count > 0 ORDER BY city LIMIT 5 OFFSET 0"),
            // Row 3 is from 2023: the retrieval applied the WHERE, so it is
            // not applied a second time.
            "city -> count | Paris:2.0");
  // The retrieval runs once and only the candidate rows are scanned, never the whole table.
  ASSERT_EQ(source.retrievals.size(), 1u);
  EXPECT_EQ(source.scans, 0);
  EXPECT_EQ(source.candidate_scans, 1);
  // The retrieval becomes SELECT id with the WHERE, ORDER BY and LIMIT kept, and with GROUP BY,
  // HAVING and OFFSET 0 left out.
  EXPECT_EQ(sql::testing::describe(source.retrievals[0]),
            sql::testing::describe(parse_select_sql(
                "SELECT id FROM t SPARSE SEARCH body BM25('paris') WHERE year = 2024 ORDER BY city LIMIT 5")));

  // A sparse query drops the vector parts; an empty one keeps them.
  source.retrievals.clear();
  // A non-empty BM25 query with a vector part sends only the sparse part to retrieval.
  ASSERT_OK(run_analytics_select(
      parse_select_sql("SELECT COUNT(*) FROM t SPARSE SEARCH body BM25('q') VECTOR SEARCH e ANN([1, 2])"), source));
  EXPECT_EQ(sql::testing::describe(source.retrievals.back()),
            sql::testing::describe(parse_select_sql("SELECT id FROM t SPARSE SEARCH body BM25('q')")));
  // With an empty BM25 query both parts are kept.
  ASSERT_OK(run_analytics_select(
      parse_select_sql("SELECT COUNT(*) FROM t SPARSE SEARCH body BM25('') VECTOR SEARCH e ANN('x')"), source));
  EXPECT_EQ(sql::testing::describe(source.retrievals.back()),
            sql::testing::describe(parse_select_sql("SELECT id FROM t SPARSE SEARCH body BM25('') VECTOR SEARCH e ANN('x')")));

  // An empty BM25 query alone is no retrieval: the trivial count.
  source.retrievals.clear();
  // The empty BM25 query alone takes the row_count path: 7, with no retrieval call.
  EXPECT_EQ(run(source, "SELECT COUNT(*) FROM t SPARSE SEARCH body BM25('')"), "_all -> count | _all:7.0");
  EXPECT_TRUE(source.retrievals.empty());

  // With retrieval there is no trivial count, and no candidates give no row.
  source.retrieved.clear();
  // Retrieval answers no ids, so nothing is folded and the count gives no row instead of 0.
  EXPECT_EQ(run(source, "SELECT COUNT(*) FROM t VECTOR SEARCH"), "_all -> count");

  source.retrieval_error = "VECTOR SEARCH requires a table with embeddings";
  // The retrieval error message comes back unchanged as the statement's error.
  EXPECT_EQ(run(source, "SELECT COUNT(*) FROM t VECTOR SEARCH"),
            "error: VECTOR SEARCH requires a table with embeddings");
}

// A bare COUNT(*) goes through row_count, and GROUP BY goes through scan_rows, so each override's
// error shows on its own path.
TEST(Analytics, SourceErrorsPassThrough) {
  struct Failing : FakeAnalyticsSource {
    core::Result<uint64_t> row_count() override { return core::Error("manifest unreadable"); }
    core::Status scan_rows(AnalyticsRowContext&) override { return core::Error("missing id column"); }
  };
  Failing source;
  EXPECT_EQ(run(source, "SELECT COUNT(*) FROM t"), "error: manifest unreadable");
  EXPECT_EQ(run(source, "SELECT COUNT(*) FROM t GROUP BY a"), "error: missing id column");
}

TEST(Analytics, RowStepReadsOnlyTheKeysItNeeds) {
  // The statement reads metadata in its aggregates, WHERE and GROUP BY, including id and ID, which
  // name the row id.
  const SelectStatement select = parse_select_sql(
      "SELECT SUM(price), COUNT(weight), AVG(concat(a, id, text)) FROM t WHERE year > 1 AND lower(b) = 'x' "
      "GROUP BY city, ID, round(c)");
  ASSERT_OK_AND_ASSIGN(std::vector<AggregateSpec> specs, collect_aggregate_specs(select));
  // No declared types and no candidate ids, so the WHERE is evaluated per row.
  const AnalyticsRowContext context = make_analytics_context(select, std::move(specs), {}, kNow, std::nullopt);
  // Sorted, each key once. id and ID are read from the row id, and weight is left out because
  // COUNT of a column counts every row.
  EXPECT_EQ(analytics_metadata_keys(context),
            (std::vector<std::string>{"a", "b", "c", "city", "price", "text", "year"}));
  // With candidates the WHERE is left to the retrieval.
  ASSERT_OK_AND_ASSIGN(specs, collect_aggregate_specs(select));
  // A candidate set means the retrieval already applied the WHERE, so the context keeps none.
  const AnalyticsRowContext with_candidates =
      make_analytics_context(select, std::move(specs), {}, kNow, core::IdSet{1});
  EXPECT_FALSE(with_candidates.where.has_value());
  // Without the WHERE, year and b are no longer read.
  EXPECT_EQ(analytics_metadata_keys(with_candidates),
            (std::vector<std::string>{"a", "c", "city", "price", "text"}));
}

}  // namespace
}  // namespace quivra::query
