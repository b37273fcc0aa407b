// The order in which the table store writes the terms of its lexicon and
// QBM3 files, for the readers that check a file's layout.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace quivra::sparse::detail {

// Whether stored term `term` may follow `previous` as the writer orders
// them: strictly after it by bytes, or equal when both are cut to the
// stored maximum of 65535 bytes (two tokens sharing their first 65535
// bytes).
inline bool term_follows_as_written(std::string_view previous, std::string_view term) {
  constexpr size_t kMaxStoredTermLength = 0xFFFF;
  return previous < term || (previous == term && term.size() == kMaxStoredTermLength);
}

}  // namespace quivra::sparse::detail
