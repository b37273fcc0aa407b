// Builders and probes shared by the table store tests: documents with
// distinct words and unit-length embeddings, and the searches that must find
// a document again (in-memory BM25, the main dense route, the partition
// route).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/file_system.h"
#include "runtime/dense_routing.h"
#include "runtime/corpus_operations.h"
#include "sparse/bm25.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/engine_database.h"
#include "db/table_paths.h"

namespace quivra::db::testing {

inline constexpr size_t kDim = 8;

// The operating system's file system without its syncs, under the
// fault-injecting one in crash tests: that wrapper models durability from
// the sync calls it sees, so the real syncs would only cost time.
class SyncFreeFileSystem final : public test_util::ForwardingFileSystem {
 public:
  core::Status sync_file(const std::string&) override { return core::OkStatus(); }
  core::Status sync_dir(const std::string&) override { return core::OkStatus(); }
};

// A unit vector drawn from `seed`: the dot product of a document's vector
// with itself (1) beats its dot product with any other.
inline std::vector<float> unit_vector(uint64_t seed, size_t dim = kDim) {
  std::mt19937_64 rng(seed * 7919 + 17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// The word that only the document with sequence number `n` of a test holds.
inline std::string word_of(uint64_t n) { return "w" + std::to_string(n) + "x"; }

// Documents n = first .. first + count - 1 of a test: text "<word> common
// shared", metadata n, an embedding from n when `embedded`, learned-sparse
// weights when `sparse`.
inline std::vector<runtime::DocumentInput> docs(uint64_t first, size_t count, bool embedded = true,
                                                bool sparse = false) {
  std::vector<runtime::DocumentInput> out;
  for (uint64_t n = first; n < first + count; ++n) {
    runtime::DocumentInput d;
    d.text = word_of(n) + " common shared" + (n % 3 == 0 ? " third" : "");
    d.metadata = {{"n", std::to_string(n)}};
    if (embedded) d.embedding = unit_vector(n);
    if (sparse) {
      sparse::SparseDocWeights w;
      w.set("s" + std::to_string(n), 0.5f + static_cast<float>(n % 7));
      w.set("all", 1.0f);
      d.sparse = std::move(w);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The id under which the document of sequence number n was stored: found by
// its word through the in-memory BM25 index (none when BM25 does not find
// exactly one document).
inline std::optional<uint64_t> id_by_word(const EngineDatabase& db, std::string_view table, uint64_t n) {
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr) return std::nullopt;
  const core::CandidateSet hits = sparse::bm25_search(corpus->bm25, word_of(n), 10, 1.2f, 0.75f);
  if (hits.size() != 1) return std::nullopt;
  return hits.ids[0];
}

inline bool contains(const core::CandidateSet& set, uint64_t id) {
  return std::find(set.ids.begin(), set.ids.end(), id) != set.ids.end();
}

// The main dense route finds the document by its own vector.
inline bool dense_finds(const EngineDatabase& db, std::string_view table, uint64_t id, uint64_t n) {
  return contains(runtime::search_table_dense(db.find_corpus(table), unit_vector(n), 5), id);
}

// The document sits in BM25 partition id mod P (P the table's partition
// count), and the dense search of its partition by the partition graphs'
// own count finds it by its own vector.
inline bool partition_finds(const EngineDatabase& db, std::string_view table, uint64_t id, uint64_t n) {
  const uint32_t partitions = table_partition_count(db, table);
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (corpus == nullptr) return false;
  if (!corpus->documents.contains(id) || runtime::corpus_partition_of(*corpus, id) != id % partitions) return false;
  return contains(runtime::search_partition_dense(corpus, runtime::corpus_graph_partition_of(*corpus, id),
                                                  unit_vector(n), 5),
                  id);
}

// A test with a database directory of its own (dir_) and no TurboQuant codec
// configured.
class StoreTest : public test_util::TempDirTest {
 protected:
  EngineDatabase open(bool reload = true, core::FileSystem& fs = core::default_file_system()) {
    auto db = open_engine_database(dir_, reload, fs);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // The table's manifest as saved (a test failure when it does not load).
  storage::TableManifestFile manifest(std::string_view table = "docs") {
    auto m = storage::load_table_manifest(table_manifest_path(dir_, table));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  // A segment file of table "docs" as a flush writes it, for ids first..,
  // with its log line but no side files and no manifest entry (a writer
  // stopped after its log line).
  void write_logged_segment(uint32_t number, uint64_t first, size_t count) {
    constexpr std::string_view kTable = "docs";
    std::vector<storage::SegmentDocument> rows;
    for (runtime::DocumentInput& d : docs(first, count)) {
      rows.push_back(storage::SegmentDocument{first + rows.size(), d.text, {d.metadata.begin(), d.metadata.end()},
                                              d.embedding});
    }
    const std::string name = storage::segment_file_name(number);
    ASSERT_OK(storage::write_segment_file(segment_file_path(dir_, kTable, name), rows, std::nullopt, {}));
    ASSERT_OK(storage::wal_append_flush(dir_, kTable, name, first, count, true));
  }

  test_util::ScopedEnv codec_{"QUIVRA_VECTOR_CODEC", std::nullopt};
};

}  // namespace quivra::db::testing
