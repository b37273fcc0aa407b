#include "sparse/lexicon.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "sparse/utf8_text_internal.h"

namespace quivra::sparse {

namespace {
constexpr std::string_view kMagic = "QLEX";
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxTermLength = 0xFFFF;
}  // namespace

std::string encode_lexicon(const std::vector<std::string>& terms) {
  size_t size = kHeaderSize;
  for (const std::string& term : terms) size += 2 + std::min(term.size(), kMaxTermLength);
  std::string out;
  out.reserve(size);
  out.append(kMagic);
  core::put_u32(out, static_cast<uint32_t>(terms.size()));
  for (const std::string& term : terms) {
    const size_t length = std::min(term.size(), kMaxTermLength);
    core::put_u16(out, static_cast<uint16_t>(length));
    out.append(term, 0, length);
  }
  return out;
}

core::Status write_lexicon_file(core::FileSystem& fs, const std::string& path, const std::vector<std::string>& terms) {
  if (path.find('/') != std::string::npos) RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  return core::replace_file(fs, path, encode_lexicon(terms), core::with_extension(path, "lex.tmp"));
}

core::Result<Bm25Lexicon> parse_lexicon(std::string_view bytes) {
  const uint64_t size = bytes.size();
  if (size < kHeaderSize || bytes.substr(0, 4) != kMagic) return core::Status::corruption("invalid bm25 lexicon magic");
  const uint32_t count = core::get_u32(bytes, 4);
  Bm25Lexicon lexicon;
  // Every term takes at least its 2-byte length.
  lexicon.terms.reserve(std::min<uint64_t>(count, (size - kHeaderSize) / 2));
  uint64_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 2) return core::Status::corruption("truncated lexicon");
    const uint16_t length = core::get_u16(bytes, pos);
    pos += 2;
    if (size - pos < length) return core::Status::corruption("truncated lexicon term");
    const std::string_view term = bytes.substr(pos, length);
    RETURN_IF_ERROR(detail::check_utf8_text(term));
    lexicon.terms.push_back(term);
    pos += length;
  }
  return lexicon;
}

core::Status check_lexicon_layout(std::string_view bytes) {
  const uint64_t size = bytes.size();
  if (size < kHeaderSize || bytes.substr(0, 4) != kMagic) return core::Status::corruption("invalid bm25 lexicon magic");
  const uint32_t count = core::get_u32(bytes, 4);
  uint64_t pos = kHeaderSize;
  std::string_view previous;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 2) return core::Status::corruption("truncated lexicon");
    const uint16_t length = core::get_u16(bytes, pos);
    pos += 2;
    if (size - pos < length) return core::Status::corruption("truncated lexicon term");
    const std::string_view term = bytes.substr(pos, length);
    if (i > 0 && !(previous < term || (previous == term && length == kMaxTermLength))) {
      return core::Status::corruption("unordered lexicon terms");
    }
    previous = term;
    pos += length;
  }
  if (pos != size) return core::Status::corruption("bytes after the last lexicon term");
  return core::OkStatus();
}

bool lexicon_contains(const Bm25Lexicon& lexicon, std::string_view term) {
  size_t size = lexicon.terms.size();
  if (size == 0) return false;
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (!(lexicon.terms[mid] > term)) base = mid;
    size -= half;
  }
  return lexicon.terms[base] == term;
}

}  // namespace quivra::sparse
