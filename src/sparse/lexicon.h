// QLEX: the lexicon file of one segment ("<segment stem>.bm25.lex.bin"), the
// list of the distinct terms of the segment's BM25 index, which lets the
// table store skip segments that hold none of a query's terms.
//
//   offset 0  "QLEX"   4  u32 count   8  count entries back to back:
//     u16 term_len (the term's byte length capped at 65535) | term bytes
// No version field. Terms are stored in the order given; lexicon_contains
// requires them sorted by bytes ascending without duplicates (the table store
// writes them so). Bytes after the last term are ignored.
//
// Thread-safety: pure functions; a Bm25Lexicon only reads the bytes it
// borrows and may be shared by any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::sparse {

// A parsed lexicon: the terms in file order, as views into the file bytes
// (valid while those bytes live).
struct Bm25Lexicon {
  std::vector<std::string_view> terms;
};

// The file image: the magic, the count, then each term's length and first
// min(length, 65535) bytes, in the given order.
std::string encode_lexicon(const std::vector<std::string>& terms);

// Encodes `terms` and replaces the file at `path` through the temporary
// sibling with_extension(path, "lex.tmp") (synced, renamed, directory synced),
// creating the parent directory first. Errors are the file system's texts; a
// failed write leaves the previous file in place.
core::Status write_lexicon_file(core::FileSystem& fs, const std::string& path, const std::vector<std::string>& terms);

// Errors: "invalid bm25 lexicon magic" (fewer than 8 bytes or another magic),
// "truncated lexicon" (a length field cut off), "truncated lexicon term", or
// the UTF-8 error of a term ("invalid utf-8 sequence of {n} bytes from index
// {i}", "incomplete utf-8 byte sequence from index {i}", i within the term).
// The term order is not checked.
core::Result<Bm25Lexicon> parse_lexicon(std::string_view bytes);

// The layout the table store writes a lexicon in, for a reader that must not
// take a damaged file for a sound one (a lexicon that parses but lacks terms
// would leave its segment out of searches that need it): the magic, every
// term inside the file, the terms strictly ascending by bytes (equal
// neighbours only when both are cut to 65535 bytes), and no byte after the
// last term. Term texts are not checked as UTF-8: a term cut to 65535 bytes
// may end inside a character, which parse_lexicon refuses but which is no
// damage. Errors: "invalid bm25 lexicon magic", "truncated lexicon",
// "truncated lexicon term", "unordered lexicon terms", "bytes after the last
// lexicon term".
core::Status check_lexicon_layout(std::string_view bytes);

// check_lexicon_layout and parse_lexicon in one walk over the terms: the
// layout's error, else the parsed lexicon, or none when a term is not UTF-8
// text (which parse_lexicon refuses; the layout is still checked to its
// end). Errors: those of check_lexicon_layout.
core::Result<std::optional<Bm25Lexicon>> parse_lexicon_as_written(std::string_view bytes);

// Whether `term` is one of the lexicon's terms, by binary search with
// byte-wise comparison. REQUIRES for a reliable answer: terms sorted by bytes
// ascending (otherwise present terms may be missed).
bool lexicon_contains(const Bm25Lexicon& lexicon, std::string_view term);

}  // namespace quivra::sparse
