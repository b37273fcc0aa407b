/*
 * Tests the LSP1 encoding of a learned sparse index. A file is a 16-byte header with the entry
 * count at byte 12, a dictionary of (2-byte length, term, 4-byte offset, 4-byte length) entries,
 * and a postings area of blocks, each a 4-byte count followed by a varint id delta and a 4-byte
 * weight per posting. Golden bytes pin the encoder's output. Decoder errors are checked case by
 * case, on every prefix and under random bit flips. The file writer is checked for whole-file
 * replacement under injected faults.
 */
#include "sparse/lsp1.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "core/file_system.h"
#include "sparse/learned.h"

namespace quivra::sparse {
namespace {

using quivra::test_util::bytes_of;

// The 36-byte file of an index with doc_count 1 and one term "a" holding
// (document 5, weight 1.0).
const std::string kGoldenFile = bytes_of({
    0x4C, 0x53, 0x50, 0x31, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // header
    0x01, 0x00, 0x61, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,                                // dictionary
    0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x3F,                                            // block
});

// Adds document 5 with term a at weight 1.0, so doc_count is 1; this is the index kGoldenFile must
// encode.
LearnedSparseIndex golden_index() {
  LearnedSparseIndex index;
  core::TextWeightMap w;
  w.set("a", 1.0f);
  learned_sparse_add_document(index, 5, w);
  return index;
}

// Checking both directions pins the layout: decoding the golden bytes must rebuild the same terms,
// ids, postings and doc_count.
TEST(Lsp1Test, GoldenFileEncodesAndDecodes) {
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_lsp1(golden_index()));
  EXPECT_EQ(file, kGoldenFile);
  ASSERT_OK_AND_ASSIGN(const LearnedSparseIndex decoded, decode_lsp1(kGoldenFile));
  EXPECT_EQ(decoded, golden_index());
}

// An index with no terms encodes as the header alone, with an entry count of 0; doc_count 3 still
// round-trips.
TEST(Lsp1Test, EmptyIndexTermWithoutPostingsAndDeltas) {
  LearnedSparseIndex empty;
  empty.doc_count = 3;
  ASSERT_OK_AND_ASSIGN(std::string file, encode_lsp1(empty));
  EXPECT_EQ(file, bytes_of({0x4C, 0x53, 0x50, 0x31, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_OK_AND_ASSIGN(LearnedSparseIndex decoded, decode_lsp1(file));
  EXPECT_EQ(decoded, empty);

  // "b" has no postings: a 4-byte block with count 0. Ids 300, 5, 7 (added
  // out of order) are written sorted as deltas 5, 2, 293 (A5 02).
  LearnedSparseIndex index;
  // "b" gets an id but no postings list; the encoder still writes a block for it.
  intern_sparse_term(index, "b");
  const uint32_t x = intern_sparse_term(index, "x");
  index.postings[x] = {{300, 0.5f}, {5, 2.0f}, {7, -1.0f}};
  index.doc_count = 9;
  // 293 splits into low seven bits 37 = 0x25, sent with the continuation bit as 0xA5, then 293 >>
  // 7 = 2.
  ASSERT_OK_AND_ASSIGN(file, encode_lsp1(index));
  const std::string expected_area = bytes_of({0, 0, 0, 0,                      // "b": count 0
                                              3, 0, 0, 0,                      // "x": count 3
                                              0x05, 0x00, 0x00, 0x00, 0x40,    // 5, 2.0
                                              0x02, 0x00, 0x00, 0x80, 0xBF,    // 7, -1.0
                                              0xA5, 0x02, 0x00, 0x00, 0x00, 0x3F});  // 300, 0.5
  // Offsets count from the start of the postings area: b's block starts at 0 with length 4 (count
  // only), and x's starts at 4 with length 4 + 5 + 5 + 6 = 20.
  const std::string expected_dict = bytes_of({1, 0, 'b', 0, 0, 0, 0, 4, 0, 0, 0,  //
                                              1, 0, 'x', 4, 0, 0, 0, 20, 0, 0, 0});
  // The 16-byte header is skipped; the area follows the dictionary directly.
  EXPECT_EQ(file.substr(16), expected_dict + expected_area);
  ASSERT_OK_AND_ASSIGN(decoded, decode_lsp1(file));
  EXPECT_EQ(decoded.terms, (std::vector<std::string>{"b", "x"}));
  // A block with count 0 gives no postings entry, so id 0 is absent while its term is kept.
  EXPECT_FALSE(decoded.postings.contains(0));
  EXPECT_EQ(decoded.postings.at(1), (std::vector<LearnedPosting>{{5, 2.0f}, {7, -1.0f}, {300, 0.5f}}));
  EXPECT_EQ(decoded.doc_count, 9u);
}

// Each seed raises the largest id gap, from 2^11 to 2^55; term names carry a non-ASCII character
// so multi-byte UTF-8 terms round-trip, and normal draws give negative weights too.
TEST(Lsp1Test, RandomIndexesRoundTrip) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937_64 rng(seed);
    LearnedSparseIndex index;
    std::uniform_int_distribution<int> term(0, 50);
    // Gaps up to 2^55 reach ids near 2^63: varints of up to 9 bytes.
    std::uniform_int_distribution<uint64_t> id_gap(1, uint64_t{1} << (seed * 11));
    std::normal_distribution<float> weight(0.0f, 2.0f);
    uint64_t id = 0;
    for (int d = 0; d < 300; ++d) {
      id += id_gap(rng);
      core::TextWeightMap w;
      for (int i = 0; i < 5; ++i) w.set("term\u17A0" + std::to_string(term(rng)), weight(rng));
      learned_sparse_add_document(index, id, w);
    }
    ASSERT_OK_AND_ASSIGN(const std::string file, encode_lsp1(index));
    ASSERT_OK_AND_ASSIGN(LearnedSparseIndex decoded, decode_lsp1(file));
    EXPECT_TRUE(decoded == index) << "seed " << seed;
  }
}

// 65535 is the largest value the 2-byte length field holds; one byte more is refused when
// encoding. Duplicate terms and invalid UTF-8 are refused too, matching the decoder's checks.
TEST(Lsp1Test, EncoderRefusesWhatCouldNotBeReadBack) {
  LearnedSparseIndex index;
  intern_sparse_term(index, std::string(65535, 'a'));
  EXPECT_OK(encode_lsp1(index));
  intern_sparse_term(index, std::string(65536, 'b'));
  EXPECT_ERROR_TEXT(encode_lsp1(index), "LSP1: term longer than 65535 bytes");

  LearnedSparseIndex twice;
  twice.terms = {"t", "t"};
  EXPECT_ERROR_TEXT(encode_lsp1(twice), "LSP1: duplicate term");

  LearnedSparseIndex bad_utf8;
  bad_utf8.terms = {"ok", "\xFF"};
  EXPECT_ERROR_TEXT(encode_lsp1(bad_utf8), "LSP1: invalid utf8 term");
}

struct DecodeErrorCase {
  const char* name;
  std::string bytes;
  const char* error;
};

// Header with the version in byte 4 and the entry count in byte 12; only that one byte of the
// count is set, so n must be below 256.
std::string header(uint32_t n, int version = 1) {
  return bytes_of({0x4C, 0x53, 0x50, 0x31, version, 0, 0, 0, 1, 0, 0, 0, static_cast<int>(n), 0, 0, 0});
}

TEST(Lsp1Test, DecodeErrors) {
  // entry_a describes the golden block: count 4 + a 1-byte delta + a 4-byte weight = 9 bytes.
  const std::string entry_a = bytes_of({1, 0, 'a', 0, 0, 0, 0, 9, 0, 0, 0});  // offset 0, length 9
  // Each case breaks one thing the decoder reads: dict_missing declares two entries but holds one;
  // count_two_one_posting runs out while reading a second delta; varint_ends_at_block_end uses
  // length 6 for count plus a 2-byte varint, leaving no room for the weight; the tenth varint byte
  // 0x81 still carries the continuation bit, so the block of 4 + 10 + 4 = 18 bytes overflows.
  std::vector<DecodeErrorCase> cases = {
      {"magic_and_version_only", kGoldenFile.substr(0, 12), "LSP1: file too small"},
      {"fifteen_bytes", kGoldenFile.substr(0, 15), "LSP1: file too small"},
      {"other_magic", "LSP2" + kGoldenFile.substr(4, 12), "LSP1: bad magic"},
      {"bad_magic_short", "XXXXXXXXXXXX", "LSP1: bad magic"},
      {"version_2", header(0, 2), "LSP1: unsupported version 2"},
      {"version_255", header(0, 255), "LSP1: unsupported version 255"},
      {"dict_cut_in_length", header(1) + bytes_of({1}), "LSP1: truncated dict (len)"},
      {"dict_missing", header(2) + entry_a, "LSP1: truncated dict (len)"},
      {"dict_cut_in_term", header(1) + bytes_of({5, 0, 'a', 'b'}), "LSP1: truncated dict (term)"},
      {"dict_cut_in_offset_length", header(1) + entry_a.substr(0, 9), "LSP1: truncated dict (term)"},
      {"invalid_utf8_term", header(1) + bytes_of({2, 0, 0xFF, 0xFE, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}),
       "LSP1: invalid utf8 term"},
      {"duplicate_term", header(2) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 'a', 0, 0, 0, 0, 4, 0, 0, 0}) +
                             bytes_of({0, 0, 0, 0}),
       "LSP1: duplicate term"},
      {"block_out_of_range", header(1) + entry_a + bytes_of({1, 0, 0, 0, 5, 0, 0, 0x80}), "LSP1: postings out of range"},
      {"offset_past_area", header(1) + bytes_of({1, 0, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "LSP1: postings out of range"},
      {"block_of_three_bytes", header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}),
       "LSP1: postings count missing"},
      {"count_two_one_posting",
       header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0x80, 0x3F}),
       "varbyte: unexpected end"},
      {"varint_runs_past_block",
       header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x80, 0x01}),
       "varbyte: unexpected end"},
      {"varint_ends_at_block_end", header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x01}),
       "LSP1: postings weight missing"},
      {"varint_tenth_byte_continues",
       header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 18, 0, 0, 0, 1, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                             0x80, 0x80, 0x81, 0, 0, 0, 0}),
       "varbyte: overflow"},
  };
  // Prefixes of 12 to 15 bytes of a valid file report too small, yet a 12-byte input with the
  // wrong magic reports bad magic, so the magic is checked before the full header length.
  for (size_t n = 0; n < 12; ++n) cases.push_back({"tiny", kGoldenFile.substr(0, n), "LSP1: file too small"});
  for (const auto& c : cases) {
    const auto result = decode_lsp1(c.bytes);
    EXPECT_TRUE(result.is_error()) << c.name;
    // Compares the exact message, not just the fact of failure.
    EXPECT_EQ(result.message(), c.error) << c.name;
  }
}

struct Lsp1DictEntry {
  std::string term;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Builds a little-endian 32-bit value from the highest byte down; there is no bounds check, so at
// + 3 must lie inside bytes.
uint32_t le32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// The dictionary of a file our writer made, and where its postings area starts.
std::pair<std::vector<Lsp1DictEntry>, size_t> lsp1_dictionary(const std::string& file) {
  std::vector<Lsp1DictEntry> entries;
  size_t pos = 16;
  // The entry count is at byte 12 and each entry takes 2 + length + 8 bytes, so pos ends on the
  // first byte of the postings area.
  for (uint32_t i = 0, n = le32_at(file, 12); i < n; ++i) {
    const size_t length = static_cast<uint8_t>(file[pos]) | (static_cast<uint8_t>(file[pos + 1]) << 8);
    const std::string term = file.substr(pos + 2, length);
    entries.push_back({term, le32_at(file, pos + 2 + length), le32_at(file, pos + 6 + length)});
    pos += 2 + length + 8;
  }
  return {entries, pos};
}

// `file` with its dictionary replaced by `entries`, over the same postings area.
std::string with_dictionary(const std::string& file, const std::vector<Lsp1DictEntry>& entries) {
  auto put_le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Keeps the first 12 header bytes and writes a new entry count, so the area bytes and the
  // offsets relative to them are unchanged.
  std::string out = file.substr(0, 12);
  put_le(out, entries.size(), 4);
  for (const Lsp1DictEntry& e : entries) {
    put_le(out, e.term.size(), 2);
    out += e.term;
    put_le(out, e.offset, 4);
    put_le(out, e.length, 4);
  }
  // The old area start is found by parsing the original file's dictionary.
  return out + file.substr(lsp1_dictionary(file).second);
}

// Entries whose blocks share bytes would be copied once per entry (a few
// hundred kilobytes of file could take gigabytes); the decoder refuses them,
// while blocks that merely adjoin still decode.
TEST(Lsp1Test, EntriesSharingPostingsAreRefused) {
  // Ids d * 13 + (0..12) strictly increase and each document holds one of two terms, so the file
  // holds two entries whose blocks adjoin.
  std::mt19937_64 rng(1207);
  LearnedSparseIndex index;
  for (uint64_t d = 0; d < 400; ++d) {
    core::TextWeightMap w;
    w.set(rng() % 2 == 0 ? "a" : "b", static_cast<float>(rng() % 1000) / 100.0f);
    learned_sparse_add_document(index, d * 13 + rng() % 13, w);
  }
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_lsp1(index));
  ASSERT_OK_AND_ASSIGN(const LearnedSparseIndex expected, decode_lsp1(file));
  const std::vector<Lsp1DictEntry> dict = lsp1_dictionary(file).first;
  ASSERT_EQ(dict.size(), 2u);
  const Lsp1DictEntry a = dict[0];
  const Lsp1DictEntry b = dict[1];

  std::vector<Lsp1DictEntry> many;
  // 2000 entries that all name one block, the case where each entry would copy the same bytes.
  for (int i = 0; i < 2000; ++i) many.push_back({"t" + std::to_string(i), a.offset, a.length});
  // Only the original pair decodes; repeating a range, extending a 4 bytes into the next block, or
  // starting 4 bytes inside a all share bytes.
  const struct {
    const char* name;
    std::vector<Lsp1DictEntry> entries;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"adjoining", {a, b}, nullptr},
      {"same_block_twice", {a, {"c", a.offset, a.length}}, "LSP1: overlapping postings"},
      {"two_thousand_on_one_block", many, "LSP1: overlapping postings"},
      {"block_runs_into_the_next", {{a.term, a.offset, a.length + 4}, b}, "LSP1: overlapping postings"},
      {"block_inside_another", {a, {"c", a.offset + 4, a.length - 4}, b}, "LSP1: overlapping postings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // with_dictionary keeps the postings area, so cases differ only in their entries.
    const auto decoded = decode_lsp1(with_dictionary(file, c.entries));
    if (c.error == nullptr) {
      ASSERT_OK(decoded);
      EXPECT_TRUE(*decoded == expected);
    } else {
      EXPECT_ERROR_TEXT(decoded, c.error);
    }
  }
}

TEST(Lsp1Test, DecodeEdgeValues) {
  // A tenth varint byte contributes its lowest bit as bit 63; ids wrap.
  const std::string max_id =
      header(1) + bytes_of({1, 0, 'a', 0, 0, 0, 0, 24, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0x01, 0, 0, 0x80, 0x3F, 0x02, 0, 0, 0x80, 0x3F, 0xEE});
  // Nine 0xFF bytes fill bits 0..62 and the tenth byte 0x01 sets bit 63, giving the largest
  // uint64; the next delta of 2 wraps the id to 1. The declared length 24 also covers a final 0xEE
  // byte beyond both postings, which decodes without error.
  ASSERT_OK_AND_ASSIGN(const LearnedSparseIndex decoded, decode_lsp1(max_id));
  EXPECT_EQ(decoded.postings.at(0),
            (std::vector<LearnedPosting>{{std::numeric_limits<uint64_t>::max(), 1.0f}, {1, 1.0f}}));
  // Bytes 5..7 are not checked.
  std::string padded = kGoldenFile;
  // Byte 5 lies in the version's 4-byte word, yet the file still decodes as version 1.
  padded[5] = 7;
  EXPECT_OK(decode_lsp1(padded));
}

// Each fixed message the decoder may return; a damaged file must produce one of these or an
// unsupported-version text.
const char* const kKnownErrors[] = {
    "LSP1: file too small",           "LSP1: bad magic",           "LSP1: truncated dict (len)",
    "LSP1: truncated dict (term)",    "LSP1: invalid utf8 term",   "LSP1: duplicate term",
    "LSP1: postings out of range",    "LSP1: postings count missing", "LSP1: postings weight missing",
    "varbyte: unexpected end",        "varbyte: overflow",         "LSP1: overlapping postings",
};

bool is_known_error(const std::string& message) {
  // rfind with position 0 matches a prefix only, since the version number in this message varies.
  if (message.rfind("LSP1: unsupported version ", 0) == 0) return true;
  for (const char* known : kKnownErrors) {
    if (message == known) return true;
  }
  return false;
}

TEST(Lsp1Test, SeededCorruptionGivesErrorTexts) {
  std::mt19937_64 rng(2024);
  LearnedSparseIndex index;
  std::uniform_int_distribution<int> term(0, 30);
  std::uniform_real_distribution<float> weight(-1.0f, 3.0f);
  for (uint64_t d = 0; d < 120; ++d) {
    core::TextWeightMap w;
    for (int i = 0; i < 4; ++i) w.set("t" + std::to_string(term(rng)), weight(rng));
    learned_sparse_add_document(index, d * 977, w);
  }
  // Adds a term with no postings, so the file also holds an empty block.
  intern_sparse_term(index, "no-postings");
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_lsp1(index));

  // Every strict prefix loses part of the last block or more.
  for (size_t n = 0; n < file.size(); ++n) {
    const auto result = decode_lsp1(std::string_view(file).substr(0, n));
    ASSERT_TRUE(result.is_error()) << "prefix " << n;
    EXPECT_TRUE(is_known_error(result.message())) << result.message();
  }
  // Each round flips 1 to 4 random bits, and every third round also truncates at a random length;
  // any failure must carry a known text.
  std::uniform_int_distribution<size_t> position(0, file.size() - 1);
  std::uniform_int_distribution<int> flips(1, 4), bit(0, 7);
  for (int round = 0; round < 4000; ++round) {
    std::string damaged = file;
    for (int f = flips(rng); f > 0; --f) damaged[position(rng)] ^= static_cast<char>(1 << bit(rng));
    if (round % 3 == 0) damaged.resize(position(rng));
    auto result = decode_lsp1(damaged);
    if (result.is_error()) {
      EXPECT_TRUE(is_known_error(result.message())) << result.message();
      continue;
    }
    // A flip inside a weight or a delta still decodes; the index must stay usable.
    const LearnedSparseIndex finished = finish_learned_sparse_index(std::move(result).value());
    core::TextWeightMap query;
    for (size_t t = 0; t < finished.terms.size(); t += 3) query.set(finished.terms[t], 1.0f);
    EXPECT_LE(learned_sparse_search(finished, query, 10, round % 2 == 0).size(), 10u);
  }
}

class Lsp1FileTest : public test_util::TempDirTest {
 protected:
  // The base SetUp runs first so the temporary directory exists before path() names sparse.bin
  // inside it.
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    path_ = path("sparse.bin");
  }

  std::string path_;
};

TEST_F(Lsp1FileTest, WritesThroughTemporarySibling) {
  core::FileSystem& fs = core::default_file_system();
  ASSERT_OK(write_lsp1_file(fs, path_, golden_index()));
  ASSERT_OK_AND_ASSIGN(const std::string on_disk, fs.read_file(path_));
  EXPECT_EQ(on_disk, kGoldenFile);
  ASSERT_OK_AND_ASSIGN(const auto names, fs.list_dir(dir_));
  // Only sparse.bin is listed, so no temporary sibling is left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"sparse.bin"}));

  // An index with no LSP1 form leaves the old file as it was.
  LearnedSparseIndex too_long;
  intern_sparse_term(too_long, std::string(70000, 'x'));
  // Encoding fails before anything is written, so the old file stays as it was.
  EXPECT_ERROR_TEXT(write_lsp1_file(fs, path_, too_long), "LSP1: term longer than 65535 bytes");
  ASSERT_OK_AND_ASSIGN(const std::string after, fs.read_file(path_));
  EXPECT_EQ(after, kGoldenFile);

  // The directory is not created.
  EXPECT_TRUE(write_lsp1_file(fs, dir_ + "/missing/sparse.bin", golden_index()).is_error());
}

// The old version is the empty index and the new one the golden index; the file is reset to the
// old version before each step, and steps run from 1 up to the count taken from one successful
// write.
TEST_F(Lsp1FileTest, EveryFailedStepKeepsOldOrNewContents) {
  core::FaultInjectionFileSystem fs(core::default_file_system());
  ASSERT_OK(write_lsp1_file(fs, path_, LearnedSparseIndex{}));
  ASSERT_OK_AND_ASSIGN(const std::string old_file, fs.read_file(path_));
  fs.reset_counters();
  ASSERT_OK(write_lsp1_file(fs, path_, golden_index()));
  const uint64_t steps = fs.count(core::FaultKind::Any);
  ASSERT_GE(steps, 4u);  // write, sync, rename, directory sync
  // At least one rename shows the contents reach path by being renamed into place.
  EXPECT_GE(fs.count(core::FaultKind::Rename), 1u);

  for (uint64_t step = 1; step <= steps; ++step) {
    ASSERT_OK(write_lsp1_file(fs, path_, LearnedSparseIndex{}));
    fs.inject(core::Fault{core::FaultKind::Any, step, false, true});
    const core::Status status = write_lsp1_file(fs, path_, golden_index());
    EXPECT_ERROR_TEXT(status, "injected fault");
    fs.clear_fault();
    ASSERT_OK_AND_ASSIGN(const std::string now, fs.read_file(path_));
    EXPECT_TRUE(now == old_file || now == kGoldenFile) << "step " << step;
    // After a simulated power loss the file is whole, old or new.
    ASSERT_OK(fs.simulate_crash());
    ASSERT_OK_AND_ASSIGN(const std::string after_crash, fs.read_file(path_));
    EXPECT_TRUE(after_crash == old_file || after_crash == kGoldenFile) << "step " << step;
  }
}

// Truncated input counts as corruption, while an index the encoder refuses counts as an invalid
// argument, so callers can tell a bad file from bad input.
TEST(Lsp1Test, ReaderErrorsAreCorruptionEncoderErrorsInvalidArguments) {
  LearnedSparseIndex index;
  core::TextWeightMap w;
  w.set("alpha", 1.5f);
  w.set("beta", 0.25f);
  learned_sparse_add_document(index, 3, w);
  learned_sparse_add_document(index, 900, w);
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_lsp1(index));
  for (size_t n = 0; n < file.size(); ++n) {
    const auto result = decode_lsp1(std::string_view(file).substr(0, n));
    ASSERT_TRUE(result.is_error());
    EXPECT_TRUE(result.is_corruption()) << result.message();
  }
  LearnedSparseIndex twice;
  twice.terms = {"t", "t"};
  EXPECT_TRUE(encode_lsp1(twice).is_invalid_argument());
}

}  // namespace
}  // namespace quivra::sparse
