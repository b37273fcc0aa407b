#include "query/metadata_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "query/delete.h"
#include "query_test_util.h"
#include "db/deletes.h"
#include "db/document_reads.h"

namespace quivra::query {
namespace {

using testing::Doc;

// Four documents: ids 0..3 wherever they are stored.
std::vector<Doc> fixture_docs() {
  return {
      Doc{"red fruit", {{"lang", "en"}, {"title", "apple"}, {"n", "1"}}, std::nullopt},
      Doc{"yellow fruit", {{"lang", "fr"}, {"title", "banane"}, {"n", " 12 "}}, std::nullopt},
      Doc{"small fruit", {{"lang", "en"}, {"title", "cherry"}}, std::nullopt},
      Doc{"green fruit", {{"lang", "de"}, {"title", "apple"}, {"n", "007"}, {"text", "x"}}, std::nullopt},
  };
}

// The candidates [3, 0, 1, 2, 99] with distinct scores, so that order and
// scores can be checked after a filter.
core::CandidateSet candidates() {
  core::CandidateSet set;
  for (uint64_t id : {3, 0, 1, 2, 99}) core::candidate_set_push(set, id, 10.0f - static_cast<float>(id % 10));
  return set;
}

std::string ids_and_scores(const core::CandidateSet& set) {
  std::string out;
  for (size_t i = 0; i < set.size(); ++i) {
    out += (i == 0 ? "" : " ") + std::to_string(set.ids[i]) + ":" + core::format_f32_json(set.scores[i]);
  }
  return out;
}

class MetadataFilterTest : public testing::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The fixture as table `name`: in memory, or only in segment files.
  void make_table(const std::string& name, const std::vector<Doc>& docs) {
    if (GetParam()) {
      add_segments(name, {docs});
    } else {
      add(name, docs);
    }
  }
};

TEST_P(MetadataFilterTest, WhereKeepsMatchingCandidatesInOrderWithTheirScores) {
  make_table("docs", fixture_docs());
  struct Case {
    const char* where;
    const char* kept;
  };
  const Case cases[] = {
      {"lang = 'en'", "0:10.0 2:8.0"},
      {"lang != 'en'", "3:7.0 1:9.0"},
      // id compares as an integer, read from the document id.
      {"id < 2", "0:10.0 1:9.0"},
      {"id = '003'", "3:7.0"},
      {"id = 'abc'", ""},
      // An untyped column orders numbers only (trimmed); the others are false.
      {"n > 10", "1:9.0"},
      {"n >= 7", "3:7.0 1:9.0"},
      {"title > 'a'", ""},
      {"title LIKE 'a%'", "3:7.0 0:10.0"},
      {"n NOT BETWEEN 2 AND 9", "0:10.0 1:9.0"},
      // text names a metadata field, never the document text.
      {"text = 'x'", "3:7.0"},
      {"text LIKE '%fruit%'", ""},
      {"length(title) = 6", "1:9.0 2:8.0"},
      {"upper(lang) = 'EN'", "0:10.0 2:8.0"},
  };
  for (const Case& c : cases) {
    core::CandidateSet set = candidates();
    ASSERT_OK(apply_metadata_filter(db(), "docs", testing::parse_predicate_text(c.where), set, 0));
    EXPECT_EQ(ids_and_scores(set), c.kept) << c.where;
  }
}

TEST_P(MetadataFilterTest, DeletedAndUnknownCandidatesAreDroppedWhateverThePredicate) {
  make_table("docs", fixture_docs());
  ASSERT_OK(db::delete_documents(db(), "docs", std::vector<uint64_t>{1}).status());
  core::CandidateSet set = candidates();
  ASSERT_OK(apply_metadata_filter(db(), "docs", testing::parse_predicate_text("lang != 'zz'"), set, 0));
  EXPECT_EQ(ids_and_scores(set), "3:7.0 0:10.0 2:8.0");

  // An empty candidate set reads nothing, so even a table whose files fail
  // answers at once.
  core::CandidateSet none;
  ASSERT_OK(apply_metadata_filter(db(), "never", testing::parse_predicate_text("a = 1"), none, 0));
  EXPECT_TRUE(none.empty());
}

TEST_P(MetadataFilterTest, JoinKeepsCandidatesWhoseKeyTheJoinedTableHolds) {
  make_table("docs", fixture_docs());
  make_table("langs", {Doc{"", {{"code", "en"}}, std::nullopt}, Doc{"", {{"code", "de"}}, std::nullopt},
                       Doc{"", {{"code", "fr"}}, std::nullopt}});
  // The joined table's French row is deleted: it no longer matches.
  ASSERT_OK(db::delete_documents(db(), "langs", std::vector<uint64_t>{2}).status());

  core::CandidateSet set = candidates();
  ASSERT_OK(semi_join_candidates(db(), "docs", sql::JoinClause{"langs", "lang", "code"}, set));
  EXPECT_EQ(ids_and_scores(set), "3:7.0 0:10.0 2:8.0");

  // Keys compare as bytes: "EN" is not "en"; a missing left key never joins;
  // a table that holds no rows joins nothing.
  set = candidates();
  ASSERT_OK(semi_join_candidates(db(), "docs", sql::JoinClause{"langs", "title", "code"}, set));
  EXPECT_TRUE(set.empty());
  set = candidates();
  ASSERT_OK(semi_join_candidates(db(), "docs", sql::JoinClause{"nothing_here", "lang", "code"}, set));
  EXPECT_TRUE(set.empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, MetadataFilterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SegmentOnly") : std::string("InMemory");
                         });

// The join key set is built from the joined table once and agrees with a
// pairwise scan of its rows.
TEST(JoinKeys, MatchThePairwiseScan) {
  JoinKeySet keys;
  keys.values = {"a", "b|c", ""};
  search::DocumentMap documents;
  const std::vector<std::optional<std::string>> values = {"a", "b", "b|c", "", std::nullopt, "A"};
  core::CandidateSet set;
  for (uint64_t id = 0; id < values.size(); ++id) {
    runtime::CorpusDocumentRecord record;
    record.id = id;
    if (values[id]) record.metadata["k"] = *values[id];
    documents.emplace(id, record);
    core::candidate_set_push(set, id, 1.0f);
  }
  core::candidate_set_push(set, 77, 1.0f);  // no document
  keep_join_matches("k", keys, documents, set);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{0, 2, 3}));
}

class DeleteThroughStoreTest : public testing::EngineTest {};

TEST_F(DeleteThroughStoreTest, CountsOnlyIdsTheTableHoldsAndDeletesNothingOnError) {
  add("docs", fixture_docs());
  const auto del = [&](const std::string& where) -> std::string {
    auto parsed = sql::parse_statements("DELETE FROM Docs" + where);
    if (parsed.is_error()) return "parse error";
    auto count = execute_delete(db(), "DOCS", std::get<sql::Delete>(parsed->front()).predicate);
    return count.is_ok() ? std::to_string(*count) : "error: " + count.message();
  };
  EXPECT_EQ(del(""), "error: DELETE requires a WHERE clause (use DROP TABLE to remove all rows)");
  EXPECT_EQ(del(" WHERE id IN (0, 'x')"), "error: DELETE id value must be an integer, got 'x'");
  EXPECT_EQ(del(" WHERE id > 0"), "error: DELETE only supports `id = N` or `id IN (...)`");
  EXPECT_EQ(del(" WHERE lang = 'en'"), "error: DELETE WHERE supports only `id = N` or `id IN (...)` in this version");
  ASSERT_OK_AND_ASSIGN(uint64_t rows, db::table_row_count(db(), "docs"));
  EXPECT_EQ(rows, 4u);

  EXPECT_EQ(del(" WHERE id = 1"), "1");
  EXPECT_EQ(del(" WHERE id = 1"), "0");
  EXPECT_EQ(del(" WHERE id = 99"), "0");  // never stored: nothing to delete
  EXPECT_EQ(del(" WHERE id IN (2, 2) OR id = ' +3 '"), "2");
  ASSERT_OK_AND_ASSIGN(rows, db::table_row_count(db(), "docs"));
  EXPECT_EQ(rows, 1u);
}

}  // namespace
}  // namespace quivra::query
