#include "storage/compaction.h"

#include <algorithm>
#include <optional>

#include "core/env.h"
#include "storage/segment_file_name.h"
#include "storage/segment_merge.h"
#include "storage/segment_schema.h"
#include "storage/table_layout.h"
#include "storage/tombstones.h"

namespace quivra::storage {

namespace {

// The largest segment number among the names; none when no name has one.
std::optional<uint32_t> largest_number(const std::vector<std::string>& names) {
  std::optional<uint32_t> largest;
  for (const std::string& name : names) {
    if (const auto n = parse_segment_file_name(name)) largest = std::max(largest.value_or(0), *n);
  }
  return largest;
}

// The name of a new segment: at least `floor`, above every number of the
// manifest, held by no file in the directory and by no manifest name.
core::Result<std::pair<std::string, uint64_t>> new_segment_name(const TableManifestFile& manifest,
                                                                uint64_t floor, const std::string& segments_dir,
                                                                core::FileSystem& fs) {
  uint64_t number = floor;
  if (const auto largest = largest_number(manifest.segments)) number = std::max<uint64_t>(number, *largest + 1ull);
  // Numbers of segments merged or emptied away are not used again either.
  if (manifest.high_water_segment) number = std::max<uint64_t>(number, *manifest.high_water_segment + 1ull);
  for (; number <= UINT32_MAX; ++number) {
    const std::string name = segment_file_name(static_cast<uint32_t>(number));
    const bool listed = std::find(manifest.segments.begin(), manifest.segments.end(), name) !=
                        manifest.segments.end();
    if (!listed && !fs.exists(join_path(segments_dir, name))) return std::make_pair(name, number);
  }
  return core::Error("segment numbers exhausted");
}

}  // namespace

core::Result<CompactionResult> compact_table(std::string_view root, std::string_view table,
                                             const CompactionConfig& config, CompactionMode mode,
                                             core::FileSystem& fs, const std::function<bool(uint64_t)>& still_held,
                                             const std::function<core::Status(const WalCompactionRecord&)>& journal,
                                             const BeforeListed& before_listed) {
  CompactionResult result;
  const std::string manifest_path = table_manifest_path(root, table);
  core::Result<TableManifestFile> loaded = load_table_manifest(manifest_path, fs);
  if (loaded.is_not_found()) return result;  // no table there, nothing to merge
  RETURN_IF_ERROR(loaded);
  TableManifestFile manifest = std::move(loaded).value();
  // The marks must cover the sources before they leave the manifest.
  raise_high_water_marks(manifest);
  result.segments_before = result.segments_after = manifest.segments.size();
  // Only a full run merges a single file (into a rewritten copy of itself).
  const size_t min_group_files = mode == CompactionMode::Full ? 1 : 2;
  if (manifest.segments.size() < min_group_files) return result;
  if (mode == CompactionMode::Auto && !should_compact(manifest, config)) return result;
  const std::vector<MergeGroup> plan = plan_compaction(manifest, config, mode);
  if (plan.empty()) return result;

  const uint64_t created_at = core::unix_time_secs().value_or(0);
  const std::string segments_dir = table_segments_dir(root, table);
  const std::string tombstones_path = table_tombstones_path(root, table);
  ASSIGN_OR_RETURN(const TombstoneSet tombstones, read_tombstone_file(tombstones_path, fs));
  // Rows of deleted ids that the caller still holds elsewhere (documents in
  // memory) stay in the merged files with their tombstones: dropping the
  // tombstone would bring that copy back, and a tombstone without its row
  // would throw off every count taken from the segments.
  TombstoneSet droppable = tombstones;
  if (still_held) std::erase_if(droppable, still_held);
  const std::shared_ptr<arrow::Schema> schema = segment_schema(manifest.column_types);
  RETURN_IF_ERROR(check_typed_column_names(manifest.column_types));

  std::vector<uint64_t> purged;
  uint64_t next_number = 1;
  for (const MergeGroup& group : plan) {
    if (group.files.size() < min_group_files) continue;
    std::vector<std::string> paths;
    for (const std::string& file : group.files) {
      paths.push_back(join_path(segments_dir, file));
      if (!fs.exists(paths.back())) return core::Status::not_found("missing segment file " + file);
    }
    ASSIGN_OR_RETURN(const auto named, new_segment_name(manifest, next_number, segments_dir, fs));
    const std::string& name = named.first;
    next_number = named.second + 1;
    const std::string target = join_path(segments_dir, name);
    if (journal) RETURN_IF_ERROR(journal(WalCompactionRecord{group.files, {name}, {group.to_tier}, {}}));

    // 1. The merged file, durable under its own name.
    ASSIGN_OR_RETURN(MergeOutcome merged,
                     merge_segments_streaming(paths, target, schema, config.effective_batch_size(),
                                              droppable, manifest.compression, fs));

    // 2. What must be in place before a manifest names the new segment.
    if (before_listed && merged.row_count > 0) RETURN_IF_ERROR(before_listed(group.files, name));

    // 3. A durable manifest without the sources and, when it holds rows,
    // with the new segment.
    const uint32_t generation = next_generation(manifest);
    for (const std::string& file : group.files) remove_segment(manifest, file);
    std::optional<uint8_t> tier;
    if (merged.row_count > 0) {
      auto info = fs.stat(target);
      const uint64_t byte_size = info.is_ok() ? info->size : 0;
      tier = std::max(config.size_tier(byte_size), group.to_tier);
      upsert_segment(manifest, SegmentMeta{name, merged.min_id, merged.max_id, *tier, generation, created_at,
                                           byte_size, merged.row_count, 0});
    } else {
      // Nothing to keep; left behind on failure, the file is unreferenced.
      // Its number counts as used all the same.
      core::ignore_error(fs.remove_file(target));
      manifest.high_water_segment =
          std::max<uint32_t>(manifest.high_water_segment.value_or(0), static_cast<uint32_t>(named.second));
    }
    if (journal && !merged.dropped_ids.empty()) {
      WalCompactionRecord record{group.files, {}, {}, merged.dropped_ids};
      std::sort(record.purged.begin(), record.purged.end());
      if (tier) {
        record.added.push_back(name);
        record.added_tiers.push_back(*tier);
      }
      RETURN_IF_ERROR(journal(record));
    }
    RETURN_IF_ERROR(save_table_manifest(manifest, manifest_path, fs));

    // 4. Only now the sources go.
    for (size_t i = 0; i < group.files.size(); ++i) {
      if (fs.exists(paths[i])) RETURN_IF_ERROR(fs.remove_file(paths[i]));
      result.removed.push_back(group.files[i]);
    }
    if (tier) {
      result.added.push_back(name);
      result.added_segments.emplace_back(name, *tier);
    }
    ++result.merges;
    purged.insert(purged.end(), merged.dropped_ids.begin(), merged.dropped_ids.end());
  }
  if (result.merges == 0) RETURN_IF_ERROR(save_table_manifest(manifest, manifest_path, fs));
  result.segments_after = manifest.segments.size();
  // The removals are durable before anything that names the sources (a
  // caller's log) can be retired.
  if (!result.removed.empty()) RETURN_IF_ERROR(fs.sync_dir(segments_dir));

  // 5. The ids whose rows are gone for good leave the deleted-id list.
  if (!purged.empty()) {
    TombstoneSet remaining = tombstones;
    for (uint64_t id : purged) remaining.erase(id);
    core::ignore_error(write_tombstone_file(tombstones_path, remaining, fs));
  }
  return result;
}

}  // namespace quivra::storage
