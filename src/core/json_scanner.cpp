#include "core/json_scanner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::core {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the 8 bytes at `p` go into a string as they are: ASCII, neither
// control characters nor a quotation mark or backslash.
bool plain8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  // A byte below 0x20, or equal to one of the two, sets its high bit here
  // (no byte has its own high bit set once the first test passed).
  const auto below = [&](uint64_t v, uint64_t n) { return (v - n * kOnes) & ~v & kHigh; };
  if ((w & kHigh) != 0) return false;
  return (below(w, 0x20) | below(w ^ (0x22 * kOnes), 1) | below(w ^ (0x5C * kOnes), 1)) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text, uint32_t depth_limit)
    : text_(text), depth_limit_(std::max<uint32_t>(depth_limit, 1)) {}

void JsonScanner::set_check(uint64_t every, const std::function<Status(uint64_t)>& check) {
  check_ = &check;
  check_every_ = every;
  next_check_ = begun_ + every;
}

Status JsonScanner::error_at(std::string_view message, JsonPosition at) {
  return Status::corruption(json_error_text(message, at));
}

Status JsonScanner::fail(std::string_view message, size_t k) const {
  // The scanner stands on line line_; an error may lie just past a line feed
  // that a token consumed (a raw one inside a string, one after "1.").
  JsonPosition p{line_, 0};
  size_t line_start = line_start_;
  for (size_t i = line_start_; i < k; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = k - line_start;
  return error_at(message, p);
}

JsonPosition JsonScanner::position_of_byte(size_t i) const {
  return JsonPosition{line_, i - line_start_ + 1};
}

JsonPosition JsonScanner::next_position() const { return position_of_byte(pos_); }

JsonPosition JsonScanner::last_byte_position() const { return position_of_byte(pos_ - 1); }

char JsonScanner::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return c;
    }
    ++pos_;
  }
  return '\0';
}

Status JsonScanner::expect_value() {
  peek();
  if (at_end()) return fail(kEofValue, text_.size());
  return OkStatus();
}

Status JsonScanner::open_container() {
  if (depth_ + 1 >= depth_limit_) return fail("recursion limit exceeded", pos_ + 1);
  ++depth_;
  ++pos_;
  return OkStatus();
}

Result<bool> JsonScanner::next_key(bool first, std::string& key) {
  const size_t n = text_.size();
  char c = peek();
  if (at_end()) return fail(kEofObject, n);
  if (c == '}') {
    last_close_ = position_of_byte(pos_);
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return fail("expected `,` or `}`", pos_ + 1);
    ++pos_;
    c = peek();
    if (at_end()) return fail(kEofValue, n);
    if (c == '}') return fail("trailing comma", pos_ + 1);
  }
  if (c != '"') return fail("key must be a string", pos_ + 1);
  RETURN_IF_ERROR(count_begun());
  RETURN_IF_ERROR(read_string(&key));
  key_end_ = position_of_byte(pos_ - 1);
  return true;
}

Status JsonScanner::read_colon() {
  const char c = peek();
  if (at_end()) return fail(kEofObject, text_.size());
  if (c != ':') return fail("expected `:`", pos_ + 1);
  ++pos_;
  return OkStatus();
}

Result<bool> JsonScanner::next_member(bool first, std::string& key) {
  ASSIGN_OR_RETURN(bool more, next_key(first, key));
  if (more) RETURN_IF_ERROR(read_colon());
  return more;
}

Result<bool> JsonScanner::next_element(bool first) {
  const size_t n = text_.size();
  char c = peek();
  if (at_end()) return fail(kEofList, n);
  if (c == ']') {
    last_close_ = position_of_byte(pos_);
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return fail("expected `,` or `]`", pos_ + 1);
    ++pos_;
    c = peek();
    if (at_end()) return fail(kEofValue, n);
    if (c == ']') return fail("trailing comma", pos_ + 1);
  }
  RETURN_IF_ERROR(count_begun());
  return true;
}

Status JsonScanner::read_literal(bool& value) {
  const char first = text_[pos_];
  const std::string_view word = first == 'n' ? "null" : first == 't' ? "true" : "false";
  ++pos_;
  for (char expected : word.substr(1)) {
    if (pos_ == text_.size()) return fail(kEofValue, text_.size());
    if (text_[pos_++] != expected) return fail("expected ident", pos_);
  }
  value = first == 't';
  return OkStatus();
}

Result<JsonNumber> JsonScanner::read_number() {
  const size_t begin = pos_;
  const size_t n = text_.size();
  size_t i = pos_;
  const bool negative = text_[i] == '-';
  if (negative) ++i;
  if (i == n) return fail(kEofValue, n);
  const size_t digits_begin = i;
  const char first = text_[i++];
  if (first == '0') {
    if (i < n && is_digit(text_[i])) return fail("invalid number", i + 1);
  } else if (first >= '1' && first <= '9') {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return fail("invalid number", i);
  }
  const size_t digits_end = i;
  bool is_float = false;
  if (i < n && text_[i] == '.') {
    is_float = true;
    const size_t fraction_begin = ++i;
    while (i < n && is_digit(text_[i])) ++i;
    if (i == fraction_begin) return i < n ? fail("invalid number", i + 1) : fail(kEofValue, n);
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    is_float = true;
    ++i;
    bool positive_exponent = true;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) positive_exponent = text_[i++] == '+';
    if (i == n) return fail(kEofValue, n);
    if (!is_digit(text_[i])) return fail("invalid number", i + 1);
    // An exponent beyond the 32-bit range fails, like the engine's reader,
    // at the digit that leaves it when the magnitude overflows.
    const bool nonzero = text_.substr(digits_begin, i - digits_begin).find_first_of("123456789") !=
                         std::string_view::npos;
    int64_t exponent = 0;
    while (i < n && is_digit(text_[i])) {
      exponent = std::min<int64_t>(exponent * 10 + (text_[i++] - '0'), int64_t{INT32_MAX} + 1);
      if (exponent > INT32_MAX && nonzero && positive_exponent) return fail("number out of range", i);
    }
  }
  pos_ = i;
  JsonNumber out;
  if (!is_float) {
    if (auto magnitude = parse_u64(text_.substr(digits_begin, digits_end - digits_begin))) {
      if (!negative) {
        out.u64 = *magnitude;
        return out;
      }
      // -0 is the float negative zero; negative integers down to -2^63 are i64.
      if (*magnitude != 0 && *magnitude <= (uint64_t{1} << 63)) {
        out.kind = JsonNumber::Kind::I64;
        out.i64 = static_cast<int64_t>(~*magnitude + 1);
        return out;
      }
    }
  }
  const std::optional<double> value = parse_f64(text_.substr(begin, i - begin));
  if (!value.has_value()) return fail("invalid number", i);  // unreachable: the grammar was checked
  if (std::isinf(*value)) return fail("number out of range", i);
  out.kind = JsonNumber::Kind::F64;
  out.f64 = *value;
  return out;
}

Status JsonScanner::read_hex_escape(uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(kEofString, text_.size());
  }
  uint32_t v = 0;
  bool valid = true;
  for (int j = 0; j < 4; ++j) {
    const int h = hex_value(text_[pos_ + j]);
    if (h < 0) valid = false;
    v = (v << 4) | static_cast<uint32_t>(h & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail("invalid escape", pos_);
  out = v;
  return OkStatus();
}

Status JsonScanner::read_string(std::string* out) {
  const size_t n = text_.size();
  if (out != nullptr) out->clear();
  // Appends what is kept of `bytes`.
  const auto keep = [&](std::string_view bytes) {
    if (out != nullptr && out->size() < keep_string_bytes_) {
      out->append(bytes.substr(0, keep_string_bytes_ - out->size()));
    }
  };
  // Raw bytes are validated a character at a time: an escape never completes
  // a raw multi-byte sequence (its first output byte is never a continuation
  // byte), and no well-formed sequence holds a byte that ends a run, so this
  // equals validating the decoded text as a whole.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  bool valid = true;
  ++pos_;
  // The check is asked after each raw run cut at its bound, and after
  // kJsonCheckStringBytes bytes of escapes and short runs.
  size_t next_check = pos_ + kJsonCheckStringBytes;
  bool cut = false;
  while (true) {
    if (check_ != nullptr && (cut || pos_ >= next_check)) {
      RETURN_IF_ERROR((*check_)(begun_));
      next_check = pos_ + kJsonCheckStringBytes;
    }
    // A run of raw bytes, ended by the end of the string, an escape, a
    // control character, or the first character boundary at or past its
    // bound.
    const size_t run_begin = pos_;
    const size_t run_limit = std::min(n, run_begin + kJsonCheckStringBytes);
    while (pos_ < run_limit) {
      if (pos_ + 8 <= n && plain8(text_.data() + pos_)) {
        pos_ += 8;
        continue;
      }
      const unsigned char b = bytes[pos_];
      if (b < 0x80) {
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
        continue;
      }
      const uint32_t len = utf8_sequence_length(bytes + pos_, n - pos_);
      // An ill-formed byte fails the string at its end, where the reader
      // reports it.
      valid &= len != 0;
      pos_ += std::max<uint32_t>(len, 1);
    }
    keep(text_.substr(run_begin, pos_ - run_begin));
    cut = pos_ >= run_limit && pos_ < n;
    if (cut) continue;
    if (pos_ == n) return fail(kEofString, n);
    const char c = text_[pos_++];
    if (c == '"') {
      if (!valid) return fail("invalid unicode code point", pos_);
      return OkStatus();
    }
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (pos_ == n) return fail(kEofString, n);
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        RETURN_IF_ERROR(read_hex_escape(unit));
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A leading surrogate must be followed by the escape of a trailing one.
          for (char expected : {'\\', 'u'}) {
            if (pos_ == n) return fail(kEofString, n);
            if (text_[pos_++] != expected) return fail("unexpected end of hex escape", pos_);
          }
          uint32_t trailing = 0;
          RETURN_IF_ERROR(read_hex_escape(trailing));
          if (trailing < 0xDC00 || trailing > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
        }
        if (out != nullptr && out->size() < keep_string_bytes_) {
          append_utf8(*out, static_cast<char32_t>(unit));
          if (out->size() > keep_string_bytes_) out->resize(keep_string_bytes_);
        }
        continue;
      }
      default:
        return fail("invalid escape", pos_);
    }
    keep(std::string_view(&plain, 1));
  }
}

Status JsonScanner::skip_value() {
  // Walks the value with a depth counter in place of recursion: inside a
  // container every step reads one element or member value.
  const uint32_t base = depth_;
  // For each open container: true for an object. Bounded by the depth limit.
  std::string kinds;
  bool first = false;
  while (true) {
    RETURN_IF_ERROR(expect_value());
    const char c = peek();
    if (c == '[' || c == '{') {
      RETURN_IF_ERROR(open_container());
      kinds.push_back(c == '{' ? 'o' : 'a');
      first = true;
    } else if (c == '"') {
      RETURN_IF_ERROR(read_string(nullptr));
    } else if (c == '-' || is_digit(c)) {
      RETURN_IF_ERROR(read_number().status());
    } else if (c == 'n' || c == 't' || c == 'f') {
      bool ignored = false;
      RETURN_IF_ERROR(read_literal(ignored));
    } else {
      return fail("expected value", pos_ + 1);
    }
    // Close every container that ends here; stop where another value follows.
    while (true) {
      if (depth_ == base) return OkStatus();
      bool more = false;
      if (kinds.back() == 'o') {
        std::string key;
        ASSIGN_OR_RETURN(more, next_member(first, key));
      } else {
        ASSIGN_OR_RETURN(more, next_element(first));
      }
      first = false;
      if (more) break;
      kinds.pop_back();
    }
  }
}

Status JsonScanner::finish() {
  peek();
  if (!at_end()) return fail("trailing characters", pos_ + 1);
  return OkStatus();
}

}  // namespace quivra::core
