#include "db/search_log.h"

#include <algorithm>
#include <string>

#include "core/provenance_json.h"
#include "core/unicode.h"
#include "db/table_paths.h"

namespace quivra::db {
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

void append_search_log(const Table& t, const core::ProvenanceRecord& record) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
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

core::Result<std::vector<core::ProvenanceRecord>> read_search_log(const Table& t, uint64_t limit) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  std::vector<core::ProvenanceRecord> newest_first;
  const std::string path = search_log_path(root, table);
  if (limit == 0) return newest_first;
  core::Result<std::unique_ptr<core::ReadableFile>> opened = fs.open_read(path);
  if (opened.is_not_found()) return newest_first;
  ASSIGN_OR_RETURN(std::unique_ptr<core::ReadableFile> file, std::move(opened));

  // Lines are taken from the end backwards. `partial` holds the chunks read
  // since the last line feed met, newest first: the end of a line whose
  // beginning has not been read yet. Each byte is scanned once and copied at
  // most twice (into its chunk, then into its joined line), so the cost
  // follows the length of the tail read, however long its lines are.
  uint64_t pos = file->size();
  std::vector<std::string> partial;
  size_t partial_bytes = 0;
  std::string joined;
  // Takes the line made of `head` and the bytes gathered in `partial`.
  auto take = [&](std::string_view head) {
    std::string_view line = head;
    if (!partial.empty()) {
      joined.clear();
      joined.reserve(head.size() + partial_bytes);
      joined.append(head);
      for (auto it = partial.rbegin(); it != partial.rend(); ++it) joined.append(*it);
      partial.clear();
      partial_bytes = 0;
      line = joined;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto record = parse_search_log_line(line)) newest_first.push_back(std::move(*record));
  };
  while (newest_first.size() < limit && pos > 0) {
    const uint64_t start = pos > kReadChunk ? pos - kReadChunk : 0;
    std::string chunk(static_cast<size_t>(pos - start), '\0');
    ASSIGN_OR_RETURN(size_t got, file->read_at(start, chunk.size(), chunk.data()));
    if (got != chunk.size()) return core::Status::io_error("search log shrank while it was read");
    pos = start;
    // Every line feed ends a line; the bytes after the log's last one form
    // its unterminated last line.
    size_t end = chunk.size();
    while (newest_first.size() < limit) {
      const size_t nl = std::string_view(chunk.data(), end).rfind('\n');
      if (nl == std::string_view::npos) break;
      take(std::string_view(chunk).substr(nl + 1, end - nl - 1));
      end = nl;
    }
    chunk.resize(end);
    partial_bytes += chunk.size();
    partial.push_back(std::move(chunk));
  }
  // The log's first line: no line feed before it.
  if (newest_first.size() < limit) take(std::string_view());
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace quivra::db
