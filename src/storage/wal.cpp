#include "storage/wal.h"

#include <algorithm>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/unicode.h"
#include "storage/json_record_internal.h"
#include "storage/segment_file_name.h"

namespace quivra::storage {

namespace {

using core::JsonValue;

// The text of a record that the logs hold: lines are parsed one by one, so
// positions count within the line.
struct ParsedLog {
  size_t record_count = 0;
  // When the last non-blank line is damaged: its error and the length of the
  // text before it (the part to keep).
  std::optional<std::string> cut_error;
  size_t keep_bytes = 0;
};

bool is_blank(std::string_view line) {
  return core::is_valid_utf8(line) && core::trim_white_space(line).empty();
}

// Walks the lines of a log text, calling `parse_line(line)` (returning
// Status) on each non-blank one. A damaged last non-blank line becomes a cut;
// a damaged line followed by a non-blank one is the error.
template <typename ParseLine>
core::Result<ParsedLog> walk_log(std::string_view text, ParseLine parse_line) {
  struct Line {
    size_t start;
    std::string_view text;
  };
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(Line{start, line});
    start = end + 1;
  }
  ParsedLog out;
  for (size_t i = 0; i < lines.size(); ++i) {
    core::Status st = core::is_valid_utf8(lines[i].text)
                          ? parse_line(lines[i].text)
                          : core::Status::corruption("stream did not contain valid UTF-8");
    if (st.is_ok()) {
      ++out.record_count;
      continue;
    }
    if (i + 1 < lines.size()) return st;
    out.cut_error = st.message();
    out.keep_bytes = lines[i].start;
  }
  return out;
}

void report_cut(const std::string& path, const std::string& error) {
  core::log_format("%s: dropping its damaged last line (%s)", path.c_str(), error.c_str());
}

template <typename Record>
core::Result<std::vector<Record>> read_log(core::FileSystem& fs, const std::string& path,
                                           core::Result<Record> (*parse)(std::string_view)) {
  core::Result<std::string> read = fs.read_file(path);
  // Only a log that is not there holds no records; a log that cannot be read
  // is an error, never an empty log.
  if (read.is_not_found()) return std::vector<Record>();
  ASSIGN_OR_RETURN(std::string text, std::move(read));
  std::vector<Record> records;
  ASSIGN_OR_RETURN(ParsedLog parsed, walk_log(text, [&](std::string_view line) -> core::Status {
                     ASSIGN_OR_RETURN(Record r, parse(line));
                     records.push_back(std::move(r));
                     return core::OkStatus();
                   }));
  if (parsed.cut_error) report_cut(path, *parsed.cut_error);
  return records;
}

// Appends `line` and a line feed to the log at `path` in directory `dir`.
// A damaged last line is replaced (the whole log rewritten durably); a last
// line without its line feed gets one first.
template <typename Record>
core::Status append_line(core::FileSystem& fs, const std::string& dir, const std::string& path,
                         const std::string& line, bool sync,
                         core::Result<Record> (*parse)(std::string_view)) {
  if (!fs.exists(dir)) {
    RETURN_IF_ERROR(fs.create_dir_all(dir));
    if (sync) RETURN_IF_ERROR(fs.sync_dir(core::parent_dir(dir)));
  }
  core::Result<std::string> read = fs.read_file(path);
  if (read.is_error() && !read.is_not_found()) return std::move(read).status();
  const bool existed = read.is_ok();
  std::string data;
  if (existed) {
    std::string text = std::move(read).value();
    const auto parsed = walk_log(text, [&](std::string_view l) { return parse(l).status(); });
    if (parsed.is_ok() && parsed->cut_error) {
      report_cut(path, *parsed->cut_error);
      text.resize(parsed->keep_bytes);
      text += line;
      text += '\n';
      return core::replace_file(fs, path, text, core::with_extension(path, "jsonl.tmp"));
    }
    // A log damaged in the middle stays unreadable until it is removed;
    // appending does not make it worse.
    if (!text.empty() && text.back() != '\n') data += '\n';
  }
  data += line;
  data += '\n';
  RETURN_IF_ERROR(fs.append_file(path, data));
  if (sync) {
    RETURN_IF_ERROR(fs.sync_file(path));
    if (!existed) RETURN_IF_ERROR(fs.sync_dir(dir));
  }
  return core::OkStatus();
}

// Removes the log durably, so that a power loss cannot bring back records
// that a checkpoint or a reconciliation has already dealt with.
core::Status remove_if_present(core::FileSystem& fs, const std::string& path) {
  if (fs.stat(path).is_error()) return core::OkStatus();
  RETURN_IF_ERROR(fs.remove_file(path));
  return fs.sync_dir(core::parent_dir(path));
}

namespace codec = core::json_codec;
using core::json_field;
using core::JsonFieldUse;
using core::JsonFieldWrite;
using core::JsonRecord;
using detail::SegmentNameCodec;

// A flush record's document count, never 0.
struct DocCountCodec {
  static void write(core::JsonWriter& w, uint64_t count) { w.u64_value(count); }
  static core::Status read(const JsonValue& v, uint64_t& out) {
    RETURN_IF_ERROR(codec::U64::read(v, out));
    if (out == 0) {
      return core::json_error_at("invalid value: integer `0`, expected a non-zero document count", v.end());
    }
    return core::OkStatus();
  }
};

const JsonRecord<WalFlushRecord> kFlushRecord{
    "WalFlushRecord",
    {
        json_field<&WalFlushRecord::segment, SegmentNameCodec>("segment"),
        json_field<&WalFlushRecord::since_id, codec::U64>("since_id"),
        json_field<&WalFlushRecord::doc_count, DocCountCodec>("doc_count"),
    }};

// "purged" joined the record later: written only when there are any, and
// only in the object form, so the array form keeps its three elements.
const JsonRecord<WalCompactionRecord> kCompactionRecord{
    "WalCompactionRecord",
    {
        json_field<&WalCompactionRecord::removed, codec::List<SegmentNameCodec>>("removed"),
        json_field<&WalCompactionRecord::added, codec::List<SegmentNameCodec>>("added"),
        json_field<&WalCompactionRecord::added_tiers, codec::List<codec::U8>>("added_tiers",
                                                                              JsonFieldUse::Optional),
        json_field<&WalCompactionRecord::purged, codec::List<codec::U64>>("purged", JsonFieldUse::ObjectOnly,
                                                                          JsonFieldWrite::UnlessEmpty),
    }};

const JsonRecord<WalCheckpoint> kCheckpoint{
    "WalCheckpoint",
    {
        json_field<&WalCheckpoint::last_segment, SegmentNameCodec>("last_segment"),
        json_field<&WalCheckpoint::committed_unix_secs, codec::U64>("committed_unix_secs"),
    }};

}  // namespace

std::string wal_flush_line(const WalFlushRecord& record) {
  return core::json_record_text(kFlushRecord, record, core::JsonStyle::Compact);
}

std::string wal_compaction_line(const WalCompactionRecord& record) {
  return core::json_record_text(kCompactionRecord, record, core::JsonStyle::Compact);
}

std::string wal_checkpoint_text(const WalCheckpoint& checkpoint) {
  return core::json_record_text(kCheckpoint, checkpoint, core::JsonStyle::Pretty);
}

core::Result<WalFlushRecord> parse_wal_flush_line(std::string_view line) {
  return core::parse_json_record(kFlushRecord, line);
}

core::Result<WalCompactionRecord> parse_wal_compaction_line(std::string_view line) {
  return core::parse_json_record(kCompactionRecord, line);
}

core::Status wal_append_flush(std::string_view root, std::string_view table, std::string_view segment,
                              uint64_t since_id, uint64_t doc_count, bool sync, core::FileSystem& fs) {
  if (doc_count == 0) return core::OkStatus();
  if (!is_segment_file_name(segment)) {
    return core::Status::invalid_argument("invalid segment file name `" + std::string(segment) + "`");
  }
  const std::string line = wal_flush_line(WalFlushRecord{std::string(segment), since_id, doc_count});
  return append_line(fs, table_wal_dir(root, table), wal_flush_log_path(root, table), line, sync,
                     &parse_wal_flush_line);
}

core::Result<std::vector<WalFlushRecord>> wal_read_flush_log(std::string_view root, std::string_view table,
                                                             core::FileSystem& fs) {
  return read_log(fs, wal_flush_log_path(root, table), &parse_wal_flush_line);
}

core::Status wal_sync_flush_log(std::string_view root, std::string_view table, core::FileSystem& fs) {
  const std::string path = wal_flush_log_path(root, table);
  if (fs.stat(path).is_error()) return core::OkStatus();
  return fs.sync_file(path);
}

core::Status wal_remove_flush_log(std::string_view root, std::string_view table, core::FileSystem& fs) {
  return remove_if_present(fs, wal_flush_log_path(root, table));
}

core::Status wal_append_compaction(std::string_view root, std::string_view table,
                                   const std::vector<std::string>& removed,
                                   const std::vector<std::string>& added,
                                   const std::vector<uint8_t>& added_tiers, core::FileSystem& fs) {
  return wal_append_compaction(root, table, WalCompactionRecord{removed, added, added_tiers, {}}, fs);
}

core::Status wal_append_compaction(std::string_view root, std::string_view table,
                                   const WalCompactionRecord& record, core::FileSystem& fs) {
  if (record.removed.empty() && record.added.empty()) return core::OkStatus();
  for (const auto* list : {&record.removed, &record.added}) {
    for (const std::string& name : *list) {
      if (!is_segment_file_name(name)) {
        return core::Status::invalid_argument("invalid segment file name `" + name + "`");
      }
    }
  }
  return append_line(fs, table_wal_dir(root, table), wal_compaction_log_path(root, table), wal_compaction_line(record),
                     /*sync=*/true, &parse_wal_compaction_line);
}

core::Result<std::vector<WalCompactionRecord>> wal_read_compaction_log(std::string_view root,
                                                                       std::string_view table,
                                                                       core::FileSystem& fs) {
  return read_log(fs, wal_compaction_log_path(root, table), &parse_wal_compaction_line);
}

core::Status wal_remove_compaction_log(std::string_view root, std::string_view table, core::FileSystem& fs) {
  return remove_if_present(fs, wal_compaction_log_path(root, table));
}

core::Result<std::optional<PreparedWalCheckpoint>> wal_prepare_checkpoint(
    std::string_view root, std::string_view table, const std::vector<WalFlushRecord>& records,
    const std::vector<std::string>& segments, const std::string& segments_dir, core::FileSystem& fs) {
  if (records.empty()) return std::optional<PreparedWalCheckpoint>();
  for (const WalFlushRecord& r : records) {
    const bool listed = std::find(segments.begin(), segments.end(), r.segment) != segments.end();
    // The name was checked to be a segment file name when the record was read.
    const bool on_disk = fs.exists(join_path(segments_dir, r.segment));
    // A segment neither listed nor on disk was merged away by a compaction:
    // its record is settled. Any other mismatch is a flush that recovery
    // still has to finish.
    if (listed != on_disk) return std::optional<PreparedWalCheckpoint>();
  }
  ASSIGN_OR_RETURN(uint64_t now, core::unix_time_secs());
  PreparedWalCheckpoint prepared;
  prepared.path = wal_checkpoint_path(root, table);
  prepared.temp_path = core::with_extension(prepared.path, "json.tmp");
  const std::string text = wal_checkpoint_text(WalCheckpoint{records.back().segment, now});
  RETURN_IF_ERROR(core::write_synced_temp(fs, prepared.temp_path, text));
  return std::optional<PreparedWalCheckpoint>(std::move(prepared));
}

core::Status wal_commit_checkpoint(std::string_view root, std::string_view table,
                                   const PreparedWalCheckpoint& checkpoint, core::FileSystem& fs) {
  if (core::Status st = fs.rename(checkpoint.temp_path, checkpoint.path); st.is_error()) {
    core::ignore_error(fs.remove_file(checkpoint.temp_path));
    return st;
  }
  // The log goes in the same directory sync as the checkpoint: the manifest
  // that settles its records is durable already, so a power loss that keeps
  // either change without the other loses nothing.
  const std::string log = wal_flush_log_path(root, table);
  if (fs.stat(log).is_ok()) RETURN_IF_ERROR(fs.remove_file(log));
  return fs.sync_dir(core::parent_dir(checkpoint.path));
}

core::Result<bool> wal_checkpoint(std::string_view root, std::string_view table,
                                  const std::vector<std::string>& segments, const std::string& segments_dir,
                                  core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::vector<WalFlushRecord> records, wal_read_flush_log(root, table, fs));
  // Records mean the log, and so its directory, exist.
  ASSIGN_OR_RETURN(std::optional<PreparedWalCheckpoint> prepared,
                   wal_prepare_checkpoint(root, table, records, segments, segments_dir, fs));
  if (!prepared) return false;
  RETURN_IF_ERROR(wal_commit_checkpoint(root, table, *prepared, fs));
  return true;
}

}  // namespace quivra::storage
