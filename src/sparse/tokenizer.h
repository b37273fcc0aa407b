// The text tokenizer shared by every component that splits text into terms
// (BM25 indexing and search, the query embedding, segment selection,
// snippets). A token is a maximal run of characters of one class:
//  - Latin: ASCII digits and ASCII letters, capitals lower-cased;
//  - Khmer: U+1780..U+17FF and U+19E0..U+19FF, bytes kept as they are.
// Every other character (white space, punctuation, accented or non-Latin
// letters, full-width forms, ...) separates. A change of class between two
// adjacent characters ends a token. No Unicode case folding or normalisation.
//
// The tokenizer works on byte spans: tokenize_spans gives where each token
// stands in the text, and the token itself is the span's bytes with ASCII
// capitals lower-cased (token_text). tokenize_text is built on the spans, so
// any caller that locates tokens (snippets) agrees with the indexes exactly,
// ill-formed bytes included.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::sparse {

// Appends the tokens of `text`, in text order, to the end of `tokens`; the
// entries already there are kept. Tokens are never empty.
// REQUIRES: `text` is UTF-8. An ill-formed byte sequence separates like any
// other non-token character.
void tokenize_text_into(std::string_view text, std::vector<std::string>& tokens);

// The tokens of `text` as a new list.
std::vector<std::string> tokenize_text(std::string_view text);

// A token's place in its text: the bytes [begin, end).
struct TokenSpan {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

// The spans of the tokens of `text`, in text order: non-empty, disjoint,
// ascending. The i-th span holds the i-th token of tokenize_text(text).
// Ill-formed bytes separate, as in tokenize_text.
std::vector<TokenSpan> tokenize_spans(std::string_view text);

// The token that `span` of `text` holds, as tokenize_text gives it; the
// append form writes it to the end of `out`.
// REQUIRES: span.begin <= span.end <= text.size().
std::string token_text(std::string_view text, TokenSpan span);
void append_token_text(std::string& out, std::string_view text, TokenSpan span);

}  // namespace quivra::sparse
