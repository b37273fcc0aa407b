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
  const uint64_t n = manifest.segment_meta.size();
  if (n < 2) return false;
  std::array<uint64_t, 4> counts{};
  for (const SegmentMeta& m : manifest.segment_meta) {
    if (m.tier <= 3) ++counts[m.tier];
  }
  const uint64_t threshold = config.effective_tier_threshold();
  for (uint64_t c : counts) {
    if (c >= threshold) return true;
  }
  return n >= config.max_segments;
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
    entries = oldest_first(std::move(entries));
    for (uint64_t start = 0; entries.size() - start >= threshold; start += threshold) {
      const std::vector<const SegmentMeta*> chunk(entries.begin() + static_cast<ptrdiff_t>(start),
                                                  entries.begin() + static_cast<ptrdiff_t>(start + threshold));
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

  if (plan.empty() && mode == CompactionMode::Auto && manifest.segment_meta.size() >= config.max_segments) {
    std::vector<const SegmentMeta*> all;
    for (const SegmentMeta& m : manifest.segment_meta) all.push_back(&m);
    all = oldest_first(std::move(all));
    const uint64_t take = std::min<uint64_t>(std::max<uint64_t>(config.min_merge, 2), all.size());
    if (take >= 2) {
      MergeGroup group;
      for (uint64_t i = 0; i < take; ++i) {
        group.files.push_back(all[i]->file);
        group.from_tier = std::max(group.from_tier, all[i]->tier);
      }
      group.to_tier = next_tier(group.from_tier);
      group.score = 0.1;
      plan.push_back(std::move(group));
    }
  }
  return plan;
}

}  // namespace quivra::storage
