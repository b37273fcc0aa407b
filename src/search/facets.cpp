/*
 * Counts how often each value of each requested field occurs among the candidate documents, then
 * keeps and orders the most frequent values. Counting uses maps keyed by views into document text
 * and per-position id strings, and only afterwards copies each distinct value into an owned
 * value-count pair.
 */
#include "search/facets.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/unicode.h"

namespace quivra::search {

namespace {

using ValueCount = std::pair<std::string, uint64_t>;

// Higher count first; equal counts fall back to byte order of the value, so ties do not depend on
// hash order.
bool before_in_output(const ValueCount& a, const ValueCount& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

bool is_id_field(std::string_view field) { return core::ascii_lower(field) == "id"; }

}  // namespace

std::vector<FacetCounts> compute_facets(const std::vector<std::string>& fields, std::span<const uint64_t> ids,
                                        const DocumentMap& documents, uint64_t top_n) {
  std::vector<FacetCounts> out;
  if (fields.empty()) return out;
  std::vector<bool> id_field(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) id_field[f] = is_id_field(fields[f]);

  // Keyed by views into the documents and into id_texts, which outlive the maps.
  std::vector<std::unordered_map<std::string_view, uint64_t>> counts(fields.size());
  std::vector<std::string> id_texts;
  // All id texts are built before counting starts, so the views later stored as map keys never see
  // this vector grow; index i matches ids[i].
  if (std::find(id_field.begin(), id_field.end(), true) != id_field.end()) {
    id_texts.reserve(ids.size());
    for (uint64_t id : ids) id_texts.push_back(std::to_string(id));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto doc = documents.find(ids[i]);
    if (doc == documents.end()) continue;
    const runtime::MetadataMap& metadata = doc->second.metadata;
    for (size_t f = 0; f < fields.size(); ++f) {
      std::string_view value;
      if (id_field[f]) {
        value = id_texts[i];
      } else {
        const auto it = metadata.find(fields[f]);
        // The view points into the document's own metadata text, which the caller keeps alive past
        // the call.
        value = it == metadata.end() ? kFacetNullValue : std::string_view(it->second);
      }
      ++counts[f][value];
    }
  }

  out.reserve(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) {
    std::vector<ValueCount> pairs;
    pairs.reserve(counts[f].size());
    for (const auto& [value, count] : counts[f]) pairs.emplace_back(std::string(value), count);
    // Example: five distinct values with top_n 2: nth_element moves the two best to the front, the
    // other three are erased, and only two pairs get sorted.
    if (top_n > 0 && pairs.size() > top_n) {
      const auto keep = pairs.begin() + static_cast<std::ptrdiff_t>(top_n);
      std::nth_element(pairs.begin(), keep, pairs.end(), before_in_output);
      pairs.erase(keep, pairs.end());
    }
    std::sort(pairs.begin(), pairs.end(), before_in_output);
    out.push_back(FacetCounts{fields[f], std::move(pairs)});
  }
  return out;
}

}  // namespace quivra::search
