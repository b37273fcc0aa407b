#include "db/build_status.h"

#include "core/env.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

constexpr std::string_view kStateNames[] = {"building", "ready", "failed"};
constexpr std::string_view kPhaseNames[] = {"segment_bm25", "merge_bm25", "table_indexes", "reload_texts"};
// Outside the record shape: the array form of a status has exactly six values.
constexpr std::string_view kSegmentPhaseOnlyKey = "segment_phase_only";

// The object form's "segment_phase_only": false when absent or null; a
// second one or a value other than a boolean is refused.
core::Result<bool> decode_segment_phase_only(const core::JsonValue& value) {
  if (!value.is_object()) return false;
  std::optional<bool> found;
  for (const core::JsonMember& member : value.members()) {
    if (member.key != kSegmentPhaseOnlyKey) continue;
    if (found) return core::Error("duplicate field `" + std::string(kSegmentPhaseOnlyKey) + "`");
    if (member.value.is_null()) {
      found = false;
    } else {
      ASSIGN_OR_RETURN(found, core::json_bool(member.value));
    }
  }
  return found.value_or(false);
}

core::Result<IndexBuildState> decode_state(const core::JsonValue& v) {
  ASSIGN_OR_RETURN(size_t i, core::json_unit_variant(v, {kStateNames[0], kStateNames[1], kStateNames[2]}));
  return static_cast<IndexBuildState>(i);
}

core::Result<std::optional<IndexBuildPhase>> decode_phase(const core::JsonValue& v) {
  if (v.is_null()) return std::optional<IndexBuildPhase>();
  ASSIGN_OR_RETURN(size_t i, core::json_unit_variant(
                                 v, {kPhaseNames[0], kPhaseNames[1], kPhaseNames[2], kPhaseNames[3]}));
  return std::optional<IndexBuildPhase>(static_cast<IndexBuildPhase>(i));
}

core::Result<SegmentBuildRecord> decode_segment_record(const core::JsonValue& v) {
  static const core::RecordShape kShape{"SegmentBuildRecord", {"segment", "sparse_done", "parquet_mtime_secs"}, 2};
  SegmentBuildRecord r;
  RETURN_IF_ERROR(core::decode_record(v, kShape, [&](size_t i, const core::JsonValue& f) -> core::Status {
    if (i == 0) {
      ASSIGN_OR_RETURN(r.segment, core::json_string(f));
    } else if (i == 1) {
      ASSIGN_OR_RETURN(r.sparse_done, core::json_bool(f));
    } else {
      ASSIGN_OR_RETURN(r.parquet_mtime_secs, core::json_unsigned(f, UINT64_MAX, "u64"));
    }
    return core::OkStatus();
  }));
  return r;
}

uint64_t now_secs() { return core::unix_time_secs().value_or(0); }

// The file replaced through `temp`: synced and renamed, or only renamed.
core::Status replace_through(core::FileSystem& fs, const std::string& path, const std::string& temp,
                             std::string_view data, bool durable) {
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  if (durable) return core::replace_file(fs, path, data, temp);
  if (core::Status st = fs.write_file(temp, data); !st.is_ok()) {
    core::ignore_error(fs.remove_file(temp));
    return st;
  }
  return fs.rename(temp, path);
}

}  // namespace

std::string_view index_build_state_name(IndexBuildState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::string_view index_build_phase_name(IndexBuildPhase phase) {
  return kPhaseNames[static_cast<size_t>(phase)];
}

std::string index_build_status_text(const IndexBuildStatus& status) {
  core::JsonWriter w(core::JsonStyle::Pretty);
  w.begin_object();
  w.key("state");
  w.string_value(index_build_state_name(status.state));
  if (status.phase) {
    w.key("phase");
    w.string_value(index_build_phase_name(*status.phase));
  }
  w.key("segments_done");
  w.u64_value(status.segments_done);
  w.key("segments_total");
  w.u64_value(status.segments_total);
  if (status.message) {
    w.key("message");
    w.string_value(*status.message);
  }
  w.key("updated_unix_secs");
  w.u64_value(status.updated_unix_secs);
  if (status.segment_phase_only) {
    w.key(kSegmentPhaseOnlyKey);
    w.bool_value(true);
  }
  w.end_object();
  return w.take();
}

std::string index_build_manifest_text(const IndexBuildManifest& manifest) {
  core::JsonWriter w(core::JsonStyle::Pretty);
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const SegmentBuildRecord& r : manifest.segments) {
    w.begin_object();
    w.key("segment");
    w.string_value(r.segment);
    w.key("sparse_done");
    w.bool_value(r.sparse_done);
    w.key("parquet_mtime_secs");
    w.u64_value(r.parquet_mtime_secs);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

core::Result<IndexBuildStatus> parse_index_build_status(std::string_view text) {
  static const core::RecordShape kShape{
      "IndexBuildStatus",
      {"state", "phase", "segments_done", "segments_total", "message", "updated_unix_secs"},
      6,
      {1, 2, 3, 4}};
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_record_text(text));
  IndexBuildStatus s;
  RETURN_IF_ERROR(core::decode_record(value, kShape, [&](size_t i, const core::JsonValue& f) -> core::Status {
    switch (i) {
      case 0: {
        ASSIGN_OR_RETURN(s.state, decode_state(f));
        break;
      }
      case 1: {
        ASSIGN_OR_RETURN(s.phase, decode_phase(f));
        break;
      }
      case 2: {
        ASSIGN_OR_RETURN(uint64_t n, core::json_unsigned(f, UINT32_MAX, "u32"));
        s.segments_done = static_cast<uint32_t>(n);
        break;
      }
      case 3: {
        ASSIGN_OR_RETURN(uint64_t n, core::json_unsigned(f, UINT32_MAX, "u32"));
        s.segments_total = static_cast<uint32_t>(n);
        break;
      }
      case 4: {
        if (f.is_null()) {
          s.message.reset();
        } else {
          ASSIGN_OR_RETURN(s.message, core::json_string(f));
        }
        break;
      }
      default: {
        ASSIGN_OR_RETURN(s.updated_unix_secs, core::json_unsigned(f, UINT64_MAX, "u64"));
        break;
      }
    }
    return core::OkStatus();
  }));
  ASSIGN_OR_RETURN(s.segment_phase_only, decode_segment_phase_only(value));
  return s;
}

core::Result<IndexBuildManifest> parse_index_build_manifest(std::string_view text) {
  static const core::RecordShape kShape{"IndexBuildManifest", {"segments"}, 1};
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_record_text(text));
  IndexBuildManifest m;
  RETURN_IF_ERROR(core::decode_record(value, kShape, [&](size_t, const core::JsonValue& f) -> core::Status {
    if (!f.is_array()) return core::json_invalid_type(f, "a sequence");
    m.segments.clear();
    for (const core::JsonValue& e : f.elements()) {
      ASSIGN_OR_RETURN(SegmentBuildRecord r, decode_segment_record(e));
      m.segments.push_back(std::move(r));
    }
    return core::OkStatus();
  }));
  return m;
}

core::Status write_index_build_status(std::string_view root, std::string_view table,
                                      const IndexBuildStatus& status, core::FileSystem& fs, bool durable) {
  const std::string path = build_status_path(root, table);
  return replace_through(fs, path, core::with_extension(path, "json.tmp"), index_build_status_text(status),
                         durable);
}

core::Status write_build_phase_status(std::string_view root, std::string_view table, IndexBuildPhase phase,
                                      uint32_t segments_done, uint32_t segments_total, core::FileSystem& fs,
                                      bool durable) {
  return write_index_build_status(
      root, table,
      IndexBuildStatus{IndexBuildState::Building, phase, segments_done, segments_total, std::nullopt, now_secs()},
      fs, durable);
}

core::Status write_segment_phase_status(std::string_view root, std::string_view table, uint32_t segments_done,
                                        uint32_t segments_total, core::FileSystem& fs, bool durable) {
  IndexBuildStatus status{
      IndexBuildState::Building, IndexBuildPhase::SegmentBm25, segments_done, segments_total, std::nullopt,
      now_secs()};
  status.segment_phase_only = true;
  return write_index_build_status(root, table, status, fs, durable);
}

core::Status write_build_ready_status(std::string_view root, std::string_view table, core::FileSystem& fs) {
  return write_index_build_status(
      root, table, IndexBuildStatus{IndexBuildState::Ready, std::nullopt, 0, 0, std::nullopt, now_secs()}, fs);
}

core::Status write_build_failed_status(std::string_view root, std::string_view table, std::string_view message,
                                       core::FileSystem& fs) {
  return write_index_build_status(
      root, table,
      IndexBuildStatus{IndexBuildState::Failed, std::nullopt, 0, 0, std::string(message), now_secs()}, fs);
}

std::optional<IndexBuildStatus> read_index_build_status(std::string_view root, std::string_view table,
                                                        core::FileSystem& fs) {
  const std::string path = build_status_path(root, table);
  if (!fs.exists(path)) return std::nullopt;
  auto text = fs.read_file(path);
  if (text.is_error()) return std::nullopt;
  auto status = parse_index_build_status(*text);
  if (status.is_error()) return std::nullopt;
  return std::move(status).value();
}

core::Status remove_index_build_status(std::string_view root, std::string_view table, core::FileSystem& fs) {
  const std::string path = build_status_path(root, table);
  if (!fs.exists(path)) return core::OkStatus();
  return fs.remove_file(path);
}

core::Status write_index_build_manifest(std::string_view root, std::string_view table,
                                        const IndexBuildManifest& manifest, core::FileSystem& fs) {
  const std::string path = build_manifest_path(root, table);
  return replace_through(fs, path, core::with_extension(path, "json.tmp"), index_build_manifest_text(manifest),
                         true);
}

IndexBuildManifest read_index_build_manifest(std::string_view root, std::string_view table, core::FileSystem& fs) {
  const std::string path = build_manifest_path(root, table);
  if (!fs.exists(path)) return {};
  auto text = fs.read_file(path);
  if (text.is_error()) return {};
  auto manifest = parse_index_build_manifest(*text);
  if (manifest.is_error()) return {};
  return std::move(manifest).value();
}

}  // namespace quivra::db
