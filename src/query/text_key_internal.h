// Hashing of keys made of several texts (DISTINCT row keys, GROUP BY keys),
// kept as lists so that no choice of separator can make two keys collide. A
// list of owned texts and a list of views of the same texts hash alike and
// compare equal, so a table keyed by owned lists can be probed with views.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::query::detail {

struct TextListHash {
  using is_transparent = void;

  template <typename List>
  static size_t hash(const List& parts) {
    size_t h = parts.size();
    for (const auto& p : parts) {
      const std::string_view v(p);
      // The length goes in too, so ["ab", "c"] and ["a", "bc"] differ.
      h ^= std::hash<std::string_view>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2) + v.size();
    }
    return h;
  }
  size_t operator()(const std::vector<std::string>& parts) const { return hash(parts); }
  size_t operator()(std::span<const std::string_view> parts) const { return hash(parts); }
};

struct TextListEqual {
  using is_transparent = void;

  template <typename A, typename B>
  static bool equal(const A& a, const B& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return std::string_view(x) == std::string_view(y); });
  }
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a == b; }
  bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const { return equal(a, b); }
  bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const { return equal(a, b); }
};

}  // namespace quivra::query::detail
