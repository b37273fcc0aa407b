// JsonScanner: a pull reader over one JSON text, token by token. The tree
// reader (core/json_reader.h) is built on it, and so are decoders that read a
// known record shape straight into typed fields without building a tree (an
// answer can hold tens of millions of numbers). Syntax errors carry the
// reader's messages, "{message} at line L column C" (see json_reader.h for the
// list and json.h for positions); decoders add their own through error_at().
// Every error the scanner makes is of kind Corruption.
//
// Nesting: at most `depth_limit - 1` arrays and objects may be open at once;
// the one that would exceed it fails with "recursion limit exceeded" at its
// bracket. Skipped values are walked without recursion.
//
// Pacing: a reader of a long text may have the scanner ask a check between
// chunks of its work (set_check), so that it can stop part way, also inside
// one long string.
//
// Long strings: a reader that needs only the start of any string (to quote
// it, or to compare it with short names) may have the scanner keep only that
// (keep_string_bytes); the rest of each string is checked all the same, but
// not built.
//
// Thread-safety: one scanner per thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/status.h"

namespace quivra::core {

// Bytes of one string read between two asks of a scanner's check (up to
// the first character boundary past them, or one escape more).
inline constexpr size_t kJsonCheckStringBytes = 64 << 10;

// A number as the engine's JSON reader classifies it: an integer without
// fraction or exponent that fits is U64 (non-negative) or I64 (negative);
// everything else, "-0" included, is F64 (the correctly rounded double).
struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
};

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text, uint32_t depth_limit = 128);

  // Skips white space and returns the next byte, or '\0' at the end of the
  // text (check at_end() to tell a NUL byte apart).
  char peek();
  bool at_end() const { return pos_ == text_.size(); }

  // From now on, `check` is asked each time another `every` elements and
  // members have been begun (in arrays and objects at any depth, skipped
  // ones included), before that element or member is read, with the count
  // begun so far; an error it answers is returned, unchanged, by the
  // next_element or next_key that began it. Inside a string (a key or a
  // value, read or skipped) it is also asked each time another
  // kJsonCheckStringBytes bytes of the string's text were read, with the
  // same count, and its error is returned by that read. So between two asks
  // the scanner reads at most `every` values, each a scalar (a string of
  // about kJsonCheckStringBytes bytes at most) or the opening of a
  // container. REQUIRES: every > 0; `check` outlives the scanner's use.
  void set_check(uint64_t every, const std::function<Status(uint64_t begun)>& check);

  // From now on, read_string (and next_key) keeps at most the first `bytes`
  // bytes of each string's decoded text, which may end inside a character;
  // the rest is checked as before (escapes, control characters, UTF-8) but
  // not kept. A key longer than `bytes` then matches no name of at most
  // `bytes` - 1 bytes.
  void keep_string_bytes(size_t bytes) { keep_string_bytes_ = bytes; }

  // The position of the next byte (call after peek()); the place before it.
  JsonPosition next_position() const;

  // Opens the array or object whose bracket is the next byte.
  // REQUIRES: peek() returned '[' or '{'.
  Status open_container();

  // Moves to the next member of the open object: true with its key read (the
  // colon not yet), false when the object closed. `first` is true right after
  // open_container().
  Result<bool> next_key(bool first, std::string& key);
  // The colon after a key.
  Status read_colon();
  // next_key, then read_colon when there is a key.
  Result<bool> next_member(bool first, std::string& key);
  // Moves to the next element of the open array: true when a value comes
  // next, false when the array closed.
  Result<bool> next_element(bool first);
  // The position of the bracket that closed the last array or object.
  JsonPosition last_close() const { return last_close_; }
  // The position of the closing quotation mark of the last key read.
  JsonPosition key_end() const { return key_end_; }

  // A value is expected next: fails with "EOF while parsing a value" at the
  // end of the text.
  Status expect_value();

  // REQUIRES: peek() returned '"'. `out` may be null to validate only.
  // `out` gets the string's text, or its start (keep_string_bytes).
  Status read_string(std::string* out);
  // REQUIRES: peek() returned '-' or a digit.
  Result<JsonNumber> read_number();
  // Reads null, true or false. REQUIRES: peek() returned 'n', 't' or 'f'.
  // Sets `value` for true and false.
  Status read_literal(bool& value);

  // Skips one whole value of any kind (checked like every other value).
  Status skip_value();

  // The position of the last byte consumed (a scalar's last byte).
  JsonPosition last_byte_position() const;

  // After the top-level value: only white space may follow.
  Status finish();

  // `message` at `at`, in the reader's error form.
  static Status error_at(std::string_view message, JsonPosition at);

 private:
  // The error placed after the first `k` bytes of the text (JsonPosition).
  Status fail(std::string_view message, size_t k) const;
  JsonPosition position_of_byte(size_t i) const;
  Status read_hex_escape(uint32_t& out);
  // Counts one element or member begun; asks the check when due.
  Status count_begun() {
    if (++begun_ != next_check_) return OkStatus();
    next_check_ += check_every_;
    return (*check_)(begun_);
  }

  std::string_view text_;
  uint32_t depth_limit_;
  uint32_t depth_ = 0;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
  JsonPosition last_close_;
  JsonPosition key_end_;
  const std::function<Status(uint64_t)>* check_ = nullptr;
  uint64_t check_every_ = 0;
  uint64_t begun_ = 0;
  // Never reached while no check is set.
  uint64_t next_check_ = UINT64_MAX;
  size_t keep_string_bytes_ = SIZE_MAX;
};

}  // namespace quivra::core
