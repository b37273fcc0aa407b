/*
 * Checks how a WHERE predicate is judged against one document's metadata, held as a map of field
 * name to stored text with a separate map of declared column types. run_cases parses each WHERE
 * text through the shared helper and asks eval_row_predicate for a yes or no, always with the same
 * types and the fixed clock kNow. Other tests call the pieces beneath it directly:
 * compare_column_values, which gives a partial ordering, and like_match, which is compared with a
 * dynamic-programming reference on random inputs and held to a step bound counted by
 * detail::like_match_counted.
 */
#include "query/row_predicate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/declared_values.h"
#include "query/query_test_util.h"

namespace quivra::query {
namespace {

using core::ColumnType;
using testing::parse_predicate_text;

// The fixed clock passed to every evaluation, so that now() and age() give the same result on
// every run; the now() case compares it with the text '1700000000000'.
constexpr int64_t kNow = 1'700'000'000'000;

// Columns not listed here, such as title, price, spaced, text, empty and missing, are untyped, and
// the cases show that untyped columns order only values that read as numbers. The map is built
// once and shared by every run_cases call.
const ColumnTypeMap& fixture_types() {
  static const ColumnTypeMap t = {
      {"id", ColumnType::Int},      {"n", ColumnType::Int},          {"f", ColumnType::Float},
      {"flag", ColumnType::Bool},   {"day", ColumnType::Date},       {"ts", ColumnType::Timestamp},
      {"label", ColumnType::Text},  {"tag", ColumnType::Uuid},
  };
  return t;
}

// Every value is stored as text, as a document holds it: spaced pads a number with blanks, empty
// is the empty string, and day and ts hold the text forms of a date and a timestamp.
const PredicateRow& fixture_row() {
  static const PredicateRow r = {
      {"id", "7"},        {"title", "abc"},     {"price", "12.5"},  {"spaced", " 12 "},
      {"n", "10"},        {"f", "2.5"},          {"flag", "true"},   {"day", "2024-01-01"},
      {"ts", "2024-01-01T10:00:00Z"},            {"label", "b"},     {"text", "meta"},
      {"tag", "B-2"},     {"empty", ""},
  };
  return r;
}

// One WHERE text and the result eval_row_predicate must give for it.
struct PredicateCase {
  const char* where;
  bool expected;
};

// parse_predicate_text fails the test itself when the text does not parse whole. The WHERE text is
// streamed into the failure message, so each failing case is named.
void run_cases(const PredicateRow& row, const std::vector<PredicateCase>& cases) {
  for (const PredicateCase& c : cases) {
    EXPECT_EQ(eval_row_predicate(parse_predicate_text(c.where), row, fixture_types(), kNow), c.expected)
        << c.where;
  }
}

// id = '007' is true because id is declared Int and both sides read as the integer 7. title is
// untyped and has no order with a word, so both title > 'm' and title < 'm' are false, while title
// != 'm' is true because it falls back to comparing bytes.
TEST(RowPredicateTest, Comparisons) {
  run_cases(fixture_row(), {
      // id is an int column: numeric equality, no order with a word.
      {"id = '007'", true},
      {"id = 'abc'", false},
      {"id != 'abc'", true},
      {"id > 6", true},
      // Untyped and declared-text columns order numbers only; = and != compare
      // bytes when there is no order.
      {"title > 'm'", false},
      {"title < 'm'", false},
      {"title = 'abc'", true},
      {"title = 'ABC'", false},
      {"title != 'm'", true},
      {"label > 'a'", false},
      {"label = 'b'", true},
      {"price > 10", true},
      {"price = '12.50'", true},
      {"price <= '12.5'", true},
      {"spaced > 11", true},
      {"spaced = 12", true},
      {"spaced = ' 12 '", true},
      {"empty = ''", true},
      {"empty < 1", false},
      // Typed columns.
      {"n < 9", false},
      {"n >= 10", true},
      {"n = '10.0'", true},
      {"n = '+10'", true},
      {"f = '2.50'", true},
      {"f > 'nan'", false},
      {"f != 'nan'", true},
      {"flag = 'yes'", true},
      {"flag > 'false'", true},
      {"tag > 'A'", true},
      {"tag < 'a'", true},
      {"day >= '2024-01-01'", true},
      {"day = '2024/01/01'", true},
      {"day < '2023-12-31'", false},
      {"ts > '2024-01-01'", true},
      {"ts < '2024-01-01T10:00:01'", true},
      // Absent columns are false under every operator.
      {"missing = 'x'", false},
      {"missing != 'x'", false},
      {"missing < 1", false},
  });
}

// When a bound does not read as a number, BETWEEN is false and NOT BETWEEN is true. A missing
// column is false under both forms, so NOT negates the comparison but does not negate the column's
// absence.
TEST(RowPredicateTest, InBetweenLikeAndLogic) {
  run_cases(fixture_row(), {
      {"n IN (1, '10.0', 3)", true},
      {"n IN (1, 2)", false},
      {"title IN ('x', 'abc')", true},
      {"title IN ('ABC')", false},
      {"spaced IN (12)", true},
      {"missing IN ('x')", false},
      {"n BETWEEN 5 AND 10", true},
      {"n BETWEEN 11 AND 20", false},
      {"n NOT BETWEEN 5 AND 10", false},
      {"n BETWEEN 'a' AND 20", false},
      {"n NOT BETWEEN 'a' AND 20", true},
      {"title BETWEEN 'a' AND 'z'", false},
      {"day BETWEEN '2023-12-31' AND '2024-01-02'", true},
      {"missing BETWEEN 1 AND 2", false},
      {"missing NOT BETWEEN 1 AND 2", false},
      {"title LIKE 'a%'", true},
      {"title LIKE 'A%'", false},
      {"title NOT LIKE 'a%'", false},
      {"title NOT LIKE 'x%'", true},
      {"missing LIKE '%'", false},
      {"missing NOT LIKE 'x'", false},
      {"n = 10 AND title = 'abc'", true},
      {"n = 10 AND title = 'x'", false},
      {"n = 1 OR title = 'abc'", true},
      {"n = 1 OR missing = 'x'", false},
      {"(n = 1 OR n = 10) AND (title LIKE '%c' OR missing = 1)", true},
  });
}

// The function's result type decides how its result is compared. length gives Int, so '3.0' equals
// 3 and 'x' has no order with it. lower has no result type, so 'abc' orders by bytes and
// lower(title) < 'm' is true, even though the untyped title column itself has no order with words.
TEST(RowPredicateTest, FunctionComparisons) {
  run_cases(fixture_row(), {
      // Int result type.
      {"length(title) = 3", true},
      {"length(title) = '3.0'", true},
      {"length(title) > 2", true},
      {"length(title) < 'x'", false},
      {"length(title) != 'x'", true},
      // Float result type: round(2.5) is 3, compared as a float.
      {"round(f) >= '2.5'", true},
      {"round(f) = 3", true},
      {"abs(n) > 9", true},
      // No result type: numbers order numerically, anything else by bytes.
      {"upper(title) = 'ABC'", true},
      {"lower(title) > 'm'", false},
      {"lower(title) < 'm'", true},
      {"concat(n, '') > 9", true},
      {"concat(n, '') < '9'", false},
      {"concat(title, 'x') = 'abcx'", true},
      // A null value fails every operator.
      {"coalesce(missing) = 'x'", false},
      {"coalesce(missing) != 'x'", false},
      // The row's "text" field stands for the document text, "id" for its id.
      {"upper(text) = 'META'", true},
      {"mod(id, 5) = 2", true},
      {"extract('year', day) = 2024", true},
      {"now() = '1700000000000'", true},
  });
  // An id that does not read as an unsigned integer counts as 0.
  run_cases({{"id", "+12"}}, {{"mod(id, 5) = 2", true}});
  // 'x7' does not read as an unsigned integer, so id is 0. Its text '0' has length 1, and concat
  // turns it back into '0'.
  run_cases({{"id", "x7"}}, {{"length(id) = 1", true}, {"concat(id, '') = '0'", true}});
  // An empty row has no id at all, so id is again 0 and has length 1. With no text field,
  // coalesce(text) is null, and null fails the comparison.
  run_cases({}, {{"length(id) = 1", true}, {"coalesce(text) = 'x'", false}});
}

// An And with no terms is true and an Or with no terms is false, the identity of each connective.
// The empty Or is also what parse_predicate_text returns after a parse error, so such a row
// matches nothing.
TEST(RowPredicateTest, EmptyAndAndOr) {
  const PredicateRow row = fixture_row();
  EXPECT_TRUE(eval_row_predicate(sql::SqlPredicate{sql::SqlPredicate::And{}}, row, {}, kNow));
  EXPECT_FALSE(eval_row_predicate(sql::SqlPredicate{sql::SqlPredicate::Or{}}, row, {}, kNow));
}

// A document answers the same predicates whether its date and timestamp
// fields hold the texts it was given (in memory) or the day and millisecond
// counts a segment file gives back.
TEST(RowPredicateTest, DateAndTimestampCountsMatchTheirTexts) {
  // Both rows hold the same instants. from_segment stores them as counts: 19723 days, and
  // 1704103200000 milliseconds from the epoch.
  const PredicateRow in_memory = {{"day", "2024-01-01"}, {"ts", "2024-01-01T10:00:00Z"}};
  const PredicateRow from_segment = {{"day", "19723"}, {"ts", "1704103200000"}};
  // The case list is shared by both rows, so any difference between the text form and the count
  // form of the same date shows up as a failure. age(ts) = 0 is false because kNow is not the
  // instant in ts.
  const std::vector<PredicateCase> cases = {
      {"day >= '2024-01-01'", true},
      {"day = '2024-01-01'", true},
      {"day > '2024-01-01'", false},
      {"day BETWEEN '2023-12-31' AND '2024-01-02'", true},
      {"day IN ('2023-01-01', '2024/01/01')", true},
      {"ts >= '2024-01-01'", true},
      {"ts = '2024-01-01 10:00:00'", true},
      {"ts < '2024-01-01T09:59:59.999'", false},
      {"extract('year', day) = 2024", true},
      {"extract('hour', ts) = 10", true},
      {"date_trunc('month', day) = '2024-01-01T00:00:00'", true},
      {"date_trunc('hour', ts) = '2024-01-01T10:00:00'", true},
      {"age(ts) = 0", false},
  };
  // The same cases are run against both rows.
  run_cases(in_memory, cases);
  run_cases(from_segment, cases);
}

// compare_column_values orders a stored value against a literal, given the column's declared type.
// It returns unordered when no order applies, for example words in an untyped column or a value
// that does not read under the column's type.
TEST(RowPredicateTest, CompareColumnValues) {
  struct Case {
    const char* column;
    const char* value;
    const char* literal;
    std::partial_ordering expected;
  };
  constexpr auto less = std::partial_ordering::less;
  constexpr auto equal = std::partial_ordering::equivalent;
  constexpr auto greater = std::partial_ordering::greater;
  constexpr auto none = std::partial_ordering::unordered;
  // In n 10 vs 9.5, '9.5' does not read as an integer, so the two values are compared as floats.
  // tag is declared Uuid and orders by bytes, so 'b' is greater than 'a'. flag 'no' is less than
  // 'yes', as false is less than true. The day cases compare a text date with a day count.
  const Case cases[] = {
      {"untyped", "10", "9", greater},
      {"untyped", " 1e1 ", "10", equal},
      {"untyped", "b", "a", none},
      {"untyped", "nan", "1", none},
      {"untyped", "-inf", "1", less},
      {"label", "10", "9", greater},
      {"label", "b", "a", none},
      {"n", "9", "10", less},
      {"n", "1x", "10", none},
      {"n", "10", "9.5", greater},  // int comparison fails, floats decide
      {"tag", "b", "a", greater},
      {"flag", "no", "yes", less},
      {"day", "2024-01-02", "19723", greater},
      {"day", "19723", "2024-01-01", equal},
      {"day", "x", "2024-01-01", none},
      {"ts", "1704103200000", "2024-01-01T10:00:00", equal},
      {"ts", "later", "2024", greater},  // timestamps that do not read compare as bytes
  };
  // The column, the stored value and the literal are streamed into the failure message, so each
  // failing case is named.
  for (const Case& c : cases) {
    EXPECT_EQ(compare_column_values(fixture_types(), c.column, c.value, c.literal), c.expected)
        << c.column << " " << c.value << " vs " << c.literal;
  }
  // Untyped values that are not numbers are equal only byte for byte, so 'b ' differs from 'b'. '2
  // ' and '2.0' are equal because both read as the number 2 once the blank is trimmed.
  EXPECT_TRUE(column_values_equal(fixture_types(), "untyped", "b", "b"));
  EXPECT_FALSE(column_values_equal(fixture_types(), "untyped", "b ", "b"));
  EXPECT_TRUE(column_values_equal(fixture_types(), "untyped", "2 ", "2.0"));
}

// '%' matches any run of characters and '_' matches exactly one character. Characters are counted
// by UTF-8 sequence, so 'é' is one character and '__' fails on it. A lone 0xff byte still counts
// as one character for '_'. Matching is case sensitive, and '%' inside the text is an ordinary
// character.
TEST(LikeMatchTest, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  };
  const Case cases[] = {
      {"abc", "a%", true},    {"abc", "a_c", true},   {"abc", "%c", true},   {"abc", "%", true},
      {"ABC", "a%", false},   {"a%b", "a%", true},    {"", "%%", true},      {"", "_", false},
      {"", "", true},         {"a", "", false},       {"é", "_", true},      {"é", "__", false},
      {"naïve", "na_ve", true}, {"naïve", "na%e", true}, {"abc", "abcd", false}, {"abcd", "abc", false},
      {"aXbXc", "a%b%c", true}, {"abcbc", "%bc", true}, {"mississippi", "%iss%ppi", true},
      {"mississippi", "m%iss_s%", true}, {"mississippi", "%s_s%z", false},
      {"a\xff" "b", "a_b", true}, {"a\xff" "b", "a\xfe" "b", false}, {"a\xff" "b", "a\xff" "%", true},
  };
  for (const Case& c : cases) EXPECT_EQ(like_match(c.text, c.pattern), c.expected) << c.text << " LIKE " << c.pattern;
}

// The reference: the classic table over (text prefix, pattern prefix).
bool like_reference(const std::vector<std::string>& text, const std::vector<std::string>& pattern) {
  // Each vector element is one whole character, so '_' consumes one UTF-8 sequence, as like_match
  // is expected to. ok[i][j] says whether the first i text characters match the first j pattern
  // characters.
  const size_t n = text.size();
  const size_t m = pattern.size();
  std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
  ok[0][0] = 1;
  // An empty text matches a pattern prefix only when that prefix is all '%'.
  for (size_t j = 1; j <= m; ++j) ok[0][j] = ok[0][j - 1] && pattern[j - 1] == "%";
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const std::string& p = pattern[j - 1];
      if (p == "%") {
        // A '%' either matches nothing, which leaves ok[i][j-1], or takes one more text character,
        // which leaves ok[i-1][j].
        ok[i][j] = ok[i][j - 1] || ok[i - 1][j];
      } else {
        // A literal character or '_' consumes exactly one text character, and a literal must equal
        // it.
        ok[i][j] = ok[i - 1][j - 1] && (p == "_" || p == text[i - 1]);
      }
    }
  }
  return ok[n][m];
}

TEST(LikeMatchTest, AgreesWithTheReferenceOnRandomInputs) {
  const std::vector<std::string> text_chars = {"a", "b", "é"};
  const std::vector<std::string> pattern_chars = {"a", "b", "é", "%", "_"};
  // The fixed seed makes every run see the same 20000 inputs. The alphabets include 'é', so
  // multi-byte characters are exercised on both sides.
  std::mt19937 rng(20);
  for (int round = 0; round < 20000; ++round) {
    // rng() % 9 gives 0 to 8 text characters, and rng() % 7 below gives 0 to 6 pattern characters,
    // so empty texts and empty patterns both occur.
    std::vector<std::string> text(rng() % 9);
    std::vector<std::string> pattern(rng() % 7);
    for (auto& c : text) c = text_chars[rng() % text_chars.size()];
    for (auto& c : pattern) c = pattern_chars[rng() % pattern_chars.size()];
    std::string t;
    std::string p;
    for (const auto& c : text) t += c;
    for (const auto& c : pattern) p += c;
    // like_match sees only the joined byte strings, while the reference sees the character
    // vectors.
    ASSERT_EQ(like_match(t, p), like_reference(text, pattern)) << t << " LIKE " << p;
  }
}

// Many wildcards over a long text that almost matches: a backtracking matcher
// would take a number of steps exponential in the '%'s; this one stays within
// |text| x |pattern| steps (counted, not timed).
TEST(LikeMatchTest, ManyWildcardsOverALongTextStayWithinTextTimesPatternSteps) {
  std::string text;
  // 10000 characters with 'é' at every hundredth position, 10100 bytes in all. There is no 'b'
  // anywhere, so every pattern ending in 'b' must fail.
  for (int i = 0; i < 10'000; ++i) text += (i % 100 == 99) ? "é" : "a";
  std::string almost;
  // Fifty copies of "%a", 100 bytes, each of which can match at many places in the long text.
  for (int i = 0; i < 50; ++i) almost += "%a";
  struct Case {
    std::string pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {almost + "%", true},
      {almost + "b", false},
      {std::string(50, '%') + "_b", false},
      {"%" + std::string(40, 'a') + "b", false},  // every retry walks 40 characters
      {std::string(20, '_') + "%é%é%b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // like_match_counted returns the match result along with the number of steps it took, and
    // like_match must agree with that result.
    const detail::LikeMatchWork work = detail::like_match_counted(text, c.pattern);
    EXPECT_EQ(work.matched, c.matches);
    EXPECT_EQ(like_match(text, c.pattern), c.matches);
    EXPECT_GT(work.steps, 0u);
    // The bound uses byte lengths. For the first case, 10101 × 102 gives 1030302 steps at most.
    EXPECT_LE(work.steps, (text.size() + 1) * (c.pattern.size() + 1));
  }
}

}  // namespace
}  // namespace quivra::query
