/*
 * Writes and reads the QLEX term-list file. encode_lexicon builds the image, and
 * write_lexicon_file replaces the file on disk through a temporary sibling. walk_lexicon_terms
 * does the bounds checks every reader shares. walk_lexicon_as_written adds order and trailing-byte
 * checks on top of it, so check_lexicon_layout and parse_lexicon_as_written need only one pass.
 * lexicon_contains searches the parsed views by bytes.
 */
#include "sparse/lexicon.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "sparse/term_order_internal.h"
#include "sparse/utf8_text_internal.h"

namespace quivra::sparse {

namespace {
constexpr std::string_view kMagic = "QLEX";
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxTermLength = 0xFFFF;
}  // namespace

std::string encode_lexicon(const std::vector<std::string>& terms) {
  size_t size = kHeaderSize;
  // Sizes the image exactly: 8 header bytes plus 2 bytes and the capped length per term, so terms
  // "ab" and "c" give 8 + 4 + 3 = 15 bytes.
  for (const std::string& term : terms) size += 2 + std::min(term.size(), kMaxTermLength);
  std::string out;
  out.reserve(size);
  out.append(kMagic);
  core::put_u32(out, static_cast<uint32_t>(terms.size()));
  for (const std::string& term : terms) {
    const size_t length = std::min(term.size(), kMaxTermLength);
    core::put_u16(out, static_cast<uint16_t>(length));
    // Only the first 65535 bytes of a longer term are written, matching the u16 length; two long
    // terms that share that prefix are stored as equal entries.
    out.append(term, 0, length);
  }
  return out;
}

core::Status write_lexicon_file(core::FileSystem& fs, const std::string& path, const std::vector<std::string>& terms) {
  // A path with no directory part has no parent to create, so the directory step is skipped.
  if (path.find('/') != std::string::npos) RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  return core::replace_file(fs, path, encode_lexicon(terms), core::with_extension(path, "lex.tmp"));
}

namespace {

// Walks the terms of a lexicon file in file order, calling term(i, bytes)
// for each; answers the position after the last term. Errors: a bad magic,
// a cut length or term, and term's own.
template <typename Term>
core::Result<uint64_t> walk_lexicon_terms(std::string_view bytes, Term&& term) {
  const uint64_t size = bytes.size();
  if (size < kHeaderSize || bytes.substr(0, 4) != kMagic) return core::Status::corruption("invalid bm25 lexicon magic");
  const uint32_t count = core::get_u32(bytes, 4);
  uint64_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Written as size - pos rather than pos + 2 > size; pos never passes size here, so the
    // subtraction cannot wrap.
    if (size - pos < 2) return core::Status::corruption("truncated lexicon");
    const uint16_t length = core::get_u16(bytes, pos);
    pos += 2;
    if (size - pos < length) return core::Status::corruption("truncated lexicon term");
    RETURN_IF_ERROR(term(i, bytes.substr(pos, length)));
    pos += length;
  }
  return pos;
}

}  // namespace

core::Result<Bm25Lexicon> parse_lexicon(std::string_view bytes) {
  Bm25Lexicon lexicon;
  // The reservation is capped by how many 2-byte lengths the remaining bytes could hold, so a
  // damaged count cannot force a large allocation. With fewer than 8 bytes nothing is reserved,
  // and the walk then reports the magic error.
  if (bytes.size() >= kHeaderSize) {
    // Every term takes at least its 2-byte length.
    lexicon.terms.reserve(std::min<uint64_t>(core::get_u32(bytes, 4), (bytes.size() - kHeaderSize) / 2));
  }
  RETURN_IF_ERROR(walk_lexicon_terms(bytes, [&](uint32_t, std::string_view term) {
                    RETURN_IF_ERROR(detail::check_utf8_text(term));
                    lexicon.terms.push_back(term);
                    return core::OkStatus();
                  }).status());
  return lexicon;
}

namespace {

// Walks the terms with the layout checks of check_lexicon_layout, handing
// each term to `term` after its checks.
template <typename Term>
core::Status walk_lexicon_as_written(std::string_view bytes, Term&& term) {
  std::string_view previous;
  ASSIGN_OR_RETURN(const uint64_t end, walk_lexicon_terms(bytes, [&](uint32_t i, std::string_view t) {
                     // The first term has nothing to compare against; each later one must follow
                     // its predecessor as term_follows_as_written allows, so a file that is out of
                     // order stops the walk here.
                     if (i > 0 && !detail::term_follows_as_written(previous, t)) {
                       return core::Status::corruption("unordered lexicon terms");
                     }
                     previous = t;
                     term(t);
                     return core::OkStatus();
                   }));
  // Unlike parse_lexicon, which ignores trailing bytes, the as-written layout needs the walk to
  // end exactly at the file's end.
  if (end != bytes.size()) return core::Status::corruption("bytes after the last lexicon term");
  return core::OkStatus();
}

}  // namespace

core::Status check_lexicon_layout(std::string_view bytes) {
  return walk_lexicon_as_written(bytes, [](std::string_view) {});
}

core::Result<std::optional<Bm25Lexicon>> parse_lexicon_as_written(std::string_view bytes) {
  std::optional<Bm25Lexicon> lexicon(std::in_place);
  if (bytes.size() >= kHeaderSize) {
    lexicon->terms.reserve(std::min<uint64_t>(core::get_u32(bytes, 4), (bytes.size() - kHeaderSize) / 2));
  }
  RETURN_IF_ERROR(walk_lexicon_as_written(bytes, [&](std::string_view term) {
    // After one term fails the UTF-8 check, the lexicon is dropped, but the walk goes on, so a
    // later layout error is still returned.
    if (!lexicon) return;
    if (detail::check_utf8_text(term).is_error()) {
      lexicon.reset();
      return;
    }
    lexicon->terms.push_back(term);
  }));
  return lexicon;
}

bool lexicon_contains(const Bm25Lexicon& lexicon, std::string_view term) {
  size_t size = lexicon.terms.size();
  if (size == 0) return false;
  size_t base = 0;
  // Binary search with no early exit: base ends on the last term not greater than the query. Trace
  // for terms a, c, e and query c: mid 1 keeps base 1; mid 2 (e > c) leaves it; terms[1] equals c.
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (!(lexicon.terms[mid] > term)) base = mid;
    size -= half;
  }
  return lexicon.terms[base] == term;
}

}  // namespace quivra::sparse
