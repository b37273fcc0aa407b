/*
 * Converts a LearnedSparseIndex to and from the LSP1 image. encode_lsp1 validates the terms and
 * fills the dictionary and postings area as separate buffers in term-id order, then joins them
 * behind the header. write_lsp1_file replaces the file through a temporary sibling. decode_lsp1
 * reads the whole dictionary first, interning each term to confirm its id equals its position. It
 * then bounds every block by the area and by the next entry's start before decoding the deltas and
 * weights.
 */
#include "sparse/lsp1.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/byte_codec.h"
#include "core/unicode.h"
#include "sparse/postings_starts_internal.h"

namespace quivra::sparse {

namespace {

constexpr std::string_view kMagic = "LSP1";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxTermLength = 0xFFFF;
// Smallest encoded sizes, used to cap reservations driven by file counts.
constexpr size_t kMinDictEntry = 2 + 4 + 4;
// A posting takes at least a one-byte varint delta and a 4-byte weight.
constexpr size_t kMinPosting = 1 + 4;

// One dictionary entry as read: the term as a view into the file bytes, plus its block's offset
// from the start of the postings area and its length.
struct DictEntry {
  std::string_view term;
  uint32_t offset = 0;
  uint32_t length = 0;
};

}  // namespace

core::Result<std::string> encode_lsp1(const LearnedSparseIndex& index) {
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  const uint64_t n = index.terms.size();
  if (n > kU32Max) return core::Status::invalid_argument("LSP1: too many terms");
  // Every term must come back under its own id.
  std::unordered_set<std::string_view> seen;
  seen.reserve(index.terms.size());
  for (const std::string& term : index.terms) {
    if (term.size() > kMaxTermLength) return core::Status::invalid_argument("LSP1: term longer than 65535 bytes");
    if (!core::is_valid_utf8(term)) return core::Status::invalid_argument("LSP1: invalid utf8 term");
    if (!seen.insert(term).second) return core::Status::invalid_argument("LSP1: duplicate term");
  }
  std::string dict;
  std::string area;
  std::vector<LearnedPosting> sorted;
  const auto by_doc = [](const LearnedPosting& a, const LearnedPosting& b) { return a.doc_id < b.doc_id; };
  for (uint32_t id = 0; id < n; ++id) {
    const std::string& term = index.terms[id];
    const uint64_t offset = area.size();
    auto it = index.postings.find(id);
    // A term with no list, or an empty one, still gets a 4-byte block holding count 0, so every
    // entry's block meets the decoder's 4-byte minimum.
    if (it == index.postings.end() || it->second.empty()) {
      core::put_u32(area, 0);
    } else {
      const std::vector<LearnedPosting>* list = &it->second;
      if (!std::is_sorted(list->begin(), list->end(), by_doc)) {
        // An out-of-order list is copied into a reused buffer and sorted there, leaving the index
        // unchanged; the stable sort keeps postings with equal ids in their order.
        sorted = *list;
        std::stable_sort(sorted.begin(), sorted.end(), by_doc);
        list = &sorted;
      }
      if (list->size() > kU32Max) return core::Status::invalid_argument("LSP1: postings area too large");
      core::put_u32(area, static_cast<uint32_t>(list->size()));
      uint64_t previous = 0;
      for (const LearnedPosting& p : *list) {
        // Each delta is taken from the previous id, starting at 0: ids 5, 7 and 20 are stored as
        // 5, 2 and 13.
        core::put_varint(area, p.doc_id - previous);
        // The weight's raw bits are stored, so negative and NaN weights come back bit for bit.
        core::put_u32(area, std::bit_cast<uint32_t>(p.weight));
        previous = p.doc_id;
      }
    }
    const uint64_t length = area.size() - offset;
    // Checked after the block is appended: both values must fit the dictionary's u32 fields.
    if (offset > kU32Max || length > kU32Max) return core::Status::invalid_argument("LSP1: postings area too large");
    core::put_u16(dict, static_cast<uint16_t>(term.size()));
    dict.append(term);
    core::put_u32(dict, static_cast<uint32_t>(offset));
    core::put_u32(dict, static_cast<uint32_t>(length));
  }
  std::string out;
  out.reserve(kHeaderSize + dict.size() + area.size());
  out.append(kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.append(3, '\0');
  core::put_u32(out, index.doc_count);
  core::put_u32(out, static_cast<uint32_t>(n));
  out.append(dict);
  out.append(area);
  return out;
}

core::Status write_lsp1_file(core::FileSystem& fs, const std::string& path, const LearnedSparseIndex& index) {
  ASSIGN_OR_RETURN(const std::string bytes, encode_lsp1(index));
  return core::replace_file(fs, path, bytes, core::with_extension(path, "lsp1.tmp"));
}

core::Result<LearnedSparseIndex> decode_lsp1(std::string_view bytes) {
  const uint64_t size = bytes.size();
  // Only 12 bytes are needed here, so that a file of 12 to 15 bytes is checked for magic and
  // version before the full 16-byte header length is.
  if (size < 12) return core::Status::corruption("LSP1: file too small");
  if (bytes.substr(0, 4) != kMagic) return core::Status::corruption("LSP1: bad magic");
  const auto version = static_cast<uint8_t>(bytes[4]);
  if (version != kVersion) return core::Status::corruption("LSP1: unsupported version " + std::to_string(version));
  if (size < kHeaderSize) return core::Status::corruption("LSP1: file too small");
  const uint32_t doc_count = core::get_u32(bytes, 8);
  const uint32_t n = core::get_u32(bytes, 12);

  std::vector<DictEntry> dict;
  // Capped by how many 10-byte entries the bytes after the header could hold, so a damaged n
  // cannot reserve beyond the file's size.
  dict.reserve(std::min<uint64_t>(n, (size - kHeaderSize) / kMinDictEntry));
  LearnedSparseIndex index = new_learned_sparse_index();
  index.terms.reserve(dict.capacity());
  index.term_ids.reserve(dict.capacity());
  uint64_t pos = kHeaderSize;
  for (uint32_t i = 0; i < n; ++i) {
    if (size - pos < 2) return core::Status::corruption("LSP1: truncated dict (len)");
    const uint64_t length = core::get_u16(bytes, pos);
    pos += 2;
    // The term and both u32 fields must fit; size - pos cannot wrap because pos never passes size.
    if (size - pos < length + 8) return core::Status::corruption("LSP1: truncated dict (term)");
    const std::string_view term = bytes.substr(pos, length);
    if (!core::is_valid_utf8(term)) return core::Status::corruption("LSP1: invalid utf8 term");
    // Interning a repeated term returns its earlier, smaller id rather than i, which exposes the
    // duplicate; a new term gets exactly i.
    if (intern_sparse_term(index, term) != i) return core::Status::corruption("LSP1: duplicate term");
    dict.push_back(DictEntry{term, core::get_u32(bytes, pos + length), core::get_u32(bytes, pos + length + 4)});
    pos += length + 8;
  }

  const uint64_t area_start = pos;
  const uint64_t area_size = size - area_start;
  std::vector<uint64_t> starts;
  starts.reserve(dict.size());
  for (const DictEntry& entry : dict) starts.push_back(entry.offset);
  // Every entry's start is gathered before any block is decoded, so each block can be bounded by
  // the next larger start.
  const detail::PostingsStarts postings_starts(std::move(starts));
  for (uint32_t i = 0; i < n; ++i) {
    const DictEntry& entry = dict[i];
    // Widened to 64 bits, so offset + length cannot wrap before the comparison.
    if (static_cast<uint64_t>(entry.offset) + entry.length > area_size) {
      return core::Status::corruption("LSP1: postings out of range");
    }
    // Every block must hold at least its u32 count.
    if (entry.length < 4) return core::Status::corruption("LSP1: postings count missing");
    const std::optional<uint64_t> limit = postings_starts.limit(entry.offset, area_size);
    // limit is none when two entries share a start; otherwise the block must end by the next
    // start. With starts 0, 12 and 30, the block at 12 may reach byte 30 at most.
    if (!limit || static_cast<uint64_t>(entry.offset) + entry.length > *limit) {
      return core::Status::corruption("LSP1: overlapping postings");
    }
    const size_t block = area_start + entry.offset;
    const size_t end = block + entry.length;
    const uint32_t count = core::get_u32(bytes, block);
    // A count of 0 leaves the term interned with no posting list, which is how the encoder writes
    // empty terms.
    if (count == 0) continue;
    std::vector<LearnedPosting> list;
    // Capped by how many 5-byte postings the block's remaining bytes could hold.
    list.reserve(std::min<uint64_t>(count, (entry.length - 4) / kMinPosting));
    size_t at = block + 4;
    uint64_t doc = 0;
    for (uint32_t c = 0; c < count; ++c) {
      uint64_t delta = 0;
      // get_varint advances at and stops at end, so a delta cannot read into the next block.
      RETURN_IF_ERROR(core::get_varint(bytes, at, end, delta));
      if (end - at < 4) return core::Status::corruption("LSP1: postings weight missing");
      doc += delta;  // wraps modulo 2^64
      list.push_back(LearnedPosting{doc, std::bit_cast<float>(core::get_u32(bytes, at))});
      at += 4;
    }
    // Keyed by position i, which the interning check made equal to the term's id.
    index.postings.emplace(i, std::move(list));
  }
  // doc_count is taken from the header as stored, not recounted from the postings.
  index.doc_count = doc_count;
  return index;
}

}  // namespace quivra::sparse
