// The table-level index files: what an add writes (a log record beside each
// dense snapshot file, a new base once the log would pass half of it or
// documents left), that no add or compaction rebuilds a graph, what loading
// does with files that lag or do not fit the documents (takes out, extends
// or rebuilds only what does not fit; builds and writes nothing when they
// are current), the TurboQuant list rule and the partition graphs' own
// partition count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/byte_codec.h"
#include "runtime/corpus_operations.h"
#include "sparse/learned_sparse.h"
#include "storage/table_manifest.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/table_index_loader.h"
#include "db/table_index_writer.h"
#include "db/table_paths.h"
#include "vector/graph_log.h"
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

  static std::string read(const std::string& path) {
    auto bytes = core::default_file_system().read_file(path);
    return bytes.is_ok() ? *bytes : std::string();
  }

  // The graph the files at `path` hold: the base with its log's records.
  std::optional<vector::NeighbourGraph> files_graph(const std::string& path) {
    const std::string base = read(path);
    auto graph = vector::decode_hnsw_graph_blob(base);
    if (graph.is_error()) graph = vector::decode_diskann_graph_blob(base);
    EXPECT_TRUE(graph.is_ok()) << path << ": " << graph.message();
    if (graph.is_error()) return std::nullopt;
    if (fs::exists(snapshot_log_path(path))) {
      auto replay = vector::replay_graph_log(read(snapshot_log_path(path)), vector::log_base_of(base), *graph);
      EXPECT_TRUE(replay.is_ok() && replay->applies && !replay->torn) << path;
    }
    EXPECT_OK(vector::validate_neighbour_graph(*graph));
    return std::move(graph).value();
  }

  std::vector<uint64_t> graph_ids(const std::string& path) {
    std::optional<vector::NeighbourGraph> graph = files_graph(path);
    if (!graph) return {};
    std::vector<uint64_t> ids = graph->ids;
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The rows "vectors.bin" with its log holds.
  std::vector<uint64_t> matrix_ids(const std::string& path) {
    const std::string base = read(path);
    auto m = vector::decode_vector_matrix_blob(base);
    if (m.is_error()) return {};
    if (fs::exists(snapshot_log_path(path))) {
      auto replay = vector::replay_matrix_log(read(snapshot_log_path(path)), vector::log_base_of(base), *m);
      EXPECT_TRUE(replay.is_ok() && replay->applies && !replay->torn) << path;
    }
    return m->ids;
  }
  size_t matrix_rows(const std::string& path) { return matrix_ids(path).size(); }

  // The ids every shard file holds together, checking that each holds only
  // ids of its partition by `partitions`.
  std::vector<uint64_t> shard_ids(uint32_t partitions) {
    std::vector<uint64_t> ids;
    for (const auto& e : fs::directory_iterator(table_indexes_dir(dir_, kTable))) {
      const auto p = parse_partition_graph_file_name(e.path().filename().string());
      if (!p) continue;
      EXPECT_LT(*p, partitions) << e.path();
      for (uint64_t id : graph_ids(e.path().string())) {
        EXPECT_EQ(id % partitions, *p) << e.path();
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Every file under the table's directory: its bytes and modification time.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> table_files() {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(table_dir(dir_, kTable))) {
      if (!e.is_regular_file()) continue;
      out[e.path().string()] = {read(e.path().string()), fs::last_write_time(e.path())};
    }
    return out;
  }

  // The names of the files under the table's directory that differ from
  // `before` (bytes or modification time), were added or went.
  std::vector<std::string> changed_files(
      const std::map<std::string, std::pair<std::string, fs::file_time_type>>& before) {
    const auto now = table_files();
    std::vector<std::string> out;
    for (const auto& [path, file] : now) {
      const auto it = before.find(path);
      if (it == before.end() || it->second != file) out.push_back(fs::path(path).filename().string());
    }
    for (const auto& [path, file] : before) {
      if (!now.contains(path)) out.push_back(fs::path(path).filename().string());
    }
    return out;
  }

  static uint64_t built_at_load(const EngineDatabase& db) {
    const Table* t = db.find_table(kTable);
    return t != nullptr && t->find_store_state() != nullptr ? t->find_store_state()->graph_nodes_built : ~0ull;
  }

  // The removal records the dense logs of the table hold. Each renumbers
  // every node of its graph (every row of its matrix): a pass over the
  // whole graph that every load replays.
  size_t removal_records() {
    constexpr uint32_t kRemovalKind = 2;
    size_t found = 0;
    for (const auto& e : fs::directory_iterator(table_indexes_dir(dir_, kTable))) {
      if (!e.path().filename().string().ends_with(".log.bin")) continue;
      const std::string log = read(e.path().string());
      // Frames: kind u32 | 0 u32 | payload length u64 | payload | check u64.
      for (size_t at = vector::kLogHeaderBytes; log.size() >= at + 24;) {
        const uint64_t length = core::load_le64(log.data() + at + 8);
        if (length > log.size() - at - 24) break;
        if (core::load_le32(log.data() + at) == kRemovalKind) ++found;
        at += 24 + length;
      }
    }
    return found;
  }

  static std::vector<uint64_t> range(uint64_t first, uint64_t count) {
    std::vector<uint64_t> ids;
    for (uint64_t i = first; i < first + count; ++i) ids.push_back(i);
    return ids;
  }

};

// Every add leaves the dense files holding the whole table: a base stays as
// it is while its log takes the adds, until the log would pass half of the
// base and the base is written again. A reopen loads them as they are: it
// builds no graph node and writes no file.
TEST_F(TableFilesTest, EveryAddLeavesFilesThatHoldTheTableAndAReopenBuildsAndWritesNothing) {
  uint64_t n = 0;
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 100)).status());
    n = 100;
    bool appended = false;  // an add took a log record and left the base as it was
    bool rewritten = false; // an add wrote a new base (and removed the log)
    for (uint64_t b = 0; b < 8; ++b) {
      const std::string base = read(table_hnsw_path(dir_, kTable));
      ASSERT_OK(add_documents(db, kTable, docs(n, 10)).status());
      n += 10;
      EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, n)) << n;
      EXPECT_EQ(graph_ids(table_diskann_path(dir_, kTable)), range(0, n)) << n;
      EXPECT_EQ(matrix_ids(table_vectors_path(dir_, kTable)), range(0, n)) << n;
      EXPECT_EQ(shard_ids(4), range(0, n)) << n;
      if (read(table_hnsw_path(dir_, kTable)) == base) {
        appended = appended || fs::exists(snapshot_log_path(table_hnsw_path(dir_, kTable)));
      } else {
        rewritten = true;
      }
      // What the files hold is what memory holds, lists and entry included.
      EXPECT_EQ(files_graph(table_hnsw_path(dir_, kTable)), db.find_corpus(kTable)->hnsw_graph) << n;
      for (const auto& [p, graph] : db.find_corpus(kTable)->partition_graphs) {
        EXPECT_EQ(files_graph(partition_graph_path(dir_, kTable, p)), graph) << n << " shard " << p;
      }
    }
    EXPECT_TRUE(appended);
    EXPECT_TRUE(rewritten);
    before = table_files();
  }
  EngineDatabase db = open();
  EXPECT_EQ(built_at_load(db), 0u);
  EXPECT_EQ(table_files(), before);
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  ASSERT_NE(corpus, nullptr);
  ASSERT_TRUE(corpus->hnsw_graph.has_value());
  EXPECT_EQ(corpus->hnsw_graph->size(), n);
  EXPECT_EQ(corpus->graph_partitions, 4u);
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(dense_finds(db, kTable, i, i)) << i;
    EXPECT_TRUE(partition_finds(db, kTable, i, i)) << i;
  }
}

// No add and no compaction rebuilds a graph: each add inserts its embedded
// documents once into the main graph and once into their partition's graph,
// whatever the table's partition count does (adds raise it, merges lower
// it); a compaction, automatic or full, inserts nothing and only takes the
// purged documents out, in memory and in the files. A reopen builds nothing.
TEST_F(TableFilesTest, NoAddOrCompactionRebuildsAGraph) {
  const test_util::ScopedEnv merge_every_six("QUIVRA_COMPACT_TIER_THRESHOLD", "6");
  std::set<uint64_t> live;
  {
    EngineDatabase db = open();
    uint64_t n = 0;
    std::set<uint32_t> counts;
    for (const size_t count : {60, 6, 6, 6, 30, 6, 6, 6, 6, 12, 6}) {
      const uint64_t inserted = db.find_corpus(kTable) ? db.find_corpus(kTable)->graph_nodes_inserted : 0;
      ASSERT_OK(add_documents(db, kTable, docs(n, count)).status());
      for (uint64_t i = n; i < n + count; ++i) live.insert(i);
      n += count;
      counts.insert(table_partition_count(db, kTable));
      const runtime::TableCorpus* corpus = db.find_corpus(kTable);
      EXPECT_EQ(corpus->graph_nodes_inserted - inserted, 2 * count) << "add of " << count << " to " << n;
      EXPECT_EQ(corpus->graph_partitions, 4u);
      const std::vector<uint64_t> all(live.begin(), live.end());
      EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), all) << n;
      EXPECT_EQ(shard_ids(4), all) << n;
      for (uint64_t i : live) ASSERT_TRUE(partition_finds(db, kTable, i, i)) << i << " of " << n;
    }
    EXPECT_GT(counts.size(), 1u);  // the table's count moved
    EXPECT_LT(manifest().segments.size(), 11u);  // and merges ran

    const std::vector<uint64_t> gone = {3, 7, 64, 65, 121};
    ASSERT_OK(delete_documents(db, kTable, gone).status());
    for (uint64_t id : gone) live.erase(id);
    const uint64_t inserted = db.find_corpus(kTable)->graph_nodes_inserted;
    ASSERT_OK(run_table_compaction(db, kTable, /*full=*/true).status());
    EXPECT_EQ(manifest().segments.size(), 1u);
    EXPECT_EQ(db.find_corpus(kTable)->graph_nodes_inserted, inserted);
    const std::vector<uint64_t> all(live.begin(), live.end());
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), all);
    EXPECT_EQ(graph_ids(table_diskann_path(dir_, kTable)), all);
    EXPECT_EQ(matrix_ids(table_vectors_path(dir_, kTable)), all);
    EXPECT_EQ(shard_ids(4), all);
    EXPECT_EQ(files_graph(table_hnsw_path(dir_, kTable)), db.find_corpus(kTable)->hnsw_graph);
  }
  EngineDatabase db = open();
  EXPECT_EQ(built_at_load(db), 0u);
  EXPECT_EQ(db.find_corpus(kTable)->graph_partitions, 4u);
  for (uint64_t i : live) {
    EXPECT_TRUE(dense_finds(db, kTable, i, i)) << i;
    EXPECT_TRUE(partition_finds(db, kTable, i, i)) << i;
  }
}

// A compaction takes out of memory exactly the deleted documents whose rows
// its merges left out (none when it merges nothing: those stay, with their
// rows and tombstones); the files follow at once, so that a later
// compaction's removal record replays to the graphs memory holds (taking
// two sets of nodes out one after the other is not taking both out at once).
TEST_F(TableFilesTest, DeletedDocumentsLeaveMemoryAndTheFilesWithTheirRows) {
  std::optional<vector::NeighbourGraph> main_graph;
  runtime::PartitionGraphMap partition_graphs;
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 100)).status());
    ASSERT_OK(add_documents(db, kTable, docs(100, 100)).status());
    std::set<uint64_t> held;  // the documents memory and the files hold
    for (uint64_t i = 0; i < 200; ++i) held.insert(i);
    struct Round {
      std::vector<uint64_t> deleted;
      std::optional<std::string> tier_threshold;  // of the compaction; none: a full one
      uint64_t added = 0;                         // documents added before it (ids from 200)
      std::vector<uint64_t> purged;               // the deleted documents its merges leave out
    };
    const std::vector<Round> rounds = {
        // Two segments, and a compaction that merges nothing.
        {{3, 9, 10, 11, 40, 41, 77, 120, 121, 150}, "1000000", 0, {}},
        // A third segment; the first two merge, the third stays.
        {{4, 12, 13, 42, 78, 79, 122, 202, 203}, "2", 10, {3, 4, 9, 10, 11, 12, 13, 40, 41, 42, 77, 78, 79, 120, 121,
                                                          122, 150}},
        // Everything merges.
        {{151, 152, 190, 205}, std::nullopt, 0, {151, 152, 190, 202, 203, 205}},
    };
    for (size_t round = 0; round < rounds.size(); ++round) {
      const Round& r = rounds[round];
      ASSERT_OK(add_documents(db, kTable, docs(200, r.added)).status());
      for (uint64_t i = 200; i < 200 + r.added; ++i) held.insert(i);
      ASSERT_OK(delete_documents(db, kTable, r.deleted).status());
      const test_util::ScopedEnv threshold("QUIVRA_COMPACT_TIER_THRESHOLD", r.tier_threshold.value_or("1000000"));
      ASSERT_OK(run_table_compaction(db, kTable, /*full=*/!r.tier_threshold).status());
      for (uint64_t id : r.purged) held.erase(id);
      const runtime::TableCorpus* corpus = db.find_corpus(kTable);
      const std::vector<uint64_t> all(held.begin(), held.end());
      std::vector<uint64_t> in_memory;
      for (const auto& [id, doc] : corpus->documents) in_memory.push_back(id);
      std::sort(in_memory.begin(), in_memory.end());
      EXPECT_EQ(in_memory, all) << round;
      EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), all) << round;
      EXPECT_EQ(matrix_ids(table_vectors_path(dir_, kTable)), all) << round;
      EXPECT_EQ(shard_ids(4), all) << round;
      EXPECT_EQ(files_graph(table_hnsw_path(dir_, kTable)), corpus->hnsw_graph) << round;
      EXPECT_EQ(files_graph(table_diskann_path(dir_, kTable)), runtime::corpus_diskann_graph(*corpus)) << round;
      for (const auto& [p, graph] : corpus->partition_graphs) {
        EXPECT_EQ(files_graph(partition_graph_path(dir_, kTable, p)), graph) << round << " shard " << p;
      }
    }
    main_graph = db.find_corpus(kTable)->hnsw_graph;
    partition_graphs = db.find_corpus(kTable)->partition_graphs;
  }
  // A reopen loads the graphs memory held, building nothing.
  EngineDatabase db = open();
  EXPECT_EQ(built_at_load(db), 0u);
  EXPECT_EQ(db.find_corpus(kTable)->hnsw_graph, main_graph);
  EXPECT_EQ(db.find_corpus(kTable)->partition_graphs, partition_graphs);
}

// A writer session of adds, deletes and compactions leaves files that hold
// the table, whatever the sequence: an object opened beside the writer (one
// that may not repair, as over a read-only directory) and a reopen after it
// build no graph node, write no file and answer dense searches as the
// writer did. Deleted rows that no merge took out of the segments stay in
// memory and in the graphs, as a load of the segments finds them.
TEST_F(TableFilesTest, ASessionOfAddsDeletesAndCompactionsLeavesFilesThatHoldTheTable) {
  enum class Step { Add, AddCompacting, DeleteOne, DeleteMany, Compact, CompactMerging, CompactFull };
  struct Session {
    const char* name;
    std::vector<Step> steps;
  };
  using enum Step;
  const std::vector<Session> sessions = {
      {"one row deleted, a compaction that merges nothing", {DeleteOne, Compact}},
      {"rows deleted, nothing merged, another deleted", {DeleteMany, Compact, DeleteOne}},
      {"rows deleted, a compaction that merges two of three segments", {Add, Add, DeleteMany, CompactMerging}},
      {"rows deleted, then adds that compact", {Add, AddCompacting, DeleteMany, DeleteOne, Add, AddCompacting}},
      {"a full compaction, then an add, a delete and nothing merged",
       {DeleteMany, CompactFull, Add, DeleteOne, Compact}},
      {"all of them",
       {Add, DeleteMany, AddCompacting, DeleteOne, Add, Add, CompactMerging, DeleteMany, CompactFull, Add,
        DeleteOne, Compact}},
      {"deletes alone", {DeleteOne, DeleteMany}},
  };
  // Dense answers (ids and scores) of the main, diskann and partition routes.
  const auto dense_answers = [](const EngineDatabase& db) {
    const runtime::TableCorpus* corpus = db.find_corpus(kTable);
    std::vector<std::vector<std::pair<uint64_t, float>>> out;
    const auto keep = [&out](const core::CandidateSet& hits) {
      auto& rows = out.emplace_back();
      for (size_t i = 0; i < hits.size(); ++i) rows.emplace_back(hits.ids[i], hits.scores[i]);
    };
    for (uint64_t n : {0, 17, 55, 99, 130, 190, 260}) {
      const std::vector<float> query = unit_vector(n);
      keep(runtime::search_table_dense(corpus, query, 10));
      keep(runtime::search_table_diskann(corpus, query, 10));
      for (const core::CandidateSet& part :
           runtime::search_partitions_dense(corpus, runtime::corpus_dense_partitions(*corpus), query, 10)) {
        keep(part);
      }
    }
    return out;
  };
  const auto merges = [](EngineDatabase& db, bool full) {
    auto result = run_table_compaction(db, kTable, full);
    EXPECT_TRUE(result.is_ok()) << result.message();
    return result.is_ok() ? result->merges : 0;
  };

  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    fs::remove_all(dir_);
    std::vector<std::vector<std::pair<uint64_t, float>>> answered;
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    {
      EngineDatabase db = open();
      uint64_t n = 0;
      std::set<uint64_t> live;
      const auto add = [&](size_t count) {
        ASSERT_OK(add_documents(db, kTable, docs(n, count)).status());
        for (uint64_t i = n; i < n + count; ++i) live.insert(i);
        n += count;
      };
      const auto remove = [&](std::vector<uint64_t> ids) {
        ASSERT_OK(delete_documents(db, kTable, ids).status());
        for (uint64_t id : ids) live.erase(id);
      };
      add(100);
      for (const Step step : session.steps) {
        const size_t segments = manifest().segments.size();
        switch (step) {
          case Add:
            add(40);
            break;
          case AddCompacting: {
            const test_util::ScopedEnv merge_pairs("QUIVRA_COMPACT_TIER_THRESHOLD", "2");
            add(40);
            EXPECT_LT(manifest().segments.size(), segments + 1);
            break;
          }
          case DeleteOne:
            remove({*live.rbegin()});  // in the newest segment
            break;
          case DeleteMany: {
            std::vector<uint64_t> ids;
            for (uint64_t id : live) {
              if (id % 5 == 1) ids.push_back(id);
            }
            remove(ids);
            break;
          }
          case Compact:
            EXPECT_EQ(merges(db, false), 0u);
            break;
          case CompactMerging: {
            const test_util::ScopedEnv merge_pairs("QUIVRA_COMPACT_TIER_THRESHOLD", "2");
            EXPECT_GT(merges(db, false), 0u);
            EXPECT_GT(manifest().segments.size(), 1u);  // a segment left unmerged
            break;
          }
          case CompactFull:
            EXPECT_EQ(merges(db, true), 1u);
            break;
        }
      }
      answered = dense_answers(db);
      files = table_files();
      {
        EngineDatabase beside = open();
        EXPECT_FALSE(beside.repairs_allowed());
        EXPECT_EQ(built_at_load(beside), 0u);
        EXPECT_EQ(dense_answers(beside), answered);
      }
      EXPECT_EQ(changed_files(files), std::vector<std::string>());
    }
    EngineDatabase db = open();
    EXPECT_EQ(built_at_load(db), 0u);
    EXPECT_EQ(changed_files(files), std::vector<std::string>());
    EXPECT_EQ(dense_answers(db), answered);
  }
}

// Sessions that each open the database, add a few documents, delete one
// that the session before added and drop the object, while automatic
// compactions purge the deleted rows: the open after them does the work of
// the open of the same documents after one add, up to the log's share of
// the bases. It replays no removal (each would be a pass over a whole graph
// or matrix, made again by every later open, so that opens slowed down
// session by session), builds nothing, writes nothing and finds every live
// document.
TEST_F(TableFilesTest, SessionsThatPurgeDeletedRowsLeaveAnOpenTheWorkOfOneAdd) {
  const test_util::ScopedEnv merge_threes("QUIVRA_COMPACT_TIER_THRESHOLD", "3");
  std::set<uint64_t> live;
  uint64_t n = 0;
  {
    EngineDatabase db = open();
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK(add_documents(db, kTable, docs(n, 30)).status());
      n += 30;
    }
  }
  for (uint64_t i = 0; i < n; ++i) live.insert(i);
  std::vector<uint64_t> previous;
  for (int session = 0; session < 12; ++session) {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(n, 3)).status());
    if (!previous.empty()) {
      ASSERT_OK(delete_documents(db, kTable, std::vector<uint64_t>{previous.front()}).status());
      live.erase(previous.front());
    }
    previous = range(n, 3);
    for (uint64_t id : previous) live.insert(id);
    n += 3;
  }

  // The same live documents in one add to a database of their own.
  TableStoreState::DenseLoadWork once;
  {
    const std::string other = dir_ + "/one_add";
    std::vector<runtime::DocumentInput> all;
    for (uint64_t i : live) all.push_back(std::move(docs(i, 1).front()));
    {
      auto db = open_engine_database(other, true);
      ASSERT_OK(db.status());
      ASSERT_OK(add_documents(*db, kTable, std::move(all)).status());
    }
    auto db = open_engine_database(other, true);
    ASSERT_OK(db.status());
    const Table* t = db->find_table(kTable);
    ASSERT_TRUE(t != nullptr && t->find_store_state() != nullptr);
    once = t->find_store_state()->dense_load;
    ASSERT_GT(once.base_bytes, 0u);
    EXPECT_EQ(once.removals, 0u);
  }

  EXPECT_EQ(removal_records(), 0u);
  const auto files = table_files();
  EngineDatabase db = open();
  const Table* t = db.find_table(kTable);
  ASSERT_TRUE(t != nullptr && t->find_store_state() != nullptr);
  const TableStoreState::DenseLoadWork& work = t->find_store_state()->dense_load;
  EXPECT_EQ(work.removals, 0u);
  EXPECT_EQ(built_at_load(db), 0u);
  // The bases are about the size of the one add's; each log stays within
  // half of its base.
  EXPECT_LE(work.base_bytes, once.base_bytes * 5 / 4);
  EXPECT_LE(work.log_bytes * 2, work.base_bytes);
  EXPECT_EQ(changed_files(files), std::vector<std::string>());
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  ASSERT_NE(corpus, nullptr);
  // Merges purged deleted rows (their documents are no longer loaded).
  EXPECT_LT(corpus->documents.size(), n - 1);
  for (uint64_t i : live) {
    EXPECT_TRUE(dense_finds(db, kTable, i, i)) << i;
    EXPECT_TRUE(partition_finds(db, kTable, i, i)) << i;
  }
}

// A dense log that holds a removal record, as writers that logged removals
// left them, is folded into a new base by the next change of its file, so
// that later opens stop replaying it; the open before that change writes
// nothing.
TEST_F(TableFilesTest, ALogHoldingARemovalIsFoldedByTheNextChange) {
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 100)).status());
  }
  struct File {
    std::string path;
    std::string_view log_magic;
  };
  const std::vector<File> dense_files = {
      {table_hnsw_path(dir_, kTable), vector::kGraphLogMagic},
      {table_diskann_path(dir_, kTable), vector::kGraphLogMagic},
      {partition_graph_path(dir_, kTable, 1), vector::kGraphLogMagic},
      {table_vectors_path(dir_, kTable), vector::kMatrixLogMagic},
  };
  // A removal of an id no node has: it replays to what the base holds.
  std::map<std::string, std::string> bases;
  for (const File& f : dense_files) {
    bases[f.path] = read(f.path);
    ASSERT_FALSE(bases[f.path].empty()) << f.path;
    const std::string log = snapshot_log_path(f.path);
    const bool fresh = !fs::exists(log);
    std::ofstream out(log, std::ios::binary | std::ios::app);
    if (fresh) out << vector::log_header(f.log_magic, vector::log_base_of(bases[f.path]));
    out << vector::removal_record(std::vector<uint64_t>{uint64_t{1} << 40});
  }
  ASSERT_EQ(removal_records(), dense_files.size());
  const auto files = table_files();
  {
    EngineDatabase db = open();
    EXPECT_EQ(built_at_load(db), 0u);
    EXPECT_EQ(changed_files(files), std::vector<std::string>());
    ASSERT_OK(add_documents(db, kTable, docs(100, 8)).status());
  }
  EXPECT_EQ(removal_records(), 0u);
  for (const File& f : dense_files) EXPECT_TRUE(read(f.path) != bases[f.path]) << f.path << " kept its base";
  EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 108));
  EXPECT_EQ(matrix_ids(table_vectors_path(dir_, kTable)), range(0, 108));
  EXPECT_EQ(shard_ids(4), range(0, 108));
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

// A log left beside a base it does not apply to (one written for an earlier
// base) is passed over by a load, and the next write starts a new log: the
// old one is removed, not truncated in place, so an object that has it
// mapped (one loading beside the writer) reads it as it was.
TEST_F(TableFilesTest, ALogThatDoesNotApplyIsReplacedNotRewrittenInPlace) {
  const std::string base = table_hnsw_path(dir_, kTable);
  const std::string log = snapshot_log_path(base);
  std::string stale;
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 1000)).status());
    ASSERT_OK(add_documents(db, kTable, docs(1000, 4)).status());
    stale = read(log);
    ASSERT_GE(stale.size(), vector::kLogHeaderBytes);
    ASSERT_OK(add_documents(db, kTable, docs(1004, 1000)).status());  // rewrites the base
    ASSERT_FALSE(fs::exists(log));
  }
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << stale;
  }
  auto mapped = core::default_file_system().map_file(log);
  ASSERT_OK(mapped.status());
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(2004, 4)).status());
  }
  EXPECT_EQ(std::string((*mapped)->view()), stale);
  EXPECT_EQ(graph_ids(base), range(0, 2008));
}

// A table without embeddings has no partition graphs to record: its files
// are current after every add, and a reopen writes none.
TEST_F(TableFilesTest, ATableWithoutEmbeddingsReopensWritingNothing) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 50, /*embedded=*/false)).status());
    before = table_files();
  }
  {
    EngineDatabase db = open();
    EXPECT_EQ(table_files(), before);
  }
  // Embeddings that come later bring the record with their graphs.
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, kTable, docs(50, 40)).status());
  const uint32_t partitions = db.find_corpus(kTable)->graph_partitions;
  ASSERT_NE(partitions, 0u);
  EXPECT_EQ(read_partition_graphs_record(Table(dir_, kTable, core::default_file_system())).value_or(std::nullopt),
            std::optional<uint32_t>(partitions));
  EXPECT_EQ(shard_ids(partitions), range(50, 40));
}

// Every add raises the segment count, and past four segments the table's
// partition count with it: the BM25 partitions follow the count at once,
// while the partition graphs keep the count they were built with (4, named
// by the record beside their files), take every new document by it and stay
// findable on every route; a reopen loads them for that count.
TEST_F(TableFilesTest, PartitionGraphsKeepTheirCountWhileTheTablesCountChanges) {
  uint64_t n = 0;
  {
    EngineDatabase db = open();
    for (uint32_t batch = 0; batch < 8; ++batch) {
      ASSERT_OK(add_documents(db, kTable, docs(n, batch == 0 ? 60 : 6)).status());
      n += batch == 0 ? 60 : 6;
      EXPECT_EQ(table_partition_count(db, kTable), std::max<uint32_t>(4, batch + 1));
      EXPECT_EQ(read_partition_graphs_record(Table(dir_, kTable, core::default_file_system())).value_or(std::nullopt),
                std::optional<uint32_t>(4));
      EXPECT_EQ(shard_ids(4), range(0, n)) << "after add " << batch;
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(partition_finds(db, kTable, i, i)) << "document " << i << " after add " << batch;
        ASSERT_TRUE(dense_finds(db, kTable, i, i)) << "document " << i << " after add " << batch;
      }
    }
  }
  EngineDatabase db = open();
  EXPECT_EQ(table_partition_count(db, kTable), 8u);
  EXPECT_EQ(db.find_corpus(kTable)->graph_partitions, 4u);
  EXPECT_EQ(built_at_load(db), 0u);
  EXPECT_EQ(shard_ids(4), range(0, n));
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(partition_finds(db, kTable, i, i)) << i;
    EXPECT_TRUE(dense_finds(db, kTable, i, i)) << i;
  }
}

// What a reopen does with files that do not hold the table exactly, building
// only what they lack:
//  - a log torn in its last record (a kill during the append): the records
//    before it load, the documents of the torn one join the graphs, and the
//    files are written again whole;
//  - a log of another base (a base rewritten after it): it is left out;
//  - shard files without their record (a database of an earlier version):
//    their count is the one they fit, written down, nothing built.
TEST_F(TableFilesTest, AReopenBuildsOnlyWhatTheFilesLack) {
  const auto fill = [&] {
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(0, 200)).status());
    ASSERT_OK(add_documents(db, kTable, docs(200, 10)).status());
    ASSERT_TRUE(fs::exists(snapshot_log_path(table_hnsw_path(dir_, kTable))));
  };
  const std::string log = snapshot_log_path(table_hnsw_path(dir_, kTable));
  const auto expect_whole = [&](const EngineDatabase& db) {
    EXPECT_EQ(graph_ids(table_hnsw_path(dir_, kTable)), range(0, 210));
    for (uint64_t i = 0; i < 210; ++i) ASSERT_TRUE(dense_finds(db, kTable, i, i)) << i;
  };

  fill();
  fs::resize_file(log, fs::file_size(log) - 5);
  {
    EngineDatabase db = open();
    EXPECT_EQ(built_at_load(db), 10u);  // the torn record's ten nodes, in the main graph only
    EXPECT_FALSE(fs::exists(log));
    expect_whole(db);
  }
  EngineDatabase again = open();
  EXPECT_EQ(built_at_load(again), 0u);
  fs::remove_all(dir_);

  fill();
  {
    // A log written for an older base of the same file.
    const std::string stale = read(log);
    EngineDatabase db = open();
    ASSERT_OK(add_documents(db, kTable, docs(210, 200)).status());  // rewrites the base
    ASSERT_FALSE(fs::exists(log));
    std::ofstream(log, std::ios::binary) << stale;
  }
  {
    EngineDatabase db = open();
    EXPECT_EQ(built_at_load(db), 0u);
    EXPECT_EQ(db.find_corpus(kTable)->hnsw_graph->size(), 410u);
  }
  fs::remove_all(dir_);

  fill();
  fs::remove(partition_graphs_record_path(dir_, kTable));
  {
    EngineDatabase db = open();
    EXPECT_EQ(built_at_load(db), 0u);
    EXPECT_EQ(db.find_corpus(kTable)->graph_partitions, 4u);
    EXPECT_EQ(read_partition_graphs_record(Table(dir_, kTable, core::default_file_system())).value_or(std::nullopt),
              std::optional<uint32_t>(4));
    expect_whole(db);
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
