/*
 * Loads, checks and saves a table's manifest.json and edits it in memory. The JsonRecord tables
 * below describe every key's codec and whether it is required, and one table drives both parsing
 * and writing. A save runs through table_manifest_image: it normalises a copy, refuses bad segment
 * names, renders the text and remembers text and manifest in a small process-wide cache.
 * parse_table_manifest looks in that cache before parsing, and load_table_manifest adds the legacy
 * migration. The edit helpers keep three lists matched by file name: segments, segment_id_ranges
 * and segment_meta.
 */
#include "storage/table_manifest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/unicode.h"
#include "storage/json_record_internal.h"
#include "storage/segment_file_name.h"

namespace quivra::storage {

namespace {

using core::JsonValue;

namespace codec = core::json_codec;
using core::json_field;
using core::JsonFieldUse;
using core::JsonFieldWrite;
using core::JsonRecord;
using detail::SegmentNameCodec;

// Each array lists the stored names in the order of its enumerators' values, 0 then 1.
constexpr std::array<std::string_view, 2> kIndexModeNames = {"merged", "segment_only"};
constexpr std::array<std::string_view, 2> kQueryModeNames = {"segment_fanout", "routed"};

// One column_types entry: an array of exactly two strings, name and the
// type's storage form.
struct TypedColumnCodec {
  static void write(core::JsonWriter& w, const TypedColumn& c) {
    w.begin_array();
    w.string_value(c.name);
    w.string_value(core::format_column_type_storage(c.type));
    w.end_array();
  }
  // `out` is assigned only after the pair shape and both strings have been read, so on any error
  // it is left as it was.
  static core::Status read(const JsonValue& v, TypedColumn& out) {
    RETURN_IF_ERROR(codec::json_pair_shape(v));
    ASSIGN_OR_RETURN(std::string name, core::json_string(v.elements()[0]));
    ASSIGN_OR_RETURN(std::string type, core::json_string(v.elements()[1]));
    out = TypedColumn{std::move(name), core::parse_stored_column_type(type)};
    return core::OkStatus();
  }
};

// All three keys are required, and the file name goes through SegmentNameCodec like every other
// segment name here.
const JsonRecord<SegmentIdRange> kSegmentIdRange{
    "SegmentIdRange",
    {
        json_field<&SegmentIdRange::file, SegmentNameCodec>("file"),
        json_field<&SegmentIdRange::min_id, codec::U64>("min_id"),
        json_field<&SegmentIdRange::max_id, codec::U64>("max_id"),
    }};

// Only file, min_id and max_id must be present; the bookkeeping keys may be left out of the file.
const JsonRecord<SegmentMeta> kSegmentMeta{
    "SegmentMeta",
    {
        json_field<&SegmentMeta::file, SegmentNameCodec>("file"),
        json_field<&SegmentMeta::min_id, codec::U64>("min_id"),
        json_field<&SegmentMeta::max_id, codec::U64>("max_id"),
        json_field<&SegmentMeta::tier, codec::U8>("tier", JsonFieldUse::Optional),
        json_field<&SegmentMeta::generation, codec::U32>("generation", JsonFieldUse::Optional),
        json_field<&SegmentMeta::created_at, codec::U64>("created_at", JsonFieldUse::Optional),
        json_field<&SegmentMeta::byte_size, codec::U64>("byte_size", JsonFieldUse::Optional),
        json_field<&SegmentMeta::row_count, codec::U64>("row_count", JsonFieldUse::Optional),
        json_field<&SegmentMeta::deleted_count, codec::U64>("deleted_count", JsonFieldUse::Optional),
    }};

// When a compression object is present, both of its keys are required.
const JsonRecord<core::CompressionConfig> kCompression{
    "CompressionConfig",
    {
        json_field<&core::CompressionConfig::enabled, codec::Bool>("enabled"),
        json_field<&core::CompressionConfig::block_size, codec::U32>("block_size"),
    }};

// The high-water marks are written only when set: older readers do not
// know them.
const JsonRecord<TableManifestFile> kManifest{
    "TableManifestFile",
    {
        json_field<&TableManifestFile::schema_version, codec::U32>("schema_version"),
        json_field<&TableManifestFile::segments, codec::List<SegmentNameCodec>>("segments"),
        json_field<&TableManifestFile::segment_workers, codec::Optional<codec::U32>>("segment_workers",
                                                                                     JsonFieldUse::Optional),
        json_field<&TableManifestFile::compression, codec::Optional<codec::Nested<kCompression>>>(
            "compression", JsonFieldUse::Optional),
        json_field<&TableManifestFile::index_mode, codec::Enum<SegmentIndexMode, kIndexModeNames>>(
            "index_mode", JsonFieldUse::Optional),
        json_field<&TableManifestFile::segment_id_ranges, codec::List<codec::Nested<kSegmentIdRange>>>(
            "segment_id_ranges", JsonFieldUse::Optional),
        json_field<&TableManifestFile::query_mode, codec::Enum<QueryMode, kQueryModeNames>>("query_mode",
                                                                                           JsonFieldUse::Optional),
        json_field<&TableManifestFile::segment_meta, codec::List<codec::Nested<kSegmentMeta>>>(
            "segment_meta", JsonFieldUse::Optional),
        json_field<&TableManifestFile::column_types, codec::List<TypedColumnCodec>>("column_types",
                                                                                   JsonFieldUse::Optional),
        json_field<&TableManifestFile::high_water_doc_id, codec::Optional<codec::U64>>(
            "high_water_doc_id", JsonFieldUse::Optional, JsonFieldWrite::UnlessEmpty),
        json_field<&TableManifestFile::high_water_segment, codec::Optional<codec::U32>>(
            "high_water_segment", JsonFieldUse::Optional, JsonFieldWrite::UnlessEmpty),
    }};

// Gives the first entry whose file equals the name, or end() when there is none. On a non-const
// list the iterator lets callers edit the entry in place.
template <typename List>
auto find_file(List& list, std::string_view file) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.file == file; });
}

// The manifests this process wrote last, each with the text it was written
// as, so that the readers of a manifest just written (the searches after an
// add, the next load) take it from here instead of parsing the text again:
// the text of a manifest parses back to that manifest, so the answer is the
// parse's. Texts above kMaxRememberedText bytes are not kept.
class WrittenManifests {
 public:
  // Once there are more than 16 entries, the oldest one at the back is dropped.
  static constexpr size_t kMaxEntries = 16;
  // 1 MiB. Larger texts are neither stored nor looked up, so they are always parsed.
  static constexpr size_t kMaxRememberedText = size_t{1} << 20;

  // A text that is already kept is erased first and pushed to the front, so one text never has two
  // entries and the latest manifest for it wins.
  void remember(const std::string& text, TableManifestFile manifest) {
    if (text.size() > kMaxRememberedText) return;
    // The entry and its hash are built before the lock is taken, which keeps the critical section
    // short.
    auto entry = std::make_shared<const Entry>(Entry{hash_of(text), text, std::move(manifest)});
    std::lock_guard<std::mutex> lock(mu_);
    // The hash is compared first so that most entries are rejected without comparing the whole
    // text.
    std::erase_if(entries_, [&](const auto& e) { return e->hash == entry->hash && e->text == entry->text; });
    entries_.push_front(std::move(entry));
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }

  // Only the shared_ptr is copied under the lock. The manifest is copied after the lock is
  // released, and the held pointer keeps the entry alive even if a concurrent remember evicts it.
  std::optional<TableManifestFile> find(std::string_view text) const {
    if (text.size() > kMaxRememberedText) return std::nullopt;
    const size_t hash = hash_of(text);
    std::shared_ptr<const Entry> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& e : entries_) {
        if (e->hash == hash && e->text == text) {
          found = e;
          break;
        }
      }
    }
    if (found == nullptr) return std::nullopt;
    return found->manifest;
  }

 private:
  struct Entry {
    size_t hash;
    std::string text;
    TableManifestFile manifest;
  };
  // Equal hashes alone are never taken as a match: both callers also compare the full text.
  static size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Entry>> entries_;  // guarded by mu_, the latest first
};

WrittenManifests& written_manifests() {
  static WrittenManifests* const kept = new WrittenManifests();  // never destroyed: read at exit
  return *kept;
}

// Relaxed ordering is enough because the value is only a count that tests read.
std::atomic<uint64_t> manifest_text_parses{0};

}  // namespace

// The checks run on the normalised copy, since that is what gets written. Names in both segments
// and segment_id_ranges are checked, because either list is joined onto paths after a load.
core::Result<std::string> table_manifest_image(const TableManifestFile& manifest) {
  // A manifest that could not be loaded again is never written.
  TableManifestFile normalized = normalized_for_save(manifest);
  for (const std::string& name : normalized.segments) {
    if (!is_segment_file_name(name)) return core::Status::invalid_argument("invalid segment file name `" + name + "`");
  }
  for (const SegmentIdRange& range : normalized.segment_id_ranges) {
    if (!is_segment_file_name(range.file))
      return core::Status::invalid_argument("invalid segment file name `" + range.file + "`");
  }
  std::string text = table_manifest_text(normalized);
  // Kept for the readers of the file once it is written (a text never
  // written is never met), unless a column would read back otherwise than
  // it is held.
  const bool reads_back = std::all_of(normalized.column_types.begin(), normalized.column_types.end(),
                                      [](const TypedColumn& c) {
                                        return core::is_valid_utf8(c.name) &&
                                               core::parse_stored_column_type(
                                                   core::format_column_type_storage(c.type)) == c.type;
                                      });
  // `normalized` is moved only after `text` has been rendered from it.
  if (reads_back) written_manifests().remember(text, std::move(normalized));
  return text;
}

core::Result<TableManifestFile> parse_table_manifest(std::string_view text) {
  // A cache hit returns a copy and does not raise the parse counter.
  if (std::optional<TableManifestFile> written = written_manifests().find(text)) return std::move(*written);
  return parse_table_manifest_text(text);
}

core::Result<TableManifestFile> parse_table_manifest_text(std::string_view text) {
  manifest_text_parses.fetch_add(1, std::memory_order_relaxed);
  return core::parse_json_record(kManifest, text);
}

uint64_t table_manifest_text_parses() { return manifest_text_parses.load(std::memory_order_relaxed); }

// A read failure is returned without a prefix; only a parse error is given the "table {table}:
// {path}: " prefix, with the table one directory up.
core::Result<TableManifestFile> load_table_manifest(const std::string& path, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::string text, fs.read_file(path));
  core::Result<TableManifestFile> parsed = parse_table_manifest(text);
  if (parsed.is_error()) {
    return std::move(parsed).status().with_prefix(table_file_error_prefix_of(path, 1));
  }
  TableManifestFile manifest = std::move(parsed).value();
  // The segments directory is the sibling of the manifest file, which is where byte sizes are
  // looked up.
  migrate_legacy_manifest(manifest, join_path(core::parent_dir(path), "segments"),
                          fs);
  return manifest;
}

// If every listed name already has metadata, nothing changes, even when segment_meta is in a
// different order. Otherwise the list is rebuilt. For example, segments [a,b] with meta [c,b]
// become [a(new), b, c].
void migrate_legacy_manifest(TableManifestFile& manifest, const std::string& segments_dir,
                             core::FileSystem& fs) {
  std::unordered_set<std::string_view> with_meta;
  for (const SegmentMeta& m : manifest.segment_meta) with_meta.insert(m.file);
  const bool complete = std::all_of(manifest.segments.begin(), manifest.segments.end(),
                                    [&](const std::string& name) { return with_meta.count(name) != 0; });
  if (complete) return;

  // If the clock cannot be read, new entries get created_at 0.
  const uint64_t now = core::unix_time_secs().value_or(0);
  std::vector<SegmentMeta> metas;
  metas.reserve(manifest.segments.size() + manifest.segment_meta.size());
  std::unordered_set<std::string> placed;
  for (const std::string& name : manifest.segments) {
    // A name listed twice in segments yields one entry.
    if (!placed.insert(name).second) continue;
    const auto existing = find_file(manifest.segment_meta, name);
    if (existing != manifest.segment_meta.end()) {
      metas.push_back(*existing);
      continue;
    }
    SegmentMeta meta;
    meta.file = name;
    // The bounds come from the first range with that name; without one they stay 0 and 0.
    const auto range = find_file(manifest.segment_id_ranges, name);
    if (range != manifest.segment_id_ranges.end()) {
      meta.min_id = range->min_id;
      meta.max_id = range->max_id;
    }
    // Names were checked to be segment file names when the manifest was read.
    const auto info = fs.stat(join_path(segments_dir, name));
    // Any stat failure, including a missing file, gives byte_size 0 instead of an error.
    meta.byte_size = info.is_ok() ? info->size : 0;
    meta.created_at = now;
    metas.push_back(std::move(meta));
  }
  // Metadata for names that segments does not list is kept after the others, in its own order.
  for (const SegmentMeta& m : manifest.segment_meta) {
    if (placed.count(m.file) == 0) metas.push_back(m);
  }
  manifest.segment_meta = std::move(metas);
}

// With metadata, segments is rebuilt only from segment_meta, so a listed name without metadata is
// dropped from the saved file. The order of steps matters: the version 2 set here is what the
// column test below sees, so a manifest with both metadata and column types ends at 4.
TableManifestFile normalized_for_save(const TableManifestFile& manifest) {
  TableManifestFile copy = manifest;
  if (!copy.segment_meta.empty()) {
    copy.schema_version = 2;
    copy.segments.clear();
    copy.segment_id_ranges.clear();
    for (const SegmentMeta& m : copy.segment_meta) {
      copy.segments.push_back(m.file);
      copy.segment_id_ranges.push_back(SegmentIdRange{m.file, m.min_id, m.max_id});
    }
  }
  if (!copy.column_types.empty() && copy.schema_version < 5) copy.schema_version = 4;
  // The marks are raised on the copy, so the written file covers every segment while the caller's
  // manifest stays as it was.
  raise_high_water_marks(copy);
  return copy;
}

// The manifest is rendered as given, without normalisation or name checks.
std::string table_manifest_text(const TableManifestFile& m) {
  return core::json_record_text(kManifest, m, core::JsonStyle::Pretty);
}

core::Status save_table_manifest(const TableManifestFile& manifest, const std::string& path,
                                 core::FileSystem& fs) {
  // The image comes first, so a refused name stops the save before any directory is created or any
  // file is touched.
  ASSIGN_OR_RETURN(const std::string text, table_manifest_image(manifest));
  RETURN_IF_ERROR(core::create_dirs_durably(fs, {core::parent_dir(path)}));
  return core::replace_file(fs, path, text, core::with_extension(path, "json.tmp"));
}

// The two lists are checked separately, so a name that is present in only one of them is added to
// the other one.
void register_segment_file(TableManifestFile& manifest, std::string_view file) {
  if (std::find(manifest.segments.begin(), manifest.segments.end(), file) == manifest.segments.end()) {
    manifest.segments.emplace_back(file);
  }
  if (find_file(manifest.segment_meta, file) == manifest.segment_meta.end()) {
    SegmentMeta meta;
    meta.file = std::string(file);
    manifest.segment_meta.push_back(std::move(meta));
  }
}

// Every entry with that name is removed from each list, duplicates included.
void remove_segment(TableManifestFile& manifest, std::string_view file) {
  std::erase(manifest.segments, file);
  std::erase_if(manifest.segment_id_ranges, [&](const SegmentIdRange& r) { return r.file == file; });
  std::erase_if(manifest.segment_meta, [&](const SegmentMeta& m) { return m.file == file; });
}

// For example, generations 3 and 7 give 8. Metadata whose generations are all 0 gives 1, and a
// largest value of UINT32_MAX is returned unchanged.
uint32_t next_generation(const TableManifestFile& manifest) {
  if (manifest.segment_meta.empty()) return 1;
  uint32_t largest = 0;
  for (const SegmentMeta& m : manifest.segment_meta) largest = std::max(largest, m.generation);
  return largest == UINT32_MAX ? largest : largest + 1;
}

// Each id is checked against every range. For example, ranges a[1,10] and b[5,20] with ids [12,3]
// give [b,a]. A returned name comes from the ranges and need not appear in segments.
std::vector<std::string> segments_for_ids(const TableManifestFile& manifest, std::span<const uint64_t> ids) {
  std::vector<std::string> out;
  if (!manifest.segment_id_ranges.empty()) {
    for (uint64_t id : ids) {
      for (const SegmentIdRange& r : manifest.segment_id_ranges) {
        if (r.min_id <= id && id <= r.max_id && std::find(out.begin(), out.end(), r.file) == out.end()) {
          out.push_back(r.file);
        }
      }
    }
  }
  // This fallback covers both empty ranges and ids that no range holds; an empty id list also ends
  // here.
  if (out.empty()) return manifest.segments;
  return out;
}

// The names are checked before anything is assigned, so a refusal leaves the manifest unchanged.
core::Status set_column_types(TableManifestFile& manifest, std::vector<TypedColumn> columns) {
  RETURN_IF_ERROR(check_typed_column_names(columns));
  manifest.column_types = std::move(columns);
  return core::OkStatus();
}

// The range bounds are updated in place and the SegmentMeta is replaced whole, so no list gets a
// second entry for the name.
void upsert_segment(TableManifestFile& manifest, const SegmentMeta& meta) {
  if (std::find(manifest.segments.begin(), manifest.segments.end(), meta.file) == manifest.segments.end()) {
    manifest.segments.push_back(meta.file);
  }
  const auto range = find_file(manifest.segment_id_ranges, meta.file);
  if (range != manifest.segment_id_ranges.end()) {
    range->min_id = meta.min_id;
    range->max_id = meta.max_id;
  } else {
    manifest.segment_id_ranges.push_back(SegmentIdRange{meta.file, meta.min_id, meta.max_id});
  }
  const auto existing = find_file(manifest.segment_meta, meta.file);
  if (existing != manifest.segment_meta.end()) {
    *existing = meta;
  } else {
    manifest.segment_meta.push_back(meta);
  }
}

// Only the first entry with that name in each list is updated.
void set_segment_id_range(TableManifestFile& manifest, std::string_view file, uint64_t min_id,
                          uint64_t max_id) {
  const auto range = find_file(manifest.segment_id_ranges, file);
  if (range != manifest.segment_id_ranges.end()) {
    range->min_id = min_id;
    range->max_id = max_id;
  } else {
    manifest.segment_id_ranges.push_back(SegmentIdRange{std::string(file), min_id, max_id});
  }
  const auto meta = find_file(manifest.segment_meta, file);
  if (meta != manifest.segment_meta.end()) {
    meta->min_id = min_id;
    meta->max_id = max_id;
  }
}

// A name that does not parse as a segment file name is skipped. For example, a mark of 5 with
// listed numbers 3 and 9 becomes 9. Metadata with row_count 0 and max_id 0 does not set the
// document mark.
void raise_high_water_marks(TableManifestFile& manifest) {
  for (const std::string& name : manifest.segments) {
    if (const auto n = parse_segment_file_name(name)) {
      manifest.high_water_segment = std::max(manifest.high_water_segment.value_or(0), *n);
    }
  }
  for (const SegmentMeta& m : manifest.segment_meta) {
    if (m.row_count > 0 || m.max_id > 0) {
      manifest.high_water_doc_id = std::max(manifest.high_water_doc_id.value_or(0), m.max_id);
    }
  }
}

// The sum is done in 64 bits so that UINT32_MAX + 1 does not wrap. For example, a mark of 4 and
// listed numbers 2 and 6 give 7, and a mark of UINT32_MAX gives none.
std::optional<uint32_t> next_free_segment_number(const TableManifestFile& manifest) {
  uint64_t next = manifest.high_water_segment.has_value() ? *manifest.high_water_segment + 1ull : 1ull;
  for (const std::string& name : manifest.segments) {
    if (const auto n = parse_segment_file_name(name)) next = std::max<uint64_t>(next, *n + 1ull);
  }
  if (next > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(next);
}

// The bounds are exclusive: exactly 4 MiB is tier 1, and 10 MiB is also tier 1.
uint8_t tier_for_size(uint64_t byte_size) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (byte_size < 4 * kMiB) return 0;
  if (byte_size < 16 * kMiB) return 1;
  if (byte_size < 64 * kMiB) return 2;
  return 3;
}

}  // namespace quivra::storage
