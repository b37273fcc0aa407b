// The term-route file of a segment-only table, "bm25.route.bin" in its
// "indexes" directory: every term of every segment's lexicon with the
// positions of the segments whose lexicon holds it, so that the segment BM25
// search of a routed table visits only segments that can match.
//
// The file is the block of route entries (sparse/term_route.h) followed by
// the segment list it was built from, so that a reader can tell whether the
// positions still describe the manifest:
//
//   route entries (QBRT)
//   "QBRS" | u32 count | count x (u16 name_len | name bytes)
//   u32 length of the list block (from its "QBRS" to its last name byte)
//   "QBRS"
//
// Readers of the route entries ignore bytes after the last entry, so the
// list is invisible to them. A file without the list, or with a list other
// than the manifest's, is stale: the selection then falls back to the
// lexicons. A list that the manifest's list extends still routes the
// segments it names (later adds only append segments); the appended ones are
// then tested by their lexicons. Compaction and the index build rebuild the
// file; a flush rebuilds it once the appended segments outgrow a quarter of
// the routed ones (refresh_term_route_file), so an add never reads every
// lexicon of the table.
//
// Thread-safety: pure functions over their arguments and the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "sparse/term_route.h"
#include "storage/table_manifest.h"

namespace quivra::db {

// Segment count from which a route build switches the table to the routed
// query mode.
inline constexpr size_t kRoutedSegmentCount = 8;

// One segment's terms: its position and the terms of its lexicon in file
// order, as views into bytes the caller keeps alive.
struct SegmentTerms {
  uint32_t position = 0;
  std::vector<std::string_view> terms;
};

// One entry per distinct term, in byte order of the terms, each with the
// ascending distinct positions whose lists hold it. Lists in byte order are
// merged as they are, others sorted first; the merge runs in pieces on a
// pool of ingest_thread_count() threads and its answer does not depend on
// their number.
std::vector<sparse::RouteEntry> build_route_entries(const std::vector<SegmentTerms>& lists);

// The file image: the route entries, then the segment list block.
// Error "segment name too long for the route file" for a name of 65536 bytes
// or more.
core::Result<std::string> encode_term_route_file(const std::vector<sparse::RouteEntry>& entries,
                                                 const std::vector<std::string>& segments);

// The segment list recorded at the end of a route file image; none when the
// image carries no well-formed list. `block_start`, when given, receives the
// offset of the list block's opening "QBRS".
std::optional<std::vector<std::string>> route_file_segment_list(std::string_view bytes,
                                                                uint64_t* block_start = nullptr);

// Whether a route built for `recorded` still numbers `segments`: `recorded`
// is a prefix of `segments` (every recorded position names the same segment).
bool route_list_covers(const std::vector<std::string>& recorded, const std::vector<std::string>& segments);

// The segment list recorded in the route file at `path`, reading only the
// list block at its end; none when the file does not exist or carries no
// well-formed list. Errors: the file's open and read.
core::Result<std::optional<std::vector<std::string>>> read_route_segment_list(const std::string& path,
                                                                              core::FileSystem& fs);

// After a flush added a segment to a segment-only table: rebuilds the route
// file (build_term_route_file) when it is missing, when its list no longer
// covers the manifest's, when the segments appended since it was built
// outnumber a quarter of the routed ones, or when the table has reached
// kRoutedSegmentCount segments but is not routed yet. Nothing for a table
// that is not segment-only or has no manifest. Errors: those of the reads
// and of build_term_route_file.
core::Status refresh_term_route_file(const Table& table);

// Builds the table's route file from the lexicons of the manifest's
// segments (a segment without a lexicon file adds nothing; its position is
// still used up) and saves it through its temporary sibling; with
// kRoutedSegmentCount or more segments the manifest's query mode becomes
// "routed" (never set back). Without a manifest nothing is written. Errors:
// the manifest's load and save, a lexicon's read or parse ("invalid bm25
// lexicon magic", ...), the file write; the manifest is not saved after an
// error, and an earlier route file stays when its write failed.
// The lexicons are read on a pool of ingest_thread_count() threads.
core::Status build_term_route_file(const Table& table);

// The same for a caller that saves the manifest itself: writes the route file
// built for `manifest` (the table's, as loaded) and sets its query mode; the
// manifest is not saved. Errors: those of the lexicons and the file write.
core::Status write_term_route_file(const Table& table, storage::TableManifestFile& manifest);

}  // namespace quivra::db
