/*
 * Reads the retrieval clauses of a SELECT from a token cursor into small clause values; each
 * clause reader first consumes its own keyword through expect_keyword. Numbers pass through
 * at_number and take_number, which accept Int or Float tokens and convert them with
 * number_token_value. Query vectors come either from a bracketed token list (parse_vector_literal)
 * or from a quoted comma text (parse_vector_string). Readers return an error status for missing
 * required pieces and leave optional pieces unset.
 */
#include "sql/retrieval_clauses.h"

#include <cmath>

#include "core/number_text.h"
#include "core/unicode.h"
#include "sql/expression_parser.h"

namespace quivra::sql {

namespace {

using core::Result;
using core::Status;

bool at_number(const TokenCursor& cursor) {
  return cursor.at_kind(SqlTokenKind::Int) || cursor.at_kind(SqlTokenKind::Float);
}

// REQUIRES: at_number(cursor).
float take_number(TokenCursor& cursor) {
  float v = number_token_value(*cursor.peek());
  cursor.advance();
  return v;
}

}  // namespace

Result<SparseSearchClause> parse_sparse_search(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "SPARSE"));
  RETURN_IF_ERROR(expect_keyword(cursor, "SEARCH"));
  SparseSearchClause clause;
  // A single word is taken as the column, not the method: "SPARSE SEARCH bm25 ('q')" leaves method
  // unset; only a second word fills it.
  if (cursor.at_ident()) cursor.advance();  // the searched column: no effect
  if (cursor.at_ident()) {
    clause.method = core::ascii_lower(cursor.peek()->text);
    cursor.advance();
  }
  // Without a parenthesis the clause ends here with query, k1 and b all unset.
  if (!cursor.at_kind(SqlTokenKind::LParen)) return clause;
  cursor.advance();
  // The query string is optional, so "(, k1=1.2)" goes straight to the parameters.
  if (cursor.at_kind(SqlTokenKind::Str)) {
    clause.query = cursor.peek()->text;
    cursor.advance();
  }
  while (true) {
    if (cursor.at_kind(SqlTokenKind::RParen)) {
      cursor.advance();
      break;
    }
    if (!cursor.at_kind(SqlTokenKind::Comma)) break;  // left for the clause loop
    cursor.advance();
    // Each parameter must follow a comma; for "('q', b 0.75)" the loop reads the comma, the name
    // b, finds no "=", and stores 0.75 in b.
    if (!cursor.at_ident()) return Status::invalid_argument("BM25 only accepts k1= and b= params");
    std::string name = core::ascii_lower(cursor.peek()->text);
    if (name != "k1" && name != "b") return Status::invalid_argument("BM25 only accepts k1= and b= params");
    cursor.advance();
    if (cursor.at_kind(SqlTokenKind::Eq)) cursor.advance();
    if (!at_number(cursor)) return Status::invalid_argument("BM25 k1/b requires a number");
    // The ternary below picks the optional that receives the value, so "k1=1, k1=2" leaves k1 at
    // 2.
    float v = take_number(cursor);
    (name == "k1" ? clause.k1 : clause.b) = v;
  }
  return clause;
}

Result<VectorSearchClause> parse_vector_search(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "VECTOR"));
  RETURN_IF_ERROR(expect_keyword(cursor, "SEARCH"));
  VectorSearchClause clause;
  if (cursor.at_ident()) cursor.advance();  // the searched column: no effect
  // The index word is consumed and dropped; nothing in the clause records which of the three was
  // written.
  if (cursor.at_word("HNSW") || cursor.at_word("ANN") || cursor.at_word("DOT")) cursor.advance();
  if (!cursor.at_kind(SqlTokenKind::LParen)) return clause;
  cursor.advance();
  if (cursor.at_kind(SqlTokenKind::Str)) {
    const std::string& text = cursor.peek()->text;
    // A comma decides the reading: '0.1, 0.2' becomes the vector {0.1, 0.2}, while 'red shoes' is
    // kept as text; 'red, shoes' therefore goes to parse_vector_string and fails there.
    if (text.find(',') != std::string::npos) {
      ASSIGN_OR_RETURN(clause.vector, parse_vector_string(text));
    } else {
      clause.text = text;
    }
    cursor.advance();
  } else if (cursor.at_kind(SqlTokenKind::LBracket)) {
    ASSIGN_OR_RETURN(clause.vector, parse_vector_literal(cursor));
  }
  // The closing parenthesis is consumed when present but not required; with neither a string nor a
  // bracket, vector and text both stay unset.
  if (cursor.at_kind(SqlTokenKind::RParen)) cursor.advance();
  return clause;
}

Result<std::vector<float>> parse_vector_literal(TokenCursor& cursor) {
  // The caller stands on "[", which is skipped without checking its kind.
  cursor.advance();  // [
  std::vector<float> out;
  while (true) {
    if (at_number(cursor)) {
      out.push_back(take_number(cursor));
    } else if (cursor.at_kind(SqlTokenKind::Comma)) {
      cursor.advance();
    } else if (cursor.at_kind(SqlTokenKind::RBracket)) {
      cursor.advance();
      break;
    } else {
      return Status::invalid_argument("expected number in vector literal");
    }
  }
  // A bracket holding only commas, such as "[,]", also ends here as empty.
  if (out.empty()) return Status::invalid_argument("empty vector literal");
  return out;
}

Result<std::vector<float>> parse_vector_string(std::string_view text) {
  std::vector<float> out;
  size_t start = 0;
  while (true) {
    // Each round takes the text up to the next comma: "1, 2.5" gives the pieces "1" and " 2.5",
    // trimmed and read as 1 and 2.5; the last piece runs to the end of the text.
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<float> v = core::parse_f32(core::trim_white_space(piece));
    // A piece that parses but is infinite or NaN is refused here as well.
    if (!v || !std::isfinite(*v)) return Status::invalid_argument("invalid ANN vector string");
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<BoostClause> parse_boost_clause(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "BOOST"));
  // BOOST takes exactly two arguments in fixed order; the factor may be any number, negative
  // included.
  if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("BOOST requires (field, factor)");
  cursor.advance();
  if (!cursor.at_ident()) return Status::invalid_argument("BOOST requires a field name");
  BoostClause clause;
  clause.field = core::ascii_lower(cursor.peek()->text);
  cursor.advance();
  if (!cursor.at_kind(SqlTokenKind::Comma)) return Status::invalid_argument("BOOST requires (field, factor)");
  cursor.advance();
  if (!at_number(cursor)) return Status::invalid_argument("BOOST factor must be a number");
  clause.factor = take_number(cursor);
  if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("BOOST requires closing )");
  cursor.advance();
  return clause;
}

Result<DecayClause> parse_decay_clause(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "DECAY"));
  if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("DECAY requires (field, half_life=N)");
  cursor.advance();
  if (!cursor.at_ident()) return Status::invalid_argument("DECAY requires a field name");
  DecayClause clause;
  clause.field = core::ascii_lower(cursor.peek()->text);
  cursor.advance();
  if (!cursor.at_kind(SqlTokenKind::Comma)) return Status::invalid_argument("DECAY requires (field, half_life=N)");
  cursor.advance();
  // The HALF_LIFE word and its "=" are both optional, so "DECAY(ts, 30)" and the forms with
  // HALF_LIFE, with or without "=", all set half_life to 30.
  if (cursor.at_word("HALF_LIFE")) {
    cursor.advance();
    if (cursor.at_kind(SqlTokenKind::Eq)) cursor.advance();
  }
  if (!at_number(cursor)) return Status::invalid_argument("DECAY half_life must be a number");
  clause.half_life = take_number(cursor);
  if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("DECAY requires closing )");
  cursor.advance();
  return clause;
}

Result<std::vector<std::string>> parse_facets_clause(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "FACETS"));
  if (!cursor.at_kind(SqlTokenKind::LParen)) return Status::invalid_argument("FACETS requires (col1, col2, ...)");
  cursor.advance();
  std::vector<std::string> names;
  while (true) {
    // An immediate ")" leaves the list empty, which then fails the check after the loop.
    if (cursor.at_kind(SqlTokenKind::RParen)) {
      cursor.advance();
      break;
    }
    if (!cursor.at_ident()) return Status::invalid_argument("FACETS requires column names");
    names.push_back(core::ascii_lower(cursor.peek()->text));
    cursor.advance();
    // After each name only "," or ")" may follow; a trailing comma as in "(a,)" is accepted
    // because the next round finds ")".
    if (cursor.at_kind(SqlTokenKind::Comma)) {
      cursor.advance();
    } else if (cursor.at_kind(SqlTokenKind::RParen)) {
      cursor.advance();
      break;
    } else {
      return Status::invalid_argument("expected , or ) in FACETS list");
    }
  }
  if (names.empty()) return Status::invalid_argument("FACETS requires at least one column");
  return names;
}

Result<std::optional<uint32_t>> parse_highlight_clause(TokenCursor& cursor) {
  RETURN_IF_ERROR(expect_keyword(cursor, "HIGHLIGHT"));
  // A bare HIGHLIGHT yields an empty optional, which the SELECT parser still records as
  // highlighting turned on.
  if (!cursor.at_kind(SqlTokenKind::LParen)) return std::optional<uint32_t>();
  cursor.advance();
  const SqlToken* t = cursor.peek();
  if (t == nullptr || t->kind != SqlTokenKind::Int || t->negative) {
    return Status::invalid_argument("HIGHLIGHT(len) requires a number");
  }
  uint32_t len = t->int_value;
  cursor.advance();
  if (!cursor.at_kind(SqlTokenKind::RParen)) return Status::invalid_argument("HIGHLIGHT requires closing )");
  cursor.advance();
  return std::optional<uint32_t>(len);
}

}  // namespace quivra::sql
