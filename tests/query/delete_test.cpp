/*
 * Checks how a DELETE's WHERE becomes a list of ids, how a single id value is parsed as an
 * unsigned integer, and that execute_delete hands the whole list to the store callback or, on any
 * refusal, never calls it. Each statement goes through the SQL statement parser and
 * delete_predicate takes out its predicate. ids_text then renders either the ids or the error as
 * one string, so each case compares a single text. RecordingStore supplies a delete callback that
 * records every call it receives.
 */
#include "query/delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"

namespace quivra::query {
namespace {

// Expected when the statement has no WHERE at all.
constexpr const char* kNoWhere = "DELETE requires a WHERE clause (use DROP TABLE to remove all rows)";
// Expected when id is compared with anything but =, such as >, != or <=, even inside an OR whose
// other branch is valid.
constexpr const char* kOnlyEquality = "DELETE only supports `id = N` or `id IN (...)`";
// Expected for every other shape: another column, AND, BETWEEN, LIKE, a function of id, or an OR
// that mixes id with another column.
constexpr const char* kShape = "DELETE WHERE supports only `id = N` or `id IN (...)` in this version";

// The predicate of one parsed DELETE statement.
std::optional<sql::SqlPredicate> delete_predicate(const std::string& statement) {
  auto parsed = sql::parse_statements(statement);
  EXPECT_TRUE(parsed.is_ok()) << statement << ": " << parsed.message();
  // Exactly one statement, and it must be a DELETE. Anything else records a failure and returns
  // nullopt, so callers never read the wrong variant.
  if (parsed.is_error() || parsed->size() != 1 || !std::holds_alternative<sql::Delete>(parsed->front())) {
    ADD_FAILURE() << statement << ": not one DELETE";
    return std::nullopt;
  }
  // The DELETE FROM docs case below passes this result on, and execute_delete answers it with
  // kNoWhere.
  return std::get<sql::Delete>(parsed->front()).predicate;
}

// "1 2 3" or "error: " and the message.
std::string ids_text(const std::string& where) {
  // Each case is wrapped in a full statement against table t, so the WHERE text goes through the
  // same parser as a real DELETE.
  const std::optional<sql::SqlPredicate> predicate = delete_predicate("DELETE FROM t WHERE " + where);
  if (!predicate) return "no predicate";
  // Ids keep their order and their duplicates. "id IN (3) OR id = 1 OR id = 3" gives "3 1 3".
  auto ids = delete_ids_from_predicate(*predicate);
  if (ids.is_error()) return "error: " + ids.message();
  std::string out;
  // Single spaces between ids and none before the first, so {1, 2, 3} gives "1 2 3".
  for (uint64_t id : *ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

TEST(DeleteTest, IdsFromPredicate) {
  struct Case {
    const char* where;
    std::string expected;
  };
  const std::string e = "error: ";
  // Quoted values count when they hold an unsigned integer after trimming and one leading plus. A
  // refusal quotes the value as written, so ' 2x ' keeps its spaces.
  const Case cases[] = {
      {"id = 5", "5"},
      {"id IN (1, 1, 2)", "1 1 2"},
      {"id = 1 OR id IN (2, 3)", "1 2 3"},
      {"id IN (3) OR id = 1 OR id = 3", "3 1 3"},
      {"id = '+7'", "7"},
      {"id = ' 7 '", "7"},
      {"id = '18446744073709551615'", "18446744073709551615"},
      {"id = -1", e + "DELETE id value must be an integer, got '-1'"},
      {"id IN (1, 'x', 3)", e + "DELETE id value must be an integer, got 'x'"},
      {"id = 1 OR id = ' 2x '", e + "DELETE id value must be an integer, got ' 2x '"},
      {"id > 5", e + kOnlyEquality},
      {"id != 5", e + kOnlyEquality},
      {"id = 1 OR id <= 5", e + kOnlyEquality},
      {"title = 'x'", e + kShape},
      {"title IN ('x')", e + kShape},
      {"id = 1 AND id = 2", e + kShape},
      {"id BETWEEN 1 AND 3", e + kShape},
      {"id LIKE '1%'", e + kShape},
      {"length(id) = 1", e + kShape},
      {"id = 1 OR title = 'x'", e + kShape},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_text(c.where), c.expected) << c.where;
}

TEST(DeleteTest, ParseDeleteId) {
  struct Case {
    const char* value;
    std::optional<uint64_t> id;
  };
  // Surrounding whitespace is trimmed, including U+3000, and leading zeros are accepted.
  // 18446744073709551615 is the largest accepted value; one more overflows and is refused. Empty
  // input, a lone sign, "-0", a doubled sign, a decimal, an exponent and an inner space are
  // refused too.
  const Case cases[] = {
      {"7", 7},         {"+7", 7},          {" 7\u3000", 7},     {"007", 7},
      {"0", 0},         {"18446744073709551615", UINT64_MAX},      {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-0", std::nullopt},
      {"++7", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"7 7", std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = parse_delete_id(c.value);
    if (c.id) {
      ASSERT_TRUE(id.is_ok()) << c.value << ": " << id.message();
      EXPECT_EQ(*id, *c.id) << c.value;
    } else {
      EXPECT_ERROR_TEXT(id, "DELETE id value must be an integer, got '" + std::string(c.value) + "'");
    }
  }
}

// A stand-in for the table store that records every call.
struct RecordingStore {
  // One call as the store saw it: the table name after execute_delete lower-cases it, and the ids
  // in their order.
  struct Call {
    std::string table;
    std::vector<uint64_t> ids;
  };
  std::vector<Call> calls;
  // The callback captures this, so the RecordingStore must outlive every use of the returned
  // function.
  DeleteDocumentsFn fn() {
    return [this](const std::string& table, const std::vector<uint64_t>& ids) -> core::Result<uint64_t> {
      calls.push_back({table, ids});
      // Every id counts as deleted, duplicates included, so the count execute_delete returns is
      // the store's own.
      return static_cast<uint64_t>(ids.size());
    };
  }
};

TEST(DeleteTest, ExecuteHandsTheWholeListToTheStoreOrNothing) {
  RecordingStore store;
  // "Docs" is mixed case, and the store must receive "docs". The duplicate 4 is passed on, so the
  // count is 3.
  ASSERT_OK_AND_ASSIGN(const uint64_t n,
                       execute_delete(store.fn(), "Docs", delete_predicate("DELETE FROM docs WHERE id IN (4, 4, 9)")));
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.calls[0].table, "docs");
  EXPECT_EQ(store.calls[0].ids, (std::vector<uint64_t>{4, 4, 9}));

  // Failures reach the store not at all.
  store.calls.clear();
  EXPECT_ERROR_TEXT(execute_delete(store.fn(), "docs", delete_predicate("DELETE FROM docs")), kNoWhere);
  EXPECT_ERROR_TEXT(execute_delete(store.fn(), "docs", delete_predicate("DELETE FROM docs WHERE id = 1 OR id = 'x'")),
                    "DELETE id value must be an integer, got 'x'");
  EXPECT_ERROR_TEXT(execute_delete(store.fn(), "docs", delete_predicate("DELETE FROM docs WHERE id < 3")),
                    kOnlyEquality);
  EXPECT_ERROR_TEXT(execute_delete(store.fn(), "docs", delete_predicate("DELETE FROM docs WHERE lang = 'en'")),
                    kShape);
  // Each refusal above, including an OR whose first branch is valid, is decided before the store
  // is called.
  EXPECT_TRUE(store.calls.empty());

  // Table names are lower-cased in full Unicode; the store's error passes up unchanged.
  const DeleteDocumentsFn failing = [&](const std::string& table, const std::vector<uint64_t>&) -> core::Result<uint64_t> {
    return core::Error("cannot write tombstones of " + table);
  };
  // "ÉTÉ" must become "été", so lower-casing goes beyond ASCII.
  EXPECT_ERROR_TEXT(execute_delete(failing, "ÉTÉ", delete_predicate("DELETE FROM t WHERE id = 1")),
                    "cannot write tombstones of été");
}

}  // namespace
}  // namespace quivra::query
