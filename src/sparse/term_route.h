// QBRT: the term-route file of a table ("bm25.route.bin" in its "indexes"
// directory): for every term of the table, the numbers of the segments whose
// lexicon holds it, so that a query only visits segments that can match.
//
//   offset 0  "QBRT"   4  version 1 (not checked)   5  3 zero bytes
//          8  u32 count   12  count entries back to back:
//     u16 term_len (capped at 65535) | term bytes | u32 n | n x u32 segment
// Entries are stored in the order given; the table store gives them sorted
// by term bytes ascending, each term once, with each segment list ascending.
// Bytes after the last entry are ignored.
//
// Thread-safety: pure functions; a RouteTable only reads the bytes it borrows
// and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::sparse {

// One entry as the writer takes it.
struct RouteEntry {
  std::string term;
  std::vector<uint32_t> segments;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// A validated term-route file over borrowed bytes (valid while they live),
// with the offset of every entry found once when it was opened.
class RouteTable {
 public:
  std::string_view bytes() const { return bytes_; }
  uint32_t entry_count() const { return static_cast<uint32_t>(offsets_.size()); }
  // The offset just past the last entry (where the bytes readers ignore
  // begin).
  uint64_t entries_end() const { return end_; }
  static constexpr uint64_t kFirstEntryOffset = 12;

 private:
  friend core::Result<RouteTable> open_route_table(std::string_view bytes);
  friend std::optional<std::vector<uint32_t>> lookup_route_term(const RouteTable& table, std::string_view term);
  friend core::Status check_route_segments(const RouteTable& table, uint64_t positions);
  RouteTable() = default;

  std::string_view bytes_;
  std::vector<uint64_t> offsets_;  // absolute offset of each entry, in file order
  uint64_t end_ = kFirstEntryOffset;
  // Noted while the entries are walked: one past the largest segment number
  // of any list, and whether every list is strictly ascending.
  uint64_t segment_bound_ = 0;
  bool segments_ascending_ = true;
};

// The file image: magic, version 1, three zero bytes, the count, then each
// entry (term cut to 65535 bytes, segment count, segments) in the given order.
std::string encode_route_table(const std::vector<RouteEntry>& entries);

// Encodes `entries` and replaces the file at `path` through the temporary
// sibling with_extension(path, "route.tmp") ("bm25.route.bin" is written as
// "bm25.route.route.tmp"), synced, renamed, directory synced, creating the
// parent directory first. Errors are the file system's texts; a failed write
// leaves the previous file in place.
core::Status write_route_table_file(core::FileSystem& fs, const std::string& path,
                                    const std::vector<RouteEntry>& entries);

// Checks the whole file once: "invalid QBRT magic" (fewer than 12 bytes or
// another magic), "truncated QBRT entry" (an entry, or the count of entries,
// runs past the end), the UTF-8 error of a term ("invalid utf-8 sequence of
// {n} bytes from index {i}", "incomplete utf-8 byte sequence from index {i}",
// i within the term), "QBRT entries out of order" (a term sorting before the
// one ahead of it). The version and reserved bytes are not read.
core::Result<RouteTable> open_route_table(std::string_view bytes);

// Whether every entry's segment numbers are as the table store writes them:
// strictly ascending, and each below `positions` (the number of segments the
// route was built for). Error "irregular QBRT segment list" otherwise. Reads
// what open_route_table noted of the lists: no second walk over the file.
core::Status check_route_segments(const RouteTable& table, uint64_t positions);

// The segment numbers stored for `term` (exact byte match), in stored order;
// nothing when the table has no such entry. Binary search over the entries.
std::optional<std::vector<uint32_t>> lookup_route_term(const RouteTable& table, std::string_view term);

}  // namespace quivra::sparse
