#include "storage/tombstones.h"

#include <algorithm>
#include <optional>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "storage/table_layout.h"

namespace quivra::storage {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The common case without building a JSON tree: the exact grammar of
// parse_id_list_json (numbers as JSON writes them: "0" or no leading zero).
// None on anything else; the caller then asks the JSON reader for the error.
std::optional<std::vector<uint64_t>> scan_id_list(std::string_view s) {
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && is_json_space(s[i])) ++i;
  };
  skip_space();
  if (i == s.size() || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<uint64_t> ids;
  skip_space();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return std::nullopt;
      uint64_t value = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      // A fraction or exponent makes the number a float.
      if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return std::nullopt;
      ids.push_back(value);
      skip_space();
      if (i == s.size()) return std::nullopt;
      if (s[i] == ']') {
        ++i;
        break;
      }
      if (s[i] != ',') return std::nullopt;
      ++i;
      skip_space();
    }
  }
  skip_space();
  if (i != s.size()) return std::nullopt;
  return ids;
}

}  // namespace

core::Result<std::vector<uint64_t>> parse_id_list_json(std::string_view bytes) {
  if (auto ids = scan_id_list(bytes)) return std::move(*ids);
  // Slow path, reached only by text that is refused: the reader and the
  // element decoder give the positioned message.
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_json(bytes));
  if (!value.is_array()) return core::json_invalid_type(value, "a sequence");
  std::vector<uint64_t> ids;
  ids.reserve(value.elements().size());
  for (const core::JsonValue& e : value.elements()) {
    ASSIGN_OR_RETURN(uint64_t id, core::json_unsigned(e, UINT64_MAX, "u64"));
    ids.push_back(id);
  }
  return ids;
}

std::string id_list_json(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

core::Result<TombstoneSet> read_tombstone_file(const std::string& path, core::FileSystem& fs) {
  // The table is the directory that holds the file's "indexes" directory.
  const auto named = [&](core::Status error) {
    return std::move(error).with_prefix(table_file_error_prefix_of(path, 2));
  };
  auto text = fs.read_file(path);
  if (text.is_error()) {
    // Only a file that is not there reads as no deletions; any other failure
    // (permissions, I/O) would bring deleted rows back.
    if (text.is_not_found()) return TombstoneSet();
    return named(std::move(text).status());
  }
  auto ids = parse_id_list_json(*text);
  if (ids.is_error()) return named(std::move(ids).status());
  return TombstoneSet(ids->begin(), ids->end());
}

core::Status write_tombstone_file(const std::string& path, const TombstoneSet& ids, core::FileSystem& fs) {
  const std::string dir = core::parent_dir(path);
  if (ids.empty()) {
    if (!fs.exists(path)) return core::OkStatus();
    RETURN_IF_ERROR(fs.remove_file(path));
    return fs.sync_dir(dir);
  }
  if (!fs.exists(dir)) {
    RETURN_IF_ERROR(fs.create_dir_all(dir));
    RETURN_IF_ERROR(fs.sync_dir(core::parent_dir(dir)));
  }
  const std::string text = id_list_json(std::vector<uint64_t>(ids.begin(), ids.end()));
  return core::replace_file(fs, path, text, core::with_extension(path, "bin.tmp"));
}

}  // namespace quivra::storage
