#include "storage/table_manifest.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/env.h"
#include "core/json_writer.h"
#include "storage/json_record_internal.h"
#include "storage/segment_file_name.h"

namespace quivra::storage {

namespace {

using core::JsonValue;
using detail::decode_record;
using detail::json_unsigned;

std::string join(std::string_view a, std::string_view b, std::string_view c) {
  // The plain case (every part a relative name) without building paths.
  if (!b.empty() && !c.empty() && !b.starts_with('/') && !c.starts_with('/')) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size() + 2);
    out.append(a);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(b);
    if (out.back() != '/') out.push_back('/');
    out.append(c);
    return out;
  }
  return (std::filesystem::path(a) / b / c).string();
}

// Decodes each element of a JSON array with `one`.
template <typename T, typename One>
core::Result<std::vector<T>> json_list(const JsonValue& v, One one) {
  if (!v.is_array()) return detail::json_invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.elements().size());
  for (const JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(T item, one(e));
    out.push_back(std::move(item));
  }
  return out;
}

core::Result<SegmentIdRange> decode_range(const JsonValue& v) {
  static const detail::RecordShape kShape{"SegmentIdRange", {"file", "min_id", "max_id"}, 3};
  SegmentIdRange r;
  RETURN_IF_ERROR(decode_record(v, kShape, [&](size_t i, const JsonValue& f) -> core::Status {
    switch (i) {
      case 0: {
        ASSIGN_OR_RETURN(r.file, detail::json_segment_name(f));
        break;
      }
      case 1: {
        ASSIGN_OR_RETURN(r.min_id, json_unsigned(f, UINT64_MAX, "u64"));
        break;
      }
      default: {
        ASSIGN_OR_RETURN(r.max_id, json_unsigned(f, UINT64_MAX, "u64"));
        break;
      }
    }
    return core::OkStatus();
  }));
  return r;
}

core::Result<SegmentMeta> decode_meta(const JsonValue& v) {
  static const detail::RecordShape kShape{"SegmentMeta",
                                          {"file", "min_id", "max_id", "tier", "generation", "created_at",
                                           "byte_size", "row_count", "deleted_count"},
                                          3};
  SegmentMeta m;
  RETURN_IF_ERROR(decode_record(v, kShape, [&](size_t i, const JsonValue& f) -> core::Status {
    if (i == 0) {
      ASSIGN_OR_RETURN(m.file, detail::json_segment_name(f));
      return core::OkStatus();
    }
    if (i == 3) {
      ASSIGN_OR_RETURN(uint64_t tier, json_unsigned(f, UINT8_MAX, "u8"));
      m.tier = static_cast<uint8_t>(tier);
      return core::OkStatus();
    }
    if (i == 4) {
      ASSIGN_OR_RETURN(uint64_t generation, json_unsigned(f, UINT32_MAX, "u32"));
      m.generation = static_cast<uint32_t>(generation);
      return core::OkStatus();
    }
    uint64_t* const targets[] = {nullptr,       &m.min_id,    &m.max_id,    nullptr,         nullptr,
                                 &m.created_at, &m.byte_size, &m.row_count, &m.deleted_count};
    ASSIGN_OR_RETURN(*targets[i], json_unsigned(f, UINT64_MAX, "u64"));
    return core::OkStatus();
  }));
  return m;
}

core::Result<core::CompressionConfig> decode_compression(const JsonValue& v) {
  static const detail::RecordShape kShape{"CompressionConfig", {"enabled", "block_size"}, 2};
  core::CompressionConfig c;
  RETURN_IF_ERROR(decode_record(v, kShape, [&](size_t i, const JsonValue& f) -> core::Status {
    if (i == 0) {
      ASSIGN_OR_RETURN(c.enabled, detail::json_bool(f));
    } else {
      ASSIGN_OR_RETURN(uint64_t size, json_unsigned(f, UINT32_MAX, "u32"));
      c.block_size = static_cast<uint32_t>(size);
    }
    return core::OkStatus();
  }));
  return c;
}

// One column_types entry: an array of exactly two strings, name and type.
core::Result<TypedColumn> decode_typed_column(const JsonValue& v) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!v.is_array()) return detail::json_invalid_type(v, kExpected);
  const auto& e = v.elements();
  if (e.size() < 2) {
    return detail::json_error_at(
        "invalid length " + std::to_string(e.size()) + ", expected " + std::string(kExpected), v.end());
  }
  if (e.size() > 2) return detail::json_error_at("trailing characters", e[2].start());
  ASSIGN_OR_RETURN(std::string name, detail::json_string(e[0]));
  ASSIGN_OR_RETURN(std::string type, detail::json_string(e[1]));
  return TypedColumn{std::move(name), core::parse_stored_column_type(type)};
}

core::Result<TableManifestFile> decode_manifest(const JsonValue& v) {
  static const detail::RecordShape kShape{
      "TableManifestFile",
      {"schema_version", "segments", "segment_workers", "compression", "index_mode", "segment_id_ranges",
       "query_mode", "segment_meta", "column_types", "high_water_doc_id", "high_water_segment"},
      2};
  TableManifestFile m;
  RETURN_IF_ERROR(decode_record(v, kShape, [&](size_t i, const JsonValue& f) -> core::Status {
    switch (i) {
      case 0: {
        ASSIGN_OR_RETURN(uint64_t version, json_unsigned(f, UINT32_MAX, "u32"));
        m.schema_version = static_cast<uint32_t>(version);
        break;
      }
      case 1: {
        ASSIGN_OR_RETURN(m.segments, detail::json_segment_names(f));
        break;
      }
      case 2: {
        if (f.is_null()) {
          m.segment_workers.reset();
        } else {
          ASSIGN_OR_RETURN(uint64_t workers, json_unsigned(f, UINT32_MAX, "u32"));
          m.segment_workers = static_cast<uint32_t>(workers);
        }
        break;
      }
      case 3: {
        if (f.is_null()) {
          m.compression.reset();
        } else {
          ASSIGN_OR_RETURN(m.compression, decode_compression(f));
        }
        break;
      }
      case 4: {
        ASSIGN_OR_RETURN(size_t mode, detail::json_unit_variant(f, {"merged", "segment_only"}));
        m.index_mode = static_cast<SegmentIndexMode>(mode);
        break;
      }
      case 5: {
        ASSIGN_OR_RETURN(m.segment_id_ranges, json_list<SegmentIdRange>(f, decode_range));
        break;
      }
      case 6: {
        ASSIGN_OR_RETURN(size_t mode, detail::json_unit_variant(f, {"segment_fanout", "routed"}));
        m.query_mode = static_cast<QueryMode>(mode);
        break;
      }
      case 7: {
        ASSIGN_OR_RETURN(m.segment_meta, json_list<SegmentMeta>(f, decode_meta));
        break;
      }
      case 8: {
        ASSIGN_OR_RETURN(m.column_types, json_list<TypedColumn>(f, decode_typed_column));
        break;
      }
      case 9: {
        if (f.is_null()) {
          m.high_water_doc_id.reset();
        } else {
          ASSIGN_OR_RETURN(m.high_water_doc_id, json_unsigned(f, UINT64_MAX, "u64"));
        }
        break;
      }
      default: {
        if (f.is_null()) {
          m.high_water_segment.reset();
        } else {
          ASSIGN_OR_RETURN(uint64_t number, json_unsigned(f, UINT32_MAX, "u32"));
          m.high_water_segment = static_cast<uint32_t>(number);
        }
        break;
      }
    }
    return core::OkStatus();
  }));
  return m;
}

template <typename List>
auto find_file(List& list, std::string_view file) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.file == file; });
}

}  // namespace

std::string table_manifest_path(std::string_view root, std::string_view table) {
  return join(root, table, "manifest.json");
}

std::string table_segments_dir(std::string_view root, std::string_view table) {
  return join(root, table, "segments");
}

core::Result<TableManifestFile> parse_table_manifest(std::string_view text) {
  ASSIGN_OR_RETURN(JsonValue value, detail::parse_record_text(text));
  return decode_manifest(value);
}

core::Result<TableManifestFile> load_table_manifest(const std::string& path, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::string text, fs.read_file(path));
  ASSIGN_OR_RETURN(TableManifestFile manifest, parse_table_manifest(text));
  migrate_legacy_manifest(manifest, (std::filesystem::path(core::parent_dir(path)) / "segments").string(),
                          fs);
  return manifest;
}

void migrate_legacy_manifest(TableManifestFile& manifest, const std::string& segments_dir,
                             core::FileSystem& fs) {
  std::unordered_set<std::string_view> with_meta;
  for (const SegmentMeta& m : manifest.segment_meta) with_meta.insert(m.file);
  const bool complete = std::all_of(manifest.segments.begin(), manifest.segments.end(),
                                    [&](const std::string& name) { return with_meta.count(name) != 0; });
  if (complete) return;

  const uint64_t now = core::unix_time_secs().value_or(0);
  std::vector<SegmentMeta> metas;
  metas.reserve(manifest.segments.size() + manifest.segment_meta.size());
  std::unordered_set<std::string> placed;
  for (const std::string& name : manifest.segments) {
    if (!placed.insert(name).second) continue;
    const auto existing = find_file(manifest.segment_meta, name);
    if (existing != manifest.segment_meta.end()) {
      metas.push_back(*existing);
      continue;
    }
    SegmentMeta meta;
    meta.file = name;
    const auto range = find_file(manifest.segment_id_ranges, name);
    if (range != manifest.segment_id_ranges.end()) {
      meta.min_id = range->min_id;
      meta.max_id = range->max_id;
    }
    // Names were checked to be segment file names when the manifest was read.
    const auto info = fs.stat((std::filesystem::path(segments_dir) / name).string());
    meta.byte_size = info.is_ok() ? info->size : 0;
    meta.created_at = now;
    metas.push_back(std::move(meta));
  }
  for (const SegmentMeta& m : manifest.segment_meta) {
    if (placed.count(m.file) == 0) metas.push_back(m);
  }
  manifest.segment_meta = std::move(metas);
}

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
  raise_high_water_marks(copy);
  return copy;
}

std::string table_manifest_text(const TableManifestFile& m) {
  core::JsonWriter w(core::JsonStyle::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.u64_value(m.schema_version);
  w.key("segments");
  w.begin_array();
  for (const std::string& s : m.segments) w.string_value(s);
  w.end_array();
  w.key("segment_workers");
  w.u64_or_null_value(m.segment_workers);
  w.key("compression");
  if (m.compression) {
    core::write_compression_config_json(w, *m.compression);
  } else {
    w.null_value();
  }
  w.key("index_mode");
  w.string_value(m.index_mode == SegmentIndexMode::SegmentOnly ? "segment_only" : "merged");
  w.key("segment_id_ranges");
  w.begin_array();
  for (const SegmentIdRange& r : m.segment_id_ranges) {
    w.begin_object();
    w.key("file");
    w.string_value(r.file);
    w.key("min_id");
    w.u64_value(r.min_id);
    w.key("max_id");
    w.u64_value(r.max_id);
    w.end_object();
  }
  w.end_array();
  w.key("query_mode");
  w.string_value(m.query_mode == QueryMode::Routed ? "routed" : "segment_fanout");
  w.key("segment_meta");
  w.begin_array();
  for (const SegmentMeta& s : m.segment_meta) {
    w.begin_object();
    w.key("file");
    w.string_value(s.file);
    w.key("min_id");
    w.u64_value(s.min_id);
    w.key("max_id");
    w.u64_value(s.max_id);
    w.key("tier");
    w.u64_value(s.tier);
    w.key("generation");
    w.u64_value(s.generation);
    w.key("created_at");
    w.u64_value(s.created_at);
    w.key("byte_size");
    w.u64_value(s.byte_size);
    w.key("row_count");
    w.u64_value(s.row_count);
    w.key("deleted_count");
    w.u64_value(s.deleted_count);
    w.end_object();
  }
  w.end_array();
  w.key("column_types");
  w.begin_array();
  for (const TypedColumn& c : m.column_types) {
    w.begin_array();
    w.string_value(c.name);
    w.string_value(core::format_column_type_storage(c.type));
    w.end_array();
  }
  w.end_array();
  if (m.high_water_doc_id) {
    w.key("high_water_doc_id");
    w.u64_value(*m.high_water_doc_id);
  }
  if (m.high_water_segment) {
    w.key("high_water_segment");
    w.u64_value(*m.high_water_segment);
  }
  w.end_object();
  return w.take();
}

core::Result<std::string> table_manifest_image(const TableManifestFile& manifest) {
  // A manifest that could not be loaded again is never written.
  const TableManifestFile normalized = normalized_for_save(manifest);
  for (const std::string& name : normalized.segments) {
    if (!is_segment_file_name(name)) return core::Status::invalid_argument("invalid segment file name `" + name + "`");
  }
  for (const SegmentIdRange& range : normalized.segment_id_ranges) {
    if (!is_segment_file_name(range.file))
      return core::Status::invalid_argument("invalid segment file name `" + range.file + "`");
  }
  return table_manifest_text(normalized);
}

core::Status save_table_manifest(const TableManifestFile& manifest, const std::string& path,
                                 core::FileSystem& fs) {
  ASSIGN_OR_RETURN(const std::string text, table_manifest_image(manifest));
  RETURN_IF_ERROR(core::create_dirs_durably(fs, {core::parent_dir(path)}));
  return core::replace_file(fs, path, text, core::with_extension(path, "json.tmp"));
}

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

void remove_segment(TableManifestFile& manifest, std::string_view file) {
  std::erase(manifest.segments, file);
  std::erase_if(manifest.segment_id_ranges, [&](const SegmentIdRange& r) { return r.file == file; });
  std::erase_if(manifest.segment_meta, [&](const SegmentMeta& m) { return m.file == file; });
}

uint32_t next_generation(const TableManifestFile& manifest) {
  if (manifest.segment_meta.empty()) return 1;
  uint32_t largest = 0;
  for (const SegmentMeta& m : manifest.segment_meta) largest = std::max(largest, m.generation);
  return largest == UINT32_MAX ? largest : largest + 1;
}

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
  if (out.empty()) return manifest.segments;
  return out;
}

core::Status set_column_types(TableManifestFile& manifest, std::vector<TypedColumn> columns) {
  RETURN_IF_ERROR(check_typed_column_names(columns));
  manifest.column_types = std::move(columns);
  return core::OkStatus();
}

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

std::optional<uint32_t> next_free_segment_number(const TableManifestFile& manifest) {
  uint64_t next = manifest.high_water_segment.has_value() ? *manifest.high_water_segment + 1ull : 1ull;
  for (const std::string& name : manifest.segments) {
    if (const auto n = parse_segment_file_name(name)) next = std::max<uint64_t>(next, *n + 1ull);
  }
  if (next > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(next);
}

uint8_t tier_for_size(uint64_t byte_size) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (byte_size < 4 * kMiB) return 0;
  if (byte_size < 16 * kMiB) return 1;
  if (byte_size < 64 * kMiB) return 2;
  return 3;
}

}  // namespace quivra::storage
