// The SELECT syntax tree: one `SelectStatement` with its select list, WITH
// list, and the expression, predicate, ordering, join and decay records that
// hang from it. The parsers build it; the SQL executor, the retrieval SELECT
// and DELETE read it; the renderer turns it back into text.
//
// A tree is a plain value: every record owns its children and texts outright,
// with no sharing and no back reference; a copy is a deep copy.
//
// Text conventions: names (tables, columns, aliases, fields, functions) are
// lower-case as far as their letters are ASCII (the lexer upper-cases words,
// the parsers lower-case them). A table name written with a namespace is held
// as "namespace.name". Literal texts are described with `SqlExpr` and
// `SqlPredicate`.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quivra::sql {

// The order of the six comparison tokens of the lexer.
enum class CompareOp : uint8_t { Eq = 0, NotEq = 1, Lt = 2, LtEq = 3, Gt = 4, GtEq = 5 };
// "=", "!=", "<", "<=", ">", ">=".
std::string_view compare_op_text(CompareOp op);

enum class AggregateFunc : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4 };

// A scalar expression.
struct SqlExpr {
  // A column, by its lower-cased name.
  struct Column {
    std::string name;
    friend bool operator==(const Column&, const Column&) = default;
  };
  // A literal, by its text: an integer's decimal digits (with "-" when
  // negative), a float's shortest round-trip digits written positionally and
  // without a point when whole ("2.5", "3"), a string's text unchanged. The
  // kind of token it came from is not kept.
  struct Literal {
    std::string text;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  // A call of a function of the scalar function table (lower-cased name);
  // the argument count lies within the function's bounds.
  struct Func {
    std::string name;
    std::vector<SqlExpr> args;
  };

  std::variant<Column, Literal, Func> node;

  static SqlExpr column(std::string name) { return SqlExpr{Column{std::move(name)}}; }
  static SqlExpr literal(std::string text) { return SqlExpr{Literal{std::move(text)}}; }
  static SqlExpr func(std::string name, std::vector<SqlExpr> args) {
    return SqlExpr{Func{std::move(name), std::move(args)}};
  }
};
bool operator==(const SqlExpr& a, const SqlExpr& b);
bool operator==(const SqlExpr::Func& a, const SqlExpr::Func& b);

// A WHERE, HAVING or DELETE condition. Every value text comes from one
// literal token: an identifier gives its lower-cased text, an integer its
// decimal digits, a string its text unchanged. `And` and `Or` hold at least
// two elements, and the first element of an `And` list is never an `And` list
// (nor the first of an `Or` list an `Or` list): the parser extends the list
// instead of nesting it.
struct SqlPredicate {
  struct Compare {
    CompareOp op = CompareOp::Eq;
    std::string column;
    std::string value;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct FuncCompare {
    CompareOp op = CompareOp::Eq;
    SqlExpr expr;  // always a Func
    std::string value;
  };
  struct In {
    std::string column;
    std::vector<std::string> values;  // at least one
    friend bool operator==(const In&, const In&) = default;
  };
  struct Between {
    bool negated = false;
    std::string column;
    std::string low;
    std::string high;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct Like {
    bool negated = false;
    std::string column;
    std::string pattern;
    friend bool operator==(const Like&, const Like&) = default;
  };
  struct And {
    std::vector<SqlPredicate> items;
  };
  struct Or {
    std::vector<SqlPredicate> items;
  };

  std::variant<Compare, FuncCompare, In, Between, Like, And, Or> node;
};
bool operator==(const SqlPredicate& a, const SqlPredicate& b);
bool operator==(const SqlPredicate::FuncCompare& a, const SqlPredicate::FuncCompare& b);
bool operator==(const SqlPredicate::And& a, const SqlPredicate::And& b);
bool operator==(const SqlPredicate::Or& a, const SqlPredicate::Or& b);

// One entry of the select list; aliases are lower-cased.
struct SelectItem {
  struct Wildcard {
    friend bool operator==(const Wildcard&, const Wildcard&) = default;
  };
  struct NamedColumn {
    std::string name;
    std::optional<std::string> alias;
    friend bool operator==(const NamedColumn&, const NamedColumn&) = default;
  };
  // `arg` is absent only for Count (COUNT(*), COUNT() or bare COUNT).
  struct AggregateCall {
    AggregateFunc func = AggregateFunc::Count;
    std::optional<SqlExpr> arg;
    std::optional<std::string> alias;
    friend bool operator==(const AggregateCall&, const AggregateCall&) = default;
  };
  // A scalar function call (`expr` is always a Func).
  struct Computed {
    SqlExpr expr;
    std::optional<std::string> alias;
    friend bool operator==(const Computed&, const Computed&) = default;
  };

  std::variant<Wildcard, NamedColumn, AggregateCall, Computed> node;
  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

// The single JOIN: the joined table and the two columns of its ON condition
// (`left_column` of the FROM table, `right_column` of the joined table).
struct JoinClause {
  std::string table;
  std::string left_column;
  std::string right_column;
  friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

// The single ORDER BY key. `column` is the lower-cased column, "score" for
// ORDER BY SCORE, or for a function key the key's `expr_to_sql_text`; `key`
// is present only for a function key.
struct OrderBy {
  std::string column;
  bool descending = false;
  std::optional<SqlExpr> key;
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// DECAY: the field that holds a document's timestamp and the half-life in
// days.
struct DecayClause {
  std::string field;
  float half_life = 0;
  friend bool operator==(const DecayClause&, const DecayClause&) = default;
};

struct SelectStatement;

// One entry of a WITH list. Its `select` (owned, never null after parsing)
// has an empty `ctes` list of its own. Copies are deep.
struct CteDefinition {
  std::string name;
  std::unique_ptr<SelectStatement> select;

  CteDefinition();
  CteDefinition(std::string name, SelectStatement select);
  CteDefinition(const CteDefinition& other);
  CteDefinition& operator=(const CteDefinition& other);
  CteDefinition(CteDefinition&&) noexcept;
  CteDefinition& operator=(CteDefinition&&) noexcept;
  ~CteDefinition();
};
bool operator==(const CteDefinition& a, const CteDefinition& b);

inline constexpr uint32_t kDefaultLimit = 20;
inline constexpr uint32_t kDefaultFusionK = 60;
inline constexpr uint32_t kDefaultGraphExpandHops = 1;

// One SELECT. Every field holds its default when its clause is absent.
// Invariants: `group_by` and `group_by_exprs` have the same length;
// `vector` and `vector_text` are never both present; `sparse_method` is
// present whenever `sparse_query`, `bm25_k1` or `bm25_b` is. The iteration
// order of `boosts` is unspecified.
struct SelectStatement {
  std::vector<CteDefinition> ctes;  // set by the statement parser only
  std::string from;
  std::optional<JoinClause> join;
  std::vector<SelectItem> items;
  bool distinct = false;
  std::optional<SqlPredicate> where_clause;
  std::vector<std::string> group_by;                  // column name or key text
  std::vector<std::optional<SqlExpr>> group_by_exprs;  // the Func of a function key
  std::optional<SqlPredicate> having;
  std::optional<OrderBy> order_by;
  uint32_t limit = kDefaultLimit;
  uint32_t offset = 0;
  std::optional<std::string> sparse_method;  // lower-cased; "bm25" when unnamed
  std::optional<std::string> sparse_query;
  std::optional<float> bm25_k1;
  std::optional<float> bm25_b;
  bool vector_search = false;
  std::optional<std::vector<float>> vector;
  std::optional<std::string> vector_text;
  uint32_t fusion_k = kDefaultFusionK;
  bool graph_expand = false;
  uint32_t graph_expand_hops = kDefaultGraphExpandHops;
  bool hyde = false;
  bool crag = false;
  bool distributed = false;
  std::unordered_map<std::string, float> boosts;
  std::optional<DecayClause> decay;
  std::vector<std::string> facets;
  bool highlight = false;
  std::optional<uint32_t> highlight_len;
  bool stream = false;
  bool explain = false;

  friend bool operator==(const SelectStatement&, const SelectStatement&) = default;
};

}  // namespace quivra::sql
