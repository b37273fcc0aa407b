// The words of a query text that select metadata: the key-value word (an
// exact metadata match, "color:red") and the tag word (a metadata key,
// "#sale"). Words are split on Unicode White_Space only, so case and
// punctuation are kept (unlike the BM25 tokenizer).
//
// Thread-safety: pure functions; results borrow from the query text.
#pragma once

#include <optional>
#include <string_view>

namespace quivra::runtime {

struct KeyValuePredicate {
  std::string_view key;    // the word before its first ":"
  std::string_view value;  // everything after it (may hold further ":")

  friend bool operator==(const KeyValuePredicate&, const KeyValuePredicate&) = default;
};

// The first whitespace word whose first ":" is neither its first nor its last
// character, split at that ":". A word whose first ":" is at either end is
// passed over, even when a later ":" would qualify. Nothing without such a
// word.
std::optional<KeyValuePredicate> split_key_value_predicate(std::string_view query);

// The tag of the first whitespace word that begins with "#": the rest of that
// word (empty for a lone "#"). Nothing without such a word.
std::optional<std::string_view> find_tag_word(std::string_view query);

}  // namespace quivra::runtime
