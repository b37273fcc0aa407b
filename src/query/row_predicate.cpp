/*
 * Decides whether one text-valued row satisfies a parsed SQL predicate, and lists the columns a
 * predicate reads. eval_row_predicate dispatches on the predicate's variant. Plain comparisons, In
 * and Between order the row value against the literal with compare_column_values and then apply
 * the operator with apply_op. Function comparisons evaluate the call with eval_scalar_function and
 * order its text result. Like uses like_walk, and And and Or recurse with short-circuiting. An
 * order of std::partial_ordering::unordered means no order was found, and apply_op turns it into
 * byte equality for = and != and into false for every other operator.
 */
#include "query/row_predicate.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/number_text.h"
#include "core/typed_compare.h"
#include "core/unicode.h"
#include "query/declared_values.h"
#include "query/document_fields.h"
#include "query/scalar_functions.h"

namespace quivra::query {

namespace {

using sql::CompareOp;
using sql::SqlPredicate;

// Compared with == and not with 0, so that "no order" stays distinct from "equivalent".
constexpr auto kNoOrder = std::partial_ordering::unordered;

// Both texts trimmed and read as 64-bit floats; no order when either does not
// parse or is NaN.
std::partial_ordering numeric_order(std::string_view a, std::string_view b) {
  // Trimming first lets " 3 " and "3.0" both read as 3.0 and compare equivalent.
  const std::optional<double> x = core::parse_f64(core::trim_white_space(a));
  const std::optional<double> y = core::parse_f64(core::trim_white_space(b));
  if (!x || !y) return kNoOrder;
  return *x <=> *y;  // unordered when either is NaN
}

std::partial_ordering byte_order(std::string_view a, std::string_view b) {
  // A prefix orders before its extensions: "ab" is less than "abc".
  const int c = a.compare(b);  // unsigned bytes
  return c < 0 ? std::partial_ordering::less
               : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

// The operator applied to an order; = and != fall back to byte equality of the
// untrimmed texts when there is no order.
bool apply_op(CompareOp op, std::partial_ordering ord, std::string_view a, std::string_view b) {
  switch (op) {
    case CompareOp::Eq:
      // "1.0" = "1" is true through the numeric order even though the bytes differ; "abc" = "abc"
      // has no numeric order and is true through byte equality.
      return ord == kNoOrder ? a == b : ord == 0;
    case CompareOp::NotEq:
      return ord == kNoOrder ? a != b : ord != 0;
    case CompareOp::Lt:
      // Ordering operators on an unordered value are false, so for an untyped column 'abc' < 'abd'
      // is false.
      return ord < 0;
    case CompareOp::LtEq:
      return ord <= 0;
    case CompareOp::Gt:
      return ord > 0;
    case CompareOp::GtEq:
      return ord >= 0;
  }
  // Reached only when op holds a value outside the enumerators.
  return false;
}

bool eval_func_compare(const SqlPredicate::FuncCompare& fc, const PredicateRow& row,
                       const ColumnTypeMap& types, int64_t now_ms) {
  // The id is set only when it parses as unsigned, else it stays 0; score is never set, so a
  // "score" reference falls through to the row's own "score" field.
  ScalarRow srow;
  if (const auto id = row.find("id"); id != row.end()) srow.id = core::parse_u64(id->second).value_or(0);
  if (const auto text = row.find("text"); text != row.end()) srow.text = text->second;
  // srow borrows row, which outlives it because both live only for this call.
  srow.metadata = &row;
  const std::optional<std::string> value =
      scalar_value_to_text(eval_scalar_function(fc.expr, srow, types, now_ms));
  // A Null result, from a missing column or an unknown function, makes every operator false, !=
  // included.
  if (!value) return false;

  // Only a direct call has a result type; a bare column or literal expression takes the untyped
  // path below.
  const auto* call = std::get_if<sql::SqlExpr::Func>(&fc.expr.node);
  const std::optional<core::ColumnType> type =
      call != nullptr ? scalar_function_result_type(call->name) : std::nullopt;
  std::partial_ordering ord = kNoOrder;
  if (type) {
    ord = core::compare_typed_values(*type, *value, fc.value);
    // A literal that does not read as the result type is retried as floats; there is no byte order
    // on this path, so only = and != can still hold through apply_op.
    if (ord == kNoOrder) ord = numeric_order(*value, fc.value);
  } else {
    ord = numeric_order(*value, fc.value);
    // Without a result type, texts order as bytes when either side is not a number: upper(name) >
    // 'M' compares "N..." and "M" bytewise.
    if (ord == kNoOrder) ord = byte_order(*value, fc.value);
  }
  return apply_op(fc.op, ord, *value, fc.value);
}

}  // namespace

std::partial_ordering compare_column_values(const ColumnTypeMap& types, std::string_view column,
                                            std::string_view value, std::string_view literal) {
  const auto t = types.find(column);
  // Text columns skip the typed step and go straight to the float comparison.
  if (t != types.end() && t->second != core::ColumnType::Text) {
    const std::partial_ordering ord = compare_declared_values(t->second, value, literal);
    if (ord != kNoOrder) return ord;
  }
  return numeric_order(value, literal);
}

bool column_values_equal(const ColumnTypeMap& types, std::string_view column, std::string_view value,
                         std::string_view literal) {
  return apply_op(CompareOp::Eq, compare_column_values(types, column, value, literal), value, literal);
}

bool eval_row_predicate(const SqlPredicate& predicate, const PredicateRow& row, const ColumnTypeMap& types,
                        int64_t now_ms) {
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SqlPredicate::Compare>) {
          const auto it = row.find(p.column);
          if (it == row.end()) return false;
          return apply_op(p.op, compare_column_values(types, p.column, it->second, p.value), it->second,
                          p.value);
        } else if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          return eval_func_compare(p, row, types, now_ms);
        } else if constexpr (std::is_same_v<T, SqlPredicate::In>) {
          const auto it = row.find(p.column);
          if (it == row.end()) return false;
          // True at the first list value equal to the row value; an empty list is false.
          for (const std::string& v : p.values) {
            if (column_values_equal(types, p.column, it->second, v)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, SqlPredicate::Between>) {
          const auto it = row.find(p.column);
          if (it == row.end()) return false;
          // Both bounds are inclusive. A non-numeric value such as "x" between '1' and '9' has no
          // order, so inside is false and NOT BETWEEN is true; low above high is also never
          // inside.
          const bool inside = compare_column_values(types, p.column, it->second, p.low) >= 0 &&
                              compare_column_values(types, p.column, it->second, p.high) <= 0;
          return inside != p.negated;
        } else if constexpr (std::is_same_v<T, SqlPredicate::Like>) {
          const auto it = row.find(p.column);
          if (it == row.end()) return false;
          return like_match(it->second, p.pattern) != p.negated;
        } else if constexpr (std::is_same_v<T, SqlPredicate::And>) {
          // Stops at the first false item; later items are not evaluated.
          for (const SqlPredicate& item : p.items) {
            if (!eval_row_predicate(item, row, types, now_ms)) return false;
          }
          return true;
        } else {
          // Every other alternative is evaluated as an Or over p.items, true at its first
          // satisfied item.
          for (const SqlPredicate& item : p.items) {
            if (eval_row_predicate(item, row, types, now_ms)) return true;
          }
          return false;
        }
      },
      predicate.node);
}

namespace {

// The LIKE walk; `step()` is called once per step (see LikeMatchWork).
template <typename Step>
bool like_walk(std::string_view text, std::string_view pattern, Step&& step) {
  // Byte length of the character starting at pos, so '_' and literal matches step over whole
  // multi-byte characters.
  const auto char_len = [](std::string_view s, size_t pos) -> size_t { return core::decode_utf8(s, pos).len; };
  size_t t = 0;
  size_t p = 0;
  // The last '%' seen and the text position its run currently ends at; a
  // mismatch retries with that run one character longer. Earlier '%'s never
  // need retrying, so the work is bounded by |text| x |pattern|.
  bool has_star = false;
  size_t star_p = 0;
  size_t star_t = 0;
  while (t < text.size()) {
    step();
    // A '%' first matches the empty run and records the backtrack point at the current text
    // position.
    if (p < pattern.size() && pattern[p] == '%') {
      has_star = true;
      star_p = p;
      star_t = t;
      ++p;
      continue;
    }
    if (p < pattern.size()) {
      const size_t tl = char_len(text, t);
      if (pattern[p] == '_') {
        t += tl;
        ++p;
        continue;
      }
      const size_t pl = char_len(pattern, p);
      // A literal character matches only when the text character has the same byte length and the
      // same bytes.
      if (pl == tl && text.compare(t, tl, pattern, p, pl) == 0) {
        t += tl;
        p += pl;
        continue;
      }
    }
    if (!has_star) return false;
    // Worked case: text "abc", pattern "%c". The '%' is recorded at t=0, then 'a' and 'b' mismatch
    // 'c', each retry moving the run end to 1 and then 2; 'c' then matches and the pattern is
    // consumed.
    star_t += char_len(text, star_t);
    t = star_t;
    p = star_p + 1;
  }
  // Trailing '%'s match the empty run once the text is used up, so "abc" matches "abc%%".
  while (p < pattern.size() && pattern[p] == '%') {
    step();
    ++p;
  }
  // Leftover pattern fails: "ab" does not match "abc".
  return p == pattern.size();
}

}  // namespace

bool like_match(std::string_view text, std::string_view pattern) {
  // A no-op step keeps the plain matcher free of counting.
  return like_walk(text, pattern, [] {});
}

detail::LikeMatchWork detail::like_match_counted(std::string_view text, std::string_view pattern) {
  LikeMatchWork work;
  // Each step the walk takes increments the count.
  work.matched = like_walk(text, pattern, [&work] { ++work.steps; });
  return work;
}

namespace {

// Appends every column with duplicates kept; predicate_columns sorts and deduplicates afterwards.
// Function comparisons defer to collect_expr_columns for their expression.
void collect_predicate_columns(const SqlPredicate& predicate, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          collect_expr_columns(p.expr, out);
        } else if constexpr (std::is_same_v<T, SqlPredicate::And> || std::is_same_v<T, SqlPredicate::Or>) {
          for (const SqlPredicate& item : p.items) collect_predicate_columns(item, out);
        } else {
          out.push_back(p.column);
        }
      },
      predicate.node);
}

}  // namespace

std::vector<std::string> predicate_columns(const SqlPredicate& predicate) {
  std::vector<std::string> columns;
  collect_predicate_columns(predicate, columns);
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

}  // namespace quivra::query
