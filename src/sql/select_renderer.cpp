/*
 * Writes parts of the SELECT syntax tree back out as SQL text. Expressions and predicates are
 * rendered by recursive visitors, with every string value passing through sql_string_literal and
 * every float through sql_number_text. render_select_sql builds the statement as clause strings in
 * a fixed order and joins them with single spaces. The private helpers decide where a predicate
 * needs parentheses, so that the text parses back into the same And/Or nesting.
 */
#include "sql/select_renderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/number_text.h"
#include "core/unicode.h"
#include "sql/expression_parser.h"

namespace quivra::sql {

namespace {

// Joins part(0) .. part(n-1) with sep between neighbours: n = 0 gives an empty string, and n = 3
// with ", " gives "a, b, c".
template <typename Fn>
std::string join(size_t n, std::string_view sep, Fn&& part) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part(i);
  }
  return out;
}

// The first word of a predicate's SQL text, for the simple predicates.
std::optional<std::string_view> leading_word(const SqlPredicate& p) {
  // Compare, In, Between and Like all begin with their column, which the final branch returns. A
  // FuncCompare begins with its function name. And/Or lists have no single leading word.
  return std::visit(
      [](const auto& node) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          if (const auto* f = std::get_if<SqlExpr::Func>(&node.expr.node)) return f->name;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SqlPredicate::And> ||
                             std::is_same_v<T, SqlPredicate::Or>) {
          return std::nullopt;
        } else {
          return node.column;
        }
      },
      p.node);
}

bool is_list(const SqlPredicate& p) {
  return std::holds_alternative<SqlPredicate::And>(p.node) ||
         std::holds_alternative<SqlPredicate::Or>(p.node);
}

std::string parenthesised(const SqlPredicate& p) {
  std::string out = "(";
  out += predicate_to_sql(p);
  out += ')';
  return out;
}

// Any nested list is wrapped, because a bare nested And would read back merged into this list.
// Only operands after the first follow an AND, so only they get the stop-word check. A Compare
// whose upper-cased column is a stop word renders as "(col = 'v')" in second place but bare in
// first place.
std::string render_and_operand(const SqlPredicate& p, bool first) {
  if (is_list(p)) return parenthesised(p);
  if (!first) {
    // After AND, a clause word would end a SELECT's WHERE; a group keeps it.
    std::optional<std::string_view> word = leading_word(p);
    if (word && is_and_stop_word(core::ascii_upper(*word))) return parenthesised(p);
  }
  return predicate_to_sql(p);
}

std::string value_list(const std::vector<std::string>& values) {
  return join(values.size(), ", ", [&](size_t i) { return sql_string_literal(values[i]); });
}

}  // namespace

// Copies byte by byte and doubles each quote, so the lexer reads one string back: it's becomes
// 'it''s'.
std::string sql_string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// A whole value is checked against parse_u32 without its sign. 3.0f stays "3", but 5e9f gives
// "5000000000", which does not fit, so it becomes "5000000000.0". "-0" keeps its sign, because "0"
// fits.
std::string sql_number_text(float value) {
  std::string text = core::format_f32_plain(value);
  if (!std::isfinite(value) || text.find('.') != std::string::npos) return text;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!core::parse_u32(digits)) text += ".0";
  return text;
}

// The two branches above the std::get cover Column and Literal, so the get always finds a Func.
// Nested calls recurse, giving e.g. "concat(a,upper(b))".
std::string expr_to_sql_text(const SqlExpr& expr) {
  if (const auto* c = std::get_if<SqlExpr::Column>(&expr.node)) return c->name;
  if (const auto* l = std::get_if<SqlExpr::Literal>(&expr.node)) return l->text;
  const auto& f = std::get<SqlExpr::Func>(expr.node);
  return f.name + "(" + join(f.args.size(), ",", [&](size_t i) { return expr_to_sql_text(f.args[i]); }) +
         ")";
}

std::string expr_to_sql(const SqlExpr& expr) {
  if (const auto* c = std::get_if<SqlExpr::Column>(&expr.node)) return c->name;
  if (const auto* l = std::get_if<SqlExpr::Literal>(&expr.node)) return sql_string_literal(l->text);
  const auto& f = std::get<SqlExpr::Func>(expr.node);
  return f.name + "(" + join(f.args.size(), ", ", [&](size_t i) { return expr_to_sql(f.args[i]); }) +
         ")";
}

// Every value is quoted, so an integer value 5 is written '5'. The static_assert turns a variant
// alternative without a branch into a compile error.
std::string predicate_to_sql(const SqlPredicate& predicate) {
  return std::visit(
      [](const auto& node) -> std::string {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SqlPredicate::Compare>) {
          return node.column + " " + std::string(compare_op_text(node.op)) + " " +
                 sql_string_literal(node.value);
        } else if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          return expr_to_sql(node.expr) + " " + std::string(compare_op_text(node.op)) + " " +
                 sql_string_literal(node.value);
        } else if constexpr (std::is_same_v<T, SqlPredicate::In>) {
          return node.column + " IN (" + value_list(node.values) + ")";
        } else if constexpr (std::is_same_v<T, SqlPredicate::Between>) {
          return node.column + (node.negated ? " NOT BETWEEN " : " BETWEEN ") +
                 sql_string_literal(node.low) + " AND " + sql_string_literal(node.high);
        } else if constexpr (std::is_same_v<T, SqlPredicate::Like>) {
          return node.column + (node.negated ? " NOT LIKE " : " LIKE ") +
                 sql_string_literal(node.pattern);
        } else if constexpr (std::is_same_v<T, SqlPredicate::And>) {
          return join(node.items.size(), " AND ",
                      [&](size_t i) { return render_and_operand(node.items[i], i == 0); });
        } else {
          static_assert(std::is_same_v<T, SqlPredicate::Or>);
          // Only a nested Or gets parentheses, because a bare one would read back merged into this
          // list. Any other item, an And included, is written bare.
          return join(node.items.size(), " OR ", [&](size_t i) {
            const SqlPredicate& item = node.items[i];
            return std::holds_alternative<SqlPredicate::Or>(item.node) ? parenthesised(item)
                                                                       : predicate_to_sql(item);
          });
        }
      },
      predicate.node);
}

std::string select_list_sql(const std::vector<SelectItem>& items) {
  const auto alias = [](const std::optional<std::string>& a) { return a ? " AS " + *a : std::string(); };
  return join(items.size(), ", ", [&](size_t i) {
    return std::visit(
        [&](const auto& node) -> std::string {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, SelectItem::Wildcard>) {
            return "*";
          } else if constexpr (std::is_same_v<T, SelectItem::NamedColumn>) {
            return node.name + alias(node.alias);
          } else if constexpr (std::is_same_v<T, SelectItem::Computed>) {
            return expr_to_sql(node.expr) + alias(node.alias);
          } else {
            // Indexed by the AggregateFunc value; the array follows its order, Count = 0 .. Max =
            // 4. Sum over price aliased total gives "SUM(price) AS total".
            static constexpr std::string_view kWords[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
            return std::string(kWords[static_cast<size_t>(node.func)]) + "(" +
                   (node.arg ? expr_to_sql(*node.arg) : std::string("*")) + ")" + alias(node.alias);
          }
        },
        items[i].node);
  });
}

// Each optional clause is appended only when it is set or off its default, so a default statement
// on table docs renders as "SELECT id FROM docs LIMIT 20".
std::string render_select_sql(const SelectStatement& s) {
  std::vector<std::string> clauses;
  // DISTINCT keys on the select list, so a DISTINCT statement keeps it.
  if (s.distinct) {
    clauses.push_back("SELECT DISTINCT " + (s.items.empty() ? std::string("id") : select_list_sql(s.items)));
  } else {
    clauses.push_back("SELECT id");
  }
  clauses.push_back("FROM " + s.from);
  if (s.join) {
    // FROM docs with JOIN authors on author_id = id gives "JOIN authors ON docs.author_id =
    // authors.id".
    clauses.push_back("JOIN " + s.join->table + " ON " + s.from + "." + s.join->left_column + " = " +
                      s.join->table + "." + s.join->right_column);
  }
  if (s.where_clause) clauses.push_back("WHERE " + predicate_to_sql(*s.where_clause));
  // Written when any of the four fields is set. The method defaults to bm25 and is upper-cased:
  // query cats with k1 1.2 gives "SPARSE SEARCH body BM25('cats', k1=1.2)".
  if (s.sparse_method || s.sparse_query || s.bm25_k1 || s.bm25_b) {
    std::string args = s.sparse_query ? sql_string_literal(*s.sparse_query) : std::string();
    if (s.bm25_k1) args += ", k1=" + sql_number_text(*s.bm25_k1);
    if (s.bm25_b) args += ", b=" + sql_number_text(*s.bm25_b);
    clauses.push_back("SPARSE SEARCH body " + core::ascii_upper(s.sparse_method.value_or("bm25")) +
                      "(" + args + ")");
  }
  if (s.vector_search) {
    std::string arg;
    // {0.5, 1} gives "ANN([0.5, 1])". With neither a vector nor a text, the call stays empty:
    // "ANN()".
    if (s.vector) {
      arg = "[" + join(s.vector->size(), ", ", [&](size_t i) { return sql_number_text((*s.vector)[i]); }) +
            "]";
    } else if (s.vector_text) {
      arg = sql_string_literal(*s.vector_text);
    }
    clauses.push_back("VECTOR SEARCH embedding ANN(" + arg + ")");
  }
  if (s.order_by) {
    const OrderBy& o = *s.order_by;
    clauses.push_back("ORDER BY " + (o.key ? expr_to_sql(*o.key) : o.column) +
                      (o.descending ? " DESC" : " ASC"));
  }
  if (!s.group_by.empty()) {
    clauses.push_back("GROUP BY " + join(s.group_by.size(), ", ", [&](size_t i) {
                        // A key uses its stored expression when one exists at that index, so its
                        // literals come out quoted; otherwise the stored name is written.
                        const bool has_expr = i < s.group_by_exprs.size() && s.group_by_exprs[i];
                        return has_expr ? expr_to_sql(*s.group_by_exprs[i]) : s.group_by[i];
                      }));
  }
  if (!s.facets.empty()) {
    clauses.push_back("FACETS (" + join(s.facets.size(), ", ", [&](size_t i) { return s.facets[i]; }) +
                      ")");
  }
  // The map's iteration order is unspecified, so entries are sorted by field to give one text per
  // statement. {title: 2, body: 0.5} writes BOOST(body, 0.5) before BOOST(title, 2).
  std::vector<std::pair<std::string, float>> boosts(s.boosts.begin(), s.boosts.end());
  std::sort(boosts.begin(), boosts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [field, factor] : boosts) {
    clauses.push_back("BOOST(" + field + ", " + sql_number_text(factor) + ")");
  }
  if (s.decay) {
    clauses.push_back("DECAY(" + s.decay->field + ", half_life=" + sql_number_text(s.decay->half_life) +
                      ")");
  }
  if (s.highlight) {
    clauses.push_back(s.highlight_len ? "HIGHLIGHT(" + std::to_string(*s.highlight_len) + ")"
                                      : std::string("HIGHLIGHT"));
  }
  // Omitted at the default of 60. LIMIT below is always written, and OFFSET only when non-zero.
  if (s.fusion_k != kDefaultFusionK) clauses.push_back("FUSION K " + std::to_string(s.fusion_k));
  if (s.graph_expand) clauses.push_back("GRAPH EXPAND " + std::to_string(s.graph_expand_hops));
  if (s.hyde) clauses.push_back("HYDE");
  if (s.crag) clauses.push_back("CRAG");
  if (s.distributed) clauses.push_back("DISTRIBUTED");
  clauses.push_back("LIMIT " + std::to_string(s.limit));
  if (s.offset != 0) clauses.push_back("OFFSET " + std::to_string(s.offset));
  return join(clauses.size(), " ", [&](size_t i) { return clauses[i]; });
}

std::optional<std::string> select_item_output_name(const SelectItem& item) {
  if (const auto* c = std::get_if<SelectItem::NamedColumn>(&item.node)) {
    return c->alias ? *c->alias : c->name;
  }
  if (const auto* c = std::get_if<SelectItem::Computed>(&item.node)) {
    // The unaliased name is the key text, so concat(a, 'x') is named "concat(a,x)", with no quotes
    // or space.
    return c->alias ? *c->alias : expr_to_sql_text(c->expr);
  }
  return std::nullopt;
}

}  // namespace quivra::sql
