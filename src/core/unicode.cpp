#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/unicode_internal.h"

namespace quivra::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// True when the 8 bytes at `p` are all ASCII.
bool ascii8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1, true};

  // Well-formed sequences (Unicode Table 3-7): the lead byte fixes the length
  // and the allowed range of the second byte; later bytes are 80..BF.
  uint32_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // 80..C1, F5..FF never start a sequence
  }

  // The maximal subpart is the longest prefix of a well-formed sequence.
  uint32_t len = 1;
  for (; len < need; ++len) {
    if (pos + len >= n) return {kReplacement, len, false};
    const unsigned char b = s[pos + len];
    if (len == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {kReplacement, len, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    if (pos + 8 <= n && ascii8(text.data() + pos)) {
      pos += 8;
      continue;
    }
    const uint32_t len = utf8_sequence_length(s + pos, n - pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string escape_for_line(std::string_view text, char quote) {
  const auto plain = [quote](unsigned char b) { return b >= 0x20 && b < 0x7F && b != '\\' && b != quote; };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (plain(b)) {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(text, pos);
    pos += c.len;
    if (quote != '\0' && c.cp == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
      continue;
    }
    switch (c.cp) {
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c.valid && is_unprintable(c.cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      append_utf8(out, c.cp);  // U+FFFD for an ill-formed sequence
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t pos = 0;
  size_t run = 0;  // start of the pending run of well-formed bytes
  while (pos < n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Utf8Char c = decode_utf8(text, pos);
    if (c.valid) {
      pos += c.len;
      continue;
    }
    out.append(text.data() + run, pos - run);
    out.append("\xEF\xBF\xBD");
    pos += c.len;
    run = pos;
  }
  out.append(text.data() + run, n - run);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  char buf[4];
  size_t len;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  out.append(buf, len);
}

bool is_unprintable(char32_t cp) {
  if (cp > 0x10FFFF) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the White_Space character that starts at `pos`, or 0.
size_t white_space_at(std::string_view text, size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return is_ascii_white_space(b) ? 1 : 0;
  // Non-ASCII white space starts with C2, E1, E2 or E3.
  if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
  Utf8Char c = decode_utf8(text, pos);
  return (c.valid && is_white_space(c.cp)) ? c.len : 0;
}

// Length of the White_Space character that ends at `end` (exclusive) and
// starts no earlier than `begin`, or 0. A byte that is not a continuation
// byte always starts a new unit when decoding forwards, so decoding from such
// a byte here agrees with a forward scan.
size_t white_space_before(std::string_view text, size_t begin, size_t end) {
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  // Non-ASCII white space is two or three bytes long.
  for (size_t k = 2; k <= 3; ++k) {
    if (end - begin < k) return 0;
    const size_t start = end - k;
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const size_t len = white_space_at(text, start);
    return len == k ? k : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  while (end > begin) {
    const size_t len = white_space_before(text, begin, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  const size_t n = text.size();
  size_t pos = 0;
  size_t word = 0;
  bool in_word = false;
  while (pos < n) {
    const auto b = static_cast<unsigned char>(text[pos]);
    size_t unit;
    size_t space;
    if (b < 0x80) {
      unit = 1;
      space = is_ascii_white_space(b) ? 1 : 0;
    } else {
      space = white_space_at(text, pos);
      // Step by decode units so that a white-space character is never
      // recognised inside an ill-formed sequence.
      unit = space != 0 ? space : decode_utf8(text, pos).len;
    }
    if (space != 0) {
      if (in_word) out.push_back(text.substr(word, pos - word));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word = pos;
    }
    pos += unit;
  }
  if (in_word) out.push_back(text.substr(word, n - word));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace detail {
namespace {

bool is_ascii(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (!ascii8(text.data() + i)) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Case-maps one piece of well-formed UTF-8 (at most kCaseChunkBytes long, so
// every ICU length fits in int32_t) and appends the result to `out`.
void case_map_piece(std::string_view piece, bool upper, std::u16string& src, std::u16string& dst,
                    std::string& out) {
  if (piece.empty()) return;
  UErrorCode err = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes.
  src.resize(piece.size());
  int32_t src_len = 0;
  u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &src_len, piece.data(),
                static_cast<int32_t>(piece.size()), &err);
  if (U_FAILURE(err)) {
    out.append(piece);  // cannot happen for well-formed input
    return;
  }

  // Full case mapping grows a text by at most a factor of three; start with
  // some slack and retry with the exact size ICU reports.
  auto map = [&](int32_t capacity) {
    dst.resize(static_cast<size_t>(capacity));
    err = U_ZERO_ERROR;
    return upper ? u_strToUpper(dst.data(), capacity, src.data(), src_len, "", &err)
                 : u_strToLower(dst.data(), capacity, src.data(), src_len, "", &err);
  };
  int32_t dst_len = map(src_len + src_len / 4 + 16);
  if (err == U_BUFFER_OVERFLOW_ERROR) dst_len = map(dst_len);
  if (U_FAILURE(err)) {
    out.append(piece);
    return;
  }

  // Each UTF-16 unit becomes at most three UTF-8 bytes.
  const size_t base = out.size();
  out.resize(base + static_cast<size_t>(dst_len) * 3);
  int32_t utf8_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data() + base, static_cast<int32_t>(out.size() - base), &utf8_len, dst.data(),
              dst_len, &err);
  if (U_FAILURE(err)) {
    out.resize(base);
    out.append(piece);
    return;
  }
  out.resize(base + static_cast<size_t>(utf8_len));
}

// A piece boundary right after an ASCII byte that is neither a letter nor
// case-ignorable (white space, digits, most punctuation) cannot change the
// final-sigma context of either side.
bool is_context_break(unsigned char b) {
  if (b >= 0x80) return false;
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return false;
  return b != '\'' && b != '.' && b != ':' && b != '^' && b != '`';
}

}  // namespace

std::string case_map_full(std::string_view text, bool upper, size_t chunk_bytes) {
  if (is_ascii(text)) return upper ? ascii_upper(text) : ascii_lower(text);
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  if (chunk_bytes < 4) chunk_bytes = 4;
  if (chunk_bytes > kCaseChunkBytes) chunk_bytes = kCaseChunkBytes;

  std::string out;
  out.reserve(text.size());
  std::u16string src;
  std::u16string dst;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.size();
    if (end - pos > chunk_bytes) {
      // Prefer a context break in the second half of the piece, else any
      // character boundary.
      const size_t limit = pos + chunk_bytes;
      end = limit;
      while (end > pos + chunk_bytes / 2 && !is_context_break(static_cast<unsigned char>(text[end - 1]))) {
        --end;
      }
      if (end <= pos + chunk_bytes / 2) {
        end = limit;
        while (end > pos + 1 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
      }
    }
    case_map_piece(text.substr(pos, end - pos), upper, src, dst, out);
    pos = end;
  }
  return out;
}

}  // namespace detail

std::string to_lower_full(std::string_view text) {
  return detail::case_map_full(text, false, detail::kCaseChunkBytes);
}

std::string to_upper_full(std::string_view text) {
  return detail::case_map_full(text, true, detail::kCaseChunkBytes);
}

}  // namespace quivra::core
