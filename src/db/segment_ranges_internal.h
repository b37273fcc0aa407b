// What the read side of the table store takes from a table's manifest: the
// manifest itself when it exists, and where each listed segment's ids lie.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "storage/segment_file.h"
#include "storage/storage_cache.h"
#include "storage/table_manifest.h"
#include "db/segment_search.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::db::detail {

// The manifest, parsed once per version of the file through the storage
// cache's parsed side files when `cache` is given (what it answers is what a
// load would answer), else loaded; null when "manifest.json" does not exist.
// Errors: the manifest's load errors.
core::Result<std::shared_ptr<const storage::TableManifestFile>> read_manifest(std::string_view root,
                                                                             std::string_view table,
                                                                             storage::StorageCache* cache,
                                                                             core::FileSystem& fs);

// The manifest as read_manifest reads it, with the paths of its segments'
// BM25 side files (segment_bm25_path, in list order), made once per version.
struct ManifestRead {
  storage::TableManifestFile manifest;
  std::vector<std::string> bm25_paths;
  std::shared_ptr<SegmentTermMemo> terms = std::make_shared<SegmentTermMemo>();
};
core::Result<std::shared_ptr<const ManifestRead>> read_manifest_with_paths(std::string_view root,
                                                                          std::string_view table,
                                                                          storage::StorageCache* cache,
                                                                          core::FileSystem& fs);
// The manifest of `read` (null for none), sharing its ownership.
std::shared_ptr<const storage::TableManifestFile> manifest_of(std::shared_ptr<const ManifestRead> read);

// One listed segment: its file name, its manifest position, and the id range
// the manifest records for it. The range is unknown for a segment whose
// metadata records neither rows nor ids (an entry registered without its
// bounds): such a segment may hold any id.
struct SegmentSpan {
  std::string file;
  uint32_t position = 0;
  std::optional<storage::IdRange> range;

  bool may_hold(uint64_t id) const { return !range || (range->min_id <= id && id <= range->max_id); }
};

// The spans of the manifest's `segments`, in manifest order. The range comes
// from the segment's SegmentMeta when it has one (unknown when that records
// no rows and bounds 0 and 0), else from its segment_id_ranges entry.
std::vector<SegmentSpan> manifest_segment_spans(const storage::TableManifestFile& manifest);

// The ids of `sorted_ids` (ascending) that the span may hold, ascending.
std::vector<uint64_t> ids_within(const SegmentSpan& span, std::span<const uint64_t> sorted_ids);

// Reads the rows of the wanted ids (ascending, each once) from the segments
// that may hold them: each segment at most once, in manifest order, only for
// the wanted ids still missing, stopping once every id was found. Each row
// found goes to `take` with the span it came from (an id is taken once).
// Answers the ids found nowhere, ascending. Errors: a segment's read error
// (naming the table and the file), and for a listed segment file that does
// not exist the damage error of segment_file_missing (which records it);
// either ends the walk.
core::Result<std::vector<uint64_t>> read_wanted_rows(
    EngineDatabase& db, std::string_view table, const std::vector<SegmentSpan>& spans,
    std::vector<uint64_t> wanted,
    const std::function<void(const SegmentSpan&, storage::SegmentDocument&&)>& take);

// The segment BM25 search of search_segments_bm25_cached (and with
// `whole_when_uncut`, of search_segments_bm25_whole), whose files are
// searched on the runner's threads only when the blocks of their prepared
// queries together number `parallel_blocks` or more; the answers are the
// same either way. The public forms pass kParallelSegmentSearchBlocks.
inline constexpr uint64_t kParallelSegmentSearchBlocks = 32768;
SegmentsBm25Hits search_segments_bm25(const std::vector<std::optional<std::string>>& paths, std::string_view query,
                                      uint64_t k, uint64_t top_k, storage::StorageCache* cache, core::FileSystem& fs,
                                      const storage::TombstoneSet* excluded, const SegmentJobRunner* runner,
                                      SegmentTermMemo* memo, bool whole_when_uncut, uint64_t parallel_blocks);

}  // namespace quivra::db::detail
