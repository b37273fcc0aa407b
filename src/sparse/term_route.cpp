/*
 * Encodes and reads a route table that maps each term to a list of segment numbers.
 * open_route_table walks the bytes once, checking each entry's bounds, UTF-8 and order, and keeps
 * each entry's offset so lookup_route_term can binary-search terms and read their lists in place.
 * The same walk notes whether every list rises strictly and the largest segment plus one, which
 * check_route_segments later compares with a segment count. The table holds a view of the bytes,
 * which must outlive it.
 */
#include "sparse/term_route.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "sparse/utf8_text_internal.h"

namespace quivra::sparse {

namespace {

constexpr std::string_view kMagic = "QBRT";
constexpr uint8_t kVersion = 1;
constexpr size_t kMaxTermLength = 0xFFFF;
// Smallest entry: empty term, no segments.
constexpr uint64_t kMinEntry = 2 + 4;

// The term of the entry at `offset`. REQUIRES: an offset the table validated.
std::string_view entry_term(std::string_view bytes, uint64_t offset) {
  return bytes.substr(offset + 2, core::get_u16(bytes, offset));
}

}  // namespace

std::string encode_route_table(const std::vector<RouteEntry>& entries) {
  size_t size = RouteTable::kFirstEntryOffset;
  // Sized exactly as the loop below writes, e.g. term "ab" with segments {3, 7} adds 2 + 2 + 4 + 8
  // = 16 bytes.
  for (const RouteEntry& e : entries) size += 2 + std::min(e.term.size(), kMaxTermLength) + 4 + 4 * e.segments.size();
  std::string out;
  out.reserve(size);
  out.append(kMagic);
  core::put_u8(out, kVersion);
  out.append(3, '\0');
  core::put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const RouteEntry& e : entries) {
    // Cutting to 65535 bytes keeps the length in its u16 prefix; two long terms sharing that
    // prefix become equal neighbours, which open_route_table accepts.
    const size_t length = std::min(e.term.size(), kMaxTermLength);
    core::put_u16(out, static_cast<uint16_t>(length));
    out.append(e.term, 0, length);
    core::put_u32(out, static_cast<uint32_t>(e.segments.size()));
    for (uint32_t segment : e.segments) core::put_u32(out, segment);
  }
  return out;
}

core::Status write_route_table_file(core::FileSystem& fs, const std::string& path,
                                    const std::vector<RouteEntry>& entries) {
  // Only a path with a directory part needs its parent created; the bytes go to a temporary file
  // that then replaces the target.
  if (path.find('/') != std::string::npos) RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  return core::replace_file(fs, path, encode_route_table(entries), core::with_extension(path, "route.tmp"));
}

core::Result<RouteTable> open_route_table(std::string_view bytes) {
  const uint64_t size = bytes.size();
  if (size < RouteTable::kFirstEntryOffset || bytes.substr(0, 4) != kMagic) {
    return core::Status::corruption("invalid QBRT magic");
  }
  // The count follows the magic, the version byte and three padding bytes.
  const uint32_t count = core::get_u32(bytes, 8);
  RouteTable table;
  table.bytes_ = bytes;
  // Capped by how many smallest entries the remaining bytes could hold, so a huge stored count
  // cannot force a large allocation before the walk fails.
  table.offsets_.reserve(std::min<uint64_t>(count, (size - RouteTable::kFirstEntryOffset) / kMinEntry));
  uint64_t pos = RouteTable::kFirstEntryOffset;
  std::string_view previous;
  for (uint32_t i = 0; i < count; ++i) {
    // Written as size - pos, which cannot underflow since pos never passes size, so a large length
    // cannot overflow a sum.
    if (size - pos < 2) return core::Status::corruption("truncated QBRT entry");
    const uint64_t length = core::get_u16(bytes, pos);
    if (size - pos - 2 < length + 4) return core::Status::corruption("truncated QBRT entry");
    const std::string_view term = bytes.substr(pos + 2, length);
    const uint64_t segments = core::get_u32(bytes, pos + 2 + length);
    const uint64_t entry_size = 2 + length + 4 + 4 * segments;
    if (size - pos < entry_size) return core::Status::corruption("truncated QBRT entry");
    RETURN_IF_ERROR(detail::check_utf8_text(term));
    // Equal neighbours are allowed: two terms cut to the same 65535 bytes.
    if (i > 0 && term < previous) return core::Status::corruption("QBRT entries out of order");
    // The segment list's order and bound, noted in the same walk (see
    // check_route_segments).
    const uint64_t list = pos + 2 + length + 4;
    uint32_t before = 0;
    for (uint64_t k = 0; k < segments; ++k) {
      const uint32_t segment = core::get_u32(bytes, list + 4 * k);
      // Lists {3, 7} and {2} leave the flag set and the bound at 8; a list {5, 5} clears the flag.
      if (k > 0 && segment <= before) table.segments_ascending_ = false;
      table.segment_bound_ = std::max<uint64_t>(table.segment_bound_, uint64_t{segment} + 1);
      before = segment;
    }
    table.offsets_.push_back(pos);
    previous = term;
    pos += entry_size;
  }
  table.end_ = pos;
  return table;
}

core::Status check_route_segments(const RouteTable& table, uint64_t positions) {
  // Fails when any list did not rise strictly or names a segment at or past `positions`.
  if (!table.segments_ascending_ || table.segment_bound_ > positions) {
    return core::Status::corruption("irregular QBRT segment list");
  }
  return core::OkStatus();
}

std::optional<std::vector<uint32_t>> lookup_route_term(const RouteTable& table, std::string_view term) {
  const std::string_view bytes = table.bytes_;
  // lower_bound stops at the first of equal neighbours, so a cut term stored twice yields only the
  // first entry's segments.
  const auto found = std::lower_bound(table.offsets_.begin(), table.offsets_.end(), term,
                                      [bytes](uint64_t offset, std::string_view t) { return entry_term(bytes, offset) < t; });
  if (found == table.offsets_.end() || entry_term(bytes, *found) != term) return std::nullopt;
  const uint64_t at = *found + 2 + core::get_u16(bytes, *found);
  const uint32_t n = core::get_u32(bytes, at);
  std::vector<uint32_t> segments;
  segments.reserve(n);  // validated to lie inside the file when it was opened
  for (uint32_t i = 0; i < n; ++i) segments.push_back(core::get_u32(bytes, at + 4 + 4 * uint64_t{i}));
  return segments;
}

}  // namespace quivra::sparse
