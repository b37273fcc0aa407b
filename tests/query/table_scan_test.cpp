// The table-scan SELECT and the row steps it shares with the other
// executors (ORDER BY, DISTINCT, window, projection), over a small table
// held by a fake source that filters and joins as the table store does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "query/projection.h"
#include "query/query_test_util.h"
#include "query/row_order.h"
#include "query/row_predicate.h"
#include "query/table_scan.h"
#include "sql/sql_test_util.h"

namespace quivra::query {
namespace {

using sql::SelectStatement;
using testing::parse_select_sql;

constexpr int64_t kNow = 1'700'000'000'000;

runtime::CorpusDocumentRecord doc(uint64_t id, std::string text, MetadataMap metadata) {
  runtime::CorpusDocumentRecord d;
  d.id = id;
  d.text = std::move(text);
  d.metadata = std::move(metadata);
  return d;
}

// A table in memory. WHERE and JOIN follow the table store: the WHERE row is
// the metadata with "id" set to the decimal id and typed int, and ids without
// a document drop out; the join looks the key up in another table's metadata.
class FakeSource : public TableScanSource {
 public:
  std::map<uint64_t, runtime::CorpusDocumentRecord> docs;
  std::set<std::string> joined_values;  // values of the joined table's join column
  ColumnTypeMap types;

  // What the scan asked for.
  size_t ids_filtered = 0;
  std::vector<DocumentFields> fetches;
  std::vector<size_t> fetch_sizes;

  core::Result<std::vector<uint64_t>> live_ids() override {
    std::vector<uint64_t> ids;
    for (const auto& [id, d] : docs) ids.push_back(id);
    std::reverse(ids.begin(), ids.end());  // any order
    return ids;
  }
  core::Status filter_where(const sql::SqlPredicate& predicate, core::CandidateSet& candidates,
                            int64_t now_ms) override {
    EXPECT_EQ(now_ms, kNow);
    ids_filtered += candidates.size();
    ColumnTypeMap where_types = types;
    where_types["id"] = core::ColumnType::Int;
    core::CandidateSet kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto it = docs.find(candidates.ids[i]);
      if (it == docs.end()) continue;
      MetadataMap row = it->second.metadata;
      row["id"] = std::to_string(it->first);
      if (eval_row_predicate(predicate, row, where_types, now_ms)) {
        core::candidate_set_push(kept, candidates.ids[i], candidates.scores[i]);
      }
    }
    candidates = kept;
    return core::OkStatus();
  }
  core::Status semi_join(const sql::JoinClause& join, core::CandidateSet& candidates) override {
    core::CandidateSet kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto it = docs.find(candidates.ids[i]);
      if (it == docs.end()) continue;
      const auto v = it->second.metadata.find(join.left_column);
      if (v != it->second.metadata.end() && joined_values.count(v->second) != 0) {
        core::candidate_set_push(kept, candidates.ids[i], candidates.scores[i]);
      }
    }
    candidates = kept;
    return core::OkStatus();
  }
  core::Result<search::DocumentMap> fetch_documents(std::span<const uint64_t> ids,
                                                    const DocumentFields& fields) override {
    fetches.push_back(fields);
    fetch_sizes.push_back(ids.size());
    search::DocumentMap out;
    for (uint64_t id : ids) {
      if (const auto it = docs.find(id); it != docs.end()) out.emplace(id, it->second);
    }
    return out;
  }
  ColumnTypeMap column_types() override { return types; }
  int64_t now_ms() override { return kNow; }
};

// A source whose rows `deleted_after_listing` are deleted once their ids are
// listed: the fetches that follow no longer find their documents.
struct DeletingAfterListing : FakeSource {
  std::set<uint64_t> deleted_after_listing;
  core::Result<std::vector<uint64_t>> live_ids() override {
    auto ids = FakeSource::live_ids();
    for (uint64_t id : deleted_after_listing) docs.erase(id);
    return ids;
  }
};

FakeSource fruit_table() {
  FakeSource s;
  s.docs[1] = doc(1, "Banana bread", {{"title", "Banana"}, {"lang", "en"}, {"price", "10"}, {"rank", "10"}});
  s.docs[2] = doc(2, "apple pie", {{"title", "apple"}, {"lang", "fr"}, {"price", "9"}, {"rank", "9"}});
  s.docs[3] = doc(3, "cherry jam", {{"title", "cherry"}, {"lang", "en"}, {"price", "9.5"}});
  s.docs[5] = doc(5, "date cake", {{"title", "date"}, {"lang", "en"}, {"rank", "2"}});
  s.docs[7] = doc(7, "elder tea", {{"title", "Elder"}, {"lang", "de"}, {"price", "12"}});
  s.docs[9] = doc(9, "fig roll", {{"title", "fig"}, {"lang", "en"}, {"price", "100"}, {"id", "1"}});
  s.types["price"] = core::ColumnType::Float;
  s.joined_values = {"en", "de"};
  return s;
}

std::string describe_rows(const SelectRows& rows) {
  std::string out = "ids=[";
  for (size_t i = 0; i < rows.ids.size(); ++i) out += (i ? "," : "") + std::to_string(rows.ids[i]);
  out += "]";
  for (const ResultColumn& c : rows.columns) {
    out += " " + c.name + "=[";
    std::visit(
        [&](const auto& v) {
          for (size_t i = 0; i < v.values.size(); ++i) {
            out += i ? "," : "";
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ResultValues::Text>) {
              out += v.values[i];
            } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ResultValues::UInt64>) {
              out += std::to_string(v.values[i]);
            } else {
              out += core::format_f64_json(static_cast<double>(v.values[i]));
            }
          }
        },
        c.values.node);
    out += "]";
  }
  return out;
}

std::string scan_text(FakeSource& source, std::string_view sql) {
  auto rows = run_table_scan(parse_select_sql(sql), source);
  if (rows.is_error()) return "error: " + rows.message();
  EXPECT_EQ(rows->scores, std::vector<float>(rows->ids.size(), 0.0f)) << sql;
  EXPECT_TRUE(rows->facets.empty());
  EXPECT_EQ(rows->stats, search::RetrievalStats{});
  EXPECT_FALSE(rows->explain.has_value());
  return describe_rows(*rows);
}

TEST(TableScan, Statements) {
  const sql::testing::Case cases[] = {
      {"SELECT id FROM t", "ids=[1,2,3,5,7,9] id=[1,2,3,5,7,9]"},
      // Named ids are looked up sorted with repeats kept; DISTINCT * drops
      // the repeat (same id, score and text).
      {"SELECT id FROM t WHERE id IN (9, 3, 9)", "ids=[3,9,9] id=[3,9,9]"},
      {"SELECT DISTINCT * FROM t WHERE id IN (9, 3, 9)",
       "ids=[3,9] id=[3,9] score=[0.0,0.0] text=[cherry jam,fig roll]"},
      {"SELECT id FROM t WHERE id = 5 OR id = 7", "ids=[5,7] id=[5,7]"},
      // Ids without a document drop out, whatever the predicate says.
      {"SELECT id FROM t WHERE id = 4 OR id = 5", "ids=[5] id=[5]"},
      {"SELECT id FROM t WHERE id = 5 AND lang = 'en'", "ids=[5] id=[5]"},
      {"SELECT id FROM t WHERE id < 4", "ids=[1,2,3] id=[1,2,3]"},
      {"SELECT id FROM t WHERE id = '007'", "ids=[7] id=[7]"},
      {"SELECT id FROM t JOIN other ON t.lang = other.code", "ids=[1,3,5,7,9] id=[1,3,5,7,9]"},
      {"SELECT id FROM t JOIN other ON t.lang = other.code WHERE price > '9.5'", "ids=[1,7,9] id=[1,7,9]"},

      // ORDER BY score keeps the id order; ORDER BY id reads a metadata
      // field called id (only 9 has one).
      {"SELECT id FROM t ORDER BY score", "ids=[1,2,3,5,7,9] id=[1,2,3,5,7,9]"},
      {"SELECT id FROM t ORDER BY id", "ids=[1,2,3,5,7,9] id=[1,2,3,5,7,9]"},
      {"SELECT id FROM t ORDER BY id DESC", "ids=[9,1,2,3,5,7] id=[9,1,2,3,5,7]"},
      // A float column sorts numerically, missing values first ascending and
      // last descending; an untyped one byte-wise.
      {"SELECT id, price FROM t ORDER BY price", "ids=[5,2,3,1,7,9] id=[5,2,3,1,7,9] price=[,9,9.5,10,12,100]"},
      {"SELECT id FROM t ORDER BY price DESC", "ids=[9,7,1,3,2,5] id=[9,7,1,3,2,5]"},
      {"SELECT id, rank FROM t ORDER BY rank", "ids=[3,7,9,1,5,2] id=[3,7,9,1,5,2] rank=[,,,10,2,9]"},
      {"SELECT id FROM t ORDER BY lower(title) DESC", "ids=[9,7,5,3,1,2] id=[9,7,5,3,1,2]"},
      {"SELECT id FROM t ORDER BY title", "ids=[1,7,2,3,5,9] id=[1,7,2,3,5,9]"},
      {"SELECT id FROM t ORDER BY length(title)", "ids=[9,5,2,7,1,3] id=[9,5,2,7,1,3]"},

      {"SELECT DISTINCT lang FROM t", "ids=[1,2,7] lang=[en,fr,de]"},
      {"SELECT DISTINCT lang FROM t ORDER BY lang", "ids=[7,1,2] lang=[de,en,fr]"},
      {"SELECT DISTINCT * FROM t", "ids=[1,2,3,5,7,9] id=[1,2,3,5,7,9] score=[0.0,0.0,0.0,0.0,0.0,0.0] "
                                   "text=[Banana bread,apple pie,cherry jam,date cake,elder tea,fig roll]"},
      {"SELECT DISTINCT score FROM t", "ids=[1] score=[0.0]"},
      {"SELECT DISTINCT upper(lang) AS l FROM t WHERE id > 2", "ids=[3,7] l=[EN,DE]"},

      // Projection names and the first column of a name winning.
      {"SELECT *, id FROM t WHERE id = 2", "ids=[2] id=[2] score=[0.0] text=[apple pie]"},
      {"SELECT id AS text, * FROM t WHERE id = 2", "ids=[2] text=[2] id=[2] score=[0.0]"},
      {"SELECT lower(title), concat(lang, 'x'), missing FROM t WHERE id = 1",
       "ids=[1] lower(title)=[banana] concat(lang,x)=[enx] missing=[]"},
      {"SELECT FROM t WHERE id = 3", "ids=[3] id=[3] score=[0.0]"},
      {"SELECT title AS t1, lang AS t1 FROM t WHERE id = 3", "ids=[3] t1=[cherry]"},
      {"SELECT text, id FROM t WHERE id = 3", "ids=[3] text=[cherry jam] id=[3]"},

      // The window: LIMIT 0 gives one row; an offset past the end none.
      {"SELECT id FROM t LIMIT 0", "ids=[1] id=[1]"},
      {"SELECT id FROM t LIMIT 2 OFFSET 3", "ids=[5,7] id=[5,7]"},
      {"SELECT id FROM t OFFSET 100", "ids=[] id=[]"},
      {"SELECT id FROM t WHERE lang = 'en' LIMIT 2 OFFSET 1", "ids=[3,5] id=[3,5]"},
      {"SELECT id FROM t ORDER BY price DESC LIMIT 2 OFFSET 1", "ids=[7,1] id=[7,1]"},

      {"SELECT COUNT(*) FROM t", "error: aggregates require GROUP BY (analytics path)"},
  };
  for (const auto& c : cases) {
    FakeSource source = fruit_table();
    EXPECT_EQ(scan_text(source, c.input), c.expected) << c.input;
  }
}

TEST(TableScan, HighlightAddsASnippetColumnLast) {
  FakeSource source = fruit_table();
  EXPECT_EQ(scan_text(source, "SELECT id, title AS snippet FROM t WHERE id = 1 HIGHLIGHT"),
            "ids=[1] id=[1] snippet=[Banana] snippet=[Banana bread]");
  EXPECT_EQ(scan_text(source, "SELECT id FROM t WHERE id = 3 SPARSE SEARCH body BM25('') HIGHLIGHT(8)"),
            "ids=[3] id=[3] snippet=[cherry jam]");
  // The sparse query's terms are highlighted.
  SelectStatement select = parse_select_sql("SELECT id FROM t WHERE id = 1 HIGHLIGHT");
  select.sparse_query = "bread";
  ASSERT_OK_AND_ASSIGN(const SelectRows rows, run_table_scan(select, source));
  EXPECT_EQ(describe_rows(rows), "ids=[1] id=[1] snippet=[Banana <em>bread</em>]");
}

TEST(TableScan, FetchesOnlyWhatTheStepsRead) {
  const struct {
    const char* sql;
    std::vector<std::string> fetches;  // per fetch: its fields and size
  } cases[] = {
      {"SELECT id, score FROM t WHERE lang = 'en'", {}},
      {"SELECT id FROM t ORDER BY score", {}},
      {"SELECT id FROM t ORDER BY price", {"meta=[price] n=6"}},
      {"SELECT id FROM t ORDER BY concat(text, lang, id)", {"text meta=[lang] n=6"}},
      {"SELECT DISTINCT lang, id FROM t LIMIT 2", {"meta=[lang] n=6"}},
      // The documents fetched for ORDER BY and DISTINCT serve the
      // projection when they hold its fields.
      {"SELECT DISTINCT lang, title FROM t ORDER BY price LIMIT 2", {"meta=[lang,price,title] n=6"}},
      {"SELECT DISTINCT lang, title, text FROM t LIMIT 2", {"text meta=[lang,title] n=6"}},
      {"SELECT lang, title FROM t ORDER BY price LIMIT 2", {"meta=[price] n=6", "meta=[lang,title] n=2"}},
      {"SELECT * FROM t LIMIT 2", {"text n=2"}},
      {"SELECT id FROM t LIMIT 2 HIGHLIGHT", {"text n=2"}},
      {"SELECT title FROM t WHERE id = 99", {}},
  };
  for (const auto& c : cases) {
    FakeSource source = fruit_table();
    ASSERT_OK(run_table_scan(parse_select_sql(c.sql), source));
    std::vector<std::string> got;
    for (size_t i = 0; i < source.fetches.size(); ++i) {
      const DocumentFields& f = source.fetches[i];
      std::string s = f.text ? "text " : "";
      if (f.all_metadata) s += "all ";
      if (!f.metadata.empty()) {
        s += "meta=[";
        for (size_t k = 0; k < f.metadata.size(); ++k) s += (k ? "," : "") + f.metadata[k];
        s += "] ";
      }
      got.push_back(s + "n=" + std::to_string(source.fetch_sizes[i]));
    }
    EXPECT_EQ(got, c.fetches) << c.sql;
  }
}

// Without ORDER BY and DISTINCT a filtered scan walks the ids in ascending
// chunks and stops once offset + limit rows passed; the rows are those of a
// full pass.
TEST(TableScan, FilteredWalkStopsEarlyWithTheSameRows) {
  FakeSource source;
  for (uint64_t id = 1; id <= 5000; ++id) {
    source.docs[id] = doc(id, "", {{"lang", id % 7 == 0 ? "en" : "fr"}});
  }
  std::vector<uint64_t> all_en;
  for (uint64_t id = 7; id <= 5000; id += 7) all_en.push_back(id);

  const struct {
    uint32_t limit;
    uint32_t offset;
  } windows[] = {{5, 0}, {5, 10}, {0, 3}, {20, 700}, {1000, 0}, {5, 714}};
  for (const auto& w : windows) {
    source.ids_filtered = 0;
    SelectStatement select = parse_select_sql("SELECT id FROM t WHERE lang = 'en'");
    select.limit = w.limit;
    select.offset = w.offset;
    ASSERT_OK_AND_ASSIGN(const SelectRows rows, run_table_scan(select, source));
    const core::CandidateSet expected =
        core::candidate_set_slice(core::CandidateSet{all_en, std::vector<float>(all_en.size(), 0.0f)}, w.offset,
                                  w.limit == 0 ? 1 : w.limit);
    EXPECT_EQ(rows.ids, expected.ids) << w.limit << " " << w.offset;
    const size_t needed = (static_cast<size_t>(w.offset) + std::max<uint32_t>(w.limit, 1)) * 7;
    if (needed < 2000) {
      EXPECT_LT(source.ids_filtered, 2 * needed + 256) << w.limit << " " << w.offset;
    }
    EXPECT_LE(source.ids_filtered, 5000u);
  }
}

// Rows deleted after the scan listed their ids: the fetches of ORDER BY,
// DISTINCT and the projection no longer find them, and they are left out
// (the next rows move up) instead of answered with empty columns. A
// projection that reads no document answers the ids as listed.
TEST(TableScan, RowsWithoutADocumentAnyMoreAreLeftOut) {
  const sql::testing::Case cases[] = {
      {"SELECT * FROM t LIMIT 3", "ids=[1,5,9] id=[1,5,9] score=[0.0,0.0,0.0] text=[Banana bread,date cake,fig roll]"},
      {"SELECT title FROM t LIMIT 2 OFFSET 1", "ids=[5,9] title=[date,fig]"},
      {"SELECT id, title FROM t ORDER BY price", "ids=[5,1,9] id=[5,1,9] title=[date,Banana,fig]"},
      {"SELECT id, title FROM t ORDER BY price DESC LIMIT 1", "ids=[9] id=[9] title=[fig]"},
      {"SELECT DISTINCT lang FROM t", "ids=[1] lang=[en]"},
      {"SELECT DISTINCT lang, title FROM t ORDER BY title LIMIT 2", "ids=[1,5] lang=[en,en] title=[Banana,date]"},
      {"SELECT id FROM t", "ids=[1,2,3,5,7,9] id=[1,2,3,5,7,9]"},
  };
  for (const auto& c : cases) {
    DeletingAfterListing source;
    source.docs = fruit_table().docs;
    source.types = fruit_table().types;
    source.deleted_after_listing = {2, 3, 7};
    EXPECT_EQ(scan_text(source, c.input), c.expected) << c.input;
  }

  // Between the windows of one cursor: later windows leave the rows out and
  // stay full; earlier ones are not repeated.
  for (const char* sql : {"SELECT id, text FROM t", "SELECT id, text FROM t WHERE lang != 'xx'",
                          "SELECT id, text FROM t ORDER BY price"}) {
    FakeSource source = fruit_table();
    const SelectStatement select = parse_select_sql(sql);
    TableScanCursor cursor(select, source);
    ASSERT_OK_AND_ASSIGN(const SelectRows first, cursor.page(0, 2));
    source.docs.erase(3);
    source.docs.erase(9);
    ASSERT_OK_AND_ASSIGN(const SelectRows second, cursor.page(2, 2));
    ASSERT_OK_AND_ASSIGN(const SelectRows third, cursor.page(4, 2));
    std::vector<uint64_t> ids = first.ids;
    ids.insert(ids.end(), second.ids.begin(), second.ids.end());
    ids.insert(ids.end(), third.ids.begin(), third.ids.end());
    std::vector<uint64_t> expected;
    for (const auto& [id, d] : fruit_table().docs) {
      if (std::find(first.ids.begin(), first.ids.end(), id) != first.ids.end() || (id != 3 && id != 9)) {
        expected.push_back(id);
      }
    }
    std::vector<uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected) << sql;
    EXPECT_EQ(second.ids.size(), 2u) << sql;
    EXPECT_EQ(describe_rows(second).find("text=[,"), std::string::npos) << sql << ": " << describe_rows(second);
    for (const SelectRows* rows : {&second, &third}) {
      for (uint64_t id : rows->ids) EXPECT_TRUE(id != 3 && id != 9) << sql << ": " << describe_rows(*rows);
    }
  }
}

// Many rows deleted between the listing and the window's fetch, a few rows
// or a window apart: the window is found in a number of fetches that grows
// with the logarithm of the rows passed over (not with their number over
// the window's size), asking for at most about twice the rows passed over,
// and a window with no row gone is one fetch of its own rows.
TEST(TableScan, AWindowPastManyDeletedRowsTakesFewFetches) {
  constexpr uint64_t kRows = 5000;
  constexpr uint64_t kDeleted = 4000;
  struct Case {
    const char* sql;
    uint64_t first;  // the first id answered
  };
  for (const Case& c : {Case{"SELECT id, text FROM t LIMIT 10", kDeleted},
                        Case{"SELECT id, text FROM t LIMIT 10 OFFSET 5", kDeleted},
                        Case{"SELECT id, text FROM t ORDER BY score LIMIT 10", kDeleted}}) {
    DeletingAfterListing source;
    for (uint64_t id = 0; id < kRows; ++id) source.docs[id] = doc(id, "row " + std::to_string(id), {});
    for (uint64_t id = 0; id < kDeleted; ++id) source.deleted_after_listing.insert(id);
    ASSERT_OK_AND_ASSIGN(const SelectRows rows, run_table_scan(parse_select_sql(c.sql), source));
    std::vector<uint64_t> expected(10);
    std::iota(expected.begin(), expected.end(), c.first);
    EXPECT_EQ(rows.ids, expected) << c.sql;
    EXPECT_LE(source.fetches.size(), 12u) << c.sql;
    size_t asked = 0;
    for (size_t n : source.fetch_sizes) asked += n;
    EXPECT_LE(asked, 2 * kDeleted + 40) << c.sql;
  }
  FakeSource whole;
  for (uint64_t id = 0; id < kRows; ++id) whole.docs[id] = doc(id, "row " + std::to_string(id), {});
  ASSERT_OK(run_table_scan(parse_select_sql("SELECT id, text FROM t LIMIT 10"), whole).status());
  EXPECT_EQ(whole.fetch_sizes, std::vector<size_t>{10});
}

TEST(TableScan, SourceErrorsPassThrough) {
  struct Failing : FakeSource {
    core::Result<std::vector<uint64_t>> live_ids() override { return core::Error("manifest unreadable"); }
    core::Result<search::DocumentMap> fetch_documents(std::span<const uint64_t>, const DocumentFields&) override {
      return core::Error("segment unreadable");
    }
  };
  Failing source;
  source.docs = fruit_table().docs;
  EXPECT_EQ(scan_text(source, "SELECT id FROM t"), "error: manifest unreadable");
  EXPECT_EQ(scan_text(source, "SELECT * FROM t WHERE id = 1"), "error: segment unreadable");
  EXPECT_EQ(scan_text(source, "SELECT id FROM t WHERE id = 1 ORDER BY lang"), "error: segment unreadable");
}

TEST(IdsFromWhere, NamedIds) {
  const sql::testing::Case cases[] = {
      {"id = 5", "5"},
      {"id = ' +7 '", "7"},
      {"id = '18446744073709551615'", "18446744073709551615"},
      {"id IN (9, 3, 9)", "9,3,9"},
      {"id = 5 OR id IN (1, 2) OR id = 5", "5,1,2,5"},
      {"id = '-1'", "none"},
      {"id = '+'", "none"},
      {"id = ''", "none"},
      {"id = '18446744073709551616'", "none"},
      {"id = '1.0'", "none"},
      {"id IN (1, x)", "none"},
      {"id > 5", "none"},
      {"id != 5", "none"},
      {"id = 5 AND id = 6", "none"},
      {"id = 5 OR lang = 'en'", "none"},
      {"id BETWEEN 1 AND 3", "none"},
      {"idx = 5", "none"},
      {"length(id) = 1", "none"},
  };
  for (const auto& c : cases) {
    const auto ids = ids_from_where(testing::parse_predicate_text(c.input));
    std::string got = "none";
    if (ids) {
      got.clear();
      for (size_t i = 0; i < ids->size(); ++i) got += (i ? "," : "") + std::to_string((*ids)[i]);
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// ------------------------------------------------------------ row steps

TEST(RowOrder, MergeSortIsStableAndMatchesAStrictWeakOrder) {
  std::mt19937_64 rng(7);
  for (size_t n : {0, 1, 2, 3, 17, 64, 1000}) {
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % 10);
    const std::vector<size_t> got =
        stable_sort_positions(n, [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<size_t> expected(n);
    for (size_t i = 0; i < n; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(got, expected) << n;
  }
}

TEST(RowOrder, InconsistentComparisonsStillKeepEveryRow) {
  // Under int, 9 < 10 numerically, 10 < 1x and 1x < 9 by bytes: no order
  // exists, yet the sort must finish and keep each row once.
  const std::vector<std::string> mixed = {"9", "10", "1x", "", "abc", "-3", "1e2", "10", " 7", "x9"};
  std::mt19937_64 rng(11);
  for (size_t n : {3, 10, 200, 2000}) {
    std::vector<SortKey> keys(n);
    for (SortKey& k : keys) {
      k.text = mixed[rng() % mixed.size()];
      // Keys of one sort may even carry different types.
      k.column_type = rng() % 4 == 0 ? core::ColumnType::Text : core::ColumnType::Int;
    }
    for (bool descending : {false, true}) {
      std::vector<size_t> order = stable_sort_positions(
          n, [&](size_t a, size_t b) { return sort_key_before(keys[a], keys[b], descending); });
      ASSERT_EQ(order.size(), n);
      std::sort(order.begin(), order.end());
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
    }
  }
  // A random, even asymmetric, comparison cannot break it either.
  const std::vector<size_t> order = stable_sort_positions(500, [&](size_t, size_t) { return rng() % 2 == 0; });
  std::set<size_t> distinct(order.begin(), order.end());
  EXPECT_EQ(distinct.size(), 500u);
}

TEST(RowOrder, SortKeyComparison) {
  const struct {
    SortKey a;
    SortKey b;
    bool a_first;  // ascending
    bool b_first;  // ascending
  } cases[] = {
      {{"9", core::ColumnType::Int}, {"10", core::ColumnType::Int}, true, false},
      {{"9", core::ColumnType::Text}, {"10", core::ColumnType::Text}, false, true},
      {{"", core::ColumnType::Float}, {"0.5", core::ColumnType::Float}, true, false},
      {{"NaN", core::ColumnType::Float}, {"1", core::ColumnType::Float}, false, true},  // bytes: "1" < "N"
      {{"2.0", core::ColumnType::Float}, {"2", core::ColumnType::Float}, false, false},  // equal keep order
      {{"2024-01-02", core::ColumnType::Date}, {"19723", core::ColumnType::Date}, false, true},  // day counts
      {{"ab", core::ColumnType::Text}, {"abc", core::ColumnType::Text}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_key_before(c.a, c.b, false), c.a_first) << c.a.text << " vs " << c.b.text;
    EXPECT_EQ(sort_key_before(c.b, c.a, false), c.b_first) << c.b.text << " vs " << c.a.text;
    // Descending reverses every strict order and keeps ties.
    EXPECT_EQ(sort_key_before(c.a, c.b, true), c.b_first) << c.a.text << " desc " << c.b.text;
  }
}

TEST(RowOrder, DistinctScoreText) {
  const struct {
    float score;
    const char* text;
  } cases[] = {
      {0.0f, "0.000000"},         {1.5f, "1.500000"},          {-0.25f, "-0.250000"},
      {1e-7f, "0.000000"},        {2.0000004f, "2.000000"},    {-0.0f, "-0.000000"},
      {NAN, "NaN"},               {-NAN, "NaN"},               {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_distinct_score(c.score), c.text) << c.score;

  // Rows whose scores agree to six decimals are one row; NaN scores too.
  core::CandidateSet set{{1, 2, 3, 4, 5}, {0.1234561f, 0.1234564f, NAN, -NAN, 0.5f}};
  const std::vector<sql::SelectItem> items = {sql::SelectItem{sql::SelectItem::NamedColumn{"score", std::nullopt}}};
  apply_distinct(set, items, {}, {}, kNow);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{1, 3, 5}));
}

TEST(RowOrder, DistinctKeysKeepTheirParts) {
  // Keys that would collide if their parts were joined stay apart.
  search::DocumentMap docs;
  docs.emplace(1, doc(1, "", {{"a", "x|y"}, {"b", "z"}}));
  docs.emplace(2, doc(2, "", {{"a", "x"}, {"b", "y|z"}}));
  docs.emplace(3, doc(3, "", {{"a", "x"}, {"b", "y|z"}}));
  core::CandidateSet set{{1, 2, 3, 4}, {0, 0, 0, 0}};
  const sql::SelectStatement select = parse_select_sql("SELECT DISTINCT a, b FROM t");
  apply_distinct(set, select.items, docs, {}, kNow);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{1, 2, 4}));
}

TEST(RowOrder, WindowCountsLimitZeroAsOne) {
  const core::CandidateSet set{{4, 5, 6}, {0.5f, 0.25f, 0.125f}};
  EXPECT_EQ(select_window(set, 0, 0).ids, std::vector<uint64_t>{4});
  EXPECT_EQ(select_window(set, 1, 5).scores, (std::vector<float>{0.25f, 0.125f}));
  EXPECT_TRUE(select_window(set, 3, 5).empty());
  EXPECT_EQ(select_window(set, 2, UINT32_MAX).ids, std::vector<uint64_t>{6});
}

}  // namespace
}  // namespace quivra::query
