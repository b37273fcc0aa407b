/*
 * Tests the snippet code: collect_query_terms turns a query into a set of distinct case-folded
 * tokens, build_snippet picks a byte window of the text around the densest group of hits, wraps
 * whole-token hits in the given tags, collapses white space and marks cut edges with an ellipsis,
 * and highlight_hits makes one snippet per page id from a map that documents_by_id builds. Table
 * cases pin exact outputs, many at multi-byte edges. A seeded random test checks properties
 * instead: valid UTF-8, the untagged snippet is a piece of the collapsed text, only query words
 * are tagged, and the length stays bounded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "search/snippet.h"

namespace quivra::search {
namespace {

// Fixes the tags to "<em>" and "</em>" so each case can spell its expected output literally.
std::string em_snippet(std::string_view text, std::string_view query, uint32_t len) {
  return build_snippet(text, collect_query_terms(query), len, "<em>", "</em>");
}

TEST(CollectQueryTerms, DistinctTokensOfTheQuery) {
  // Case and punctuation fold away, so "Solar", "solar", "PANEL" and "solar-panel" give only
  // "solar" and "panel", and the set holds three terms.
  EXPECT_EQ(collect_query_terms("Solar PANEL, solar-panel 42"), (QueryTermSet{"42", "panel", "solar"}));
  // A query of only the accented letter and the CJK character gives no term at all.
  EXPECT_TRUE(collect_query_terms(" \u00E9\u4E2D ").empty());
}

TEST(BuildSnippet, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    uint32_t len;
    std::string expected;
  };
  // 40 copies of "aaaa " make 200 bytes, longer than any window here, so a hit after them must be
  // cut on both sides.
  const std::string filler = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "aaaa ";
    return s;
  }();
  const std::string khmer = "\u1781\u17D2\u1798\u17C2\u179A";
  const std::vector<Case> cases = {
      {"whole_short_text_both_words", "Solar power from a rooftop panel", "solar panel", 160,
       "<em>Solar</em> power from a rooftop <em>panel</em>"},
      {"empty_text", "", "solar", 160, ""},
      {"short_text_no_hit_collapsed", "Solar  \n\t panels   on   the\u00A0roof ", "nothing", 160,
       "Solar panels on the roof"},
      {"long_text_no_hit_cut", "one two three four five six seven eight", "zzz", 16, "one two three fo\u2026"},
      {"no_hit_cut_moves_past_accent", "caf\u00E9 cr\u00E8me br\u00FBl\u00E9e \u00E0 la fran\u00E7aise", "zzz", 16,
       "caf\u00E9 cr\u00E8me br\u00FB\u2026"},
      {"only_hit_near_end", filler + "Solar end", "solar", 16, "\u2026aa aaaa <em>Solar</em> en\u2026"},
      {"window_reaches_end", std::string(30, 'x') + " Wind", "wind", 16, "\u2026xxxxxxx <em>Wind</em>"},
      {"short_request_counts_as_16", filler + "Solar end", "solar", 3, "\u2026aa aaaa <em>Solar</em> en\u2026"},
      {"zero_request_counts_as_16", "\u03A9mega solar \u03A9\u03A9", "SOLAR", 0,
       "\u03A9mega <em>solar</em> \u03A9\u2026"},
      {"cjk_edges", "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3067\u3059 solar "
                    "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3067\u3059",
       "solar", 16, "\u2026\u30C8\u3067\u3059 <em>solar</em> \u65E5\u2026"},
      {"emoji_edges", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600 wind "
                      "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
       "wind", 16, "\u2026\U0001F600\U0001F600 <em>wind</em> \U0001F600\u2026"},
      {"accent_edges_odd_window", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9 wind "
                                  "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
       "wind", 17, "\u2026\u00E9\u00E9\u00E9\u00E9 <em>wind</em> \u00E9\u00E9\u2026"},
      {"densest_group_wins", "solar aaaa bbbb cccc dddd eeee ffff gggg solar solar solar hhhh", "solar", 24,
       "\u2026gggg <em>solar</em> <em>solar</em> <em>solar</em>\u2026"},
      {"tie_keeps_earliest_hit", "solar aaaa bbbb cccc dddd eeee ffff gggg solar hhhh", "solar", 24,
       "<em>solar</em> aaaa b\u2026"},
      {"hit_crossing_edge_untagged", "wind solar wind", "wind solar", 16, "<em>wind</em> sol\u2026"},
      {"hit_longer_than_window", "abcdefghijklmnopqrstuvwxyz solar", "abcdefghijklmnopqrstuvwxyz", 16,
       "abcdefgh\u2026"},
      {"khmer_hit_cut_at_character", khmer + " solar " + khmer + " " + khmer, khmer, 16,
       "\u1781\u17D2\u1798\u2026"},
      {"collapse_after_tagging", "  Wind \n\n  and   sun  ", "wind sun", 160, "<em>Wind</em> and <em>sun</em>"},
      {"hits_are_whole_tokens", "solarium solar solar2", "solar", 160, "solarium <em>solar</em> solar2"},
      {"tags_are_not_escaped", "a <b>solar</b> & co", "solar", 160, "a <b><em>solar</em></b> & co"},
      {"ill_formed_bytes_separate", std::string("ab\xFFsolar\xFF yz"), "solar", 160,
       std::string("ab\xFF<em>solar</em>\xFF yz")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(em_snippet(c.text, c.query, c.len), c.expected) << c.name;
  }
}

TEST(BuildSnippet, UsesTheGivenTags) {
  EXPECT_EQ(build_snippet("Sun and wind", collect_query_terms("wind"), 160, "[", "]"), "Sun and [wind]");
}

TEST(HighlightHits, OneSnippetPerPageRowInPageOrder) {
  std::vector<runtime::CorpusDocumentRecord> records(3);
  records[0].id = 4;
  records[0].text = "Wind turbines and solar farms";
  records[1].id = 9;
  records[1].text = "Nothing relevant here";
  records[2].id = 4;  // a repeated id: the first record is kept
  records[2].text = "solar";
  const DocumentMap docs = documents_by_id(std::move(records));
  // Id 12 has no record and gets an empty string. Id 9 appears twice on the page and gets a
  // snippet each time. Id 4 uses its first record's text.
  const std::vector<uint64_t> page = {9, 12, 4, 9};
  EXPECT_EQ(highlight_hits(page, docs, collect_query_terms("solar wind"), 160),
            (std::vector<std::string>{"Nothing relevant here", "", "<em>Wind</em> turbines and <em>solar</em> farms",
                                      "Nothing relevant here"}));
  // An empty page gives an empty list.
  EXPECT_TRUE(highlight_hits({}, docs, collect_query_terms("solar"), 160).empty());
}

TEST(JoinSnippetPieces, CollapsesUnicodeWhiteSpace) {
  // Ideographic space, line separator and no-break space each count as white space: runs collapse
  // to one space and the ends are trimmed.
  EXPECT_EQ(join_snippet_pieces(" \t a\u3000\u2028b  \u00A0c\n"), "a b c");
  EXPECT_EQ(join_snippet_pieces(" \n "), "");
  EXPECT_EQ(join_snippet_pieces("x\u200By"), "x\u200By");  // a zero-width space is not White_Space
}

// Strips the tags and the ellipses a snippet added.
std::string strip_marks(std::string s, bool& lead, bool& trail) {
  const std::string ellipsis = "\u2026";
  // A match of rfind at position 0 means the string starts with the ellipsis.
  lead = s.rfind(ellipsis, 0) == 0;
  if (lead) s.erase(0, ellipsis.size());
  trail = s.size() >= ellipsis.size() && s.compare(s.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
  if (trail) s.erase(s.size() - ellipsis.size());
  for (const std::string tag : {"<em>", "</em>"}) {
    // The next search starts at the same index, since the erase shifts the following bytes onto
    // it.
    for (size_t at = s.find(tag); at != std::string::npos; at = s.find(tag, at)) s.erase(at, tag.size());
  }
  return s;
}

TEST(BuildSnippet, RandomMultiByteTextsStayWholeCharactersAroundHits) {
  // Pieces of 1 to 4 bytes, query words in several cases, white space kinds.
  const std::vector<std::string> pieces = {"a",      "Zq",     "solar", "SOLAR", "Wind", "\u00E9",
                                           "\u00FC", "\u65E5", "\u8A9E", "\U0001F600", "\u1781\u17D2",
                                           " ",      "  ",     "\n",    "\u3000", ",",    "9"};
  std::mt19937 rng(7);
  const QueryTermSet terms = collect_query_terms("solar wind");
  // The fixed seed makes every round repeat exactly, so a failing text can be reproduced from the
  // streamed message.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Up to 59 pieces and a length of 0 to 47, so many rounds use a request below 16 and many
    // texts have no hit at all.
    const size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const uint32_t len = rng() % 48;
    const std::string snippet = build_snippet(text, terms, len, "<em>", "</em>");
    ASSERT_TRUE(core::is_valid_utf8(snippet)) << text;

    bool lead = false;
    bool trail = false;
    const std::string plain = strip_marks(snippet, lead, trail);
    const std::string collapsed = join_snippet_pieces(text);
    // The plain snippet is searched for in the collapsed text, because tagging happens before
    // white space is collapsed.
    ASSERT_NE(collapsed.find(plain), std::string::npos) << "not a piece of the text: " << snippet;
    if (!lead && !trail) {
      // Nothing was cut: the whole text, so every occurrence is tagged.
      EXPECT_EQ(plain, collapsed);
    }
    // Every tagged piece is a query word.
    for (size_t at = snippet.find("<em>"); at != std::string::npos; at = snippet.find("<em>", at + 1)) {
      const size_t close = snippet.find("</em>", at);
      ASSERT_NE(close, std::string::npos);
      std::string word = snippet.substr(at + 4, close - at - 4);
      // Only ASCII letters are lowered, and that is enough here because the query words are ASCII.
      // "SOLAR" then looks up as "solar".
      for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      EXPECT_TRUE(terms.contains(word)) << word;
    }
    // The window, the ellipsis aside, never exceeds W plus the character it
    // was widened by at each edge, plus the tags.
    const size_t w = std::max<uint32_t>(len, 16);
    // With len 3, w is 16 and the plain snippet may hold up to 22 bytes. The 6 allows 3 extra
    // bytes at each of the two edges.
    EXPECT_LE(plain.size(), w + 6) << snippet;
  }
}

}  // namespace
}  // namespace quivra::search
