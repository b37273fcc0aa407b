#include "core/json_reader.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json_scanner.h"

namespace quivra::core {
namespace {

// Objects with more members than this look up earlier keys in an ordered set
// instead of scanning the member list.
constexpr size_t kLinearKeyScan = 16;

// One array or object being read.
struct Frame {
  JsonValue container;
  JsonPosition start;
  // Objects: the key read last, whose value comes next.
  std::string key;
  JsonPosition key_end;
  // Objects with many members, refusing duplicates: the keys seen so far.
  std::set<std::string, std::less<>> keys;
};

// Builds the tree with an explicit stack of open containers, so nesting depth
// costs no machine stack.
class TreeReader {
 public:
  TreeReader(std::string_view text, const JsonReadOptions& options)
      : scanner_(text, options.recursion_limit), keep_duplicates_(options.keep_duplicate_keys) {}

  Result<JsonValue> run();

 private:
  // The scalar at the next byte (not white space, no bracket).
  Result<JsonValue> read_scalar();
  // Moves the open object to its next key, checks it against the keys seen
  // and reads the colon after it: true when a member value comes next.
  Result<bool> next_key(Frame& frame, bool first);
  // Closes the container on top of the stack (its bracket was just read).
  JsonValue close_frame();

  JsonScanner scanner_;
  bool keep_duplicates_;
  std::vector<Frame> stack_;
};

Result<JsonValue> TreeReader::read_scalar() {
  const JsonPosition start = scanner_.next_position();
  const char c = scanner_.peek();
  JsonValue value;
  if (c == 'n' || c == 't' || c == 'f') {
    bool b = false;
    RETURN_IF_ERROR(scanner_.read_literal(b));
    if (c != 'n') value = JsonValue::make_bool(b);
  } else if (c == '"') {
    std::string s;
    RETURN_IF_ERROR(scanner_.read_string(&s));
    value = JsonValue::make_string(std::move(s));
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    ASSIGN_OR_RETURN(JsonNumber n, scanner_.read_number());
    switch (n.kind) {
      case JsonNumber::Kind::U64:
        value = JsonValue::make_u64(n.u64);
        break;
      case JsonNumber::Kind::I64:
        value = JsonValue::make_i64(n.i64);
        break;
      case JsonNumber::Kind::F64:
        value = JsonValue::make_f64(n.f64);
        break;
    }
  } else {
    return JsonScanner::error_at("expected value", start);
  }
  value.set_positions(start, scanner_.last_byte_position());
  return value;
}

Result<bool> TreeReader::next_key(Frame& frame, bool first) {
  ASSIGN_OR_RETURN(bool more, scanner_.next_key(first, frame.key));
  if (!more) return false;
  frame.key_end = scanner_.key_end();
  if (!keep_duplicates_) {
    const std::vector<JsonMember>& members = frame.container.members();
    bool duplicate = false;
    if (members.size() < kLinearKeyScan) {
      duplicate = std::any_of(members.begin(), members.end(),
                              [&](const JsonMember& m) { return m.key == frame.key; });
    } else {
      if (frame.keys.empty()) {
        for (const JsonMember& m : members) frame.keys.insert(m.key);
      }
      duplicate = !frame.keys.insert(frame.key).second;
    }
    if (duplicate) return JsonScanner::error_at("duplicate field `" + frame.key + "`", frame.key_end);
  }
  RETURN_IF_ERROR(scanner_.read_colon());
  return true;
}

JsonValue TreeReader::close_frame() {
  Frame& frame = stack_.back();
  JsonValue done = std::move(frame.container);
  done.set_positions(frame.start, scanner_.last_close());
  stack_.pop_back();
  return done;
}

Result<JsonValue> TreeReader::run() {
  while (true) {
    // A value is expected next.
    RETURN_IF_ERROR(scanner_.expect_value());
    JsonValue done;
    const char c = scanner_.peek();
    if (c == '[' || c == '{') {
      Frame frame;
      frame.container = c == '[' ? JsonValue::make_array() : JsonValue::make_object();
      frame.start = scanner_.next_position();
      RETURN_IF_ERROR(scanner_.open_container());
      stack_.push_back(std::move(frame));
      bool more = false;
      if (c == '[') {
        ASSIGN_OR_RETURN(more, scanner_.next_element(true));
      } else {
        ASSIGN_OR_RETURN(more, next_key(stack_.back(), true));
      }
      if (more) continue;  // the first element or member value
      done = close_frame();
    } else {
      ASSIGN_OR_RETURN(done, read_scalar());
    }

    // `done` is complete: hand it to the enclosing containers, closing each
    // one that ends here, until one expects another value.
    while (true) {
      if (stack_.empty()) {
        RETURN_IF_ERROR(scanner_.finish());
        return done;
      }
      Frame& frame = stack_.back();
      bool more = false;
      if (frame.container.is_array()) {
        frame.container.push_back(std::move(done));
        ASSIGN_OR_RETURN(more, scanner_.next_element(false));
      } else {
        frame.container.members().push_back(JsonMember{std::move(frame.key), std::move(done), frame.key_end});
        ASSIGN_OR_RETURN(more, next_key(frame, false));
      }
      if (more) break;  // the next element or member value
      done = close_frame();
    }
  }
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options) {
  return capture_exceptions([&]() -> Result<JsonValue> { return TreeReader(text, options).run(); });
}

}  // namespace quivra::core
