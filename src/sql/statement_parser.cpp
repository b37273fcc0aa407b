/*
 * Parses SQL text into statement records. The text is tokenized once, and a TokenCursor walks the
 * tokens while parse_one_statement dispatches on the first word to one parser per statement kind.
 * Each parser advances the cursor past what it consumed and returns its first error through
 * Result, which stops the whole parse. SELECT bodies, predicates, names and column types come from
 * the shared parsers. This file handles statement framing, the WITH list and the STREAM and
 * EXPLAIN prefixes, with semicolons between statements.
 */
#include "sql/statement_parser.h"

#include "core/unicode.h"
#include "sql/expression_parser.h"
#include "sql/lexer.h"
#include "sql/name_parsers.h"
#include "sql/select_parser.h"

namespace quivra::sql {

namespace {

using core::Result;
using core::Status;

// Names the offending token for error messages. A null token means the cursor ran past the last
// one.
std::string found(const SqlToken* t) {
  return t == nullptr ? std::string("end of input") : describe_token(*t);
}

// A table name whose first word is required with a statement's own message.
Result<std::string> take_table(TokenCursor& cursor, const char* message) {
  // Checking for an identifier first lets each statement report its own message, e.g. "table name
  // after DROP TABLE", before parse_table_name sees the cursor.
  if (!cursor.at_ident()) return Status::invalid_argument(message);
  ASSIGN_OR_RETURN(QualifiedTableName name, parse_table_name(cursor));
  return name.qualified();
}

// The word after USING, as typed.
Result<std::string> take_using_word(TokenCursor& cursor) {
  cursor.advance();  // USING
  const SqlToken* t = cursor.peek();
  // A missing token and the end token both count as nothing after USING. Any other non-word token
  // is named in the message.
  if (t == nullptr || t->kind == SqlTokenKind::Eof) return Status::invalid_argument("expected word after USING");
  if (t->kind != SqlTokenKind::Ident) {
    return Status::invalid_argument("expected word after USING, got " + describe_token(*t));
  }
  cursor.advance();
  return t->text;
}

// Entered past CREATE TABLE. The column list is optional; after each column a comma continues the
// list, and only ')' may end it. A column with no following word gets type TEXT.
// append_type_parameters then adds any bracketed parameters, so "v VECTOR(384)" yields type
// "VECTOR(384)".
Result<SqlStatement> parse_create_table(TokenCursor& cursor) {
  CreateTable s;
  ASSIGN_OR_RETURN(QualifiedTableName name, parse_table_name(cursor));
  s.name = std::move(name.name);
  s.namespace_name = std::move(name.namespace_name);
  if (cursor.at_kind(SqlTokenKind::LParen)) {
    cursor.advance();
    while (!cursor.at_kind(SqlTokenKind::RParen)) {
      ColumnSpec column;
      ASSIGN_OR_RETURN(column.name, take_lower_word(cursor, "expected column name in CREATE TABLE"));
      if (cursor.at_ident()) {
        column.type_text = cursor.peek()->text;
        cursor.advance();
      } else {
        column.type_text = "TEXT";
      }
      RETURN_IF_ERROR(append_type_parameters(cursor, column.type_text));
      s.columns.push_back(std::move(column));
      if (cursor.at_kind(SqlTokenKind::Comma)) {
        cursor.advance();
        continue;
      }
      if (!cursor.at_kind(SqlTokenKind::RParen)) {
        return Status::invalid_argument("expected ',' or ')' in CREATE TABLE column list");
      }
    }
    cursor.advance();
  }
  // USING replaces the default HYBRID only when it is present.
  if (cursor.at_word("USING")) {
    ASSIGN_OR_RETURN(s.using_word, take_using_word(cursor));
  }
  return SqlStatement{std::move(s)};
}

Result<SqlStatement> parse_create_index(TokenCursor& cursor) {
  CreateIndex s;
  // The index name and column are kept as typed, not lower-cased, while the table is qualified
  // like every other table name.
  if (!cursor.at_ident()) return Status::invalid_argument("index name after CREATE INDEX");
  s.index_name = cursor.peek()->text;
  cursor.advance();
  if (!cursor.at_word("ON")) return Status::invalid_argument("CREATE INDEX requires ON table");
  cursor.advance();
  ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
  s.table = table.qualified();
  if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("CREATE INDEX requires (column)");
  cursor.advance();
  if (!cursor.at_ident()) return Status::invalid_argument("column name in CREATE INDEX");
  s.column = cursor.peek()->text;
  cursor.advance();
  if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("CREATE INDEX missing closing paren");
  cursor.advance();
  if (cursor.at_word("USING")) {
    ASSIGN_OR_RETURN(s.method, take_using_word(cursor));
  }
  return SqlStatement{std::move(s)};
}

Result<SqlStatement> parse_create(TokenCursor& cursor) {
  // The cursor still stands on CREATE, so the kind word is peeked at offset 1 and advance(2) skips
  // both words. The error also names the token at offset 1.
  if (cursor.at_word("TABLE", 1)) {
    cursor.advance(2);
    return parse_create_table(cursor);
  }
  if (cursor.at_word("INDEX", 1)) {
    cursor.advance(2);
    return parse_create_index(cursor);
  }
  if (cursor.at_word("MATERIALIZED", 1)) {
    cursor.advance(2);
    RETURN_IF_ERROR(expect_keyword(cursor, "VIEW"));
    CreateMaterializedView s;
    ASSIGN_OR_RETURN(s.name, take_lower_word(cursor, "materialized view name"));
    RETURN_IF_ERROR(expect_keyword(cursor, "AS"));
    // The SELECT runs to wherever parse_select stops; parse_statements then requires the end or a
    // semicolon.
    ASSIGN_OR_RETURN(s.select, parse_select(cursor));
    return SqlStatement{std::move(s)};
  }
  return Status::invalid_argument("expected TABLE, INDEX or MATERIALIZED VIEW after CREATE, got " +
                                  found(cursor.peek(1)));
}

Result<SqlStatement> parse_drop(TokenCursor& cursor) {
  if (cursor.at_word("TABLE", 1)) {
    cursor.advance(2);
    DropTable s;
    ASSIGN_OR_RETURN(s.table, take_table(cursor, "table name after DROP TABLE"));
    return SqlStatement{std::move(s)};
  }
  if (cursor.at_word("MATERIALIZED", 1)) {
    cursor.advance(2);
    RETURN_IF_ERROR(expect_keyword(cursor, "VIEW"));
    DropMaterializedView s;
    ASSIGN_OR_RETURN(s.name,
                     take_lower_word(cursor, "materialized view name after DROP MATERIALIZED VIEW"));
    return SqlStatement{std::move(s)};
  }
  return Status::invalid_argument("expected TABLE or MATERIALIZED VIEW after DROP, got " + found(cursor.peek(1)));
}

Result<SqlStatement> parse_refresh(TokenCursor& cursor) {
  cursor.advance();
  RETURN_IF_ERROR(expect_keyword(cursor, "MATERIALIZED"));
  RETURN_IF_ERROR(expect_keyword(cursor, "VIEW"));
  RefreshMaterializedView s;
  ASSIGN_OR_RETURN(s.name, take_lower_word(cursor, "materialized view name after REFRESH"));
  return SqlStatement{std::move(s)};
}

Result<SqlStatement> parse_alter(TokenCursor& cursor) {
  cursor.advance();
  RETURN_IF_ERROR(expect_keyword(cursor, "TABLE"));
  ASSIGN_OR_RETURN(std::string table, take_table(cursor, "table name after ALTER TABLE"));
  if (cursor.at_word("ALTER")) {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "COLUMN"));
    AlterColumnType s;
    s.table = std::move(table);
    ASSIGN_OR_RETURN(s.column, take_lower_word(cursor, "column name after ALTER COLUMN"));
    RETURN_IF_ERROR(expect_keyword(cursor, "TYPE"));
    ASSIGN_OR_RETURN(s.column_type, parse_column_type(cursor));
    if (cursor.at_word("REWRITE")) {
      cursor.advance();
      s.rewrite = true;
    }
    return SqlStatement{std::move(s)};
  }
  // Without ALTER next, only SET SEGMENT_WORKERS = n remains.
  RETURN_IF_ERROR(expect_keyword(cursor, "SET"));
  RETURN_IF_ERROR(expect_keyword(cursor, "SEGMENT_WORKERS"));
  if (!cursor.at_kind(SqlTokenKind::Eq)) return Status::invalid_argument("ALTER TABLE SET SEGMENT_WORKERS requires =");
  cursor.advance();
  const SqlToken* n = cursor.peek();
  // A negative integer token is refused here. Its int_value becomes the worker count.
  if (n == nullptr || n->kind != SqlTokenKind::Int || n->negative) {
    return Status::invalid_argument("segment worker count after =");
  }
  cursor.advance();
  return SqlStatement{SetSegmentWorkers{std::move(table), n->int_value}};
}

Result<SqlStatement> parse_compact(TokenCursor& cursor) {
  cursor.advance();
  RETURN_IF_ERROR(expect_keyword(cursor, "TABLE"));
  CompactTable s;
  ASSIGN_OR_RETURN(s.table, take_table(cursor, "table name after COMPACT TABLE"));
  if (cursor.at_word("FULL")) {
    cursor.advance();
    s.full = true;
  }
  return SqlStatement{std::move(s)};
}

Result<SqlStatement> parse_delete(TokenCursor& cursor) {
  cursor.advance();
  RETURN_IF_ERROR(expect_keyword(cursor, "FROM"));
  Delete s;
  ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
  s.table = table.qualified();
  if (cursor.at_word("WHERE")) {
    cursor.advance();
    // The predicate runs to the end of the statement: no clause follows.
    ASSIGN_OR_RETURN(s.predicate, parse_or_predicate(cursor, PredicateEnd::Statement));
  }
  return SqlStatement{std::move(s)};
}

Result<SqlStatement> parse_show(TokenCursor& cursor) {
  cursor.advance();
  const SqlToken* t = cursor.peek();
  // A non-word token leaves word empty, which matches no branch and falls to the final error.
  // INDEX and INDEXES are both accepted.
  const std::string word = t != nullptr && t->kind == SqlTokenKind::Ident ? t->text : std::string();
  if (word == "TABLES") {
    cursor.advance();
    return SqlStatement{ShowTables{}};
  }
  if (word == "MATERIALIZED") {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "VIEWS"));
    return SqlStatement{ShowMaterializedViews{}};
  }
  if (word == "INDEX" || word == "INDEXES") {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "FROM"));
    ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
    return SqlStatement{ShowIndexes{table.qualified()}};
  }
  if (word == "CREATE") {
    cursor.advance();
    RETURN_IF_ERROR(expect_keyword(cursor, "TABLE"));
    ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
    return SqlStatement{ShowCreateTable{table.qualified()}};
  }
  return Status::invalid_argument("expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW");
}

Result<SqlStatement> parse_describe(TokenCursor& cursor) {
  cursor.advance();
  ASSIGN_OR_RETURN(QualifiedTableName table, parse_table_name(cursor));
  return SqlStatement{Describe{table.qualified()}};
}

// Each CTE is name AS ( select ). The NestingScope is taken while the cursor is on '(', its status
// is checked before the body is parsed, and it ends with the loop iteration. Bodies come from
// parse_select and only this function sets ctes, so a body's own list stays empty. After the last
// CTE the statement must continue with SELECT.
Result<SelectStatement> parse_with(TokenCursor& cursor) {
  cursor.advance();  // WITH
  std::vector<CteDefinition> ctes;
  while (true) {
    ASSIGN_OR_RETURN(std::string name, take_lower_word(cursor, "CTE name after WITH"));
    RETURN_IF_ERROR(expect_keyword(cursor, "AS"));
    if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("CTE requires AS (<select>)");
    NestingScope nesting(cursor);
    RETURN_IF_ERROR(nesting.status());
    cursor.advance();
    ASSIGN_OR_RETURN(SelectStatement body, parse_select(cursor));
    if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("CTE missing closing ')'");
    cursor.advance();
    ctes.emplace_back(std::move(name), std::move(body));
    if (!cursor.at_kind(SqlTokenKind::Comma)) break;
    cursor.advance();
  }
  if (!cursor.at_word("SELECT")) return Status::invalid_argument("WITH requires a trailing SELECT");
  ASSIGN_OR_RETURN(SelectStatement select, parse_select(cursor));
  select.ctes = std::move(ctes);
  return select;
}

// STREAM, then EXPLAIN (each optional, in this order), then SELECT or WITH.
Result<SqlStatement> parse_select_statement(TokenCursor& cursor) {
  bool stream = false;
  bool explain = false;
  if (cursor.at_word("STREAM")) {
    cursor.advance();
    stream = true;
  }
  if (cursor.at_word("EXPLAIN")) {
    cursor.advance();
    explain = true;
  }
  SelectStatement select;
  if (cursor.at_word("SELECT")) {
    ASSIGN_OR_RETURN(select, parse_select(cursor));
  } else if (cursor.at_word("WITH")) {
    ASSIGN_OR_RETURN(select, parse_with(cursor));
  } else if (stream) {
    return Status::invalid_argument("STREAM requires a SELECT statement");
  } else {
    return Status::invalid_argument("EXPLAIN requires a SELECT statement");
  }
  // OR-ed so that a flag already set by parse_select is kept.
  select.stream = select.stream || stream;
  select.explain = select.explain || explain;
  return SqlStatement{Select{std::move(select)}};
}

// One statement, starting on its first token.
Result<SqlStatement> parse_one_statement(TokenCursor& cursor) {
  // Statements are told apart by their first word, upper-cased by the lexer. DESC and DESCRIBE are
  // synonyms.
  const SqlToken* t = cursor.peek();
  if (t->kind != SqlTokenKind::Ident) {
    return Status::invalid_argument("expected a statement, got " + describe_token(*t));
  }
  const std::string& w = t->text;
  if (w == "CREATE") return parse_create(cursor);
  if (w == "DROP") return parse_drop(cursor);
  if (w == "REFRESH") return parse_refresh(cursor);
  if (w == "ALTER") return parse_alter(cursor);
  if (w == "COMPACT") return parse_compact(cursor);
  if (w == "DELETE") return parse_delete(cursor);
  if (w == "SHOW") return parse_show(cursor);
  if (w == "DESC" || w == "DESCRIBE") return parse_describe(cursor);
  if (w == "STREAM" || w == "EXPLAIN" || w == "SELECT" || w == "WITH") {
    return parse_select_statement(cursor);
  }
  return Status::invalid_argument("unknown statement " + w);
}

}  // namespace

// Empty statements are skipped, so ";;" or a trailing ";" adds nothing. After each statement the
// cursor must be at the end or on a semicolon; otherwise the parse fails with "unexpected ...
// after end of statement". The first error from the lexer or any statement parser is returned, and
// the statements parsed so far are dropped.
Result<std::vector<SqlStatement>> parse_statements(std::string_view text) {
  ASSIGN_OR_RETURN(std::vector<SqlToken> tokens, tokenize(text));
  TokenCursor cursor(tokens);
  std::vector<SqlStatement> statements;
  while (!cursor.at_end()) {
    if (cursor.at_kind(SqlTokenKind::Semicolon)) {
      cursor.advance();
      continue;
    }
    ASSIGN_OR_RETURN(SqlStatement statement, parse_one_statement(cursor));
    statements.push_back(std::move(statement));
    if (!cursor.at_end() && !cursor.at_kind(SqlTokenKind::Semicolon)) {
      return Status::invalid_argument("unexpected " + found(cursor.peek()) + " after end of statement");
    }
  }
  return statements;
}

}  // namespace quivra::sql
