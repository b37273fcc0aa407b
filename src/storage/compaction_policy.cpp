#include "storage/compaction_policy.h"

#include <algorithm>
#include <limits>

#include "core/env.h"

namespace quivra::storage {

namespace {

void read_setting(const char* name, uint64_t& field) {
  if (const auto value = core::env_u64(name)) field = *value;
}

// Like read_setting, but 0 keeps the default.
void read_positive_setting(const char* name, uint64_t& field) {
  if (const auto value = core::env_u64(name); value && *value > 0) field = *value;
}

constexpr uint64_t kMidpointCap = 512ull << 20;

double tier_midpoint(const CompactionConfig& config, size_t tier) {
  const double lower = tier == 0 ? 0.0 : static_cast<double>(config.tier_bounds[tier - 1]);
  const double upper = static_cast<double>(std::min(config.tier_bounds[tier], kMidpointCap));
  return (lower + upper) * 0.5;
}

double chunk_score(const CompactionConfig& config, size_t tier, const std::vector<const SegmentMeta*>& chunk) {
  const double weight = 4.0 - static_cast<double>(tier);
  const double midpoint = tier_midpoint(config, tier);
  double deleted = 0;
  double ratio = 0;
  for (const SegmentMeta* m : chunk) {
    if (m->row_count != 0) deleted += static_cast<double>(m->deleted_count) / static_cast<double>(m->row_count);
    ratio += midpoint / static_cast<double>(std::max<uint64_t>(m->byte_size, 1));
  }
  const double k = static_cast<double>(chunk.size());
  return weight + (deleted / k + ratio / k);
}

// Sizes as the planner compares them: a byte size of 0 (not known) counts as 1.
uint64_t planned_size(const SegmentMeta* m) { return std::max<uint64_t>(m->byte_size, 1); }

// True when the largest of the sizes is at most kComparableSizeRatio times
// the smallest: merging them rewrites no segment for the sake of much
// smaller ones.
bool comparable(uint64_t smallest, uint64_t largest) {
  constexpr uint64_t ratio = CompactionConfig::kComparableSizeRatio;
  return smallest >= largest / ratio + (largest % ratio != 0 ? 1 : 0);
}

// The chunks of `size` entries that `entries` (oldest first) is cut into.
// Forced: consecutive chunks from the start, a shorter rest waits. Auto:
// only chunks of comparable size; each is gathered from its oldest entry
// not yet taken, which takes the entries after it (oldest first) that keep
// the chunk comparable, and an entry that finds too few is passed over. When
// every entry is comparable with every other, both give the same chunks.
std::vector<std::vector<const SegmentMeta*>> tier_chunks(const std::vector<const SegmentMeta*>& entries,
                                                         uint64_t size, CompactionMode mode) {
  std::vector<std::vector<const SegmentMeta*>> chunks;
  if (mode != CompactionMode::Auto) {
    for (uint64_t start = 0; entries.size() - start >= size; start += size) {
      chunks.emplace_back(entries.begin() + static_cast<ptrdiff_t>(start),
                          entries.begin() + static_cast<ptrdiff_t>(start + size));
    }
    return chunks;
  }
  std::vector<bool> taken(entries.size(), false);
  for (size_t anchor = 0; anchor < entries.size(); ++anchor) {
    if (taken[anchor]) continue;
    std::vector<size_t> chunk = {anchor};
    uint64_t smallest = planned_size(entries[anchor]);
    uint64_t largest = smallest;
    for (size_t i = anchor + 1; i < entries.size() && chunk.size() < size; ++i) {
      if (taken[i]) continue;
      const uint64_t s = planned_size(entries[i]);
      if (!comparable(std::min(smallest, s), std::max(largest, s))) continue;
      smallest = std::min(smallest, s);
      largest = std::max(largest, s);
      chunk.push_back(i);
    }
    if (chunk.size() < size) continue;
    chunks.emplace_back();
    for (size_t i : chunk) {
      taken[i] = true;
      chunks.back().push_back(entries[i]);
    }
  }
  // In the order of their oldest entries, as consecutive chunks come.
  return chunks;
}

// The entries in manifest order, stably sorted by created_at.
std::vector<const SegmentMeta*> oldest_first(std::vector<const SegmentMeta*> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->created_at < b->created_at; });
  return entries;
}

uint8_t next_tier(uint8_t tier) { return static_cast<uint8_t>(std::min<int>(tier + 1, 3)); }

}  // namespace

CompactionConfig CompactionConfig::from_env() {
  CompactionConfig c;
  read_setting("QUIVRA_COMPACT_MAX_SEGMENTS", c.max_segments);
  read_setting("QUIVRA_COMPACT_MIN_MERGE", c.min_merge);
  read_setting("QUIVRA_COMPACT_SMALL_BYTES", c.small_bytes);
  read_positive_setting("QUIVRA_COMPACT_TIER_THRESHOLD", c.tier_threshold);
  read_setting("QUIVRA_COMPACT_TIER0_BYTES", c.tier_bounds[0]);
  read_setting("QUIVRA_COMPACT_TIER1_BYTES", c.tier_bounds[1]);
  read_setting("QUIVRA_COMPACT_TIER2_BYTES", c.tier_bounds[2]);
  read_positive_setting("QUIVRA_COMPACT_BATCH_SIZE", c.batch_size);
  return c;
}

uint8_t CompactionConfig::size_tier(uint64_t byte_size) const {
  for (uint8_t t = 0; t < 3; ++t) {
    if (byte_size < tier_bounds[t]) return t;
  }
  return 3;
}

uint64_t CompactionConfig::effective_tier_threshold() const {
  return tier_threshold == 0 ? kDefaultTierThreshold : tier_threshold;
}

uint64_t CompactionConfig::effective_batch_size() const {
  return batch_size == 0 ? kDefaultBatchSize : batch_size;
}

bool should_compact(const TableManifestFile& manifest, const CompactionConfig& config) {
  if (manifest.segment_meta.size() < 2) return false;
  return !plan_compaction(manifest, config, CompactionMode::Auto).empty();
}

std::vector<MergeGroup> plan_compaction(const TableManifestFile& manifest, const CompactionConfig& config,
                                        CompactionMode mode) {
  std::vector<MergeGroup> plan;
  if (manifest.segments.empty()) return plan;

  // A full run rewrites even a lone segment: it is how deleted rows leave it
  // and how it takes on the declared column types.
  if (mode == CompactionMode::Full) {
    plan.push_back(MergeGroup{manifest.segments, 0, 3, std::numeric_limits<double>::max()});
    return plan;
  }
  if (manifest.segments.size() < 2) return plan;

  const uint64_t threshold = config.effective_tier_threshold();
  for (uint8_t tier = 0; tier <= 3; ++tier) {
    std::vector<const SegmentMeta*> entries;
    for (const SegmentMeta& m : manifest.segment_meta) {
      if (m.tier == tier) entries.push_back(&m);
    }
    for (const std::vector<const SegmentMeta*>& chunk : tier_chunks(oldest_first(std::move(entries)), threshold,
                                                                     mode)) {
      MergeGroup group;
      for (const SegmentMeta* m : chunk) group.files.push_back(m->file);
      group.from_tier = tier;
      group.to_tier = next_tier(tier);
      group.score = chunk_score(config, tier, chunk);
      plan.push_back(std::move(group));
    }
  }
  std::stable_sort(plan.begin(), plan.end(),
                   [](const MergeGroup& a, const MergeGroup& b) { return a.score > b.score; });

  // The fallback: the smallest segments (oldest first among equal sizes).
  // Below twice max_segments only when they are of comparable size, as any
  // other group would rewrite larger segments to absorb small ones: small
  // segments wait for more like them. From twice max_segments on they merge
  // whatever their sizes, so the count stays bounded; the smallest of that
  // many segments hold little of the table.
  const uint64_t segment_count = manifest.segment_meta.size();
  if (plan.empty() && mode == CompactionMode::Auto && segment_count >= config.max_segments) {
    std::vector<const SegmentMeta*> all;
    for (const SegmentMeta& m : manifest.segment_meta) all.push_back(&m);
    all = oldest_first(std::move(all));
    std::stable_sort(all.begin(), all.end(),
                     [](const SegmentMeta* a, const SegmentMeta* b) { return planned_size(a) < planned_size(b); });
    const uint64_t take = std::min<uint64_t>(std::max<uint64_t>(config.min_merge, 2), all.size());
    const bool crowded = segment_count / 2 >= config.max_segments;
    if (take >= 2 && (crowded || comparable(planned_size(all.front()), planned_size(all[take - 1])))) {
      all.resize(take);
      all = oldest_first(std::move(all));
      MergeGroup group;
      for (const SegmentMeta* m : all) {
        group.files.push_back(m->file);
        group.from_tier = std::max(group.from_tier, m->tier);
      }
      group.to_tier = next_tier(group.from_tier);
      group.score = 0.1;
      plan.push_back(std::move(group));
    }
  }
  return plan;
}

}  // namespace quivra::storage
