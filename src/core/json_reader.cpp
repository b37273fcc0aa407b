#include "core/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::core {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Errors are reported at a byte count k: the position after the first k bytes
// of the text (JsonPosition). An offending byte at index i is reported at
// k = i + 1, the end of the text at k = size.
class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : text_(text), options_(options), limit_(std::max<uint32_t>(options.recursion_limit, 1)) {}

  Result<JsonValue> run();

 private:
  Status fail(std::string_view message, size_t k) const {
    return Status::error(json_error_text(message, position_after(k)));
  }
  JsonPosition position_after(size_t k) const {
    JsonPosition p;
    size_t line_start = 0;
    for (size_t i = 0; i < k; ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = k - line_start;
    return p;
  }
  // REQUIRES: byte i lies on the line the reader is at (tokens hold no line
  // feed; only white space between them does).
  JsonPosition position_of_byte(size_t i) const { return JsonPosition{line_, i - line_start_ + 1}; }

  // Skips JSON white space; true when a byte remains.
  bool skip_white_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return true;
      }
      ++pos_;
    }
    return false;
  }

  // The scalar starting at pos_ (a byte that is not white space and opens no
  // array or object).
  Result<JsonValue> read_scalar();
  Status read_literal(std::string_view rest);
  Result<JsonValue> read_number();
  // REQUIRES: text_[pos_] is the opening quotation mark. Leaves pos_ after the
  // closing one.
  Status read_string(std::string& out);
  Status read_hex_escape(uint32_t& out);

  // Reads an object key at pos_ (which must hold '"'), checks it against the
  // keys seen and reads the colon after it.
  Status read_key(Frame& frame);
  Status open_container(char bracket);

  std::string_view text_;
  const JsonReadOptions& options_;
  uint32_t limit_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
  std::vector<Frame> stack_;
};

Status Reader::read_literal(std::string_view rest) {
  ++pos_;  // the first letter, already matched
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail(kEofValue, text_.size());
    char c = text_[pos_++];
    if (c != expected) return fail("expected ident", pos_);
  }
  return OkStatus();
}

Result<JsonValue> Reader::read_number() {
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
  bool nonzero_significand = first != '0';
  bool is_float = false;
  if (i < n && text_[i] == '.') {
    is_float = true;
    ++i;
    const size_t fraction_begin = i;
    while (i < n && is_digit(text_[i])) {
      if (text_[i] != '0') nonzero_significand = true;
      ++i;
    }
    if (i == fraction_begin) {
      if (i < n) return fail("invalid number", i + 1);
      return fail(kEofValue, n);
    }
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    is_float = true;
    ++i;
    bool positive_exponent = true;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) {
      positive_exponent = text_[i] == '+';
      ++i;
    }
    if (i == n) return fail(kEofValue, n);
    const char c = text_[i++];
    if (!is_digit(c)) return fail("invalid number", i);
    // Exponents beyond the 32-bit range: a non-zero significand with a
    // positive exponent is out of range at the digit that leaves the range;
    // anything else reads as zero.
    int64_t exponent = c - '0';
    bool huge_exponent = false;
    while (i < n && is_digit(text_[i])) {
      const int digit = text_[i++] - '0';
      if (!huge_exponent) {
        exponent = exponent * 10 + digit;
        if (exponent > INT32_MAX) {
          if (nonzero_significand && positive_exponent) return fail("number out of range", i);
          huge_exponent = true;
        }
      }
    }
    if (huge_exponent) {
      pos_ = i;
      return JsonValue::make_f64(negative ? -0.0 : 0.0);
    }
  }
  pos_ = i;
  const std::string_view number = text_.substr(begin, i - begin);
  if (!is_float) {
    if (std::optional<uint64_t> magnitude = parse_u64(text_.substr(digits_begin, digits_end - digits_begin))) {
      if (!negative) return JsonValue::make_u64(*magnitude);
      // -0 is the float negative zero; negative integers down to -2^63 are i64.
      if (*magnitude != 0 && *magnitude <= (uint64_t{1} << 63)) {
        return JsonValue::make_i64(static_cast<int64_t>(~*magnitude + 1));
      }
    }
  }
  std::optional<double> value = parse_f64(number);
  if (!value.has_value()) return fail("invalid number", i);  // unreachable: the grammar was checked
  if (std::isinf(*value)) return fail("number out of range", i);
  return JsonValue::make_f64(*value);
}

Status Reader::read_hex_escape(uint32_t& out) {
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

Status Reader::read_string(std::string& out) {
  const size_t n = text_.size();
  out.clear();
  bool non_ascii = false;
  ++pos_;
  while (true) {
    const size_t run_begin = pos_;
    while (pos_ < n) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      non_ascii |= b >= 0x80;
      ++pos_;
    }
    out.append(text_.substr(run_begin, pos_ - run_begin));
    if (pos_ == n) return fail(kEofString, n);
    const char c = text_[pos_++];
    if (c == '"') {
      // Raw bytes are checked as a whole; escapes always produce valid UTF-8.
      if (non_ascii && !is_valid_utf8(out)) return fail("invalid unicode code point", pos_);
      return OkStatus();
    }
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (pos_ == n) return fail(kEofString, n);
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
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
          if (trailing < 0xDC00 || trailing > 0xDFFF) {
            return fail("lone leading surrogate in hex escape", pos_);
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        return fail("invalid escape", pos_);
    }
  }
}

Result<JsonValue> Reader::read_scalar() {
  const size_t begin = pos_;
  const JsonPosition start = position_of_byte(begin);
  JsonValue value;
  switch (text_[pos_]) {
    case 'n':
      RETURN_IF_ERROR(read_literal("ull"));
      break;
    case 't':
      RETURN_IF_ERROR(read_literal("rue"));
      value = JsonValue::make_bool(true);
      break;
    case 'f':
      RETURN_IF_ERROR(read_literal("alse"));
      value = JsonValue::make_bool(false);
      break;
    case '"': {
      std::string s;
      RETURN_IF_ERROR(read_string(s));
      value = JsonValue::make_string(std::move(s));
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      ASSIGN_OR_RETURN(value, read_number());
      break;
    }
    default:
      return fail("expected value", pos_ + 1);
  }
  value.set_positions(start, position_of_byte(pos_ - 1));
  return value;
}

Status Reader::open_container(char bracket) {
  if (stack_.size() + 1 >= limit_) return fail("recursion limit exceeded", pos_ + 1);
  Frame frame;
  frame.container = bracket == '[' ? JsonValue::make_array() : JsonValue::make_object();
  frame.start = position_of_byte(pos_);
  stack_.push_back(std::move(frame));
  ++pos_;
  return OkStatus();
}

Status Reader::read_key(Frame& frame) {
  RETURN_IF_ERROR(read_string(frame.key));
  frame.key_end = position_of_byte(pos_ - 1);
  if (!options_.keep_duplicate_keys) {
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
    if (duplicate) return fail("duplicate field `" + frame.key + "`", pos_);
  }
  if (!skip_white_space()) return fail(kEofObject, text_.size());
  if (text_[pos_] != ':') return fail("expected `:`", pos_ + 1);
  ++pos_;
  return OkStatus();
}

Result<JsonValue> Reader::run() {
  const size_t n = text_.size();
  while (true) {
    // A value is expected at pos_ (after white space).
    if (!skip_white_space()) return fail(kEofValue, n);
    JsonValue done;
    const char c = text_[pos_];
    if (c == '[' || c == '{') {
      RETURN_IF_ERROR(open_container(c));
      if (!skip_white_space()) return fail(c == '[' ? kEofList : kEofObject, n);
      const char next = text_[pos_];
      if (next == (c == '[' ? ']' : '}')) {
        Frame& frame = stack_.back();
        done = std::move(frame.container);
        done.set_positions(frame.start, position_of_byte(pos_));
        stack_.pop_back();
        ++pos_;
      } else if (c == '[') {
        continue;  // the first element
      } else if (next == '"') {
        RETURN_IF_ERROR(read_key(stack_.back()));
        continue;  // the first member's value
      } else {
        return fail("key must be a string", pos_ + 1);
      }
    } else {
      ASSIGN_OR_RETURN(done, read_scalar());
    }

    // `done` is complete: hand it to the enclosing containers, closing each
    // one that ends here, until one expects another value.
    while (true) {
      if (stack_.empty()) {
        if (skip_white_space()) return fail("trailing characters", pos_ + 1);
        return done;
      }
      Frame& frame = stack_.back();
      const bool is_array = frame.container.is_array();
      if (is_array) {
        frame.container.push_back(std::move(done));
      } else {
        frame.container.members().push_back(JsonMember{std::move(frame.key), std::move(done), frame.key_end});
      }
      if (!skip_white_space()) return fail(is_array ? kEofList : kEofObject, n);
      const char close = is_array ? ']' : '}';
      const char next = text_[pos_];
      if (next == close) {
        done = std::move(frame.container);
        done.set_positions(frame.start, position_of_byte(pos_));
        stack_.pop_back();
        ++pos_;
        continue;
      }
      if (next != ',') return fail(is_array ? "expected `,` or `]`" : "expected `,` or `}`", pos_ + 1);
      ++pos_;
      if (!skip_white_space()) return fail(kEofValue, n);
      const char after = text_[pos_];
      if (after == close) return fail("trailing comma", pos_ + 1);
      if (!is_array) {
        if (after != '"') return fail("key must be a string", pos_ + 1);
        RETURN_IF_ERROR(read_key(frame));
      }
      break;  // the next element or member value
    }
  }
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options) {
  return capture_exceptions([&]() -> Result<JsonValue> { return Reader(text, options).run(); });
}

}  // namespace quivra::core
