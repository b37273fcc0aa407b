// Tiered compaction policy: the settings (CompactionConfig, read from the
// QUIVRA_COMPACT_* environment variables at every use), the trigger
// (should_compact) and the planner (plan_compaction), which turns a table
// manifest and a mode into an ordered list of merge groups. Nothing here
// touches a file; compact_table (compaction.h) executes a plan.
//
// Every segment of a manifest carries a size tier 0..3. When one tier holds
// `tier_threshold` segments, its oldest segments are merged, `tier_threshold`
// at a time, into one segment of the next tier (tier 3 merges into tier 3).
// The automatic compaction after an add merges only segments of comparable
// byte size (the largest at most kComparableSizeRatio times the smallest):
// a merged segment keeps the tier its group was promoted to, so a tier can
// hold a large segment beside a few small ones that climbed into it, and a
// merge of those would rewrite the large one for the sake of the small ones,
// again and again as adds go on. With comparable groups every merge makes a
// row's segment larger by a fixed factor (by a quarter at least: two sources,
// one a quarter of the other), so a row is rewritten a number of times that
// grows with the logarithm of the rows, not with the number of adds. Only a
// table of twice max_segments segments merges its smallest ones whatever
// their sizes, which bounds the segment count.
//
// Thread-safety: plain values and pure functions (from_env reads the
// environment; see core/env.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/table_manifest.h"

namespace quivra::storage {

// Serialised nowhere; the values are those of the table store's statements.
enum class CompactionMode : uint8_t {
  Auto = 0,    // after a persisted segment: tier groups, else the fallback group
  Forced = 1,  // COMPACT TABLE, finishing a bulk ingest: tier groups only
  Full = 2,    // COMPACT TABLE FULL: one group of every segment, into tier 3
};

struct CompactionConfig {
  static constexpr uint64_t kDefaultMaxSegments = 8;
  static constexpr uint64_t kDefaultMinMerge = 3;
  static constexpr uint64_t kDefaultSmallBytes = 4ull << 20;
  static constexpr uint64_t kDefaultTierThreshold = 4;
  static constexpr uint64_t kDefaultBatchSize = 65536;
  // Segments whose byte sizes are within this factor of each other are of
  // comparable size, and only they are merged by an automatic compaction.
  static constexpr uint64_t kComparableSizeRatio = 4;

  // Segment-count trigger of should_compact, and the segment count from which
  // an automatic plan without tier groups takes the fallback group.
  uint64_t max_segments = kDefaultMaxSegments;
  // Size of the fallback group: the larger of this and 2.
  uint64_t min_merge = kDefaultMinMerge;
  // Kept for its environment variable; no rule reads it.
  uint64_t small_bytes = kDefaultSmallBytes;
  // Exclusive upper byte bounds of tiers 0..3 (not checked for order). These
  // are the policy's own; tier_for_size (table_manifest.h) is separate.
  std::array<uint64_t, 4> tier_bounds = {4ull << 20, 16ull << 20, 64ull << 20, UINT64_MAX};
  // Segments of one tier that trigger a merge, and the size of a tier group.
  // 0 is never taken from the environment; a hand-built 0 plans as the default.
  uint64_t tier_threshold = kDefaultTierThreshold;
  // Rows per batch read from a source segment during a merge. 0 is never
  // taken from the environment; a hand-built 0 merges with the default.
  uint64_t batch_size = kDefaultBatchSize;

  // The defaults, each replaced by its variable when that is set to an
  // unsigned decimal integer within 64 bits (an optional "+" and digits,
  // nothing else, no trimming): QUIVRA_COMPACT_MAX_SEGMENTS, _MIN_MERGE,
  // _SMALL_BYTES, _TIER_THRESHOLD, _TIER0_BYTES, _TIER1_BYTES, _TIER2_BYTES,
  // _BATCH_SIZE. Anything else keeps the default silently; so does 0 for the
  // tier threshold and the batch size, which would leave nothing to plan or
  // read.
  static CompactionConfig from_env();

  // 0 below tier_bounds[0], 1 below [1], 2 below [2], else 3; a size equal to
  // a bound belongs to the higher tier.
  uint8_t size_tier(uint64_t byte_size) const;

  // tier_threshold, or the default when it is 0.
  uint64_t effective_tier_threshold() const;
  // batch_size, or the default when it is 0.
  uint64_t effective_batch_size() const;

  friend bool operator==(const CompactionConfig&, const CompactionConfig&) = default;
};

// One planned merge.
struct MergeGroup {
  std::vector<std::string> files;  // bare segment names, in merge (and removal) order
  uint8_t from_tier = 0;
  uint8_t to_tier = 0;  // lowest tier of the merged segment
  double score = 0;     // priority; plans are ordered by descending score
  friend bool operator==(const MergeGroup&, const MergeGroup&) = default;
};

// True when an automatic compaction has work: at least two SegmentMeta
// entries and an automatic plan with a group (so a tier holding the tier
// threshold of segments, or max_segments entries in all, ask for a run only
// when they hold segments of comparable size to merge, or twice
// max_segments entries in all).
bool should_compact(const TableManifestFile& manifest, const CompactionConfig& config);

// The merge groups of one run, highest score first; empty when `segments`
// has no name, and in auto and forced mode when it has fewer than two.
//  - Full: one group of every name of `segments` in manifest order, from tier
//    0 to tier 3, score the largest finite double; a lone segment is a group
//    of one, so that it is rewritten.
//  - Auto and Forced: per tier 0..3, its SegmentMeta entries sorted by
//    created_at (stable) and cut into chunks of exactly the tier threshold
//    (a shorter rest waits); score = (4 - tier) + mean deleted fraction +
//    mean of (tier midpoint / max(byte_size, 1)), the midpoint being
//    (lower bound + min(upper bound, 512 MiB)) / 2. Groups are stably sorted
//    by descending score (lower tier, then older chunk first on ties).
//    Forced cuts consecutive chunks from the oldest entry on. Auto takes
//    only chunks of comparable size (a byte size of 0 counting as 1): each
//    is gathered from the oldest entry not yet taken, with the entries after
//    it (oldest first) that keep it comparable; an entry that finds too few
//    waits. Among comparable entries the chunks are those Forced cuts.
//  - Auto only, when no tier group exists and there are at least
//    max_segments entries: one group of the max(min_merge, 2) smallest
//    entries (by byte size; oldest first, by created_at, among equal sizes),
//    listed oldest first, from their highest tier, score 0.1, when they are
//    of comparable size or there are at least twice max_segments entries;
//    none otherwise (the small segments wait for more like them, so the
//    count can pass max_segments, up to twice that).
std::vector<MergeGroup> plan_compaction(const TableManifestFile& manifest, const CompactionConfig& config,
                                        CompactionMode mode);

}  // namespace quivra::storage
