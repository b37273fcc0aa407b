// The main road of a table end to end: open, three adds (three segments with
// their side files, log lines retired by checkpoints, the manifest, the
// table-level files), searches of the in-memory indexes, then a new database
// object on the same directory that holds the same documents and answers the
// same; the same for a segment-only table.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "runtime/dense_routing.h"
#include "runtime/corpus_operations.h"
#include "sparse/bm25.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/storage_cache.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_loading.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/db_test_util.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;

constexpr size_t kBatch = 40;

// What a search answers, ids with scores.
using Answer = std::vector<std::pair<uint64_t, float>>;

Answer answer_of(const core::CandidateSet& set) {
  Answer out;
  for (size_t i = 0; i < set.size(); ++i) out.emplace_back(set.ids[i], set.scores[i]);
  return out;
}

// Documents without their learned-sparse weights (a reload restores the
// learned-sparse index, not the weights of each document).
std::vector<runtime::CorpusDocumentRecord> stored_documents(const EngineDatabase& db, std::string_view table) {
  std::vector<runtime::CorpusDocumentRecord> records = runtime::corpus_export_documents(db.find_corpus(table));
  for (auto& r : records) r.sparse.reset();
  return records;
}

class MainRoadTest : public StoreTest {
 protected:
  // These tests follow the segments of each add; the automatic compaction
  // after an add would merge them.
  test_util::ScopedEnv no_auto_compaction_{std::vector<std::string>{},
                                           {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000000"},
                                            {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000000"}}};

  std::map<std::string, Answer> searches(const EngineDatabase& db, const std::string& table) {
    std::map<std::string, Answer> out;
    const runtime::TableCorpus* corpus = db.find_corpus(table);
    if (corpus == nullptr) return out;
    for (const std::string& q : std::vector<std::string>{"common", "third", "shared " + word_of(7), word_of(85)}) {
      out["bm25 " + q] = answer_of(sparse::bm25_search(corpus->bm25, q, 10, 1.2f, 0.75f));
    }
    for (uint64_t n : {3, 50, 119}) {
      out["dense " + std::to_string(n)] =
          answer_of(runtime::search_table_dense(db.find_corpus(table), unit_vector(n), 5));
    }
    return out;
  }

};

TEST_F(MainRoadTest, ThreeAddsPersistAndAReopenAnswersTheSame) {
  std::vector<runtime::CorpusDocumentRecord> before;
  std::map<std::string, Answer> answers;
  {
    EngineDatabase db = open();
    for (uint64_t batch = 0; batch < 3; ++batch) {
      ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, "docs", docs(batch * kBatch, kBatch, true, true)));
      EXPECT_EQ(added, kBatch);
      const std::string segment = storage::segment_file_name(static_cast<uint32_t>(batch + 1));
      EXPECT_TRUE(fs::exists(segment_file_path(dir_, "docs", segment))) << segment;
      for (const std::string& side :
           {segment_bm25_path(dir_, "docs", segment), segment_lexicon_path(dir_, "docs", segment),
            segment_vectors_path(dir_, "docs", segment), segment_quant_vectors_path(dir_, "docs", segment)}) {
        EXPECT_TRUE(fs::exists(side)) << side;
      }
      EXPECT_FALSE(fs::exists(segment_turboquant_path(dir_, "docs", segment)));
      // Each flush's log line is retired by its checkpoint.
      EXPECT_FALSE(fs::exists(storage::wal_flush_log_path(dir_, "docs")));
      EXPECT_NE(test_util::read_text(storage::wal_checkpoint_path(dir_, "docs")).find(segment), std::string::npos);
    }
    ASSERT_OK_AND_ASSIGN(auto manifest, storage::load_table_manifest(table_manifest_path(dir_, "docs")));
    ASSERT_EQ(manifest.segment_meta.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
      const storage::SegmentMeta& m = manifest.segment_meta[i];
      EXPECT_EQ(m.file, storage::segment_file_name(static_cast<uint32_t>(i + 1)));
      EXPECT_EQ(m.min_id, i * kBatch);
      EXPECT_EQ(m.max_id, i * kBatch + kBatch - 1);
      EXPECT_EQ(m.row_count, kBatch);
      EXPECT_EQ(m.generation, i + 1);
      EXPECT_GT(m.byte_size, 0u);
    }
    EXPECT_EQ(manifest.high_water_doc_id, 3 * kBatch - 1);
    EXPECT_EQ(manifest.high_water_segment, 3u);
    ASSERT_OK_AND_ASSIGN(auto kinds, table_index_kinds(db, "docs"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"bm25", "diskann", "hnsw", "segment_bm25", "segment_hnsw",
                                               "segment_vectors", "sparse", "vectors"}));

    for (uint64_t n = 0; n < 3 * kBatch; ++n) {
      EXPECT_EQ(id_by_word(db, "docs", n), n);
      EXPECT_TRUE(dense_finds(db, "docs", n, n)) << n;
      EXPECT_TRUE(partition_finds(db, "docs", n, n)) << n;
    }
    before = stored_documents(db, "docs");
    answers = searches(db, "docs");
    EXPECT_EQ(answers["bm25 common"].size(), 10u);
  }

  EngineDatabase db = open();
  EXPECT_EQ(stored_documents(db, "docs"), before);
  EXPECT_EQ(searches(db, "docs"), answers);
  for (uint64_t n = 0; n < 3 * kBatch; ++n) {
    EXPECT_TRUE(dense_finds(db, "docs", n, n)) << n;
    EXPECT_TRUE(partition_finds(db, "docs", n, n)) << n;
  }
  const runtime::TableCorpus* corpus = db.find_corpus("docs");
  ASSERT_NE(corpus, nullptr);
  const uint32_t all = corpus->learned_sparse.term_ids.at("all");
  EXPECT_EQ(corpus->learned_sparse.postings.at(all).size(), 3 * kBatch);

  // Ids and segment numbers go on where they stopped.
  ASSERT_OK(add_documents(db, "docs", docs(500, 1)).status());
  EXPECT_EQ(id_by_word(db, "docs", 500), 3 * kBatch);
  EXPECT_TRUE(fs::exists(segment_file_path(dir_, "docs", "seg_00004.parquet")));
}

TEST_F(MainRoadTest, AReopenLoadsAwkwardRowsAsTheyWereHeld) {
  // Rows over several segments with missing keys, keys first seen late,
  // Unicode keys and values, empty texts and values, numbers as text with
  // spaces, non-numbers and huge values; then deletes. A reopen holds the
  // same documents and metadata, and BM25 answers the same.
  const std::vector<std::string> keys = {"a", "city", "price", "zz", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"};
  const std::vector<std::string> values = {"",    " 12 ", "12", "1e400", "nan?", "\xe2\x82\xac 5",
                                           "  ",  "Paris", "-0", "99999999999999999999"};
  std::mt19937 rng(5);
  std::vector<runtime::CorpusDocumentRecord> before;
  std::map<std::string, Answer> answers;
  {
    EngineDatabase db = open();
    for (uint64_t batch = 0; batch < 4; ++batch) {
      std::vector<runtime::DocumentInput> rows = docs(batch * kBatch, kBatch, false);
      for (size_t i = 0; i < rows.size(); ++i) {
        runtime::DocumentInput& d = rows[i];
        if (i % 9 == 4) d.text += " \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
        d.metadata.clear();
        const size_t open_keys = std::min(keys.size(), 2 + 2 * static_cast<size_t>(batch));
        for (size_t k = 0; k < open_keys; ++k) {
          if (rng() % 3 != 0) d.metadata[keys[k]] = values[rng() % values.size()];
        }
      }
      ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, "docs", std::move(rows)));
      EXPECT_EQ(added, kBatch);
    }
    ASSERT_OK_AND_ASSIGN(uint64_t gone,
                         delete_documents(db, "docs", std::vector<uint64_t>{0, 7, kBatch + 3, 3 * kBatch + 1}));
    EXPECT_EQ(gone, 4u);
    before = stored_documents(db, "docs");
    answers = searches(db, "docs");
    EXPECT_FALSE(answers["bm25 common"].empty());
  }
  EngineDatabase db = open();
  EXPECT_EQ(stored_documents(db, "docs"), before);
  EXPECT_EQ(searches(db, "docs"), answers);
}

// A segment-only table keeps no table-level files; a reopen registers it with
// an empty corpus and its segment files answer the same documents and the
// same segment BM25 hits.
TEST_F(MainRoadTest, SegmentOnlyTableReopensOverItsSegmentFiles) {
  const auto segment_hits = [&](core::FileSystem& fs) {
    storage::StorageCache cache(4, 1 << 20, {}, fs);
    std::vector<Answer> out;
    for (uint32_t n = 1; n <= 3; ++n) {
      auto sidecar = cache.load_segment_bm25(segment_bm25_path(dir_, "logs", storage::segment_file_name(n)));
      EXPECT_TRUE(sidecar.is_ok()) << sidecar.message();
      if (sidecar.is_ok()) out.push_back(answer_of(storage::search_segment_bm25(**sidecar, "common third", 10)));
    }
    return out;
  };
  const auto segment_docs = [&] {
    std::vector<storage::SegmentDocument> all;
    for (uint32_t n = 1; n <= 3; ++n) {
      auto docs = storage::read_segment_docs(segment_file_path(dir_, "logs", storage::segment_file_name(n)));
      EXPECT_TRUE(docs.is_ok()) << docs.message();
      if (docs.is_ok()) all.insert(all.end(), docs->begin(), docs->end());
    }
    return all;
  };

  std::vector<Answer> hits;
  {
    EngineDatabase db = open();
    ASSERT_OK(mark_table_segment_only(Table(dir_, "logs", db.fs())));
    for (uint64_t batch = 0; batch < 3; ++batch) {
      ASSERT_OK(add_documents(db, "logs", docs(batch * kBatch, kBatch)).status());
    }
    EXPECT_FALSE(fs::exists(table_bm25_path(dir_, "logs")));
    EXPECT_FALSE(fs::exists(table_hnsw_path(dir_, "logs")));
    hits = segment_hits(db.fs());
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_FALSE(hits[0].empty());
  }
  const std::vector<storage::SegmentDocument> stored = segment_docs();
  ASSERT_EQ(stored.size(), 3 * kBatch);
  for (uint64_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, i);
    EXPECT_EQ(stored[i].text.rfind(word_of(i), 0), 0u);
  }

  EngineDatabase db = open(/*reload=*/false);
  ASSERT_OK_AND_ASSIGN(uint64_t rows, load_table_directory(db, "logs", 4));
  EXPECT_EQ(rows, 3 * kBatch);
  const runtime::TableCorpus* corpus = db.find_corpus("logs");
  ASSERT_NE(corpus, nullptr);
  EXPECT_EQ(runtime::corpus_document_count(*corpus), 0u);
  EXPECT_EQ(segment_hits(db.fs()), hits);
  EXPECT_EQ(segment_docs(), stored);

  ASSERT_OK(add_documents(db, "logs", docs(900, 2)).status());
  ASSERT_OK_AND_ASSIGN(auto manifest, storage::load_table_manifest(table_manifest_path(dir_, "logs")));
  EXPECT_EQ(manifest.segment_meta.back().min_id, 3 * kBatch);
  EXPECT_EQ(manifest.segment_meta.back().file, "seg_00004.parquet");
}

}  // namespace
}  // namespace quivra::db
