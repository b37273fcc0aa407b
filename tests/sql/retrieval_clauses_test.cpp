/*
 * Tests the retrieval clauses of the SELECT dialect (SPARSE SEARCH, VECTOR SEARCH, BOOST, DECAY,
 * FACETS, HIGHLIGHT) by parsing each clause after a fixed "SELECT id FROM t" head. Each result is
 * compared as text against either the described statement or the "error: " message. clauses_of
 * drops the fields the head contributes, so each expected string holds only what the clauses add.
 * A separate test calls parse_vector_string directly to check exact float values, the sign of zero
 * and white-space trimming.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/test_util.h"
#include "sql/retrieval_clauses.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;

// The retrieval fields of "SELECT id FROM t {clauses}" (the leading
// "from=t items=[id]" dropped), or the error.
std::string clauses_of(const std::string& clauses) {
  // parse_select_text yields either the statement's description or "error: " followed by the
  // message, so one string covers both outcomes.
  std::string out = testing::parse_select_text("SELECT id FROM t " + clauses);
  const std::string head = "from=t items=[id]";
  // rfind(head, 0) == 0 is a prefix test. Output equal to the head becomes empty, and otherwise
  // the head and the space after it are cut: "from=t items=[id] sparse=bm25" becomes
  // "sparse=bm25". Error texts never start with the head, so they pass through whole.
  if (out.rfind(head, 0) == 0) out = out.size() == head.size() ? "" : out.substr(head.size() + 1);
  return out;
}

// Parameter names match case-insensitively and "=" is optional. A repeated parameter keeps its
// last value. With only one word before the parenthesis that word is taken as the column, so the
// method stays bm25. A missing ")" still lets the following LIMIT clause parse.
TEST(SqlRetrievalClauses, SparseSearch) {
  const Case cases[] = {
      {"SPARSE SEARCH body BM25('neural nets', k1=1.5, b=0.6)", "sparse=bm25 query='neural nets' k1=1.5 b=0.6"},
      {"SPARSE SEARCH body BM25('q', k1 2)", "sparse=bm25 query='q' k1=2"},
      {"SPARSE SEARCH body BM25('q', K1=1, k1=3)", "sparse=bm25 query='q' k1=3"},
      {"SPARSE SEARCH body BM25('q', b=-0.5)", "sparse=bm25 query='q' b=-0.5"},
      {"SPARSE SEARCH body SEISMIC('q')", "sparse=seismic query='q'"},
      {"SPARSE SEARCH body SPLADE('q')", "sparse=splade query='q'"},
      {"SPARSE SEARCH SPLADE('q')", "sparse=bm25 query='q'"},
      {"SPARSE SEARCH ('q')", "sparse=bm25 query='q'"},
      {"SPARSE SEARCH body BM25", "sparse=bm25"},
      {"SPARSE SEARCH body BM25()", "sparse=bm25"},
      {"SPARSE SEARCH body BM25(, k1=1.2)", "sparse=bm25 k1=1.2"},
      {"SPARSE SEARCH body BM25('q' LIMIT 5", "limit=5 sparse=bm25 query='q'"},
      {"SPARSE SEARCH body BM25('it''s')", "sparse=bm25 query='it''s'"},
      // A later clause replaces the query and keeps parameters it does not give.
      {"SPARSE SEARCH body BM25('a', k1=2) SPARSE SEARCH body X('b', b=1)", "sparse=x query='b' k1=2 b=1"},
      {"SPARSE SEARCH body BM25('a') SPARSE SEARCH body BM25", "sparse=bm25"},
      {"SPARSE SEARCH body BM25('q', k=1)", "error: BM25 only accepts k1= and b= params"},
      {"SPARSE SEARCH body BM25('q', 1)", "error: BM25 only accepts k1= and b= params"},
      {"SPARSE SEARCH body BM25('q', b=x)", "error: BM25 k1/b requires a number"},
      {"SPARSE body BM25('q')", "error: expected SEARCH, got BODY"},
      {"SPARSE", "error: expected SEARCH"},
      {"SPARSE SEARCH body BM25('q') ) WHERE x = 1", "error: unexpected ) after end of statement"},
  };
  // Streaming the input after the check labels each failing case with the SQL that produced it.
  for (const Case& c : cases) EXPECT_EQ(clauses_of(c.input), c.expected) << c.input;
}

// A bracket literal tolerates missing or doubled commas. A quoted argument becomes a vector or
// stays query text. The cases pin that malformed numeric strings such as '0.1,abc' or '1,2,' are
// errors rather than text. The error cases also show that 1e39, which overflows a float, is
// refused like inf and nan.
TEST(SqlRetrievalClauses, VectorSearch) {
  const Case cases[] = {
      {"VECTOR SEARCH embedding ANN([0.1, 0.2, 3])", "vector_search vector=[0.1, 0.2, 3]"},
      {"VECTOR SEARCH embedding ANN([-0.5, 1, -2])", "vector_search vector=[-0.5, 1, -2]"},
      {"VECTOR SEARCH embedding HNSW([1 2,,3])", "vector_search vector=[1, 2, 3]"},
      {"VECTOR SEARCH embedding ANN('0.1,0.2')", "vector_search vector=[0.1, 0.2]"},
      {"VECTOR SEARCH embedding ANN(' -2.5e-1 , 3,+1 ')", "vector_search vector=[-0.25, 3, 1]"},
      {"VECTOR SEARCH embedding ANN('red shoes')", "vector_search vector_text='red shoes'"},
      {"VECTOR SEARCH embedding ANN('')", "vector_search vector_text=''"},
      {"VECTOR SEARCH embedding ANN()", "vector_search"},
      {"VECTOR SEARCH embedding DOT([1]", "vector_search vector=[1]"},
      {"VECTOR SEARCH", "vector_search"},
      {"VECTOR SEARCH embedding ANN([1]) VECTOR SEARCH embedding ANN('x')", "vector_search vector_text='x'"},
      {"VECTOR SEARCH embedding ANN([])", "error: empty vector literal"},
      {"VECTOR SEARCH embedding ANN([0.1, 'x'])", "error: expected number in vector literal"},
      {"VECTOR SEARCH embedding ANN([0.1", "error: expected number in vector literal"},
      {"VECTOR SEARCH embedding ANN('0.1,abc')", "error: invalid ANN vector string"},
      {"VECTOR SEARCH embedding ANN('1,2,')", "error: invalid ANN vector string"},
      {"VECTOR SEARCH embedding ANN('1,,2')", "error: invalid ANN vector string"},
      // Query vectors are finite.
      {"VECTOR SEARCH embedding ANN('1,inf')", "error: invalid ANN vector string"},
      {"VECTOR SEARCH embedding ANN('nan,1')", "error: invalid ANN vector string"},
      {"VECTOR SEARCH embedding ANN('1e39,1')", "error: invalid ANN vector string"},
      // KNN is no method word: it is left for the clause loop, which refuses it.
      {"VECTOR SEARCH embedding KNN([1])", "error: unexpected KNN in SELECT"},
      {"VECTOR SEARCH embedding ANN(5)", "error: unexpected 5 in SELECT"},
  };
  for (const Case& c : cases) EXPECT_EQ(clauses_of(c.input), c.expected) << c.input;
}

// Field and column names are lowercased. For BOOST a negative factor is accepted, and for DECAY
// the half_life= prefix is optional and matched case-insensitively. FACETS keeps duplicates and
// allows a trailing comma. HIGHLIGHT takes only a non-negative integer length.
TEST(SqlRetrievalClauses, BoostDecayFacetsHighlight) {
  const Case cases[] = {
      {"BOOST(category, 2)", "boosts={category: 2}"},
      {"BOOST(Category, -0.5)", "boosts={category: -0.5}"},
      {"BOOST category, 2", "error: BOOST requires (field, factor)"},
      {"BOOST(category 2)", "error: BOOST requires (field, factor)"},
      {"BOOST(2, 2)", "error: BOOST requires a field name"},
      {"BOOST(category, 'x')", "error: BOOST factor must be a number"},
      {"BOOST(category, 2", "error: BOOST requires closing )"},
      {"DECAY(ts, 30)", "decay=ts/30"},
      {"DECAY(ts, half_life=30)", "decay=ts/30"},
      {"DECAY(TS, HALF_LIFE 7.5)", "decay=ts/7.5"},
      {"DECAY(ts, = 30)", "error: DECAY half_life must be a number"},
      {"DECAY(ts, days=30)", "error: DECAY half_life must be a number"},
      {"DECAY ts", "error: DECAY requires (field, half_life=N)"},
      {"DECAY(ts 30)", "error: DECAY requires (field, half_life=N)"},
      {"DECAY(1, 30)", "error: DECAY requires a field name"},
      {"DECAY(ts, 30", "error: DECAY requires closing )"},
      {"FACETS(lang, Lang, year)", "facets=[lang, lang, year]"},
      {"FACETS(lang,)", "facets=[lang]"},
      {"FACETS()", "error: FACETS requires at least one column"},
      {"FACETS(lang year)", "error: expected , or ) in FACETS list"},
      {"FACETS(1)", "error: FACETS requires column names"},
      {"FACETS lang", "error: FACETS requires (col1, col2, ...)"},
      {"HIGHLIGHT", "highlight"},
      {"HIGHLIGHT(80)", "highlight highlight_len=80"},
      {"HIGHLIGHT(8.5)", "error: HIGHLIGHT(len) requires a number"},
      {"HIGHLIGHT(-8)", "error: HIGHLIGHT(len) requires a number"},
      {"HIGHLIGHT(8", "error: HIGHLIGHT requires closing )"},
  };
  for (const Case& c : cases) EXPECT_EQ(clauses_of(c.input), c.expected) << c.input;
}

TEST(SqlRetrievalClauses, VectorString) {
  // "-0" must read as negative zero. EXPECT_EQ treats -0 and 0 as equal, so the sign is checked
  // separately with signbit below.
  ASSERT_OK_AND_ASSIGN(std::vector<float> v, parse_vector_string("0.1, -2.5e-1,3,\t-0"));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_EQ(v[1], -0.25f);
  EXPECT_EQ(v[2], 3.0f);
  EXPECT_TRUE(std::signbit(v[3]));
  // Unicode white space around a piece is trimmed.
  ASSERT_OK_AND_ASSIGN(std::vector<float> w, parse_vector_string("\xC2\xA0" "1,2\xE2\x80\x83"));
  EXPECT_EQ(w, (std::vector<float>{1, 2}));
  // Inside a quoted vector string a space between numbers is not a separator, unlike in a bracket
  // literal, so "2 3" is one bad piece.
  EXPECT_ERROR_TEXT(parse_vector_string("1, 2 3"), "invalid ANN vector string");
  // The spelled-out form of infinity is refused the same way as "inf".
  EXPECT_ERROR_TEXT(parse_vector_string("1,-infinity"), "invalid ANN vector string");
}

}  // namespace
}  // namespace quivra::sql
