/*
 * Tests the SELECT renderer, which writes a parsed tree back as one line of SQL keeping only what
 * affects which ids and scores come back. It also tests the expression, output-name, number and
 * predicate writers. Fixed cases pin the exact text, and read-back tests parse that text again and
 * compare trees. TreeGenerator builds seeded random trees shaped like parser output. For each one
 * the property test renders, parses back and compares the kept parts, the exact float bits and the
 * re-rendered text. kept_parts and float_bits define what counts as equal across that round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "sql/expression_parser.h"
#include "sql/select_renderer.h"
#include "sql/statement_parser.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using testing::Case;

// The single SELECT of `sql`. REQUIRES: `sql` parses to one SELECT.
SelectStatement select_of(const std::string& sql) {
  // A parse failure is reported with EXPECT, which does not abort, and an empty tree is returned
  // so the calling test still runs to its own checks.
  auto r = parse_statements(sql);
  EXPECT_TRUE(r.is_ok()) << sql << ": " << r.message();
  // Errors, several statements and non-SELECT statements all fall back to a default
  // SelectStatement.
  if (r.is_error() || r->size() != 1 || !std::holds_alternative<Select>(r->front())) return {};
  return std::get<Select>(r->front()).select;
}

std::string rendered(const std::string& sql) { return render_select_sql(select_of(sql)); }

// The select list is written as "id" unless DISTINCT is set, and LIMIT is always written, even at
// its default of 20, while OFFSET 0 is left out. The vector column is written as embedding, and
// boosts come out sorted by field name. ORDER BY always names its direction, method names are
// uppercased, GRAPH EXPAND always names its hop count and DECAY is written with half_life=.
TEST(SqlSelectRenderer, RendersTheRetrievalQuery) {
  const Case cases[] = {
      {"SELECT * FROM docs SPARSE SEARCH body BM25('hello', k1=1.2) BOOST(year, 2)",
       "SELECT id FROM docs SPARSE SEARCH body BM25('hello', k1=1.2) BOOST(year, 2) LIMIT 20"},
      {"SELECT title FROM t", "SELECT id FROM t LIMIT 20"},
      {"SELECT * FROM t OFFSET 0", "SELECT id FROM t LIMIT 20"},
      {"SELECT * FROM t OFFSET 5 LIMIT 7", "SELECT id FROM t LIMIT 7 OFFSET 5"},
      {"SELECT * FROM t VECTOR SEARCH v ANN([0.5, 1])", "SELECT id FROM t VECTOR SEARCH embedding ANN([0.5, 1]) LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH v ANN('red shoes')",
       "SELECT id FROM t VECTOR SEARCH embedding ANN('red shoes') LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH v ANN('')", "SELECT id FROM t VECTOR SEARCH embedding ANN('') LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH", "SELECT id FROM t VECTOR SEARCH embedding ANN() LIMIT 20"},
      {"SELECT * FROM t BOOST(b, 1) BOOST(a, 2) BOOST(c, 3)",
       "SELECT id FROM t BOOST(a, 2) BOOST(b, 1) BOOST(c, 3) LIMIT 20"},
      {"SELECT * FROM t ORDER BY SCORE", "SELECT id FROM t ORDER BY score DESC LIMIT 20"},
      {"SELECT * FROM t ORDER BY year", "SELECT id FROM t ORDER BY year ASC LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH body BM25('it''s')", "SELECT id FROM t SPARSE SEARCH body BM25('it''s') LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH body splade", "SELECT id FROM t SPARSE SEARCH body SPLADE() LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH body BM25(, b=0.75)", "SELECT id FROM t SPARSE SEARCH body BM25(, b=0.75) LIMIT 20"},
      {"SELECT * FROM docs JOIN meta ON docs.id = meta.doc_id",
       "SELECT id FROM docs JOIN meta ON docs.id = meta.doc_id LIMIT 20"},
      {"SELECT * FROM t GROUP BY lower(title), year FACETS(lang, year) DECAY(ts, 30) HIGHLIGHT(80)",
       "SELECT id FROM t GROUP BY lower(title), year FACETS (lang, year) DECAY(ts, half_life=30) HIGHLIGHT(80) LIMIT 20"},
      {"SELECT * FROM t HIGHLIGHT", "SELECT id FROM t HIGHLIGHT LIMIT 20"},
      // Parts that change which ids and scores a view yields are kept too.
      {"SELECT DISTINCT title FROM t WHERE lang = 'en' FUSION K 30 GRAPH EXPAND 2 HYDE CRAG DISTRIBUTED",
       "SELECT DISTINCT title FROM t WHERE lang = 'en' FUSION K 30 GRAPH EXPAND 2 HYDE CRAG DISTRIBUTED LIMIT 20"},
      {"SELECT * FROM t GRAPH EXPAND", "SELECT id FROM t GRAPH EXPAND 1 LIMIT 20"},
      // Never written: the select list (but with DISTINCT), HAVING, STREAM and EXPLAIN.
      {"STREAM EXPLAIN SELECT count(*) n FROM t HAVING n > 1", "SELECT id FROM t LIMIT 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.input), c.expected) << c.input;
}

// Floats are written with enough digits to parse back to the same float: 4294967296 prints as
// 4294967300.0. 16777217 cannot be held in a float, so it parses as 16777216 and is written that
// way. WHERE literals come out quoted, and the expected text keeps a compare on a clause word like
// limit inside parentheses, so that "AND limit" is not taken as the start of a LIMIT clause.
TEST(SqlSelectRenderer, ValuesReadBackEqual) {
  const Case cases[] = {
      {"SELECT * FROM t VECTOR SEARCH v ANN([-0.5, 4294967296.0, -0])",
       "SELECT id FROM t VECTOR SEARCH embedding ANN([-0.5, 4294967300.0, -0]) LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH v ANN('1e10, -3.4e38, 1e-45')",
       "SELECT id FROM t VECTOR SEARCH embedding ANN([10000000000.0, -340000000000000000000000000000000000000.0, "
       "0.000000000000000000000000000000000000000000001]) LIMIT 20"},
      {"SELECT * FROM t BOOST(a, 4294967295)", "SELECT id FROM t BOOST(a, 4294967300.0) LIMIT 20"},
      {"SELECT * FROM t BOOST(a, 16777217)", "SELECT id FROM t BOOST(a, 16777216) LIMIT 20"},
      {"SELECT * FROM t ORDER BY concat(title, 'it''s, 1')",
       "SELECT id FROM t ORDER BY concat(title, 'it''s, 1') ASC LIMIT 20"},
      {"SELECT * FROM t WHERE a = 1 AND (crag = 'x' OR b IN (1, 'y''z')) AND (limit = 2)",
       "SELECT id FROM t WHERE a = '1' AND (crag = 'x' OR b IN ('1', 'y''z')) AND (limit = '2') LIMIT 20"},
  };
  for (const Case& c : cases) {
    SelectStatement original = select_of(c.input);
    const std::string text = render_select_sql(original);
    EXPECT_EQ(text, c.expected) << c.input;
    SelectStatement back = select_of(text);
    // The rendered text always selects id, so the select list cannot round-trip. Copying it over
    // makes the comparison cover every other field.
    back.items = original.items;
    EXPECT_EQ(back, original) << text;
  }
}

// DISTINCT keys on the select list, so its rendering must read back as the
// same list.
TEST(SqlSelectRenderer, DistinctSelectListsReadBackEqual) {
  const Case cases[] = {
      {"SELECT DISTINCT * FROM t", "SELECT DISTINCT * FROM t LIMIT 20"},
      {"SELECT DISTINCT lang AS l, id FROM t", "SELECT DISTINCT lang AS l, id FROM t LIMIT 20"},
      {"SELECT DISTINCT *, lower(title) FROM t", "SELECT DISTINCT *, lower(title) FROM t LIMIT 20"},
      {"SELECT DISTINCT concat(a, 'it''s') AS k, score FROM t",
       "SELECT DISTINCT concat(a, 'it''s') AS k, score FROM t LIMIT 20"},
      {"SELECT DISTINCT count(*) AS n, sum(price) FROM t", "SELECT DISTINCT COUNT(*) AS n, SUM(price) FROM t LIMIT 20"},
  };
  for (const Case& c : cases) {
    const SelectStatement original = select_of(c.input);
    const std::string text = render_select_sql(original);
    EXPECT_EQ(text, c.expected) << c.input;
    // Only the items are compared, since that list is what DISTINCT keys on. Aggregate names come
    // back the same even though they are written uppercased.
    EXPECT_EQ(select_of(text).items, original.items) << text;
  }
}

TEST(SqlSelectRenderer, ExpressionTextsAndOutputNames) {
  const SqlExpr call = SqlExpr::func("concat", {SqlExpr::column("a"), SqlExpr::literal("x y"),
                                                SqlExpr::func("now", {})});
  // expr_to_sql_text joins arguments with bare commas and leaves literals unquoted. The generator
  // uses this form as the column text of function keys in GROUP BY and ORDER BY.
  EXPECT_EQ(expr_to_sql_text(call), "concat(a,x y,now())");
  EXPECT_EQ(expr_to_sql(call), "concat(a, 'x y', now())");
  EXPECT_EQ(expr_to_sql_text(SqlExpr::literal("it's")), "it's");
  // expr_to_sql quotes literals and doubles any quote inside them, so the output parses back as
  // SQL.
  EXPECT_EQ(expr_to_sql(SqlExpr::literal("it's")), "'it''s'");

  const SqlExpr upper = SqlExpr::func("upper", {SqlExpr::column("name")});
  // The output name is the alias when there is one, otherwise the column name or the expression's
  // text.
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::Computed{upper, std::nullopt}}),
            std::optional<std::string>("upper(name)"));
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::Computed{upper, "n"}}),
            std::optional<std::string>("n"));
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::NamedColumn{"title", std::nullopt}}),
            std::optional<std::string>("title"));
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::NamedColumn{"title", "t"}}),
            std::optional<std::string>("t"));
  // A wildcard has no single name, and an aggregate yields none even with an alias.
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::Wildcard{}}), std::nullopt);
  EXPECT_EQ(select_item_output_name(SelectItem{SelectItem::AggregateCall{AggregateFunc::Count, std::nullopt, "n"}}),
            std::nullopt);
}

// Whole values print without a decimal point, and at 4294967296 and above the text gets a trailing
// ".0" with rounded digits. Negative zero keeps its sign, and inf and NaN print as shown.
TEST(SqlSelectRenderer, NumberTexts) {
  struct Number {
    float value;
    const char* text;
  };
  const Number cases[] = {
      {1.0f, "1"},
      {0.75f, "0.75"},
      {1.2f, "1.2"},
      {-2.5f, "-2.5"},
      {-0.0f, "-0"},
      {4294967040.0f, "4294967000"},
      {4294967296.0f, "4294967300.0"},
      {-4294967296.0f, "-4294967300.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Number& c : cases) EXPECT_EQ(sql_number_text(c.value), c.text) << c.text;
}

// ---- Round-trip property: seeded random retrieval trees ----

class TreeGenerator {
 public:
  // Each seed fixes the whole sequence of draws, so a failing seed reproduces the same tree.
  explicit TreeGenerator(uint64_t seed) : rng_(seed) {}

  // Fields are drawn in a fixed order, each present with chance one in N. Every value is one the
  // parser could produce, so a rendered tree can parse back to the same tree.
  SelectStatement select() {
    SelectStatement s;
    s.from = table_name();
    if (chance(4)) {
      std::string joined = table_name();
      // Beyond the joined table, the clause holds two column words, the ON columns of the two
      // sides.
      s.join = JoinClause{joined, word(), word()};
    }
    s.distinct = chance(3);
    if (chance(2)) s.where_clause = predicate(3);
    if (chance(3)) {
      // One to three keys. group_by and group_by_exprs are filled in parallel, with nullopt for a
      // plain column, the shape the parser gives "lower(title), year".
      int keys = 1 + below(3);
      for (int i = 0; i < keys; ++i) {
        if (chance(3)) {
          SqlExpr key = func(2);
          s.group_by.push_back(expr_to_sql_text(key));
          s.group_by_exprs.push_back(std::move(key));
        } else {
          s.group_by.push_back(word());
          s.group_by_exprs.push_back(std::nullopt);
        }
      }
    }
    if (chance(2)) {
      OrderBy o;
      int kind = below(3);
      if (kind == 0) {
        o.column = "score";
      } else if (kind == 1) {
        o.column = word();
      } else {
        o.key = func(2);
        // The column of a function key is its expr_to_sql_text, matching what the parser records
        // for ORDER BY lower(title).
        o.column = expr_to_sql_text(*o.key);
      }
      o.descending = chance(2);
      s.order_by = std::move(o);
    }
    s.limit = count();
    // Half the trees use 0, the offset that rendering leaves out, so reading back must restore it
    // as the default.
    s.offset = chance(2) ? 0 : count();
    if (chance(2)) {
      s.sparse_method = word();
      // Three in four sparse clauses carry a query, and its text may contain commas and quotes.
      if (below(4) != 0) s.sparse_query = text(true);
      if (chance(2)) s.bm25_k1 = number();
      if (chance(2)) s.bm25_b = number();
    }
    if (chance(2)) {
      s.vector_search = true;
      int kind = below(3);
      if (kind == 0) {
        // One to eight elements, since an empty vector literal is a parse error.
        std::vector<float> v(1 + below(8));
        for (float& x : v) x = number();
        s.vector = std::move(v);
      } else if (kind == 1) {
        s.vector_text = text(false);
      }
    }
    if (chance(3)) s.fusion_k = count();
    if (chance(3)) {
      s.graph_expand = true;
      if (chance(2)) s.graph_expand_hops = count();
    }
    s.hyde = chance(3);
    s.crag = chance(3);
    s.distributed = chance(3);
    // Boosts go through map assignment, so a repeated word overwrites its earlier factor, leaving
    // zero to three entries.
    for (int i = below(4); i > 0; --i) s.boosts[word()] = number();
    if (chance(3)) s.decay = DecayClause{word(), number()};
    for (int i = below(4); i > 0; --i) s.facets.push_back(word());
    if (chance(3)) {
      s.highlight = true;
      if (chance(2)) s.highlight_len = count();
    }
    return s;
  }

 private:
  // Returns a value in [0, n) by taking the 64-bit draw modulo n.
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int one_in) { return below(one_in) == 0; }

  uint32_t count() {
    // Edge values mixed with full-range draws: 0, 1, the default limit 20, the default fusion_k 60
    // and the largest uint32_t.
    static constexpr uint32_t kSpecial[] = {0, 1, 20, 60, 4294967295u};
    return chance(3) ? kSpecial[below(5)] : static_cast<uint32_t>(rng_());
  }

  // Names, clause words and other keywords included: they are plain names
  // wherever a name stands.
  std::string word() {
    static const char* kWords[] = {"title", "year", "lang", "limit", "crag", "order", "and", "or", "not", "in",
                                   "like", "between", "select", "from", "where", "score", "asc", "desc", "k1", "b",
                                   "half_life", "body", "embedding", "ann", "sparse", "vector", "facets", "boost",
                                   "decay", "highlight", "join", "on", "as", "group", "by", "having", "offset",
                                   "fusion", "k", "graph", "expand", "hyde", "distributed", "stream", "explain",
                                   "with", "count", "lower", "_", "x_1"};
    if (chance(2)) return kWords[below(static_cast<int>(std::size(kWords)))];
    static const char kFirst[] = "abcdefghijklmnopqrstuvwxyz_";
    static const char kRest[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
    // below(27) covers the 26 letters and underscore and stops short of the array's terminating
    // NUL. The same holds for below(37) over kRest. A word is one to eight characters.
    std::string w(1, kFirst[below(27)]);
    for (int i = below(8); i > 0; --i) w.push_back(kRest[below(37)]);
    return w;
  }

  // One table name in three carries a namespace prefix.
  std::string table_name() { return chance(3) ? word() + "." + word() : word(); }

  // Any text a string literal can hold (UTF-8, quotes, commas unless
  // `commas` is false, white space, the empty text).
  std::string text(bool commas) {
    static const char* kPieces[] = {"'", "''", " ", "it's", "a b", "ü", "日本", ",", "AND", "-5", "1.5",
                                    "\\", "\"", "\t", ")", "(", "--", ";", "é"};
    std::string t;
    for (int i = below(6); i > 0; --i) {
      if (chance(2)) {
        t += kPieces[below(static_cast<int>(std::size(kPieces)))];
      } else {
        // Draws one of the 95 printable ASCII characters, from space through tilde.
        t.push_back(static_cast<char>(' ' + below(95)));
      }
    }
    // The erase-remove idiom strips every comma.
    if (!commas) t.erase(std::remove(t.begin(), t.end(), ','), t.end());
    return t;
  }

  float number() {
    static constexpr float kSpecial[] = {0.0f,  -0.0f, 1.0f, -1.0f, 0.5f, 0.1f, 4294967296.0f, -4294967296.0f,
                                         4294967040.0f, 16777216.0f, 3.4028235e38f, -3.4028235e38f, 1e-45f,
                                         1.17549435e-38f, 1e10f, 123.456f};
    // One draw in three is a special value: signed zeros, values on either side of 2^32, the float
    // limits and the smallest denormal.
    if (chance(3)) return kSpecial[below(static_cast<int>(std::size(kSpecial)))];
    while (true) {
      // Any 32-bit pattern is tried as a float, covering denormals and both signs. Infinities and
      // NaNs are redrawn because query vectors must be finite.
      float f = std::bit_cast<float>(static_cast<uint32_t>(rng_()));
      if (std::isfinite(f)) return f;
    }
  }

  // Draws one of the first six CompareOp values.
  CompareOp op() { return static_cast<CompareOp>(below(6)); }

  SqlExpr func(int depth) {
    static const std::pair<const char*, int> kFuncs[] = {
        {"lower", 1}, {"upper", 1}, {"substr", 3}, {"concat", 4}, {"round", 2}, {"now", 0}, {"mod", 2}};
    auto [name, args] = kFuncs[below(static_cast<int>(std::size(kFuncs)))];
    // concat takes a random one to four arguments, while the other functions keep their listed
    // arity.
    if (std::string(name) == "concat") args = 1 + below(4);
    std::vector<SqlExpr> list;
    for (int i = 0; i < args; ++i) {
      // At depth 0 only columns and literals are drawn, which bounds how deep functions nest.
      int kind = below(depth > 0 ? 3 : 2);
      if (kind == 0) {
        list.push_back(SqlExpr::column(word()));
      } else if (kind == 1) {
        list.push_back(SqlExpr::literal(text(true)));
      } else {
        list.push_back(func(depth - 1));
      }
    }
    return SqlExpr::func(name, std::move(list));
  }

  SqlPredicate simple() {
    // Five shapes: compare, function compare, IN with one to three values, BETWEEN and LIKE, the
    // last two with a random flag.
    switch (below(5)) {
      case 0: return SqlPredicate{SqlPredicate::Compare{op(), word(), text(true)}};
      case 1: return SqlPredicate{SqlPredicate::FuncCompare{op(), func(1), text(true)}};
      case 2: {
        SqlPredicate::In in{word(), {}};
        for (int i = 1 + below(3); i > 0; --i) in.values.push_back(text(true));
        return SqlPredicate{std::move(in)};
      }
      case 3: return SqlPredicate{SqlPredicate::Between{chance(2), word(), text(true), text(true)}};
      default: return SqlPredicate{SqlPredicate::Like{chance(2), word(), text(true)}};
    }
  }

  // A predicate as the parser builds them: lists of at least two, and no list
  // whose first element is a list of the same kind.
  SqlPredicate predicate(int depth) {
    if (depth == 0 || chance(3)) return simple();
    const bool is_and = chance(2);
    std::vector<SqlPredicate> items;
    for (int i = 2 + below(2); i > 0; --i) {
      SqlPredicate item = predicate(depth - 1);
      const bool same_kind = is_and ? std::holds_alternative<SqlPredicate::And>(item.node)
                                    : std::holds_alternative<SqlPredicate::Or>(item.node);
      // Only the first item is checked: a same-kind list there is swapped for a simple predicate,
      // while later items may still be lists of either kind.
      if (items.empty() && same_kind) item = simple();
      items.push_back(std::move(item));
    }
    if (is_and) return SqlPredicate{SqlPredicate::And{std::move(items)}};
    return SqlPredicate{SqlPredicate::Or{std::move(items)}};
  }

  std::mt19937_64 rng_;
};

// The parts a view's stored text does not keep, reset.
SelectStatement kept_parts(SelectStatement s) {
  // Generated trees have no items, but a read-back tree selects id. Clearing items on both sides,
  // along with the other parts rendering never writes, keeps the comparison to what the text
  // holds.
  s.items.clear();
  s.ctes.clear();
  s.having.reset();
  s.stream = false;
  s.explain = false;
  return s;
}

// Every float of the kept parts, by its bits, in a fixed order.
std::vector<uint32_t> float_bits(const SelectStatement& s) {
  std::vector<uint32_t> bits;
  auto add = [&](float f) { bits.push_back(std::bit_cast<uint32_t>(f)); };
  if (s.bm25_k1) add(*s.bm25_k1);
  if (s.bm25_b) add(*s.bm25_b);
  if (s.vector) std::for_each(s.vector->begin(), s.vector->end(), add);
  // The pairs are copied and sorted so the bit order does not depend on the map's iteration order.
  std::vector<std::pair<std::string, float>> boosts(s.boosts.begin(), s.boosts.end());
  std::sort(boosts.begin(), boosts.end());
  for (const auto& kv : boosts) add(kv.second);
  if (s.decay) add(s.decay->half_life);
  return bits;
}

// Three thousand seeds are rendered, parsed and checked, and each failure message names its seed
// so the tree can be rebuilt.
TEST(SqlSelectRenderer, RandomTreesRenderAndParseBackEqual) {
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    TreeGenerator gen(seed);
    const SelectStatement original = gen.select();
    const std::string text = render_select_sql(original);
    // The rendered text must fit on one line, even when string literals contain tabs and other odd
    // characters.
    ASSERT_EQ(text.find('\n'), std::string::npos) << text;
    auto parsed = parse_statements(text);
    ASSERT_TRUE(parsed.is_ok()) << "seed " << seed << ": " << parsed.message() << "\n" << text;
    ASSERT_EQ(parsed->size(), 1u) << text;
    const SelectStatement& back = std::get<Select>(parsed->front()).select;
    ASSERT_EQ(kept_parts(back), kept_parts(original))
        << "seed " << seed << "\n" << text << "\nwant " << testing::describe(original) << "\ngot  "
        << testing::describe(back);
    // operator== on floats treats -0 and 0 as equal, so the bit patterns are compared to catch a
    // lost sign or a changed value.
    ASSERT_EQ(float_bits(back), float_bits(original)) << "seed " << seed << "\n" << text;
    // Rendering the read-back tree must give the same text, so rendering is stable after one round
    // trip.
    ASSERT_EQ(render_select_sql(back), text) << "seed " << seed;
  }
}

// A predicate written by predicate_to_sql reads back equal as a DELETE
// condition too (where AND has no stop rule).
TEST(SqlSelectRenderer, PredicatesReadBackEqualInDelete) {
  const char* predicates[] = {
      "a = 1 AND (crag = 'x' OR b IN (1, 'y''z')) AND (limit = 2)",
      "lower(title) != 'x' OR a NOT BETWEEN 1 AND 'z' AND b NOT LIKE '%'",
      "(a = 1 OR b = 2) AND c = 3",
  };
  for (const char* p : predicates) {
    auto first = parse_statements(std::string("DELETE FROM t WHERE ") + p);
    ASSERT_OK(first);
    const SqlPredicate& original = *std::get<Delete>(first->front()).predicate;
    // predicate_to_sql output is parsed again inside a DELETE, and the resulting tree must equal
    // the first one.
    auto again = parse_statements("DELETE FROM t WHERE " + predicate_to_sql(original));
    ASSERT_OK(again);
    EXPECT_EQ(*std::get<Delete>(again->front()).predicate, original) << p;
  }
}

}  // namespace
}  // namespace quivra::sql
