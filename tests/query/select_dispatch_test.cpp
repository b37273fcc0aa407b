// SELECT dispatch: WITH expansion, the route each statement takes, and the
// EXPLAIN plan lines, over a backend that records what it is asked.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "query/explain.h"
#include "query/query_test_util.h"
#include "query/select_dispatch.h"
#include "sql/sql_test_util.h"

namespace quivra::query {
namespace {

using sql::SelectStatement;
using testing::parse_select_sql;

// ------------------------------------------------------------ WITH

std::string expand_text(const SelectStatement& select, uint32_t depth = kWithExpansionDepth) {
  auto expanded = expand_with_clauses(select, depth);
  if (expanded.is_error()) return "error: " + expanded.message();
  return sql::testing::describe(*expanded);
}

TEST(WithExpansion, OuterClausesOverTheCteBody) {
  const struct {
    const char* with;
    const char* plain;  // the same statement written without WITH
  } cases[] = {
      // An outer statement without WHERE drops the CTE's WHERE.
      {"WITH c AS (SELECT * FROM docs WHERE lang = 'en') SELECT id FROM c", "SELECT id FROM docs"},
      // The CTE's SPARSE SEARCH survives an outer statement without one ...
      {"WITH c AS (SELECT * FROM docs SPARSE SEARCH body BM25('q')) SELECT id FROM c WHERE a = 1",
       "SELECT id FROM docs SPARSE SEARCH body BM25('q') WHERE a = 1"},
      // ... and the outer one replaces it.
      {"WITH c AS (SELECT * FROM docs SPARSE SEARCH body BM25('q', k1=2)) SELECT id FROM c "
       "SPARSE SEARCH body BM25('r')",
       "SELECT id FROM docs SPARSE SEARCH body BM25('r')"},
      // Vector parts travel together: the outer ANN text replaces the CTE's
      // literal; without any the CTE's stay.
      {"WITH c AS (SELECT * FROM docs VECTOR SEARCH e ANN([1, 2])) SELECT id FROM c VECTOR SEARCH e ANN('x')",
       "SELECT id FROM docs VECTOR SEARCH e ANN('x')"},
      {"WITH c AS (SELECT * FROM docs VECTOR SEARCH e ANN([1, 2])) SELECT id FROM c",
       "SELECT id FROM docs VECTOR SEARCH e ANN([1, 2])"},
      // Flags are set from either side; FROM, GRAPH EXPAND and FUSION K stay
      // the CTE's; LIMIT, OFFSET, ORDER BY, BOOST come from outside, also as
      // defaults.
      {"WITH c AS (SELECT DISTINCT * FROM docs CRAG GRAPH EXPAND 3 FUSION K 7 LIMIT 5 ORDER BY a BOOST(x, 2)) "
       "SELECT id FROM c HYDE FUSION K 9",
       "SELECT DISTINCT id FROM docs CRAG HYDE GRAPH EXPAND 3 FUSION K 7"},
      {"WITH c AS (SELECT * FROM docs) SELECT city, COUNT(*) FROM c GROUP BY city HAVING count > 1 "
       "ORDER BY city DESC LIMIT 3 OFFSET 1 FACETS(city)",
       "SELECT city, COUNT(*) FROM docs GROUP BY city HAVING count > 1 ORDER BY city DESC LIMIT 3 OFFSET 1 "
       "FACETS(city)"},
      // A CTE body resolves against its own WITH list only: b's body names
      // a, which is then a table.
      {"WITH a AS (SELECT * FROM t WHERE x = 1), b AS (SELECT * FROM a) SELECT * FROM b", "SELECT * FROM a"},
      // A CTE may shadow the table it reads.
      {"WITH docs AS (SELECT * FROM docs SPARSE SEARCH body BM25('q')) SELECT id FROM docs",
       "SELECT id FROM docs SPARSE SEARCH body BM25('q')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_text(parse_select_sql(c.with)), sql::testing::describe(parse_select_sql(c.plain))) << c.with;
  }
}

TEST(WithExpansion, StatementWithoutCtesIsUnchangedAtAnyDepth) {
  const SelectStatement plain = parse_select_sql("SELECT id FROM docs WHERE a = 1 LIMIT 3");
  for (uint32_t depth : {0u, 1u, 2u}) {
    ASSERT_OK_AND_ASSIGN(const SelectStatement out, expand_with_clauses(plain, depth));
    EXPECT_EQ(out, plain);
  }
}

TEST(WithExpansion, FromMustNameACte) {
  EXPECT_EQ(expand_text(parse_select_sql("WITH c AS (SELECT * FROM docs) SELECT id FROM docs")),
            "error: WITH currently supports selecting from a defined CTE table name only");
  EXPECT_EQ(expand_text(parse_select_sql("WITH c AS (SELECT * FROM docs) SELECT id FROM C2")),
            "error: WITH currently supports selecting from a defined CTE table name only");
}

// Nested WITH cannot be written in SQL, so these trees are built by hand:
// level(n) is a statement whose CTE "c{n}" has a body of level(n - 1), and
// level(0) reads the table "base".
SelectStatement level(int n, std::string where_column = "") {
  SelectStatement select;
  select.from = n == 0 ? "base" : "c" + std::to_string(n);
  if (!where_column.empty()) {
    select.where_clause = sql::SqlPredicate{sql::SqlPredicate::Compare{sql::CompareOp::Eq, where_column, "1"}};
  }
  if (n > 0) select.ctes.emplace_back("c" + std::to_string(n), level(n - 1, "w" + std::to_string(n - 1)));
  return select;
}

TEST(WithExpansion, NestingIsResolvedToTheDepthLimit) {
  // Two levels of WITH resolve; the result reads the innermost table and
  // carries only the outermost statement's clauses.
  ASSERT_OK_AND_ASSIGN(const SelectStatement two, expand_with_clauses(level(2, "outer"), kWithExpansionDepth));
  EXPECT_EQ(sql::testing::describe(two), "from=base items=[] where=(= outer '1')");
  EXPECT_EQ(expand_text(level(3)), "error: nested WITH depth exceeded");
  EXPECT_EQ(expand_text(level(2), 1), "error: nested WITH depth exceeded");
  EXPECT_EQ(expand_text(level(1), 1), "from=base items=[]");

  // An error inside a CTE body is the answer.
  SelectStatement broken = level(1);
  broken.ctes[0].select->ctes.emplace_back("elsewhere", level(0));
  broken.ctes[0].select->from = "nowhere";
  EXPECT_EQ(expand_text(broken), "error: WITH currently supports selecting from a defined CTE table name only");
}

TEST(WithExpansion, InnerWithShadowsOuterCteOfTheSameName) {
  // Outer list: x = (WITH y AS (SELECT * FROM inner_table) SELECT * FROM y),
  // y = (SELECT * FROM other). x's body resolves y by its own list.
  SelectStatement body;
  body.from = "y";
  SelectStatement inner;
  inner.from = "inner_table";
  body.ctes.emplace_back("y", inner);
  SelectStatement sibling;
  sibling.from = "other";
  SelectStatement outer;
  outer.from = "x";
  outer.ctes.emplace_back("x", body);
  outer.ctes.emplace_back("y", sibling);
  EXPECT_EQ(expand_text(outer), "from=inner_table items=[]");
  // The first CTE of a repeated name wins.
  outer.ctes.insert(outer.ctes.begin(), sql::CteDefinition("x", sibling));
  EXPECT_EQ(expand_text(outer), "from=other items=[]");
}

// ------------------------------------------------------------ backend

struct FakeTable {
  uint64_t rows = 0;
  bool diskann = false;
  bool segment_bm25 = false;
  bool sharded_hnsw = false;
  uint32_t partitions = 4;
  uint32_t workers = 1;
  std::vector<std::string> kinds;
  bool probes_fail = false;  // every fallible probe fails
  // The dense route it answers; with `diskann` asked, one walk of the
  // diskann graph when the table has one. Its scanned rows are the query
  // length asked (0: the table's), so a line shows what was asked.
  runtime::DenseRoute route;
};

class FakeBackend : public SelectBackend {
 public:
  bool directory = true;
  std::map<std::string, FakeTable> tables;
  std::map<std::string, core::Result<uint64_t>> views;
  std::vector<std::string> calls;  // "route:from" per executor call

  bool has_directory() override { return directory; }
  bool materialized_view_exists(const std::string& name) override { return views.count(name) != 0; }
  core::Result<uint64_t> materialized_view_row_count(const std::string& name) override { return views.at(name); }
  core::Result<uint64_t> table_row_count(const std::string& table) override {
    if (table_of(table).probes_fail) return core::Error("row count failed");
    return table_of(table).rows;
  }
  bool table_has_diskann_index(const std::string& table) override { return table_of(table).diskann; }
  core::Result<bool> table_has_segment_bm25(const std::string& table) override {
    return fallible(table, table_of(table).segment_bm25);
  }
  core::Result<bool> table_has_sharded_hnsw(const std::string& table) override {
    return fallible(table, table_of(table).sharded_hnsw);
  }
  core::Result<uint32_t> manifest_partition_count(const std::string& table) override {
    return fallible(table, table_of(table).partitions);
  }
  core::Result<uint32_t> manifest_segment_workers(const std::string& table) override {
    return fallible(table, table_of(table).workers);
  }
  core::Result<std::vector<std::string>> list_index_kinds_on_disk(const std::string& table) override {
    return fallible(table, table_of(table).kinds);
  }
  runtime::DenseRoute dense_route(const std::string& table, bool diskann, size_t query_dim) override {
    runtime::DenseRoute route = table_of(table).route;
    if (diskann && table_of(table).diskann) route = runtime::DenseRoute{runtime::DenseRouteKind::DiskannGraph, 1, 0};
    route.scanned_rows += query_dim;
    return route;
  }

  SelectOutcome select_from_materialized_view(const SelectStatement& s) override { return record("view", s); }
  SelectOutcome execute_analytics_select(const SelectStatement& s) override { return record("analytics", s); }
  SelectOutcome execute_retrieval_select(const SelectStatement& s) override { return record("retrieval", s); }
  SelectOutcome execute_table_scan(const SelectStatement& s) override { return record("scan", s); }

 private:
  const FakeTable& table_of(const std::string& name) {
    static const FakeTable empty;
    const auto it = tables.find(name);
    return it == tables.end() ? empty : it->second;
  }
  template <typename T>
  core::Result<T> fallible(const std::string& table, T value) {
    if (table_of(table).probes_fail) return core::Error("probe failed");
    return value;
  }
  SelectOutcome record(const std::string& route, const SelectStatement& s) {
    calls.push_back(route + ":" + s.from);
    return SelectOutcome{SelectOutcome::Error{"ran " + route}};
  }
};

FakeBackend probe_backend() {
  FakeBackend backend;
  backend.tables["docs"] =
      FakeTable{42, true, true, true, 6, 3, {"bm25", "hnsw", "segment_bm25"}, false,
                runtime::DenseRoute{runtime::DenseRouteKind::PartitionGraphs, 6, 0}};
  backend.tables["plain"] = FakeTable{};
  backend.tables["broken"] = FakeTable{0, false, true, true, 9, 9, {"bm25"}, true, runtime::DenseRoute{}};
  backend.views.emplace("v", uint64_t{7});
  backend.views.emplace("bad_view", core::Error("view file unreadable"));
  return backend;
}

// "route:from" of the executor that ran, "explain: <line>", or
// "error: <message>" for an answer that no executor gave.
std::string dispatch_text(FakeBackend& backend, std::string_view sql) {
  backend.calls.clear();
  const SelectOutcome outcome = dispatch_select(backend, parse_select_sql(sql));
  if (!backend.calls.empty()) return backend.calls.back();
  if (const auto* rows = std::get_if<SelectRows>(&outcome.node)) {
    EXPECT_TRUE(rows->ids.empty() && rows->scores.empty() && rows->columns.empty() && rows->facets.empty());
    EXPECT_EQ(rows->stats, search::RetrievalStats{});
    return "explain: " + rows->explain.value_or("<none>");
  }
  if (const auto* error = std::get_if<SelectOutcome::Error>(&outcome.node)) return "error: " + error->message;
  return "table";
}

TEST(SelectDispatch, RoutesEachStatementToOneExecutor) {
  FakeBackend backend = probe_backend();
  const sql::testing::Case cases[] = {
      {"SELECT * FROM docs", "scan:docs"},
      {"SELECT id FROM docs WHERE id = 3 ORDER BY a", "scan:docs"},
      {"SELECT id FROM docs SPARSE SEARCH body BM25('solar')", "retrieval:docs"},
      // An empty BM25 query retrieves nothing: a table scan, unless a
      // vector clause makes it a retrieval.
      {"SELECT id FROM docs SPARSE SEARCH body BM25('')", "scan:docs"},
      {"SELECT id FROM docs SPARSE SEARCH body BM25('') VECTOR SEARCH e ANN([1, 2])", "retrieval:docs"},
      {"SELECT id FROM docs VECTOR SEARCH", "retrieval:docs"},
      {"SELECT id FROM docs VECTOR SEARCH e ANN('')", "retrieval:docs"},
      {"SELECT COUNT(*) FROM docs", "analytics:docs"},
      {"SELECT COUNT(*) FROM docs SPARSE SEARCH body BM25('solar')", "analytics:docs"},
      {"SELECT id FROM docs GROUP BY city", "analytics:docs"},
      {"SELECT id FROM docs HAVING n > 1", "analytics:docs"},
      // A materialized view wins over everything, also over GROUP BY and
      // retrieval clauses.
      {"SELECT * FROM v", "view:v"},
      {"SELECT city, COUNT(*) FROM v GROUP BY city", "view:v"},
      {"SELECT id FROM v SPARSE SEARCH body BM25('solar')", "view:v"},
      // Every route receives the expanded statement.
      {"WITH c AS (SELECT * FROM docs SPARSE SEARCH body BM25('q')) SELECT id FROM c", "retrieval:docs"},
      {"WITH c AS (SELECT * FROM v) SELECT id FROM c", "view:v"},
      // STREAM alone changes nothing here.
      {"STREAM SELECT id FROM docs", "scan:docs"},
      {"STREAM EXPLAIN SELECT id FROM docs", "error: EXPLAIN does not support STREAM"},
      // The WITH expansion runs first, so its error wins over STREAM's.
      {"STREAM EXPLAIN WITH c AS (SELECT * FROM docs) SELECT id FROM d",
       "error: WITH currently supports selecting from a defined CTE table name only"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_text(backend, c.input), c.expected) << c.input;

  // Without a directory there are no views.
  backend.directory = false;
  EXPECT_EQ(dispatch_text(backend, "SELECT * FROM v"), "scan:v");
}

TEST(Explain, PlanLines) {
  FakeBackend backend = probe_backend();
  const sql::testing::Case cases[] = {
      {"EXPLAIN SELECT * FROM v LIMIT 0 OFFSET 4", "MaterializedViewScan(view=v cached_rows=7 limit=1 offset=4)"},
      {"EXPLAIN SELECT city, COUNT(*) FROM v GROUP BY city", "MaterializedViewScan(view=v cached_rows=7 limit=20 offset=0)"},

      {"EXPLAIN SELECT COUNT(*) FROM docs", "TrivialCountScan(table=docs rows=42)"},
      {"EXPLAIN SELECT id FROM docs HAVING n > 1", "TrivialCountScan(table=docs rows=42)"},
      {"EXPLAIN SELECT COUNT(*) FROM docs SPARSE SEARCH body BM25('')", "TrivialCountScan(table=docs rows=42)"},
      {"EXPLAIN SELECT COUNT(*) FROM docs WHERE a = 1", "AggregateScan(table=docs group_by=[] limit=20 offset=0)"},
      {"EXPLAIN SELECT COUNT(*) FROM docs SPARSE SEARCH body BM25('x') LIMIT 0",
       "AggregateScan(table=docs group_by=[] limit=1 offset=0)"},
      {"EXPLAIN SELECT city, COUNT(*) FROM docs GROUP BY city, lower(title) LIMIT 5 OFFSET 2",
       "AggregateScan(table=docs group_by=[\"city\", \"lower(title)\"] limit=5 offset=2)"},

      {"EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('q')",
       "RetrievalScan(table=docs sparse=true vector=false dense_backend=none distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=bm25_shards segments=6 segment_workers=3 "
       "indexes=[bm25,hnsw,segment_bm25] limit=20 offset=0)"},
      // Vector alone on a table with a DiskANN file and partition graphs.
      {"EXPLAIN SELECT id FROM docs VECTOR SEARCH e ANN([0.5])",
       "RetrievalScan(table=docs sparse=false vector=true dense_backend=diskann distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=hnsw_shards segments=6 segment_workers=3 "
       "indexes=[bm25,hnsw,segment_bm25] limit=20 offset=0 dense_route=diskann_graph graph_walks=1 "
       "scanned_rows=1)"},
      // With a sparse query too: no DiskANN, and the BM25 shards win.
      {"EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('q') VECTOR SEARCH e ANN('x') DISTRIBUTED HYDE CRAG "
       "GRAPH EXPAND 2 FUSION K 0 LIMIT 0 OFFSET 3",
       "RetrievalScan(table=docs sparse=true vector=true dense_backend=hnsw distributed=true hyde=true crag=true "
       "graph_expand=true fusion_k=0 segment_scan=bm25_shards segments=6 segment_workers=3 "
       "indexes=[bm25,hnsw,segment_bm25] limit=1 offset=3 dense_route=partition_graphs graph_walks=6 "
       "scanned_rows=0)"},
      // Empty BM25 beside a vector: sparse is false.
      {"EXPLAIN SELECT id FROM plain SPARSE SEARCH body BM25('') VECTOR SEARCH",
       "RetrievalScan(table=plain sparse=false vector=true dense_backend=hnsw distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=table_level segments=4 segment_workers=1 "
       "indexes=[none] limit=20 offset=0 dense_route=none graph_walks=0 scanned_rows=0)"},
      {"EXPLAIN SELECT id FROM docs JOIN meta ON docs.id = meta.doc_id SPARSE SEARCH body BM25('q') "
       "ORDER BY score ASC FACETS(lang, year)",
       "RetrievalScan(table=docs sparse=true vector=false dense_backend=none distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=bm25_shards segments=6 segment_workers=3 "
       "indexes=[bm25,hnsw,segment_bm25] limit=20 offset=0 join meta on id=doc_id order_by=score_asc "
       "facets=[lang,year])"},
      {"EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('q') ORDER BY lower(title)",
       "RetrievalScan(table=docs sparse=true vector=false dense_backend=none distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=bm25_shards segments=6 segment_workers=3 "
       "indexes=[bm25,hnsw,segment_bm25] limit=20 offset=0 order_by=lower(title)_asc)"},
      // Probes that fail fall back.
      {"EXPLAIN SELECT id FROM broken SPARSE SEARCH body BM25('q')",
       "RetrievalScan(table=broken sparse=true vector=false dense_backend=none distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=table_level segments=0 segment_workers=1 "
       "indexes=[none] limit=20 offset=0)"},

      {"EXPLAIN SELECT * FROM docs WHERE id IN (9, 3, 9)",
       "TableScan(table=docs mode=id_lookup where=true order_by=None distinct=false limit=20 offset=0)"},
      {"EXPLAIN SELECT * FROM docs WHERE id = 5 OR id = '+7'",
       "TableScan(table=docs mode=id_lookup where=true order_by=None distinct=false limit=20 offset=0)"},
      {"EXPLAIN SELECT DISTINCT * FROM docs WHERE id = 5 AND lang = 'en' ORDER BY year DESC LIMIT 0",
       "TableScan(table=docs mode=full where=true order_by=Some(OrderBy { column: \"year\", descending: true, "
       "key: None }) distinct=true limit=1 offset=0)"},
      {"EXPLAIN SELECT id FROM docs WHERE id = 'abc' ORDER BY concat(lower(title), 'a\"b\\c')",
       "TableScan(table=docs mode=full where=true order_by=Some(OrderBy { column: \"concat(lower(title),a\\\"b\\\\c)\", "
       "descending: false, key: Some(Func { name: \"concat\", args: [Func { name: \"lower\", args: "
       "[Column(\"title\")] }, Literal(\"a\\\"b\\\\c\")] }) }) distinct=false limit=20 offset=0)"},
      {"EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('') ORDER BY score",
       "TableScan(table=docs mode=full where=false order_by=Some(OrderBy { column: \"score\", descending: true, "
       "key: None }) distinct=false limit=20 offset=0)"},
      // A statement that would fail when run still explains.
      {"EXPLAIN SELECT id FROM unknown VECTOR SEARCH",
       "RetrievalScan(table=unknown sparse=false vector=true dense_backend=hnsw distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=table_level segments=4 segment_workers=1 "
       "indexes=[none] limit=20 offset=0 dense_route=none graph_walks=0 scanned_rows=0)"},

      // Only the view read and the row count fail a plan.
      {"EXPLAIN SELECT * FROM bad_view", "error: view file unreadable"},
      {"EXPLAIN SELECT COUNT(*) FROM broken", "error: row count failed"},
  };
  for (const auto& c : cases) {
    const std::string got = dispatch_text(backend, c.input);
    const std::string expected = std::string(c.expected).rfind("error: ", 0) == 0 ? c.expected
                                                                                   : "explain: " + std::string(c.expected);
    EXPECT_EQ(got, expected) << c.input;
  }
}

TEST(Explain, WithoutDirectoryRetrievalShowsNoStorage) {
  FakeBackend backend = probe_backend();
  backend.directory = false;
  EXPECT_EQ(dispatch_text(backend, "EXPLAIN SELECT id FROM docs VECTOR SEARCH e ANN([1])"),
            "explain: RetrievalScan(table=docs sparse=false vector=true dense_backend=hnsw distributed=false "
            "hyde=false crag=false graph_expand=false fusion_k=60 segment_scan=n/a segments=0 segment_workers=1 "
            "indexes=[none] limit=20 offset=0 dense_route=partition_graphs graph_walks=6 scanned_rows=1)");
  // No view either, and the row count still answers.
  EXPECT_EQ(dispatch_text(backend, "EXPLAIN SELECT COUNT(*) FROM v"), "explain: TrivialCountScan(table=v rows=0)");
}

TEST(Explain, StructureTextEscapes) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"year", "\"year\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},    // printable non-ASCII stays
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},                     // Cc
      {"\xC2\x85", "\"\\u{85}\""},                                        // Cc (NEL)
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", "\"a\\u{200b}b\\u{feff}\""},     // Cf
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{2028}\\u{2029}\""},           // Zl, Zp
      {"\xEE\x80\x80\xF4\x8F\xBF\xBD", "\"\\u{e000}\\u{10fffd}\""},     // Co
      {"\xCD\xB8\xEF\xBF\xBF", "\"\\u{378}\\u{ffff}\""},                 // Cn
      {"\xE3\x80\x80 \xC2\xA0", "\"\xE3\x80\x80 \xC2\xA0\""},           // spaces print
      {"\xFF" "a", "\"\xEF\xBF\xBD" "a\""},                               // ill-formed byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote_structure_text(c.text), c.quoted) << c.text;
  EXPECT_EQ(quote_structure_text(std::string("a\0b", 3)), "\"a\\0b\"");

  sql::OrderBy order_by{"lower(x)", true, sql::SqlExpr::func("lower", {sql::SqlExpr::column("x\n")})};
  EXPECT_EQ(render_order_by_structure(order_by),
            "OrderBy { column: \"lower(x)\", descending: true, key: Some(Func { name: \"lower\", args: "
            "[Column(\"x\\n\")] }) }");
}

TEST(Explain, GroupByNamesAreEscaped) {
  FakeBackend backend = probe_backend();
  SelectStatement select = parse_select_sql("SELECT COUNT(*) FROM docs GROUP BY a");
  select.group_by = {"tab\there", "zw\xE2\x80\x8Bsp"};
  select.group_by_exprs.resize(2);
  ASSERT_OK_AND_ASSIGN(const std::string line, explain_select(backend, select));
  EXPECT_EQ(line, "AggregateScan(table=docs group_by=[\"tab\\there\", \"zw\\u{200b}sp\"] limit=20 offset=0)");
}

}  // namespace
}  // namespace quivra::query
