// SELECT over the table store: the retrieval SELECT's steps in their order,
// table scans, analytics from memory and from segment files, EXPLAIN and
// WITH against a real database, and paged SELECTs.
#include "query/engine_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "query/retrieval_select.h"
#include "query_test_util.h"
#include "db/table_paths.h"
#include "db/deletes.h"
#include "query/materialized_view.h"

namespace quivra::query {
namespace {

using testing::Doc;
using testing::describe;

// Renders any outcome as text. Row results and analytics tables both go through describe; every
// other alternative is shown as "error: " plus its message, so each test compares one string.
std::string rows_text(const SelectOutcome& outcome) {
  return std::visit(
      [](const auto& node) -> std::string {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SelectRows>) {
          return describe(SqlOutput{node});
        } else if constexpr (std::is_same_v<T, AnalyticsTable>) {
          return describe(SqlOutput{node});
        } else {
          return "error: " + node.message;
        }
      },
      outcome.node);
}

// BM25 for 'apple' ranks these 0, 1, 2, 3, 4 (2 and 3 tie and go by id);
// 5 does not hold the word.
std::vector<Doc> fruit_docs() {
  // Languages by row are en, fr, en, de, fr, en. Only rows 0 and 1 have ts, and only row 4 has
  // promo. The DISTINCT, JOIN, BOOST and DECAY cases rest on these values.
  return {
      Doc{"apple apple apple", {{"lang", "en"}, {"title", "zeta"}, {"ts", "2000-01-01"}}, std::nullopt},
      Doc{"apple apple banana", {{"lang", "fr"}, {"title", "alpha"}, {"ts", "2999-01-01"}}, std::nullopt},
      Doc{"apple banana banana", {{"lang", "en"}, {"title", "mid"}}, std::nullopt},
      Doc{"apple banana cherry", {{"lang", "de"}, {"title", "beta"}}, std::nullopt},
      Doc{"apple cherry cherry cherry", {{"lang", "fr"}, {"title", "omega"}, {"promo", "yes"}}, std::nullopt},
      Doc{"banana cherry", {{"lang", "en"}, {"title", "none"}}, std::nullopt},
  };
}

// langs holds only en and de, so a JOIN on lang drops every fr row.
class RetrievalSelectTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    add("docs", fruit_docs());
    add("langs", {Doc{"", {{"code", "en"}}, std::nullopt}, Doc{"", {{"code", "de"}}, std::nullopt}});
  }
};

// Each step runs before the next: a different order would give another
// answer in every case below.
TEST_F(RetrievalSelectTest, StepsRunInTheirOrder) {
  const std::string from = "FROM docs SPARSE SEARCH body BM25('apple')";
  struct Case {
    std::string sql;
    std::string expected;
  };
  // Expected texts are matched as prefixes, so a case may stop early, as the score case does
  // before its numbers. LIMIT 0 still returns the top row, just as the budget test below turns it
  // into a request for 1.
  const Case cases[] = {
      {"SELECT id " + from, "[0, 1, 2, 3, 4] id=(0, 1, 2, 3, 4)"},
      // WHERE before the window, and it widens the budget: the only German
      // row is fourth but LIMIT 1 still finds it.
      {"SELECT id " + from + " WHERE lang = 'de' LIMIT 1", "[3] id=(3)"},
      {"SELECT id " + from + " WHERE lang = 'fr' LIMIT 1 OFFSET 1", "[4] id=(4)"},
      // JOIN after WHERE: 2 and 3 pass the WHERE and have a joined language.
      {"SELECT id FROM docs JOIN langs ON docs.lang = langs.code SPARSE SEARCH body BM25('apple') "
       "WHERE title != 'zeta' LIMIT 5",
       "[2, 3] id=(2, 3)"},
      // BOOST re-scores every candidate before the window takes the best.
      {"SELECT id " + from + " BOOST(promo, 100) LIMIT 1", "[4] id=(4)"},
      // DECAY: the row from 2000 decays to nothing; a future time does not decay.
      {"SELECT id " + from + " DECAY(ts, half_life=30)", "[1, 2, 3, 4, 0] id=(1, 2, 3, 4, 0)"},
      {"SELECT id " + from + " ORDER BY score ASC", "[4, 3, 2, 1, 0] id=(4, 3, 2, 1, 0)"},
      // ORDER BY before DISTINCT: the first row of each language in title
      // order (alpha fr, beta de, mid en), not in score order.
      {"SELECT DISTINCT lang " + from + " ORDER BY title", "[1, 3, 2] lang=(fr, de, en)"},
      // The window before the projection.
      {"SELECT title, score " + from + " LIMIT 2 OFFSET 1", "[1, 2] title=(alpha, mid) score=("},
      {"SELECT id " + from + " LIMIT 0", "[0] id=(0)"},
  };
  for (const Case& c : cases) {
    const std::string got = reply(c.sql);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.sql;
  }
}

// Counts cover every matched row after DISTINCT but before LIMIT and OFFSET. BM25('apple') matches
// rows 0 to 4, giving en=2 (0, 2), fr=2 (1, 4) and de=1 (3). Row 4 alone has promo, so the other
// four count as _null. An OFFSET past the end still reports the full counts.
TEST_F(RetrievalSelectTest, FacetsCountAfterDistinctAndBeforeTheWindow) {
  const auto facets = [&](const std::string& sql) {
    SelectOutcome out = execute_select(db(), testing::parse_select_sql(sql));
    const auto* rows = std::get_if<SelectRows>(&out.node);
    // A non-row outcome is reported as text, so the EXPECT_EQ shows what came back instead.
    if (rows == nullptr) return std::string("not rows: ") + rows_text(out);
    std::string text = std::to_string(rows->ids.size()) + " rows";
    for (const search::FacetCounts& f : rows->facets) {
      text += " " + f.field + ":";
      for (const auto& [value, count] : f.counts) text += " " + value + "=" + std::to_string(count);
    }
    return text;
  };
  const std::string from = "FROM docs SPARSE SEARCH body BM25('apple')";
  EXPECT_EQ(facets("SELECT id " + from + " FACETS (lang, promo)"),
            "5 rows lang: en=2 fr=2 de=1 promo: _null=4 yes=1");
  EXPECT_EQ(facets("SELECT DISTINCT lang " + from + " FACETS (lang)"), "3 rows lang: de=1 en=1 fr=1");
  EXPECT_EQ(facets("SELECT id " + from + " FACETS (lang) LIMIT 1 OFFSET 10"), "0 rows lang: en=2 fr=2 de=1");
}

// Only the third value follows a visible rule. It equals a plain LIMIT (10, 5000) and reaches 20
// for LIMIT 1 under a WHERE or a JOIN. It is 40 for LIMIT 2 with a WHERE, and stays 4294967295
// when the largest limit and offset are added, without wrapping.
TEST_F(RetrievalSelectTest, BudgetsAndRequests) {
  struct Case {
    const char* clauses;
    runtime::TierBudget budget;
  };
  const Case cases[] = {
      {"LIMIT 10", {500, 50, 10}},
      {"FACETS (lang) LIMIT 10 OFFSET 5", {1000, 100, 300}},
      {"WHERE lang = 'en' LIMIT 2", {1000, 100, 40}},
      {"WHERE id != 'x' LIMIT 1", {1000, 100, 20}},
      {"LIMIT 5000", {1000, 100, 5000}},
      {"LIMIT 0", {50, 5, 1}},
      {"LIMIT 4294967295 OFFSET 4294967295", {1000, 100, 4294967295u}},
  };
  for (const Case& c : cases) {
    const sql::SelectStatement select =
        testing::parse_select_sql(std::string("SELECT id FROM docs SPARSE SEARCH body BM25('x') ") + c.clauses);
    EXPECT_EQ(retrieval_tier_budget(select), c.budget) << c.clauses;
  }
  EXPECT_EQ(retrieval_tier_budget(testing::parse_select_sql(
                "SELECT id FROM docs JOIN langs ON docs.lang = langs.code SPARSE SEARCH body BM25('x') LIMIT 1")),
            (runtime::TierBudget{1000, 100, 20}));

  // BM25 parameters: the one not given takes its default.
  ASSERT_OK_AND_ASSIGN(core::SearchRequest request,
                       build_retrieval_request(db(), testing::parse_select_sql(
                                                         "SELECT id FROM docs SPARSE SEARCH body BM25('a', k1=2) "
                                                         "GRAPH EXPAND 0 FUSION K 0")));
  // k1 is given as 2 and b keeps its default of 0.75. GRAPH EXPAND 0 and FUSION K 0 both come back
  // as 1.
  EXPECT_EQ(request.bm25_params, (core::Bm25Params{2.0f, 0.75f}));
  EXPECT_EQ(request.expand_hops, 1u);
  EXPECT_EQ(request.rrf_k, 1u);
  EXPECT_TRUE(request.sparse);
  EXPECT_FALSE(request.dense);
  // An empty sparse query beside VECTOR SEARCH searches dense only, with the
  // empty text as its query.
  add("vec", {Doc{"a", {}, std::vector<float>{1, 0, 0}}, Doc{"b", {}, std::vector<float>{0, 1, 0}}});
  ASSERT_OK_AND_ASSIGN(request, build_retrieval_request(db(), testing::parse_select_sql(
                                                             "SELECT id FROM vec SPARSE SEARCH body BM25('') "
                                                             "VECTOR SEARCH embedding ANN()")));
  // An empty BM25 text next to VECTOR SEARCH turns sparse search off instead of being refused.
  EXPECT_FALSE(request.sparse);
  EXPECT_TRUE(request.dense);
  EXPECT_EQ(request.query, "");
  ASSERT_TRUE(request.query_vector.has_value());
  // ANN() with no argument still gets a query vector, sized to the table's three dimensions.
  EXPECT_EQ(request.query_vector->size(), 3u);
}

// Bad BM25 parameters are refused before any ranking: k1 must be at least 0 and b must lie between
// 0 and 1.
TEST_F(RetrievalSelectTest, Refusals) {
  EXPECT_EQ(reply("SELECT id FROM docs SPARSE SEARCH body BM25('apple', k1=-1)"),
            "ValueError: BM25 k1 must be a finite number >= 0");
  EXPECT_EQ(reply("SELECT id FROM docs SPARSE SEARCH body BM25('apple', b=2)"),
            "ValueError: BM25 b must be between 0 and 1");
  // Analytics and views run the same retrieval and refuse the same values.
  EXPECT_EQ(reply("SELECT lang, COUNT(*) FROM docs SPARSE SEARCH body BM25('apple', k1=-1) GROUP BY lang"),
            "ValueError: BM25 k1 must be a finite number >= 0");
  EXPECT_EQ(reply("CREATE MATERIALIZED VIEW v AS SELECT * FROM docs SPARSE SEARCH body BM25('apple', b=2)"),
            "ValueError: BM25 b must be between 0 and 1");
  // The refused CREATE left no view behind.
  EXPECT_EQ(reply("SHOW MATERIALIZED VIEWS"), "");
  EXPECT_EQ(reply("SELECT id FROM docs VECTOR SEARCH embedding ANN('apple')"),
            "ValueError: VECTOR SEARCH requires a table with embeddings");
  // ORDER BY title puts row 1 (alpha) first, and HIGHLIGHT wraps each of its matched words.
  EXPECT_EQ(reply("SELECT id FROM docs SPARSE SEARCH body BM25('apple') ORDER BY title LIMIT 1 HIGHLIGHT"),
            "[1] id=(1) snippet=(<em>apple</em> <em>apple</em> banana)");
  // Called directly with an empty BM25 text and no VECTOR SEARCH, rank_retrieval has no query at
  // all and refuses.
  EXPECT_EQ(rank_retrieval(db(), testing::parse_select_sql("SELECT id FROM docs SPARSE SEARCH body BM25('')"),
                           kStreamTierBudget)
                .message(),
            "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");
}

// While a table's searches are refused (bulk ingest, an index build), every
// form of retrieval over it is refused with the search's text, never
// answered as if nothing matched; what runs no retrieval still answers.
TEST_F(RetrievalSelectTest, RefusedWhileTheTableIsBulkIngestedOrIndexed) {
  add("vecs", {Doc{"apple pie", {{"lang", "en"}}, std::vector<float>{1, 0, 0, 0}},
               Doc{"apple tart", {{"lang", "fr"}}, std::vector<float>{0, 1, 0, 0}},
               Doc{"cherry pie", {{"lang", "en"}}, std::vector<float>{0, 0, 1, 0}}});
  // One statement for each path to a retrieval: sparse, vector, vector from text, hybrid, facets,
  // WHERE with ORDER BY, a CTE, analytics and a view.
  const std::vector<std::string> retrievals = {
      "SELECT id FROM vecs SPARSE SEARCH body BM25('apple')",
      "SELECT id FROM vecs VECTOR SEARCH embedding ANN([1, 0, 0, 0])",
      "SELECT id FROM vecs VECTOR SEARCH embedding ANN('apple')",
      "SELECT id FROM vecs SPARSE SEARCH body BM25('apple') VECTOR SEARCH embedding ANN([1, 0, 0, 0])",
      "SELECT id FROM vecs SPARSE SEARCH body BM25('apple') FACETS(lang)",
      "SELECT id FROM vecs SPARSE SEARCH body BM25('apple') WHERE lang = 'en' ORDER BY lang",
      "WITH c AS (SELECT * FROM vecs SPARSE SEARCH body BM25('apple')) SELECT id FROM c",
      "SELECT lang, COUNT(*) FROM vecs SPARSE SEARCH body BM25('apple') GROUP BY lang",
      "CREATE MATERIALIZED VIEW v AS SELECT * FROM vecs VECTOR SEARCH embedding ANN([1, 0, 0, 0])",
  };
  // Statements that retrieve nothing answer while the table is refused.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"SELECT id FROM vecs", "[0, 1, 2] id=(0, 1, 2)"},
      {"SELECT COUNT(*) FROM vecs", "_all=3.0"},
  };
  // EXPLAIN runs no retrieval. Its text is taken while the table is free, so later checks can
  // require the same text while searches are refused.
  const std::string explain = reply("EXPLAIN SELECT id FROM vecs SPARSE SEARCH body BM25('apple')");
  ASSERT_EQ(explain.rfind("explain: RetrievalScan(table=vecs", 0), 0u) << explain;
  // The first page of a paged SELECT.
  const auto first_page = [&](const std::string& sql) {
    SelectStream stream(db(), testing::parse_select_sql(sql), 2);
    return rows_text(stream.next_page());
  };
  // Checks everything that must keep working while the table is refused. The view must not exist,
  // so a refused CREATE left nothing behind.
  const auto expect_answers_besides = [&] {
    for (const auto& [sql, answer] : others) {
      EXPECT_EQ(reply(sql), answer) << sql;
    }
    EXPECT_EQ(reply("EXPLAIN SELECT id FROM vecs SPARSE SEARCH body BM25('apple')"), explain);
    EXPECT_FALSE(materialized_view_exists(db(), "v"));
  };

  ASSERT_OK(db().begin_bulk_ingest("vecs"));
  const std::string refusal = "bulk ingest in progress for table vecs";
  for (const std::string& sql : retrievals) {
    EXPECT_EQ(reply(sql), "ValueError: " + refusal) << sql;
  }
  // A paged SELECT reports the same refusal with "error: " instead of "ValueError: ".
  EXPECT_EQ(first_page(retrievals[0]), "error: " + refusal);
  expect_answers_besides();
  // The refusal holds for that table only.
  EXPECT_EQ(reply("SELECT id FROM docs SPARSE SEARCH body BM25('apple') LIMIT 2"), "[0, 1] id=(0, 1)");

  // Once the ingest is finished every form answers (here with rows).
  ASSERT_OK(db().finish_bulk_ingest("vecs", false));
  std::vector<std::string> answers;
  for (const std::string& sql : retrievals) {
    answers.push_back(reply(sql));
    const std::string& got = answers.back();
    // A row answer starts with "[" and is not the empty "[]".
    const bool rows = got.rfind("[", 0) == 0 && got.rfind("[]", 0) != 0;
    // The CREATE VIEW answer reports 3 rows, and the GROUP BY counts the two apple rows, 0 (en)
    // and 1 (fr).
    EXPECT_TRUE(rows || got == "ok: created materialized view v (3 rows)" || got == "en=1.0; fr=1.0")
        << sql << ": " << got;
  }
  // Dropping v lets the next pass create it again and lets expect_answers_besides find no view.
  ASSERT_EQ(reply("DROP MATERIALIZED VIEW v"), "ok: dropped materialized view v");
  const std::string page = first_page(retrievals[0]);
  EXPECT_EQ(page, "[0, 1] id=(0, 1)");

  // A build status that says "building": a retrieval is refused exactly
  // when a table search is, with the same text.
  test_util::write_text(db::build_status_path(root_, "vecs"), R"({"state":"building","updated_unix_secs":1})");
  // The test holds either way: if the check refuses, every retrieval must carry its message;
  // otherwise each must give its earlier answer.
  const core::Status guard = db::ensure_no_build_in_progress(db(), "vecs");
  for (size_t i = 0; i < retrievals.size(); ++i) {
    EXPECT_EQ(reply(retrievals[i]), guard.is_error() ? "ValueError: " + guard.message() : answers[i])
        << retrievals[i];
  }
  // If not refused, the CREATE VIEW just ran again and made v; it must go before
  // expect_answers_besides runs.
  if (guard.is_ok()) {
    ASSERT_EQ(reply("DROP MATERIALIZED VIEW v"), "ok: dropped materialized view v");
  }
  EXPECT_EQ(first_page(retrievals[0]), guard.is_error() ? "error: " + guard.message() : page);
  expect_answers_besides();
}

// A segment-only table has no dimension in memory: VECTOR SEARCH takes it
// from the segments' vector files, and DESCRIBE shows it.
TEST_F(RetrievalSelectTest, VectorDimensionFromSegmentFiles) {
  add_segments("segvec", {{Doc{"apple one", {}, std::vector<float>{1, 0, 0, 0}},
                           Doc{"apple two", {}, std::vector<float>{0, 1, 0, 0}}}});
  // Reopening without loading leaves segmented tables readable only from their segment files.
  reopen(false);
  const std::string got =
      reply("SELECT id FROM segvec SPARSE SEARCH body BM25('apple') VECTOR SEARCH embedding ANN('apple')");
  // Only the start of the rows is checked; a refusal would start with "ValueError".
  EXPECT_EQ(got.substr(0, 1), "[") << got;
  EXPECT_NE(reply("DESCRIBE segvec").find("vector_dim: 4"), std::string::npos) << reply("DESCRIBE segvec");
}

// The same rows, in memory and only in segment files, answer the same
// groups; deleted rows count nowhere.
class AnalyticsSourcesTest : public testing::EngineTest {};

// Forty rows in three years (i % 3). Every fifth row has no city, and every ninth has the text
// price "n/a". "Paris|x" is a city of its own, with a pipe in its name.
TEST_F(AnalyticsSourcesTest, MemoryAndSegmentFilesGiveTheSameGroups) {
  std::vector<Doc> rows;
  const char* cities[] = {"Paris", "Lyon", "Nice", "Paris|x"};
  for (int i = 0; i < 40; ++i) {
    std::map<std::string, std::string> m = {{"year", std::to_string(2000 + i % 3)},
                                            {"price", std::to_string(i % 7) + ".5"}};
    if (i % 5 != 0) m["city"] = cities[i % 4];
    if (i % 9 == 0) m["price"] = "n/a";
    rows.push_back(Doc{"row " + std::to_string(i), m, std::nullopt});
  }
  for (const char* t : {"m", "s"}) {
    // Both tables declare year as int, so the two sources read the same types.
    EXPECT_EQ(reply(std::string("CREATE TABLE ") + t + " (year int)"), std::string("ok: created table ") + t);
  }
  add("m", rows);
  // The segment table splits the same rows 15 and 25 across two segments.
  add_segments("s", {std::vector<Doc>(rows.begin(), rows.begin() + 15),
                       std::vector<Doc>(rows.begin() + 15, rows.end())});
  for (const char* t : {"m", "s"}) {
    // The same three ids go from both tables, so the deletes must be honoured by both sources.
    EXPECT_EQ(reply(std::string("DELETE FROM ") + t + " WHERE id IN (3, 4, 38)"),
              std::string("ok: deleted 3 rows from ") + t);
  }
  const char* statements[] = {
      "SELECT city, COUNT(*), AVG(price), MIN(price), MAX(price) FROM {} GROUP BY city",
      "SELECT year, COUNT(*), SUM(price) FROM {} GROUP BY year HAVING count > 12",
      "SELECT city, year, COUNT(*) FROM {} GROUP BY city, year LIMIT 0",
      "SELECT COUNT(*) FROM {}",
      "SELECT COUNT(*) FROM {} WHERE id < 10",
      "SELECT COUNT(*) FROM {} WHERE year >= 2001 AND city LIKE 'P%'",
      "SELECT lower(city), COUNT(*) FROM {} GROUP BY lower(city)",
      "SELECT COUNT(*) FROM {} SPARSE SEARCH body BM25('row') LIMIT 100",
  };
  for (std::string statement : statements) {
    const size_t at = statement.find("{}");
    std::string in_memory = statement, in_segments = statement;
    in_memory.replace(at, 2, "m");
    in_segments.replace(at, 2, "s");
    // The in-memory answer is the reference for the segment answer, and it must not be an error.
    const std::string expected = reply(in_memory);
    EXPECT_EQ(reply(in_segments), expected) << statement;
    EXPECT_EQ(expected.find("Error"), std::string::npos) << expected;
  }
  // The WHERE sees the id as the metadata filter does: ids 0..9 less 3 and 4.
  EXPECT_EQ(reply("SELECT COUNT(*) FROM m WHERE id < 10"), "_all=8.0");
}

// Declared date and timestamp columns come back from segment files as day
// and millisecond counts; every statement must answer as it did over the
// texts that were added: in memory before a reopen, loaded again after it,
// read from the segment files of a table not loaded, and segment-only.
class DeclaredDatesTest : public testing::EngineTest {};

TEST_F(DeclaredDatesTest, SameAnswersBeforeAndAfterAReopen) {
  // Row 4 has neither date, so it tests missing values in ORDER BY and GROUP BY.
  const std::vector<Doc> rows = {
      Doc{"news one", {{"published", "2023-12-31"}, {"at", "2023-12-31T23:59:59Z"}}, std::nullopt},
      Doc{"news two", {{"published", "2024-01-01"}, {"at", "2024-01-01T10:00:00Z"}}, std::nullopt},
      Doc{"news three", {{"published", "2024-02-15"}, {"at", "2024-02-15T08:30:00.250Z"}}, std::nullopt},
      Doc{"news four", {{"published", "2025-07-04"}, {"at", "2025-07-04T00:00:00Z"}}, std::nullopt},
      Doc{"news five", {{"lang", "en"}}, std::nullopt},
  };
  for (const char* t : {"mem", "seg"}) {
    ASSERT_EQ(reply(std::string("CREATE TABLE ") + t + " (published date, at timestamp)"),
              std::string("ok: created table ") + t);
  }
  add("mem", rows);
  // The segment copy splits the rows 2 and 3 across two segments.
  add_segments("seg", {std::vector<Doc>(rows.begin(), rows.begin() + 2), std::vector<Doc>(rows.begin() + 2, rows.end())});

  struct Case {
    const char* sql;
    const char* expected;  // from the added texts
  };
  // Output cells of a plain column are the stored values, which differ by
  // source (texts in memory, counts from segments); statements here read
  // them through comparisons, keys and functions.
  const Case cases[] = {
      {"SELECT id FROM {} WHERE published >= '2024-01-01'", "[1, 2, 3] id=(1, 2, 3)"},
      {"SELECT id FROM {} WHERE published < '2024-01-01'", "[0] id=(0)"},
      {"SELECT id FROM {} WHERE published BETWEEN '2024-01-01' AND '2024-12-31'", "[1, 2] id=(1, 2)"},
      {"SELECT id FROM {} WHERE at >= '2024-01-01' AND at < '2024-02-15T08:30:00.250'", "[1] id=(1)"},
      {"SELECT id FROM {} WHERE at = '2024-02-15 08:30:00.250'", "[2] id=(2)"},
      {"SELECT id FROM {} ORDER BY published DESC LIMIT 3", "[3, 2, 1] id=(3, 2, 1)"},
      // Rows without the field come first in ascending order.
      {"SELECT id FROM {} ORDER BY at ASC LIMIT 2", "[4, 0] id=(4, 0)"},
      {"SELECT extract('year', published) AS y, extract('hour', at) AS h FROM {} WHERE id < 4",
       "[0, 1, 2, 3] y=(2023, 2024, 2024, 2025) h=(23, 10, 8, 0)"},
      {"SELECT id FROM {} WHERE date_trunc('month', at) = '2024-02-01T00:00:00'", "[2] id=(2)"},
      {"SELECT COUNT(*) FROM {} WHERE published >= '2024-01-01'", "_all=3.0"},
      {"SELECT extract('year', published), COUNT(*) FROM {} GROUP BY extract('year', published)",
       "2023=1.0; 2024=2.0; 2025=1.0; _null=1.0"},
      {"SELECT id FROM {} SPARSE SEARCH body BM25('news') WHERE published >= '2024-02-01'", "[2, 3] id=(2, 3)"},
  };
  // Every {} is replaced, in case a statement names the table more than once.
  const auto answer = [&](const char* sql, const char* table) {
    std::string text = sql;
    for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, table);
    return reply(text);
  };
  // The first answers come from memory before any reopen and are also checked against the texts
  // written by hand.
  std::vector<std::string> before;
  for (const Case& c : cases) {
    before.push_back(answer(c.sql, "mem"));
    EXPECT_EQ(before.back(), c.expected) << c.sql;
    EXPECT_EQ(before.back().find("Error"), std::string::npos) << c.sql << ": " << before.back();
  }
  // seg is checked in both passes and is always segment-only; only mem changes between a reload
  // and no reload.
  for (const bool reload : {true, false}) {
    reopen(reload);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answer(cases[i].sql, "mem"), before[i]) << "reload=" << reload << ": " << cases[i].sql;
      EXPECT_EQ(answer(cases[i].sql, "seg"), before[i]) << "segment-only: " << cases[i].sql;
    }
  }
}

class TableScanOverStoreTest : public testing::EngineTest {};

// Row 2 is deleted from both the memory table and the segment table (split 3 and 3), so every case
// must skip it.
TEST_F(TableScanOverStoreTest, StatementsOverMemoryAndSegments) {
  add("docs", fruit_docs());
  const std::vector<Doc> fruit = fruit_docs();
  add_segments("seg", {std::vector<Doc>(fruit.begin(), fruit.begin() + 3), std::vector<Doc>(fruit.begin() + 3, fruit.end())});
  ASSERT_OK(db::delete_documents(db(), "docs", std::vector<uint64_t>{2}).status());
  ASSERT_OK(db::delete_documents(db(), "seg", std::vector<uint64_t>{2}).status());
  struct Case {
    const char* sql;
    const char* expected;
  };
  // An IN list with a repeated 3 returns row 3 twice, and DISTINCT folds it to one. Row 2 is
  // deleted and 9 does not exist. With en rows 0 and 5 left, OFFSET 1 gives 5.
  const Case cases[] = {
      {"SELECT id FROM {}", "[0, 1, 3, 4, 5] id=(0, 1, 3, 4, 5)"},
      {"SELECT id FROM {} WHERE id IN (9, 3, 3, 2)", "[3, 3] id=(3, 3)"},
      {"SELECT DISTINCT id FROM {} WHERE id IN (9, 3, 3, 2)", "[3] id=(3)"},
      {"SELECT title FROM {} WHERE lang = 'en' LIMIT 1 OFFSET 1", "[5] title=(none)"},
      {"SELECT title FROM {} ORDER BY title DESC LIMIT 2", "[0, 4] title=(zeta, omega)"},
      {"SELECT DISTINCT lang FROM {}", "[0, 1, 3] lang=(en, fr, de)"},
      {"SELECT id FROM {} JOIN langs ON {}.lang = langs.code", "[0, 3, 5] id=(0, 3, 5)"},
      {"SELECT upper(lang) AS l FROM {} WHERE id = 4", "[4] l=(FR)"},
  };
  // Added after the cases are written but before any reply runs, which is all the JOIN case needs.
  add("langs", {Doc{"", {{"code", "en"}}, std::nullopt}, Doc{"", {{"code", "de"}}, std::nullopt}});
  for (const Case& c : cases) {
    for (const char* table : {"docs", "seg"}) {
      std::string sql = c.sql;
      for (size_t at; (at = sql.find("{}")) != std::string::npos;) sql.replace(at, 2, table);
      EXPECT_EQ(reply(sql), c.expected) << sql;
    }
  }
}

// Past TableScanCursor::kOnePassAfter live ids a filter reads the rest of the
// table in one projected pass, and ORDER BY reads its key column the same
// way: the rows must be those of the row-by-row filter, from memory and from
// segment files alike.
TEST_F(TableScanOverStoreTest, LargeFiltersInOnePassKeepTheSameRows) {
  constexpr uint64_t kRows = 20000;
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < kRows; ++i) {
    // k is "hit" at 7, 5007, 10007 and 15007. p is written as text, so ORDER BY p compares bytes,
    // not numbers.
    std::map<std::string, std::string> m = {{"k", i % 5000 == 7 ? "hit" : "miss"},
                                            {"p", std::to_string((i * 7919) % 10007)}};
    if (i % 3 == 0) m["lang"] = "en";
    docs.push_back(Doc{"", m, std::nullopt});
  }
  add("mem", docs);
  add_segments("seg", {std::vector<Doc>(docs.begin(), docs.begin() + 12000),
                       std::vector<Doc>(docs.begin() + 12000, docs.end())});
  add("langs", {Doc{"", {{"code", "en"}}, std::nullopt}});
  for (const char* table : {"mem", "seg"}) {
    // 10007 is a hit, so after this delete only 7, 5007 and 15007 remain, and OFFSET 2 leaves
    // 15007.
    ASSERT_OK(db::delete_documents(db(), table, std::vector<uint64_t>{10007, 19999}).status());
  }

  // The expected rows, from the generated data.
  const auto matching = [&](const std::function<bool(uint64_t)>& keep) {
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < kRows; ++i) {
      if (i != 10007 && i != 19999 && keep(i)) ids.push_back(std::to_string(i));
    }
    return ids;
  };
  const auto hits = matching([](uint64_t i) { return i % 5000 == 7; });
  std::vector<uint64_t> by_p;
  for (const std::string& id : matching([](uint64_t i) { return i % 3 == 0; })) by_p.push_back(std::stoull(id));
  // stable_sort keeps ascending id among equal p texts, matching the tie order the table is
  // expected to use.
  std::stable_sort(by_p.begin(), by_p.end(), [](uint64_t a, uint64_t b) {
    return std::to_string((a * 7919) % 10007) > std::to_string((b * 7919) % 10007);  // untyped: bytes
  });
  const std::vector<std::string> top_p = {std::to_string(by_p[0]), std::to_string(by_p[1]), std::to_string(by_p[2])};
  // The ids from 19990 up that have lang: 19992, 19995 and 19998.
  const auto tail_ids = matching([](uint64_t i) { return i >= 19990 && i % 3 == 0; });

  for (const char* table : {"mem", "seg"}) {
    const std::string t = table;
    EXPECT_EQ(reply("SELECT id FROM " + t + " WHERE k = 'hit' LIMIT 10"),
              "[" + testing::joined(hits) + "] id=(" + testing::joined(hits) + ")");
    EXPECT_EQ(reply("SELECT id FROM " + t + " WHERE k = 'hit' LIMIT 10 OFFSET 2"),
              "[15007] id=(15007)");
    EXPECT_EQ(reply("SELECT id FROM " + t + " WHERE id >= 19990 AND lang = 'en' LIMIT 10"),
              "[" + testing::joined(tail_ids) + "] id=(" + testing::joined(tail_ids) + ")");
    EXPECT_EQ(reply("SELECT id FROM " + t + " JOIN langs ON " + t + ".lang = langs.code WHERE id >= 19990 LIMIT 10"),
              "[" + testing::joined(tail_ids) + "] id=(" + testing::joined(tail_ids) + ")");
    EXPECT_EQ(reply("SELECT id FROM " + t + " WHERE lang = 'en' ORDER BY p DESC LIMIT 3"),
              "[" + testing::joined(top_p) + "] id=(" + testing::joined(top_p) + ")");
  }
}

TEST_F(TableScanOverStoreTest, ExplainReadsTheDatabase) {
  add("docs", fruit_docs());
  add_segments("seg", {fruit_docs()});
  ASSERT_EQ(reply("ALTER TABLE docs SET SEGMENT_WORKERS = 3"), "ok: set segment_workers=3 on docs");
  ASSERT_EQ(reply("ALTER TABLE seg SET SEGMENT_WORKERS = 2"), "ok: set segment_workers=2 on seg");
  ASSERT_EQ(reply("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH body BM25('apple') LIMIT 3"),
            "ok: created materialized view top (3 rows)");
  struct Case {
    const char* sql;
    const char* expected;
  };
  // Both count scans give 6 without reading rows. The view's LIMIT 0 is shown as limit=1. A table
  // named nothing still yields a plan.
  const Case cases[] = {
      {"EXPLAIN SELECT * FROM docs", "TableScan(table=docs mode=full where=false order_by=None distinct=false "
                                     "limit=20 offset=0)"},
      {"EXPLAIN SELECT COUNT(*) FROM docs", "TrivialCountScan(table=docs rows=6)"},
      {"EXPLAIN SELECT COUNT(*) FROM seg", "TrivialCountScan(table=seg rows=6)"},
      {"EXPLAIN SELECT * FROM top LIMIT 0", "MaterializedViewScan(view=top cached_rows=3 limit=1 offset=0)"},
      {"EXPLAIN SELECT id FROM seg SPARSE SEARCH body BM25('apple') FACETS (lang)",
       "RetrievalScan(table=seg sparse=true vector=false dense_backend=none distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=bm25_shards segments=4 segment_workers=2 "
       "indexes=[segment_bm25] limit=20 offset=0 facets=[lang])"},
      {"EXPLAIN SELECT id FROM nothing VECTOR SEARCH embedding ANN('x')",
       "RetrievalScan(table=nothing sparse=false vector=true dense_backend=hnsw distributed=false hyde=false "
       "crag=false graph_expand=false fusion_k=60 segment_scan=table_level segments=4 segment_workers=",
      },
  };
  for (const Case& c : cases) {
    const std::string got = reply(c.sql);
    const std::string expected = std::string("explain: ") + c.expected;
    // Prefix match, because the tail of a plan can vary, such as the worker count for an unknown
    // table.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << c.sql;
  }
  const std::string docs = reply("EXPLAIN SELECT id FROM docs SPARSE SEARCH body BM25('apple')");
  // The ALTER's worker count reaches the plan of the memory table, and its index list includes
  // bm25.
  EXPECT_NE(docs.find("segment_workers=3 indexes=["), std::string::npos) << docs;
  EXPECT_NE(docs.find("bm25,"), std::string::npos) << docs;
}

TEST_F(TableScanOverStoreTest, WithClausesOverTheDatabase) {
  add("docs", fruit_docs());
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // The outer statement's missing WHERE replaces the CTE's.
      {"WITH c AS (SELECT * FROM docs WHERE lang = 'en') SELECT id FROM c LIMIT 3", "[0, 1, 2] id=(0, 1, 2)"},
      // The CTE's retrieval clause survives an outer statement without one.
      {"WITH c AS (SELECT * FROM docs SPARSE SEARCH body BM25('cherry')) SELECT id FROM c WHERE lang = 'fr'",
       "[4] id=(4)"},
      // b's body reads FROM a, which is then a table name, not a sibling CTE.
      {"WITH a AS (SELECT * FROM docs), b AS (SELECT * FROM a) SELECT id FROM b", "[] id=()"},
      {"WITH c AS (SELECT * FROM docs) SELECT id FROM d",
       "ValueError: WITH currently supports selecting from a defined CTE table name only"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.sql), c.expected) << c.sql;
}

// Paged SELECTs give the rows of their single-statement windows, without
// repeats or gaps, and end with a short page.
TEST_F(TableScanOverStoreTest, StreamsKeepTheirOrderBetweenPages) {
  std::vector<Doc> docs;
  for (int i = 0; i < 23; ++i) {
    // The x run (1 to 4 letters) varies each body's length and so its BM25 score. k takes i % 5
    // and title takes (i * 7) % 23 as text.
    docs.push_back(Doc{"apple " + std::string(static_cast<size_t>(1 + i % 4), 'x') + " word" + std::to_string(i),
                       {{"k", std::to_string(i % 5)}, {"title", std::to_string((i * 7) % 23)}},
                       std::nullopt});
  }
  add("docs", docs);
  // Deleting 6 leaves a gap in the ids that paging must not show.
  ASSERT_OK(db::delete_documents(db(), "docs", std::vector<uint64_t>{6}).status());
  const char* statements[] = {
      "SELECT id FROM docs",
      "SELECT id, k FROM docs WHERE k != '3' OFFSET 2",
      "SELECT title FROM docs ORDER BY title DESC",
      "SELECT DISTINCT k FROM docs",
      "SELECT id FROM docs SPARSE SEARCH body BM25('apple')",
      "SELECT id, k FROM docs SPARSE SEARCH body BM25('apple') WHERE k IN ('1', '2') OFFSET 1",
  };
  for (const char* text : statements) {
    // Page sizes of 1, 4 and 7 cover single rows, even pages and a short last page out of 22 rows.
    for (uint32_t page : {1u, 4u, 7u}) {
      sql::SelectStatement select = testing::parse_select_sql(text);
      SelectStream stream(db(), select, page);
      std::vector<std::string> pages;
      size_t rows = 0;
      // Stops at finished() or at an empty page, the way a page can end the stream.
      while (!stream.finished()) {
        SelectOutcome out = stream.next_page();
        const auto* got = std::get_if<SelectRows>(&out.node);
        ASSERT_NE(got, nullptr) << rows_text(out);
        if (got->ids.empty()) break;
        rows += got->ids.size();
        pages.push_back(rows_text(out));
      }
      // The same windows run one statement at a time.
      std::vector<std::string> expected;
      size_t expected_rows = 0;
      // The reference starts at the statement's own OFFSET and steps by the page size. It stops at
      // an empty or short window.
      for (uint32_t offset = select.offset;; offset += page) {
        sql::SelectStatement one = select;
        one.offset = offset;
        one.limit = page;
        SelectOutcome out = execute_select(db(), one);
        const auto* got = std::get_if<SelectRows>(&out.node);
        ASSERT_NE(got, nullptr) << rows_text(out);
        if (got->ids.empty()) break;
        expected_rows += got->ids.size();
        expected.push_back(rows_text(out));
        if (got->ids.size() < page) break;
      }
      EXPECT_EQ(pages, expected) << text << " page " << page;
      EXPECT_EQ(rows, expected_rows);
      EXPECT_GT(rows, 0u) << text;
    }
  }
}

TEST_F(TableScanOverStoreTest, StreamEndsAfterAFullLastPageAndPassesErrorsOn) {
  std::vector<Doc> docs(4);
  add("docs", docs);
  // The statement's LIMIT 1 does not cap the stream: pages of 2 return all four rows.
  SelectStream stream(db(), testing::parse_select_sql("SELECT id FROM docs LIMIT 1"), 2);
  EXPECT_EQ(rows_text(stream.next_page()), "[0, 1] id=(0, 1)");
  EXPECT_EQ(rows_text(stream.next_page()), "[2, 3] id=(2, 3)");
  // A full last page cannot show that the rows ran out, so one more call returns an empty page and
  // ends the stream.
  EXPECT_FALSE(stream.finished());
  EXPECT_EQ(rows_text(stream.next_page()), "[] id=()");
  EXPECT_TRUE(stream.finished());

  SelectStream analytics(db(), testing::parse_select_sql("SELECT COUNT(*) FROM docs"), 2);
  // An analytics statement answers in one page and is finished after it.
  EXPECT_EQ(rows_text(analytics.next_page()), "_all=4.0");
  EXPECT_TRUE(analytics.finished());
  SelectStream bad(db(), testing::parse_select_sql("SELECT id FROM docs SPARSE SEARCH body BM25('a', b=7)"), 2);
  // An error ends the stream after one page.
  EXPECT_EQ(rows_text(bad.next_page()), "error: BM25 b must be between 0 and 1");
  EXPECT_TRUE(bad.finished());
}

}  // namespace
}  // namespace quivra::query
