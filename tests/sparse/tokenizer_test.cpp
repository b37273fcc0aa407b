/*
 * Checks how the tokenizer splits UTF-8 text into runs of one character class. ASCII letters and
 * digits form one class and are lowercased, characters of the Khmer blocks form another, and
 * everything else only separates: other scripts, accented Latin letters, controls and ill-formed
 * bytes. tokenize_spans gives byte ranges into the input, and token_text turns a range into its
 * lowercased token. tokenize_text and tokenize_text_into give the same tokens directly; the second
 * appends them to an existing vector.
 */
#include "sparse/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivra::sparse {
namespace {

using Tokens = std::vector<std::string>;

struct TokenizeCase {
  const char* name;
  std::string text;
  Tokens expected;
};

// "ខ្មែរ" (U+1781 U+17D2 U+1798 U+17C2 U+179A): letters, a coeng sign and a
// vowel sign of the Khmer block.
const std::string kKhmerWord = "\u1781\u17D2\u1798\u17C2\u179A";

TEST(TokenizerTest, SplitsTextIntoClassRuns) {
  // A change of class ends a token even with nothing in between, so Khmer digits between ASCII
  // digits give three tokens.
  const std::vector<TokenizeCase> cases = {
      {"punctuation_and_case", "Hello, World!", {"hello", "world"}},
      {"letters_and_digits_one_class", "abc123DEF", {"abc123def"}},
      {"hyphen_separates", "COVID-19", {"covid", "19"}},
      {"hyphen_separates_letters", "e-mail", {"e", "mail"}},
      {"accented_letter_separates", "na\u00EFve", {"na", "ve"}},
      {"sharp_s_separates", "Stra\u00DFe", {"stra", "e"}},
      {"cyrillic_only", "\u041F\u0440\u0438\u0432\u0435\u0442", {}},
      {"greek_only", "\u03B1\u03B2\u03B3", {}},
      {"chinese_only", "\u4E2D\u6587", {}},
      {"khmer_run_with_signs", kKhmerWord, {kKhmerWord}},
      {"khmer_then_ascii", kKhmerWord + "abc", {kKhmerWord, "abc"}},
      {"ascii_then_khmer", "Abc" + kKhmerWord, {"abc", kKhmerWord}},
      {"khmer_digits_are_khmer", "12\u17E0\u17E934", {"12", "\u17E0\u17E9", "34"}},
      {"khmer_symbols_block", "\u19E0\u19FFx", {"\u19E0\u19FF", "x"}},
      {"just_outside_khmer_symbols", "a\u19DFb", {"a", "b"}},
      {"fullwidth_forms_separate", "a\uFF10\uFF41b", {"a", "b"}},
      {"no_break_space_separates", "one\u00A0two", {"one", "two"}},
      {"tabs_newlines_controls", "\tx\ny\x01z", {"x", "y", "z"}},
      {"four_byte_character_separates", "a\U0001F600b", {"a", "b"}},
      {"empty", "", {}},
      {"separators_only", " ,.;-!? ", {}},
      {"ascii_neighbours_of_letters_separate", "a@b[c`d{e/0:9", {"a", "b", "c", "d", "e", "0", "9"}},
      {"ill_formed_bytes_separate", std::string("ab\xFF" "cd\xE1\x9E" "ef"), {"ab", "cd", "ef"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_text(c.text), c.expected) << c.name;
    // The spans hold the same tokens, in order, disjoint and ascending.
    Tokens from_spans;
    size_t previous_end = 0;
    for (const TokenSpan& span : tokenize_spans(c.text)) {
      EXPECT_LE(previous_end, span.begin) << c.name;
      EXPECT_LT(span.begin, span.end) << c.name;
      previous_end = span.end;
      from_spans.push_back(token_text(c.text, span));
    }
    EXPECT_EQ(from_spans, c.expected) << c.name;
  }
}

TEST(TokenizerTest, SpansPointAtTheTokenBytes) {
  // "Café" (é is 2 bytes), an emoji (4 bytes), Khmer (3 bytes a character),
  // CJK (3 bytes), an ill-formed byte.
  const std::string text = "Caf\u00E9 \U0001F600Solar" + kKhmerWord + "\u4E2DX1\xFFy";
  const std::vector<TokenSpan> spans = tokenize_spans(text);
  // Byte offsets: 'Caf' is 0..3, 'é' 3..5, the space 5, the emoji 6..10, 'Solar' 10..15, the five
  // 3-byte Khmer characters 15..30, the CJK character 30..33, 'X1' 33..35, the 0xFF byte 35 and
  // 'y' 36.
  const std::vector<TokenSpan> expected = {{0, 3}, {10, 15}, {15, 30}, {33, 35}, {36, 37}};
  EXPECT_EQ(spans, expected);
  // Spans index the original bytes, so the text there keeps its case; only token_text lowercases.
  EXPECT_EQ(text.substr(10, 5), "Solar");
  EXPECT_EQ(token_text(text, spans[1]), "solar");
  EXPECT_EQ(token_text(text, spans[2]), kKhmerWord);
  EXPECT_EQ(token_text(text, spans[3]), "x1");
}

TEST(TokenizerTest, TokenizeIntoAppendsWithoutClearing) {
  Tokens tokens = {"kept"};
  tokenize_text_into("New WORDS", tokens);
  EXPECT_EQ(tokens, (Tokens{"kept", "new", "words"}));

  // A text with no tokens leaves the vector as it was.
  tokenize_text_into(" -- ", tokens);
  EXPECT_EQ(tokens, (Tokens{"kept", "new", "words"}));
}

}  // namespace
}  // namespace quivra::sparse
