// Hashing of keys made of several texts (DISTINCT row keys, GROUP BY keys),
// kept as lists so that no choice of separator can make two keys collide.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::query::detail {

struct TextListHash {
  size_t operator()(const std::vector<std::string>& parts) const {
    size_t h = parts.size();
    for (const std::string& p : parts) {
      // The length goes in too, so ["ab", "c"] and ["a", "bc"] differ.
      h ^= std::hash<std::string_view>()(p) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2) + p.size();
    }
    return h;
  }
};

}  // namespace quivra::query::detail
