// Internals of the Unicode helpers, exposed for tests only.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quivra::core::detail {

// Largest piece of text handed to ICU at once (ICU lengths are int32_t; the
// pieces also bound the temporary UTF-16 buffers).
inline constexpr size_t kCaseChunkBytes = size_t{1} << 20;

// Full case mapping as in to_lower_full / to_upper_full, converting pieces of
// at most `chunk_bytes` bytes (clamped to [4, kCaseChunkBytes]). Pieces end
// after white space, a digit or punctuation where one lies in the second half
// of the piece, so the final-sigma context is kept; otherwise at a character
// boundary.
std::string case_map_full(std::string_view text, bool upper, size_t chunk_bytes);

}  // namespace quivra::core::detail
