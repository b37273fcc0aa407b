// What a compaction run takes from the files it merges and what it starts:
// a damaged source postings file is never merged into a valid-looking wrong
// one (the merged side file is made from the rows instead), and adds that
// compact now and then start no thread once the first run has.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/executor.h"
#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/qbm3.h"
#include "storage/table_manifest.h"
#include "db/compaction_driver.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

using test_util::ScopedEnv;

// Row n of these tests: "alpha" in every third row (1 to 4 times), "beta"
// 130 times and more in every fifth (tfs of two varint bytes), "every" in
// all rows (lists of more than one block in larger sources), a word shared
// by every 17th row and one of every tenth row alone.
std::string row_text(uint64_t n) {
  std::string text = "every g" + std::to_string(n % 17);
  if (n % 3 == 0) {
    for (uint64_t r = 0; r <= n % 4; ++r) text += " alpha";
  }
  if (n % 5 == 1) {
    for (uint64_t r = 0; r < 130 + n % 7; ++r) text += " beta";
  }
  if (n % 10 == 0) text += " u" + std::to_string(n);
  return text;
}

// The postings file of rows first .. first + count - 1, as the index build
// makes it from a segment's rows.
std::string source_image(uint64_t first, uint64_t count) {
  std::vector<std::string> texts;
  for (uint64_t n = first; n < first + count; ++n) texts.push_back(row_text(n));
  std::vector<sparse::Bm25Document> docs;
  for (uint64_t n = first; n < first + count; ++n) docs.push_back({n, texts[n - first]});
  auto image = sparse::build_qbm3_image(docs, nullptr);
  EXPECT_TRUE(image.is_ok()) << image.message();
  return image.is_ok() ? *image : std::string();
}

// Marks the bytes of a sound postings file that carry values rather than
// layout: term bytes and block payloads (id deltas and tf varints). Damage
// there can change the postings a reader takes without any reader being
// able to tell (the file holds no checksum); damage anywhere else changes a
// length, count, width, offset or an unused field.
std::vector<bool> value_bytes(const std::string& file) {
  std::vector<bool> marks(file.size(), false);
  auto view = sparse::parse_qbm3_header(file);
  EXPECT_TRUE(view.is_ok());
  if (!view.is_ok()) return marks;
  for (const sparse::Qbm3DictEntry& entry : view->dict) {
    std::fill_n(marks.begin() + static_cast<std::ptrdiff_t>(entry.term_offset), entry.term_len, true);
    uint64_t at = view->postings_base + entry.postings_offset;
    uint32_t blocks = 0;
    std::memcpy(&blocks, file.data() + at + 4, 4);
    at += 8;
    for (uint32_t b = 0; b < blocks; ++b) {
      const auto header = sparse::read_qbm3_block_header(file, at);
      EXPECT_TRUE(header.has_value());
      if (!header) break;
      std::fill(marks.begin() + static_cast<std::ptrdiff_t>(header->payload_start),
                marks.begin() + static_cast<std::ptrdiff_t>(header->payload_end), true);
      at = header->payload_end;
    }
  }
  return marks;
}

// The merged image of the postings decode_qbm3 reads from `sources`, kept to
// the ids in `kept`; none when a source does not decode.
std::optional<std::string> decoded_merge(const std::vector<std::string>& sources, const std::set<uint64_t>& kept) {
  sparse::Bm25Snapshot merged;
  uint64_t tokens = 0;
  for (const std::string& source : sources) {
    auto decoded = sparse::decode_qbm3(source);
    if (decoded.is_error()) return std::nullopt;
    for (const auto& [term, list] : decoded->postings) {
      for (const sparse::Bm25Posting& p : list) {
        if (!kept.contains(p.doc_id)) continue;
        merged.postings[term].push_back(p);
        tokens += p.tf;
      }
    }
  }
  for (const auto& [term, list] : merged.postings) merged.doc_freq[term] = static_cast<uint32_t>(list.size());
  merged.doc_count = static_cast<uint32_t>(kept.size());
  merged.avg_doc_len = static_cast<float>(tokens) / static_cast<float>(kept.size());
  auto image = sparse::encode_qbm3(merged);
  if (image.is_error()) return std::nullopt;
  return *image;
}

// One byte of one source of a merge changed, by a seeded loop and by every
// byte of one source raised and lowered by one: the merge declines (the
// side file is then made from the rows) or gives the clean merge; only
// damage to the values a file carries (term bytes, id deltas, tfs) can give
// another index, and then exactly the one the decoder reads from the same
// bytes. Never does the merge take a file the decoder refuses, nor read a
// changed length, count, width or offset as other postings.
TEST(MergedSegmentBm25Damage, ADamagedSourceMergesCleanOrNotAtAll) {
  constexpr uint64_t kRows = 150;
  constexpr size_t kSources = 3;
  std::vector<std::string> sources;
  std::vector<std::vector<bool>> values;
  for (size_t s = 0; s < kSources; ++s) {
    sources.push_back(source_image(1000 + s * kRows, kRows));
    values.push_back(value_bytes(sources.back()));
  }
  // Every seventh row was deleted and is left out.
  std::set<uint64_t> kept;
  for (uint64_t n = 1000; n < 1000 + kSources * kRows; ++n) {
    if (n % 7 != 3) kept.insert(n);
  }
  const std::vector<std::vector<uint64_t>> ids = {std::vector<uint64_t>(kept.begin(), kept.end())};
  const auto merge = [&](const std::vector<std::string>& images) {
    std::vector<MergeSourceBm25> in;
    for (const std::string& image : images) in.emplace_back(image, kRows);
    return merged_segment_bm25(std::move(in), ids);
  };
  const auto clean = merge(sources);
  ASSERT_TRUE(clean.has_value());
  ASSERT_EQ(clean->size(), 1u);
  ASSERT_EQ(decoded_merge(sources, kept), clean->front().image);

  size_t declined = 0;
  const auto check = [&](size_t source, size_t at, char value, const std::string& what) {
    std::vector<std::string> damaged = sources;
    if (damaged[source][at] == value) return;
    damaged[source][at] = value;
    const auto merged = merge(damaged);
    if (!merged) {
      ++declined;
      return;
    }
    ASSERT_EQ(merged->size(), 1u) << what;
    if (values[source][at]) {
      EXPECT_EQ(std::optional<std::string>(merged->front().image), decoded_merge(damaged, kept)) << what;
    } else {
      EXPECT_EQ(merged->front().image, clean->front().image) << what;
      EXPECT_EQ(merged->front().terms, clean->front().terms) << what;
    }
  };
  for (size_t at = 0; at < sources[1].size() && !HasFailure(); ++at) {
    for (const int step : {1, -1}) {
      check(1, at, static_cast<char>(sources[1][at] + step),
            "byte " + std::to_string(at) + " by " + std::to_string(step));
    }
  }
  std::mt19937_64 rng(51);
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    const size_t source = rng() % kSources;
    const size_t at = rng() % sources[source].size();
    check(source, at, static_cast<char>(rng()), "round " + std::to_string(round));
  }
  EXPECT_GT(declined, 0u);
}

class CompactionRunTest : public test_util::TempDirTest {
 protected:
  EngineDatabase open(const std::string& root) {
    auto db = open_engine_database(root, true);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // Adds rows first .. first + count - 1 (row_text) to table "t".
  static void add_rows(EngineDatabase& db, uint64_t first, uint64_t count) {
    std::vector<runtime::DocumentInput> docs(count);
    for (uint64_t i = 0; i < count; ++i) docs[i].text = row_text(first + i);
    ASSERT_OK(add_documents(db, "t", std::move(docs)).status());
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Three adds of 30 rows, one length byte of the first segment's postings
// file raised (the delta size of the block of "alpha": its term frequencies
// would be read one byte late), COMPACT TABLE FULL, reopen: the table's
// BM25 answers and the merged segment's postings file are those of a clean
// twin.
TEST_F(CompactionRunTest, ADamagedPostingsFileIsNotMergedAsFresh) {
  ScopedEnv no_auto({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
  const std::string clean_root = path("clean");
  const std::string damaged_root = path("damaged");
  for (const std::string& root : {clean_root, damaged_root}) {
    EngineDatabase db = open(root);
    for (uint64_t first : {0, 30, 60}) add_rows(db, first, 30);
    if (root == damaged_root) {
      const std::string side = segment_bm25_path(root, "t", "seg_00001.parquet");
      std::string bytes = read(side);
      ASSERT_OK_AND_ASSIGN(const sparse::Qbm3View view, sparse::parse_qbm3_header(bytes));
      std::optional<uint64_t> delta_bytes;
      for (size_t i = 0; i < view.dict.size(); ++i) {
        if (view.term(i) == "alpha") delta_bytes = view.postings_base + view.dict[i].postings_offset + 8 + 17;
      }
      ASSERT_TRUE(delta_bytes.has_value());
      ++bytes[*delta_bytes];
      std::ofstream(side, std::ios::binary | std::ios::trunc) << bytes;
    }
    ASSERT_OK_AND_ASSIGN(const storage::CompactionResult result, run_table_compaction(db, "t", true));
    ASSERT_EQ(result.segments_after, 1u);
  }
  EngineDatabase clean = open(clean_root);
  EngineDatabase damaged = open(damaged_root);
  ASSERT_OK_AND_ASSIGN(const storage::TableManifestFile manifest,
                       storage::load_table_manifest(table_manifest_path(damaged_root, "t")));
  ASSERT_EQ(manifest.segments.size(), 1u);
  EXPECT_EQ(read(segment_bm25_path(damaged_root, "t", manifest.segments[0])),
            read(segment_bm25_path(clean_root, "t", manifest.segments[0])));
  for (const char* query : {"alpha", "beta every", "alpha g3"}) {
    const core::CandidateSet want = sparse::bm25_search(clean.find_corpus("t")->bm25, query, 3, 1.2f, 0.75f);
    ASSERT_EQ(want.size(), 3u) << query;
    EXPECT_EQ(sparse::bm25_search(damaged.find_corpus("t")->bm25, query, 3, 1.2f, 0.75f), want) << query;
  }
}

// Adds that compact every few adds (each run builds the merged segments'
// side files, syncing them on a blocking job): once the first run has
// started its thread, the later runs start none.
TEST_F(CompactionRunTest, AddsThatCompactStartNoThreadsAfterTheFirstRun) {
  ScopedEnv tiers({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "3"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
  EngineDatabase db = open(dir_);
  const auto segments = [&] {
    if (!std::filesystem::exists(table_manifest_path(dir_, "t"))) return size_t{0};
    auto manifest = storage::load_table_manifest(table_manifest_path(dir_, "t"));
    EXPECT_TRUE(manifest.is_ok()) << manifest.message();
    return manifest.is_ok() ? manifest->segments.size() : size_t{0};
  };
  // Adds until a run has merged.
  uint64_t next = 0;
  size_t before = 0;
  do {
    before = segments();
    add_rows(db, next, 10);
    next += 10;
    ASSERT_LT(next, 200u);
  } while (segments() > before);
  const uint64_t started = core::blocking_threads_started();
  size_t runs = 0;
  for (int add = 0; add < 30; ++add) {
    before = segments();
    add_rows(db, next, 10);
    next += 10;
    if (segments() <= before) ++runs;
  }
  EXPECT_GE(runs, 5u);
  EXPECT_EQ(core::blocking_threads_started(), started);
}

}  // namespace
}  // namespace quivra::db
