/*
 * Reads table names and column types from a token cursor, consuming only the tokens each reader
 * accepts and returning an error status otherwise. parse_table_name calls take_lower_word once or
 * twice, and parse_column_type hands the bracketed tail to append_type_parameters before
 * lower-casing the whole text.
 */
#include "sql/name_parsers.h"

#include "core/unicode.h"

namespace quivra::sql {

using core::Result;
using core::Status;

Result<std::string> take_lower_word(TokenCursor& cursor, const char* message) {
  if (!cursor.at_ident()) return Status::invalid_argument(message);
  // The text is copied from the current token before advance moves the cursor past it.
  std::string word = core::ascii_lower(cursor.peek()->text);
  cursor.advance();
  return word;
}

Result<QualifiedTableName> parse_table_name(TokenCursor& cursor) {
  QualifiedTableName name;
  ASSIGN_OR_RETURN(name.name, take_lower_word(cursor, "expected table name"));
  if (cursor.at_kind(SqlTokenKind::Dot)) {
    cursor.advance();
    // The first word is now known to be the namespace: for "Main.Users", namespace_name becomes
    // "main" and name is refilled with "users".
    name.namespace_name = std::move(name.name);
    ASSIGN_OR_RETURN(name.name, take_lower_word(cursor, "expected table after namespace."));
  }
  return name;
}

Result<std::string> parse_column_type(TokenCursor& cursor) {
  if (!cursor.at_ident()) return Status::invalid_argument("expected column type");
  std::string type = cursor.peek()->text;
  cursor.advance();
  // Parameters are appended to the raw word first, so the lower-casing below covers them too:
  // "ARRAY(TEXT)" yields "array(text)".
  RETURN_IF_ERROR(append_type_parameters(cursor, type));
  return core::ascii_lower(type);
}

Status append_type_parameters(TokenCursor& cursor, std::string& out) {
  SqlTokenKind close;
  char close_char;
  if (cursor.at_kind(SqlTokenKind::LParen)) {
    close = SqlTokenKind::RParen;
    close_char = ')';
    out.push_back('(');
  } else if (cursor.at_kind(SqlTokenKind::LBracket)) {
    close = SqlTokenKind::RBracket;
    close_char = ']';
    out.push_back('[');
  } else {
    return Status();
  }
  cursor.advance();
  // No arrangement is checked: words, integers and commas are copied in whatever order they
  // appear.
  while (true) {
    const SqlToken* t = cursor.peek();
    // A "(" list is closed only by ")", so a "]" inside it is an unexpected token; running out of
    // tokens reports the missing closer.
    if (t == nullptr || t->kind == SqlTokenKind::Eof) {
      return Status::invalid_argument(std::string("expected ") + close_char + " to close type parameters");
    }
    if (t->kind == close) {
      out.push_back(close_char);
      cursor.advance();
      return Status();
    }
    if (t->kind == SqlTokenKind::Ident) {
      out += t->text;
    } else if (t->kind == SqlTokenKind::Int && !t->negative) {
      // The integer is written back from its value, so the digits as typed are replaced by its
      // plain decimal form.
      out += std::to_string(t->int_value);
    } else if (t->kind == SqlTokenKind::Comma) {
      out.push_back(',');
    } else {
      return Status::invalid_argument("unexpected " + describe_token(*t) + " in type parameters");
    }
    cursor.advance();
  }
}

}  // namespace quivra::sql
