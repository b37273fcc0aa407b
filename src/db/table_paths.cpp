/*
 * Checks a table name against the directory-name rules, and puts the table's name in front of
 * file-system errors. refusal gives a fixed reason string or null; validate_table_name turns a
 * reason into an invalid-argument status that shows the name through shown_name. with_table_named
 * leaves statuses of any kind but IoError unchanged. It also skips the prefix when the message
 * already starts with it, so calling it twice adds the prefix once.
 */
#include "db/table_paths.h"

#include "core/unicode.h"

namespace quivra::db {
namespace {

// The name for an error text: invalid UTF-8 replaced, control bytes escaped.
std::string shown_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // utf8_lossy has already replaced invalid sequences, so only C0 bytes and DEL get escaped. For
  // example, byte 0x1b gives "\x1b" (0x1b >> 4 is 1, 0x1b & 15 is 11).
  for (unsigned char c : core::utf8_lossy(name)) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The reason a name is refused, or nothing.
const char* refusal(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > 255) return "longer than 255 bytes";
  if (!core::is_valid_utf8(name)) return "not valid UTF-8";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\') return "holds a path separator";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return "holds a control character";
    }
  }
  // These names are tested before the leading-character rule, so "." and ".." are refused as
  // "reserved" and not as starting with ".".
  if (name == "." || name == ".." || name == "catalog.json" || name == "catalog.json.tmp" || name == "database.lock" ||
      name == "writer.lock") {
    return "reserved";
  }
  // front() cannot fail here, because an empty name returned at the first check.
  if (name.front() == '_' || name.front() == '.') return "starts with `_` or `.`";
  return nullptr;
}

}  // namespace

core::Status validate_table_name(std::string_view name) {
  if (const char* why = refusal(name)) {
    return core::Status::invalid_argument("invalid table name `" + shown_name(name) + "`: " + why);
  }
  return core::OkStatus();
}

core::Status with_table_named(core::Status status, std::string_view table) {
  if (!status.is_io_error()) return status;
  std::string prefix = "table ";
  prefix.append(table).append(": ");
  // Without this check, a status that has already passed through here would get "table t: table t:
  // ".
  if (status.message().starts_with(prefix)) return status;
  return std::move(status).with_prefix(prefix);
}

}  // namespace quivra::db
