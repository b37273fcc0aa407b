/*
 * Parses predicates and scalar expressions by recursive descent over one shared TokenCursor, which
 * each function advances only past what it accepts. parse_or_predicate splits on OR into
 * parse_and_predicate chains, and each chain splits on AND into primaries from
 * parse_predicate_primary. A parenthesised primary re-enters parse_or_predicate with
 * PredicateEnd::Statement, and a function-call primary goes through parse_expr, which checks every
 * call against kScalarFunctions. combine merges a level's operands into one And or Or list, so "a
 * = 1 AND b = 2 AND c = 3" becomes one And of three items.
 */
#include "sql/expression_parser.h"

#include <array>
#include <limits>
#include <optional>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::sql {

namespace {

using core::Result;
using core::Status;

// The inclusive range of argument counts that one scalar function accepts. Names are lower case
// because parse_expr lower-cases a name before the lookup.
struct FunctionArity {
  std::string_view name;
  size_t least;
  size_t greatest;  // kNoLimit: no upper bound
};

// The largest size_t, so the `arg_count <= f.greatest` test always passes for open-ended functions
// such as concat.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Searched linearly by check_scalar_function_arity, and the first entry with the name wins; the
// array length must change along with its entries.
constexpr std::array<FunctionArity, 18> kScalarFunctions = {{
    {"lower", 1, 1},      {"upper", 1, 1},    {"length", 1, 1},     {"trim", 1, 1},
    {"substr", 2, 3},     {"concat", 1, kNoLimit}, {"coalesce", 1, kNoLimit},
    {"abs", 1, 1},        {"round", 1, 2},    {"floor", 1, 1},      {"ceil", 1, 1},
    {"mod", 2, 2},        {"now", 0, 0},      {"date_trunc", 2, 2}, {"extract", 2, 2},
    {"age", 1, 1},        {"nullif", 2, 2},   {"ifnull", 2, 2},
}};

// Compared exactly with the upper-cased text that the lexer gives every word, so the entries must
// stay upper case.
constexpr std::array<std::string_view, 19> kAndStopWords = {
    "JOIN",   "HYDE",   "CRAG",   "GROUP",   "ORDER",     "LIMIT",      "GRAPH",
    "BOOST",  "DECAY",  "HAVING", "OFFSET",  "SPARSE",    "VECTOR",     "FUSION",
    "STREAM", "FACETS", "EXPLAIN", "HIGHLIGHT", "DISTRIBUTED",
};

// Looks at the current token without consuming it, so a caller advances only on a match; the end
// of the tokens gives nullopt.
std::optional<CompareOp> comparison_at(const TokenCursor& cursor) {
  const SqlToken* t = cursor.peek();
  if (t == nullptr) return std::nullopt;
  switch (t->kind) {
    case SqlTokenKind::Eq: return CompareOp::Eq;
    case SqlTokenKind::NotEq: return CompareOp::NotEq;
    case SqlTokenKind::Lt: return CompareOp::Lt;
    case SqlTokenKind::LtEq: return CompareOp::LtEq;
    case SqlTokenKind::Gt: return CompareOp::Gt;
    case SqlTokenKind::GtEq: return CompareOp::GtEq;
    default: return std::nullopt;
  }
}

// Joins operands of one level into a list of kind `List` (And or Or); a first
// operand that is already such a list is extended instead of nested.
template <typename List>
SqlPredicate combine(std::vector<SqlPredicate> operands) {
  // A lone operand is returned unwrapped, so "a = 1" stays a plain Compare rather than a one-item
  // And.
  if (operands.size() == 1) return std::move(operands.front());
  // Only the first operand is flattened: "(a OR b) OR c" becomes one Or of three items, while "a
  // OR (b OR c)" keeps the inner Or nested.
  if (auto* first = std::get_if<List>(&operands.front().node)) {
    List list = std::move(*first);
    for (size_t i = 1; i < operands.size(); ++i) list.items.push_back(std::move(operands[i]));
    return SqlPredicate{std::move(list)};
  }
  return SqlPredicate{List{std::move(operands)}};
}

Result<SqlPredicate> parse_and_predicate(TokenCursor& cursor, PredicateEnd end);

Result<SqlPredicate> parse_predicate_primary(TokenCursor& cursor) {
  const SqlToken* t = cursor.peek();
  if (t != nullptr && t->kind == SqlTokenKind::LParen) {
    // The scope tracks nesting for the whole inner parse; an error status returns before the
    // parenthesis is consumed.
    NestingScope nesting(cursor);
    RETURN_IF_ERROR(nesting.status());
    cursor.advance();
    // Inside parentheses no clause can follow, so AND always continues.
    ASSIGN_OR_RETURN(SqlPredicate inner, parse_or_predicate(cursor, PredicateEnd::Statement));
    if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("expected ) after grouped predicate");
    cursor.advance();
    return inner;
  }
  // Any other token, a literal or the end of input included, cannot start a primary.
  if (t == nullptr || t->kind != SqlTokenKind::Ident) return Status::invalid_argument("predicate requires column name");

  // A word directly followed by "(" is a function comparison. parse_expr re-reads the name, so the
  // cursor must not have moved yet: "lower(name) = 'Bob'" gives expr lower(name), op Eq and value
  // "Bob".
  if (cursor.at_kind(SqlTokenKind::LParen, 1)) {
    SqlPredicate::FuncCompare fc;
    ASSIGN_OR_RETURN(fc.expr, parse_expr(cursor));
    std::optional<CompareOp> op = comparison_at(cursor);
    if (!op) return Status::invalid_argument("function predicate requires a comparison operator");
    cursor.advance();
    fc.op = *op;
    ASSIGN_OR_RETURN(fc.value, parse_literal_value(cursor));
    return SqlPredicate{std::move(fc)};
  }

  // The lexer upper-cased the word, so "Name" arrives as "NAME" and is kept as "name".
  std::string column = core::ascii_lower(t->text);
  cursor.advance();
  bool negated = false;
  // NOT is taken only before LIKE or BETWEEN; "a NOT IN (1)" keeps NOT in place and fails with
  // "predicate requires comparison operator".
  if (cursor.at_word("NOT") && (cursor.at_word("LIKE", 1) || cursor.at_word("BETWEEN", 1))) {
    negated = true;
    cursor.advance();
  }
  if (!negated && cursor.at_word("IN")) {
    cursor.advance();
    if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("IN requires (");
    cursor.advance();
    SqlPredicate::In in;
    in.column = std::move(column);
    // Each pass reads one literal and then needs "," or ")"; running out of tokens fails inside
    // parse_literal_value with "expected literal value".
    while (!cursor.at_kind(SqlTokenKind::RParen)) {
      ASSIGN_OR_RETURN(std::string value, parse_literal_value(cursor));
      in.values.push_back(std::move(value));
      if (cursor.at_kind(SqlTokenKind::Comma)) {
        cursor.advance();
        continue;
      }
      if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("expected , or ) in IN list");
    }
    cursor.advance();
    // "IN ()" leaves the loop without reading a value, so it is refused here, after its ")" has
    // already been consumed.
    if (in.values.empty()) return Status::invalid_argument("IN requires at least one value");
    return SqlPredicate{std::move(in)};
  }
  if (std::optional<CompareOp> op = comparison_at(cursor)) {
    cursor.advance();
    SqlPredicate::Compare cmp;
    cmp.op = *op;
    cmp.column = std::move(column);
    // The value goes through parse_literal_value, so a Float such as "a > 1.5" is refused with
    // "expected literal value".
    ASSIGN_OR_RETURN(cmp.value, parse_literal_value(cursor));
    return SqlPredicate{std::move(cmp)};
  }
  if (cursor.at_word("LIKE")) {
    cursor.advance();
    SqlPredicate::Like like;
    like.negated = negated;
    like.column = std::move(column);
    ASSIGN_OR_RETURN(like.pattern, parse_literal_value(cursor));
    return SqlPredicate{std::move(like)};
  }
  if (cursor.at_word("BETWEEN")) {
    cursor.advance();
    SqlPredicate::Between between;
    between.negated = negated;
    between.column = std::move(column);
    ASSIGN_OR_RETURN(between.low, parse_literal_value(cursor));
    // The AND of BETWEEN is consumed here before the AND loop can see it, so "a BETWEEN 1 AND 5
    // AND b = 2" gives an And of a Between and a Compare.
    RETURN_IF_ERROR(expect_keyword(cursor, "AND"));
    ASSIGN_OR_RETURN(between.high, parse_literal_value(cursor));
    return SqlPredicate{std::move(between)};
  }
  return Status::invalid_argument("predicate requires comparison operator");
}

Result<SqlPredicate> parse_and_predicate(TokenCursor& cursor, PredicateEnd end) {
  std::vector<SqlPredicate> operands;
  ASSIGN_OR_RETURN(SqlPredicate first, parse_predicate_primary(cursor));
  operands.push_back(std::move(first));
  while (cursor.at_word("AND")) {
    // Only the one token after AND is checked. A column whose name is a stop word cannot follow
    // AND in a SELECT clause: "AND limit = 3" ends the predicate.
    if (end == PredicateEnd::SelectClause) {
      const SqlToken* next = cursor.peek(1);
      if (next != nullptr && next->kind == SqlTokenKind::Ident && is_and_stop_word(next->text)) break;
    }
    cursor.advance();
    ASSIGN_OR_RETURN(SqlPredicate operand, parse_predicate_primary(cursor));
    operands.push_back(std::move(operand));
  }
  return combine<SqlPredicate::And>(std::move(operands));
}

}  // namespace

// A token that is not a word, a parenthesis or the end of input, gets the shorter message, because
// it has no text worth naming.
Status expect_keyword(TokenCursor& cursor, std::string_view keyword) {
  const SqlToken* t = cursor.peek();
  if (t != nullptr && t->kind == SqlTokenKind::Ident) {
    if (t->text == keyword) {
      cursor.advance();
      return Status();
    }
    return Status::invalid_argument("expected " + std::string(keyword) + ", got " + t->text);
  }
  return Status::invalid_argument("expected " + std::string(keyword));
}

// Words are lower-cased like column names, so "status = Active" compares with "active", while the
// string 'Active' keeps its case.
Result<std::string> parse_literal_value(TokenCursor& cursor) {
  const SqlToken* t = cursor.peek();
  if (t != nullptr) {
    switch (t->kind) {
      case SqlTokenKind::Ident:
        cursor.advance();
        return core::ascii_lower(t->text);
      case SqlTokenKind::Int:
        cursor.advance();
        // Negative zero is written as "0".
        return int_token_text(*t);
      case SqlTokenKind::Str:
        cursor.advance();
        return t->text;
      default:
        break;
    }
  }
  return Status::invalid_argument("expected literal value");
}

// Names are compared exactly, so callers must pass them in lower case. Examples: round with 3
// arguments gives "function round expects 1..2 argument(s), got 3", and concat with none gives
// "expects at least 1 argument(s), got 0".
Status check_scalar_function_arity(std::string_view name, size_t arg_count) {
  for (const FunctionArity& f : kScalarFunctions) {
    if (f.name != name) continue;
    if (arg_count >= f.least && arg_count <= f.greatest) return Status();
    std::string expected;
    if (f.least == f.greatest) {
      expected = std::to_string(f.least);
    } else if (f.greatest == kNoLimit) {
      expected = "at least " + std::to_string(f.least);
    } else {
      expected = std::to_string(f.least) + ".." + std::to_string(f.greatest);
    }
    return Status::invalid_argument("function " + std::string(name) + " expects " + expected + " argument(s), got " +
                                    std::to_string(arg_count));
  }
  return Status::invalid_argument("unknown function " + std::string(name));
}

Result<SqlExpr> parse_expr(TokenCursor& cursor) {
  const SqlToken* t = cursor.peek();
  if (t == nullptr) return Status::invalid_argument("expected expression");
  switch (t->kind) {
    case SqlTokenKind::Ident: {
      std::string name = core::ascii_lower(t->text);
      cursor.advance();
      // A word without "(" after it is a column reference; parse_expr has no operators, so an
      // expression ends after one column, literal or call.
      if (!cursor.at_kind(SqlTokenKind::LParen)) return SqlExpr::column(std::move(name));
      NestingScope nesting(cursor);
      RETURN_IF_ERROR(nesting.status());
      cursor.advance();
      std::vector<SqlExpr> args;
      // An empty list is taken here so that "now()" reaches the arity check with 0 arguments;
      // "f(a,)" fails because the next parse_expr meets ")".
      if (cursor.at_kind(SqlTokenKind::RParen)) {
        cursor.advance();
      } else {
        while (true) {
          ASSIGN_OR_RETURN(SqlExpr arg, parse_expr(cursor));
          args.push_back(std::move(arg));
          if (cursor.at_kind(SqlTokenKind::Comma)) {
            cursor.advance();
            continue;
          }
          if (cursor.at_kind(SqlTokenKind::RParen)) {
            cursor.advance();
            break;
          }
          return Status::invalid_argument("expected , or ) in function arguments");
        }
      }
      // The arity check runs only after the whole argument list is read, so an error inside an
      // argument is reported before an unknown name or a wrong count.
      RETURN_IF_ERROR(check_scalar_function_arity(name, args.size()));
      return SqlExpr::func(std::move(name), std::move(args));
    }
    case SqlTokenKind::Int:
      cursor.advance();
      return SqlExpr::literal(int_token_text(*t));
    case SqlTokenKind::Float:
      cursor.advance();
      // A Float becomes its plain decimal text, so every literal expression holds text.
      return SqlExpr::literal(core::format_f32_plain(t->float_value));
    case SqlTokenKind::Str:
      cursor.advance();
      return SqlExpr::literal(t->text);
    default:
      return Status::invalid_argument("expected expression");
  }
}

bool is_and_stop_word(std::string_view word) {
  for (std::string_view w : kAndStopWords) {
    if (w == word) return true;
  }
  return false;
}

Result<SqlPredicate> parse_predicate(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "WHERE"));
  // SelectClause lets an AND before a clause word end the predicate; parse_predicate and
  // parse_having differ only in the keyword they require first.
  return parse_or_predicate(cursor, PredicateEnd::SelectClause);
}

Result<SqlPredicate> parse_having(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "HAVING"));
  return parse_or_predicate(cursor, PredicateEnd::SelectClause);
}

// OR binds more loosely than AND: "a = 1 OR b = 2 AND c = 3" gives Or[a = 1, And[b = 2, c = 3]].
// Clause words are checked only in the AND loop, so a word after OR is always parsed as a primary.
Result<SqlPredicate> parse_or_predicate(TokenCursor& cursor, PredicateEnd end) {
  std::vector<SqlPredicate> operands;
  ASSIGN_OR_RETURN(SqlPredicate first, parse_and_predicate(cursor, end));
  operands.push_back(std::move(first));
  while (cursor.at_word("OR")) {
    cursor.advance();
    ASSIGN_OR_RETURN(SqlPredicate operand, parse_and_predicate(cursor, end));
    operands.push_back(std::move(operand));
  }
  return combine<SqlPredicate::Or>(std::move(operands));
}

}  // namespace quivra::sql
