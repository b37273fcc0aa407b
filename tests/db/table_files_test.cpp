// The table-level index files: what an add rewrites (only a file lagging by
// more than half of what it holds), what loading does with files that
// lag or do not fit the documents, the TurboQuant list rule and the
// partitioning as the partition count changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "runtime/corpus_operations.h"
#include "sparse/learned_sparse.h"
#include "storage/table_manifest.h"
#include "db/compaction_driver.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/table_index_loader.h"
#include "db/table_index_writer.h"
#include "db/table_paths.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;

constexpr const char* kTable = "docs";

class TableFilesTest : public StoreTest {
 protected:
  // These tests follow the segments of each add; the automatic compaction
  // after an add would merge them.
  test_util::ScopedEnv no_auto_compaction_{std::vector<std::string>{},
                                           {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000000"},
                                            {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000000"}}};

  std::vector<uint64_t> graph_ids(const std::string& path) {
    auto bytes = core::default_file_system().read_file(path);
    EXPECT_TRUE(bytes.is_ok()) << path << ": " << bytes.message();
    if (bytes.is_error()) return {};
    auto graph = vector::decode_hnsw_graph_blob(*bytes);
    if (graph.is_error()) graph = vector::decode_diskann_graph_blob(*bytes);
    EXPECT_TRUE(graph.is_ok()) << graph.message();
    if (graph.is_error()) return {};
    std::vector<uint64_t> ids = graph->ids;
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  size_t matrix_rows(const std::string& path) {
    auto bytes = core::default_file_system().read_file(path);
    if (bytes.is_error()) return 0;
    auto m = vector::decode_vector_matrix_blob(*bytes);
    return m.is_ok() ? m->rows() : 0;
  }

  static std::vector<uint64_t> range(uint64_t first, uint64_t count) {
    std::vector<uint64_t> ids;
    for (uint64_t i = first; i < first + count; ++i) ids.push_back(i);
    return ids;
  }

};

// Small adds leave the whole-table files alone until they lag by more than
// half of what they hold; a reopen extends what they lack and writes it back.
TEST_F(TableFilesTest, SmallAddsDoNotRewriteWholeTableFilesAndLoadingCatchesUp) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 100)).status());
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 100));
    for (uint64_t b = 0; b < 5; ++b) ASSERT_OK(add_documents(db, kTable, docs(100 + b * 10, 10)).status());
    // 50 documents behind 100: nothing rewritten yet.
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 100));
    EXPECT_EQ(graph_ids(table_diskann_path(dir_, kTable)), range(0, 100));
    EXPECT_EQ(matrix_rows(table_vectors_path(dir_, kTable)), 100u);
    for (uint64_t n = 0; n < 150; ++n) EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
    // The sixth add passes half: the files hold everything again.
    ASSERT_OK(add_documents(db, kTable, docs(150, 6)).status());
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 156));
    EXPECT_EQ(matrix_rows(table_vectors_path(dir_, kTable)), 156u);
    ASSERT_OK(add_documents(db, kTable, docs(156, 10)).status());
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 156));
  }
  EngineDatabase db = open();
  EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 166));
  EXPECT_EQ(graph_ids(table_diskann_path(dir_, kTable)), range(0, 166));
  EXPECT_EQ(matrix_rows(table_vectors_path(dir_, kTable)), 166u);
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  ASSERT_NE(corpus, nullptr);
  ASSERT_TRUE(corpus->hnsw_graph.has_value());
  EXPECT_EQ(corpus->hnsw_graph->size(), 166u);
  for (uint64_t n = 0; n < 166; ++n) {
    EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
    EXPECT_TRUE(partition_finds(db, kTable, n, n)) << n;
  }
}

// The automatic compaction after an add follows the same rule: merging
// segments leaves the corpus in memory as it was, so a merge every other add
// rewrites none of the whole-table files that only lag by a little, and a
// reopen still finds every document.
TEST_F(TableFilesTest, AutomaticCompactionLeavesLaggingFilesToTheShareRule) {
  const test_util::ScopedEnv merge_every_pair("QUIVRA_COMPACT_TIER_THRESHOLD", "2");
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 100)).status());
    for (uint64_t b = 0; b < 5; ++b) ASSERT_OK(add_documents(db, kTable, docs(100 + b * 4, 4)).status());
    auto manifest = storage::load_table_manifest(table_manifest_path(dir_, kTable));
    ASSERT_OK(manifest.status());
    EXPECT_LT(manifest->segments.size(), 6u);  // the adds' segments were merged
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 100));
    EXPECT_EQ(graph_ids(table_diskann_path(dir_, kTable)), range(0, 100));
    EXPECT_EQ(matrix_rows(table_vectors_path(dir_, kTable)), 100u);
    for (uint64_t n = 0; n < 120; ++n) {
      EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
      EXPECT_EQ(id_by_word(db, kTable, n), n) << n;
    }
  }
  EngineDatabase db = open();
  EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 120));
  EXPECT_EQ(matrix_rows(table_vectors_path(dir_, kTable)), 120u);
  for (uint64_t n = 0; n < 120; ++n) {
    EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
    EXPECT_TRUE(partition_finds(db, kTable, n, n)) << n;
    EXPECT_EQ(id_by_word(db, kTable, n), n) << n;
  }
}

// Graph files that do not fit the documents are rebuilt at load: a shard
// holding ids of another partition, a main graph holding an id no document
// has. Shard files past the partition count go.
TEST_F(TableFilesTest, GraphFilesThatDoNotFitTheDocumentsAreRebuilt) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 64)).status()); }
  // Partition 1's graph saved as partition 0's, a graph over other ids as
  // the main graph, and a shard of a partition the table does not have.
  fs::copy_file(partition_graph_path(dir_, kTable, 1), partition_graph_path(dir_, kTable, 0),
                fs::copy_options::overwrite_existing);
  fs::copy_file(partition_graph_path(dir_, kTable, 1), partition_graph_path(dir_, kTable, 7));
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t i = 0; i < 40; ++i) {
    ids.push_back(i * 2 + 1000);
    vectors.push_back(unit_vector(i));
  }
  ASSERT_OK(vector::save_hnsw_graph_blob(table_hnsw_path(dir_, kTable), *vector::build_graph(ids, vectors)));

  EngineDatabase db = open();
  for (uint32_t p = 0; p < 4; ++p) {
    std::vector<uint64_t> expected;
    for (uint64_t id = p; id < 64; id += 4) expected.push_back(id);
    EXPECT_EQ(graph_ids(partition_graph_path(dir_, kTable, p)), expected) << p;
  }
  EXPECT_FALSE(fs::exists(partition_graph_path(dir_, kTable, 7)));
  EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 64));
  for (uint64_t n = 0; n < 64; ++n) {
    EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
    EXPECT_TRUE(partition_finds(db, kTable, n, n)) << n;
  }
}

// Partition graphs read from files count as holding the documents'
// embeddings (so their walk scores stand for the re-scoring) only when every
// row was found equal to its document's embedding at load; a file that fits
// the documents' ids but holds another row is kept, and counts as not.
TEST_F(TableFilesTest, LoadedPartitionGraphsHoldTheEmbeddingsOnlyWhenEveryRowMatches) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 64)).status()); }
  {
    EngineDatabase db = open();
    ASSERT_EQ(db.find_corpus(kTable)->partition_graphs.size(), 4u);
    EXPECT_TRUE(runtime::corpus_partition_rows_current(db.find_corpus(kTable)));
  }
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "one row altered" : "every row the embedding");
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    for (uint64_t id = 2; id < 64; id += 4) {
      ids.push_back(id);
      vectors.push_back(unit_vector(altered && id == 10 ? 999 : id));
    }
    ASSERT_OK(vector::save_hnsw_graph_blob(partition_graph_path(dir_, kTable, 2), *vector::build_graph(ids, vectors)));
    EngineDatabase db = open();
    const runtime::TableCorpus* corpus = db.find_corpus(kTable);
    ASSERT_EQ(corpus->partition_graphs.size(), 4u);
    EXPECT_EQ(corpus->partition_graphs.at(2).row(2)[0], vectors[2][0]);  // the file's graph was kept
    EXPECT_EQ(runtime::corpus_partition_rows_current(corpus), !altered);
  }
}

// Every add raises the segment count, and past four segments the partition
// count with it: documents move to id mod the new count at once, as a reopen
// would place them, and stay findable on every route; shard files exist only
// for a partitioning the table has.
TEST_F(TableFilesTest, PartitionCountChangesKeepEveryDocumentFindable) {
  uint64_t n = 0;
  {
    EngineDatabase db = open();
    for (uint32_t batch = 0; batch < 8; ++batch) {
      ASSERT_OK(add_documents(db, kTable, docs(n, batch == 0 ? 60 : 6)).status());
      n += batch == 0 ? 60 : 6;
      const uint32_t partitions = table_partition_count(db, kTable);
      EXPECT_EQ(partitions, std::max<uint32_t>(4, batch + 1));
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(partition_finds(db, kTable, i, i)) << "document " << i << " after add " << batch;
        ASSERT_TRUE(dense_finds(db, kTable, i, i)) << "document " << i << " after add " << batch;
      }
      for (const auto& e : fs::directory_iterator(table_indexes_dir(dir_, kTable))) {
        const auto p = parse_partition_graph_file_name(e.path().filename().string());
        if (!p) continue;
        ASSERT_LT(*p, partitions);
        for (uint64_t id : graph_ids(e.path().string())) ASSERT_EQ(id % partitions, *p) << e.path();
      }
    }
  }
  EngineDatabase db = open();
  const uint32_t partitions = table_partition_count(db, kTable);
  EXPECT_EQ(partitions, 8u);
  for (uint32_t p = 0; p < partitions; ++p) {
    for (uint64_t id : graph_ids(partition_graph_path(dir_, kTable, p))) EXPECT_EQ(id % partitions, p);
  }
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(partition_finds(db, kTable, i, i)) << i;
    EXPECT_TRUE(dense_finds(db, kTable, i, i)) << i;
  }
}

// A change of the partition count moves every document, so the partition
// graphs are rebuilt whole; a stream of small adds (each changing the count)
// rebuilds them only once the embedded documents doubled since the last
// rebuild, and leaves no shard files in between.
TEST_F(TableFilesTest, PartitionGraphsAreRebuiltOnlyAfterTheTableDoubled) {
  EngineDatabase db = open();
  const auto shard_ids = [&] {
    std::vector<uint64_t> ids;
    for (const auto& e : fs::directory_iterator(table_indexes_dir(dir_, kTable))) {
      const auto p = parse_partition_graph_file_name(e.path().filename().string());
      if (!p) continue;
      for (uint64_t id : graph_ids(e.path().string())) {
        EXPECT_EQ(id % table_partition_count(db, kTable), *p) << e.path();
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  struct Step {
    size_t count;             // documents added
    uint32_t partitions;      // partition count after the add
    uint64_t shard_documents; // documents the shard files hold together
  };
  uint64_t n = 0;
  for (const Step& s : {// One count: the graphs are extended and their files follow the share rule.
                        Step{60, 4, 60}, Step{6, 4, 60}, Step{6, 4, 60}, Step{6, 4, 60},
                        // A new count: the first rebuild.
                        Step{6, 5, 84},
                        // New counts, short of doubling (120 against 84): no
                        // graphs, no files.
                        Step{30, 6, 0}, Step{6, 7, 0},
                        // 170 embedded documents against 84: rebuilt.
                        Step{50, 8, 170}}) {
    ASSERT_OK(add_documents(db, kTable, docs(n, s.count)).status());
    n += s.count;
    ASSERT_EQ(table_partition_count(db, kTable), s.partitions);
    EXPECT_EQ(shard_ids(), range(0, s.shard_documents)) << "after " << n << " documents";
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(partition_finds(db, kTable, i, i)) << i << " of " << n;
  }
}

// The TurboQuant list covers every embedded document or is empty.
TEST_F(TableFilesTest, TurboQuantListIsWholeOrEmpty) {
  const auto listed_rows = [](const EngineDatabase& db) {
    size_t rows = 0;
    for (const auto& s : db.find_corpus(kTable)->turboquant_segments) rows += s.rows();
    return rows;
  };
  {
    test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_mse");
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 40)).status());
    ASSERT_OK(add_documents(db, kTable, docs(40, 40)).status());
    ASSERT_OK(add_documents(db, kTable, docs(80, 5, /*embedded=*/false)).status());
    EXPECT_EQ(listed_rows(db), 80u);
    EXPECT_TRUE(fs::exists(segment_turboquant_path(dir_, kTable, "seg_00002.parquet")));
  }
  {
    test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_mse");
    EngineDatabase db = open();
    EXPECT_EQ(listed_rows(db), 80u);
  }
  {
    // A segment with embeddings but without TurboQuant codes empties the
    // list, now and after a reopen; every document stays findable.
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(85, 10)).status());
    EXPECT_EQ(listed_rows(db), 0u);
  }
  test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_mse");
  EngineDatabase db = open();
  EXPECT_EQ(listed_rows(db), 0u);
  ASSERT_OK(add_documents(db, kTable, docs(95, 10)).status());
  EXPECT_EQ(listed_rows(db), 0u);
  for (uint64_t n : {0, 45, 90, 100}) EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;

  // A full compaction gives the one merged segment its codes: the list in
  // memory is the merged segment's, as a reopen installs it.
  ASSERT_OK(run_table_compaction(db, kTable, true).status());
  EXPECT_EQ(listed_rows(db), 100u);
  EXPECT_EQ(db.find_corpus(kTable)->turboquant_segments.size(), 1u);
  for (uint64_t n : {0, 45, 90, 100}) EXPECT_TRUE(dense_finds(db, kTable, n, n)) << n;
  EngineDatabase reopened = open();
  EXPECT_EQ(listed_rows(reopened), 100u);
  EXPECT_EQ(reopened.find_corpus(kTable)->turboquant_segments.size(), 1u);
}

// Learned-sparse postings of ids that no loaded document has are dropped
// when the table loads, and the file is written without them.
TEST_F(TableFilesTest, LearnedSparsePostingsOfUnknownIdsAreDropped) {
  { EngineDatabase db = open(); ASSERT_OK(add_documents(db, kTable, docs(0, 4, false, true)).status()); }
  sparse::LearnedSparseIndex index = sparse::new_learned_sparse_index();
  for (uint64_t id = 0; id < 4; ++id) {
    sparse::SparseDocWeights w;
    w.set("all", 1.0f);
    sparse::learned_sparse_add_document(index, id, w);
  }
  sparse::SparseDocWeights ghost;
  ghost.set("all", 2.0f);
  ghost.set("ghost", 2.0f);
  sparse::learned_sparse_add_document(index, 999, ghost);
  ASSERT_OK(write_table_learned_sparse_file(Table(dir_, kTable, core::default_file_system()), index));

  EngineDatabase db = open();
  const sparse::LearnedSparseIndex& loaded = db.find_corpus(kTable)->learned_sparse;
  EXPECT_EQ(loaded.doc_count, 4u);
  EXPECT_EQ(loaded.postings.at(loaded.term_ids.at("all")).size(), 4u);
  EXPECT_FALSE(loaded.term_ids.count("ghost") != 0 && loaded.postings.count(loaded.term_ids.at("ghost")) != 0);
  ASSERT_OK_AND_ASSIGN(auto on_disk, load_table_learned_sparse_file(db.open_table(kTable), nullptr));
  ASSERT_TRUE(on_disk.has_value());
  for (const auto& [term, postings] : on_disk->postings) {
    for (const auto& p : postings) EXPECT_NE(p.doc_id, 999u);
  }
}

}  // namespace
}  // namespace quivra::db
