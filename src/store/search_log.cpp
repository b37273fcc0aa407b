#include "store/search_log.h"

#include <algorithm>
#include <string>

#include "core/provenance_json.h"
#include "core/unicode.h"
#include "store/table_paths.h"

namespace quivra::store {
namespace {

// Bytes read per step backwards from the end of the log.
constexpr uint64_t kReadChunk = 64 * 1024;

// True for a missing or empty file and for one whose last byte is a line
// feed (or that cannot be read: the append then fails or goes on as it can).
bool ends_with_line_feed(const std::string& path, core::FileSystem& fs) {
  auto file = fs.open_read(path);
  if (file.is_error() || (*file)->size() == 0) return true;
  char last = '\n';
  auto got = (*file)->read_at((*file)->size() - 1, 1, &last);
  return got.is_error() || *got != 1 || last == '\n';
}

}  // namespace

void append_search_log(std::string_view root, std::string_view table, const core::ProvenanceRecord& record,
                       core::FileSystem& fs) {
  if (validate_table_name(table).is_error()) return;
  const std::string path = search_log_path(root, table);
  std::string line;
  // A log whose last line was torn (a failed or interrupted append) gets a
  // line feed first, so the torn bytes never swallow this record.
  if (!ends_with_line_feed(path, fs)) line.push_back('\n');
  line += core::write_json_provenance_record(record);
  line.push_back('\n');
  core::ignore_error(fs.append_file(path, line));
}

std::optional<core::ProvenanceRecord> parse_search_log_line(std::string_view line) {
  if (!core::is_valid_utf8(line)) return std::nullopt;
  auto record = core::parse_provenance_record_json(line);
  if (record.is_error()) return std::nullopt;
  return std::move(record).value();
}

core::Result<std::vector<core::ProvenanceRecord>> read_search_log(std::string_view root, std::string_view table,
                                                                  uint64_t limit, core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  std::vector<core::ProvenanceRecord> newest_first;
  const std::string path = search_log_path(root, table);
  if (limit == 0 || !fs.exists(path)) return newest_first;
  ASSIGN_OR_RETURN(std::unique_ptr<core::ReadableFile> file, fs.open_read(path));

  // `pending` holds the bytes from `pos` up to the start of the last line
  // taken: a line whose beginning has not been read yet.
  uint64_t pos = file->size();
  std::string pending;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto record = parse_search_log_line(line)) newest_first.push_back(std::move(*record));
  };
  while (newest_first.size() < limit) {
    const uint64_t start = pos > kReadChunk ? pos - kReadChunk : 0;
    std::string chunk(static_cast<size_t>(pos - start), '\0');
    ASSIGN_OR_RETURN(size_t got, file->read_at(start, chunk.size(), chunk.data()));
    if (got != chunk.size()) return core::Error("search log shrank while it was read");
    pending.insert(0, chunk);
    pos = start;
    // Every line feed in `pending` ends a line; the bytes after the last one
    // form the log's unterminated last line (only on the first step).
    size_t end = pending.size();
    for (size_t nl = pending.rfind('\n'); nl != std::string::npos && newest_first.size() < limit;
         nl = nl == 0 ? std::string::npos : pending.rfind('\n', nl - 1)) {
      take(std::string_view(pending).substr(nl + 1, end - nl - 1));
      end = nl;
    }
    pending.resize(end);
    if (pos == 0) {
      if (newest_first.size() < limit) take(pending);
      break;
    }
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace quivra::store
