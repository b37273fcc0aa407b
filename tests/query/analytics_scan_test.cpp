// The analytics and live-id row scans: folding segment files gives the
// groups that folding the same documents held in memory gives, deleted ids
// are skipped, and errors pass through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "query/analytics_scan.h"
#include "query/query_test_util.h"
#include "storage/segment_file.h"
#include "storage/segment_row_scan.h"

namespace quivra::query {
namespace {

using testing::parse_select_sql;

// A fixed value handed to every make_analytics_context call below, so every fold in a test sees
// the same current time and results do not depend on the clock.
constexpr int64_t kNow = 1'700'000'000'000;

// Each test starts from 1500 generated documents split over three segment files: ids 1 to 700 and
// 701 to 1400 with typed year and price columns (the second with a compression config), and 1401
// to 1500 with plain metadata only. It also starts from a deleted-id set that every context made
// by context_for excludes.
class AnalyticsScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test keeps files written by one test out of another's scans.
    dir_ = quivra::test_util::fresh_temp_dir("quivra_analytics_scan");
    // Typed values are written in the text form they read back in, so the
    // in-memory and the stored documents carry the same texts.
    std::mt19937_64 rng(5);
    // The texts with '|' and a text that is a prefix of one give group keys whose parts contain
    // the separator that joined keys use, so a fold that compared only joined texts could merge
    // groups.
    const char* cities[] = {"Paris", "Lyon", "Nice", "a|b", "a"};
    // The seed fixes the sequence of draws, and each condition below draws a value only when it
    // holds, so the same 1500 documents come out on every run.
    for (uint64_t id = 1; id <= 1500; ++id) {
      storage::SegmentDocument d;
      d.id = id;
      d.text = "doc " + std::to_string(id);
      // About one document in ten has no city, so statements grouping by city always meet the
      // missing-value group.
      if (rng() % 10 != 0) d.metadata["city"] = cities[rng() % 5];
      if (rng() % 8 != 0) d.metadata["year"] = std::to_string(2020 + rng() % 5);
      // Prices are a whole number from 0 to 199 plus one half, so each has an exact binary value
      // and SUM and AVG do not depend on rounding.
      if (rng() % 6 != 0) d.metadata["price"] = std::to_string(rng() % 200) + ".5";
      // About a third of the documents get the tag "b|c", which holds the separator, and the rest
      // get "c".
      d.metadata["tag"] = rng() % 3 == 0 ? "b|c" : "c";
      // The note is unique per id, so "note = 'n9'" in a WHERE picks exactly one document.
      d.metadata["note"] = "n" + std::to_string(id);
      docs_.push_back(std::move(d));
    }
    // typed_ is what the files are written and scanned with; types_ declares the same two types to
    // the contexts, so stored and declared types agree here.
    typed_ = {{"year", {core::ColumnType::Int, std::nullopt}}, {"price", {core::ColumnType::Float, std::nullopt}}};
    types_ = {{"year", core::ColumnType::Int}, {"price", core::ColumnType::Float}};
    files_ = {dir_ + "/seg_00001.parquet", dir_ + "/seg_00002.parquet", dir_ + "/seg_00003.parquet"};
    // Slices are by position; docs_ is in id order, so each file holds a contiguous id range.
    ASSERT_OK(storage::write_segment_file(files_[0], {docs_.begin(), docs_.begin() + 700}, std::nullopt, typed_));
    ASSERT_OK(storage::write_segment_file(files_[1], {docs_.begin() + 700, docs_.begin() + 1400},
                                          core::CompressionConfig{true, 0}, typed_));
    // A segment written before the columns were typed: plain metadata only.
    ASSERT_OK(storage::write_segment_file(files_[2], {docs_.begin() + 1400, docs_.end()}, std::nullopt, {}));
    // Deleted ids are 3, 100, 197 and so on up to 1458, which is 16 ids, and some fall in each of
    // the three files.
    for (uint64_t id = 3; id <= 1500; id += 97) deleted_.insert(id);
  }

  // Builds a context for one statement with no candidate ids. It points the context at deleted_,
  // so the pointer stays valid as long as the fixture does.
  AnalyticsRowContext context_for(const sql::SelectStatement& select) {
    auto specs = collect_aggregate_specs(select);
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(specs.is_ok()) << specs.message();
    AnalyticsRowContext context = make_analytics_context(select, std::move(specs).value(), types_, kNow, std::nullopt);
    context.excluded = &deleted_;
    return context;
  }

  // Fields filled by SetUp and read by every test.
  std::string dir_;
  // Kept in ascending id order; LiveIds relies on this order for its expected list.
  std::vector<storage::SegmentDocument> docs_;
  std::vector<storage::TypedColumn> typed_;
  ColumnTypeMap types_;
  std::vector<std::string> files_;
  core::IdSet deleted_;
};

// Folds each statement three ways, row by row from memory, from the three segment files, and from
// an in-memory column table, and requires the same finished table from all three.
TEST_F(AnalyticsScanTest, SegmentsGiveTheGroupsOfMemory) {
  // The statements cover GROUP BY names and expressions, WHERE on id, IN, OR, LIKE, BETWEEN,
  // HAVING on an output column, and LIMIT with OFFSET.
  const char* statements[] = {
      "SELECT city, COUNT(*), AVG(price) FROM t GROUP BY city",
      "SELECT COUNT(*), SUM(price), MIN(year), MAX(price) FROM t GROUP BY year, city WHERE price > '30' LIMIT 0",
      "SELECT COUNT(*) FROM t WHERE id < 100",
      "SELECT COUNT(*) FROM t WHERE id IN (5, 700, 701, 1450) OR note = 'n9'",
      "SELECT MAX(price) FROM t GROUP BY lower(city) HAVING max_price > '150'",
      "SELECT COUNT(*), SUM(id) FROM t GROUP BY tag, city LIMIT 0",
      "SELECT COUNT(*) FROM t WHERE note LIKE 'n1%' AND year BETWEEN 2021 AND 2023",
      "SELECT AVG(year) FROM t GROUP BY concat(city, '-', round(price)) LIMIT 7 OFFSET 3",
  };
  for (const char* sql : statements) {
    const sql::SelectStatement select = parse_select_sql(sql);
    AnalyticsRowContext memory = context_for(select);
    // Deleted documents are passed too; the context's excluded set is what drops them, just as the
    // segment scan has to.
    for (const storage::SegmentDocument& d : docs_) {
      accumulate_analytics_row(memory, d.id, MetadataMap(d.metadata.begin(), d.metadata.end()));
    }
    AnalyticsRowContext segments = context_for(select);
    for (const std::string& file : files_) ASSERT_OK(scan_segment_for_analytics(file, typed_, segments));

    // The visited count covers all 1500 documents, deleted ones included, so it counts rows seen
    // rather than rows folded.
    EXPECT_EQ(segments.visited, docs_.size()) << sql;
    const AnalyticsTable expected = finish_analytics(memory, select);
    // A statement that yields no group would make the equality below hold trivially, so every
    // statement must produce at least one.
    EXPECT_FALSE(expected.keys.empty()) << sql;
    EXPECT_EQ(finish_analytics(segments, select), expected) << sql;

    // The documents held in memory by column, inserted newest first.
    runtime::DocumentTable table;
    // Inserting newest id first makes the table's slot order differ from id order, so a result
    // that depended on scan order would not match.
    for (auto d = docs_.rbegin(); d != docs_.rend(); ++d) {
      table.insert_or_assign(d->id, runtime::CorpusDocument{}, MetadataMap(d->metadata.begin(), d->metadata.end()));
    }
    // A fresh context, so counts and groups from the two folds above cannot leak into this one.
    AnalyticsRowContext columns = context_for(select);
    scan_documents_for_analytics(table, columns);
    EXPECT_EQ(columns.visited, docs_.size()) << sql;
    EXPECT_EQ(finish_analytics(columns, select), expected) << sql;
  }
}

// Every value exactly: hexadecimal floats, one text for NaN.
std::string exact_text(const AnalyticsTable& table) {
  // For each row: '|', each key part followed by ';', then each value followed by ','. Key parts
  // {"a","b"} with value 1.0 give "|a;b;0x1p+0,".
  std::string out;
  for (size_t r = 0; r < table.keys.size(); ++r) {
    out += "|";
    for (const std::string& part : table.key_parts[r]) out += part + ";";
    for (double v : table.rows[r]) {
      char buf[64];
      // %a prints the exact binary value, so two sums that differ only in the last bit, or 0 and
      // -0, give different texts.
      std::snprintf(buf, sizeof buf, "%a", v);
      // Any NaN, whatever its sign or payload, prints as one text, so only the NaN-ness of a value
      // has to match.
      out += std::isnan(v) ? std::string("NaN,") : std::string(buf) + ",";
    }
  }
  return out;
}

// Statements of the plain shape (plain GROUP BY names, COUNT or aggregates
// of a plain column) fold without evaluating expressions: in memory through
// the row step, from segment files column-wise, typed numbers taken as they
// are stored. Whatever the declared types say, both must fold exactly what
// the expression fold gives over the documents a whole read gives: the same
// groups and the same bits of every value (the sums in the same order).
TEST_F(AnalyticsScanTest, PlainFoldsMatchTheExpressionFold) {
  // Prices, years and cities are drawn from fixed lists of awkward texts, so every fold below
  // meets the same edge cases.
  std::vector<storage::SegmentDocument> docs;
  // The prices include signed zeros, infinities, a value beyond double range, padding, a leading
  // plus, a trailing garbage suffix and non-numbers; "" means leave the key out.
  const char* prices[] = {"12", "-0", "NaN", "inf", "-inf", "1e21", "2.5", "0.1", "", "x",
                          " 12 ", "+5", "12abc", "true", "1e309", "0.30000000000000004", "-7",
                          "00012.50", "123456789012345", "1234567890123456", "0.123456789012345",
                          ".5", "5.", "1e3", "-0.0"};
  // The years include a value above 2^53, the int64 minimum, fractions, signed zeros and
  // non-numbers, so they test how Int columns and numeric parsing treat texts they cannot hold
  // exactly.
  const char* years[] = {"9007199254740993", "-5", "0", "1", "2024", "19723", "-9223372036854775808", "",
                         " 3", "false", "2.75", "-0.0", "-00", "+0", "999999999999999.9"};
  // The cities include an empty text, which differs from a missing city, the separator, non-ASCII
  // UTF-8, and a leading space.
  const char* cities[] = {"Paris", "", "a|b", "Lyon", "a", "b|c", "Z\u00fcrich", "\u65e5\u672c", " Paris"};
  // The same generator later shuffles the tables, so the shuffled order is also fixed per run.
  std::mt19937_64 rng(11);
  for (uint64_t id = 1; id <= 3000; ++id) {
    storage::SegmentDocument d;
    d.id = id;
    // An empty choice leaves the key absent instead of storing an empty text.
    if (const char* p = prices[rng() % std::size(prices)]; *p != '\0') d.metadata["price"] = p;
    if (const char* y = years[rng() % std::size(years)]; *y != '\0') d.metadata["year"] = y;
    if (rng() % 5 != 0) d.metadata["city"] = cities[rng() % std::size(cities)];
    // The capitalised key lets "GROUP BY tag, Tag" show whether metadata names are matched
    // case-sensitively.
    d.metadata["Tag"] = id % 3 == 0 ? "T" : "t";
    if (rng() % 4 != 0) d.metadata["text"] = std::to_string(rng() % 50);
    // Up to 2000 distinct notes, so GROUP BY note makes many small groups.
    d.metadata["note"] = "n" + std::to_string(rng() % 2000);  // many groups
    docs.push_back(std::move(d));
  }
  const std::vector<storage::TypedColumn> file_columns = {{"price", {core::ColumnType::Float, std::nullopt}},
                                                          {"year", {core::ColumnType::Int, std::nullopt}},
                                                          {"city", {core::ColumnType::Text, std::nullopt}}};
  const std::string typed_file = dir_ + "/typed.parquet";
  const std::string plain_file = dir_ + "/plain.parquet";
  // Both files hold the same documents; one stores price, year and city in typed columns and the
  // other only as plain metadata.
  ASSERT_OK(storage::write_segment_file(typed_file, docs, std::nullopt, file_columns));
  ASSERT_OK(storage::write_segment_file(plain_file, docs, std::nullopt, {}));

  // The declared types cover none, matching, swapped, and types that cannot hold the stored texts
  // (Bool, Date, Timestamp, Json, and Int for city). The folds must agree under each of them.
  const std::vector<ColumnTypeMap> declared = {
      {},
      {{"price", core::ColumnType::Float}, {"year", core::ColumnType::Int}},
      {{"price", core::ColumnType::Int}, {"year", core::ColumnType::Float}},
      {{"year", core::ColumnType::Bool}, {"price", core::ColumnType::Bool}},
      {{"year", core::ColumnType::Date}, {"price", core::ColumnType::Timestamp}},
      {{"year", core::ColumnType::Text}, {"city", core::ColumnType::Int}, {"price", core::ColumnType::Json}},
  };
  // Every statement here must qualify for the plain fold (checked at the rows.plain assertion).
  // LIMIT 0 keeps every group, so the whole fold is compared rather than the first page.
  const char* statements[] = {
      "SELECT COUNT(*), SUM(price), AVG(price), MIN(price), MAX(price) FROM t GROUP BY city LIMIT 0",
      "SELECT SUM(year), AVG(year), MIN(year), MAX(year), COUNT(year) FROM t GROUP BY city LIMIT 0",
      "SELECT COUNT(*), SUM(id), MAX(city), AVG(text) FROM t GROUP BY year, price LIMIT 0",
      "SELECT COUNT(*), AVG(price) FROM t WHERE year > 0 GROUP BY tag, Tag LIMIT 0",
      "SELECT COUNT(*), MIN(year) FROM t WHERE id < 200 AND city != 'Paris' GROUP BY ID LIMIT 0",
      "SELECT COUNT(*), AVG(price), SUM(score) FROM t GROUP BY note, id, city LIMIT 0",
      "SELECT COUNT(*), SUM(year) FROM t GROUP BY text, note LIMIT 0",
      "SELECT COUNT(*) FROM t WHERE price = 'NaN' OR year = '19723'",
      "SELECT COUNT(*) FROM t WHERE city = 'Paris' AND price >= 5",
      "SELECT COUNT(*), AVG(year) FROM t WHERE city IN ('a', 'Lyon', '\u65e5\u672c') OR price BETWEEN 1 AND 20 "
      "GROUP BY city LIMIT 0",
      "SELECT COUNT(*) FROM t WHERE (city LIKE '%a%' OR missing = 'x') AND year NOT BETWEEN 2000 AND 2100 AND id > 10",
      "SELECT COUNT(*), SUM(price) FROM t WHERE lower(city) = 'paris' OR year < 1 GROUP BY Tag LIMIT 0",
      "SELECT COUNT(*), MAX(price) FROM t WHERE text >= 10 AND text != '25' GROUP BY nothing LIMIT 0",
  };
  // The documents each file gives held in memory, metadata by column:
  // inserted in shuffled order, some first with other metadata and then
  // replaced, and erased extras so the slots are compacted.
  std::map<std::string, runtime::DocumentTable> tables;
  for (const std::string& file : {typed_file, plain_file}) {
    ASSERT_OK_AND_ASSIGN(std::vector<storage::SegmentDocument> read, storage::read_segment_docs(file));
    // Shuffling makes the table's insertion order unrelated to the file's row order.
    std::shuffle(read.begin(), read.end(), rng);
    runtime::DocumentTable& table = tables[file];
    for (size_t i = 0; i < read.size(); ++i) {
      const storage::SegmentDocument& d = read[i];
      // Every seventh document first goes in with other metadata, including a key no document has,
      // and is then replaced below. A scan that still saw the old values would change the price
      // folds.
      if (i % 7 == 0) table.insert_or_assign(d.id, runtime::CorpusDocument{}, {{"price", "999"}, {"zzz", "1"}});
      // Extra rows at ids offset by 100000 take slots and are erased below, so the table is
      // scanned after compaction.
      table.insert_or_assign(d.id + 100000, runtime::CorpusDocument{}, {{"city", "gone"}});
      table.insert_or_assign(d.id, runtime::CorpusDocument{}, MetadataMap(d.metadata.begin(), d.metadata.end()));
    }
    table.erase_if([](uint64_t id) { return id > 100000; });
  }
  // 6 declared-type maps by 13 statements by 2 files make 156 comparisons.
  for (const ColumnTypeMap& types : declared) {
    for (const char* sql : statements) {
      for (const std::string& file : {typed_file, plain_file}) {
        const sql::SelectStatement select = parse_select_sql(sql);
        auto specs = collect_aggregate_specs(select);
        ASSERT_OK(specs);
        // Each call builds a fresh context from the same parsed statement and specs, so the four
        // folds start from equal, empty state.
        const auto context = [&] { return make_analytics_context(select, *specs, types, kNow, std::nullopt); };
        // The reference always evaluates expressions row by row; the rows context goes through
        // accumulate_analytics_row, which may take the plain path.
        AnalyticsRowContext reference = context();
        AnalyticsRowContext rows = context();
        // If a statement lost its plain form, the comparison would set the expression fold against
        // itself and prove nothing, so the test stops here.
        ASSERT_TRUE(rows.plain.has_value()) << sql;
        // No excluded set is given to any of these contexts, so every row the whole read returns
        // is folded.
        ASSERT_OK_AND_ASSIGN(const std::vector<storage::SegmentDocument> read, storage::read_segment_docs(file));
        for (const storage::SegmentDocument& d : read) {
          const MetadataMap metadata(d.metadata.begin(), d.metadata.end());
          detail::accumulate_analytics_row_by_expressions(reference, d.id, metadata);
          accumulate_analytics_row(rows, d.id, metadata);
        }
        AnalyticsRowContext scanned = context();
        // The typed file is scanned with its typed columns and the plain file with none, matching
        // how each was written.
        ASSERT_OK(scan_segment_for_analytics(file, file == typed_file ? file_columns : std::vector<storage::TypedColumn>{},
                                             scanned));
        const std::string expected = exact_text(finish_analytics(reference, select));
        EXPECT_NE(expected, "") << sql;
        const std::string where = std::string(sql) + " in " + file + " with " + std::to_string(types.size()) + " declared";
        EXPECT_EQ(exact_text(finish_analytics(rows, select)), expected) << "memory: " << where;
        EXPECT_EQ(exact_text(finish_analytics(scanned, select)), expected) << "segment: " << where;
        // The group counts are taken before finish_analytics applies HAVING and paging, so this
        // catches extra or merged groups that the finished table might not show.
        EXPECT_EQ(rows.groups.size(), reference.groups.size()) << where;
        EXPECT_EQ(scanned.groups.size(), reference.groups.size()) << where;
        AnalyticsRowContext columns = context();
        scan_documents_for_analytics(tables.at(file), columns);
        EXPECT_EQ(exact_text(finish_analytics(columns, select)), expected) << "columns: " << where;
        EXPECT_EQ(columns.groups.size(), reference.groups.size()) << where;
        // Visited counts must match too, so no fold may skip or repeat rows of the table.
        EXPECT_EQ(columns.visited, reference.visited) << where;
      }
    }
  }
}

// Files whose statement keys all live in typed columns fold from the
// columns as stored (texts through the row groups' dictionaries, numbers by
// value): over several row groups with dictionaries of their own, a text
// column too varied for a dictionary page, nulls, awkward numbers, Unicode,
// deleted ids, and a file written without the typed columns beside them,
// every statement folds exactly what the row-by-row fold of the documents a
// whole read gives does.
TEST_F(AnalyticsScanTest, TypedColumnFoldsMatchTheRowFold) {
  // An empty text means no price key, as in the test above.
  const char* prices[] = {"12", "-0", "NaN", "inf", "-inf", "1e21", "2.5", "0.1", "x", " 12 ", "1e309", "-0.0",
                          "0.30000000000000004", "123456789012345", ""};
  const char* years[] = {"9007199254740993", "-5", "0", "2024", "-9223372036854775808", " 3", "false", "2.75",
                         "+0", "500", "499", ""};
  const char* cities[] = {"Paris", "", "Z\u00fcrich", "\u65e5\u672c", " Paris", "c3", "a|b"};
  std::vector<storage::SegmentDocument> docs;
  // Values come from the id alone, so the data is fixed without a generator.
  for (uint64_t id = 1; id <= 12000; ++id) {
    storage::SegmentDocument d;
    d.id = id;
    // Because 7 and 15 share no factor, id*7 visits all 15 prices once in each run of 15
    // consecutive ids.
    if (const char* p = prices[(id * 7) % std::size(prices)]; *p != '\0') d.metadata["price"] = p;
    // The year changes every three ids and goes through all twelve choices every 36 ids.
    if (const char* y = years[(id / 3) % std::size(years)]; *y != '\0') d.metadata["year"] = y;
    // The later row groups meet cities the first did not.
    if (id % 13 != 0) {
      // Even ids above 4096 get a '+' suffix: id 4100 gives "c3+", a text no earlier id has.
      d.metadata["city"] = std::string(cities[id % std::size(cities)]) + (id > 4096 && id % 2 == 0 ? "+" : "");
    }
    // Three hundred copies of one letter followed by id % 5000 give thousands of distinct long
    // texts: id 27 gives 300 'b's then "27".
    d.metadata["long"] = std::string(300, static_cast<char>('a' + id % 26)) + std::to_string(id % 5000);
    d.metadata["note"] = "n" + std::to_string(id % 17);
    docs.push_back(std::move(d));
  }
  const std::vector<storage::TypedColumn> columns = {{"price", {core::ColumnType::Float, std::nullopt}},
                                                     {"year", {core::ColumnType::Int, std::nullopt}},
                                                     {"city", {core::ColumnType::Text, std::nullopt}},
                                                     {"long", {core::ColumnType::Text, std::nullopt}}};
  const std::vector<std::string> files = {dir_ + "/typed_a.parquet", dir_ + "/typed_b.parquet",
                                          dir_ + "/untyped.parquet"};
  // The first 9000 documents, written uncompressed with the four typed columns.
  ASSERT_OK(storage::write_segment_file(files[0], {docs.begin(), docs.begin() + 9000}, std::nullopt, columns));
  // Ids 9001 to 11000, typed and written with a compression config.
  ASSERT_OK(storage::write_segment_file(files[1], {docs.begin() + 9000, docs.begin() + 11000},
                                        core::CompressionConfig{true, 0}, columns));
  // The last 1000 documents, with no typed columns at all.
  ASSERT_OK(storage::write_segment_file(files[2], {docs.begin() + 11000, docs.end()}, std::nullopt, {}));
  // Each file is scanned with the deleted ids of its own (none for one).
  std::vector<core::IdSet> deleted(files.size());
  // Ids 5, 46, 87 and so on over the whole range; only those inside the first file's range match
  // rows there.
  for (uint64_t id = 5; id <= 12000; id += 41) deleted[0].insert(id);
  // Every third id from 2, so about a third of the untyped file's rows are dropped.
  for (uint64_t id = 2; id <= 12000; id += 3) deleted[2].insert(id);

  // The table's declared columns: as written, and declarations changed
  // since (a stored column its new type does not hold is read by the type
  // it was written with).
  const auto with = [&](core::ColumnType price, core::ColumnType year, core::ColumnType city) {
    // The long column is declared Text in every manifest; only price, year and city change type.
    return std::vector<storage::TypedColumn>{{"price", {price, std::nullopt}},
                                             {"year", {year, std::nullopt}},
                                             {"city", {city, std::nullopt}},
                                             {"long", {core::ColumnType::Text, std::nullopt}}};
  };
  // The manifest as written, then the three key columns redeclared as types that do not match what
  // is stored.
  const std::vector<std::vector<storage::TypedColumn>> declared = {
      columns,
      with(core::ColumnType::Int, core::ColumnType::Float, core::ColumnType::Int),
      with(core::ColumnType::Text, core::ColumnType::Text, core::ColumnType::Json),
  };
  // Every statement keys only on typed columns, and the last one also checks a count with no WHERE
  // or GROUP BY.
  const char* statements[] = {
      "SELECT COUNT(*), AVG(year) FROM t GROUP BY city LIMIT 0",
      "SELECT COUNT(*) FROM t WHERE city = 'c3' AND year >= 500",
      "SELECT COUNT(*), SUM(price), MIN(price), MAX(price), AVG(price) FROM t GROUP BY year LIMIT 0",
      "SELECT COUNT(*), SUM(year), MAX(city) FROM t GROUP BY price, city LIMIT 0",
      "SELECT COUNT(*), AVG(price) FROM t WHERE city IN ('Paris', 'Z\u00fcrich+', '') OR price BETWEEN 1 AND 20 "
      "GROUP BY city LIMIT 0",
      "SELECT COUNT(*), MIN(long) FROM t WHERE long LIKE 'b%' OR year < 1 GROUP BY year LIMIT 0",
      "SELECT COUNT(*), AVG(year) FROM t WHERE price = 'NaN' OR city != 'Paris' GROUP BY long LIMIT 0",
      "SELECT COUNT(*) FROM t",
  };
  for (const std::vector<storage::TypedColumn>& manifest_columns : declared) {
    ColumnTypeMap types;
    // The context's type map comes from the same manifest the scans receive, so declared types and
    // scanned columns agree.
    for (const storage::TypedColumn& c : manifest_columns) types[c.name] = c.type.column_type;
    for (const char* sql : statements) {
      const sql::SelectStatement select = parse_select_sql(sql);
      auto specs = collect_aggregate_specs(select);
      ASSERT_OK(specs);
      // Each call builds an empty context from the same specs and types, so the reference and the
      // scan start alike.
      const auto context = [&] { return make_analytics_context(select, *specs, types, kNow, std::nullopt); };
      // The reference: every row of a whole read, folded by expressions.
      AnalyticsRowContext reference = context();
      for (size_t f = 0; f < files.size(); ++f) {
        // One context folds all three files, so its excluded set has to be switched before each
        // file; ids deleted in one file must not drop rows of another.
        reference.excluded = f == 1 ? nullptr : &deleted[f];
        // Rows come as a whole read would give them with this manifest; the callback returns
        // OkStatus so the scan goes on to the next row.
        ASSERT_OK(storage::scan_segment_metadata_rows(files[f], manifest_columns, std::nullopt,
                                                      [&](uint64_t id, storage::MetadataRow& metadata) {
                                                        detail::accumulate_analytics_row_by_expressions(
                                                            reference, id, MetadataMap(metadata.begin(), metadata.end()));
                                                        return core::OkStatus();
                                                      }));
      }
      AnalyticsRowContext scanned = context();
      // The scan must be on the plain path, or this would compare the expression fold with itself.
      ASSERT_TRUE(scanned.plain.has_value()) << sql;
      for (size_t f = 0; f < files.size(); ++f) {
        scanned.excluded = f == 1 ? nullptr : &deleted[f];
        ASSERT_OK(scan_segment_for_analytics(files[f], manifest_columns, scanned));
      }
      // The failure message names the declared price type, which tells the three manifests apart.
      const std::string where = std::string(sql) + " with declared price " +
                                std::string(core::column_type_name(manifest_columns[0].type.column_type));
      const std::string expected = exact_text(finish_analytics(reference, select));
      EXPECT_NE(expected, "") << where;
      EXPECT_EQ(exact_text(finish_analytics(scanned, select)), expected) << where;
      EXPECT_EQ(scanned.groups.size(), reference.groups.size()) << where;
      // Equal visited counts show that the column scan saw the same rows, deleted ones included,
      // as the row scan did.
      EXPECT_EQ(scanned.visited, reference.visited) << where;
    }
  }
}

TEST_F(AnalyticsScanTest, DeletedIdsAreSkipped) {
  // GROUP BY id with LIMIT 0 gives one group per folded row, so the group count is the number of
  // live documents.
  const sql::SelectStatement select = parse_select_sql("SELECT COUNT(*) FROM t GROUP BY id LIMIT 0");
  AnalyticsRowContext context = context_for(select);
  for (const std::string& file : files_) ASSERT_OK(scan_segment_for_analytics(file, typed_, context));
  const AnalyticsTable table = finish_analytics(context, select);
  // 1500 documents minus the 16 deleted ids leave 1484 keys.
  EXPECT_EQ(table.keys.size(), docs_.size() - deleted_.size());
  // Keys are the ids as decimal text, so they parse back to compare with the deleted set.
  for (const std::string& key : table.keys) EXPECT_EQ(deleted_.count(std::stoull(key)), 0u) << key;
}

TEST_F(AnalyticsScanTest, LiveIds) {
  std::vector<uint64_t> ids;
  // Each call appends to ids; the files hold ascending id ranges, so the result follows docs_
  // order.
  for (const std::string& file : files_) ASSERT_OK(scan_segment_live_ids(file, &deleted_, ids));
  std::vector<uint64_t> expected;
  for (const storage::SegmentDocument& d : docs_) {
    if (deleted_.count(d.id) == 0) expected.push_back(d.id);
  }
  EXPECT_EQ(ids, expected);

  // The fields are the excluded set, the collected ids and the visited count, in that order.
  LiveIdCollector collector{&deleted_, {}, 0};
  // Ids 3 and 100 are in the deleted set, so only 4 and 5 are collected, while all four count as
  // visited.
  for (uint64_t id : {3, 4, 100, 5}) collect_live_id(collector, id);
  EXPECT_EQ(collector.ids, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(collector.visited, 4u);
}

TEST_F(AnalyticsScanTest, ErrorsPassThrough) {
  const sql::SelectStatement select = parse_select_sql("SELECT COUNT(*) FROM t GROUP BY city");
  AnalyticsRowContext context = context_for(select);
  // A file that does not exist must come back as an error status.
  EXPECT_TRUE(scan_segment_for_analytics(dir_ + "/absent.parquet", typed_, context).is_error());
  // The contents begin with the Parquet magic bytes but are not a valid file, so the failure comes
  // from reading the file rather than from finding it.
  test_util::write_text(dir_ + "/garbage.parquet", "PAR1 garbage");
  EXPECT_TRUE(scan_segment_for_analytics(dir_ + "/garbage.parquet", typed_, context).is_error());
  std::vector<uint64_t> ids;
  // A null excluded set is allowed here; the error still comes from the file.
  EXPECT_TRUE(scan_segment_live_ids(dir_ + "/garbage.parquet", nullptr, ids).is_error());
  // Neither failed scan may have folded a row into the context before giving up.
  EXPECT_EQ(context.visited, 0u);
}

}  // namespace
}  // namespace quivra::query
