#include "sparse/qbm3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/byte_codec.h"
#include "core/file_system.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/qbm3_internal.h"
#include "sparse/qbm3_search.h"

namespace quivra::sparse {
namespace {

using quivra::test_util::bytes_of;

// The worked example: term "t" whose only block holds (5, tf 1), (7, tf 3)
// and (20, tf 130), average document length 10.
Bm25Snapshot worked_example() {
  Bm25Snapshot s;
  s.postings["t"] = {{5, 1}, {7, 3}, {20, 130}};
  s.doc_freq["t"] = 3;
  s.doc_count = 3;
  s.avg_doc_len = 10.0f;
  return s;
}

const std::string kWorkedBlock = bytes_of({0x14, 0, 0, 0, 0, 0, 0, 0,  // last_doc_id 20
                                           0x03, 0, 0, 0,              // count
                                           0xC3, 0xE6, 0x00, 0x40,     // max_score 2.0140846
                                           0x04,                       // bit_width
                                           0x02, 0, 0, 0,              // delta_bytes
                                           0x04, 0, 0, 0,              // tf_bytes
                                           0x25, 0x0D,                 // deltas 5, 2, 13
                                           0x00, 0x02, 0x81, 0x01});   // tfs 1, 3, 130

const std::string kWorkedFile = bytes_of({'Q', 'B', 'M', '3', 2, 0, 0, 0,  // magic, version
                                          3, 0, 0, 0,                      // doc_count
                                          0x00, 0x00, 0x20, 0x41,          // avg_doc_len 10.0
                                          1, 0, 0, 0,                      // term_count
                                          1, 0, 't', 3, 0, 0, 0,           // dictionary: "t", df 3
                                          0, 0, 0, 0, 39, 0, 0, 0,         // offset 0, length 39
                                          3, 0, 0, 0, 1, 0, 0, 0}) +       // count, block_count
                                kWorkedBlock;

TEST(Qbm3Test, WorkedExampleBytes) {
  EXPECT_FLOAT_EQ(qbm3_tf_score(1, 10.0f), 1.5827339f);
  EXPECT_FLOAT_EQ(qbm3_tf_score(3, 10.0f), 1.8487396f);
  EXPECT_EQ(std::bit_cast<uint32_t>(qbm3_tf_score(130, 10.0f)), 0x4000E6C3u);
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(worked_example()));
  EXPECT_EQ(file, kWorkedFile);

  ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
  EXPECT_EQ(view.doc_count, 3u);
  EXPECT_EQ(view.avg_doc_len, 10.0f);
  EXPECT_EQ(view.term_count, 1u);
  EXPECT_EQ(view.postings_base, 20u + 2 + 1 + 12);
  ASSERT_EQ(view.dict.size(), 1u);
  EXPECT_EQ(view.dict[0], (Qbm3DictEntry{22, 1, 3, 0, 39}));
  EXPECT_EQ(view.term(0), "t");

  const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(file, view.postings_base + 8);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->last_doc_id, 20u);
  EXPECT_EQ(header->count, 3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(header->max_score), 0x4000E6C3u);
  EXPECT_EQ(header->bit_width, 4);
  EXPECT_EQ(header->payload_start, view.postings_base + 8 + 25);
  EXPECT_EQ(header->payload_end, file.size());
  Qbm3Block block;
  ASSERT_OK(decode_qbm3_block(file, *header, 0, block));
  ASSERT_EQ(block.count, 3u);
  EXPECT_EQ(std::vector<uint64_t>(block.ids.begin(), block.ids.begin() + 3), (std::vector<uint64_t>{5, 7, 20}));
  EXPECT_EQ(std::vector<uint32_t>(block.tfs.begin(), block.tfs.begin() + 3), (std::vector<uint32_t>{1, 3, 130}));

  ASSERT_OK_AND_ASSIGN(const Bm25Snapshot decoded, decode_qbm3(file));
  EXPECT_EQ(decoded.postings, worked_example().postings);
  EXPECT_EQ(decoded.doc_freq, worked_example().doc_freq);
  EXPECT_EQ(decoded.doc_lengths, (Bm25DocLengthMap{{5, 1}, {7, 3}, {20, 130}}));
  EXPECT_EQ(decoded.doc_count, 3u);
  EXPECT_EQ(decoded.avg_doc_len, 10.0f);
  EXPECT_TRUE(decoded.postings_sorted);
}

TEST(Qbm3Test, TfScoreUsesAnAverageOfAtLeastOne) {
  const float at_one = qbm3_tf_score(4, 1.0f);
  EXPECT_EQ(qbm3_tf_score(4, 0.25f), at_one);
  EXPECT_EQ(qbm3_tf_score(4, 0.0f), at_one);
  EXPECT_EQ(qbm3_tf_score(4, std::numeric_limits<float>::quiet_NaN()), at_one);
  EXPECT_EQ(qbm3_tf_score(0, 5.0f), 0.0f);
  // The tf stands in for the document length: against a larger average
  // that length is relatively shorter, so the tf weighs more.
  EXPECT_LT(qbm3_tf_score(4, 2.0f), qbm3_tf_score(4, 50.0f));
}

// Fields of the single term's postings in an encoded file.
struct TermLayout {
  uint32_t count = 0;
  uint32_t block_count = 0;
  std::vector<Qbm3BlockHeader> blocks;
};

TermLayout layout_of(const std::string& file, size_t term) {
  TermLayout out;
  auto view = parse_qbm3_header(file);
  EXPECT_TRUE(view.is_ok());
  if (!view.is_ok() || term >= view->dict.size()) return out;
  uint64_t at = view->postings_base + view->dict[term].postings_offset;
  std::memcpy(&out.count, file.data() + at, 4);
  std::memcpy(&out.block_count, file.data() + at + 4, 4);
  at += 8;
  for (uint32_t b = 0; b < out.block_count; ++b) {
    auto h = read_qbm3_block_header(file, at);
    EXPECT_TRUE(h.has_value());
    if (!h) break;
    out.blocks.push_back(*h);
    at = h->payload_end;
  }
  return out;
}

Bm25PostingList postings_with_ids(uint64_t first, size_t n) {
  Bm25PostingList list;
  for (size_t i = 0; i < n; ++i) list.push_back({first + i, 1});
  return list;
}

TEST(Qbm3Test, EncodingEdgeCases) {
  Bm25Snapshot empty;
  empty.doc_count = 7;
  empty.avg_doc_len = 2.5f;
  ASSERT_OK_AND_ASSIGN(std::string file, encode_qbm3(empty));
  EXPECT_EQ(file, bytes_of({'Q', 'B', 'M', '3', 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0x20, 0x40, 0, 0, 0, 0}));
  ASSERT_OK_AND_ASSIGN(Bm25Snapshot decoded, decode_qbm3(file));
  EXPECT_TRUE(decoded.postings.empty() && decoded.doc_freq.empty() && decoded.doc_lengths.empty());
  EXPECT_EQ(decoded.doc_count, 7u);
  EXPECT_EQ(decoded.avg_doc_len, 2.5f);

  struct BlockCase {
    size_t postings;
    std::vector<uint32_t> block_counts;
  };
  for (const BlockCase& c : {BlockCase{0, {}}, BlockCase{1, {1}}, BlockCase{128, {128}}, BlockCase{129, {128, 1}},
                             BlockCase{300, {128, 128, 44}}}) {
    Bm25Snapshot s;
    s.postings["a"] = postings_with_ids(1, c.postings);
    ASSERT_OK_AND_ASSIGN(file, encode_qbm3(s));
    const TermLayout layout = layout_of(file, 0);
    EXPECT_EQ(layout.count, c.postings);
    EXPECT_EQ(layout.block_count, c.block_counts.size());
    std::vector<uint32_t> counts;
    for (const auto& h : layout.blocks) counts.push_back(h.count);
    EXPECT_EQ(counts, c.block_counts) << c.postings << " postings";
    ASSERT_OK_AND_ASSIGN(decoded, decode_qbm3(file));
    EXPECT_EQ(decoded.postings.at("a"), s.postings.at("a"));
  }

  // Out of order: written sorted; no doc_freq entry: the posting count; tf 0
  // is stored as varint 0 and comes back as 1.
  Bm25Snapshot s;
  s.postings["b"] = {{9, 2}, {3, 0}, {6, 1}};
  ASSERT_OK_AND_ASSIGN(file, encode_qbm3(s));
  ASSERT_OK_AND_ASSIGN(Qbm3View view, parse_qbm3_header(file));
  EXPECT_EQ(view.dict[0].doc_freq, 3u);
  ASSERT_OK_AND_ASSIGN(decoded, decode_qbm3(file));
  EXPECT_EQ(decoded.postings.at("b"), (Bm25PostingList{{3, 1}, {6, 1}, {9, 2}}));
  EXPECT_EQ(decoded.doc_freq.at("b"), 3u);

  // A lone document 0: every delta 0, bit width 0, no delta bytes.
  Bm25Snapshot zero;
  zero.postings["z"] = {{0, 4}};
  ASSERT_OK_AND_ASSIGN(file, encode_qbm3(zero));
  TermLayout layout = layout_of(file, 0);
  ASSERT_EQ(layout.blocks.size(), 1u);
  EXPECT_EQ(layout.blocks[0].bit_width, 0);
  EXPECT_EQ(layout.blocks[0].delta_bytes, 0u);
  ASSERT_OK_AND_ASSIGN(decoded, decode_qbm3(file));
  EXPECT_EQ(decoded.postings.at("z"), (Bm25PostingList{{0, 4}}));

  // Gaps of 2^32 - 1 are the largest a list may hold; ids above 2^32 are fine.
  Bm25Snapshot wide;
  const uint64_t gap = (uint64_t{1} << 32) - 1;
  wide.postings["w"] = {{gap, 1}, {2 * gap, 1}, {2 * gap, 1}, {3 * gap, 7}};
  ASSERT_OK_AND_ASSIGN(file, encode_qbm3(wide));
  layout = layout_of(file, 0);
  ASSERT_EQ(layout.blocks.size(), 1u);
  EXPECT_EQ(layout.blocks[0].bit_width, 32);
  EXPECT_EQ(layout.blocks[0].last_doc_id, 3 * gap);
  ASSERT_OK_AND_ASSIGN(decoded, decode_qbm3(file));
  EXPECT_EQ(decoded.postings.at("w"), wide.postings.at("w"));

  // A term of 70,000 bytes is stored as its first 65,535.
  Bm25Snapshot long_term;
  long_term.postings[std::string(70000, 'q')] = {{1, 1}};
  ASSERT_OK_AND_ASSIGN(file, encode_qbm3(long_term));
  ASSERT_OK_AND_ASSIGN(view, parse_qbm3_header(file));
  EXPECT_EQ(view.dict[0].term_len, 65535);
  EXPECT_EQ(view.term(0), std::string(65535, 'q'));

  // Terms that share their first 65,535 bytes are stored as equal
  // neighbours and read back as one term holding all their postings; a
  // document in more than one keeps one posting with the summed tf.
  Bm25Snapshot shared;
  const std::string prefix(65535, 'q');
  shared.postings[prefix] = {{2, 1}, {9, 1}};
  shared.postings[prefix + "a"] = {{1, 2}, {2, 3}};
  shared.postings[prefix + "b"] = {{5, 1}};
  shared.postings["r"] = {{1, 1}};
  ASSERT_OK_AND_ASSIGN(file, encode_qbm3(shared));
  ASSERT_OK_AND_ASSIGN(view, parse_qbm3_header(file));
  ASSERT_EQ(view.dict.size(), 4u);
  ASSERT_OK_AND_ASSIGN(decoded, decode_qbm3(file));
  EXPECT_EQ(decoded.postings.size(), 2u);
  EXPECT_EQ(decoded.postings.at(prefix), (Bm25PostingList{{1, 2}, {2, 4}, {5, 1}, {9, 1}}));
  EXPECT_EQ(decoded.doc_freq.at(prefix), 4u);
  EXPECT_EQ(decoded.doc_freq.at("r"), 1u);
  EXPECT_EQ(decoded.doc_lengths[1], 3u);
  EXPECT_EQ(decoded.doc_lengths[2], 4u);
}

// A term's postings area written field by field with the byte codecs: the
// plain form of the block layout, for the encoder's bytes to be held
// against. REQUIRES: `list` sorted by id, gaps below 2^32.
std::string plain_postings_area(const Bm25PostingList& list, float avg_doc_len) {
  std::string area;
  core::put_u32(area, static_cast<uint32_t>(list.size()));
  core::put_u32(area, static_cast<uint32_t>((list.size() + kQbm3BlockSize - 1) / kQbm3BlockSize));
  uint64_t previous = 0;
  for (size_t start = 0; start < list.size(); start += kQbm3BlockSize) {
    const size_t count = std::min<size_t>(kQbm3BlockSize, list.size() - start);
    std::vector<uint32_t> deltas;
    std::string tfs;
    float max_score = 0.0f;
    for (size_t i = start; i < start + count; ++i) {
      deltas.push_back(static_cast<uint32_t>(list[i].doc_id - previous));
      previous = list[i].doc_id;
      max_score = std::max(max_score, qbm3_tf_score(list[i].tf, avg_doc_len));
      core::put_varint(tfs, list[i].tf == 0 ? 0 : uint64_t{list[i].tf} - 1);
    }
    const unsigned width = static_cast<unsigned>(std::bit_width(*std::max_element(deltas.begin(), deltas.end())));
    std::string packed((count * width + 7) / 8, '\0');
    for (size_t i = 0; i < count; ++i) {
      for (unsigned b = 0; b < width; ++b) {
        if ((deltas[i] >> b) & 1u) packed[(i * width + b) / 8] |= static_cast<char>(1u << ((i * width + b) % 8));
      }
    }
    core::put_u64(area, list[start + count - 1].doc_id);
    core::put_u32(area, static_cast<uint32_t>(count));
    core::put_f32(area, max_score);
    core::put_u8(area, static_cast<uint8_t>(width));
    core::put_u32(area, static_cast<uint32_t>(packed.size()));
    core::put_u32(area, static_cast<uint32_t>(tfs.size()));
    area += packed;
    area += tfs;
  }
  return area;
}

// The encoder's postings areas are the plain form's bytes over seeded lists
// of every awkward shape: lengths around the block size, tf 0, tfs of one to
// five varint bytes (and those past the cached scores), gaps of every width
// up to 2^32 - 1 (which carry the ids past 2^32), repeated ids.
TEST(Qbm3Test, PostingsAreasAreThoseOfThePlainForm) {
  std::mt19937_64 rng(34);
  const uint32_t tfs[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 16383, 16384, 2097152, 268435456,
                          std::numeric_limits<uint32_t>::max()};
  Bm25Snapshot s;
  s.avg_doc_len = 7.25f;
  for (const size_t length : {size_t{1}, size_t{2}, size_t{127}, size_t{128}, size_t{129}, size_t{255}, size_t{256},
                              size_t{257}, size_t{1000}}) {
    for (const unsigned max_width : {0u, 1u, 5u, 17u, 31u, 32u}) {
      Bm25PostingList list;
      uint64_t id = rng() % 1000;
      for (size_t i = 0; i < length; ++i) {
        if (i > 0 && max_width > 0) {
          const uint64_t limit = max_width == 32 ? (uint64_t{1} << 32) - 1 : (uint64_t{1} << max_width) - 1;
          id += rng() % 4 == 0 ? limit : rng() % (limit + 1);
        }
        const uint32_t tf = rng() % 2 == 0 ? tfs[rng() % std::size(tfs)] : static_cast<uint32_t>(rng() % 6);
        list.push_back({id, tf});
      }
      s.postings["t" + std::to_string(length) + "w" + std::to_string(max_width)] = std::move(list);
    }
  }
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
  ASSERT_EQ(view.dict.size(), s.postings.size());
  for (size_t i = 0; i < view.dict.size(); ++i) {
    const Bm25PostingList& list = s.postings.at(std::string(view.term(i)));
    const std::string plain = plain_postings_area(list, s.avg_doc_len);
    EXPECT_EQ(view.dict[i].postings_len, plain.size()) << view.term(i);
    EXPECT_EQ(file.substr(view.postings_base + view.dict[i].postings_offset, view.dict[i].postings_len), plain)
        << view.term(i);
  }
}

TEST(Qbm3Test, EncoderRefusesGapsOfTwoToThe32) {
  const uint64_t two32 = uint64_t{1} << 32;
  const std::vector<Bm25PostingList> refused = {
      {{1, 1}, {1 + two32, 1}},             // consecutive ids
      {{two32, 1}},                         // the first id against 0
      {{two32 + 5, 1}, {two32 + 6, 1}},     // ids above 2^32 from the start
  };
  for (const auto& list : refused) {
    Bm25Snapshot s;
    s.postings["ok"] = {{1, 1}};
    s.postings["x"] = list;
    EXPECT_ERROR_TEXT(encode_qbm3(s), "QBM3 document id gap of 2^32 or more");
  }
  // The gap may fall between blocks too.
  Bm25Snapshot across;
  across.postings["x"] = postings_with_ids(0, 128);
  across.postings["x"].push_back({127 + two32, 1});
  EXPECT_ERROR_TEXT(encode_qbm3(across), "QBM3 document id gap of 2^32 or more");
}

// A seeded snapshot with a Zipf-like spread of term lengths, duplicate-free
// ascending lists and tfs mostly small, some large.
Bm25Snapshot random_snapshot(uint64_t seed, int terms, uint64_t docs) {
  std::mt19937_64 rng(seed);
  Bm25Snapshot s;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::geometric_distribution<uint32_t> small_tf(0.6);
  for (int t = 0; t < terms; ++t) {
    const double density = std::min(1.0, 2.0 / (t + 1));
    Bm25PostingList list;
    for (uint64_t d = 0; d < docs; ++d) {
      if (unit(rng) >= density) continue;
      const uint32_t tf = unit(rng) < 0.01 ? 1 + static_cast<uint32_t>(rng() % 100000) : small_tf(rng) + 1;
      list.push_back({d * 3 + (seed & 1), tf});
    }
    s.postings["w" + std::to_string(t) + (t % 7 == 0 ? "\u17A0" : "")] = std::move(list);
    if (t % 5 != 0) s.doc_freq["w" + std::to_string(t) + (t % 7 == 0 ? "\u17A0" : "")] = 1 + static_cast<uint32_t>(rng() % 500);
  }
  s.doc_count = static_cast<uint32_t>(docs);
  s.avg_doc_len = static_cast<float>(1.0 + unit(rng) * 30.0);
  return s;
}

TEST(Qbm3Test, EncodeDecodeEncodeIsIdentity) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const Bm25Snapshot original = random_snapshot(seed, 40, 2000);
    ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(original));
    ASSERT_OK_AND_ASSIGN(const Bm25Snapshot decoded, decode_qbm3(file));
    ASSERT_OK_AND_ASSIGN(const std::string again, encode_qbm3(decoded));
    EXPECT_EQ(again, file) << "seed " << seed;
    EXPECT_EQ(decoded.postings, original.postings);
    EXPECT_TRUE(decoded.postings_sorted);
    // doc_freq: the snapshot's value, else the posting count.
    for (const auto& [term, list] : original.postings) {
      const auto df = original.doc_freq.find(term);
      EXPECT_EQ(decoded.doc_freq.at(term), df != original.doc_freq.end() ? df->second : list.size()) << term;
    }
    // doc_lengths: per document, the sum of its tfs (saturating).
    Bm25DocLengthMap sums;
    for (const auto& [term, list] : original.postings) {
      for (const Bm25Posting& p : list) {
        const uint64_t sum = uint64_t{sums[p.doc_id]} + p.tf;
        sums[p.doc_id] = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
      }
    }
    EXPECT_EQ(decoded.doc_lengths, sums);
  }
}

// Encoding in runs of terms gives the bytes of one run, whatever the run
// length; the terms come back in file order; a gap error in a later run is
// still the answer.
TEST(Qbm3Test, EncodingInRunsGivesTheSameBytes) {
  Bm25Snapshot s = random_snapshot(3, 300, 500);
  s.postings["unsorted"] = {{9, 1}, {4, 2}, {4, 1}, {1, 5}};
  std::vector<std::string> keys;
  for (const auto& [term, list] : s.postings) keys.push_back(term);
  std::sort(keys.begin(), keys.end());
  ASSERT_OK_AND_ASSIGN(const std::string whole, detail::encode_qbm3_in_runs(s, keys.size(), nullptr));
  for (const size_t per_run : {size_t{1}, size_t{3}, size_t{17}, size_t{299}, size_t{10000}}) {
    std::vector<std::string> terms;
    ASSERT_OK_AND_ASSIGN(const std::string runs, detail::encode_qbm3_in_runs(s, per_run, &terms));
    EXPECT_EQ(runs, whole) << per_run;
    EXPECT_EQ(terms, keys) << per_run;
  }
  std::vector<std::string> terms;
  ASSERT_OK_AND_ASSIGN(const std::string public_entry, encode_qbm3(s, &terms));
  EXPECT_EQ(public_entry, whole);
  EXPECT_EQ(terms, keys);

  s.postings["zzz"] = {{uint64_t{1} << 33, 1}};
  EXPECT_ERROR_TEXT(detail::encode_qbm3_in_runs(s, 5, nullptr), "QBM3 document id gap of 2^32 or more");
}

// Lists handed over one term at a time by a fill give the bytes, terms and
// errors of the same lists held in spans: terms enough for several runs,
// lists out of id order with repeated ids, empty lists, ids past 2^32,
// document frequencies other than the list lengths, and a gap of 2^32 in a
// late run. The end of the fills is told once, after the last.
TEST(Qbm3Test, FilledListsEncodeAsTheirSpans) {
  Bm25Snapshot s = random_snapshot(11, static_cast<int>(2 * detail::kQbm3TermsPerRun + 300), 60);
  s.postings["unsorted"] = {{9, 1}, {4, 2}, {4, 1}, {1, 5}, {0, 300}};
  s.postings["far"] = {{(uint64_t{1} << 32) - 1, 3}, {(uint64_t{1} << 33) - 2, 1}};
  s.postings["empty"] = {};
  for (const bool gap : {false, true}) {
    if (gap) s.postings["zz"] = {{uint64_t{1} << 33, 1}};
    std::vector<Qbm3TermInput> spans;
    for (const auto& [term, list] : s.postings) {
      const auto df = s.doc_freq.find(term);
      spans.push_back({term, list, df != s.doc_freq.end() ? df->second : static_cast<uint32_t>(list.size())});
    }
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.term < b.term; });
    std::vector<Qbm3FilledTermInput> filled;
    for (const Qbm3TermInput& input : spans) filled.push_back({input.term, input.doc_freq});
    std::atomic<size_t> fills = 0;
    const auto fill = [&](size_t i, Bm25PostingList& postings) {
      postings.assign(spans[i].postings.begin(), spans[i].postings.end());
      ++fills;
    };
    std::vector<size_t> fills_when_done;
    const auto done = [&] { fills_when_done.push_back(fills.load()); };
    std::vector<std::string> span_terms;
    std::vector<std::string> filled_terms;
    const core::Result<std::string> from_spans = encode_qbm3_sorted_terms(spans, 123, 6.5f, &span_terms);
    const core::Result<std::string> from_fill =
        encode_qbm3_sorted_terms(filled, fill, done, 123, 6.5f, &filled_terms);
    // Once, after every fill: on the gap the run that meets it stops early.
    ASSERT_EQ(fills_when_done.size(), 1u);
    EXPECT_EQ(fills_when_done[0], fills.load());
    if (!gap) {
      EXPECT_EQ(fills_when_done[0], spans.size());
    }
    if (gap) {
      EXPECT_ERROR_TEXT(from_spans, "QBM3 document id gap of 2^32 or more");
      EXPECT_ERROR_TEXT(from_fill, "QBM3 document id gap of 2^32 or more");
      continue;
    }
    ASSERT_OK(from_spans);
    ASSERT_OK(from_fill);
    EXPECT_EQ(*from_fill, *from_spans);
    EXPECT_EQ(filled_terms, span_terms);
    ASSERT_OK_AND_ASSIGN(const Bm25Snapshot decoded, decode_qbm3(*from_fill));
    EXPECT_EQ(decoded.postings.at("unsorted"), (Bm25PostingList{{0, 300}, {1, 5}, {4, 2}, {4, 1}, {9, 1}}));
  }
}

// A live index grown batch after batch (its term table in step, some
// lists out of id order, empty and Unicode texts) encodes in place to the
// bytes of the snapshot copied out of it, with the same terms.
TEST(Qbm3Test, EncodingALiveIndexGivesTheBytesOfItsSnapshot) {
  const std::vector<std::string> words = {"alpha", "Beta", "déjà", "東京", "😀", "x1", "42", "naïve", "a", ""};
  std::mt19937 rng(7);
  Bm25Index index;
  for (size_t batch = 0; batch < 6; ++batch) {
    std::vector<std::string> texts;
    std::vector<Bm25Document> docs;
    for (size_t i = 0; i < 150; ++i) {
      std::string text;
      const size_t count = rng() % 12;
      for (size_t w = 0; w < count; ++w) text += words[rng() % words.size()] + " ";
      texts.push_back(std::move(text));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // The last batch goes below the ids before it, leaving lists unsorted.
      const uint64_t id = batch == 5 ? 3 * i + 1 : 1000 + batch * 1000 + i * 2;
      docs.push_back({id, texts[i]});
    }
    bm25_add_snapshot(index, build_bm25_snapshot(docs));
  }
  std::vector<std::string> expected_terms;
  ASSERT_OK_AND_ASSIGN(const std::string expected, encode_qbm3(snapshot_bm25_index(index), &expected_terms));
  std::vector<std::string> terms;
  ASSERT_OK_AND_ASSIGN(const std::string image, encode_qbm3(index, &terms));
  EXPECT_EQ(image, expected);
  EXPECT_EQ(terms, expected_terms);
  EXPECT_GT(terms.size(), 5u);
}

TEST(Qbm3Test, BlockDecodingRules) {
  Qbm3BlockHeader h;
  h.count = 3;
  h.bit_width = 4;
  h.delta_bytes = 1;  // holds only the first two deltas: the third reads as 0
  h.tf_bytes = 7;
  const std::string payload = bytes_of({0x25, 0x7F, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x00});
  h.payload_start = 0;
  h.payload_end = payload.size();
  Qbm3Block block;
  ASSERT_OK(decode_qbm3_block(payload, h, 100, block));
  EXPECT_EQ(std::vector<uint64_t>(block.ids.begin(), block.ids.begin() + 3), (std::vector<uint64_t>{105, 107, 107}));
  // 127 + 1; a 5-byte varint of 2^32 - 1 saturates; then 0 + 1.
  EXPECT_EQ(std::vector<uint32_t>(block.tfs.begin(), block.tfs.begin() + 3),
            (std::vector<uint32_t>{128, std::numeric_limits<uint32_t>::max(), 1}));

  // Ids grow in u64 from the given previous id.
  h.count = 1;
  h.bit_width = 32;
  h.delta_bytes = 4;
  h.tf_bytes = 1;
  const std::string big = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  h.payload_end = big.size();
  ASSERT_OK(decode_qbm3_block(big, h, uint64_t{1} << 40, block));
  EXPECT_EQ(block.ids[0], (uint64_t{1} << 40) + 0xFFFFFFFFu);

  struct Malformed {
    const char* name;
    uint32_t count;
    uint8_t bit_width;
    std::string tfs;
    const char* error;
  };
  const std::vector<Malformed> cases = {
      {"count_0", 0, 0, bytes_of({0}), "invalid QBM3 block count"},
      {"count_129", 129, 0, std::string(129, '\0'), "invalid QBM3 block count"},
      {"count_huge", 0xFFFFFFFF, 0, std::string(200, '\0'), "invalid QBM3 block count"},
      {"width_33", 1, 33, bytes_of({0}), "invalid QBM3 bit width"},
      {"fewer_varints", 3, 0, bytes_of({0, 0}), "truncated QBM3 tf varints"},
      {"varint_cut", 1, 0, bytes_of({0x80, 0x80}), "truncated QBM3 tf varints"},
      {"six_byte_varint", 1, 0, bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "over-long QBM3 tf varint"},
      {"five_continuations", 1, 0, bytes_of({0x80, 0x80, 0x80, 0x80, 0x80}), "over-long QBM3 tf varint"},
  };
  for (const Malformed& c : cases) {
    Qbm3BlockHeader m;
    m.count = c.count;
    m.bit_width = c.bit_width;
    m.tf_bytes = static_cast<uint32_t>(c.tfs.size());
    m.payload_end = c.tfs.size();
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(decode_qbm3_block(c.tfs, m, 0, block), c.error);
  }

  // The tfs alone (what a scan decodes of a block it only checks): a count
  // above the block size is refused before anything is written, however
  // many well-formed varints follow.
  Qbm3BlockHeader checked;
  checked.count = 129;
  const std::string ones(200, '\x01');
  checked.tf_bytes = static_cast<uint32_t>(ones.size());
  checked.payload_end = ones.size();
  std::vector<uint32_t> room(200, 7);
  EXPECT_ERROR_TEXT(detail::decode_qbm3_tfs(ones, checked, room.data()), "invalid QBM3 block count");
  EXPECT_EQ(std::count(room.begin(), room.end(), 7u), 200);
  checked.count = kQbm3BlockSize;
  ASSERT_OK(detail::decode_qbm3_tfs(ones, checked, room.data()));
  EXPECT_EQ(std::count(room.begin(), room.end(), 2u), static_cast<long>(kQbm3BlockSize));
}

struct ParseErrorCase {
  const char* name;
  std::string bytes;
  const char* error;
};

TEST(Qbm3Test, ReaderErrors) {
  const std::string header = kWorkedFile.substr(0, 20);
  const std::string postings = kWorkedFile.substr(35);
  std::string version3 = kWorkedFile;
  version3[4] = 3;
  std::string two_terms = kWorkedFile.substr(0, 35);
  two_terms[16] = 2;
  std::string far_offset = kWorkedFile;
  far_offset[27] = 0x7F;  // postings_offset 127
  std::string short_block_count = kWorkedFile;
  short_block_count[39] = 2;  // a second block that is not there
  std::string long_delta = kWorkedFile;
  long_delta[35 + 8 + 17] = 9;  // delta_bytes 9 runs past the end
  std::string bad_width = kWorkedFile;
  bad_width[35 + 8 + 16] = 40;
  const std::vector<ParseErrorCase> parse_cases = {
      {"empty", "", "invalid QBM3 magic"},
      {"19_bytes", kWorkedFile.substr(0, 19), "invalid QBM3 magic"},
      {"other_magic", "QBM2" + kWorkedFile.substr(4), "invalid QBM3 magic"},
      {"version_3", version3, "unsupported QBM3 version 3 (expected 2)"},
      {"version_0", header.substr(0, 4) + bytes_of({0}) + header.substr(5), "unsupported QBM3 version 0 (expected 2)"},
      {"dict_missing", header, "truncated QBM3 dict"},
      {"dict_length_cut", header + bytes_of({1}), "truncated QBM3 dict"},
      {"dict_entry_cut", kWorkedFile.substr(0, 34), "truncated QBM3 dict entry"},
      {"second_entry_missing", two_terms, "truncated QBM3 dict"},
  };
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(parse_qbm3_header(c.bytes), c.error);
    EXPECT_ERROR_TEXT(decode_qbm3(c.bytes), c.error);
    EXPECT_ERROR_TEXT(Qbm3DictIndex::build(c.bytes), c.error);
  }
  const std::vector<ParseErrorCase> decode_cases = {
      {"postings_missing", kWorkedFile.substr(0, 35), "truncated QBM3 postings"},
      {"postings_header_cut", kWorkedFile.substr(0, 42), "truncated QBM3 postings"},
      {"offset_past_end", far_offset, "truncated QBM3 postings"},
      {"block_missing", kWorkedFile.substr(0, 43), "truncated QBM3 block header"},
      {"block_header_cut", kWorkedFile.substr(0, 67), "truncated QBM3 block header"},
      {"second_block_missing", short_block_count, "truncated QBM3 block header"},
      {"payload_cut", kWorkedFile.substr(0, kWorkedFile.size() - 1), "truncated QBM3 block payload"},
      {"delta_area_past_end", long_delta, "truncated QBM3 block payload"},
      {"bit_width_40", bad_width, "invalid QBM3 bit width"},
  };
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(parse_qbm3_header(c.bytes));
    EXPECT_OK(Qbm3DictIndex::build(c.bytes));
    EXPECT_ERROR_TEXT(decode_qbm3(c.bytes), c.error);
  }
  // Reserved bytes are not read.
  std::string reserved = kWorkedFile;
  reserved[5] = 9;
  reserved[7] = 1;
  EXPECT_OK(decode_qbm3(reserved));
}

// `file` with its dictionary replaced by `entries` (term, postings offset)
// over the same postings area: a file our writer never produces.
std::string with_dictionary(const std::string& file, const std::vector<std::pair<std::string, uint32_t>>& entries) {
  auto view = parse_qbm3_header(file);
  EXPECT_TRUE(view.is_ok());
  if (!view.is_ok()) return "";
  std::string out = file.substr(0, 16);
  core::put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [term, offset] : entries) {
    core::put_u16(out, static_cast<uint16_t>(term.size()));
    out += term;
    core::put_u32(out, 1);       // doc_freq
    core::put_u32(out, offset);  // postings_offset
    core::put_u32(out, 0);       // postings_len (not read)
  }
  return out + file.substr(view->postings_base);
}

// Entries whose postings share bytes would be copied once per entry (a few
// kilobytes of file could take gigabytes); the whole-file decoder refuses
// them, while entries that merely adjoin still decode.
TEST(Qbm3Test, EntriesSharingPostingsAreRefused) {
  std::mt19937_64 rng(1207);
  Bm25Snapshot s;
  for (const char* term : {"a", "b"}) {
    uint64_t id = rng() % 50;
    for (int i = 0; i < 300; ++i) {
      s.postings[term].push_back({id, 1 + static_cast<uint32_t>(rng() % 9)});
      id += 1 + rng() % 40;
    }
  }
  s.doc_count = 20000;
  s.avg_doc_len = 3.0f;
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
  const uint32_t a = view.dict[0].postings_offset;
  const uint32_t b = view.dict[1].postings_offset;
  // Where the second block of "a" starts, relative to the postings area.
  const TermLayout layout = layout_of(file, 0);
  ASSERT_GE(layout.blocks.size(), 2u);
  const auto a_block2 = static_cast<uint32_t>(layout.blocks[0].payload_end - view.postings_base);

  std::vector<std::pair<std::string, uint32_t>> many;
  for (int i = 0; i < 2000; ++i) many.push_back({"t" + std::to_string(i), a});
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> entries;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"adjoining", {{"a", a}, {"b", b}}, nullptr},
      {"listed_in_reverse", {{"b", b}, {"a", a}}, nullptr},
      {"same_start", {{"a", a}, {"b", a}}, "overlapping QBM3 postings"},
      {"two_thousand_at_one_start", many, "overlapping QBM3 postings"},
      {"start_inside_another", {{"a", a}, {"x", a_block2}, {"b", b}}, "overlapping QBM3 postings"},
      {"inner_entry_first", {{"x", a_block2}, {"a", a}, {"b", b}}, "overlapping QBM3 postings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = with_dictionary(file, c.entries);
    const auto decoded = decode_qbm3(bytes);
    if (c.error == nullptr) {
      ASSERT_OK(decoded);
      EXPECT_EQ(decoded->postings, s.postings);
    } else {
      EXPECT_ERROR_TEXT(decoded, c.error);
    }
  }
}

// Every list of `file` as the list reader takes it with `checks`: the
// postings per term in file order, or the first error.
core::Result<std::vector<Bm25PostingList>> read_lists(std::string_view file, Qbm3ListChecks checks) {
  ASSIGN_OR_RETURN(const Qbm3View view, parse_qbm3_header(file));
  ASSIGN_OR_RETURN(const Qbm3ListReader reader, Qbm3ListReader::make(view, checks));
  std::vector<Bm25PostingList> lists(view.dict.size());
  for (size_t i = 0; i < view.dict.size(); ++i) {
    ASSIGN_OR_RETURN(const Qbm3ListSpan span, reader.span(i));
    RETURN_IF_ERROR(reader.read(span, [&](const Qbm3Block& block) {
      for (uint32_t j = 0; j < block.count; ++j) lists[i].push_back({block.ids[j], block.tfs[j]});
      return core::OkStatus();
    }));
  }
  return lists;
}

// The decoder's postings of `file`, per term in file order.
std::vector<Bm25PostingList> decoded_lists(std::string_view file) {
  auto decoded = decode_qbm3(file);
  auto view = parse_qbm3_header(file);
  EXPECT_TRUE(decoded.is_ok() && view.is_ok());
  std::vector<Bm25PostingList> lists;
  if (!decoded.is_ok() || !view.is_ok()) return lists;
  for (size_t i = 0; i < view->dict.size(); ++i) lists.push_back(decoded->postings.at(std::string(view->term(i))));
  return lists;
}

// Whatever the writer makes, the strict reading takes, with the decoder's
// postings: lists of one posting to several full blocks and a partial one,
// id 0 first, gaps of every width up to 2^32 - 1 (ids past 2^32), large
// tfs, an empty file.
TEST(Qbm3ListReaderTest, TakesEveryFileTheWriterMakes) {
  std::vector<Bm25Snapshot> snapshots = {random_snapshot(3, 30, 3000), Bm25Snapshot{}};
  Bm25Snapshot shapes;
  for (const size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{300}}) {
    shapes.postings["n" + std::to_string(n)] = postings_with_ids(n % 2, n);
  }
  std::mt19937_64 rng(88);
  Bm25PostingList wide;
  uint64_t id = 0;
  for (int i = 0; i < 400; ++i) {
    wide.push_back({id, 1 + static_cast<uint32_t>(rng() % 300)});
    // Gaps of every bit width, the widest 2^32 - 1.
    id += i % 33 == 32 ? (uint64_t{1} << 32) - 1 : 1 + (rng() & ((uint64_t{1} << (i % 33)) - 1));
  }
  shapes.postings["wide"] = wide;
  shapes.doc_count = 500;
  shapes.avg_doc_len = 4.0f;
  snapshots.push_back(shapes);
  for (const Bm25Snapshot& snapshot : snapshots) {
    ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(snapshot));
    const std::vector<Bm25PostingList> want = decoded_lists(file);
    for (const Qbm3ListChecks checks : {Qbm3ListChecks::Decoder, Qbm3ListChecks::AsWritten}) {
      ASSERT_OK_AND_ASSIGN(const std::vector<Bm25PostingList> lists, read_lists(file, checks));
      EXPECT_EQ(lists, want);
    }
  }
}

// Files the decoder takes but the writer never makes: the strict reading
// refuses each, naming what is out of place. Each case changes one field or
// adds one byte.
TEST(Qbm3ListReaderTest, StrictReadingRefusesWhatTheWriterNeverMakes) {
  Bm25Snapshot s;
  s.postings["a"] = postings_with_ids(10, 200);  // blocks of 128 and 72
  s.postings["b"] = {{3, 2}, {9, 1}, {40, 7}};
  s.doc_count = 300;
  s.avg_doc_len = 2.0f;
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
  const uint64_t a = view.postings_base + view.dict[0].postings_offset;
  const TermLayout layout = layout_of(file, 0);
  ASSERT_EQ(layout.blocks.size(), 2u);
  const uint64_t block0 = a + 8;
  const uint64_t block1 = layout.blocks[0].payload_end;
  const auto changed = [&](uint64_t at, int by) {
    std::string out = file;
    out[at] = static_cast<char>(out[at] + by);
    return out;
  };
  Bm25Snapshot repeated = s;
  repeated.postings["b"] = {{3, 2}, {9, 1}, {9, 1}};
  ASSERT_OK_AND_ASSIGN(const std::string repeated_file, encode_qbm3(repeated));
  Bm25Snapshot empty;
  ASSERT_OK_AND_ASSIGN(const std::string empty_file, encode_qbm3(empty));
  const uint32_t b = view.dict[1].postings_offset;
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"list count raised", changed(a, 1), "irregular QBM3 list"},
      {"block count of the list lowered", changed(a + 4, -1), "irregular QBM3 list"},
      {"first block one posting short", changed(block0 + 8, -1), "irregular QBM3 list"},
      {"last id raised", changed(block1, 1), "irregular QBM3 block"},
      {"bit width raised", changed(block1 + 16, 1), "irregular QBM3 block"},
      {"a byte past the last list", file + std::string(1, '\0'), "irregular QBM3 list"},
      {"terms out of order", with_dictionary(file, {{"b", b}, {"a", 0}}), "unordered QBM3 dict"},
      {"an id twice in a list", repeated_file, "unordered QBM3 postings"},
      {"bytes past an empty dictionary", empty_file + "xy", "QBM3 postings not back to back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(read_lists(c.bytes, Qbm3ListChecks::Decoder));
    EXPECT_OK(decode_qbm3(c.bytes));
    EXPECT_ERROR_TEXT(read_lists(c.bytes, Qbm3ListChecks::AsWritten), c.error);
  }
}

// The dictionary as the writer lays it out, checked by the readers that walk
// it once (the dictionary index and the parser, with the as-written checks)
// exactly as check_qbm3_dictionary checks it: each case changes the terms'
// order or the lists' places, and each reader refuses it with the check's
// text, while the unchecked forms still take it. Terms cut to the same
// 65535 bytes are the one repeat the writer makes, and are taken.
TEST(Qbm3Test, OneWalkOverTheDictionaryChecksItAsWritten) {
  Bm25Snapshot s;
  s.postings["apple"] = postings_with_ids(3, 140);
  s.postings["melon"] = {{2, 1}, {9, 4}};
  s.postings["peach"] = {{5, 2}};
  s.doc_count = 200;
  s.avg_doc_len = 3.0f;
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
  ASSERT_EQ(view.dict.size(), 3u);
  // The bytes of entry i's term and of its postings_offset field.
  const auto term_at = [&](size_t i) { return view.dict[i].term_offset; };
  const auto offset_at = [&](size_t i) { return view.dict[i].term_offset + view.dict[i].term_len + 4; };
  const auto renamed = [&](size_t i, const std::string& term) {
    std::string out = file;
    out.replace(term_at(i), term.size(), term);
    return out;
  };
  const auto raised = [&](uint64_t at) {
    std::string out = file;
    out[at] = static_cast<char>(out[at] + 1);
    return out;
  };
  Bm25Snapshot empty;
  ASSERT_OK_AND_ASSIGN(const std::string empty_file, encode_qbm3(empty));
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"first two terms out of order", renamed(0, "zebra"), "unordered QBM3 dict"},
      {"last two terms out of order", renamed(2, "grape"), "unordered QBM3 dict"},
      {"a term twice", renamed(1, "apple"), "unordered QBM3 dict"},
      {"a list placed later", raised(offset_at(1)), "QBM3 postings not back to back"},
      {"the first list not at the postings base", raised(offset_at(0)), "QBM3 postings not back to back"},
      {"a byte past the last list", file + std::string(1, '\0'), "QBM3 postings not back to back"},
      {"the last list cut", file.substr(0, file.size() - 1), "QBM3 postings not back to back"},
      {"bytes past an empty dictionary", empty_file + "xy", "QBM3 postings not back to back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(check_qbm3_dictionary(c.bytes), c.error);
    EXPECT_ERROR_TEXT(Qbm3DictIndex::build(c.bytes, Qbm3ListChecks::AsWritten), c.error);
    EXPECT_ERROR_TEXT(parse_qbm3_header(c.bytes, Qbm3ListChecks::AsWritten), c.error);
    EXPECT_OK(Qbm3DictIndex::build(c.bytes));
    EXPECT_OK(parse_qbm3_header(c.bytes));
  }

  // Two terms cut to the same 65535 bytes: taken, and found as the parsed
  // view finds them.
  Bm25Snapshot cut;
  const std::string stem(70000, 'k');
  cut.postings[stem + "a"] = {{1, 1}};
  cut.postings[stem + "b"] = {{2, 1}};
  cut.postings["z"] = {{3, 1}};
  ASSERT_OK_AND_ASSIGN(const std::string cut_file, encode_qbm3(cut));
  EXPECT_OK(check_qbm3_dictionary(cut_file));
  ASSERT_OK_AND_ASSIGN(const Qbm3View checked, parse_qbm3_header(cut_file, Qbm3ListChecks::AsWritten));
  ASSERT_OK_AND_ASSIGN(const auto index, Qbm3DictIndex::build(cut_file, Qbm3ListChecks::AsWritten));
  for (const std::string& token : {std::string(65535, 'k'), std::string("z"), std::string("y")}) {
    const std::optional<Qbm3DictEntry> found = index->find(cut_file, token);
    std::optional<Qbm3DictEntry> expected;
    for (const Qbm3DictEntry& entry : checked.dict) {
      if (cut_file.substr(entry.term_offset, entry.term_len) == token) {
        expected = entry;
        break;
      }
    }
    EXPECT_EQ(found.has_value(), expected.has_value()) << token.size();
  }
}

// Lists of every shape the writer makes (deltas of every bit width, the
// first id 0 or not, blocks of 1 to 128 postings, tfs of one-byte varints up
// to the largest (128) and past it, tf 0) under several average lengths.
std::vector<Bm25Snapshot> list_shapes() {
  std::mt19937_64 rng(2104);
  Bm25Snapshot s;
  // Runs of consecutive ids, the densest lists (deltas of 1 bit).
  for (const size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{128}, size_t{129}, size_t{300}, size_t{1000}}) {
    s.postings["run" + std::to_string(n)] = postings_with_ids(n % 2, n);
  }
  // Gaps up to every width: the narrow ones fill whole 64-bit words of
  // deltas, the others straddle bytes and words.
  for (unsigned width = 1; width <= 32; ++width) {
    Bm25PostingList list;
    uint64_t id = width % 3 == 0 ? 0 : rng() % 5;
    const uint64_t most = (uint64_t{1} << width) - 1;
    for (int i = 0; i < 260 - static_cast<int>(width); ++i) {
      list.push_back({id, 1 + static_cast<uint32_t>(rng() % (width % 4 == 0 ? 3 : 40))});
      id += i % 50 == 7 ? most : 1 + rng() % most;
    }
    s.postings["gap" + std::to_string(width)] = std::move(list);
  }
  // Term frequencies around the one-byte varint limit, large ones and 0.
  const std::vector<std::vector<uint32_t>> tf_sets = {{128},    {127, 128}, {129},  {1, 129, 2}, {300, 1},
                                                      {100000}, {0},        {0, 1}, {1},         {2, 5, 9, 64, 63, 65}};
  for (size_t t = 0; t < tf_sets.size(); ++t) {
    Bm25PostingList list;
    for (uint64_t d = 0; d < 200; ++d) list.push_back({d * 3, tf_sets[t][(d * 7) % tf_sets[t].size()]});
    s.postings["tf" + std::to_string(t)] = std::move(list);
  }
  s.doc_count = 5000;
  std::vector<Bm25Snapshot> out;
  for (const float avg : {3.0f, 0.5f, 1000.0f, std::numeric_limits<float>::quiet_NaN()}) {
    s.avg_doc_len = avg;
    out.push_back(s);
  }
  return out;
}

// A list is judged sound without rebuilding its ids exactly when reading it
// whole finds it as the writer lays it out: the quick judgement takes every
// list the writer makes (but a block whose tfs are all 0: the writer scores
// them as 0, the reader reads tf 1, so reading refuses it), and never one that reading
// refuses, for every byte of every list raised or lowered by one, and for
// seeded changes of one and two bytes.
TEST(Qbm3ListCheckTest, TheQuickJudgementIsThatOfReadingTheListWhole) {
  std::mt19937_64 rng(55);
  uint64_t changed_lists = 0;
  uint64_t refused = 0;
  for (const Bm25Snapshot& snapshot : list_shapes()) {
    SCOPED_TRACE("average length " + std::to_string(snapshot.avg_doc_len));
    ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(snapshot));
    ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
    for (size_t i = 0; i < view.dict.size(); ++i) {
      const std::string term(view.term(i));
      SCOPED_TRACE(term);
      const uint64_t start = view.postings_base + view.dict[i].postings_offset;
      const uint64_t end = start + view.dict[i].postings_len;
      const bool tf_zero = term == "tf6";
      const core::Status whole = detail::check_qbm3_list_decoded(file, start, end, view.avg_doc_len);
      EXPECT_EQ(whole.is_ok(), !tf_zero) << whole.message();
      EXPECT_EQ(detail::qbm3_list_reads_as_written(file, start, end, view.avg_doc_len), !tf_zero);
      EXPECT_EQ(check_qbm3_list(file, start, end, view.avg_doc_len), whole);
      const auto same_verdict = [&](const std::string& bytes, const std::string& what) {
        const core::Status read = detail::check_qbm3_list_decoded(bytes, start, end, view.avg_doc_len);
        if (detail::qbm3_list_reads_as_written(bytes, start, end, view.avg_doc_len)) {
          EXPECT_TRUE(read.is_ok()) << what << ": " << read.message();
        }
        EXPECT_EQ(check_qbm3_list(bytes, start, end, view.avg_doc_len), read) << what;
        ++changed_lists;
        refused += read.is_error() ? 1 : 0;
      };
      for (uint64_t at = start; at < end && !HasFailure(); ++at) {
        for (const int by : {1, -1}) {
          std::string bytes = file;
          bytes[at] = static_cast<char>(bytes[at] + by);
          same_verdict(bytes, "byte " + std::to_string(at - start) + " by " + std::to_string(by));
        }
      }
      for (int round = 0; round < 40 && !HasFailure(); ++round) {
        std::string bytes = file;
        for (int k = 0; k <= round % 2; ++k) bytes[start + rng() % (end - start)] = static_cast<char>(rng());
        same_verdict(bytes, "round " + std::to_string(round));
      }
      // The same list judged under another average length: its maxima
      // are another's.
      if (!tf_zero && !std::isnan(view.avg_doc_len)) {
        EXPECT_FALSE(detail::qbm3_list_reads_as_written(file, start, end, view.avg_doc_len + 1.0f));
      }
    }
  }
  EXPECT_GT(refused, changed_lists / 4);
  EXPECT_LT(refused, changed_lists);  // some bytes carry values only
}

// A file of `terms` frequent terms ("f0", "f1", ...), each listing every
// `spacing`-th of 40000 documents with varied tfs, under average length 7.
Bm25Snapshot frequent_terms(int terms) {
  Bm25Snapshot s;
  for (int t = 0; t < terms; ++t) {
    Bm25PostingList list;
    const uint64_t spacing = 1 + t % 3;
    for (uint64_t d = 0; d < 40000; d += spacing) list.push_back({d, 1 + static_cast<uint32_t>((d * 7 + t) % 9)});
    s.postings["f" + std::to_string(t)] = std::move(list);
  }
  s.doc_count = 40000;
  s.avg_doc_len = 7.0f;
  return s;
}

// The first block's max_score of `term`'s list raised by one unit in the
// last place: the list no longer reads as written, and nothing else changed.
std::string with_raised_block_max(std::string bytes, std::string_view term) {
  const auto view = parse_qbm3_header(bytes);
  EXPECT_TRUE(view.is_ok()) << view.message();
  if (view.is_error()) return bytes;
  for (size_t i = 0; i < view->dict.size(); ++i) {
    if (view->term(i) != term) continue;
    const uint64_t at = view->postings_base + view->dict[i].postings_offset + 8 + 12;
    const uint32_t raised = core::load_le32(bytes.data() + at) + 1;
    std::memcpy(bytes.data() + at, &raised, 4);
  }
  return bytes;
}

// A list is read whole once per memo of its file, whatever reads it
// afterwards: queries again and again on one view and on its copies; on
// views made from one dictionary index over two mappings of the same bytes,
// with more terms than the index keeps found (so that its records are
// emptied and the terms are read again from the file); and from several
// threads at once. A damaged list is never kept sound: every query names
// its damage, with the same text, while the sound lists beside it are read
// once. The answers are those of a view that has checked nothing yet.
TEST(Qbm3ListMemoTest, EachListIsReadWholeOncePerFile) {
  constexpr int kTerms = 40;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(frequent_terms(kTerms)));
  const std::vector<std::vector<std::string>> queries = {{"f0"}, {"f1", "f2"}, {"f3", "f0", "f4"}, {"f5"}};
  const auto fresh_answer = [](std::string_view bytes, const std::vector<std::string>& terms) {
    const auto view = parse_qbm3_header(bytes);
    EXPECT_TRUE(view.is_ok()) << view.message();
    if (view.is_error()) return core::CandidateSet();
    return search_qbm3_prepared(*view, prepare_qbm3_query(*view, terms), 10, -kInf, nullptr);
  };
  const auto answer = [](const Qbm3View& view, const std::vector<std::string>& terms) {
    const Qbm3PreparedQuery prepared = prepare_qbm3_query(view, terms);
    EXPECT_EQ(prepared.damage(), "");
    return search_qbm3_prepared(view, prepared, 10, -kInf, nullptr);
  };

  {
    SCOPED_TRACE("one view and its copies");
    ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
    ASSERT_NE(view.lists, nullptr);
    for (int round = 0; round < 3; ++round) {
      const Qbm3View copy = view;
      for (const auto& terms : queries) {
        EXPECT_EQ(answer(round % 2 == 0 ? view : copy, terms), fresh_answer(file, terms));
      }
    }
    EXPECT_EQ(view.lists->checks(), 6u);  // f0 .. f5
    // Another parse of the bytes starts a memo of its own.
    ASSERT_OK_AND_ASSIGN(const Qbm3View again, parse_qbm3_header(file));
    static_cast<void>(answer(again, queries[0]));
    EXPECT_EQ(again.lists->checks(), 1u);
    EXPECT_EQ(view.lists->checks(), 6u);
  }
  {
    SCOPED_TRACE("one index, two mappings, its found records emptied");
    ASSERT_OK_AND_ASSIGN(const std::shared_ptr<const Qbm3DictIndex> index, Qbm3DictIndex::build(file));
    const std::string second_mapping = file;
    const Qbm3View first_view = qbm3_view_with_index(file, index);
    const Qbm3View second_view = qbm3_view_with_index(second_mapping, index);
    ASSERT_EQ(first_view.lists, index->lists());
    ASSERT_EQ(second_view.lists, index->lists());
    uint64_t found_bytes = 0;
    for (int round = 0; round < 3; ++round) {
      for (int t = 0; t < kTerms; ++t) {
        const std::vector<std::string> terms = {"f" + std::to_string(t)};
        const Qbm3View& view = (round + t) % 2 == 0 ? first_view : second_view;
        if (round == 0) found_bytes += qbm3_found_term_bytes(find_qbm3_term(view, terms[0]));
        EXPECT_EQ(answer(view, terms), fresh_answer(file, terms)) << terms[0];
      }
    }
    // What makes the memo needed: the records kept beside the index cannot
    // hold every term read.
    EXPECT_GT(found_bytes, Qbm3DictIndex::kMaxFoundBytes);
    EXPECT_EQ(index->lists()->checks(), static_cast<uint64_t>(kTerms));
  }
  {
    SCOPED_TRACE("threads");
    ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(file));
    std::vector<core::CandidateSet> answers(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          const Qbm3PreparedQuery prepared = prepare_qbm3_query(view, queries[2]);
          answers[i] = search_qbm3_prepared(view, prepared, 10, -kInf, nullptr);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const core::CandidateSet& got : answers) EXPECT_EQ(got, fresh_answer(file, queries[2]));
    // Threads that met a list before any of them had noted it may each
    // have read it; once noted, nobody reads it again.
    const uint64_t checked = view.lists->checks();
    EXPECT_GE(checked, 3u);
    EXPECT_LE(checked, 3u * answers.size());
    static_cast<void>(answer(view, queries[2]));
    EXPECT_EQ(view.lists->checks(), checked);
  }
  {
    SCOPED_TRACE("a damaged list");
    const std::string damaged = with_raised_block_max(file, "f1");
    ASSERT_NE(damaged, file);
    ASSERT_OK_AND_ASSIGN(const Qbm3View first_reading, parse_qbm3_header(damaged));
    const std::string expected(prepare_qbm3_query(first_reading, {"f1"}).damage());
    ASSERT_NE(expected, "");
    ASSERT_OK_AND_ASSIGN(const Qbm3View view, parse_qbm3_header(damaged));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(prepare_qbm3_query(view, {"f0", "f1"}).damage(), expected);
      EXPECT_EQ(prepare_qbm3_query(view, {"f2"}).damage(), "");
    }
    // f0 and f2 once each, f1 at every query.
    EXPECT_EQ(view.lists->checks(), 2u + 3u);
  }
}

using Qbm3FileTest = test_util::TempDirTest;

TEST_F(Qbm3FileTest, ProbeReadsTheVersionByte) {
  core::FileSystem& fs = core::default_file_system();
  const std::string path = dir_ + "/bm25.bin";
  ASSERT_OK(write_qbm3_file(fs, path, worked_example()));
  EXPECT_EQ(probe_qbm3_version(path), std::optional<uint8_t>(2));
  std::string version3 = kWorkedFile;
  version3[4] = 3;
  ASSERT_OK(fs.write_file(path, version3));
  EXPECT_EQ(probe_qbm3_version(path), std::optional<uint8_t>(3));
  ASSERT_OK(fs.write_file(path, "QBM3"));
  EXPECT_EQ(probe_qbm3_version(path), std::nullopt);
  ASSERT_OK(fs.write_file(path, "QLEX\2\0\0\0"));
  EXPECT_EQ(probe_qbm3_version(path), std::nullopt);
  EXPECT_EQ(probe_qbm3_version(dir_ + "/missing.bin"), std::nullopt);
  EXPECT_EQ(probe_qbm3_version(dir_), std::nullopt);  // a directory cannot be read
}

// The probe never fails: a file it cannot open or read is simply not a
// current side file, whichever of its reads fails.
TEST_F(Qbm3FileTest, ProbeOfAnUnreadableFileAnswersNothing) {
  const std::string path = dir_ + "/bm25.bin";
  ASSERT_OK(write_qbm3_file(core::default_file_system(), path, worked_example()));
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  EXPECT_EQ(probe_qbm3_version(path, faulty), std::optional<uint8_t>(2));
  const uint64_t reads = faulty.count(core::FaultKind::Read);
  EXPECT_EQ(reads, 2u);  // the opening and one read
  test_util::for_each_fault_step({.last = reads, .kind = core::FaultKind::Read}, [&](const test_util::FaultStep& step) {
    faulty.inject(step.fault);
    EXPECT_EQ(probe_qbm3_version(path, faulty), std::nullopt);
  });
  EXPECT_EQ(probe_qbm3_version(path, faulty), std::optional<uint8_t>(2));
}

TEST_F(Qbm3FileTest, FailedEncodingLeavesThePreviousFile) {
  core::FileSystem& fs = core::default_file_system();
  const std::string path = dir_ + "/indexes/bm25.bin";
  ASSERT_OK(write_qbm3_file(fs, path, worked_example()));
  Bm25Snapshot gap;
  gap.postings["x"] = {{0, 1}, {uint64_t{1} << 33, 1}};
  EXPECT_ERROR_TEXT(write_qbm3_file(fs, path, gap), "QBM3 document id gap of 2^32 or more");
  ASSERT_OK_AND_ASSIGN(const std::string on_disk, fs.read_file(path));
  EXPECT_EQ(on_disk, kWorkedFile);
  ASSERT_OK_AND_ASSIGN(const auto names, fs.list_dir(dir_ + "/indexes"));
  EXPECT_EQ(names, (std::vector<std::string>{"bm25.bin"}));
}

const char* const kKnownErrors[] = {
    "invalid QBM3 magic",          "truncated QBM3 dict",          "truncated QBM3 dict entry",
    "truncated QBM3 postings",     "truncated QBM3 block header",  "truncated QBM3 block payload",
    "invalid QBM3 block count",    "invalid QBM3 bit width",       "truncated QBM3 tf varints",
    "over-long QBM3 tf varint",    "overlapping QBM3 postings",    "irregular QBM3 list",
    "irregular QBM3 block",        "unordered QBM3 postings",      "unordered QBM3 dict",
    "QBM3 postings not back to back",
};

bool is_known_error(const std::string& message) {
  if (message.rfind("unsupported QBM3 version ", 0) == 0) return true;
  return std::find(std::begin(kKnownErrors), std::end(kKnownErrors), message) != std::end(kKnownErrors);
}

// Every cut and thousands of flipped bytes of a valid file: the readers give
// one of their error texts or a snapshot, and the search over whatever parses
// runs to its end (under AddressSanitizer: without reading outside the bytes).
TEST(Qbm3Test, SeededCorruptionGivesErrorTexts) {
  Bm25Snapshot s = random_snapshot(77, 12, 600);
  s.postings["long"] = postings_with_ids(5, 700);
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  auto check = [&](const std::string& bytes, const std::string& what) {
    // A copy of exactly the damaged size, so that reading past it is caught.
    const std::unique_ptr<char[]> exact(new char[std::max<size_t>(bytes.size(), 1)]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const std::string_view view_bytes(exact.get(), bytes.size());
    const auto decoded = decode_qbm3(view_bytes);
    if (decoded.is_error()) {
      EXPECT_TRUE(is_known_error(decoded.message())) << what << ": " << decoded.message();
    }
    // The strict reading takes no more than the decoder, and the same
    // postings from what it takes.
    const auto strict = read_lists(view_bytes, Qbm3ListChecks::AsWritten);
    if (strict.is_error()) {
      EXPECT_TRUE(is_known_error(strict.message())) << what << ": " << strict.message();
    } else {
      EXPECT_TRUE(decoded.is_ok()) << what;
      if (decoded.is_ok()) {
        EXPECT_EQ(*strict, decoded_lists(view_bytes)) << what;
      }
    }
    const auto view = parse_qbm3_header(view_bytes);
    // The dictionary index validates exactly what the parser validates.
    const auto index = Qbm3DictIndex::build(view_bytes);
    EXPECT_EQ(index.is_ok(), view.is_ok()) << what;
    if (view.is_error()) {
      EXPECT_TRUE(is_known_error(view.message())) << what << ": " << view.message();
      if (index.is_error()) {
        EXPECT_EQ(index.message(), view.message()) << what;
      }
      return;
    }
    if (index.is_error()) return;
    const Qbm3View indexed = qbm3_view_with_index(view_bytes, *index);
    EXPECT_TRUE(indexed.dict.empty());
    for (const char* q : {"w0 w1 w2 long w5 w3", "long", "w1", "w4 w0", "w9 w11 w7"}) {
      const core::CandidateSet result = search_qbm3(*view, q, 10);
      EXPECT_LE(result.size(), 10u);
      // Damage included, the indexed view answers what the parsed one does.
      EXPECT_EQ(search_qbm3(indexed, q, 10), result) << what << ": " << q;
    }
  };
  for (size_t cut = 0; cut < file.size(); ++cut) check(file.substr(0, cut), "cut at " + std::to_string(cut));
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = file;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    check(damaged, "round " + std::to_string(round));
  }
}

// The reader's refusals say the bytes are bad; the encoder's say its input
// cannot be stored.
TEST(Qbm3Test, ReaderErrorsAreCorruptionEncoderErrorsInvalidArguments) {
  const Bm25Snapshot s = random_snapshot(5, 6, 300);
  ASSERT_OK_AND_ASSIGN(const std::string file, encode_qbm3(s));
  const auto check = [](std::string_view bytes) {
    const auto decoded = decode_qbm3(bytes);
    if (decoded.is_error()) {
      EXPECT_TRUE(decoded.is_corruption()) << decoded.message();
    }
    const auto header = parse_qbm3_header(bytes);
    if (header.is_error()) {
      EXPECT_TRUE(header.is_corruption()) << header.message();
    }
  };
  for (size_t cut = 0; cut < file.size(); ++cut) check(std::string_view(file).substr(0, cut));
  std::mt19937_64 rng(99);
  for (int round = 0; round < 500; ++round) {
    std::string damaged = file;
    damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    check(damaged);
  }
  Bm25Snapshot gap;
  gap.postings["x"] = {{uint64_t{1} << 32, 1}};
  EXPECT_TRUE(encode_qbm3(gap).is_invalid_argument());
}

}  // namespace
}  // namespace quivra::sparse
