// Adds and flushes: ids and segment numbers that are never reused, what a
// failed persist leaves, an add to a table that a database object opened
// without reload has not loaded, the bulk path, and the side-file builders.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/unicode.h"
#include "runtime/corpus_operations.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/compaction.h"
#include "storage/metadata_batch.h"
#include "storage/metadata_values.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"
#include "storage/wal.h"
#include "db/bulk_ingest.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/document_reads.h"
#include "db/embedding_dimension.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;

constexpr const char* kTable = "docs";

using IngestTest = StoreTest;

TEST_F(IngestTest, EmptyAddChangesNothing) {
  EngineDatabase db = open();
  ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, kTable, {}));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(db.find_corpus(kTable), nullptr);
  EXPECT_FALSE(fs::exists(table_dir(dir_, kTable)));
  EXPECT_ERROR_TEXT(flush_batch(db.open_table(kTable), {}, 0, {}).status(), "flush_batch: empty docs");
}

// A database without a directory keeps added documents in memory, where
// they are found at once, and writes nothing under the working directory.
TEST_F(IngestTest, AddWithoutADirectoryStaysInMemory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  EngineDatabase db(new_engine_database());
  ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, kTable, testing::docs(0, 5)));
  ASSERT_OK_AND_ASSIGN(uint64_t more, add_documents(db, kTable, testing::docs(5, 3)));
  EXPECT_EQ(added + more, 8u);
  EXPECT_EQ(testing::id_by_word(db, kTable, 6), 6u);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / kTable));
  fs::current_path(previous);
}

// A new segment takes a number past every number in use: the manifest's
// names and high-water mark, the files of "segments" and both logs. Side
// files left under the new stem are removed before it is written.
TEST_F(IngestTest, SegmentNumbersAreNeverReused) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, kTable, docs(0, 3)).status());
  test_util::write_text(segment_file_path(dir_, kTable, "seg_00005.parquet"), "orphan of a failed flush");
  ASSERT_OK(add_documents(db, kTable, docs(3, 3)).status());
  EXPECT_EQ(manifest().segments.back(), "seg_00006.parquet");

  ASSERT_OK(storage::wal_append_compaction(dir_, kTable, {"seg_00001.parquet"}, {"seg_00011.parquet"}, {1}));
  test_util::write_text(segment_vectors_path(dir_, kTable, "seg_00012.parquet"), "stale");
  ASSERT_OK(add_documents(db, kTable, docs(6, 3, /*embedded=*/false)).status());
  EXPECT_EQ(manifest().segments.back(), "seg_00012.parquet");
  EXPECT_FALSE(fs::exists(segment_vectors_path(dir_, kTable, "seg_00012.parquet")));

  storage::TableManifestFile full = manifest();
  full.high_water_segment = std::numeric_limits<uint32_t>::max();
  ASSERT_OK(storage::save_table_manifest(full, table_manifest_path(dir_, kTable)));
  EXPECT_ERROR_TEXT(add_documents(db, kTable, docs(9, 1)).status(), "segment numbers exhausted");
  // The failed add leaves nothing behind.
  EXPECT_FALSE(id_by_word(db, kTable, 9).has_value());
}

// Ids go on past every id a segment ever held, also after a compaction that
// deleted every row; an add that failed stored none.
TEST_F(IngestTest, IdsNeverRestart) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 5)).status());
    ASSERT_OK(add_documents(db, kTable, docs(5, 5)).status());
  }
  storage::TombstoneSet all;
  for (uint64_t id = 0; id < 10; ++id) all.insert(id);
  ASSERT_OK(storage::write_tombstone_file(tombstones_path(dir_, kTable), all));
  ASSERT_OK_AND_ASSIGN(auto compacted, storage::compact_table(dir_, kTable, storage::CompactionConfig(),
                                                              storage::CompactionMode::Full));
  ASSERT_EQ(compacted.segments_after, 0u);

  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, kTable, docs(20, 2)).status());
  EXPECT_EQ(id_by_word(db, kTable, 20), 10u);
  EXPECT_EQ(manifest().segments, std::vector<std::string>{"seg_00004.parquet"});

  // An add whose flush fails stores nothing, in memory or on disk, so the
  // ids it would have taken go to the next add that stores its rows.
  const std::string manifest_image = test_util::read_text(table_manifest_path(dir_, kTable));
  test_util::write_text(table_manifest_path(dir_, kTable), "{broken");
  EXPECT_TRUE(add_documents(db, kTable, docs(30, 2)).is_error());
  EXPECT_FALSE(id_by_word(db, kTable, 30).has_value());
  test_util::write_text(table_manifest_path(dir_, kTable), manifest_image);
  ASSERT_OK(add_documents(db, kTable, docs(40, 2)).status());
  EXPECT_EQ(id_by_word(db, kTable, 40), 12u);
  EXPECT_EQ(id_by_word(db, kTable, 41), 13u);
}

// A database object opened without reload loads a table before its first
// add, so nothing earlier is lost: documents, ids, learned-sparse weights.
TEST_F(IngestTest, AddWithoutReloadKeepsEveryEarlierDocument) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 40, true, true)).status()); }
  {
    EngineDatabase db = open(/*reload=*/false);
    EXPECT_EQ(table_vector_dim(db, kTable), std::nullopt);
    ASSERT_OK(add_documents(db, kTable, docs(40, 40, true, true)).status());
    EXPECT_EQ(table_vector_dim(db, kTable), kDim);
    for (uint64_t n = 0; n < 80; ++n) EXPECT_EQ(id_by_word(db, kTable, n), n);
  }
  EngineDatabase db = open();
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  ASSERT_NE(corpus, nullptr);
  EXPECT_EQ(runtime::corpus_document_count(*corpus), 80u);
  const sparse::LearnedSparseIndex& sparse = corpus->learned_sparse;
  EXPECT_EQ(sparse.postings.at(sparse.term_ids.at("all")).size(), 80u);
  for (uint64_t n : {0, 39, 40, 79}) {
    const auto& postings = sparse.postings.at(sparse.term_ids.at("s" + std::to_string(n)));
    ASSERT_EQ(postings.size(), 1u);
    EXPECT_EQ(postings[0].doc_id, n);
    EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
  }
}

// In bulk-ingest mode an add writes one deferred segment from the bulk next
// id: no side files, no checkpoint, nothing in memory.
TEST_F(IngestTest, BulkAddWritesOneDeferredSegment) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, kTable, docs(0, 3)).status());
  db.open_table(kTable).enter_bulk_ingest();
  db.open_table(kTable).set_bulk_next_id(10);
  ASSERT_OK_AND_ASSIGN(uint64_t written, add_documents(db, kTable, docs(100, 2)));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(db.open_table(kTable).bulk_next_id(), std::optional<uint64_t>(12));
  const storage::SegmentMeta meta = manifest().segment_meta.back();
  EXPECT_EQ(meta.file, "seg_00002.parquet");
  EXPECT_EQ(meta.min_id, 10u);
  EXPECT_EQ(meta.max_id, 11u);
  ASSERT_OK_AND_ASSIGN(auto log, storage::wal_read_flush_log(dir_, kTable));
  EXPECT_EQ(log, (std::vector<storage::WalFlushRecord>{{"seg_00002.parquet", 10, 2}}));
  EXPECT_FALSE(fs::exists(segment_bm25_path(dir_, kTable, "seg_00002.parquet")));
  EXPECT_FALSE(fs::exists(segment_vectors_path(dir_, kTable, "seg_00002.parquet")));
  EXPECT_EQ(runtime::corpus_document_count(*db.find_corpus(kTable)), 3u);

  // Without a recorded bulk next id the ids still do not repeat.
  db.open_table(kTable).clear_bulk_next_id();
  ASSERT_OK(add_documents(db, kTable, docs(200, 2)).status());
  EXPECT_EQ(manifest().segment_meta.back().min_id, 12u);
}

// Adds large enough to be split over threads (rows copied in ranges, texts
// tokenized in ranges, postings encoded in runs, the documents and the BM25
// index filled at once) give what one index fed every document gives: the
// same segment BM25 and lexicon bytes, the same rows, and the same index in
// memory, for the first add and for one on top of it.
TEST_F(IngestTest, LargeAddsMatchAOneIndexBuild) {
  EngineDatabase db = open();
  const std::vector<std::pair<uint64_t, size_t>> batches = {{0, 3000}, {3000, 2500}};
  sparse::Bm25Index whole;
  for (const auto& [first, count] : batches) {
    std::vector<runtime::DocumentInput> input = testing::docs(first, count, false);
    for (size_t i = 0; i < input.size(); i += 7) input[i].text += " Mixed CASE words " + std::to_string(i % 13);
    std::vector<storage::SegmentDocument> expected_rows;
    sparse::Bm25Index segment;
    for (size_t i = 0; i < input.size(); ++i) {
      expected_rows.push_back({first + i, input[i].text, {input[i].metadata.begin(), input[i].metadata.end()},
                               std::nullopt});
      sparse::bm25_add_document(segment, first + i, input[i].text);
      sparse::bm25_add_document(whole, first + i, input[i].text);
    }
    ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, kTable, std::move(input)));
    EXPECT_EQ(added, count);

    const std::string name = manifest().segments.back();
    ASSERT_OK_AND_ASSIGN(std::vector<storage::SegmentDocument> rows,
                         storage::read_segment_docs(segment_file_path(dir_, kTable, name)));
    EXPECT_EQ(rows, expected_rows);
    const sparse::Bm25Snapshot expected = sparse::freeze_bm25_index(std::move(segment));
    std::vector<std::string> terms;
    ASSERT_OK_AND_ASSIGN(const std::string image, sparse::encode_qbm3(expected, &terms));
    EXPECT_TRUE(test_util::read_text(segment_bm25_path(dir_, kTable, name)) == image) << name;
    EXPECT_TRUE(test_util::read_text(segment_lexicon_path(dir_, kTable, name)) == sparse::encode_lexicon(terms))
        << name;
  }
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  ASSERT_NE(corpus, nullptr);
  EXPECT_EQ(sparse::snapshot_bm25_index(corpus->bm25), sparse::snapshot_bm25_index(whole));
  EXPECT_EQ(corpus->bm25.total_tokens, whole.total_tokens);
  EXPECT_EQ(corpus->documents.size(), 5500u);
  EXPECT_EQ(testing::id_by_word(db, kTable, 4321), 4321u);
}

// Seeded awkward metadata rows: missing keys, Unicode keys and values,
// empty texts, numbers as text with spaces, non-numbers, huge values.
std::vector<storage::SegmentMetadata> awkward_metadata(size_t count, uint32_t seed) {
  const std::vector<std::string> keys = {"", "a", "city", "price", "zz", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"};
  const std::vector<std::string> values = {"",  " 12 ", "12", "1e400", "-0",    "nan?", "\xe2\x82\xac 5",
                                           "x", "7",    "  ", "Paris", "1e-5", "99999999999999999999"};
  std::mt19937 rng(seed);
  std::vector<storage::SegmentMetadata> out(count);
  for (storage::SegmentMetadata& row : out) {
    for (const std::string& key : keys) {
      if (rng() % 3 != 0) row[key] = values[rng() % values.size()];
    }
  }
  return out;
}

// Every file of the table but the manifest (which holds times) and the
// build status: name -> bytes.
std::map<std::string, std::string> table_file_bytes(const std::string& root, const std::string& table) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(table_dir(root, table))) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), table_dir(root, table)).string();
    if (name.find("manifest") != std::string::npos || name.find("build_status") != std::string::npos) continue;
    std::string bytes = test_util::read_text(entry.path().string());
    // The checkpoint's commit time is the wall clock's: two tables written
    // a second apart differ there and nowhere else.
    if (name == "wal/checkpoint.json") {
      bytes = std::regex_replace(bytes, std::regex("\"committed_unix_secs\": [0-9]+"), "\"committed_unix_secs\": T");
    }
    files[name] = std::move(bytes);
  }
  return files;
}

// Every file of the table, the manifest too, as a hash of its bytes: what a
// refused add must leave as it found it.
std::map<std::string, size_t> table_fingerprint(const std::string& root, const std::string& table) {
  std::map<std::string, size_t> out;
  for (const auto& [name, bytes] : table_file_bytes(root, table)) out[name] = std::hash<std::string>{}(bytes);
  out["manifest.json"] = std::hash<std::string>{}(test_util::read_text(table_manifest_path(root, table)));
  return out;
}

// An add whose metadata is given beside the documents (their own maps hold
// something else, which is not read) writes the bytes and keeps the
// documents of the same add with each document's own metadata: segment
// files, side files, table-level files, documents and metadata in memory
// and after a reopen. Also without a directory and in bulk-ingest mode; a
// list of the wrong length is refused before anything changes.
TEST_F(IngestTest, MetadataGivenBesideTheDocumentsEqualsTheDocumentsOwn) {
  const std::string own_root = dir_ + "/own";
  const std::string beside_root = dir_ + "/beside";
  auto own = open_engine_database(own_root, true);
  auto beside = open_engine_database(beside_root, true);
  ASSERT_OK(own.status());
  ASSERT_OK(beside.status());
  const auto add_both = [&](EngineDatabase& one, EngineDatabase& other, uint64_t first, size_t count, uint32_t seed) {
    std::vector<runtime::DocumentInput> with_own = docs(first, count, seed % 2 == 0);
    std::vector<runtime::DocumentInput> decoys = with_own;
    const std::vector<storage::SegmentMetadata> metadata = awkward_metadata(count, seed);
    for (size_t i = 0; i < count; ++i) {
      with_own[i].metadata = runtime::MetadataMap(metadata[i].begin(), metadata[i].end());
      decoys[i].metadata = {{"decoy", std::to_string(i)}};
    }
    ASSERT_OK_AND_ASSIGN(uint64_t a, add_documents(one, kTable, std::move(with_own)));
    ASSERT_OK_AND_ASSIGN(uint64_t b, add_documents(other, kTable, std::move(decoys), metadata));
    EXPECT_EQ(a, count);
    EXPECT_EQ(b, count);
  };
  add_both(*own, *beside, 0, 1500, 1);
  add_both(*own, *beside, 1500, 40, 2);
  add_both(*own, *beside, 1540, 2100, 3);
  EXPECT_EQ(table_file_bytes(own_root, kTable), table_file_bytes(beside_root, kTable));
  EXPECT_EQ(runtime::corpus_export_documents(own->find_corpus(kTable), 0),
            runtime::corpus_export_documents(beside->find_corpus(kTable), 0));
  EXPECT_TRUE(own->find_corpus(kTable)->documents == beside->find_corpus(kTable)->documents);

  // In bulk-ingest mode.
  for (EngineDatabase* db : {&*own, &*beside}) {
    db->open_table(kTable).enter_bulk_ingest();
    db->open_table(kTable).set_bulk_next_id(5000);
  }
  add_both(*own, *beside, 9000, 300, 4);
  EXPECT_EQ(table_file_bytes(own_root, kTable), table_file_bytes(beside_root, kTable));

  auto own_again = open_engine_database(own_root, true);
  auto beside_again = open_engine_database(beside_root, true);
  ASSERT_OK(own_again.status());
  ASSERT_OK(beside_again.status());
  ASSERT_OK(ensure_table_loaded(*own_again, kTable));
  ASSERT_OK(ensure_table_loaded(*beside_again, kTable));
  EXPECT_EQ(runtime::corpus_export_documents(own_again->find_corpus(kTable), 0),
            runtime::corpus_export_documents(beside_again->find_corpus(kTable), 0));

  // Without a directory.
  EngineDatabase own_memory(new_engine_database());
  EngineDatabase beside_memory(new_engine_database());
  add_both(own_memory, beside_memory, 0, 500, 5);
  EXPECT_TRUE(own_memory.find_corpus(kTable)->documents == beside_memory.find_corpus(kTable)->documents);

  // A list of another length.
  EXPECT_ERROR_TEXT(add_documents(beside_memory, kTable, docs(0, 3), awkward_metadata(2, 6)).status(),
                    "add_documents: 2 metadata maps for 3 documents");
  EXPECT_EQ(runtime::corpus_document_count(*beside_memory.find_corpus(kTable)), 500u);
}

TEST_F(IngestTest, MetadataByColumnEqualsTheMapsBesideTheDocuments) {
  // The same adds with the metadata as one map per document and by column:
  // every file but the manifest, the documents in memory, their metadata
  // columns and a reload are the same, with and without typed columns
  // (where "Price" and "price" both name the typed column, each in rows of
  // its own).
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "untyped");
    const std::string maps_root = dir_ + (typed ? "/typed_maps" : "/maps");
    const std::string columns_root = dir_ + (typed ? "/typed_columns" : "/columns");
    auto by_maps = open_engine_database(maps_root, true);
    auto by_columns = open_engine_database(columns_root, true);
    ASSERT_OK(by_maps.status());
    ASSERT_OK(by_columns.status());
    if (typed) {
      for (EngineDatabase* db : {&*by_maps, &*by_columns}) {
        ASSERT_OK(set_table_column_types(
            Table(db->root(), kTable, db->fs()),
            {storage::TypedColumn{"price", core::ColumnTypeSpec{core::ColumnType::Float, std::nullopt}},
             storage::TypedColumn{"city", core::ColumnTypeSpec{core::ColumnType::Text, std::nullopt}}}));
      }
    }
    const auto add_both = [&](EngineDatabase& one, EngineDatabase& other, uint64_t first, size_t count,
                              uint32_t seed) {
      std::vector<runtime::DocumentInput> plain = docs(first, count, seed % 2 == 0);
      std::vector<runtime::DocumentInput> decoys = plain;
      std::vector<storage::SegmentMetadata> metadata = awkward_metadata(count, seed);
      for (size_t i = 0; i < count; i += 3) metadata[i]["Price"] = std::to_string(i) + " ";
      // A price the declared float column does not read, or a row naming
      // the column twice, would refuse the add: such rows go without it
      // (without "Price" beside "price").
      if (typed) {
        for (storage::SegmentMetadata& row : metadata) {
          std::erase_if(row, [](const auto& entry) {
            return core::ascii_lower(entry.first) == "price" && !storage::parse_float_value(entry.second);
          });
          if (row.contains("price")) row.erase("Price");
        }
      }
      for (size_t i = 0; i < count; ++i) decoys[i].metadata = {{"decoy", std::to_string(i)}};
      const storage::MetadataBatch batch = storage::MetadataBatch::from_rows(metadata);
      ASSERT_OK_AND_ASSIGN(uint64_t a, add_documents(one, kTable, std::move(plain), metadata));
      ASSERT_OK_AND_ASSIGN(uint64_t b, add_documents(other, kTable, std::move(decoys), batch));
      EXPECT_EQ(a, count);
      EXPECT_EQ(b, count);
    };
    const auto same_in_memory = [&](EngineDatabase& one, EngineDatabase& other) {
      EXPECT_EQ(runtime::corpus_export_documents(one.find_corpus(kTable), 0),
                runtime::corpus_export_documents(other.find_corpus(kTable), 0));
      EXPECT_TRUE(one.find_corpus(kTable)->documents == other.find_corpus(kTable)->documents);
      const runtime::MetadataColumns& want = one.find_corpus(kTable)->documents.metadata_columns();
      const runtime::MetadataColumns& got = other.find_corpus(kTable)->documents.metadata_columns();
      ASSERT_EQ(want.keys().size(), got.keys().size());
      for (const auto& [key, position] : want.keys()) {
        ASSERT_NE(got.column(key), nullptr) << key;
        EXPECT_EQ(std::vector<uint32_t>(want.column(key)->codes().begin(), want.column(key)->codes().end()),
                  std::vector<uint32_t>(got.column(key)->codes().begin(), got.column(key)->codes().end()))
            << key;
        ASSERT_EQ(want.column(key)->dictionary_size(), got.column(key)->dictionary_size()) << key;
        for (uint32_t code = 1; code <= want.column(key)->dictionary_size(); ++code) {
          EXPECT_EQ(want.column(key)->text(code), got.column(key)->text(code)) << key;
        }
      }
    };
    add_both(*by_maps, *by_columns, 0, 1500, 1);
    add_both(*by_maps, *by_columns, 1500, 40, 2);
    add_both(*by_maps, *by_columns, 1540, 2100, 3);
    EXPECT_EQ(table_file_bytes(maps_root, kTable), table_file_bytes(columns_root, kTable));
    same_in_memory(*by_maps, *by_columns);

    // In bulk-ingest mode.
    for (EngineDatabase* db : {&*by_maps, &*by_columns}) {
      db->open_table(kTable).enter_bulk_ingest();
      db->open_table(kTable).set_bulk_next_id(5000);
    }
    add_both(*by_maps, *by_columns, 9000, 300, 4);
    EXPECT_EQ(table_file_bytes(maps_root, kTable), table_file_bytes(columns_root, kTable));

    auto maps_again = open_engine_database(maps_root, true);
    auto columns_again = open_engine_database(columns_root, true);
    ASSERT_OK(maps_again.status());
    ASSERT_OK(columns_again.status());
    ASSERT_OK(ensure_table_loaded(*maps_again, kTable));
    ASSERT_OK(ensure_table_loaded(*columns_again, kTable));
    EXPECT_EQ(runtime::corpus_export_documents(maps_again->find_corpus(kTable), 0),
              runtime::corpus_export_documents(columns_again->find_corpus(kTable), 0));
  }

  // Without a directory.
  EngineDatabase maps_memory(new_engine_database());
  EngineDatabase columns_memory(new_engine_database());
  {
    const std::vector<storage::SegmentMetadata> metadata = awkward_metadata(500, 5);
    const storage::MetadataBatch batch = storage::MetadataBatch::from_rows(metadata);
    ASSERT_OK(add_documents(maps_memory, kTable, docs(0, 500), metadata).status());
    ASSERT_OK(add_documents(columns_memory, kTable, docs(0, 500), batch).status());
  }
  EXPECT_TRUE(maps_memory.find_corpus(kTable)->documents == columns_memory.find_corpus(kTable)->documents);

  // A batch of another length.
  EXPECT_ERROR_TEXT(
      add_documents(columns_memory, kTable, docs(0, 3), storage::MetadataBatch::from_rows(awkward_metadata(2, 6)))
          .status(),
      "add_documents: 2 metadata maps for 3 documents");
  EXPECT_EQ(runtime::corpus_document_count(*columns_memory.find_corpus(kTable)), 500u);
}

// A metadata value that its declared column does not read refuses the whole
// add (each metadata form, bulk adds and record batches too) before anything
// is written: no file changes, nothing enters memory, no id is used, and a
// reopen shows only what earlier adds stored, with every accepted value.
TEST_F(IngestTest, ValueItsDeclaredColumnDoesNotReadRefusesTheAdd) {
  EngineDatabase db = open();
  const auto column = [](std::string name, core::ColumnType type) {
    return storage::TypedColumn{std::move(name), core::ColumnTypeSpec{type, std::nullopt}};
  };
  ASSERT_OK(set_table_column_types(
      Table(dir_, kTable, db.fs()),
      {column("n", core::ColumnType::Int), column("day", core::ColumnType::Date), column("v", core::ColumnType::Vector),
       column("note", core::ColumnType::Json),
       storage::TypedColumn{"loc", core::ColumnTypeSpec{core::ColumnType::Vector, 2}}}));
  const std::vector<storage::SegmentMetadata> good = {
      {{"n", " 12 "}, {"day", "2024-01-15"}, {"v", "[1, 2]"}, {"note", "{not json"}, {"other", "abc"}, {"loc", "3,4"}},
      {{"N", "-3"}, {"v", "0.5,1"}}};
  ASSERT_OK(add_documents(db, kTable, docs(0, 2), good).status());
  const auto fingerprint = [&] { return table_fingerprint(dir_, kTable); };
  const auto files = fingerprint();

  struct Case {
    storage::SegmentMetadata bad;
    std::string error;
  };
  const Case cases[] = {
      {{{"n", "abc"}}, "value `abc` of column n of table docs does not parse as int"},
      {{{"N", "12.5"}}, "value `12.5` of column n of table docs does not parse as int"},
      {{{"n", ""}}, "value `` of column n of table docs does not parse as int"},
      {{{"Day", "2024-13-01"}}, "value `2024-13-01` of column day of table docs does not parse as date"},
      {{{"v", "1,x,3"}}, "value `1,x,3` of column v of table docs does not parse as vector"},
      {{{"Loc", "1,2,3"}}, "value `1,2,3` of column loc of table docs does not parse as vector(2)"},
      {{{"loc", "[5]"}}, "value `[5]` of column loc of table docs does not parse as vector(2)"},
  };
  // Every way an add reaches the writer, with the metadata of its second
  // document replaced by `bad`.
  const auto adds = [&](const storage::SegmentMetadata& bad) {
    std::vector<storage::SegmentMetadata> metadata = {good[0], bad};
    std::vector<runtime::DocumentInput> own = docs(10, 2);
    own[0].metadata = runtime::MetadataMap(good[0].begin(), good[0].end());
    own[1].metadata = runtime::MetadataMap(bad.begin(), bad.end());
    std::vector<std::pair<std::string, core::Status>> out;
    out.emplace_back("maps", add_documents(db, kTable, docs(10, 2), metadata).status());
    out.emplace_back("by column",
                     add_documents(db, kTable, docs(10, 2), storage::MetadataBatch::from_rows(metadata)).status());
    out.emplace_back("own maps", add_documents(db, kTable, std::move(own)).status());
    db.open_table(kTable).enter_bulk_ingest();
    out.emplace_back("bulk", add_documents(db, kTable, docs(10, 2), metadata).status());
    arrow::StringBuilder texts;
    arrow::StringBuilder values;
    EXPECT_TRUE(texts.AppendValues({"bulk one", "bulk two"}).ok());
    EXPECT_TRUE(values.Append(good[0].at(core::ascii_lower(bad.begin()->first))).ok());
    EXPECT_TRUE(values.Append(bad.begin()->second).ok());
    std::shared_ptr<arrow::Array> text_array;
    std::shared_ptr<arrow::Array> value_array;
    EXPECT_TRUE(texts.Finish(&text_array).ok());
    EXPECT_TRUE(values.Finish(&value_array).ok());
    const auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("text", arrow::utf8()), arrow::field(bad.begin()->first, arrow::utf8())}), 2,
        {text_array, value_array});
    out.emplace_back("record batch", ingest_record_batch(db, kTable, *batch).status());
    db.open_table(kTable).leave_bulk_ingest();
    return out;
  };
  for (const Case& c : cases) {
    for (const auto& [form, status] : adds(c.bad)) {
      SCOPED_TRACE(form);
      EXPECT_ERROR_KIND(status, core::StatusKind::InvalidArgument, c.error);
      EXPECT_EQ(fingerprint(), files);
      EXPECT_EQ(runtime::corpus_document_count(*db.find_corpus(kTable)), 2u);
    }
  }

  // The next add takes the next ids; a reopen holds every accepted value
  // (typed ones as their columns render them).
  ASSERT_OK(add_documents(db, kTable, docs(2, 1), std::vector<storage::SegmentMetadata>{{{"n", "+7"}}}).status());
  EXPECT_EQ(manifest().segment_meta.back().min_id, 2u);
  EngineDatabase again = open();
  ASSERT_OK_AND_ASSIGN(auto stored, again.fetch_documents(kTable, std::vector<uint64_t>{0, 1, 2, 3}));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].metadata, (runtime::MetadataMap{{"n", "12"},
                                                      {"day", "19737"},
                                                      {"v", "[1.0,2.0]"},
                                                      {"note", "{not json"},
                                                      {"other", "abc"},
                                                      {"loc", "[3.0,4.0]"}}));
  EXPECT_EQ(stored[1].metadata, (runtime::MetadataMap{{"n", "-3"}, {"v", "[0.5,1.0]"}, {"loc", "[]"}}));
  EXPECT_EQ(stored[2].metadata, (runtime::MetadataMap{{"n", "7"}, {"v", "[]"}, {"loc", "[]"}}));
}

// An embedding of another length than the table's refuses the whole add
// (each metadata form, bulk adds and record batches too) before anything is
// written: no file changes, nothing enters memory, and the graphs stay.
// Without a length held, the add's first embedding gives it.
TEST_F(IngestTest, EmbeddingOfAnotherLengthRefusesTheAdd) {
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status());
  const auto fingerprint = [&] { return table_fingerprint(dir_, kTable); };
  const auto files = fingerprint();
  ASSERT_TRUE(db.find_corpus(kTable)->hnsw_graph.has_value());

  struct Case {
    size_t odd;     // the document of the add with another length
    size_t length;  // its length
  };
  const Case cases[] = {{0, 5}, {1, 9}, {2, 1}};
  // Every way an add reaches the store, with three documents.
  const auto adds = [&](const Case& c) {
    const auto with_odd = [&] {
      std::vector<runtime::DocumentInput> out = docs(100, 3);
      out[c.odd].embedding = std::vector<float>(c.length, 0.5f);
      return out;
    };
    const std::vector<storage::SegmentMetadata> metadata(3);
    std::vector<std::pair<std::string, core::Status>> out;
    out.emplace_back("own maps", add_documents(db, kTable, with_odd()).status());
    out.emplace_back("maps", add_documents(db, kTable, with_odd(), metadata).status());
    out.emplace_back("by column",
                     add_documents(db, kTable, with_odd(), storage::MetadataBatch::from_rows(metadata)).status());
    db.open_table(kTable).enter_bulk_ingest();
    out.emplace_back("bulk", add_documents(db, kTable, with_odd()).status());
    arrow::StringBuilder texts;
    arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>());
    auto& values = static_cast<arrow::FloatBuilder&>(*lists.value_builder());
    for (const runtime::DocumentInput& d : with_odd()) {
      EXPECT_TRUE(texts.Append(d.text).ok());
      EXPECT_TRUE(lists.Append().ok());
      EXPECT_TRUE(values.AppendValues(*d.embedding).ok());
    }
    std::shared_ptr<arrow::Array> text_array;
    std::shared_ptr<arrow::Array> list_array;
    EXPECT_TRUE(texts.Finish(&text_array).ok());
    EXPECT_TRUE(lists.Finish(&list_array).ok());
    const auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("embedding", list_array->type())}), 3,
        {text_array, list_array});
    out.emplace_back("record batch", ingest_record_batch(db, kTable, *batch).status());
    db.open_table(kTable).leave_bulk_ingest();
    return out;
  };
  for (const Case& c : cases) {
    for (const auto& [form, status] : adds(c)) {
      SCOPED_TRACE(form);
      EXPECT_ERROR_KIND(status, core::StatusKind::InvalidArgument,
                        "document " + std::to_string(c.odd) + ": embedding has " + std::to_string(c.length) +
                            " numbers, table docs holds embeddings of 8");
      EXPECT_EQ(fingerprint(), files);
      EXPECT_EQ(runtime::corpus_document_count(*db.find_corpus(kTable)), 40u);
      EXPECT_EQ(db.find_corpus(kTable)->hnsw_graph->ids.size(), 40u);
    }
  }

  // A table without embeddings takes the length of the add's first one, and
  // every other embedding of the add must have it; an empty one is none.
  std::vector<runtime::DocumentInput> mixed = docs(0, 3, false);
  mixed[0].embedding = std::vector<float>();
  mixed[1].embedding = std::vector<float>(4, 1.0f);
  mixed[2].embedding = std::vector<float>(3, 1.0f);
  EXPECT_ERROR_KIND(add_documents(db, "fresh", std::move(mixed)).status(), core::StatusKind::InvalidArgument,
                    "document 2: embedding has 3 numbers, document 1 of the same add has 4 (table fresh)");
  EXPECT_FALSE(fs::exists(table_dir(dir_, "fresh")));
  EXPECT_EQ(db.find_corpus("fresh"), nullptr);
}

// An empty embedding is no embedding: the document is stored without one,
// the graphs and their files stay, and a reopen loads what the live table
// held without building a graph node or writing a file.
TEST_F(IngestTest, EmptyEmbeddingIsNoEmbedding) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status());
    std::vector<runtime::DocumentInput> empty = docs(40, 1);
    empty[0].embedding = std::vector<float>();
    ASSERT_OK(add_documents(db, kTable, std::move(empty)).status());
    const runtime::TableCorpus& corpus = *db.find_corpus(kTable);
    EXPECT_EQ(corpus.vector_dim, std::optional<size_t>(kDim));
    ASSERT_OK_AND_ASSIGN(auto stored, db.fetch_documents(kTable, std::vector<uint64_t>{40}));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].embedding, std::nullopt);
    ASSERT_TRUE(corpus.hnsw_graph.has_value());
    EXPECT_EQ(corpus.hnsw_graph->ids.size(), 40u);
    for (const char* file : {"hnsw.bin", "diskann.bin", "vectors.bin"}) {
      EXPECT_TRUE(fs::exists(fs::path(table_dir(dir_, kTable)) / "indexes" / file)) << file;
    }
  }
  const auto files = table_file_bytes(dir_, kTable);
  EngineDatabase again = open();
  EXPECT_EQ(again.find_table(kTable)->store_state().graph_nodes_built, 0u);
  EXPECT_EQ(table_file_bytes(dir_, kTable), files);
  EXPECT_EQ(again.find_corpus(kTable)->hnsw_graph->ids.size(), 40u);
  ASSERT_OK_AND_ASSIGN(auto stored, again.fetch_documents(kTable, std::vector<uint64_t>{40}));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].embedding, std::nullopt);
}

// An add is checked against the table as its object takes it when it
// becomes the writer: a table that another object dropped and made again
// with embeddings of another length, after this object read it (in memory,
// or only its length from the files), takes adds of the new length and
// refuses the old one.
TEST_F(IngestTest, AnAddIsCheckedAgainstTheTableAsTheWriterTakesIt) {
  const auto of_length = [](uint64_t first, size_t count, size_t dim) {
    std::vector<runtime::DocumentInput> out = docs(first, count);
    for (runtime::DocumentInput& d : out) d.embedding = unit_vector(first, dim);
    return out;
  };
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "loaded" : "not loaded");
    const std::string table = reload ? "loaded" : "unloaded";
    {
      EngineDatabase writer = open();
      ASSERT_OK(add_documents(writer, table, docs(0, 40)).status());
    }
    EngineDatabase reader = open(reload);
    ASSERT_OK_AND_ASSIGN(const std::optional<size_t> read, table_embedding_dimension(reader, table));
    ASSERT_EQ(read, std::optional<size_t>(kDim));
    {
      EngineDatabase other = open();
      ASSERT_OK(drop_table(other, table));
      ASSERT_OK(add_documents(other, table, of_length(0, 3, 2 * kDim)).status());
    }
    ASSERT_OK(add_documents(reader, table, of_length(3, 2, 2 * kDim)).status());
    EXPECT_ERROR_KIND(add_documents(reader, table, docs(5, 1)).status(), core::StatusKind::InvalidArgument,
                      "document 0: embedding has 8 numbers, table " + table + " holds embeddings of 16");
    ASSERT_OK_AND_ASSIGN(const std::optional<size_t> now, table_embedding_dimension(reader, table));
    EXPECT_EQ(now, std::optional<size_t>(2 * kDim));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, table_row_count(reader, table));
    EXPECT_EQ(rows, 5u);
  }
}

// An add that finds no room for a file (a full disk, a used-up quota, the
// file-size limit), in a write or a sync of any file of its flush, answers
// an error naming the table and that file, and stores nothing.
TEST_F(IngestTest, AnAddWithoutRoomNamesTheTableAndTheFile) {
  struct Case {
    int code;
    core::FaultKind kind;
    uint64_t nth;
    bool bulk;
    std::string text;
  };
  const Case cases[] = {
      {ENOSPC, core::FaultKind::Write, 1, false, "No space left on device (os error 28)"},
      {EFBIG, core::FaultKind::Write, 3, false, "File too large (os error 27)"},
      {EDQUOT, core::FaultKind::SyncFile, 1, false, "Disk quota exceeded (os error 122)"},
      {ENOSPC, core::FaultKind::SyncFile, 2, true, "No space left on device (os error 28)"},
      {EFBIG, core::FaultKind::Write, 1, true, "File too large (os error 27)"},
  };
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  EngineDatabase db = open(true, faulty);
  ASSERT_OK(add_documents(db, kTable, docs(0, 3)).status());
  const std::string files = table_dir(dir_, kTable) + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.bulk ? " bulk" : ""));
    if (c.bulk) db.open_table(kTable).enter_bulk_ingest();
    faulty.inject({.kind = c.kind, .nth = c.nth, .code = c.code});
    const core::Status st = add_documents(db, kTable, docs(3, 4)).status();
    faulty.clear_fault();
    db.open_table(kTable).leave_bulk_ingest();
    EXPECT_TRUE(st.is_io_error()) << st.message();
    // "table docs: <a file of the table>: <the system's text>"
    EXPECT_TRUE(st.message().starts_with("table docs: " + files)) << st.message();
    EXPECT_TRUE(st.message().ends_with(": " + c.text)) << st.message();
    EXPECT_EQ(st.message().find(": ", files.size()), st.message().size() - c.text.size() - 2) << st.message();
    EXPECT_EQ(runtime::corpus_document_count(*db.find_corpus(kTable)), 3u);
  }
  EngineDatabase again = open();
  ASSERT_OK_AND_ASSIGN(const uint64_t rows, table_row_count(again, kTable));
  EXPECT_EQ(rows, 3u);
}

// Every other write of a table's files that finds no room names the table
// and the file the same way: compaction, CREATE INDEX, a delete and an index
// build.
TEST_F(IngestTest, WritesWithoutRoomNameTheTableAndTheFile) {
  struct Case {
    std::string name;
    std::function<core::Status(EngineDatabase&)> run;
  };
  const Case cases[] = {
      {"compaction", [](EngineDatabase& db) { return run_table_compaction(db, kTable, true).status(); }},
      {"create_index", [](EngineDatabase& db) { return create_index(db, kTable, "hybrid"); }},
      {"delete", [](EngineDatabase& db) { return delete_documents(db, kTable, std::vector<uint64_t>{1}).status(); }},
      {"resume_index_build", [](EngineDatabase& db) { return db.resume_index_build(kTable, false); }},
  };
  const std::string files = table_dir(dir_, kTable) + "/";
  const std::string text = "No space left on device (os error 28)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    core::FaultInjectionFileSystem faulty(core::default_file_system());
    EngineDatabase db = open(true, faulty);
    ASSERT_OK(add_documents(db, kTable, docs(0, 3)).status());
    ASSERT_OK(add_documents(db, kTable, docs(3, 3)).status());
    faulty.inject({.kind = core::FaultKind::Write, .nth = 1, .keep_failing = true, .code = ENOSPC});
    const core::Status st = c.run(db);
    faulty.clear_fault();
    EXPECT_TRUE(st.is_io_error()) << st.message();
    EXPECT_TRUE(st.message().starts_with("table docs: " + files)) << st.message();
    EXPECT_TRUE(st.message().ends_with(": " + text)) << st.message();
    EXPECT_EQ(st.message().find(": ", files.size()), st.message().size() - text.size() - 2) << st.message();
  }
}

TEST(SegmentSideFiles, LexiconIsSortedAndVectorFilesNeedOneLength) {
  const std::string dir = test_util::fresh_temp_dir("quivra_side");
  const std::vector<storage::SegmentDocument> words = {{0, "b a", {}, std::nullopt}, {1, "ab b", {}, std::nullopt}};
  ASSERT_OK(write_segment_bm25_files(Table(dir, "t", core::default_file_system()), "seg_00001.parquet",
                                     build_bm25_snapshot_from_documents(words)));
  const std::string lexicon = test_util::read_text(segment_lexicon_path(dir, "t", "seg_00001.parquet"));
  ASSERT_OK_AND_ASSIGN(sparse::Bm25Lexicon parsed, sparse::parse_lexicon(lexicon));
  EXPECT_EQ(std::vector<std::string>(parsed.terms.begin(), parsed.terms.end()),
            (std::vector<std::string>{"a", "ab", "b"}));

  const std::vector<storage::SegmentDocument> mixed = {
      {0, "x", {}, std::vector<float>{1, 2, 3}}, {1, "y", {}, std::nullopt}, {2, "z", {}, std::vector<float>{}}};
  ASSERT_TRUE(build_segment_vector_matrix(mixed).has_value());
  EXPECT_EQ(build_segment_vector_matrix(mixed)->ids, std::vector<uint64_t>{0});
  const std::vector<storage::SegmentDocument> unequal = {{0, "x", {}, std::vector<float>{1, 2, 3}},
                                                         {1, "y", {}, std::vector<float>{1, 2}}};
  EXPECT_FALSE(build_segment_vector_matrix(unequal).has_value());
  EXPECT_FALSE(build_segment_quant_snapshot(unequal).has_value());
  EXPECT_FALSE(encode_segment_turboquant(unequal, vector::TurboQuantMode::Mse, 3).has_value());
  EXPECT_FALSE(build_segment_vector_matrix({{0, "x", {}, std::nullopt}}).has_value());

  // The seeds follow the ids, so a rebuild encodes identically.
  std::vector<storage::SegmentDocument> embedded;
  for (uint64_t id = 5; id < 9; ++id) embedded.push_back({id, "t", {}, unit_vector(id)});
  EXPECT_EQ(encode_segment_turboquant(embedded, vector::TurboQuantMode::Ip, 3),
            encode_segment_turboquant(embedded, vector::TurboQuantMode::Ip, 3));
}

// The segment's QBM3 image is held once, in its file's bytes: the file a
// flush writes, the image the flush hands back, the file written from an
// encoded image and a first add's table-level "bm25.bin" all carry the
// bytes that encoding the rows' snapshot gives. A short list (one index)
// and a long one (built in ranges), with and without embeddings.
TEST(SegmentSideFiles, ImageIsTheEncodedSnapshotEverywhere) {
  struct Case {
    uint64_t first;
    size_t count;
    bool embedded;
  };
  for (const Case& c : {Case{0, 40, false}, Case{100, 2600, false}, Case{7, 300, true}}) {
    SCOPED_TRACE(c.count);
    std::vector<storage::SegmentDocument> rows;
    for (runtime::DocumentInput& d : testing::docs(c.first, c.count, c.embedded)) {
      rows.push_back({c.first + rows.size(), d.text + (rows.size() % 5 == 0 ? " \xc3\xa9t\xc3\xa9 Mixed" : ""),
                      {d.metadata.begin(), d.metadata.end()}, d.embedding});
    }
    std::vector<std::string> terms;
    ASSERT_OK_AND_ASSIGN(const std::string image,
                         sparse::encode_qbm3(build_bm25_snapshot_from_documents(rows), &terms));
    ASSERT_FALSE(image.empty());

    const std::string dir = test_util::fresh_temp_dir("quivra_side_image");
    const Table t(dir, "t", core::default_file_system());
    ASSERT_OK_AND_ASSIGN(FlushOutcome outcome, flush_segment(t, rows, c.first, runtime::IngestFlushOptions{}));
    EXPECT_TRUE(outcome.bm25_image == image);
    EXPECT_TRUE(test_util::read_text(segment_bm25_path(dir, "t", outcome.segment)) == image);
    EXPECT_TRUE(test_util::read_text(segment_lexicon_path(dir, "t", outcome.segment)) ==
                sparse::encode_lexicon(terms));

    ASSERT_OK_AND_ASSIGN(SegmentBm25 encoded, encode_segment_bm25(build_bm25_snapshot_from_documents(rows)));
    ASSERT_OK(write_segment_bm25_files(t, "seg_00009.parquet", std::move(encoded)));
    EXPECT_TRUE(test_util::read_text(segment_bm25_path(dir, "t", "seg_00009.parquet")) == image);
    EXPECT_TRUE(test_util::read_text(segment_lexicon_path(dir, "t", "seg_00009.parquet")) ==
                sparse::encode_lexicon(terms));

    // A first add to an empty table: its "bm25.bin" is the segment's image.
    const std::string db_dir = test_util::fresh_temp_dir("quivra_side_image_db");
    ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(db_dir, true, core::default_file_system()));
    std::vector<runtime::DocumentInput> input;
    for (const storage::SegmentDocument& row : rows) {
      runtime::DocumentInput d;
      d.text = row.text;
      d.metadata = {row.metadata.begin(), row.metadata.end()};
      d.embedding = row.embedding;
      input.push_back(std::move(d));
    }
    ASSERT_OK(add_documents(db, "t", std::move(input)).status());
    std::vector<std::string> segments;
    for (const auto& entry : fs::directory_iterator(table_segments_dir(db_dir, "t"))) {
      if (entry.path().extension() == ".parquet") segments.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(segments.size(), 1u);
    // The add numbers its documents from 0.
    std::vector<storage::SegmentDocument> from_zero = rows;
    for (size_t i = 0; i < from_zero.size(); ++i) from_zero[i].id = i;
    ASSERT_OK_AND_ASSIGN(const std::string image_from_zero,
                         sparse::encode_qbm3(build_bm25_snapshot_from_documents(from_zero)));
    EXPECT_TRUE(test_util::read_text(segment_bm25_path(db_dir, "t", segments[0])) == image_from_zero);
    EXPECT_TRUE(test_util::read_text(table_bm25_path(db_dir, "t")) == image_from_zero);
  }
}

TEST(SegmentSideFiles, VectorCodecFromTheEnvironment) {
  struct Case {
    std::optional<std::string> codec, bits;
    std::optional<std::pair<vector::TurboQuantMode, uint8_t>> expected;
  };
  using M = vector::TurboQuantMode;
  const Case cases[] = {
      {std::nullopt, "4", std::nullopt},
      {"turboquant_ip", std::nullopt, std::make_pair(M::Ip, 3)},
      {"turboquant_ip", "1", std::make_pair(M::Ip, 2)},
      {"turboquant_mse", "+4", std::make_pair(M::Mse, 4)},
      {"turboquant_mse", "200", std::make_pair(M::Mse, 4)},
      {"turboquant_mse", "256", std::make_pair(M::Mse, 3)},
      {"turboquant_mse", "-2", std::make_pair(M::Mse, 3)},
      {"turboquant_mse", "", std::make_pair(M::Mse, 3)},
      {"TURBOQUANT_MSE", "4", std::nullopt},
      {"turboquant", "4", std::nullopt},
  };
  for (const Case& c : cases) {
    test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", c.codec);
    test_util::ScopedEnv bits("QUIVRA_TURBOQUANT_BITS", c.bits);
    EXPECT_EQ(vector_codec_from_env(), c.expected) << c.codec.value_or("-") << " " << c.bits.value_or("-");
  }
}

}  // namespace
}  // namespace quivra::db
