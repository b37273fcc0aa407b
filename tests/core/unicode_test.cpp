#include "core/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/unicode_internal.h"

namespace quivra::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Reference lossy conversion: ICU's UTF-8 to UTF-16 conversion with U+FFFD
// substitution, back to UTF-8. `valid` reports whether ICU's strict
// conversion accepts the text.
std::string icu_lossy(std::string_view text, bool* valid) {
  std::u16string wide(text.size() + 1, u'\0');
  int32_t len = 0;
  int32_t subs = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, &subs, &err);
  EXPECT_TRUE(U_SUCCESS(err));
  *valid = subs == 0;
  std::string out(static_cast<size_t>(len) * 3 + 1, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, wide.data(), len, &err);
  EXPECT_TRUE(U_SUCCESS(err));
  out.resize(static_cast<size_t>(out_len));
  return out;
}

TEST(Unicode, DecodeUtf8) {
  struct Case {
    std::string bytes;
    size_t pos;
    char32_t cp;
    uint32_t len;
    bool valid;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1, true},
      {std::string("\0", 1), 0, 0, 1, true},
      {"\x7F", 0, 0x7F, 1, true},
      {"\xC2\x80", 0, 0x80, 2, true},
      {"\xC3\xA9", 0, 0xE9, 2, true},
      {"\xDF\xBF", 0, 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0, 0x800, 3, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0, 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"a\xC3\xA9", 1, 0xE9, 2, true},
      // Ill-formed: the length is the maximal subpart.
      {"\x80", 0, 0xFFFD, 1, false},
      {"\xBF", 0, 0xFFFD, 1, false},
      {"\xC3\xA9", 1, 0xFFFD, 1, false},  // a continuation byte on its own
      {"\xC0\x80", 0, 0xFFFD, 1, false},  // C0, C1 never start a sequence
      {"\xC1\xBF", 0, 0xFFFD, 1, false},
      {"\xC3", 0, 0xFFFD, 1, false},
      {"\xC3" "a", 0, 0xFFFD, 1, false},
      {"\xE0\x80", 0, 0xFFFD, 1, false},  // overlong
      {"\xE0\x9F\xBF", 0, 0xFFFD, 1, false},
      {"\xE0\xA0", 0, 0xFFFD, 2, false},  // truncated
      {"\xE2\x82" "a", 0, 0xFFFD, 2, false},
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},  // surrogate
      {"\xED\xBF\xBF", 0, 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},  // overlong
      {"\xF0\x9F\x98", 0, 0xFFFD, 3, false},      // truncated
      {"\xF0\x9F\x98" "a", 0, 0xFFFD, 3, false},
      {"\xF0\x9F\xC3\xA9", 0, 0xFFFD, 2, false},
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"\xFF", 0, 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Utf8Char got = decode_utf8(c.bytes, c.pos);
    EXPECT_EQ(got.cp, c.cp);
    EXPECT_EQ(got.len, c.len);
    EXPECT_EQ(got.valid, c.valid);
    if (c.pos == 0) {
      EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.len == c.bytes.size());
    }
  }
}

TEST(Unicode, AppendUtf8RoundTripsEveryScalarValue) {
  std::string buf;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    buf.clear();
    append_utf8(buf, cp);
    Utf8Char got = decode_utf8(buf, 0);
    ASSERT_TRUE(got.valid) << static_cast<uint32_t>(cp);
    ASSERT_EQ(got.cp, cp);
    ASSERT_EQ(got.len, buf.size());
    ASSERT_EQ(buf.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    buf.clear();
    append_utf8(buf, bad);
    EXPECT_EQ(buf, kFffd);
  }
}

TEST(Unicode, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"\xE0\x80", kFffd + kFffd},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98!", kFffd + "!"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},
      // The example of the Unicode standard for U+FFFD substitution.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Unicode, ExcerptCutsBackToAWholeCharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"abc", 0, "..."},
      // A character whose bytes cross the limit is left out whole.
      {"ab\xC3\xA9", 3, "ab..."},
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9..."},
      {"a\xF0\x9F\x98\x80" "b", 4, "a..."},
      {"\xF0\x9F\x98\x80" "b", 3, "..."},
      // Stray continuation bytes at the start cut back to nothing.
      {"\x80\x80\x80x", 2, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " " + std::to_string(c.max));
    EXPECT_EQ(utf8_excerpt(c.in, c.max), c.out);
  }
}

// A quoted text is one printable line: nothing in it can end the line or
// start a forged one, and plain text passes unchanged.
TEST(Unicode, EscapeForLineLeavesNoLineBreakOrControl) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"disk on fire: \"seg 2\" (os error 5)", "disk on fire: \"seg 2\" (os error 5)"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\nquivra: forged\r\n", "a\\nquivra: forged\\r\\n"},
      {std::string("cut\0here", 8), "cut\\0here"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"bell\x07 esc\x1B[31m del\x7F", "bell\\u{7} esc\\u{1b}[31m del\\u{7f}"},
      // NEL, the line and paragraph separators and a right-to-left override.
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAE", "\\u{85}|\\u{2028}|\\u{2029}|\\u{202e}"},
      {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string got = escape_for_line(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(is_valid_utf8(got));
    EXPECT_LE(got.size(), 6 * c.in.size());
  }
  // A quotation mark is escaped only when asked for.
  EXPECT_EQ(escape_for_line("say \"hi\"\n", '"'), "say \\\"hi\\\"\\n");
  EXPECT_EQ(escape_for_line("say \"hi\"", '\0'), "say \"hi\"");
  // Every byte value, alone and between letters: no control byte survives.
  for (int b = 0; b < 256; ++b) {
    const std::string got = escape_for_line("x" + std::string(1, static_cast<char>(b)) + "y");
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F;
    })) << b;
  }
}

// Random byte strings rich in boundary bytes agree with ICU's conversion on
// validity and on the replaced text.
TEST(Unicode, LossyAndValidityMatchIcu) {
  const unsigned char special[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                   0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::mt19937 rng(12345);
  int valid_seen = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    const int parts = static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) {
      switch (rng() % 3) {
        case 0:
          s.push_back(static_cast<char>(special[rng() % sizeof(special)]));
          break;
        case 1:
          s.push_back(static_cast<char>(rng() % 256));
          break;
        default:
          append_utf8(s, static_cast<char32_t>(rng() % 0x110000));
          break;
      }
    }
    bool icu_valid = false;
    const std::string expected = icu_lossy(s, &icu_valid);
    SCOPED_TRACE(testing::PrintToString(s));
    ASSERT_EQ(is_valid_utf8(s), icu_valid);
    ASSERT_EQ(utf8_lossy(s), expected);
    valid_seen += icu_valid ? 1 : 0;
  }
  EXPECT_GT(valid_seen, 1000);  // both kinds of input were exercised
}

TEST(Unicode, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t expected[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                               0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                               0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> got;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool ws = is_white_space(cp);
    ASSERT_EQ(ws, u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0)
        << static_cast<uint32_t>(cp);
    if (ws) got.push_back(cp);
  }
  EXPECT_EQ(got, std::vector<char32_t>(std::begin(expected), std::end(expected)));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space
  EXPECT_FALSE(is_white_space(0x180E));  // Mongolian vowel separator
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0xFFFFFFFF));
}

TEST(Unicode, UnprintableCategories) {
  const struct {
    char32_t cp;
    bool unprintable;
  } cases[] = {
      {0x00, true},      {0x1F, true},     {0x7F, true},     {0x9F, true},  // Cc
      {0xAD, true},      {0x200B, true},   {0x200E, true},   {0xFEFF, true},  // Cf
      {0x2028, true},    {0x2029, true},                                      // Zl, Zp
      {0xE000, true},    {0xF8FF, true},   {0x10FFFD, true},                  // Co
      {0x0378, true},    {0xFFFF, true},   {0x10FFFF, true},                  // Cn
      {0x20, false},     {0xA0, false},    {0x3000, false},                   // Zs prints
      {'a', false},      {0xE9, false},    {0x4E2D, false},  {0x1F600, false},
      {0x300, false},    {0xFFFD, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unprintable(c.cp), c.unprintable) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"x", "x"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},                      // NBSP
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},              // ideographic space
      {"\xC2\x85x\xC2\x85", "x"},                      // NEL
      {"\xE2\x80\x83 \xE1\x9A\x80\xE2\x80\xA9", ""},   // em space, ogham mark, U+2029
      {"x\xE2\x80\xAF", "x"},                          // narrow NBSP
      {"\xE2\x81\x9F" "a", "a"},                       // medium math space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZWSP is not
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},                // nor U+180E
      // Invalid bytes are not white space, wherever they stand.
      {"\x80 x \x80", "\x80 x \x80"},
      {" \xC2 ", "\xC2"},
      {" \xA0", "\xA0"},
      {"\xC2\xA0\xE2", "\xE2"},
      {"\xE2\xC2\xA0", "\xE2"},
      {"\xF0\x80\x80 ", "\xF0\x80\x80"},
      {"x\xE3\x80", "x\xE3\x80"},  // truncated ideographic space
      {"\x80\x80", "\x80\x80"},    // the continuation bytes of "\xE3\x80\x80"
      {"\xE2\x80\xA8\xC2\xA0 y z\xC2\x85\xE3\x80\x80", "y z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string_view got = trim_white_space(c.in);
    EXPECT_EQ(got, c.out);
    if (!got.empty()) {
      // A view into the argument.
      EXPECT_GE(got.data(), c.in.data());
      EXPECT_LE(got.data() + got.size(), c.in.data() + c.in.size());
    }
  }
}

TEST(Unicode, SplitWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"a b", {"a", "b"}},
      {"  lead and  trail  ", {"lead", "and", "trail"}},
      {" a\xC2\xA0\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85", {"a", "b", "c"}},
      {"\xE2\x80\xA8x\xE2\x80\x89y", {"x", "y"}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"a\x80 b\xC2", {"a\x80", "b\xC2"}},
      {"\xF0\xC2\xA0" "z", {"\xF0", "z"}},
      {"\xE3\xE3\x80\x80y", {"\xE3", "y"}},
      {"\xE2\x80\x8B", {"\xE2\x80\x8B"}},
      // A truncated sequence stays with its word.
      {"\xE3\x80 \x80", {"\xE3\x80", "\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::vector<std::string_view> got = split_white_space(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.out);
    for (std::string_view piece : got) {
      EXPECT_EQ(trim_white_space(piece), piece);
    }
  }
}

TEST(Unicode, AsciiCase) {
  const std::string mixed = "Hello, World! \xC3\x89t\xC3\xA9 ZZ az @[`{";
  EXPECT_EQ(ascii_lower(mixed), "hello, world! \xC3\x89t\xC3\xA9 zz az @[`{");
  EXPECT_EQ(ascii_upper(mixed), "HELLO, WORLD! \xC3\x89T\xC3\xA9 ZZ AZ @[`{");
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_EQ(ascii_upper("\xFF"), "\xFF");
}

TEST(Unicode, FullCaseMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"ABC xyz 123", "abc xyz 123", "ABC XYZ 123"},
      {"i", "i", "I"},  // language-neutral: no dotted capital I
      {"\xC3\x9F", "\xC3\x9F", "SS"},                          // ß
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                   // İ lower is i + U+0307
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82",  // ΣΑΣ, final sigma
       "\xCE\xA3\xCE\x91\xCE\xA3"},
      {"\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1",  // ΑΣ ΣΑ
       "\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"},
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3"},                    // a lone Σ is not final
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                  // ﬁ ligature
      {"\xC5\x89", "\xC5\x89", "\xCA\xBCN"},                   // ŉ
      {"\xCE\x90", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},    // ΐ to three code points
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                    // titlecase Dž
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, 4 bytes
      // Ill-formed input is converted lossily first.
      {"\xFF", kFffd, kFffd},
      {"A\xE0\x80Z", "a" + kFffd + kFffd + "z", "A" + kFffd + kFffd + "Z"},
      {"a\x80\xC3\xA9", "a" + kFffd + "\xC3\xA9", "A" + kFffd + "\xC3\x89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_lower_full(c.in), c.lower);
    EXPECT_EQ(to_upper_full(c.in), c.upper);
  }

  // Growth beyond the first output buffer: each ΐ becomes three UTF-16 units.
  EXPECT_EQ(to_upper_full(repeat("\xCE\x90", 300)), repeat("\xCE\x99\xCC\x88\xCC\x81", 300));
  EXPECT_EQ(to_upper_full(repeat("\xC3\x9F", 300)), repeat("SS", 300));
}

TEST(Unicode, CaseMappingInPieces) {
  // Words of up to 8 bytes between separators: every piece of 20 bytes or
  // more has a separator in its second half, so the final sigma is kept.
  const char* words[] = {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xC3\x9F",
                         "\xC4\xB0", "abc", "\xCE\xA3", "\xF0\x90\x90\x80", "\xE2\x82\xAC"};
  const char* separators[] = {" ", ", ", "\n", "1"};
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += words[rng() % std::size(words)];
    text += separators[rng() % std::size(separators)];
  }
  const std::string lower = to_lower_full(text);
  const std::string upper = to_upper_full(text);
  EXPECT_NE(lower.find("\xCF\x82"), std::string::npos);  // some final sigma
  for (size_t chunk : {20u, 21u, 33u, 64u, 1000u}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(detail::case_map_full(text, false, chunk), lower);
    EXPECT_EQ(detail::case_map_full(text, true, chunk), upper);
  }

  // With no separator at all, pieces end at character boundaries.
  const std::string mixed = repeat("\xC3\x9F\xF0\x90\x90\x80\xE2\x82\xAC" "a", 50);
  const std::string mixed_upper = repeat("SS\xF0\x90\x90\x80\xE2\x82\xAC" "A", 50);
  for (size_t chunk : {1u, 4u, 5u, 6u, 7u, 13u}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(detail::case_map_full(mixed, true, chunk), mixed_upper);
  }

  // The public functions on a text larger than one piece.
  const int copies = static_cast<int>(detail::kCaseChunkBytes / 7 * 2 + 3);
  EXPECT_EQ(to_lower_full(repeat("\xCE\xA3\xCE\x91\xCE\xA3 ", copies)),
            repeat("\xCF\x83\xCE\xB1\xCF\x82 ", copies));
}

}  // namespace
}  // namespace quivra::core
