/*
 * Parses a SELECT statement from a token cursor into a SelectStatement. parse_select reads the
 * fixed head in order (SELECT, optional DISTINCT, the select list through parse_select_list, then
 * parse_from_clause) and then calls parse_clause repeatedly. Each parse_clause call dispatches on
 * one clause word and writes into the same statement until an end token sets done. Every reader
 * consumes only what it accepts, so where one reader stops is where the next clause word must
 * stand.
 */
#include "sql/select_parser.h"

#include "core/unicode.h"
#include "sql/expression_parser.h"
#include "sql/retrieval_clauses.h"
#include "sql/select_renderer.h"
#include "sql/name_parsers.h"

namespace quivra::sql {

namespace {

using core::Result;
using core::Status;

// Builds the shared SELECT error for a disallowed token; a null token is reported as end of input.
Status unexpected_in_select(const SqlToken* t) {
  return Status::invalid_argument("unexpected " + (t == nullptr ? std::string("end of input") : describe_token(*t)) +
                                  " in SELECT");
}

// An unsigned integer after LIMIT, OFFSET or FUSION K.
Result<uint32_t> take_count(TokenCursor& cursor, const char* clause) {
  const SqlToken* t = cursor.peek();
  // Only an Int token without its negative flag passes; "LIMIT -1" and "LIMIT 2.5" both fail with
  // the clause name in the message, as in "LIMIT requires a non-negative integer".
  if (t == nullptr || t->kind != SqlTokenKind::Int || t->negative) {
    return Status::invalid_argument(std::string(clause) + " requires a non-negative integer");
  }
  cursor.advance();
  return t->int_value;
}

std::optional<AggregateFunc> aggregate_word(const SqlToken& t) {
  // The text is compared exactly with upper-case names; any other word falls back to the function
  // or column reading in the select list.
  if (t.kind != SqlTokenKind::Ident) return std::nullopt;
  if (t.text == "COUNT") return AggregateFunc::Count;
  if (t.text == "SUM") return AggregateFunc::Sum;
  if (t.text == "AVG") return AggregateFunc::Avg;
  if (t.text == "MIN") return AggregateFunc::Min;
  if (t.text == "MAX") return AggregateFunc::Max;
  return std::nullopt;
}

// The aggregate call starting on its word.
Result<SelectItem::AggregateCall> parse_aggregate(TokenCursor& cursor, AggregateFunc func) {
  cursor.advance();
  SelectItem::AggregateCall call;
  call.func = func;
  const bool is_count = func == AggregateFunc::Count;
  // COUNT alone is allowed without parentheses and then has no argument; any other aggregate
  // without "(" is an error.
  if (!cursor.at_kind(SqlTokenKind::LParen)) {
    if (!is_count) return Status::invalid_argument("aggregate requires a column argument");
    return call;
  }
  cursor.advance();
  // COUNT(*) and COUNT() both leave arg unset, reading the same as a bare COUNT; only COUNT
  // accepts them.
  if (cursor.at_kind(SqlTokenKind::Star)) {
    if (!is_count) return Status::invalid_argument("aggregate * only supported for COUNT");
    cursor.advance();
  } else if (cursor.at_kind(SqlTokenKind::RParen)) {
    if (!is_count) return Status::invalid_argument("aggregate requires column argument");
  } else {
    // The argument is read by parse_expr, which has to stop on the closing ")" checked below.
    ASSIGN_OR_RETURN(SqlExpr arg, parse_expr(cursor));
    call.arg = std::move(arg);
  }
  if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("expected ) after aggregate");
  cursor.advance();
  return call;
}

// One side of JOIN ... ON: table.column, where the table may be written with
// its namespace (ns.table.column).
struct OnSide {
  std::string table;
  std::string column;
};

Result<OnSide> parse_on_side(TokenCursor& cursor) {
  if (!cursor.at_ident()) return Status::invalid_argument("expected table.column in JOIN ON");
  // Collects up to three dotted parts: with two the first is the table, with three the first two
  // form the table. "Main.Users.Id" gives table "main.users" and column "id".
  std::vector<std::string> parts{core::ascii_lower(cursor.peek()->text)};
  cursor.advance();
  // At least one dot is required, so a bare column such as "id" is refused.
  if (!cursor.at_kind(SqlTokenKind::Dot)) return Status::invalid_argument("expected . after table name in JOIN ON");
  // The size check stops after the third part, leaving any further dot unconsumed for the caller.
  while (cursor.at_kind(SqlTokenKind::Dot) && parts.size() < 3) {
    cursor.advance();
    if (!cursor.at_ident()) return Status::invalid_argument("expected column after table. in JOIN ON");
    parts.push_back(core::ascii_lower(cursor.peek()->text));
    cursor.advance();
  }
  if (parts.size() == 3) return OnSide{parts[0] + "." + parts[1], parts[2]};
  return OnSide{parts[0], parts[1]};
}

// True when `written`, a table named on a side of ON, names `table` (the
// table as the FROM or JOIN clause gave it): the same text, or the table's
// name without its namespace.
bool names_table(const std::string& written, const std::string& table) {
  // For table "main.users", both "users" and "main.users" match while "other.users" does not; a
  // written name with a dot must equal the table text exactly.
  if (written == table) return true;
  size_t dot = table.find('.');
  return dot != std::string::npos && written.find('.') == std::string::npos &&
         table.compare(dot + 1, std::string::npos, written) == 0;
}

// The select list, from its first entry up to and including FROM.
Status parse_select_list(TokenCursor& cursor, std::vector<SelectItem>& items) {
  // The check inside the loop covers running out of tokens after a comma; this one covers input
  // that is already exhausted.
  if (cursor.peek() == nullptr) return Status::invalid_argument("expected select expression");
  while (true) {
    const SqlToken* t = cursor.peek();
    if (t == nullptr) return Status::invalid_argument("expected select expression");
    // A star may appear anywhere in the list and more than once, each time adding a wildcard item.
    if (t->kind == SqlTokenKind::Star) {
      cursor.advance();
      items.push_back(SelectItem{SelectItem::Wildcard{}});
    } else if (t->kind == SqlTokenKind::Ident && t->text == "FROM") {
      break;
    } else if (t->kind == SqlTokenKind::Ident) {
      if (std::optional<AggregateFunc> func = aggregate_word(*t)) {
        ASSIGN_OR_RETURN(SelectItem::AggregateCall call, parse_aggregate(cursor, *func));
        ASSIGN_OR_RETURN(call.alias, parse_select_alias(cursor));
        items.push_back(SelectItem{std::move(call)});
      } else if (cursor.at_kind(SqlTokenKind::LParen, 1)) {
        SelectItem::Computed computed;
        ASSIGN_OR_RETURN(computed.expr, parse_expr(cursor));
        ASSIGN_OR_RETURN(computed.alias, parse_select_alias(cursor));
        items.push_back(SelectItem{std::move(computed)});
      } else {
        // A plain word becomes a lower-cased column name, and the alias reader may take the next
        // word: "SELECT price cost FROM t" names price with alias cost.
        SelectItem::NamedColumn named;
        named.name = core::ascii_lower(t->text);
        cursor.advance();
        ASSIGN_OR_RETURN(named.alias, parse_select_alias(cursor));
        items.push_back(SelectItem{std::move(named)});
      }
    } else {
      return Status::invalid_argument("expected select expression");
    }
    if (cursor.at_kind(SqlTokenKind::Comma)) {
      cursor.advance();
      continue;
    }
    if (cursor.at_word("FROM")) break;
    return Status::invalid_argument("expected comma or FROM in select list");
  }
  cursor.advance();  // FROM
  return Status();
}

// After a WHERE or HAVING predicate that stopped before a clause word, the
// AND between them belongs to neither and is consumed here.
void skip_and_before_clause(TokenCursor& cursor) {
  if (cursor.at_word("AND")) cursor.advance();
}

// One clause of the loop, starting on its word. `done` is set when the token
// at the cursor ends the statement.
Status parse_clause(TokenCursor& cursor, SelectStatement& s, bool& done) {
  const SqlToken* t = cursor.peek();
  // done is set only here, so every other branch has to consume its clause word or return an
  // error, or the loop in parse_select would read the same word again.
  if (t == nullptr || t->kind == SqlTokenKind::RParen || t->kind == SqlTokenKind::Semicolon ||
      t->kind == SqlTokenKind::Eof) {
    done = true;
    return Status();
  }
  // Every clause begins with a word; a number or symbol here is an error.
  if (t->kind != SqlTokenKind::Ident) return unexpected_in_select(t);
  const std::string& w = t->text;
  if (w == "WHERE") {
    ASSIGN_OR_RETURN(s.where_clause, parse_predicate(cursor));
    skip_and_before_clause(cursor);
  } else if (w == "HAVING") {
    ASSIGN_OR_RETURN(s.having, parse_having(cursor));
    skip_and_before_clause(cursor);
  } else if (w == "GROUP") {
    ASSIGN_OR_RETURN(GroupByClause g, parse_group_by(cursor));
    // Keys and expressions move as two parallel lists, so index i of group_by matches index i of
    // group_by_exprs.
    s.group_by = std::move(g.keys);
    s.group_by_exprs = std::move(g.exprs);
  } else if (w == "ORDER") {
    ASSIGN_OR_RETURN(s.order_by, parse_order_by(cursor));
  } else if (w == "LIMIT") {
    cursor.advance();
    // A later LIMIT or OFFSET overwrites the earlier value.
    ASSIGN_OR_RETURN(s.limit, take_count(cursor, "LIMIT"));
  } else if (w == "OFFSET") {
    cursor.advance();
    ASSIGN_OR_RETURN(s.offset, take_count(cursor, "OFFSET"));
  } else if (w == "FUSION") {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "K"));
    // The "=" is optional: "FUSION K 60" and "FUSION K = 60" both set fusion_k to 60.
    if (cursor.at_kind(SqlTokenKind::Eq)) cursor.advance();
    ASSIGN_OR_RETURN(s.fusion_k, take_count(cursor, "FUSION K"));
  } else if (w == "GRAPH") {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "EXPAND"));
    s.graph_expand = true;
    // The hop count is optional; without a non-negative integer, graph_expand_hops keeps its
    // previous value and the next token is read as a clause.
    const SqlToken* n = cursor.peek();
    if (n != nullptr && n->kind == SqlTokenKind::Int && !n->negative) {
      s.graph_expand_hops = n->int_value;
      cursor.advance();
    }
  } else if (w == "SPARSE") {
    ASSIGN_OR_RETURN(SparseSearchClause c, parse_sparse_search(cursor));
    // The method defaults to "bm25"; query is moved even when absent, so a later SPARSE SEARCH
    // without a query clears an earlier one.
    s.sparse_method = c.method ? std::move(*c.method) : std::string("bm25");
    s.sparse_query = std::move(c.query);
    // k1 and b are copied only when given, so they survive from an earlier SPARSE SEARCH when a
    // later one omits them.
    if (c.k1) s.bm25_k1 = c.k1;
    if (c.b) s.bm25_b = c.b;
  } else if (w == "VECTOR") {
    ASSIGN_OR_RETURN(VectorSearchClause c, parse_vector_search(cursor));
    // vector_search is set even when neither a vector nor a text was given, and both fields are
    // overwritten together.
    s.vector_search = true;
    s.vector = std::move(c.vector);
    s.vector_text = std::move(c.text);
  } else if (w == "BOOST") {
    ASSIGN_OR_RETURN(BoostClause c, parse_boost_clause(cursor));
    // Keyed by the lower-cased field, so a repeated BOOST on the same field keeps its last factor
    // while different fields accumulate.
    s.boosts[std::move(c.field)] = c.factor;
  } else if (w == "DECAY") {
    ASSIGN_OR_RETURN(s.decay, parse_decay_clause(cursor));
  } else if (w == "FACETS") {
    ASSIGN_OR_RETURN(s.facets, parse_facets_clause(cursor));
  } else if (w == "HIGHLIGHT") {
    ASSIGN_OR_RETURN(s.highlight_len, parse_highlight_clause(cursor));
    // highlight is set whether or not a length was given; highlight_len stays empty for a bare
    // HIGHLIGHT.
    s.highlight = true;
  } else if (w == "HYDE") {
    // The flag words take no arguments; writing one twice has the same effect as once.
    cursor.advance();
    s.hyde = true;
  } else if (w == "CRAG") {
    cursor.advance();
    s.crag = true;
  } else if (w == "DISTRIBUTED") {
    cursor.advance();
    s.distributed = true;
  } else if (w == "STREAM") {
    cursor.advance();
    s.stream = true;
  } else if (w == "EXPLAIN") {
    cursor.advance();
    s.explain = true;
  } else {
    // An unknown word is an error, not an end of statement: "SELECT a FROM t x" fails on x.
    return unexpected_in_select(t);
  }
  return Status();
}

}  // namespace

Result<std::optional<std::string>> parse_select_alias(TokenCursor& cursor) {
  const SqlToken* t = cursor.peek();
  // FROM is excluded so that "SELECT a FROM t" does not take FROM as the alias of a.
  if (t == nullptr || t->kind != SqlTokenKind::Ident || t->text == "FROM") {
    return std::optional<std::string>();
  }
  if (t->text == "AS") {
    cursor.advance();
    const SqlToken* name = cursor.peek();
    if (name == nullptr || name->kind != SqlTokenKind::Ident || name->text == "FROM") {
      return Status::invalid_argument("AS requires an alias name");
    }
    cursor.advance();
    // Aliases are lower-cased like column names; with AS, a word other than FROM must follow.
    return std::optional<std::string>(core::ascii_lower(name->text));
  }
  cursor.advance();
  return std::optional<std::string>(core::ascii_lower(t->text));
}

Result<FromClause> parse_from_clause(TokenCursor& cursor) {
  FromClause from;
  ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
  // from.table holds the qualified text that the ON check below compares against.
  from.table = table.qualified();
  if (!cursor.at_word("JOIN")) return from;
  cursor.advance();
  // Only one JOIN is read; a second JOIN word reaches the clause loop and is refused there.
  if (!cursor.at_ident()) return Status::invalid_argument("table name after JOIN");
  ASSIGN_OR_RETURN(QualifiedTableName joined_name, parse_table_name(cursor));
  const std::string joined = joined_name.qualified();
  RETURN_IF_ERROR(expect_keyword(cursor, "ON"));
  ASSIGN_OR_RETURN(OnSide left, parse_on_side(cursor));
  if (!cursor.at_kind(SqlTokenKind::Eq)) return Status::invalid_argument("JOIN ON requires =");
  cursor.advance();
  ASSIGN_OR_RETURN(OnSide right, parse_on_side(cursor));
  // Both sides are read before either is checked, and their order is fixed: "JOIN b ON b.id =
  // a.id" fails because the left side must name the FROM table.
  if (!names_table(left.table, from.table)) {
    return Status::invalid_argument("JOIN ON left side must use " + from.table + ", got " + left.table);
  }
  if (!names_table(right.table, joined)) {
    return Status::invalid_argument("JOIN ON right side must use " + joined + ", got " + right.table);
  }
  // Only the column names are kept; the table texts of the sides served just for the check.
  from.join = JoinClause{joined, std::move(left.column), std::move(right.column)};
  return from;
}

Result<OrderBy> parse_order_by(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "ORDER"));
  RETURN_IF_ERROR(expect_keyword(cursor, "BY"));
  if (!cursor.at_ident()) return Status::invalid_argument("ORDER BY requires a column name or SCORE");
  OrderBy order;
  // A word followed by "(" is read as an expression; its rendered SQL text becomes the column, and
  // the expression is kept as the key.
  if (cursor.at_kind(SqlTokenKind::LParen, 1)) {
    ASSIGN_OR_RETURN(SqlExpr key, parse_expr(cursor));
    order.column = expr_to_sql_text(key);
    order.key = std::move(key);
  } else {
    order.column = core::ascii_lower(cursor.peek()->text);
    cursor.advance();
  }
  // The default direction depends on the key: score sorts descending unless ASC follows, every
  // other key ascending unless DESC follows.
  order.descending = order.column == "score";
  if (cursor.at_word("DESC")) {
    cursor.advance();
    order.descending = true;
  } else if (cursor.at_word("ASC")) {
    cursor.advance();
    order.descending = false;
  }
  return order;
}

Result<GroupByClause> parse_group_by(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "GROUP"));
  RETURN_IF_ERROR(expect_keyword(cursor, "BY"));
  GroupByClause group;
  while (true) {
    // Checked on each round, so a trailing comma as in "GROUP BY a," fails here with the same
    // message as an empty list.
    if (!cursor.at_ident()) return Status::invalid_argument("GROUP BY requires at least one column");
    if (cursor.at_kind(SqlTokenKind::LParen, 1)) {
      ASSIGN_OR_RETURN(SqlExpr key, parse_expr(cursor));
      group.keys.push_back(expr_to_sql_text(key));
      group.exprs.push_back(std::move(key));
    } else {
      group.keys.push_back(core::ascii_lower(cursor.peek()->text));
      // A plain column gets nullopt in exprs to keep the two lists aligned.
      group.exprs.push_back(std::nullopt);
      cursor.advance();
    }
    if (!cursor.at_kind(SqlTokenKind::Comma)) break;
    cursor.advance();
  }
  return group;
}

Result<SelectStatement> parse_select(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "SELECT"));
  SelectStatement s;
  // DISTINCT is recognized only directly after SELECT.
  if (cursor.at_word("DISTINCT")) {
    cursor.advance();
    s.distinct = true;
  }
  // The list reader consumes FROM, so parse_from_clause starts on the table name.
  RETURN_IF_ERROR(parse_select_list(cursor, s.items));
  ASSIGN_OR_RETURN(FromClause from, parse_from_clause(cursor));
  s.from = std::move(from.table);
  s.join = std::move(from.join);
  // Each round reads one clause or stops on an end token; the first error returns at once, with
  // the cursor where it failed.
  bool done = false;
  while (!done) RETURN_IF_ERROR(parse_clause(cursor, s, done));
  return s;
}

}  // namespace quivra::sql
