// PostingsStarts: where the posting lists of a file's dictionary begin, so that
// a whole-file decoder can refuse entries whose postings share bytes. Our
// writers give every dictionary entry bytes of its own; a damaged or hostile
// file that points many entries at the same bytes would otherwise make the
// decoder copy them once per entry, using memory far beyond the file's size.
// With every entry kept inside its own range, decoded memory stays
// proportional to the file.
//
// Thread-safety: immutable after construction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quivra::sparse::detail {

class PostingsStarts {
 public:
  // `starts`: the byte position of every entry's postings, in any order.
  explicit PostingsStarts(std::vector<uint64_t> starts) : starts_(std::move(starts)) {
    std::sort(starts_.begin(), starts_.end());
  }

  // The end of the bytes the postings at `start` may use: the next larger
  // start of another entry, but at most `end`. None when another entry
  // starts at the same byte (every list takes at least one byte, so the two
  // overlap). REQUIRES: `start` is one of the starts given.
  std::optional<uint64_t> limit(uint64_t start, uint64_t end) const {
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), start);
    if (next - std::lower_bound(starts_.begin(), next, start) > 1) return std::nullopt;
    return next == starts_.end() ? end : std::min(*next, end);
  }

 private:
  std::vector<uint64_t> starts_;  // ascending
};

}  // namespace quivra::sparse::detail
