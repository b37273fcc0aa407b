// Membership in a list of texts, for the short name lists that statements
// carry (grouping columns, requested fields).
//
// Thread-safety: pure function.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace quivra::core {

// True when an element equals `text` byte for byte.
inline bool string_list_contains(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace quivra::core
