/*
 * Reads a table's manifest together with the BM25 path of each listed segment, derives each
 * segment's id range, and reads wanted rows segment by segment. With a cache, the manifest is
 * parsed, migrated and paired with its paths once per file version; without one, it is loaded on
 * each call. manifest_segment_spans and ids_within narrow a segment's wanted ids by its range.
 * read_wanted_rows removes ids as segments yield them, so the first segment in list order that
 * holds an id supplies its row.
 */
#include "db/segment_ranges_internal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/engine_database.h"
#include "db/segment_presence.h"
#include "db/table_paths.h"

namespace quivra::db::detail {

namespace {

std::shared_ptr<const ManifestRead> with_paths(std::string_view root, std::string_view table,
                                               storage::TableManifestFile manifest) {
  auto out = std::make_shared<ManifestRead>();
  out->bm25_paths.reserve(manifest.segments.size());
  // The paths are built in segment order, so bm25_paths[i] belongs to manifest.segments[i].
  for (const std::string& name : manifest.segments) out->bm25_paths.push_back(segment_bm25_path(root, table, name));
  out->manifest = std::move(manifest);
  return out;
}

}  // namespace

core::Result<std::shared_ptr<const ManifestRead>> read_manifest_with_paths(std::string_view root,
                                                                          std::string_view table,
                                                                          storage::StorageCache* cache,
                                                                          core::FileSystem& fs) {
  const std::string path = storage::table_manifest_path(root, table);
  if (cache != nullptr) {
    auto parsed = cache->get_or_parse_segment_side_file(
        path, "manifest", [&](std::string_view text) -> core::Result<std::shared_ptr<const void>> {
          ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::parse_table_manifest(text));
          storage::migrate_legacy_manifest(manifest, storage::table_segments_dir(root, table), fs);
          return std::shared_ptr<const void>(with_paths(root, table, std::move(manifest)));
        });
    // On any cache error the code falls through: a missing file is handled by the existence check,
    // and other errors are reported again by the uncached load.
    if (parsed.is_ok()) return std::static_pointer_cast<const ManifestRead>(std::move(parsed->value));
    // A missing file is no manifest; otherwise the load below words the
    // error as a load does.
  }
  // An absent manifest answers a null pointer, not an error.
  if (!fs.exists(path)) return std::shared_ptr<const ManifestRead>();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(path, fs));
  return with_paths(root, table, std::move(manifest));
}

core::Result<std::shared_ptr<const storage::TableManifestFile>> read_manifest(std::string_view root,
                                                                             std::string_view table,
                                                                             storage::StorageCache* cache,
                                                                             core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::shared_ptr<const ManifestRead> read, read_manifest_with_paths(root, table, cache, fs));
  return manifest_of(std::move(read));
}

std::shared_ptr<const storage::TableManifestFile> manifest_of(std::shared_ptr<const ManifestRead> read) {
  if (read == nullptr) return nullptr;
  const storage::TableManifestFile* manifest = &read->manifest;
  // The aliasing constructor points at the manifest member while sharing ownership of the whole
  // ManifestRead, so its paths stay alive too.
  return std::shared_ptr<const storage::TableManifestFile>(std::move(read), manifest);
}

std::vector<SegmentSpan> manifest_segment_spans(const storage::TableManifestFile& manifest) {
  // Metadata decides where a segment has it (a save rebuilds the range list
  // from it, zeros included); the range list only for the others.
  std::unordered_map<std::string_view, std::optional<storage::IdRange>> known;
  for (const storage::SegmentMeta& m : manifest.segment_meta) {
    // try_emplace keeps the first entry per file, so metadata wins over the range list. An
    // all-zero metadata entry still claims the key, as "range unknown", and the range list does
    // not fill it in.
    const bool unknown = m.row_count == 0 && m.min_id == 0 && m.max_id == 0;
    known.try_emplace(m.file, unknown ? std::nullopt : std::optional(storage::IdRange{m.min_id, m.max_id}));
  }
  for (const storage::SegmentIdRange& r : manifest.segment_id_ranges) {
    known.try_emplace(r.file, storage::IdRange{r.min_id, r.max_id});
  }
  std::vector<SegmentSpan> spans;
  spans.reserve(manifest.segments.size());
  for (size_t p = 0; p < manifest.segments.size(); ++p) {
    // A segment that neither source describes keeps no range, meaning that any id may be in it.
    SegmentSpan span{manifest.segments[p], static_cast<uint32_t>(p), std::nullopt};
    if (const auto it = known.find(span.file); it != known.end()) span.range = it->second;
    spans.push_back(std::move(span));
  }
  return spans;
}

std::vector<uint64_t> ids_within(const SegmentSpan& span, std::span<const uint64_t> sorted_ids) {
  // Without a range every id is a candidate. With the range [10, 20] and the ids {5, 10, 15, 21},
  // the answer is {10, 15}.
  if (!span.range) return {sorted_ids.begin(), sorted_ids.end()};
  const auto lo = std::lower_bound(sorted_ids.begin(), sorted_ids.end(), span.range->min_id);
  const auto hi = std::upper_bound(lo, sorted_ids.end(), span.range->max_id);
  return {lo, hi};
}

core::Result<std::vector<uint64_t>> read_wanted_rows(
    EngineDatabase& db, std::string_view table, const std::vector<SegmentSpan>& spans,
    std::vector<uint64_t> wanted,
    const std::function<void(const SegmentSpan&, storage::SegmentDocument&&)>& take) {
  core::FileSystem& fs = db.fs();
  for (const SegmentSpan& span : spans) {
    if (wanted.empty()) break;
    const std::vector<uint64_t> subset = ids_within(span, wanted);
    if (subset.empty()) continue;
    const std::string path = segment_file_path(db.root(), table, span.file);
    // A listed segment file that is gone is recorded on the table and ends the whole read with the
    // damage error.
    if (!fs.exists(path)) return segment_file_missing(db, table, span.file);
    std::unordered_set<uint64_t> asked(subset.begin(), subset.end());
    ASSIGN_OR_RETURN(std::vector<storage::SegmentDocument> rows,
                     storage::read_segment_rows(path, asked, span.range, fs)
                         .with_prefix(table_file_error_prefix(table, path)));
    std::vector<uint64_t> found;
    for (storage::SegmentDocument& row : rows) {
      // Rows that were not asked for, and repeats of an id already taken, are skipped, so each id
      // is handed to `take` once.
      if (asked.erase(row.id) == 0) continue;
      found.push_back(row.id);
      take(span, std::move(row));
    }
    if (found.empty()) continue;
    // Sorting `found` lets set_difference keep `wanted` sorted for the next segment's ids_within.
    std::sort(found.begin(), found.end());
    std::vector<uint64_t> rest;
    rest.reserve(wanted.size() - found.size());
    std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(rest));
    wanted = std::move(rest);
  }
  // The ids that no visited segment held.
  return wanted;
}

}  // namespace quivra::db::detail
