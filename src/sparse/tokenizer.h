// The text tokenizer shared by every component that splits text into terms
// (BM25 indexing and search, the query embedding, segment selection,
// snippets). A token is a maximal run of characters of one class:
//  - Latin: ASCII digits and ASCII letters, capitals lower-cased;
//  - Khmer: U+1780..U+17FF and U+19E0..U+19FF, bytes kept as they are.
// Every other character (white space, punctuation, accented or non-Latin
// letters, full-width forms, ...) separates. A change of class between two
// adjacent characters ends a token. No Unicode case folding or normalisation.
//
// Thread-safety: pure functions.
#pragma once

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

}  // namespace quivra::sparse
