// The lexicon (QLEX) and term-route (QBRT) files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "sparse/lexicon.h"
#include "sparse/term_route.h"

namespace quivra::sparse {
namespace {

using quivra::test_util::bytes_of;

// A copy of `bytes` in a buffer of exactly its size, so that AddressSanitizer
// catches any read past the end.
class ExactBuffer {
 public:
  // The allocation is at least one byte even for empty input, while size_ keeps the true length,
  // so the view always reports exactly the bytes copied in.
  explicit ExactBuffer(const std::string& bytes) : data_(new char[std::max<size_t>(bytes.size(), 1)]), size_(bytes.size()) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

// Layout, as the tests below index into it: the magic QLEX, a little-endian 32-bit term count (3),
// then each term as a little-endian 16-bit length followed by its bytes. 'a' sits at offsets
// 8..10, 'ab' at 11..14 with its text starting at 13, and 'b' at 15..17, 18 bytes in all.
const std::string kLexiconABAndB = bytes_of({'Q', 'L', 'E', 'X', 3, 0, 0, 0,  //
                                             1, 0, 'a', 2, 0, 'a', 'b', 1, 0, 'b'});

// Round-trips the writer against the fixed bytes, then probes with near misses: a prefix, an
// extension, another letter, upper case and the empty string must all be absent.
TEST(LexiconTest, GoldenFileAndLookups) {
  EXPECT_EQ(encode_lexicon({"a", "ab", "b"}), kLexiconABAndB);
  // The lexicon borrows from kLexiconABAndB, so the string has to outlive it.
  ASSERT_OK_AND_ASSIGN(const Bm25Lexicon lexicon, parse_lexicon(kLexiconABAndB));
  EXPECT_EQ(lexicon.terms, (std::vector<std::string_view>{"a", "ab", "b"}));
  for (const char* present : {"a", "ab", "b"}) EXPECT_TRUE(lexicon_contains(lexicon, present)) << present;
  for (const char* absent : {"aa", "", "abc", "c", "A", "ba"}) EXPECT_FALSE(lexicon_contains(lexicon, absent)) << absent;
  // The terms are views into the file bytes.
  EXPECT_EQ(lexicon.terms[1].data(), kLexiconABAndB.data() + 13);

  // Bytes after the last term are ignored.
  ASSERT_OK_AND_ASSIGN(const Bm25Lexicon padded, parse_lexicon(kLexiconABAndB + "\xFF\xFF junk"));
  EXPECT_EQ(padded.terms.size(), 3u);

  // Out of order, the binary search may miss a present term.
  const std::string unsorted = encode_lexicon({"b", "ab", "a"});
  // encode_lexicon keeps the order it is given and parse_lexicon does not refuse it, so the damage
  // only shows at lookup time.
  ASSERT_OK_AND_ASSIGN(const Bm25Lexicon reversed, parse_lexicon(unsorted));
  EXPECT_FALSE(lexicon_contains(reversed, "b"));
}

TEST(LexiconTest, EmptyAndLongTerms) {
  const std::string empty = encode_lexicon({});
  EXPECT_EQ(empty, bytes_of({'Q', 'L', 'E', 'X', 0, 0, 0, 0}));
  ASSERT_OK_AND_ASSIGN(const Bm25Lexicon none, parse_lexicon(empty));
  // With zero terms nothing matches, not even the empty probe.
  EXPECT_FALSE(lexicon_contains(none, ""));
  EXPECT_FALSE(lexicon_contains(none, "a"));

  // A term above 65535 bytes is stored cut: the full term is not found.
  const std::string long_term(70000, 'k');
  const std::string cut_file = encode_lexicon({"a", long_term});
  ASSERT_OK_AND_ASSIGN(const Bm25Lexicon cut, parse_lexicon(cut_file));
  // 65535 is the largest value a two-byte length field holds, so the 70000-byte term keeps only
  // its first 65535 bytes.
  EXPECT_EQ(cut.terms[1].size(), 65535u);
  EXPECT_FALSE(lexicon_contains(cut, long_term));
  EXPECT_TRUE(lexicon_contains(cut, long_term.substr(0, 65535)));

  // A cut through a two-byte character leaves an incomplete sequence.
  std::string accents;
  // 35000 two-byte characters make 70000 bytes. The cut at 65535 keeps 32767 whole characters
  // (65534 bytes) plus the lead byte of the next, which is why the error names index 65534.
  for (int i = 0; i < 35000; ++i) accents += "\u00E9";
  EXPECT_ERROR_TEXT(parse_lexicon(encode_lexicon({accents})), "incomplete utf-8 byte sequence from index 65534");
}

TEST(LexiconTest, ReaderErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each prefix ends in a different field of kLexiconABAndB. Under 8 bytes the header itself is
  // short and fails as a magic error. A cut inside a two-byte length gives "truncated lexicon". A
  // cut after a length but inside its term gives "truncated lexicon term". A count of 0xFFFFFFFF
  // fails at the first missing length after the single term.
  const std::vector<Case> cases = {
      {"empty", "", "invalid bm25 lexicon magic"},
      {"seven_bytes", kLexiconABAndB.substr(0, 7), "invalid bm25 lexicon magic"},
      {"other_magic", "QLEY" + kLexiconABAndB.substr(4), "invalid bm25 lexicon magic"},
      {"no_terms", kLexiconABAndB.substr(0, 8), "truncated lexicon"},
      {"length_cut", kLexiconABAndB.substr(0, 9), "truncated lexicon"},
      {"third_length_cut", kLexiconABAndB.substr(0, 16), "truncated lexicon"},
      {"term_missing", kLexiconABAndB.substr(0, 10), "truncated lexicon term"},
      {"term_cut", kLexiconABAndB.substr(0, 14), "truncated lexicon term"},
      {"second_length_cut", kLexiconABAndB.substr(0, 12), "truncated lexicon"},
      {"last_term_cut", kLexiconABAndB.substr(0, 17), "truncated lexicon term"},
      {"count_too_large", bytes_of({'Q', 'L', 'E', 'X', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'a'}), "truncated lexicon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(parse_lexicon(c.bytes), c.error);
  }
}

// The layout a reader checks before it trusts a lexicon to leave segments
// out: what the writer makes passes (a term cut inside a character too, which
// the parser refuses), anything else fails with a text of its own.
TEST(LexiconTest, LayoutAsWritten) {
  std::string accents;
  for (int i = 0; i < 35000; ++i) accents += "\u00E9";
  const std::string long_term(70000, 'k');
  // Every input here is writer output. The two 70000-byte terms both cut to the same 65535 bytes
  // and still pass, though two equal short terms fail below as unordered.
  for (const std::string& sound :
       {kLexiconABAndB, encode_lexicon({}), encode_lexicon({accents}), encode_lexicon({"a", long_term}),
        encode_lexicon({long_term, long_term + "z"})}) {
    const ExactBuffer buffer(sound);
    EXPECT_OK(check_lexicon_layout(buffer.view()));
    // One walk checks the layout and parses: the parser's terms, or none
    // where the parser refuses a term (one cut inside a character).
    ASSERT_OK_AND_ASSIGN(const std::optional<Bm25Lexicon> walked, parse_lexicon_as_written(buffer.view()));
    const auto parsed = parse_lexicon(buffer.view());
    // Acceptance must agree: walked is empty exactly when parse_lexicon fails, as for the term cut
    // inside a character.
    EXPECT_EQ(walked.has_value(), parsed.is_ok());
    if (walked && parsed.is_ok()) {
      EXPECT_EQ(walked->terms, parsed->terms);
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string count_lowered = kLexiconABAndB;
  // Lowering the count from 3 to 2 leaves the three bytes of 'b' after what the header now calls
  // the last term.
  count_lowered[4] = 2;
  std::string term_changed = kLexiconABAndB;
  term_changed[10] = 'c';  // "c", "ab", "b"
  const std::vector<Case> cases = {
      {"other magic", "QLEY" + kLexiconABAndB.substr(4), "invalid bm25 lexicon magic"},
      {"cut in a length", kLexiconABAndB.substr(0, 16), "truncated lexicon"},
      {"cut in a term", kLexiconABAndB.substr(0, 17), "truncated lexicon term"},
      {"count lowered", count_lowered, "bytes after the last lexicon term"},
      {"a byte more", kLexiconABAndB + "x", "bytes after the last lexicon term"},
      {"out of order", term_changed, "unordered lexicon terms"},
      {"a term twice", encode_lexicon({"a", "a"}), "unordered lexicon terms"},
      {"a term cut inside a character, then a byte more", encode_lexicon({accents}) + "x",
       "bytes after the last lexicon term"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status got = check_lexicon_layout(ExactBuffer(c.bytes).view());
    EXPECT_ERROR_TEXT(got, c.error);
    // Every layout failure has the Corruption kind, and parse_lexicon_as_written reports the same
    // text as the standalone check.
    EXPECT_EQ(got.kind(), core::StatusKind::Corruption);
    EXPECT_ERROR_TEXT(parse_lexicon_as_written(ExactBuffer(c.bytes).view()), c.error);
  }
}

// After the magic QBRT, bytes 4..7 hold a version and reserved bytes, and bytes 8..11 hold a
// little-endian 32-bit entry count. Each entry is a 16-bit term length, the term, a 32-bit segment
// count and that many 32-bit segment numbers; the last one, 7,1,0,0, is 7 + 1*256 = 263. The
// entries fill 12..26, 27..34 and 35..45, 46 bytes in all.
const std::string kRouteGolden = bytes_of({'Q', 'B', 'R', 'T', 1, 0, 0, 0, 3, 0, 0, 0,  //
                                           1, 0, 'a', 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,  //
                                           2, 0, 'a', 'b', 0, 0, 0, 0,                      //
                                           1, 0, 'c', 1, 0, 0, 0, 7, 1, 0, 0});

// The same table as entries: the terms are already ascending, and 'ab' carries an empty list.
const std::vector<RouteEntry> kRouteEntries = {{"a", {0, 2}}, {"ab", {}}, {"c", {263}}};

TEST(TermRouteTest, GoldenFileAndLookups) {
  EXPECT_EQ(encode_route_table(kRouteEntries), kRouteGolden);
  ASSERT_OK_AND_ASSIGN(const RouteTable table, open_route_table(kRouteGolden));
  // entry_count is the header's count, three here.
  EXPECT_EQ(table.entry_count(), 3u);
  EXPECT_EQ(lookup_route_term(table, "a"), (std::vector<uint32_t>{0, 2}));
  // An empty segment list is found, and differs from an absent term.
  EXPECT_EQ(lookup_route_term(table, "ab"), std::vector<uint32_t>{});
  EXPECT_EQ(lookup_route_term(table, "c"), (std::vector<uint32_t>{263}));
  // Neighbours of stored terms, including the empty string and an upper-case form, give nullopt
  // rather than an empty list.
  for (const char* absent : {"", "aa", "b", "abc", "d", "C"}) {
    EXPECT_EQ(lookup_route_term(table, absent), std::nullopt) << absent;
  }

  // The version and reserved bytes are not read; bytes after the last entry
  // are ignored.
  std::string other_version = kRouteGolden + "trailing";
  other_version[4] = 2;
  other_version[6] = 9;
  ASSERT_OK_AND_ASSIGN(const RouteTable v2, open_route_table(other_version));
  EXPECT_EQ(lookup_route_term(v2, "c"), (std::vector<uint32_t>{263}));

  const std::string empty = encode_route_table({});
  // An empty table is just the 12-byte header with a count of 0.
  EXPECT_EQ(empty, bytes_of({'Q', 'B', 'R', 'T', 1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_OK_AND_ASSIGN(const RouteTable none, open_route_table(empty));
  EXPECT_EQ(lookup_route_term(none, "a"), std::nullopt);
  EXPECT_EQ(lookup_route_term(none, ""), std::nullopt);
}

TEST(TermRouteTest, LookupsOverManyEntries) {
  // The fixed seed makes the run reproducible. Terms use letters a..f and lengths 1..12, and each
  // of segments 0..39 is kept with chance 1 in 5, so some lists are empty. std::map iterates in
  // ascending byte order, which gives the sorted entries that open_route_table requires.
  std::mt19937_64 rng(31);
  std::map<std::string, std::vector<uint32_t>> routes;
  while (routes.size() < 3000) {
    std::string term;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) term += static_cast<char>('a' + rng() % 6);
    std::vector<uint32_t> segments;
    for (uint32_t s = 0; s < 40; ++s) {
      if (rng() % 5 == 0) segments.push_back(s);
    }
    routes[term] = segments;
  }
  std::vector<RouteEntry> entries;
  for (const auto& [term, segments] : routes) entries.push_back({term, segments});
  const std::string file = encode_route_table(entries);
  ASSERT_OK_AND_ASSIGN(const RouteTable table, open_route_table(file));
  for (const auto& [term, segments] : routes) EXPECT_EQ(lookup_route_term(table, term), segments) << term;
  for (int i = 0; i < 3000; ++i) {
    std::string probe;
    // Probes draw from a..g and lengths 0..13, so many contain 'g', are empty or are longer than
    // any stored term; the map decides which must be found.
    const int length = static_cast<int>(rng() % 14);
    for (int j = 0; j < length; ++j) probe += static_cast<char>('a' + rng() % 7);
    const auto it = routes.find(probe);
    EXPECT_EQ(lookup_route_term(table, probe),
              it == routes.end() ? std::nullopt : std::optional<std::vector<uint32_t>>(it->second))
        << probe;
  }
}

TEST(TermRouteTest, LongTermsAreStoredCut) {
  const std::string long_term(70000, 'k');
  // Two terms that share their first 65535 bytes become equal neighbours.
  const std::vector<RouteEntry> entries = {{"a", {1}}, {long_term, {2}}, {long_term + "z", {3}}, {"m", {4}}};
  const std::string file = encode_route_table(entries);
  ASSERT_OK_AND_ASSIGN(const RouteTable table, open_route_table(file));
  EXPECT_EQ(lookup_route_term(table, long_term), std::nullopt);
  // With two equal cut terms the lookup gives the list of the first, {2}, and the entry after
  // them, 'm', is still reachable.
  EXPECT_EQ(lookup_route_term(table, long_term.substr(0, 65535)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(lookup_route_term(table, "m"), (std::vector<uint32_t>{4}));

  std::string accents;
  for (int i = 0; i < 35000; ++i) accents += "\u00E9";
  // The index is 65534 again because route terms are cut the same way and checked for UTF-8 when
  // the table opens.
  EXPECT_ERROR_TEXT(open_route_table(encode_route_table({{accents, {0}}})),
                    "incomplete utf-8 byte sequence from index 65534");
}

// The end of the entries, and the segment lists as the writer gives them:
// ascending, each number below the count the route was built for.
TEST(TermRouteTest, EntriesEndAndSegmentLists) {
  ASSERT_OK_AND_ASSIGN(const RouteTable golden, open_route_table(kRouteGolden));
  // entries_end is the offset just past the last entry, 46 for the golden bytes, and trailing
  // bytes do not move it.
  EXPECT_EQ(golden.entries_end(), kRouteGolden.size());
  ASSERT_OK_AND_ASSIGN(const RouteTable padded, open_route_table(kRouteGolden + "tail"));
  EXPECT_EQ(padded.entries_end(), kRouteGolden.size());
  // The largest stored segment is 263, so a bound of 264 passes and 263 fails: each number must be
  // strictly below the count.
  EXPECT_OK(check_route_segments(golden, 264));
  EXPECT_ERROR_TEXT(check_route_segments(golden, 263), "irregular QBRT segment list");
  // {2, 0} descends and {1, 1} repeats a number. Both open fine and fail only this check, so a
  // list must be strictly ascending.
  for (const std::vector<uint32_t>& list : {std::vector<uint32_t>{2, 0}, std::vector<uint32_t>{1, 1}}) {
    const std::string image = encode_route_table({{"a", list}});
    ASSERT_OK_AND_ASSIGN(const RouteTable table, open_route_table(image));
    EXPECT_ERROR_TEXT(check_route_segments(table, 10), "irregular QBRT segment list");
  }
}

TEST(TermRouteTest, DamagedFilesFailToOpen) {
  std::string out_of_order = encode_route_table({{"b", {1}}, {"a", {2}}});
  // Byte 15 is the low byte of the first entry's segment count. 255 segments would need 1020
  // bytes, far past the 46 available.
  std::string huge_segment_count = kRouteGolden;
  huge_segment_count[15] = static_cast<char>(0xFF);  // "a" claims 255 segments
  std::string huge_term_length = kRouteGolden;
  huge_term_length[13] = 0x70;  // the first term is 0x7001 bytes long
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Under 12 bytes the header is short and fails on the magic. The other cuts fall in different
  // fields of the first entry: 13 inside the term length, 14 before the term byte, 17 inside the
  // segment count, and 26 inside the last segment of 'a'.
  const std::vector<Case> cases = {
      {"empty", "", "invalid QBRT magic"},
      {"eleven_bytes", kRouteGolden.substr(0, 11), "invalid QBRT magic"},
      {"other_magic", "QBRX" + kRouteGolden.substr(4), "invalid QBRT magic"},
      {"entries_missing", kRouteGolden.substr(0, 12), "truncated QBRT entry"},
      {"term_length_cut", kRouteGolden.substr(0, 13), "truncated QBRT entry"},
      {"term_cut", kRouteGolden.substr(0, 14), "truncated QBRT entry"},
      {"segment_count_cut", kRouteGolden.substr(0, 17), "truncated QBRT entry"},
      {"segments_cut", kRouteGolden.substr(0, 26), "truncated QBRT entry"},
      {"last_entry_cut", kRouteGolden.substr(0, kRouteGolden.size() - 1), "truncated QBRT entry"},
      {"segment_count_past_end", huge_segment_count, "truncated QBRT entry"},
      {"term_length_past_end", huge_term_length, "truncated QBRT entry"},
      {"out_of_order", out_of_order, "QBRT entries out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(open_route_table(c.bytes), c.error);
  }
}

// The UTF-8 error texts, checked on a lexicon term and on a route term (the
// index counts from the start of the term).
TEST(TermFilesTest, Utf8ErrorTexts) {
  struct Case {
    const char* name;
    std::string term;
    const char* error;  // null: valid
  };
  // Overlong forms, surrogates and code points above U+10FFFF fail on their lead byte alone. A
  // valid lead followed by a wrong byte counts the well-formed bytes before it (2 of 3, 3 of 4). A
  // sequence cut off by the end of the term is reported as incomplete. Only the first fault in a
  // term is reported.
  const std::vector<Case> cases = {
      {"ascii", "plain", nullptr},
      {"khmer", "\u1780\u17FF\u19E0", nullptr},
      {"four_byte", "a\U0001F600b", nullptr},
      {"lone_continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ff", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f5_at_end", "x\xF5", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong_c0", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong_e0", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above_10ffff", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"two_of_three", "x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"three_of_four", "\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"lead_then_ascii", "\xC3z", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut_two_byte", "ok\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"cut_three_byte", "\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"cut_four_byte", "\u00E9\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"first_error_wins", "\x80\xE2\x82", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind a valid term, so the index is within the term, not the file.
    const std::string lexicon_file = encode_lexicon({"aaa", c.term});
    // The empty term sorts before any other, so the route entries stay ascending whatever c.term
    // is, and the table is never refused for order.
    const std::string route_file = encode_route_table({{"", {}}, {c.term, {1, 2}}});
    const auto lexicon = parse_lexicon(lexicon_file);
    const auto route = open_route_table(route_file);
    if (c.error == nullptr) {
      ASSERT_OK(lexicon);
      // A valid term comes back byte for byte as stored.
      EXPECT_EQ(lexicon->terms[1], c.term);
      ASSERT_OK(route);
      EXPECT_EQ(lookup_route_term(*route, c.term), (std::vector<uint32_t>{1, 2}));
    } else {
      EXPECT_ERROR_TEXT(lexicon, c.error);
      EXPECT_ERROR_TEXT(route, c.error);
    }
  }
}

bool is_utf8_error(const std::string& message) {
  // rfind from position 0 can only match at the start, so this is a prefix test for the two UTF-8
  // error forms.
  return message.rfind("invalid utf-8 sequence of ", 0) == 0 ||
         message.rfind("incomplete utf-8 byte sequence from index ", 0) == 0;
}

// Every cut and thousands of flipped bytes: an error text or a parsed file
// whose lookups read only its own bytes (AddressSanitizer).
TEST(TermFilesTest, SeededCorruptionGivesErrorTexts) {
  std::vector<std::string> terms;
  std::vector<RouteEntry> entries;
  for (int i = 0; i < 40; ++i) {
    // Forty terms, t1000..t1039, with two Khmer letters appended to every fifth one; route i lists
    // segments i and i+7. Both sets are sorted before encoding because open_route_table refuses
    // unsorted entries.
    const std::string term = "t" + std::to_string(1000 + i) + (i % 5 == 0 ? "\u1780\u1781" : "");
    terms.push_back(term);
    entries.push_back({term, {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 7)}});
  }
  std::sort(terms.begin(), terms.end());
  std::sort(entries.begin(), entries.end(), [](const RouteEntry& a, const RouteEntry& b) { return a.term < b.term; });
  const std::string lexicon_file = encode_lexicon(terms);
  const std::string route_file = encode_route_table(entries);

  auto check_lexicon = [&](const std::string& bytes) {
    const ExactBuffer buffer(bytes);
    const auto parsed = parse_lexicon(buffer.view());
    if (parsed.is_error()) {
      const std::string& m = parsed.message();
      EXPECT_TRUE(m == "invalid bm25 lexicon magic" || m == "truncated lexicon" || m == "truncated lexicon term" ||
                  is_utf8_error(m))
          << m;
      return;
    }
    // The results are discarded: the lookups run only so that AddressSanitizer sees every read
    // they make in the exact-size buffer.
    for (const std::string& t : terms) static_cast<void>(lexicon_contains(*parsed, t));
    // Each parsed term uses at least its two length bytes of input, so more terms than bytes could
    // not have come from this buffer.
    EXPECT_LE(parsed->terms.size(), bytes.size());
  };
  auto check_route = [&](const std::string& bytes) {
    const ExactBuffer buffer(bytes);
    const auto table = open_route_table(buffer.view());
    if (table.is_error()) {
      const std::string& m = table.message();
      EXPECT_TRUE(m == "invalid QBRT magic" || m == "truncated QBRT entry" || m == "QBRT entries out of order" ||
                  is_utf8_error(m))
          << m;
      return;
    }
    for (const RouteEntry& e : entries) {
      const auto found = lookup_route_term(*table, e.term);
      if (found) {
        // Each segment number takes 4 bytes in the file, so a list longer than a quarter of the
        // input could not have been read from it.
        EXPECT_LE(found->size() * 4, bytes.size());
      }
    }
  };
  // Every strict prefix, from the empty string to one byte short of the whole file.
  for (size_t cut = 0; cut < lexicon_file.size(); ++cut) check_lexicon(lexicon_file.substr(0, cut));
  for (size_t cut = 0; cut < route_file.size(); ++cut) check_route(route_file.substr(0, cut));
  std::mt19937_64 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::string lex = lexicon_file;
    std::string route = route_file;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // The mask 1..255 is never zero, so each flip changes the byte it hits.
      lex[rng() % lex.size()] ^= static_cast<char>(1 + rng() % 255);
      route[rng() % route.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    check_lexicon(lex);
    check_route(route);
  }
}

TEST(TermFilesTest, ReaderErrorsAreCorruption) {
  const std::string lexicon_file = encode_lexicon({"a", "ab", "b\u1780"});
  const std::string route_file = encode_route_table({{"a", {1}}, {"b\u1780", {2, 3}}});
  for (const std::string* file : {&lexicon_file, &route_file}) {
    std::vector<std::string> damaged;
    // The damaged set holds every strict prefix plus, at each position, the file with that byte
    // set to 0xFF, 0xC3 or 0x00. 0xC3 is a two-byte UTF-8 lead, and 0xFF never appears in valid
    // UTF-8.
    for (size_t cut = 0; cut < file->size(); ++cut) damaged.push_back(file->substr(0, cut));
    for (size_t at = 0; at < file->size(); ++at) {
      for (const char byte : {'\xff', '\xc3', '\x00'}) {
        std::string flipped = *file;
        flipped[at] = byte;
        damaged.push_back(std::move(flipped));
      }
    }
    for (const std::string& bytes : damaged) {
      const ExactBuffer buffer(bytes);
      // Comparing pointers picks the reader that matches the file being damaged.
      const core::Status st = file == &lexicon_file ? parse_lexicon(buffer.view()).status()
                                                    : open_route_table(buffer.view()).status();
      if (st.is_error()) {
        // Inputs that still parse are allowed; only an error, when one is returned, must have the
        // corruption kind.
        EXPECT_TRUE(st.is_corruption()) << st.message();
      }
    }
  }
}

}  // namespace
}  // namespace quivra::sparse
