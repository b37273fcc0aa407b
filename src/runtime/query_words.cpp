/*
 * Picks the metadata-selecting words out of a query: the first usable key:value word, and the
 * first word starting with "#".
 */
#include "runtime/query_words.h"

#include "core/unicode.h"

namespace quivra::runtime {

std::optional<KeyValuePredicate> split_key_value_predicate(std::string_view query) {
  for (std::string_view word : core::split_white_space(query)) {
    const size_t colon = word.find(':');
    // Skips words such as ":x", "x:" and "::x", because their first colon is at an end.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size()) continue;
    return KeyValuePredicate{word.substr(0, colon), word.substr(colon + 1)};
  }
  return std::nullopt;
}

std::optional<std::string_view> find_tag_word(std::string_view query) {
  for (std::string_view word : core::split_white_space(query)) {
    if (!word.empty() && word.front() == '#') return word.substr(1);
  }
  return std::nullopt;
}

}  // namespace quivra::runtime
