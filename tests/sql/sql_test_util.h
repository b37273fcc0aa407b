// Compact, complete text forms of tokens, syntax trees and statements, so that
// SQL tests can be written as tables of (input, expected outcome). Every field
// that differs from its default is shown; floats by their shortest digits.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/number_text.h"
#include "sql/lexer.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"

namespace quivra::sql::testing {

// Wraps the text in single quotes and doubles each embedded quote, so it's becomes 'it''s' and an
// empty string becomes ''. This matches how the lexer's own error messages show string tokens, as
// in the expected output "got 'it''s'".
inline std::string lit(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Floats go through core::format_f32_plain, so a value such as a BM25 parameter or vector element
// prints as plain digits rather than a fixed number of decimals.
inline std::string num(float v) { return core::format_f32_plain(v); }

// Applies fn to each item and puts sep only between results, never after the last one. An empty
// vector gives an empty string, which is why parsing an empty script renders as "".
template <typename T, typename Fn>
std::string list(const std::vector<T>& items, Fn&& fn, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += fn(items[i]);
  }
  return out;
}

// Identifiers print as the lexer stored them. Integers carry their sign separately, so a token
// with negative set and int_value 5 prints "int:-5". Any kind not handled here, such as
// punctuation, falls back to describe_token.
inline std::string token_text(const SqlToken& t) {
  switch (t.kind) {
    case SqlTokenKind::Ident: return t.text;
    case SqlTokenKind::Int: return "int:" + std::string(t.negative ? "-" : "") + std::to_string(t.int_value);
    case SqlTokenKind::Float: return "float:" + num(t.float_value);
    case SqlTokenKind::Str: return "str:" + lit(t.text);
    case SqlTokenKind::Eof: return "<eof>";
    default: return describe_token(t);
  }
}

// Tokens joined by spaces, or "error: " and the message.
inline std::string lex(std::string_view text) {
  auto r = tokenize(text);
  if (r.is_error()) return "error: " + r.message();
  return list(*r, token_text, " ");
}

// Columns print by name and literals print quoted. Any other node must be a Func, because std::get
// throws bad_variant_access for another alternative. Arguments recurse, so a call on a column and
// a string prints as f(a, 'x').
inline std::string describe(const SqlExpr& e) {
  if (const auto* c = std::get_if<SqlExpr::Column>(&e.node)) return c->name;
  if (const auto* l = std::get_if<SqlExpr::Literal>(&e.node)) return lit(l->text);
  const auto& f = std::get<SqlExpr::Func>(e.node);
  return f.name + "(" + list(f.args, [](const SqlExpr& a) { return describe(a); }) + ")";
}

// compare_op_text yields a view, so it is copied into a std::string to allow concatenation with +.
inline std::string op_text(CompareOp op) { return std::string(compare_op_text(op)); }

// Predicates print as prefix s-expressions: the operator comes first, then the column, then the
// value, which is always quoted because it is stored as text. For example, a = 1 prints as (= a
// '1'). The final else branch takes every alternative not matched earlier, which here is Or.
inline std::string describe(const SqlPredicate& p) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        // IN values are quoted and space-separated, for example (in c 'x' 'y').
        auto values = [](const std::vector<std::string>& v) { return list(v, lit, " "); };
        if constexpr (std::is_same_v<T, SqlPredicate::Compare>) {
          return "(" + op_text(n.op) + " " + n.column + " " + lit(n.value) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          return "(" + op_text(n.op) + " " + describe(n.expr) + " " + lit(n.value) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::In>) {
          return "(in " + n.column + " " + values(n.values) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::Between>) {
          return std::string(n.negated ? "(not-between " : "(between ") + n.column + " " + lit(n.low) +
                 " " + lit(n.high) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::Like>) {
          return std::string(n.negated ? "(not-like " : "(like ") + n.column + " " + lit(n.pattern) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::And>) {
          return "(and " + list(n.items, [](const SqlPredicate& q) { return describe(q); }, " ") + ")";
        } else {
          return "(or " + list(n.items, [](const SqlPredicate& q) { return describe(q); }, " ") + ")";
        }
      },
      p.node);
}

// Returns the alias with a leading space, " as name", so callers can append it directly, or an
// empty string when there is no alias.
inline std::string alias_text(const std::optional<std::string>& alias) {
  return alias ? " as " + *alias : std::string();
}

inline std::string describe(const SelectItem& item) {
  // Indexed by the numeric value of the aggregate's func, so this order must match the enumerator
  // order. An aggregate with no argument prints as count(*).
  static const char* kFuncs[] = {"count", "sum", "avg", "min", "max"};
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SelectItem::Wildcard>) {
          return "*";
        } else if constexpr (std::is_same_v<T, SelectItem::NamedColumn>) {
          return n.name + alias_text(n.alias);
        } else if constexpr (std::is_same_v<T, SelectItem::AggregateCall>) {
          return std::string(kFuncs[static_cast<int>(n.func)]) + "(" + (n.arg ? describe(*n.arg) : "*") +
                 ")" + alias_text(n.alias);
        } else {
          return describe(n.expr) + alias_text(n.alias);
        }
      },
      item.node);
}

// Builds a fixed-order list of fields. from= and items= are always present; every other field
// appears only when it is set or differs from its default constant. For example, SELECT id FROM
// docs LIMIT 5 gives "from=docs items=[id] limit=5", while the default limit prints nothing.
inline std::string describe(const SelectStatement& s) {
  std::vector<std::string> f;
  if (!s.ctes.empty()) {
    // Each CTE prints its own nested SELECT in braces. A CTE whose select pointer is empty prints
    // as null instead of being dereferenced.
    f.push_back("ctes=[" + list(s.ctes, [](const CteDefinition& c) {
                  return c.name + ":{" + (c.select ? describe(*c.select) : std::string("null")) + "}";
                }) + "]");
  }
  f.push_back("from=" + s.from);
  if (s.join) f.push_back("join=" + s.join->table + "(" + s.join->left_column + "=" + s.join->right_column + ")");
  f.push_back("items=[" + list(s.items, [](const SelectItem& i) { return describe(i); }) + "]");
  if (s.distinct) f.push_back("distinct");
  if (s.where_clause) f.push_back("where=" + describe(*s.where_clause));
  // group_by names and group_by_exprs are parallel vectors, and the loop runs to the longer of the
  // two so a length mismatch stays visible. A missing name prints "?", a missing expression slot
  // prints "{missing}", and an empty expression entry prints the name alone. For example, names
  // [a, b] with exprs [e] give "a{e}, b{missing}".
  if (!s.group_by.empty() || !s.group_by_exprs.empty()) {
    std::string g = "group_by=[";
    for (size_t i = 0; i < std::max(s.group_by.size(), s.group_by_exprs.size()); ++i) {
      if (i > 0) g += ", ";
      g += i < s.group_by.size() ? s.group_by[i] : "?";
      if (i >= s.group_by_exprs.size()) {
        g += "{missing}";
      } else if (s.group_by_exprs[i]) {
        g += "{" + describe(*s.group_by_exprs[i]) + "}";
      }
    }
    f.push_back(g + "]");
  }
  if (s.having) f.push_back("having=" + describe(*s.having));
  if (s.order_by) {
    // The direction is always printed, so asc shows even when it was implied. The key expression
    // is printed only when present.
    f.push_back("order_by=" + s.order_by->column + (s.order_by->descending ? " desc" : " asc") +
                (s.order_by->key ? " key=" + describe(*s.order_by->key) : std::string()));
  }
  if (s.limit != kDefaultLimit) f.push_back("limit=" + std::to_string(s.limit));
  if (s.offset != 0) f.push_back("offset=" + std::to_string(s.offset));
  if (s.sparse_method) f.push_back("sparse=" + *s.sparse_method);
  if (s.sparse_query) f.push_back("query=" + lit(*s.sparse_query));
  if (s.bm25_k1) f.push_back("k1=" + num(*s.bm25_k1));
  if (s.bm25_b) f.push_back("b=" + num(*s.bm25_b));
  if (s.vector_search) f.push_back("vector_search");
  if (s.vector) f.push_back("vector=[" + list(*s.vector, num) + "]");
  if (s.vector_text) f.push_back("vector_text=" + lit(*s.vector_text));
  if (s.fusion_k != kDefaultFusionK) f.push_back("fusion_k=" + std::to_string(s.fusion_k));
  if (s.graph_expand) f.push_back("graph_expand");
  if (s.graph_expand_hops != kDefaultGraphExpandHops) f.push_back("hops=" + std::to_string(s.graph_expand_hops));
  if (s.hyde) f.push_back("hyde");
  if (s.crag) f.push_back("crag");
  if (s.distributed) f.push_back("distributed");
  if (!s.boosts.empty()) {
    // Boosts are copied and sorted by key, so the text does not depend on the container's
    // iteration order.
    std::vector<std::pair<std::string, float>> b(s.boosts.begin(), s.boosts.end());
    std::sort(b.begin(), b.end());
    f.push_back("boosts={" + list(b, [](const auto& kv) { return kv.first + ": " + num(kv.second); }) + "}");
  }
  if (s.decay) f.push_back("decay=" + s.decay->field + "/" + num(s.decay->half_life));
  if (!s.facets.empty()) f.push_back("facets=[" + list(s.facets, [](const std::string& x) { return x; }) + "]");
  if (s.highlight) f.push_back("highlight");
  if (s.highlight_len) f.push_back("highlight_len=" + std::to_string(*s.highlight_len));
  if (s.stream) f.push_back("stream");
  if (s.explain) f.push_back("explain");
  return list(f, [](const std::string& x) { return x; }, " ");
}

// Each statement type prints a fixed tag followed by its fields. The final else branch catches
// every remaining alternative, which is Select, wrapped as "select {...}".
inline std::string describe(const SqlStatement& st) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, CreateTable>) {
          std::string out = "create-table " + n.name + " using=" + n.using_word;
          // ns= and columns= print only when present, so CREATE TABLE t () renders the same as
          // CREATE TABLE t.
          if (n.namespace_name) out += " ns=" + *n.namespace_name;
          if (!n.columns.empty()) {
            out += " columns=[" + list(n.columns, [](const ColumnSpec& c) { return c.name + ":" + c.type_text; }) + "]";
          }
          return out;
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          return "create-index " + n.index_name + " on=" + n.table + " column=" + n.column + " method=" + n.method;
        } else if constexpr (std::is_same_v<T, CreateMaterializedView>) {
          return "create-view " + n.name + " {" + describe(n.select) + "}";
        } else if constexpr (std::is_same_v<T, RefreshMaterializedView>) {
          return "refresh-view " + n.name;
        } else if constexpr (std::is_same_v<T, DropMaterializedView>) {
          return "drop-view " + n.name;
        } else if constexpr (std::is_same_v<T, SetSegmentWorkers>) {
          return "set-segment-workers " + n.table + " " + std::to_string(n.workers);
        } else if constexpr (std::is_same_v<T, AlterColumnType>) {
          return "alter-column " + n.table + " " + n.column + " type=" + n.column_type + (n.rewrite ? " rewrite" : "");
        } else if constexpr (std::is_same_v<T, CompactTable>) {
          return "compact " + n.table + (n.full ? " full" : "");
        } else if constexpr (std::is_same_v<T, DropTable>) {
          return "drop-table " + n.table;
        } else if constexpr (std::is_same_v<T, Delete>) {
          return "delete " + n.table + (n.predicate ? " where=" + describe(*n.predicate) : std::string());
        } else if constexpr (std::is_same_v<T, ShowTables>) {
          return "show-tables";
        } else if constexpr (std::is_same_v<T, ShowMaterializedViews>) {
          return "show-views";
        } else if constexpr (std::is_same_v<T, ShowIndexes>) {
          return "show-indexes " + n.table;
        } else if constexpr (std::is_same_v<T, ShowCreateTable>) {
          return "show-create-table " + n.table;
        } else if constexpr (std::is_same_v<T, Describe>) {
          return "describe " + n.table;
        } else {
          return "select {" + describe(n.select) + "}";
        }
      },
      st);
}

// The statements of `sql` joined by "; ", or "error: " and the message.
inline std::string parse(std::string_view sql) {
  // Statements are joined by "; ". A script that yields no statements, such as "" or ";;;",
  // renders as an empty string.
  auto r = parse_statements(sql);
  if (r.is_error()) return "error: " + r.message();
  return list(*r, [](const SqlStatement& s) { return describe(s); }, "; ");
}

// The SELECT fields of a single SELECT statement (without the "select {...}"
// wrapper), or "error: " and the message.
inline std::string parse_select_text(std::string_view sql) {
  auto r = parse_statements(sql);
  if (r.is_error()) return "error: " + r.message();
  // When the text does not hold exactly one SELECT, the full parse() rendering is returned
  // instead, so a failing test shows what was actually parsed.
  if (r->size() != 1 || !std::holds_alternative<Select>(r->front())) return "not one SELECT: " + parse(sql);
  return describe(std::get<Select>(r->front()).select);
}

// One table-test row: the SQL text and the exact string that parse() or lex() must return for it.
struct Case {
  const char* input;
  const char* expected;
};

}  // namespace quivra::sql::testing
