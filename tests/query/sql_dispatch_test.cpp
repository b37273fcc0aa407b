// The statement dispatcher where the SQL data files (tests/python/sql, run
// here by sql_files_test.cpp) cannot reach: the catalog in memory and the
// stored segments behind a reply, file-system faults, a database without a
// directory, view files written by hand, and a bulk ingest in progress.
#include "query/sql_dispatch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "engine_test_util.h"
#include "query/materialized_view.h"
#include "sql/statement_parser.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "db/table_paths.h"

namespace quivra::query {
namespace {

using testing::Doc;

struct Case {
  std::string sql;
  std::string expected;
};

class SqlDispatchTest : public testing::EngineTest {
 protected:
  // Runs the cases in order (each may depend on the ones before).
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(reply(c.sql), c.expected) << c.sql;
  }

  bool exists(const std::string& relative) { return std::filesystem::exists(root_ + "/" + relative); }

  std::vector<std::string> catalog_names() {
    std::vector<std::string> names;
    for (const auto& [name, manifest] : core::iter_catalog_tables(catalog_)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SqlDispatchTest, ParseErrorsAndEmptyTexts) {
  for (const char* text : {"SELEC 1", "CREATE TABLE", "SELECT * FROM t; DROP"}) {
    auto parsed = sql::parse_statements(text);
    ASSERT_TRUE(parsed.is_error()) << text;
    EXPECT_EQ(reply(text), "ValueError: " + parsed.message()) << text;
  }
  // An empty text is no statement (";" and ";;" are in the SQL data files).
  EXPECT_EQ(reply(""), "ok:0 stmts");
}

// A table of one segment whose stored year is an int: REWRITE rewrites that
// segment with the declared float column, so the reply carries no hint, and
// neither does a later ALTER.
TEST_F(SqlDispatchTest, RewriteOfATableWithOneSegment) {
  run_cases({{"CREATE TABLE one (year int)", "ok: created table one"}});
  add("one", {Doc{"first", {{"year", "2020"}}, std::nullopt}, Doc{"second", {{"year", "2021"}}, std::nullopt}});
  const auto segments = [&] {
    auto m = storage::load_table_manifest(db::table_manifest_path(root_, "one"));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? m->segments : std::vector<std::string>{};
  };
  const std::vector<std::string> before = segments();
  ASSERT_EQ(before.size(), 1u);
  const auto stored_matches_declared = [&] {
    auto m = storage::load_table_manifest(db::table_manifest_path(root_, "one"));
    EXPECT_TRUE(m.is_ok()) << m.message();
    EXPECT_EQ(m->segments.size(), 1u);
    auto matches = storage::segment_matches_typed_columns(
        db::segment_file_path(root_, "one", m->segments.at(0)), m->column_types, core::default_file_system());
    EXPECT_TRUE(matches.is_ok()) << matches.message();
    return matches.value_or(false);
  };

  run_cases({{"ALTER TABLE one ALTER COLUMN year TYPE float",
              "ok: set column year type float on one (run COMPACT TABLE one FULL to rewrite segments)"}});
  EXPECT_FALSE(stored_matches_declared());
  run_cases({
      {"ALTER TABLE one ALTER COLUMN year TYPE float REWRITE",
       "ok: set column year type float on one; compacted 1 -> 1 segments"},
      {"ALTER TABLE one ALTER COLUMN year TYPE float", "ok: set column year type float on one"},
      {"SELECT id, year FROM one WHERE year > '2020.5'", "[1] id=(1) year=(2021)"},
  });
  EXPECT_TRUE(stored_matches_declared());
  EXPECT_NE(segments(), before);

  // The hint that a plain ALTER leaves is cleared by the statement it names.
  run_cases({
      {"ALTER TABLE one ALTER COLUMN year TYPE int",
       "ok: set column year type int on one (run COMPACT TABLE one FULL to rewrite segments)"},
      {"COMPACT TABLE one FULL", "ok: compacted one merges=1 segments 1 -> 1"},
      {"ALTER TABLE one ALTER COLUMN year TYPE int", "ok: set column year type int on one"},
      {"SELECT COUNT(*) FROM one", "_all=2.0"},
  });
  EXPECT_TRUE(stored_matches_declared());
}

// A catalog file that fails to load is never replaced; the statements still
// run against the catalog in memory.
TEST_F(SqlDispatchTest, CatalogThatFailedToLoadIsNotSavedOver) {
  test_util::write_text(root_ + "/catalog.json", "[{broken");
  reopen();
  EXPECT_EQ(reply("CREATE TABLE x"), "ok: created table x");
  EXPECT_EQ(reply("SHOW CREATE TABLE x"), "CREATE TABLE x USING HYBRID");
  EXPECT_EQ(test_util::read_text(root_ + "/catalog.json"), "[{broken");
}

// Two objects of one database change the catalog in turn, each while it is
// the writer: what the first one created, dropped and indexed after the
// second one read the catalog is kept when the second one changes it, in
// its memory and in the file, and so is each object's own change.
TEST_F(SqlDispatchTest, CatalogChangesOfObjectsWritingInTurnAreAllKept) {
  add("docs", {Doc{"apple", {}, std::nullopt}});
  ASSERT_EQ(reply("CREATE TABLE docs"), "ok: created table docs");
  ASSERT_EQ(reply("CREATE TABLE gone"), "ok: created table gone");
  ASSERT_OK_AND_ASSIGN(db::EngineDatabase late_db, db::open_engine_database(root_, true));
  ASSERT_OK_AND_ASSIGN(core::TableCatalog late_catalog, sql::load_catalog(root_));
  uint64_t late_writer_term = 0;
  QuerySession late{root_, late_db, late_catalog, &late_writer_term};

  EXPECT_EQ(reply("CREATE INDEX v ON docs (embedding) USING hnsw"),
            "ok: created index V on docs (EMBEDDING) USING HNSW");
  EXPECT_EQ(reply("CREATE TABLE u (n int)"), "ok: created table u");
  EXPECT_EQ(reply("DROP TABLE gone"), "ok: dropped table gone");
  db_.reset();
  EXPECT_EQ(testing::describe(execute_sql(late, "CREATE TABLE w (x float)")), "ok: created table w");

  const Case expected[] = {
      {"SHOW CREATE TABLE u", "CREATE TABLE u (n int) USING HYBRID"},
      {"SHOW CREATE TABLE w", "CREATE TABLE w (x float) USING HYBRID"},
      {"SHOW CREATE TABLE docs", "CREATE TABLE docs USING VECTOR"},
      {"SHOW CREATE TABLE gone", "ValueError: unknown table gone"},
  };
  for (const Case& c : expected) EXPECT_EQ(testing::describe(execute_sql(late, c.sql)), c.expected) << c.sql;
  reopen();
  for (const Case& c : expected) EXPECT_EQ(reply(c.sql), c.expected) << "reopened: " << c.sql;
}

// A CREATE TABLE whose manifest cannot be written reports it and leaves the
// catalog as it was.
TEST_F(SqlDispatchTest, FailedCreateTableChangesNothingUnreported) {
  core::FaultInjectionFileSystem fs(core::default_file_system());
  reopen(true, fs);
  fs.inject({.kind = core::FaultKind::Write, .nth = 1, .keep_failing = true});
  const std::string got = reply("CREATE TABLE x (n int)");
  EXPECT_EQ(got, "ValueError: injected fault");
  fs.clear_fault();
  EXPECT_TRUE(catalog_names().empty());
  EXPECT_EQ(reply("SHOW CREATE TABLE x"), "ValueError: unknown table x");
  EXPECT_FALSE(exists("x/manifest.json"));
  EXPECT_EQ(reply("CREATE TABLE x (n int)"), "ok: created table x");
  EXPECT_EQ(reply("SHOW CREATE TABLE x"), "CREATE TABLE x (n int) USING HYBRID");
}

// A reserved column name refuses CREATE TABLE before anything is made: no
// directory, no catalog entry, and a table of that name keeps its columns.
TEST_F(SqlDispatchTest, ReservedColumnNameMakesNothing) {
  ASSERT_EQ(reply("CREATE TABLE docs (n int)"), "ok: created table docs");
  run_cases({
      {"CREATE TABLE v (title text, embedding vector(4))", "ValueError: typed column name `embedding` is reserved"},
      {"CREATE TABLE ns.v (Id int)", "ValueError: typed column name `id` is reserved"},
      {"CREATE TABLE docs (title text, metadata_json json)",
       "ValueError: typed column name `metadata_json` is reserved"},
      {"SHOW CREATE TABLE v", "ValueError: unknown table v"},
      {"SHOW CREATE TABLE docs", "CREATE TABLE docs (n int) USING HYBRID"},
  });
  EXPECT_EQ(catalog_names(), std::vector<std::string>{"docs"});
  EXPECT_FALSE(exists("v"));
  EXPECT_FALSE(exists("ns.v"));
}

// A statement whose write finds no room for a file names its table (a
// view, its view) and the file, whatever the statement.
TEST_F(SqlDispatchTest, WritesWithoutRoomNameTheTableAndTheFile) {
  core::FaultInjectionFileSystem fs(core::default_file_system());
  reopen(true, fs);
  add("docs", {Doc{"apple pie", {}, std::nullopt}, Doc{"apple tart", {}, std::nullopt}});
  add("docs", {Doc{"banana", {}, std::nullopt}});
  const Case cases[] = {
      {"CREATE TABLE x (n int)", "table x: " + root_ + "/x/"},
      {"CREATE INDEX i ON docs (body) USING hybrid", "table docs: " + root_ + "/docs/"},
      {"COMPACT TABLE docs FULL", "table docs: " + root_ + "/docs/"},
      {"DELETE FROM docs WHERE id = 0", "table docs: " + root_ + "/docs/"},
      {"CREATE MATERIALIZED VIEW v AS SELECT * FROM docs SPARSE SEARCH body BM25('apple')",
       "materialized view v: " + root_ + "/_views/v/"},
  };
  const std::string text = ": No space left on device (os error 28)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    fs.inject({.kind = core::FaultKind::Write, .nth = 1, .keep_failing = true, .code = ENOSPC});
    const std::string got = reply(c.sql);
    fs.clear_fault();
    EXPECT_TRUE(got.starts_with("ValueError: " + c.expected)) << got;
    EXPECT_TRUE(got.ends_with(text)) << got;
  }
}

// DROP TABLE and the table listing of SHOW TABLES fail with OSError; the
// table a failed DROP leaves stays listed and in the catalog.
TEST_F(SqlDispatchTest, FileSystemFailuresOfDropAndShowTables) {
  core::FaultInjectionFileSystem fs(core::default_file_system());
  reopen(true, fs);
  add("docs", {Doc{"apple", {}, std::nullopt}});
  ASSERT_EQ(reply("CREATE TABLE docs"), "ok: created table docs");
  fs.inject({.kind = core::FaultKind::Remove, .nth = 1, .keep_failing = true});
  EXPECT_EQ(reply("DROP TABLE docs"), "OSError: injected fault");
  fs.clear_fault();
  EXPECT_TRUE(exists("docs/manifest.json"));
  EXPECT_EQ(catalog_names(), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(reply("SHOW TABLES"), "docs=1.0");
  fs.inject({.kind = core::FaultKind::Stat, .nth = 1, .keep_failing = true});
  EXPECT_EQ(reply("SHOW TABLES"), "OSError: injected fault");
  fs.clear_fault();
  EXPECT_EQ(reply("DROP TABLE docs"), "ok: dropped table docs");
  EXPECT_FALSE(exists("docs"));
}

// A database object without a directory: the statements that need one refuse
// with their texts, and nothing is written relative to the working directory.
TEST(SqlDispatchWithoutDirectory, StatementsThatNeedFilesRefuse) {
  db::EngineDatabase db = db::new_engine_database();
  core::TableCatalog catalog = core::init_table_catalog();
  QuerySession session{"", db, catalog};
  const std::string table = "quivra_nodir_probe";
  const Case cases[] = {
      {"CREATE TABLE " + table + " (n int)", "ok: created table " + table},
      {"SHOW CREATE TABLE " + table, "CREATE TABLE " + table + " USING HYBRID"},
      {"CREATE MATERIALIZED VIEW v AS SELECT * FROM " + table + " SPARSE SEARCH body BM25('a')",
       "ValueError: materialized views require a local on-disk database"},
      {"REFRESH MATERIALIZED VIEW v", "ValueError: materialized views require a local on-disk database"},
      {"DROP MATERIALIZED VIEW v", "ValueError: materialized views require a local on-disk database"},
      {"SHOW MATERIALIZED VIEWS", "ValueError: materialized views require a local on-disk database"},
      {"ALTER TABLE " + table + " ALTER COLUMN n TYPE float",
       "ValueError: ALTER COLUMN TYPE requires a local on-disk database"},
      {"ALTER TABLE " + table + " SET SEGMENT_WORKERS = 2",
       "ValueError: segment_workers requires a local on-disk database"},
      {"COMPACT TABLE " + table, "ValueError: COMPACT TABLE requires a local on-disk database"},
      {"DELETE FROM " + table + " WHERE id = 1", "ValueError: DELETE requires a local on-disk database"},
      {"DELETE FROM " + table + " WHERE id = 'x'", "ValueError: DELETE id value must be an integer, got 'x'"},
      {"SHOW INDEXES FROM " + table, "indexes on " + table + ": (none)"},
      {"DESCRIBE " + table, "table: " + table + "\nrows: 0\nvector_dim: none\nindexes: none"},
      {"SHOW TABLES", ""},
      {"EXPLAIN SELECT * FROM " + table + " SPARSE SEARCH body BM25('a')",
       "explain: RetrievalScan(table=" + table +
           " sparse=true vector=false dense_backend=none distributed=false hyde=false crag=false "
           "graph_expand=false fusion_k=60 segment_scan=n/a segments=0 segment_workers=1 indexes=[none] "
           "limit=20 offset=0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::describe(execute_sql(session, c.sql)), c.expected) << c.sql;
  EXPECT_FALSE(std::filesystem::exists(table));
  EXPECT_FALSE(std::filesystem::exists("_views"));
}

class MaterializedViewTest : public SqlDispatchTest {
 protected:
  void SetUp() override {
    SqlDispatchTest::SetUp();
    add_docs();
  }
  void add_docs() {
    add("docs", {Doc{"apple apple apple", {{"lang", "en"}, {"title", "a"}}, std::nullopt},
                 Doc{"apple apple banana", {{"lang", "fr"}, {"title", "b"}}, std::nullopt},
                 Doc{"apple banana cherry", {{"lang", "en"}, {"title", "c"}}, std::nullopt},
                 Doc{"banana cherry", {{"lang", "en"}, {"title", "d"}}, std::nullopt}});
  }
  // Two more documents, one of them an English apple.
  void add_more_docs() {
    add("docs", {Doc{"apple pie", {{"lang", "en"}, {"title", "e"}}, std::nullopt},
                 Doc{"apple tart", {{"lang", "fr"}, {"title", "f"}}, std::nullopt}});
  }
};

// What the view files hold and how hand-edited or damaged files answer.
TEST_F(MaterializedViewTest, ViewFilesOnDisk) {
  run_cases({
      {"CREATE MATERIALIZED VIEW Empty AS SELECT * FROM docs SPARSE SEARCH body BM25('durian')",
       "ok: created materialized view empty (0 rows)"},
      {"CREATE MATERIALIZED VIEW b AS SELECT * FROM docs SPARSE SEARCH body BM25('apple')",
       "ok: created materialized view b (3 rows)"},
      // The second and third lowest scores.
      {"SELECT id FROM b ORDER BY score ASC LIMIT 2 OFFSET 1", "[1, 0] id=(1, 0)"},
      {"DESCRIBE EMPTY", "materialized_view: empty\nrows: 0\nsource: cached search results"},
      {"DROP MATERIALIZED VIEW Nope", "ValueError: materialized view nope does not exist"},
  });
  const std::string empty = test_util::read_text(materialized_view_file_path(root_, "empty"));
  EXPECT_NE(empty.find("\"ids\": [],\n  \"scores\": []\n}"), std::string::npos) << empty;

  // Entries under "_views" that are not views are not listed; a file with
  // more ids than scores gives as many rows as there are scores.
  std::filesystem::create_directories(root_ + "/_views/stray");
  test_util::write_text(root_ + "/_views/notes.txt", "x");
  const std::string a = materialized_view_file_path(root_, "a");
  std::filesystem::create_directories(std::filesystem::path(a).parent_path());
  test_util::write_text(a, R"j({"query": "SELECT * FROM docs SPARSE SEARCH body BM25('banana')",)j"
                           R"j( "ids": [3, 1, 2], "scores": [0.5, 2.0]})j");
  run_cases({
      {"SHOW MATERIALIZED VIEWS", "a=3.0; b=3.0; empty=0.0"},
      {"SELECT id, title FROM a", "[3, 1] id=(3, 1) title=(d, b)"},
      {"SELECT id FROM a ORDER BY score", "[1, 3] id=(1, 3)"},
  });

  // A stored query that does not parse, or is no SELECT: REFRESH and SELECT
  // fail, the rows are still counted.
  const std::string parse_error = sql::parse_statements("SELEC x").message();
  const struct {
    const char* query;
    std::string error;
  } stored[] = {
      {"SELEC x", parse_error},
      {"DROP TABLE docs", "materialized view query must be SELECT"},
      {";", "materialized view query must be a single SELECT"},
  };
  for (const auto& q : stored) {
    std::string file = R"({"query": ")" + std::string(q.query) + R"(", "ids": [1], "scores": [1.0]})";
    test_util::write_text(a, file);
    run_cases({
        {"REFRESH MATERIALIZED VIEW a", "ValueError: " + q.error},
        {"SELECT id FROM a", "ValueError: " + q.error},
        {"SHOW MATERIALIZED VIEWS", "a=1.0; b=3.0; empty=0.0"},
    });
    EXPECT_EQ(test_util::read_text(a), file);
  }
  EXPECT_TRUE(exists("docs/manifest.json"));

  // A damaged file fails every statement that reads it.
  test_util::write_text(a, "{\"query\": \"q\", \"ids\": [1]");
  for (const char* sql : {"SHOW MATERIALIZED VIEWS", "DESCRIBE a", "SELECT id FROM a", "REFRESH MATERIALIZED VIEW a",
                          "EXPLAIN SELECT * FROM a"}) {
    EXPECT_EQ(reply(sql).rfind("ValueError: ", 0), 0u) << sql << ": " << reply(sql);
  }
  EXPECT_EQ(reply("DROP MATERIALIZED VIEW a"), "ok: dropped materialized view a");
  EXPECT_TRUE(exists("_views/stray"));
  EXPECT_TRUE(exists("_views/b/data.json"));
}

TEST_F(MaterializedViewTest, BuildGuardRefusesCreateAndRefresh) {
  ASSERT_EQ(reply("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH body BM25('apple')"),
            "ok: created materialized view top (3 rows)");
  ASSERT_OK(db().begin_bulk_ingest("docs"));
  run_cases({
      {"REFRESH MATERIALIZED VIEW top", "ValueError: bulk ingest in progress for table docs"},
      {"CREATE MATERIALIZED VIEW other AS SELECT * FROM docs SPARSE SEARCH body BM25('apple')",
       "ValueError: bulk ingest in progress for table docs"},
      {"SELECT id FROM top", "[0, 1, 2] id=(0, 1, 2)"},
  });
  EXPECT_FALSE(exists("_views/other"));
}

// A crash at any step of a REFRESH leaves a view that reads back whole: the
// old rows or the new ones.
TEST_F(MaterializedViewTest, CrashDuringRefreshLeavesAReadableView) {
  core::FaultInjectionFileSystem fs(core::default_file_system());
  reopen(true, fs);
  ASSERT_EQ(reply("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH body BM25('apple') "
                  "WHERE lang = 'en'"),
            "ok: created materialized view top (2 rows)");
  const std::string path = materialized_view_file_path(root_, "top");
  const std::string old_file = test_util::read_text(path);
  add_more_docs();

  // The steps of one REFRESH, and the file it writes.
  fs.reset_counters();
  ASSERT_EQ(reply("REFRESH MATERIALIZED VIEW top"), "ok: refreshed materialized view top (3 rows)");
  const uint64_t steps = fs.count(core::FaultKind::Any);
  const std::string new_file = test_util::read_text(path);
  ASSERT_GE(steps, 3u);
  ASSERT_NE(old_file, new_file);

  // Every step from the k-th on fails, a failing write tears its data.
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {true}, .keep_failing = {true}}, [&](const test_util::FaultStep& step) {
        // The old view, durable as it is (written around the wrapper after its
        // tracking was reset).
        ASSERT_OK(fs.simulate_crash());
        test_util::write_text(path, old_file);
        fs.inject(step.fault);
        const std::string answer = reply("REFRESH MATERIALIZED VIEW top");
        fs.clear_fault();
        ASSERT_OK(fs.simulate_crash());
        const std::string now = test_util::read_text(path);
        EXPECT_TRUE(now == old_file || now == new_file) << answer;
        EXPECT_TRUE(parse_materialized_view_json(now).is_ok());
        if (answer.rfind("ValueError", 0) == 0) {
          EXPECT_EQ(now, old_file) << "a failed refresh left a changed view";
        }
        EXPECT_EQ(reply("SELECT id FROM top").substr(0, 1), "[");
      });
}

}  // namespace
}  // namespace quivra::query
