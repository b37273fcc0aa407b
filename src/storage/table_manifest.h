// TableManifestFile: the per-table file "manifest.json" that lists the
// table's segment files in table order with their id ranges and bookkeeping,
// the declared typed metadata columns and four per-table settings. It is
// always used as load, edit, save; nothing here keeps state between calls.
//
// Loading is strict (exact key names, a known key given twice refused,
// unknown keys skipped, integer widths checked; errors are the JSON reader's
// texts "{message} at line L column C"). Segment names must be segment file
// names (segment_file.h) before anything joins them onto a path. Every
// segment listed in `segments` gets a SegmentMeta on load (a manifest written
// before per-segment metadata existed is migrated in memory), so no segment
// drops out at the next save.
//
// Saving writes a normalised copy (see save_table_manifest) as pretty JSON
// through a synced temporary sibling "manifest.json.tmp", renamed onto the
// file, and syncs the directory: a save that returns success survives a
// crash, and a failed one leaves the previous file in place.
//
// Thread-safety: plain values and functions without shared state; two saves
// of one table at once are not coordinated (the last rename wins).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/schema.h"
#include "core/status.h"
#include "storage/table_layout.h"
#include "storage/typed_column.h"

namespace quivra::storage {

// Stored as "merged" (the default) and "segment_only".
enum class SegmentIndexMode : uint8_t { Merged = 0, SegmentOnly = 1 };
// Stored as "segment_fanout" (the default) and "routed".
enum class QueryMode : uint8_t { SegmentFanout = 0, Routed = 1 };

// An inclusive id range of one segment file.
struct SegmentIdRange {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;
  friend bool operator==(const SegmentIdRange&, const SegmentIdRange&) = default;
};

// Bookkeeping of one segment file. Field order is the key order of the file.
struct SegmentMeta {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;      // inclusive
  uint8_t tier = 0;         // size tier 0..3
  uint32_t generation = 0;  // creation sequence
  uint64_t created_at = 0;  // whole Unix seconds
  uint64_t byte_size = 0;
  uint64_t row_count = 0;
  uint64_t deleted_count = 0;
  friend bool operator==(const SegmentMeta&, const SegmentMeta&) = default;
};

// Field order is the key order of the file. A new manifest is the default
// value.
struct TableManifestFile {
  uint32_t schema_version = 1;
  std::vector<std::string> segments;  // bare file names, table order
  std::optional<uint32_t> segment_workers;
  std::optional<core::CompressionConfig> compression;
  SegmentIndexMode index_mode = SegmentIndexMode::Merged;
  std::vector<SegmentIdRange> segment_id_ranges;
  QueryMode query_mode = QueryMode::SegmentFanout;
  std::vector<SegmentMeta> segment_meta;
  std::vector<TypedColumn> column_types;  // declaration order
  // High-water marks, never lowered: the largest document id that a segment
  // of the table ever held and the largest segment number it ever used, so
  // that neither restarts after the segments that held them are merged or
  // emptied away. Absent in manifests written before they were kept (older
  // readers skip the keys).
  std::optional<uint64_t> high_water_doc_id;
  std::optional<uint32_t> high_water_segment;
  friend bool operator==(const TableManifestFile&, const TableManifestFile&) = default;
};

// Reads and parses the file and gives every listed segment a SegmentMeta
// (migrate_legacy_manifest with the "segments" directory beside the file).
// Never writes. A missing file is an ordinary I/O error: callers test for the
// file first. A text that does not parse names the table and the file:
// "table {table}: {path}: {the JSON reader's text}", the table being the
// name of the directory that holds the file (the layout's
// table_manifest_path), with the parse error's kind.
core::Result<TableManifestFile> load_table_manifest(const std::string& path,
                                                    core::FileSystem& fs = core::default_file_system());

// The manifest of the text, no migration. A text that a save of this
// process wrote lately is answered with the manifest it was written from
// (what its parse gives) without parsing it again; any other text is
// parsed (parse_table_manifest_text).
core::Result<TableManifestFile> parse_table_manifest(std::string_view text);

// The parse alone: one JSON object under the reading rules.
core::Result<TableManifestFile> parse_table_manifest_text(std::string_view text);

// The calls of parse_table_manifest_text since the process started: the
// manifest texts parsed. Kept for tests to count what a read costs.
uint64_t table_manifest_text_parses();

// Gives each name of `segments` that has no SegmentMeta one: bounds from the
// first range of that name (else 0 and 0), byte_size from the file in
// `segments_dir` (0 when its metadata cannot be read), created_at the wall
// clock in whole seconds (0 before 1970), every other number 0. When any is
// added, `segment_meta` is put in `segments` order, followed by the entries
// of names that `segments` does not list. Never fails.
void migrate_legacy_manifest(TableManifestFile& manifest, const std::string& segments_dir,
                             core::FileSystem& fs = core::default_file_system());

// The copy that a save writes: with segment metadata, `segments` and
// `segment_id_ranges` rebuilt from it in its order and schema_version 2;
// with column types, schema_version raised to 4 (a value of 5 or more is
// kept). A manifest with neither keeps its own version. The high-water marks
// are raised (raise_high_water_marks).
TableManifestFile normalized_for_save(const TableManifestFile& manifest);

// The pretty JSON text of the manifest as it is (the nine keys, then each
// high-water mark that is set; two-space indent, no line break at the end). save_table_manifest writes
// table_manifest_text(normalized_for_save(m)).
std::string table_manifest_text(const TableManifestFile& manifest);

// The text save_table_manifest writes for the manifest, or its refusal
// (the same checks and error texts).
core::Result<std::string> table_manifest_image(const TableManifestFile& manifest);

// Creates the parent directory when missing and replaces the file durably
// with the normalised text. `manifest` is not changed. A name that is not a
// segment file name is refused ("invalid segment file name `{name}`") before
// anything is written, since the file could not be loaded again.
core::Status save_table_manifest(const TableManifestFile& manifest, const std::string& path,
                                 core::FileSystem& fs = core::default_file_system());

// Adds the name to `segments` and a zeroed SegmentMeta, each only when
// absent. The range is left alone.
void register_segment_file(TableManifestFile& manifest, std::string_view file);

// Removes every entry with that name from the three lists.
void remove_segment(TableManifestFile& manifest, std::string_view file);

// The largest generation plus 1 (saturating at 2^32-1); 1 without metadata.
uint32_t next_generation(const TableManifestFile& manifest);

// The segments whose range holds any of the ids, in order of the ids and then
// of the ranges, each once; every name of `segments` when there are no
// ranges or no range holds any id.
std::vector<std::string> segments_for_ids(const TableManifestFile& manifest, std::span<const uint64_t> ids);

// Replaces the declared typed columns (order kept, no de-duplication).
// Refuses a reserved name ("typed column name `id` is reserved") and then
// changes nothing.
core::Status set_column_types(TableManifestFile& manifest, std::vector<TypedColumn> columns);

// Adds the segment or replaces it, in place, in all three lists.
void upsert_segment(TableManifestFile& manifest, const SegmentMeta& meta);

// Sets or adds the segment's range and updates the bounds of its SegmentMeta
// (none is added). `segments` is left alone.
void set_segment_id_range(TableManifestFile& manifest, std::string_view file, uint64_t min_id,
                          uint64_t max_id);

// Raises the high-water marks to cover every listed segment: its number, and
// the max_id of each SegmentMeta that records rows (row_count or max_id
// above 0). Never lowers them.
void raise_high_water_marks(TableManifestFile& manifest);

// The next segment number that the manifest leaves free: one past the
// largest of its high-water segment and the numbers of its listed names
// (1 when it has neither); none when that would pass 2^32-1.
std::optional<uint32_t> next_free_segment_number(const TableManifestFile& manifest);

// Size tier by fixed bounds: 0 below 4 MiB, 1 below 16 MiB, 2 below 64 MiB,
// 3 from 64 MiB.
uint8_t tier_for_size(uint64_t byte_size);

}  // namespace quivra::storage
