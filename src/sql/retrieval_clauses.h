// Readers of the retrieval clauses of a SELECT: SPARSE SEARCH (a BM25 or
// learned-sparse text query with optional BM25 parameters), VECTOR SEARCH (a
// dense query as numbers or as a text to embed), BOOST and DECAY (re-scoring),
// FACETS (value counts) and HIGHLIGHT (snippets). Each reader starts on its
// own clause word, consumes what it accepts and returns its result or an
// error text; the SELECT parser stores the result.
//
// A number is an Int token (converted to the nearest float, sign kept) or a
// Float token. Query vectors are always finite.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/select_statement.h"
#include "sql/token_cursor.h"

namespace quivra::sql {

// SPARSE SEARCH [column] [method] [( ['query'] {, k1|b [=] number} )]
struct SparseSearchClause {
  std::optional<std::string> method;  // lower-cased; the second word
  std::optional<std::string> query;
  std::optional<float> k1;
  std::optional<float> b;
};
core::Result<SparseSearchClause> parse_sparse_search(TokenCursor& cursor);

// VECTOR SEARCH [column] [HNSW|ANN|DOT] [( '1, 2' | 'text' | [1, 2] )]
struct VectorSearchClause {
  std::optional<std::vector<float>> vector;
  std::optional<std::string> text;  // a string without a comma
};
core::Result<VectorSearchClause> parse_vector_search(TokenCursor& cursor);

// BOOST(field, factor)
struct BoostClause {
  std::string field;  // lower-cased
  float factor = 0;
};
core::Result<BoostClause> parse_boost_clause(TokenCursor& cursor);

// DECAY(field, [half_life [=]] number)
core::Result<DecayClause> parse_decay_clause(TokenCursor& cursor);

// FACETS(name, ...): lower-cased names in written order, repeats kept.
core::Result<std::vector<std::string>> parse_facets_clause(TokenCursor& cursor);

// HIGHLIGHT [(n)]: the length, none without a parenthesis.
core::Result<std::optional<uint32_t>> parse_highlight_clause(TokenCursor& cursor);

// [n, n, ...] starting on the bracket; commas are optional and may repeat.
// Errors "expected number in vector literal", "empty vector literal".
core::Result<std::vector<float>> parse_vector_literal(TokenCursor& cursor);

// A comma-separated text of decimal floats (each piece trimmed of Unicode
// white space; optional sign and exponent). Every piece must read as a finite
// 32-bit float; otherwise "invalid ANN vector string".
core::Result<std::vector<float>> parse_vector_string(std::string_view text);

}  // namespace quivra::sql
