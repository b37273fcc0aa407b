// The UTF-8 check of the term texts stored in the lexicon and term-route
// files, with the error texts those readers report.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

#include "core/status.h"

namespace quivra::sparse::detail {

// OK when `text` is well-formed UTF-8. Otherwise, with i the length of the
// valid prefix:
//  - "incomplete utf-8 byte sequence from index {i}" when the bytes from i
//    are the start of a well-formed sequence that the end of the text cuts;
//  - "invalid utf-8 sequence of {n} bytes from index {i}" otherwise, n being
//    the length of the maximal ill-formed subpart at i (1 to 3).
core::Status check_utf8_text(std::string_view text);

}  // namespace quivra::sparse::detail
