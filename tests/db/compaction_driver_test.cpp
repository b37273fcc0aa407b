// The compaction driver: what a run leaves on disk (side files, table files,
// logs, id ranges), deleted documents that stay deleted in every reader,
// high-water marks, leftover compaction logs, and a failure or power loss
// at every file-system step of a run followed by a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "db_test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/test_util.h"
#include "runtime/dense_routing.h"
#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/compaction.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"
#include "storage/wal.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using test_util::ScopedEnv;
using testing::make_documents;

enum class Kind { Merged, SegmentOnly };

// Live ids as each reader sees them.
struct Views {
  std::vector<uint64_t> fetched;
  std::vector<uint64_t> scanned;
  uint64_t counted = 0;
  // Live ids read from the listed segment files, with repetitions.
  std::vector<uint64_t> in_segments;
};

class CompactionDriverTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_compaction_driver") + "/db"; }

  EngineDatabase open(const std::string& root, core::FileSystem& fs = core::default_file_system()) {
    auto db = open_engine_database(root, true, fs);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // Four segments of 10 documents with embeddings, ids 0..39.
  void fill(const std::string& root) {
    ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    EngineDatabase db = open(root);
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.begin_bulk_ingest("t"));
    for (size_t s = 0; s < 4; ++s) ASSERT_OK(add_documents(db, "t", make_documents(10, s * 10, 4)).status());
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.finish_bulk_ingest("t", false));
  }

  Views views(EngineDatabase& db, const std::string& root) {
    Views v;
    std::vector<uint64_t> all(60);
    for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    auto fetched = db.fetch_documents("t", all);
    EXPECT_TRUE(fetched.is_ok()) << fetched.message();
    if (fetched.is_ok()) {
      for (const auto& d : *fetched) v.fetched.push_back(d.id);
    }
    auto counted = table_row_count(db, "t");
    EXPECT_TRUE(counted.is_ok()) << counted.message();
    v.counted = counted.value_or(0);
    auto deleted = load_deleted_ids(Table(root, "t", db.fs()));
    EXPECT_TRUE(deleted.is_ok()) << deleted.message();
    const storage::TombstoneSet gone = deleted.is_ok() ? *deleted : storage::TombstoneSet{};
    EXPECT_OK(scan_live_document_ids(
        db, "t", [&](uint64_t id, const storage::TombstoneSet& excluded) {
          if (!excluded.contains(id)) v.scanned.push_back(id);
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>&,
            const storage::TombstoneSet& excluded, core::FileSystem& fs) -> core::Status {
          ASSIGN_OR_RETURN(auto rows, storage::read_segment_docs(path, fs));
          for (const auto& r : rows) {
            if (!excluded.contains(r.id)) v.scanned.push_back(r.id);
          }
          return core::OkStatus();
        }));
    auto manifest = storage::load_table_manifest(table_manifest_path(root, "t"));
    EXPECT_TRUE(manifest.is_ok()) << manifest.message();
    for (const std::string& name : manifest.is_ok() ? manifest->segments : std::vector<std::string>{}) {
      auto rows = storage::read_segment_docs(segment_file_path(root, "t", name));
      EXPECT_TRUE(rows.is_ok()) << name << ": " << rows.message();
      if (!rows.is_ok()) continue;
      for (const auto& r : *rows) {
        if (!gone.contains(r.id)) v.in_segments.push_back(r.id);
      }
    }
    for (auto* list : {&v.fetched, &v.scanned, &v.in_segments}) std::sort(list->begin(), list->end());
    return v;
  }

  // Every reader agrees on the live ids, the row count included; every live
  // row is once on disk; and a segment-only table whose build status does
  // not read "building" finds every live row by its segment BM25 files.
  void expect_live(EngineDatabase& db, const std::string& root, const std::vector<uint64_t>& live,
                   const std::string& when) {
    const Views v = views(db, root);
    EXPECT_EQ(v.fetched, live) << when;
    EXPECT_EQ(v.scanned, live) << when;
    EXPECT_EQ(v.counted, live.size()) << when;
    EXPECT_EQ(v.in_segments, live) << when;  // every live row once on disk
    if (GetParam() == Kind::SegmentOnly && ensure_no_build_in_progress(db, "t").is_ok()) {
      EXPECT_EQ(bm25_found(db, root), live) << when;
    }
  }

  // The ids that the listed segments' BM25 side files find for "doc", which
  // every document holds, leaving out the deleted ids; ascending, with
  // repetitions.
  std::vector<uint64_t> bm25_found(EngineDatabase& db, const std::string& root) {
    std::vector<uint64_t> ids;
    auto deleted = table_deleted_ids(db, "t");
    EXPECT_TRUE(deleted.is_ok()) << deleted.message();
    auto paths = list_segment_bm25_paths(Table(root, "t", db.fs()));
    EXPECT_TRUE(paths.is_ok()) << paths.message();
    for (uint32_t p = 0; deleted.is_ok() && paths.is_ok() && p < paths->size(); ++p) {
      auto hits = search_segment_bm25_at(Table(root, "t", db.fs()), p, "doc", 1000, db.storage_cache(), deleted->get());
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      if (hits.is_ok()) ids.insert(ids.end(), hits->ids.begin(), hits->ids.end());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // No file of a segment that the manifest does not list is left in the
  // "segments" directory (temporary ones included), no side file of one in
  // "indexes", and no temporary file anywhere in the table's directory.
  void expect_no_unlisted_files(const std::string& root, const std::string& when) {
    for (const auto& entry : fs::recursive_directory_iterator(table_dir(root, "t"))) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << when << ": " << entry.path();
    }
    const std::vector<std::string> listed = manifest(root).segments;
    const auto is_listed = [&](const std::string& name) {
      return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    for (const auto& entry : fs::directory_iterator(table_segments_dir(root, "t"))) {
      EXPECT_TRUE(is_listed(entry.path().filename().string())) << when << ": " << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(table_indexes_dir(root, "t"))) {
      const std::string name = entry.path().filename().string();
      for (const std::string suffix : {".bm25.bin", ".bm25.lex.bin", ".vectors.bin", ".vectors.q.bin",
                                       ".vectors.tq.bin"}) {
        if (!name.starts_with("seg_") || !name.ends_with(suffix)) continue;
        EXPECT_TRUE(is_listed(name.substr(0, name.size() - suffix.size()) + ".parquet")) << when << ": " << name;
      }
    }
  }

  // After a run that merged: the table files of the table's kind are
  // written and both logs are settled.
  void expect_settled_table_files() {
    if (GetParam() == Kind::Merged) {
      EXPECT_TRUE(fs::exists(table_bm25_path(root_, "t")));
      EXPECT_TRUE(fs::exists(table_vectors_path(root_, "t")));
    } else {
      EXPECT_TRUE(fs::exists(table_route_path(root_, "t")));
    }
    EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(root_, "t")));
    EXPECT_FALSE(fs::exists(storage::wal_compaction_log_path(root_, "t")));
  }

  storage::TableManifestFile manifest(const std::string& root) {
    auto m = storage::load_table_manifest(table_manifest_path(root, "t"));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  std::string root_;
};

std::vector<uint64_t> ids_except(uint64_t n, const std::set<uint64_t>& gone) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    if (!gone.contains(i)) out.push_back(i);
  }
  return out;
}

// Seeded texts with what tokenizing gets wrong most easily: empty and
// blank texts, terms repeated within a text, Unicode (accents, CJK, emoji),
// numbers among spaces and punctuation, a long token, and the same words
// shared by many rows.
std::vector<std::string> awkward_texts(size_t n, uint32_t seed) {
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "déjà", "vu", "東京", "タワー", "😀", "x1",
                                          "  42 ", "3.14", "-7", "naïve", "ÉCOLE", "straße", "a", "the", "and"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t kind = rng() % 10;
    std::string text;
    if (kind == 0) {
      text = "";
    } else if (kind == 1) {
      text = "   \t ";
    } else if (kind == 2) {
      text = std::string(300, 'q') + " " + words[rng() % words.size()];
    } else {
      const size_t count = 1 + rng() % 25;
      for (size_t w = 0; w < count; ++w) {
        text += words[rng() % words.size()];
        text += (rng() % 4 == 0) ? ", " : " ";
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The QBM3 image and terms of the rows (id, text), as the index build makes
// them from a segment's rows.
std::pair<std::string, std::vector<std::string>> image_of_rows(
    const std::vector<std::pair<uint64_t, std::string>>& rows) {
  std::vector<sparse::Bm25Document> docs;
  for (const auto& [id, text] : rows) docs.push_back({id, text});
  std::vector<std::string> terms;
  auto image = sparse::build_qbm3_image(docs, &terms);
  EXPECT_TRUE(image.is_ok()) << image.message();
  return {image.is_ok() ? *image : std::string(), terms};
}

// A row of a merge: its id and text, the source it lies in and the merged
// segment that keeps it (none: left out).
struct MergeRow {
  uint64_t id = 0;
  std::string text;
  size_t source = 0;
  std::optional<size_t> target;
};

// Merges the sources the rows make into `targets` segments and expects each
// merged image to be byte for byte the image of its rows' texts, with the
// same terms in file order. REQUIRES: every source's and every merged
// segment's texts encode.
void expect_merge_encodes_as_texts(const std::string& label, const std::vector<MergeRow>& rows, size_t sources,
                                   size_t targets) {
  SCOPED_TRACE(label);
  std::vector<std::vector<std::pair<uint64_t, std::string>>> source_rows(sources);
  std::vector<std::vector<std::pair<uint64_t, std::string>>> merged_rows(targets);
  std::vector<std::vector<uint64_t>> merged_ids(targets);
  for (const MergeRow& row : rows) {
    source_rows[row.source].emplace_back(row.id, row.text);
    if (!row.target) continue;
    merged_rows[*row.target].emplace_back(row.id, row.text);
    merged_ids[*row.target].push_back(row.id);
  }
  std::vector<MergeSourceBm25> images;
  for (const auto& in_source : source_rows) images.push_back({image_of_rows(in_source).first, in_source.size()});
  const auto merged = merged_segment_bm25(images, merged_ids);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), targets);
  for (size_t m = 0; m < targets; ++m) {
    const auto [expected_image, expected_terms] = image_of_rows(merged_rows[m]);
    EXPECT_EQ((*merged)[m].image, expected_image) << "segment " << m;
    EXPECT_EQ((*merged)[m].terms, expected_terms) << "segment " << m;
  }
}

// Seeded rows whose ids run far past 2^32 (stride `stride`) while every
// term's list stays within the gaps a postings file takes: each of a few
// words is in row i unless (i + word) % 3 == 0, one to three times, so the
// rows of a source interleaved by i % 3 hold a word in all of them or none;
// some rows repeat a word around the one-byte tf limit; rows i % 7 == 3 are
// left out and row 3 alone holds "solo". `target_of` places the kept rows.
std::vector<MergeRow> far_apart_rows(size_t n, uint64_t stride, size_t sources,
                                     const std::function<size_t(size_t)>& target_of) {
  const std::vector<std::string> words = {"alpha", "Beta", "déjà", "東京", "😀", "42", "naïve"};
  std::mt19937 rng(static_cast<uint32_t>(n + stride));
  std::vector<MergeRow> rows;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    for (size_t w = 0; w < words.size(); ++w) {
      if ((i + w) % 3 == 0) continue;
      size_t times = 1 + rng() % 3;
      if (i % 5 == 1) times = 253 + (i + w) % 5;  // 253 to 257
      for (size_t r = 0; r < times; ++r) text += words[w] + " ";
    }
    if (i == 3) text += "solo";
    const bool left_out = i % 7 == 3;
    rows.push_back({i * stride, text, i % sources, left_out ? std::nullopt : std::optional<size_t>(target_of(i))});
  }
  return rows;
}

// Sources of seeded rows, ids spread out (up to just below 2^32, as far
// as a postings file takes a first id), merged into two segments, or into
// one (the lists sized from the sources' dictionaries), with some rows left
// out or none: each merged image is byte for byte the image of its rows'
// texts, with the same terms in file order. So too for merged segments
// whose ids span 2^32 and more (their postings held whole rather than as
// offsets), next to ones that span less, for sources interleaved so that a
// term's merged list comes out of id order, for tfs around 255, for an
// empty source and an empty merged segment, and for a term whose only row
// is left out.
TEST(MergedSegmentBm25, EncodesAsTheMergedRowsTextsDo) {
  for (const uint64_t base : {uint64_t{0}, (uint64_t{1} << 32) - 100000}) {
    for (const uint64_t stride : {uint64_t{1}, uint64_t{97}}) {
      for (const size_t targets : {size_t{2}, size_t{1}}) {
        for (const bool leave_out : {true, false}) {
          const std::vector<std::string> texts = awkward_texts(600, static_cast<uint32_t>(base + stride));
          // Three sources of 200 rows each; with two targets rows of sources 0
          // and 1 go to the first merged segment, those of source 2 to the
          // second; every seventh row is left out when asked.
          std::vector<MergeRow> rows;
          for (size_t i = 0; i < texts.size(); ++i) {
            const size_t source = i / 200;
            std::optional<size_t> target;
            if (!(leave_out && i % 7 == 3)) target = source < 2 ? 0 : targets - 1;
            rows.push_back(MergeRow{base + i * stride, texts[i], source, target});
          }
          expect_merge_encodes_as_texts("base " + std::to_string(base) + " stride " + std::to_string(stride) +
                                            " targets " + std::to_string(targets) + " leave out " +
                                            std::to_string(leave_out),
                                        rows, 3, targets);
          if (HasFailure()) return;
        }
      }
    }
  }

  // Stride 2^28 + 777: 60 rows span about 2^34, 16 rows just under 2^32.
  const uint64_t stride = (uint64_t{1} << 28) + 777;
  struct FarCase {
    std::string name;
    size_t sources;
    size_t targets;
    std::function<size_t(size_t)> target_of;
  };
  const std::vector<FarCase> far_cases = {
      {"one segment spanning 2^34", 3, 1, [](size_t) { return size_t{0}; }},
      {"a narrow segment then a wide one", 3, 2, [](size_t i) { return i < 10 ? size_t{0} : size_t{1}; }},
      {"two wide segments of alternate rows", 3, 2, [](size_t i) { return i % 2; }},
      {"an empty source and an empty merged segment", 4, 3, [](size_t i) { return i < 12 ? size_t{0} : size_t{2}; }},
  };
  for (const FarCase& c : far_cases) {
    std::vector<MergeRow> rows = far_apart_rows(60, stride, c.sources == 4 ? 3 : c.sources, c.target_of);
    expect_merge_encodes_as_texts(c.name, rows, c.sources, c.targets);
  }
  // Spans of 2^32 - 1 (the largest offset) and of exactly 2^32 (held
  // whole), a term only in the second source, lists out of id order.
  const uint64_t two32 = uint64_t{1} << 32;
  for (const uint64_t top : {two32 - 1, two32}) {
    const std::vector<MergeRow> rows = {{0, "a b", 0, 0},
                                        {two32 / 2, "b a a c", 0, 0},
                                        {top, "a b c c", 0, 0},
                                        {two32 / 2 + 1, "c d", 1, 0},
                                        {two32 / 2 + 2, "d e", 1, std::nullopt}};
    expect_merge_encodes_as_texts("span to " + std::to_string(top), rows, 2, 1);
  }
  // Tfs on both sides of one byte in several terms of one list, the
  // sources interleaved (lists out of id order), ids close together.
  std::vector<MergeRow> close;
  std::mt19937 rng(255);
  for (uint64_t i = 0; i < 90; ++i) {
    std::string text;
    for (const std::string word : {"x", "y", "z"}) {
      const uint32_t times = rng() % 3 == 0 ? 250 + rng() % 12 : 1 + rng() % 4;
      for (uint32_t r = 0; r < times; ++r) text += word + " ";
    }
    close.push_back({1000 + i, text, i % 2, i % 5 == 4 ? std::nullopt : std::optional<size_t>(i / 45)});
  }
  expect_merge_encodes_as_texts("tfs around 255", close, 2, 2);
}

// What the sources cannot vouch for gives no snapshot: a file that does not
// decode, a document count other than the row count, an id in two sources,
// an id twice among the merged rows.
TEST(MergedSegmentBm25, DeclinesWhatTheSourcesDoNotVouchFor) {
  const std::vector<std::pair<uint64_t, std::string>> first = {{1, "red fox"}, {2, "blue fox"}};
  const std::vector<std::pair<uint64_t, std::string>> second = {{3, "red hen"}, {4, ""}};
  const std::string a = image_of_rows(first).first;
  const std::string b = image_of_rows(second).first;
  const std::vector<std::vector<uint64_t>> ids = {{1, 2, 3, 4}};
  ASSERT_TRUE(merged_segment_bm25(std::vector<MergeSourceBm25>{{a, 2}, {b, 2}}, ids).has_value());

  EXPECT_FALSE(merged_segment_bm25(std::vector<MergeSourceBm25>{{a, 2}, {"QBM3 garbage", 2}}, ids).has_value());
  EXPECT_FALSE(merged_segment_bm25(std::vector<MergeSourceBm25>{{a, 2}, {b, 3}}, ids).has_value());
  const std::string again = image_of_rows({{2, "green fox"}, {3, "red hen"}}).first;
  EXPECT_FALSE(merged_segment_bm25(std::vector<MergeSourceBm25>{{a, 2}, {again, 2}}, ids).has_value());
  EXPECT_FALSE(merged_segment_bm25(std::vector<MergeSourceBm25>{{a, 2}, {b, 2}},
                                   std::vector<std::vector<uint64_t>>{{1, 2}, {2, 3, 4}})
                   .has_value());
}

// After a run that merged seeded rows (some deleted first), every listed
// segment's postings file and lexicon are byte for byte what its rows' texts
// give, for a table in memory and a segment-only one.
TEST_P(CompactionDriverTest, MergedSideFilesAreThoseOfTheMergedRows) {
  {
    ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    EngineDatabase db = open(root_);
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.begin_bulk_ingest("t"));
    const std::vector<std::string> texts = awkward_texts(240, 11);
    for (size_t s = 0; s < 4; ++s) {
      std::vector<runtime::DocumentInput> docs;
      for (size_t i = 0; i < 60; ++i) {
        runtime::DocumentInput d;
        d.text = texts[s * 60 + i];
        docs.push_back(std::move(d));
      }
      ASSERT_OK(add_documents(db, "t", std::move(docs)).status());
    }
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.finish_bulk_ingest("t", false));
  }
  EngineDatabase db = open(root_);
  std::vector<uint64_t> gone;
  for (uint64_t id = 5; id < 240; id += 9) gone.push_back(id);
  ASSERT_OK(delete_documents(db, "t", gone).status());
  ASSERT_OK_AND_ASSIGN(storage::CompactionResult result, run_table_compaction(db, "t", false));
  ASSERT_EQ(result.added.size(), 1u);

  for (const std::string& name : manifest(root_).segments) {
    ASSERT_OK_AND_ASSIGN(const std::vector<storage::SegmentDocument> rows,
                         storage::read_segment_docs(segment_file_path(root_, "t", name)));
    std::vector<std::pair<uint64_t, std::string>> texts;
    for (const storage::SegmentDocument& row : rows) texts.emplace_back(row.id, row.text);
    const auto [image, terms] = image_of_rows(texts);
    ASSERT_OK_AND_ASSIGN(const std::string file, db.fs().read_file(segment_bm25_path(root_, "t", name)));
    EXPECT_EQ(file, image) << name;
    ASSERT_OK_AND_ASSIGN(const std::string lexicon, db.fs().read_file(segment_lexicon_path(root_, "t", name)));
    EXPECT_EQ(lexicon, sparse::encode_lexicon(terms)) << name;
  }
}

TEST_P(CompactionDriverTest, FullCompactionReplacesSideFilesAndSettlesTheLogs) {
  fill(root_);
  EngineDatabase db = open(root_);
  const std::vector<std::string> before = manifest(root_).segments;
  ASSERT_EQ(before.size(), 4u);
  ASSERT_OK_AND_ASSIGN(storage::CompactionResult result, run_table_compaction(db, "t", true));
  EXPECT_EQ(result.merges, 1u);
  EXPECT_EQ(result.segments_before, 4u);
  EXPECT_EQ(result.segments_after, 1u);
  ASSERT_EQ(result.added.size(), 1u);

  for (const std::string& name : before) {
    for (const std::string& side :
         {segment_bm25_path(root_, "t", name), segment_lexicon_path(root_, "t", name),
          segment_vectors_path(root_, "t", name), segment_quant_vectors_path(root_, "t", name)}) {
      EXPECT_FALSE(fs::exists(side)) << side;
    }
  }
  const std::string& added = result.added[0];
  for (const std::string& side : {segment_bm25_path(root_, "t", added), segment_lexicon_path(root_, "t", added),
                                  segment_vectors_path(root_, "t", added),
                                  segment_quant_vectors_path(root_, "t", added)}) {
    EXPECT_TRUE(fs::exists(side)) << side;
  }
  expect_settled_table_files();
  const storage::TableManifestFile after = manifest(root_);
  EXPECT_EQ(after.segments, result.added);
  EXPECT_EQ(after.segment_id_ranges, (std::vector<storage::SegmentIdRange>{{added, 0, 39}}));
  EXPECT_EQ(after.segment_meta[0].tier, 3u);
  const std::optional<IndexBuildStatus> status = read_index_build_status(Table(root_, "t", db.fs()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, IndexBuildState::Ready);
  EXPECT_EQ(read_index_build_manifest(Table(root_, "t", db.fs())).segments.size(), 1u);
  expect_live(db, root_, ids_except(40, {}), "after");
}

// A full run over a table of one segment rewrites it like any full run: the
// old segment and its side files go, the new one gets its side files, the
// table files and id ranges follow, and every reader agrees on the live ids.
TEST_P(CompactionDriverTest, FullCompactionRewritesALoneSegment) {
  {
    ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    EngineDatabase db = open(root_);
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.begin_bulk_ingest("t"));
    ASSERT_OK(add_documents(db, "t", make_documents(12, 0, 4)).status());
    if (GetParam() == Kind::SegmentOnly) ASSERT_OK(db.finish_bulk_ingest("t", false));
  }
  EngineDatabase db = open(root_);
  const std::vector<std::string> before = manifest(root_).segments;
  ASSERT_EQ(before.size(), 1u);
  const std::set<uint64_t> gone = {0, 5, 11};
  ASSERT_OK(delete_documents(db, "t", std::vector<uint64_t>(gone.begin(), gone.end())).status());

  ASSERT_OK_AND_ASSIGN(storage::CompactionResult result, run_table_compaction(db, "t", true));
  EXPECT_EQ(result.merges, 1u);
  EXPECT_EQ(result.removed, before);
  EXPECT_EQ(result.segments_before, 1u);
  EXPECT_EQ(result.segments_after, 1u);
  ASSERT_EQ(result.added.size(), 1u);
  const std::string& added = result.added[0];
  ASSERT_NE(added, before[0]);

  EXPECT_FALSE(fs::exists(segment_file_path(root_, "t", before[0])));
  for (const auto& [segment, present] : {std::pair{before[0], false}, std::pair{added, true}}) {
    for (const std::string& side :
         {segment_bm25_path(root_, "t", segment), segment_lexicon_path(root_, "t", segment),
          segment_vectors_path(root_, "t", segment), segment_quant_vectors_path(root_, "t", segment)}) {
      EXPECT_EQ(fs::exists(side), present) << side;
    }
  }
  expect_settled_table_files();
  const storage::TableManifestFile after = manifest(root_);
  EXPECT_EQ(after.segments, result.added);
  ASSERT_EQ(after.segment_meta.size(), 1u);
  EXPECT_EQ(after.segment_meta[0].tier, 3u);
  EXPECT_EQ(after.segment_meta[0].deleted_count, 0u);

  ASSERT_OK_AND_ASSIGN(storage::TombstoneSet tombstones, load_deleted_ids(Table(root_, "t", db.fs())));
  // The deleted rows are purged from the rewritten file, and their ids leave
  // the list, also for a table held in memory: the documents left memory
  // first, with what named them there.
  EXPECT_TRUE(tombstones.empty());
  EXPECT_EQ(after.segment_meta[0].row_count, 12u - gone.size());
  EXPECT_EQ(after.segment_id_ranges, (std::vector<storage::SegmentIdRange>{{added, 1, 10}}));
  if (const runtime::TableCorpus* corpus = db.find_corpus("t"); corpus != nullptr && GetParam() == Kind::Merged) {
    EXPECT_EQ(corpus->documents.size(), 12u - gone.size());
    for (uint64_t id : gone) EXPECT_FALSE(corpus->documents.contains(id)) << id;
    const core::CandidateSet bm25 = sparse::bm25_search(corpus->bm25, "doc", 100, 1.2f, 0.75f);
    std::vector<uint64_t> found = bm25.ids;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, ids_except(12, gone));
    EXPECT_EQ(corpus->bm25.doc_count, 12u - gone.size());
    for (uint64_t id : gone) {
      const std::vector<float> own = make_documents(1, id, 4)[0].embedding.value();
      EXPECT_FALSE(testing::contains(runtime::search_table_dense(db.find_corpus("t"), own, 12), id)) << id;
    }
  }

  // Every document text holds "doc": a search of the rewritten segment's
  // BM25 file finds exactly the live ids.
  const std::vector<uint64_t> live = ids_except(12, gone);
  const auto searched = [&](EngineDatabase& d) {
    std::vector<uint64_t> ids;
    auto deleted = table_deleted_ids(d, "t");
    EXPECT_TRUE(deleted.is_ok()) << deleted.message();
    auto paths = list_segment_bm25_paths(Table(root_, "t", d.fs()));
    EXPECT_TRUE(paths.is_ok()) << paths.message();
    for (uint32_t p = 0; deleted.is_ok() && paths.is_ok() && p < paths->size(); ++p) {
      auto hits = search_segment_bm25_at(Table(root_, "t", d.fs()), p, "doc", 100, d.storage_cache(), deleted->get());
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      if (hits.is_ok()) ids.insert(ids.end(), hits->ids.begin(), hits->ids.end());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  expect_live(db, root_, live, "after");
  EXPECT_EQ(searched(db), live);
  EngineDatabase again = open(root_);
  expect_live(again, root_, live, "reopened");
  EXPECT_EQ(searched(again), live);
}

TEST_P(CompactionDriverTest, NothingToMergeTouchesNothing) {
  fill(root_);
  EngineDatabase db = open(root_);
  ASSERT_OK(run_table_compaction(db, "t", true).status());
  fs::remove(build_status_path(root_, "t"));
  const auto files = testing::index_file_bytes(root_, "t");
  ASSERT_OK_AND_ASSIGN(storage::CompactionResult result, run_table_compaction(db, "t", false));
  EXPECT_EQ(result.merges, 0u);
  EXPECT_EQ(result.segments_before, 1u);
  EXPECT_EQ(result.segments_after, 1u);
  EXPECT_EQ(testing::index_file_bytes(root_, "t"), files);
  EXPECT_FALSE(fs::exists(build_status_path(root_, "t")));

  ASSERT_OK_AND_ASSIGN(auto none, auto_compact_if_needed(db, "missing"));
  EXPECT_FALSE(none.has_value());
}

// A name without a manifest is no table: the forced and full runs say so and
// make nothing, even for a name with an index set in memory.
TEST_P(CompactionDriverTest, ATableWithoutManifestIsNotFoundAndNothingIsMade) {
  fill(root_);
  EngineDatabase db = open(root_);
  ASSERT_OK(ensure_table_index_set(db, "memory_only").status());
  for (const std::string name : {"ghost", "memory_only"}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(name + (full ? " full" : ""));
      EXPECT_ERROR_KIND(run_table_compaction(db, name, full).status(), core::StatusKind::NotFound,
                        "table " + name + " not found");
      EXPECT_FALSE(fs::exists(table_dir(root_, name)));
    }
  }
}

TEST_P(CompactionDriverTest, DeletedDocumentsStayDeletedAndIdsAreNotReused) {
  fill(root_);
  const std::set<uint64_t> gone = {3, 17, 38, 39};
  {
    EngineDatabase db = open(root_);
    ASSERT_OK(delete_documents(db, "t", std::vector<uint64_t>(gone.begin(), gone.end())).status());
    ASSERT_OK(run_table_compaction(db, "t", true).status());
    expect_live(db, root_, ids_except(40, gone), "after compaction");

    ASSERT_OK_AND_ASSIGN(storage::TombstoneSet tombstones, load_deleted_ids(Table(root_, "t", db.fs())));
    // Nothing holds those ids any more, memory included: their tombstones
    // went with the rows.
    EXPECT_TRUE(tombstones.empty());
  }

  // The database's next writer, once the first has gone.
  EngineDatabase again = open(root_);
  expect_live(again, root_, ids_except(40, gone), "reopened");
  // The highest ids were deleted and merged away: new ids still go above.
  ASSERT_OK(add_documents(again, "t", make_documents(2, 100)).status());
  std::vector<uint64_t> live = ids_except(40, gone);
  live.push_back(40);
  live.push_back(41);
  expect_live(again, root_, live, "after an add");
}

TEST_P(CompactionDriverTest, LeftoverCompactionLogs) {
  fill(root_);
  // A run cut short after its merge: the new segment is on disk and in the
  // log, but the manifest lost it.
  ASSERT_OK_AND_ASSIGN(storage::CompactionResult done,
                       storage::compact_table(root_, "t", storage::CompactionConfig::from_env(),
                                              storage::CompactionMode::Full));
  ASSERT_EQ(done.added.size(), 1u);
  storage::TableManifestFile m = manifest(root_);
  storage::remove_segment(m, done.added[0]);
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  ASSERT_OK(storage::wal_append_compaction(root_, "t", done.removed, done.added, {3}));

  {
    EngineDatabase db(new_engine_database(core::default_file_system(), root_));
    ASSERT_OK_AND_ASSIGN(storage::CompactionResult result, run_table_compaction(db, "t", false));
    EXPECT_EQ(result.merges, 0u);
  }
  const storage::TableManifestFile settled = manifest(root_);
  EXPECT_EQ(settled.segments, done.added);
  EXPECT_EQ(settled.segment_meta[0].tier, 3u);
  EXPECT_FALSE(fs::exists(storage::wal_compaction_log_path(root_, "t")));

  // A log that cannot be read fails every compaction.
  test_util::write_text(storage::wal_compaction_log_path(root_, "t"),
                        "{not json\n" + storage::wal_compaction_line({done.added, {}, {}}) + "\n");
  EngineDatabase db(new_engine_database(core::default_file_system(), root_));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(run_table_compaction(db, "t", true).is_ok());
}

// A run stopped right after the manifest that replaces its sources was
// saved (removing the first source fails): the sources are still on disk
// and the deleted ids whose rows the merge left out still stand in
// "tombstones.bin". The count agrees with every other reader at once, also
// in a database opened without reload; the next load removes the sources
// with their side files and drops those ids from the list.
TEST_P(CompactionDriverTest, ARunStoppedAfterItsManifestSwitch) {
  fill(root_);
  const std::set<uint64_t> gone = {2, 13, 27, 36};
  const std::vector<uint64_t> live = ids_except(40, gone);
  const std::vector<std::string> sources = manifest(root_).segments;
  {
    core::FaultInjectionFileSystem faulty(core::default_file_system());
    EngineDatabase db = open(root_, faulty);
    ASSERT_OK(delete_documents(db, "t", std::vector<uint64_t>(gone.begin(), gone.end())).status());
    faulty.inject(core::Fault{.kind = core::FaultKind::Remove, .nth = 1});
    EXPECT_FALSE(run_table_compaction(db, "t", true).is_ok());
    faulty.clear_fault();
    ASSERT_EQ(manifest(root_).segments.size(), 1u);
    EXPECT_TRUE(fs::exists(segment_file_path(root_, "t", sources[0])));
    expect_live(db, root_, live, "in the same database");
  }
  {
    auto lazy = open_engine_database(root_, false);
    ASSERT_OK(lazy.status());
    ASSERT_OK_AND_ASSIGN(uint64_t counted, table_row_count(*lazy, "t"));
    EXPECT_EQ(counted, live.size()) << "opened without reload";
  }
  EngineDatabase db = open(root_);
  expect_live(db, root_, live, "reopened");
  expect_no_unlisted_files(root_, "reopened");
  for (const std::string& name : sources) {
    EXPECT_FALSE(fs::exists(segment_file_path(root_, "t", name))) << name;
    EXPECT_FALSE(fs::exists(segment_bm25_path(root_, "t", name))) << name;
  }
  EXPECT_FALSE(fs::exists(storage::wal_compaction_log_path(root_, "t")));
  ASSERT_OK_AND_ASSIGN(storage::TombstoneSet tombstones, load_deleted_ids(Table(root_, "t", db.fs())));
  // Deleted rows leave memory before the merge, so on both kinds of table
  // the merge left them out and their ids went from the list.
  EXPECT_EQ(tombstones, storage::TombstoneSet{});
}

// A failure at step k of a run (alone, or with every later step failing as
// when the process is killed there), then optionally a power loss, then a
// reopen with reload off and on: every live row readable once and found by
// the segments' BM25 files, every deleted id deleted, no search refused for a
// build left "building", no file left that nothing names, and the next run
// settles whatever was left.
class CompactionCrashTest : public CompactionDriverTest {};

TEST_P(CompactionCrashTest, FailureAtEveryStepThenReopen) {
  const std::string base = test_util::fresh_temp_dir("quivra_compaction_base") + "/db";
  fill(base);
  const std::set<uint64_t> gone = {0, 11, 25, 39};
  {
    EngineDatabase db = open(base);
    ASSERT_OK(delete_documents(db, "t", std::vector<uint64_t>(gone.begin(), gone.end())).status());
  }
  const std::vector<uint64_t> live = ids_except(40, gone);

  const auto copy_of = [&](const std::string& name) {
    const std::string root = test_util::fresh_temp_dir("quivra_compaction_" + name) + "/db";
    fs::copy(base, root, fs::copy_options::recursive);
    return root;
  };

  // The fault-injecting file system models durability from the syncs it
  // sees; the real ones would only cost time.
  testing::SyncFreeFileSystem sync_free;
  uint64_t steps = 0;
  {
    const std::string root = copy_of("count");
    core::FaultInjectionFileSystem counting(sync_free);
    EngineDatabase db = open(root, counting);
    counting.reset_counters();
    ASSERT_OK(run_table_compaction(db, "t", true).status());
    steps = counting.count(core::FaultKind::Any);
  }
  ASSERT_GT(steps, 10u);

  // keep_failing: every step after the failing one fails too, as when the
  // process is killed there.
  const test_util::FaultSteps runs{.last = steps,
                                   .partial_write = {false, true},
                                   .keep_failing = {false, true},
                                   .power_loss = {false, true},
                                   .stop_at_failure = true};
  test_util::for_each_fault_step(runs, [&](const test_util::FaultStep& step) {
    const std::string root = copy_of("step");
    {
      core::FaultInjectionFileSystem faulty(sync_free);
      {
        EngineDatabase db = open(root, faulty);
        faulty.inject(step.fault);
        core::ignore_error(run_table_compaction(db, "t", true));
        faulty.clear_fault();
      }
      if (step.power_loss) ASSERT_OK(faulty.simulate_crash());
    }
    {
      // Reads of a table that is not loaded: segment files and their side
      // files, as the open left them.
      auto lazy = open_engine_database(root, false, sync_free);
      ASSERT_OK(lazy.status());
      EXPECT_OK(ensure_no_build_in_progress(*lazy, "t"));
      const Views v = views(*lazy, root);
      EXPECT_EQ(v.counted, live.size()) << "reopened without reload";
      EXPECT_EQ(v.fetched, live) << "reopened without reload";
      EXPECT_EQ(bm25_found(*lazy, root), live) << "reopened without reload";
      expect_no_unlisted_files(root, "reopened without reload");
    }
    {
      EngineDatabase db = open(root, sync_free);
      EXPECT_OK(ensure_no_build_in_progress(db, "t"));
      expect_live(db, root, live, "reopened");
      expect_no_unlisted_files(root, "reopened");
      ASSERT_OK(run_table_compaction(db, "t", true).status());
      expect_live(db, root, live, "compacted again");
    }
    EngineDatabase db = open(root, sync_free);
    expect_live(db, root, live, "reopened again");
    expect_no_unlisted_files(root, "reopened again");
    EXPECT_FALSE(fs::exists(storage::wal_compaction_log_path(root, "t")));
  });
}

// Adds as a live application makes them: a table filled by adds of a few
// hundred rows, then one-document adds (the shape of 50,000 rows by adds of
// 10,000 then 60 one-document adds, at a 25th of the rows). After each add,
// counted from the manifest: the rows of the segments its compactions merged
// away. No one-document add merges a tenth of the table (no large segment is
// rewritten to absorb small ones); the one-document adds together merge at
// most 2 log2(rows) times the rows they added (write amplification that
// follows the logarithm of the rows, not the number of adds); the segment
// count stays within twice max_segments; every row stays listed once; and
// the policy asks for no further run: an add pays for the merges it sets off
// (a merged segment that completes a group of its tier is merged at once),
// not the one-document add after it.
TEST(AutomaticCompaction, OneDocumentAddsMergeNoLargeSegment) {
  struct Case {
    std::string title;
    std::map<std::string, std::string> env;
    size_t fill_rows;  // rows of each add that fills the table
    size_t fill_adds;
    size_t one_document_adds;
  };
  const Case cases[] = {
      {"default settings", {}, 400, 5, 60},
      {"tier threshold 2: each merge completes a group of the next tier", {{"QUIVRA_COMPACT_TIER_THRESHOLD", "2"}},
       200, 8, 30},
  };
  const std::vector<std::string> compact_vars = {"QUIVRA_COMPACT_MAX_SEGMENTS", "QUIVRA_COMPACT_MIN_MERGE",
                                                 "QUIVRA_COMPACT_TIER_THRESHOLD", "QUIVRA_COMPACT_TIER0_BYTES",
                                                 "QUIVRA_COMPACT_TIER1_BYTES", "QUIVRA_COMPACT_TIER2_BYTES"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedEnv env(compact_vars, c.env);
    const std::string root = test_util::fresh_temp_dir("quivra_auto_compaction") + "/db";
    auto opened = open_engine_database(root, true);
    ASSERT_OK(opened.status());
    EngineDatabase db = std::move(opened).value();
    // Rows of 64 random floats, so that a segment's bytes follow its rows.
    const auto rows_from = [](size_t first, size_t count) {
      std::vector<runtime::DocumentInput> docs = make_documents(count, first);
      for (size_t i = 0; i < count; ++i) docs[i].embedding = testing::unit_vector(first + i, 64);
      return docs;
    };
    const storage::CompactionConfig config = storage::CompactionConfig::from_env();
    const auto listed_rows = [&] {
      std::map<std::string, uint64_t> rows;
      auto manifest = storage::load_table_manifest(table_manifest_path(root, "t"));
      EXPECT_TRUE(manifest.is_ok()) << manifest.message();
      if (manifest.is_ok()) {
        for (const storage::SegmentMeta& m : manifest->segment_meta) rows[m.file] = m.row_count;
        EXPECT_FALSE(storage::should_compact(*manifest, config));
      }
      return rows;
    };
    size_t added = 0;
    uint64_t merged_by_one_document_adds = 0;
    std::map<std::string, uint64_t> before;
    for (size_t i = 0; i < c.fill_adds + c.one_document_adds; ++i) {
      const size_t count = i < c.fill_adds ? c.fill_rows : 1;
      ASSERT_OK(add_documents(db, "t", rows_from(added, count)).status());
      added += count;
      const std::map<std::string, uint64_t> after = listed_rows();
      uint64_t merged = 0;
      for (const auto& [file, rows] : before) merged += after.count(file) == 0 ? rows : 0;
      uint64_t listed = 0;
      for (const auto& [file, rows] : after) listed += rows;
      EXPECT_EQ(listed, added) << "add " << i + 1;
      EXPECT_LE(after.size(), 2 * config.max_segments) << "add " << i + 1;
      if (i >= c.fill_adds) {
        EXPECT_LT(merged * 10, added) << "one-document add " << i + 1 - c.fill_adds << " merged " << merged
                                      << " of " << added << " rows";
        merged_by_one_document_adds += merged;
      }
      before = after;
    }
    EXPECT_LE(static_cast<double>(merged_by_one_document_adds),
              2 * std::log2(static_cast<double>(added)) * static_cast<double>(c.one_document_adds));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CompactionDriverTest, ::testing::Values(Kind::Merged, Kind::SegmentOnly),
                         [](const auto& info) { return info.param == Kind::Merged ? "Merged" : "SegmentOnly"; });
INSTANTIATE_TEST_SUITE_P(Tables, CompactionCrashTest, ::testing::Values(Kind::Merged, Kind::SegmentOnly),
                         [](const auto& info) { return info.param == Kind::Merged ? "Merged" : "SegmentOnly"; });

}  // namespace
}  // namespace quivra::db
