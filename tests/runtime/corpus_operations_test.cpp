// The operations on a table's corpus: the add rules (ids, partitions, edges,
// flags, graph thresholds, graphs extended rather than rebuilt), upserts,
// fetch and export, metadata lookups, installs, rebuilds and clones.
#include "runtime/corpus_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/test_util.h"
#include "runtime/dense_routing.h"
#include "runtime_test_util.h"
#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/learned.h"
#include "vector/snapshot_files.h"
#include "vector/vector_test_data.h"

namespace quivra::runtime {
namespace {

using testing::CorpusMap;
using testing::doc;
using testing::ids_of;
using testing::small_graph;
using testing::sparse_doc;
using testing::stored;

const IngestFlushOptions kNoFlags{};

std::vector<DocumentInput> embedded_docs(size_t n, uint64_t seed, size_t dim = 4) {
  std::vector<DocumentInput> out;
  const auto vectors = vector::testing::random_vectors(n, dim, seed);
  for (size_t i = 0; i < n; ++i) out.push_back(doc("doc " + std::to_string(i), vectors[i]));
  return out;
}

std::vector<DocumentInput> plain_docs(size_t n) {
  std::vector<DocumentInput> out;
  for (size_t i = 0; i < n; ++i) out.push_back(doc("plain " + std::to_string(i)));
  return out;
}

const TableCorpus& corpus_of(const CorpusMap& runtime, std::string_view table) {
  const TableCorpus* corpus = runtime.find(table);
  EXPECT_NE(corpus, nullptr);
  return *corpus;
}

// The embedded documents with ids in [from, to), ascending, and
// optionally only those of one partition.
struct Embedded {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
};
Embedded embedded(const TableCorpus& corpus, uint64_t from = 0, uint64_t to = UINT64_MAX,
                  std::optional<uint32_t> partition = std::nullopt) {
  Embedded out;
  for (const auto& [id, d] : corpus.documents) {
    if (!d.embedding || id < from || id >= to || (partition && corpus_partition_of(corpus, id) != *partition)) continue;
    out.ids.push_back(id);
    out.vectors.push_back(*d.embedding);
  }
  return out;
}

// The graph a rebuild should produce: every embedded document, ascending id.
std::optional<vector::NeighbourGraph> expected_graph(const TableCorpus& corpus) {
  Embedded e = embedded(corpus);
  return vector::build_graph(std::move(e.ids), std::move(e.vectors));
}

// `graph` extended by `more`.
vector::NeighbourGraph extended(vector::NeighbourGraph graph, Embedded more) {
  EXPECT_OK(vector::extend_graph(graph, std::move(more.ids), std::move(more.vectors)));
  return graph;
}

// ---- adding documents ------------------------------------------------------

TEST(CorpusOperationsAddTest, AssignsSequentialIdsAndLinksConsecutiveIds) {
  CorpusMap runtime;
  EXPECT_EQ(corpus_add_documents(runtime.get("t"), {doc("a"), doc("b"), doc("c")}, 1, kNoFlags), 3u);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 3u);
  EXPECT_EQ(ids_of(corpus_export_documents(runtime.find("t"))), (std::vector<uint64_t>{0, 1, 2}));
  const std::vector<DocumentGraph::Edge> expected = {{0, 1}, {1, 0}, {1, 2}, {2, 1}};
  EXPECT_EQ(
      std::vector<DocumentGraph::Edge>(corpus.doc_graph_edges.edges().begin(), corpus.doc_graph_edges.edges().end()),
      expected);
  EXPECT_EQ(corpus.bm25.doc_count, 3u);

  // A second add continues the ids and the chain.
  EXPECT_EQ(corpus_add_documents(runtime.get("t"), {doc("d")}, 1, kNoFlags), 1u);
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 4u);
  EXPECT_EQ(corpus.doc_graph_edges.size(), 6u);
  EXPECT_EQ(corpus.doc_graph_edges.edges().back(), (DocumentGraph::Edge{3, 2}));
}

// Metadata keys and values of the seeded add tests: empty, Unicode, numbers
// as text with spaces, non-numbers, huge values.
const std::vector<std::string> kAwkwardKeys = {"", "a", "city", "price", "zz", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"};
const std::vector<std::string> kAwkwardValues = {"",  " 12 ", "12", "1e400", "-0",    "nan?", "\xe2\x82\xac 5",
                                                 "x", "7",    "  ", "Paris", "1e-5", "99999999999999999999"};

// Two corpora filled by two forms of one add hold the same documents, ids
// and BM25 index.
void expect_same_documents(const TableCorpus& a, const TableCorpus& b) {
  EXPECT_TRUE(a.documents == b.documents);
  EXPECT_EQ(corpus_export_documents(&a, 0), corpus_export_documents(&b, 0));
  EXPECT_EQ(a.next_doc_id, b.next_doc_id);
  EXPECT_EQ(sparse::snapshot_bm25_index(a.bm25), sparse::snapshot_bm25_index(b.bm25));
}

TEST(CorpusOperationsAddTest, MetadataFromSeparateFieldsEqualsTheDocumentsOwn) {
  // Seeded awkward rows added once with each document's own metadata and
  // once with the same fields given beside documents whose own maps hold
  // something else (ignored): missing keys, Unicode keys and values, empty
  // texts, numbers as text with spaces, non-numbers, huge values, embeddings
  // and learned-sparse weights on some documents.
  const std::vector<std::string>& keys = kAwkwardKeys;
  const std::vector<std::string>& values = kAwkwardValues;
  std::mt19937 rng(34);
  CorpusMap runtime;
  TableCorpus& plain = runtime.get("plain");
  TableCorpus& given = runtime.get("given");
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<DocumentInput> own;
    std::vector<DocumentInput> decoys;
    std::vector<PlainMetadataMap> rows;
    for (int i = 0; i < 40; ++i) {
      PlainMetadataMap row;
      const size_t open = std::min(keys.size(), 2 + static_cast<size_t>(batch));
      for (size_t k = 0; k < open; ++k) {
        if (rng() % 3 != 0) row[keys[k]] = values[rng() % values.size()];
      }
      std::optional<std::vector<float>> embedding;
      if (rng() % 4 == 0) embedding = std::vector<float>{static_cast<float>(i), 1.0f, -2.0f};
      DocumentInput d = doc(i % 7 == 0 ? "" : "text " + std::to_string(rng() % 50), embedding,
                            MetadataMap(row.begin(), row.end()));
      if (i % 5 == 0) d.sparse = sparse_doc("", {{"w" + std::to_string(i), 0.5f}}).sparse;
      own.push_back(d);
      d.metadata = {{"decoy", std::to_string(i)}};
      decoys.push_back(std::move(d));
      rows.push_back(std::move(row));
    }
    std::vector<const PlainMetadataMap*> fields;
    for (const PlainMetadataMap& row : rows) fields.push_back(&row);
    EXPECT_EQ(corpus_add_documents(plain, std::move(own), 2, kNoFlags), 40u);
    EXPECT_EQ(corpus_add_documents(given, std::move(decoys), fields, 2, kNoFlags), 40u);
  }
  expect_same_documents(plain, given);
  EXPECT_EQ(plain.vector_dim, given.vector_dim);
  const auto edges = [](const TableCorpus& c) {
    return std::vector<DocumentGraph::Edge>(c.doc_graph_edges.edges().begin(), c.doc_graph_edges.edges().end());
  };
  EXPECT_EQ(edges(plain), edges(given));
  EXPECT_EQ(plain.hnsw_graph, given.hnsw_graph);
}

// The rows as columns of set_rows: per key (byte order) the rows' texts,
// each text listed once per row (`shared` false) or once per distinct text.
struct RunColumnsOf {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string_view>> texts;
  std::vector<std::vector<uint32_t>> codes;
  std::vector<MetadataRunColumn> columns;

  RunColumnsOf(const std::vector<PlainMetadataMap>& rows, bool shared) {
    std::map<std::string, size_t> at;
    for (const PlainMetadataMap& row : rows) {
      for (const auto& [key, value] : row) at.emplace(key, 0);
    }
    for (auto& [key, position] : at) {
      position = keys.size();
      keys.push_back(key);
    }
    texts.resize(keys.size());
    codes.assign(keys.size(), std::vector<uint32_t>(rows.size(), MetadataColumn::kMissing));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (const auto& [key, value] : rows[r]) {
        const size_t k = at[key];
        auto found = shared ? std::find(texts[k].begin(), texts[k].end(), value) : texts[k].end();
        if (found == texts[k].end()) {
          texts[k].push_back(value);
          found = texts[k].end() - 1;
        }
        codes[k][r] = static_cast<uint32_t>(found - texts[k].begin()) + 1;
      }
    }
    for (size_t k = 0; k < keys.size(); ++k) columns.push_back({keys[k], texts[k], codes[k]});
  }
};

TEST(CorpusOperationsAddTest, MetadataByColumnEqualsTheFieldsForm) {
  // Seeded awkward rows added once as one map per document and once by
  // column: keys that come and go between batches (a key of the table that
  // a batch lacks must become missing for its documents), Unicode, empty
  // texts, numbers as text with spaces, non-numbers, huge values.
  const std::vector<std::string>& keys = kAwkwardKeys;
  const std::vector<std::string>& values = kAwkwardValues;
  std::mt19937 rng(35);
  CorpusMap runtime;
  TableCorpus& by_map = runtime.get("by_map");
  TableCorpus& by_column = runtime.get("by_column");
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<DocumentInput> docs;
    std::vector<DocumentInput> decoys;
    std::vector<PlainMetadataMap> rows;
    for (int i = 0; i < 40; ++i) {
      PlainMetadataMap row;
      for (size_t k = 0; k < keys.size(); ++k) {
        if ((batch + k) % 3 != 0 && rng() % 3 != 0) row[keys[k]] = values[rng() % values.size()];
      }
      std::optional<std::vector<float>> embedding;
      if (rng() % 4 == 0) embedding = std::vector<float>{static_cast<float>(i), 1.0f, -2.0f};
      DocumentInput d = doc(i % 7 == 0 ? "" : "text " + std::to_string(rng() % 50), embedding);
      docs.push_back(d);
      d.metadata = {{"decoy", std::to_string(i)}};
      decoys.push_back(std::move(d));
      rows.push_back(std::move(row));
    }
    std::vector<const PlainMetadataMap*> fields;
    for (const PlainMetadataMap& row : rows) fields.push_back(&row);
    const RunColumnsOf run(rows, batch % 2 == 0);
    EXPECT_EQ(corpus_add_documents(by_map, std::move(docs), fields, 2, kNoFlags), 40u);
    EXPECT_EQ(corpus_add_documents_by_column(by_column, std::move(decoys), run.columns, 2, kNoFlags), 40u);
  }
  expect_same_documents(by_map, by_column);
  // The columns hold the same dictionaries, in the same order, and codes.
  const MetadataColumns& want = by_map.documents.metadata_columns();
  const MetadataColumns& got = by_column.documents.metadata_columns();
  ASSERT_EQ(want.keys().size(), got.keys().size());
  for (const auto& [key, position] : want.keys()) {
    const MetadataColumn* a = want.column(key);
    const MetadataColumn* b = got.column(key);
    ASSERT_NE(b, nullptr) << key;
    ASSERT_EQ(a->dictionary_size(), b->dictionary_size()) << key;
    for (uint32_t code = 1; code <= a->dictionary_size(); ++code) {
      EXPECT_EQ(a->text(code), b->text(code)) << key;
      EXPECT_EQ(a->number(code), b->number(code)) << key;
    }
    by_map.documents.visit_slots([&](uint64_t id, size_t slot) {
      EXPECT_EQ(a->code_at(slot), b->code_at(*by_column.documents.slot(id))) << key << " id " << id;
    });
  }
}

TEST(CorpusOperationsAddTest, PartitionIsIdModuloCount) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), plain_docs(7), 4, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  const std::vector<uint32_t> expected = {0, 1, 2, 3, 0, 1, 2};
  for (uint64_t id = 0; id < 7; ++id) EXPECT_EQ(corpus_partition_of(corpus, id), expected[id]) << id;
}

TEST(CorpusOperationsAddTest, FirstEmbeddingSetsVectorDimOnce) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), {doc("no vector")}, 1, kNoFlags);
  EXPECT_EQ(corpus_vector_dim(runtime.find("t")), std::nullopt);
  EXPECT_FALSE(corpus_has_vectors(corpus_of(runtime, "t")));
  corpus_add_documents(runtime.get("t"), {doc("x", std::vector<float>{1, 2, 3}), doc("y", std::vector<float>{1, 2})}, 1,
                       kNoFlags);
  EXPECT_EQ(corpus_vector_dim(runtime.find("t")), 3u);
  corpus_upsert_document(runtime.get("t"), 9, doc("z", std::vector<float>{1, 2, 3, 4, 5}), 1);
  EXPECT_EQ(corpus_vector_dim(runtime.find("t")), 3u);
  EXPECT_TRUE(corpus_has_vectors(corpus_of(runtime, "t")));
  EXPECT_EQ(corpus_vector_dim(runtime.find("unknown")), std::nullopt);

  // An upsert is enough to set it on a new table, and an empty embedding counts.
  corpus_upsert_document(runtime.get("u"), 0, doc("e", std::vector<float>{}), 1);
  EXPECT_EQ(corpus_vector_dim(runtime.find("u")), 0u);
}

TEST(CorpusOperationsAddTest, MainGraphsAreBuiltAtThirtyTwoDocumentsThenExtended) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), embedded_docs(31, 1), 1, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_FALSE(corpus.hnsw_graph.has_value());
  EXPECT_FALSE(corpus_diskann_graph(corpus).has_value());

  corpus_add_documents(runtime.get("t"), embedded_docs(1, 2), 1, kNoFlags);
  ASSERT_TRUE(corpus.hnsw_graph.has_value());
  ASSERT_TRUE(corpus_diskann_graph(corpus).has_value());
  EXPECT_EQ(corpus.hnsw_graph->size(), 32u);
  EXPECT_EQ(corpus.hnsw_graph, expected_graph(corpus));
  EXPECT_EQ(corpus_diskann_graph(corpus), corpus.hnsw_graph);

  // Later adds extend the graphs by their embedded documents (a document
  // without embedding joins no graph) instead of rebuilding them.
  const vector::NeighbourGraph before = *corpus.hnsw_graph;
  std::vector<DocumentInput> more = embedded_docs(30, 3);
  more.insert(more.begin() + 10, doc("plain"));
  corpus_add_documents(runtime.get("t"), std::move(more), 1, kNoFlags);
  const vector::NeighbourGraph want = extended(before, embedded(corpus, 32));
  EXPECT_EQ(corpus.hnsw_graph->size(), 62u);
  EXPECT_EQ(*corpus.hnsw_graph, want);
  EXPECT_EQ(*corpus_diskann_graph(corpus), want);

  // Whatever replaces the main graph leaves the diskann graph as it was, and
  // from then on each is extended on its own.
  corpus_rebuild_main_graph(runtime.get("t"));
  const vector::NeighbourGraph rebuilt = *expected_graph(corpus);
  EXPECT_EQ(*corpus.hnsw_graph, rebuilt);
  EXPECT_EQ(*corpus_diskann_graph(corpus), want);
  corpus_add_documents(runtime.get("t"), embedded_docs(4, 6), 1, kNoFlags);
  EXPECT_EQ(*corpus.hnsw_graph, extended(rebuilt, embedded(corpus, 63)));
  EXPECT_EQ(*corpus_diskann_graph(corpus), extended(want, embedded(corpus, 63)));
  const vector::NeighbourGraph marker = small_graph(40, 7000);
  corpus_install_main_graph(runtime.get("t"), marker);
  EXPECT_EQ(*corpus_diskann_graph(corpus), extended(want, embedded(corpus, 63)));
}

TEST(CorpusOperationsAddTest, LoadedGraphsAreExtendedEachOnItsOwn) {
  // Graphs installed from files (here: main and "diskann" built over
  // different orders of the same documents) each take the new documents.
  CorpusMap runtime;
  IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  corpus_add_documents(runtime.get("t"), embedded_docs(40, 4), 1, defer);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  Embedded all = embedded(corpus);
  const vector::NeighbourGraph main = *vector::build_graph(all.ids, all.vectors);
  std::reverse(all.ids.begin(), all.ids.end());
  std::reverse(all.vectors.begin(), all.vectors.end());
  const vector::NeighbourGraph other = *vector::build_graph(all.ids, all.vectors);
  corpus_install_main_graph(runtime.get("t"), main);
  corpus_install_diskann_graph(runtime.get("t"), other);

  corpus_add_documents(runtime.get("t"), embedded_docs(5, 5), 1, kNoFlags);
  EXPECT_EQ(*corpus.hnsw_graph, extended(main, embedded(corpus, 40)));
  EXPECT_EQ(*corpus_diskann_graph(corpus), extended(other, embedded(corpus, 40)));

  // An embedding of another length cannot join: the slots empty, as a build
  // over documents of unequal lengths gives no graph.
  corpus_add_documents(runtime.get("t"), {doc("odd", std::vector<float>{1, 2, 3})}, 1, kNoFlags);
  EXPECT_FALSE(corpus.hnsw_graph.has_value());
  EXPECT_FALSE(corpus_diskann_graph(corpus).has_value());
}

TEST(CorpusOperationsAddTest, DocumentsWithoutEmbeddingCountTowardsTheThreshold) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), plain_docs(31), 1, kNoFlags);
  corpus_add_documents(runtime.get("t"), {doc("v", std::vector<float>{1, 0})}, 1, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  // 32 documents, one embedded: the rebuild has no node-count threshold.
  ASSERT_TRUE(corpus.hnsw_graph.has_value());
  EXPECT_EQ(corpus.hnsw_graph->ids, (std::vector<uint64_t>{31}));
  ASSERT_TRUE(corpus_diskann_graph(corpus).has_value());
}

TEST(CorpusOperationsAddTest, GraphsBelowThresholdStayAsTheyWere) {
  CorpusMap runtime;
  const vector::NeighbourGraph installed = small_graph(40);
  corpus_install_main_graph(runtime.get("t"), installed);
  corpus_install_diskann_graph(runtime.get("t"), installed);
  corpus_add_documents(runtime.get("t"), embedded_docs(5, 3, 2), 1, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.hnsw_graph, installed);
  EXPECT_EQ(corpus_diskann_graph(corpus), installed);
}

TEST(CorpusOperationsAddTest, DeferFlagSkipsEveryGraphRebuild) {
  CorpusMap runtime;
  IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  corpus_add_documents(runtime.get("t"), embedded_docs(40, 4), 1, defer);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.documents.size(), 40u);
  EXPECT_FALSE(corpus.hnsw_graph.has_value());
  EXPECT_FALSE(corpus_diskann_graph(corpus).has_value());
  EXPECT_TRUE(corpus.partition_graphs.empty());
  // The other indexes are still updated.
  EXPECT_EQ(corpus.bm25.doc_count, 40u);
  EXPECT_EQ(corpus.doc_graph_edges.size(), 78u);
}

TEST(CorpusOperationsAddTest, SkipFlagsLeaveTheirIndexAlone) {
  struct Case {
    const char* name;
    IngestFlushOptions options;
    uint32_t bm25_docs;
    uint32_t sparse_docs;
    size_t edges;
  };
  IngestFlushOptions skip_bm25, skip_sparse, skip_edges, unread;
  skip_bm25.skip_bm25 = true;
  skip_sparse.skip_learned_sparse = true;
  skip_edges.skip_graph_edges = true;
  unread.defer_table_indexes = unread.skip_compaction = unread.skip_wal_sync = true;
  const Case cases[] = {
      {"none", kNoFlags, 2, 2, 2},
      {"skip_bm25", skip_bm25, 0, 2, 2},
      {"skip_learned_sparse", skip_sparse, 2, 0, 2},
      {"skip_graph_edges", skip_edges, 2, 2, 0},
      {"flags the runtime does not read", unread, 2, 2, 2},
      {"bulk ingest", ingest_flush_options_all(true), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorpusMap runtime;
    corpus_add_documents(runtime.get("t"),
                         {sparse_doc("red apple", {{"red", 1.0f}}), sparse_doc("green", {{"g", 2.0f}})}, 1, c.options);
    const TableCorpus& corpus = corpus_of(runtime, "t");
    EXPECT_EQ(corpus.documents.size(), 2u);
    EXPECT_EQ(corpus.bm25.doc_count, c.bm25_docs);
    EXPECT_EQ(corpus.learned_sparse.doc_count, c.sparse_docs);
    EXPECT_EQ(corpus.doc_graph_edges.size(), c.edges);
  }
}

TEST(CorpusOperationsAddTest, LearnedSparseCountsOnlyDocumentsWithWeights) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), {doc("no weights")}, 1, kNoFlags);
  EXPECT_EQ(corpus_of(runtime, "t").learned_sparse.doc_count, 0u);
  corpus_add_documents(runtime.get("t"), {sparse_doc("empty map", {})}, 1, kNoFlags);
  corpus_add_documents(runtime.get("t"), {sparse_doc("zero weight", {{"z", 0.0f}})}, 1, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.learned_sparse.doc_count, 2u);
  EXPECT_TRUE(corpus.learned_sparse.postings.empty());
  corpus_add_documents(runtime.get("t"), {sparse_doc("weighted", {{"w", 0.5f}})}, 1, kNoFlags);
  EXPECT_EQ(corpus.learned_sparse.doc_count, 3u);
  const uint32_t w = corpus.learned_sparse.term_ids.at("w");
  EXPECT_EQ(corpus.learned_sparse.postings.at(w), (std::vector<sparse::LearnedPosting>{{3, 0.5f}}));
}

TEST(CorpusOperationsAddTest, PartitionGraphsAreExtendedAtAnyDocumentCount) {
  CorpusMap runtime;
  // 15 embedded documents over 2 partitions: partition 0 gets ids 0, 2, ..., 14
  // (8 nodes, kept), partition 1 gets 7 (dropped).
  corpus_add_documents(runtime.get("t"), embedded_docs(15, 5), 2, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  ASSERT_EQ(corpus.partition_graphs.size(), 1u);
  EXPECT_EQ(corpus.partition_graphs.at(0).ids, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_TRUE(corpus_has_partition_graphs(runtime.find("t")));
  EXPECT_FALSE(corpus.hnsw_graph.has_value());

  // Document 15 gives partition 1 its eighth member: a graph over all eight.
  // Partition 0 received nothing and keeps its graph.
  const vector::NeighbourGraph p0 = corpus.partition_graphs.at(0);
  corpus_add_documents(runtime.get("t"), embedded_docs(1, 6), 2, kNoFlags);
  ASSERT_EQ(corpus.partition_graphs.size(), 2u);
  EXPECT_EQ(corpus.partition_graphs.at(1).ids, (std::vector<uint64_t>{1, 3, 5, 7, 9, 11, 13, 15}));
  EXPECT_EQ(corpus.partition_graphs.at(0), p0);

  // Further documents extend each partition's graph by its own members.
  const vector::NeighbourGraph p1 = corpus.partition_graphs.at(1);
  corpus_add_documents(runtime.get("t"), embedded_docs(9, 7), 2, kNoFlags);
  EXPECT_EQ(corpus.partition_graphs.at(0), extended(p0, embedded(corpus, 16, UINT64_MAX, 0)));
  EXPECT_EQ(corpus.partition_graphs.at(1), extended(p1, embedded(corpus, 16, UINT64_MAX, 1)));
  EXPECT_EQ(corpus.partition_graphs.at(0).size(), 13u);

  // The table's partition count becomes 1: the BM25 partitions follow it at
  // once, while the partition graphs keep the count they were built with
  // and take the new document by it (id 25 into partition 1's graph).
  corpus_add_documents(runtime.get("t"), embedded_docs(1, 8), 1, kNoFlags);
  for (const auto& [id, d] : corpus.documents) EXPECT_EQ(corpus_partition_of(corpus, id), 0u) << id;
  EXPECT_EQ(corpus.graph_partitions, 2u);
  ASSERT_EQ(corpus.partition_graphs.size(), 2u);
  EXPECT_EQ(corpus.partition_graphs.at(0).size(), 13u);
  EXPECT_EQ(corpus.partition_graphs.at(1).size(), 13u);
  EXPECT_EQ(corpus.partition_graphs.at(1).ids.back(), 25u);
  // A rebuild for another count replaces them with graphs for that count.
  corpus_rebuild_partition_graphs(runtime.get("t"), 1);
  EXPECT_EQ(corpus.graph_partitions, 1u);
  ASSERT_EQ(corpus.partition_graphs.size(), 1u);
  EXPECT_EQ(corpus.partition_graphs.at(0).size(), 26u);
}

// Partition graphs read their rows in the main graph's block, through adds
// (the main block grows in place), removals (the main graph moves its rows
// into a block of its own), a main graph rebuilt and one installed: each
// partition graph still equals the graph built over its members and walks
// as that graph does, score bits included.
TEST(CorpusOperationsAddTest, PartitionGraphsReadTheMainGraphsRows) {
  CorpusMap runtime;
  TableCorpus& corpus = runtime.get("t");
  const auto check = [&](const std::string& when) {
    ASSERT_TRUE(corpus.hnsw_graph.has_value()) << when;
    ASSERT_EQ(corpus.partition_graphs.size(), 4u) << when;
    const std::vector<float> query = vector::testing::random_vectors(1, 6, 99).front();
    const std::vector<core::CandidateSet> walked = search_partitions_dense(&corpus, 4, query, 10);
    for (const auto& [p, graph] : corpus.partition_graphs) {
      EXPECT_EQ(graph.shared_rows, corpus.hnsw_graph->rows.share()) << when << " partition " << p;
      EXPECT_EQ(graph.row_numbers.size(), graph.size()) << when;
      EXPECT_TRUE(graph.rows.empty()) << when << ": a row held twice";
      // The same graph in the plain form, as the file holds it.
      ASSERT_OK_AND_ASSIGN(const vector::NeighbourGraph plain,
                           vector::decode_hnsw_graph_blob(
                               vector::write_index_blob(vector::kHnswGraphMagic, graph).value()));
      EXPECT_FALSE(plain.shares_rows());
      EXPECT_EQ(plain, graph) << when;
      const core::CandidateSet want = vector::search_graph(plain, query, 10);
      ASSERT_EQ(walked[p].ids, want.ids) << when;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(walked[p].scores[i]), std::bit_cast<uint32_t>(want.scores[i])) << when;
      }
    }
  };
  corpus_add_documents(corpus, embedded_docs(160, 31, 6), 4, kNoFlags);
  check("built");
  std::map<uint32_t, vector::NeighbourGraph> before(corpus.partition_graphs.begin(), corpus.partition_graphs.end());
  corpus_add_documents(corpus, embedded_docs(50, 32, 6), 4, kNoFlags);
  check("extended");
  for (auto& [p, graph] : before) EXPECT_EQ(corpus.partition_graphs.at(p), extended(graph, embedded(corpus, 160, UINT64_MAX, p)));
  std::unordered_set<uint64_t> gone;
  for (uint64_t id = 0; id < 210; id += 3) gone.insert(id);
  ASSERT_GT(corpus_remove_documents(corpus, gone, nullptr), 0u);
  check("after removal");
  corpus_rebuild_main_graph(corpus);
  check("main graph rebuilt");
  vector::NeighbourGraph installed = *corpus.hnsw_graph;
  corpus_install_main_graph(corpus, std::move(installed));
  check("main graph installed");
  corpus_install_partition_graph(corpus, 2, vector::NeighbourGraph(corpus.partition_graphs.at(2)));
  check("partition graph installed");
}

TEST(CorpusOperationsAddTest, AddsWithoutVectorsRebuildNoGraph) {
  CorpusMap runtime;
  const vector::NeighbourGraph partition_graph = small_graph(8);
  corpus_install_partition_graph(runtime.get("t"), 0, partition_graph);
  corpus_add_documents(runtime.get("t"), plain_docs(40), 1, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.partition_graphs.at(0), partition_graph);
  EXPECT_FALSE(corpus.hnsw_graph.has_value());
}

// Whether every partition graph's node rows are the embeddings of their
// documents, checked row by row.
bool partition_rows_mirror_documents(const TableCorpus& corpus) {
  for (const auto& [p, graph] : corpus.partition_graphs) {
    for (size_t i = 0; i < graph.size(); ++i) {
      const CorpusDocument* d = corpus.documents.find(graph.ids[i]);
      if (d == nullptr || !d->embedding || d->embedding->size() != graph.dim ||
          !std::equal(d->embedding->begin(), d->embedding->end(), graph.row(i).begin())) {
        return false;
      }
    }
  }
  return true;
}

// corpus_partition_rows_current holds through the changes that keep graph
// rows and documents alike (graphs built, extended, nodes removed with their
// documents) and stops holding at each change that can part them (a stored
// document replaced, a graph installed from elsewhere), until a rebuild.
TEST(CorpusOperationsAddTest, PartitionRowsAreCurrentUntilADocumentIsReplaced) {
  EXPECT_FALSE(corpus_partition_rows_current(nullptr));
  CorpusMap runtime;
  TableCorpus& corpus = runtime.get("t");
  EXPECT_TRUE(corpus_partition_rows_current(&corpus));  // no graph at all
  const auto replace = [&](uint64_t id, uint64_t seed) {
    corpus_upsert_document(corpus, id, doc("other", vector::testing::random_vectors(1, 4, seed)[0]), 2);
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    bool current;
  };
  const std::vector<Step> steps = {
      {"graphs built by adds", [&] { corpus_add_documents(corpus, embedded_docs(30, 71), 2, kNoFlags); }, true},
      {"graphs extended", [&] { corpus_add_documents(corpus, embedded_docs(12, 72), 2, kNoFlags); }, true},
      {"documents removed", [&] { corpus_remove_documents(corpus, {3, 4, 20}); }, true},
      {"a graph node's document replaced", [&] { replace(5, 73); }, false},
      {"graphs extended after it", [&] { corpus_add_documents(corpus, embedded_docs(4, 74), 2, kNoFlags); }, false},
      {"partition graphs rebuilt", [&] { corpus_rebuild_partition_graphs(corpus, 2); }, true},
      {"a document replaced by a store",
       [&] {
         corpus_store_document(corpus, 8, doc("stored", vector::testing::random_vectors(1, 4, 75)[0]), 2, kNoFlags);
       },
       false},
      {"partition graphs rebuilt again", [&] { corpus_rebuild_partition_graphs(corpus, 2); }, true},
      {"a graph installed", [&] { corpus_install_partition_graph(corpus, 1, small_graph(8, 900)); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    ASSERT_FALSE(corpus.partition_graphs.empty());
    EXPECT_EQ(corpus_partition_rows_current(&corpus), step.current);
    EXPECT_EQ(partition_rows_mirror_documents(corpus), step.current);
  }
}

// ---- upsert, fetch, export, metadata ---------------------------------------

TEST(CorpusOperationsDocumentsTest, UpsertStoresWithoutTouchingIndexes) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), plain_docs(5), 4, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  const size_t edges = corpus.doc_graph_edges.size();
  corpus_upsert_document(runtime.get("t"), 100, sparse_doc("fresh words", {{"f", 1.0f}}), 4);
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 101u);
  EXPECT_EQ(corpus_partition_of(corpus, 100), 0u);
  EXPECT_EQ(corpus.bm25.doc_count, 5u);
  EXPECT_FALSE(corpus.bm25.postings.contains("fresh"));
  EXPECT_EQ(corpus.learned_sparse.doc_count, 0u);
  EXPECT_EQ(corpus.doc_graph_edges.size(), edges);

  // Replacing keeps next_doc_id and swaps the document.
  corpus_upsert_document(runtime.get("t"), 2, doc("replaced"), 4);
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 101u);
  EXPECT_EQ(stored(corpus, 2).text, "replaced");
  EXPECT_EQ(corpus_document_count(corpus), 6u);

  // The caller's rebuilds pick the upserts up.
  corpus_rebuild_bm25_and_main_graph(runtime.get("t"));
  EXPECT_EQ(corpus_bm25_document_count(corpus), 6u);
  EXPECT_EQ(ids_of(sparse::bm25_search(corpus.bm25, "fresh", 10, 1.2f, 0.75f)), (std::vector<uint64_t>{100}));
  EXPECT_EQ(ids_of(sparse::bm25_search(corpus.bm25, "replaced", 10, 1.2f, 0.75f)), (std::vector<uint64_t>{2}));
  corpus_rebuild_learned_sparse(runtime.get("t"));
  EXPECT_EQ(corpus.learned_sparse.doc_count, 1u);
}

TEST(CorpusOperationsDocumentsTest, FetchFollowsTheGivenIds) {
  CorpusMap runtime;
  corpus_upsert_document(runtime.get("t"), 2, doc("two", std::vector<float>{2.0f}, {{"k", "v2"}}), 1);
  corpus_upsert_document(runtime.get("t"), 5, sparse_doc("five", {{"f", 5.0f}}), 1);
  const std::vector<uint64_t> wanted = {5, 2, 5, 99};
  const std::vector<CorpusDocumentRecord> records = corpus_fetch_documents(runtime.find("t"), wanted);
  EXPECT_EQ(ids_of(records), (std::vector<uint64_t>{5, 2, 5}));
  EXPECT_EQ(records[1].text, "two");
  EXPECT_EQ(records[1].embedding, (std::vector<float>{2.0f}));
  EXPECT_EQ(records[1].metadata, (MetadataMap{{"k", "v2"}}));
  ASSERT_TRUE(records[0].sparse.has_value());
  EXPECT_EQ(*records[0].sparse->find("f"), 5.0f);
  EXPECT_TRUE(corpus_fetch_documents(runtime.find("unknown"), wanted).empty());
}

TEST(CorpusOperationsDocumentsTest, ExportIsAscendingAndIndependent) {
  CorpusMap runtime;
  for (uint64_t id : {4, 0, 5, 2, 1, 3}) corpus_upsert_document(runtime.get("t"), id, doc(std::to_string(id)), 1);
  EXPECT_EQ(ids_of(corpus_export_documents(runtime.find("t"))), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  std::vector<CorpusDocumentRecord> from3 = corpus_export_documents(runtime.find("t"), 3);
  EXPECT_EQ(ids_of(from3), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_TRUE(corpus_export_documents(runtime.find("t"), 6).empty());
  EXPECT_TRUE(corpus_export_documents(runtime.find("unknown")).empty());

  // Records are copies: later changes to the corpus do not reach them.
  corpus_upsert_document(runtime.get("t"), 3, doc("changed"), 1);
  EXPECT_EQ(from3[0].text, "3");
}

TEST(CorpusOperationsDocumentsTest, MetadataLookups) {
  CorpusMap runtime;
  corpus_add_documents(
      runtime.get("t"),
      {doc("a", std::nullopt, {{"color", "red"}}), doc("b", std::nullopt, {{"color", "Red"}, {"size", ""}})}, 1,
      kNoFlags);
  EXPECT_EQ(corpus_metadata_value(runtime.find("t"), 1, "color"), "Red");
  EXPECT_EQ(corpus_metadata_value(runtime.find("t"), 1, "size"), "");
  EXPECT_EQ(corpus_metadata_value(runtime.find("t"), 1, "shape"), std::nullopt);
  EXPECT_EQ(corpus_metadata_value(runtime.find("t"), 7, "color"), std::nullopt);
  EXPECT_EQ(corpus_metadata_value(runtime.find("unknown"), 0, "color"), std::nullopt);

  EXPECT_TRUE(corpus_has_metadata_value(runtime.find("t"), "color", "red"));
  EXPECT_TRUE(corpus_has_metadata_value(runtime.find("t"), "size", ""));
  EXPECT_FALSE(corpus_has_metadata_value(runtime.find("t"), "color", "RED"));
  EXPECT_FALSE(corpus_has_metadata_value(runtime.find("t"), "colour", "red"));
  EXPECT_FALSE(corpus_has_metadata_value(runtime.find("unknown"), "color", "red"));

  std::vector<uint64_t> visited;
  corpus_visit_metadata(corpus_of(runtime, "t"), [&](uint64_t id, const MetadataMap& metadata) {
    visited.push_back(id);
    EXPECT_TRUE(metadata.contains("color"));
  });
  EXPECT_EQ(visited, (std::vector<uint64_t>{0, 1}));
}

// ---- registry, rebuilds, installs, clones ----------------------------------

// Which operations create a table's corpus is the database's rule (its
// table objects, tests/db); here: no corpus reads as an empty one.
TEST(CorpusOperationsRegistryTest, NoCorpusGivesTheEmptyAnswers) {
  EXPECT_EQ(corpus_next_doc_id(nullptr), 0u);
  EXPECT_FALSE(corpus_has_partition_graphs(nullptr));
  EXPECT_FALSE(corpus_clone_bm25(nullptr).has_value());
  EXPECT_FALSE(corpus_clone_main_graph(nullptr).has_value());
  EXPECT_FALSE(corpus_clone_diskann_graph(nullptr).has_value());
  EXPECT_TRUE(corpus_clone_partition_graphs(nullptr).empty());
  EXPECT_FALSE(corpus_clone_learned_sparse(nullptr).has_value());

  CorpusMap runtime;
  corpus_rebuild_bm25_and_main_graph(runtime.get("a"));
  EXPECT_EQ(corpus_document_count(corpus_of(runtime, "a")), 0u);
  // An empty corpus still clones its (empty) BM25 index.
  ASSERT_TRUE(corpus_clone_bm25(runtime.find("a")).has_value());
  EXPECT_EQ(corpus_clone_bm25(runtime.find("a"))->doc_count, 0u);
}

TEST(CorpusOperationsRegistryTest, GraphInstallAndCloneThresholds) {
  CorpusMap runtime;
  const vector::NeighbourGraph g32 = small_graph(32);
  corpus_install_main_graph(runtime.get("t"), g32);
  corpus_install_main_graph(runtime.get("t"), small_graph(31));
  corpus_install_diskann_graph(runtime.get("t"), small_graph(31));
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.hnsw_graph, g32);
  EXPECT_FALSE(corpus_diskann_graph(corpus).has_value());
  EXPECT_EQ(corpus_clone_main_graph(runtime.find("t")), g32);
  EXPECT_FALSE(corpus_clone_diskann_graph(runtime.find("t")).has_value());

  // A rebuild over 31 embedded documents fills the slot, but the clone
  // refuses graphs under 32 nodes.
  CorpusMap small;
  IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  corpus_add_documents(small.get("t"), embedded_docs(31, 7), 1, defer);
  corpus_rebuild_main_graph(small.get("t"));
  corpus_rebuild_diskann_graph(small.get("t"));
  ASSERT_TRUE(corpus_of(small, "t").hnsw_graph.has_value());
  EXPECT_EQ(corpus_of(small, "t").hnsw_graph->size(), 31u);
  EXPECT_FALSE(corpus_clone_main_graph(small.find("t")).has_value());
  EXPECT_FALSE(corpus_clone_diskann_graph(small.find("t")).has_value());

  // A rebuild with embeddings of unequal lengths empties the slot.
  corpus_upsert_document(small.get("t"), 50, doc("odd", std::vector<float>{1.0f}), 1);
  corpus_rebuild_main_graph(small.get("t"));
  EXPECT_FALSE(corpus_of(small, "t").hnsw_graph.has_value());
}

TEST(CorpusOperationsRegistryTest, PartitionGraphInstallThreshold) {
  CorpusMap runtime;
  corpus_install_partition_graph(runtime.get("t"), 3, small_graph(7));
  EXPECT_FALSE(corpus_has_partition_graphs(runtime.find("t")));
  const vector::NeighbourGraph first = small_graph(8, 0);
  const vector::NeighbourGraph second = small_graph(9, 500);
  corpus_install_partition_graph(runtime.get("t"), 3, first);
  corpus_install_partition_graph(runtime.get("t"), 1, second);
  corpus_install_partition_graph(runtime.get("t"), 1, small_graph(7));  // discarded, 1 keeps `second`
  const PartitionGraphMap expected = {{1, second}, {3, first}};
  EXPECT_EQ(corpus_clone_partition_graphs(runtime.find("t")), expected);
  corpus_install_partition_graph(runtime.get("t"), 3, second);  // replaces
  EXPECT_EQ(corpus_of(runtime, "t").partition_graphs.at(3), second);
}

TEST(CorpusOperationsRegistryTest, RebuildPartitionGraphsUsesTheStoredPartitions) {
  CorpusMap runtime;
  IngestFlushOptions defer;
  defer.defer_vector_indexes = true;
  corpus_add_documents(runtime.get("t"), embedded_docs(24, 8), 3, defer);
  corpus_rebuild_partition_graphs(runtime.get("t"), 3);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  ASSERT_EQ(corpus.partition_graphs.size(), 3u);
  EXPECT_EQ(corpus.partition_graphs.at(2).ids, (std::vector<uint64_t>{2, 5, 8, 11, 14, 17, 20, 23}));
  // A rebuild for another count: the graphs follow id modulo 2.
  corpus_rebuild_partition_graphs(runtime.get("t"), 2);
  EXPECT_EQ(corpus.partition_graphs.size(), 2u);
  EXPECT_FALSE(corpus.partition_graphs.contains(2));
  EXPECT_EQ(corpus.partition_graphs.at(1).ids.size(), 12u);
  for (uint64_t id : corpus.partition_graphs.at(1).ids) EXPECT_EQ(id % 2, 1u) << id;
}

// A change of the table's partition count moves every document's BM25
// partition to id modulo the new count, whichever operation brings it; the
// partition graphs keep the count they were built with, and adds extend
// them by it, until a rebuild for another count.
TEST(CorpusOperationsRegistryTest, RepartitionMovesBm25PartitionsAndKeepsThePartitionGraphs) {
  CorpusMap runtime;
  corpus_add_documents(runtime.get("t"), embedded_docs(24, 8), 3, kNoFlags);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  ASSERT_EQ(corpus.partition_graphs.size(), 3u);
  EXPECT_EQ(corpus.graph_partitions, 3u);
  EXPECT_FALSE(corpus_repartition(runtime.get("t"), 3));
  EXPECT_FALSE(corpus_repartition(runtime.get("unknown"), 3));

  const auto expect_partitions = [&](uint32_t count) {
    EXPECT_EQ(corpus.partition_count, count);
    for (const auto& [id, d] : corpus.documents) EXPECT_EQ(corpus_partition_of(corpus, id), id % count) << id;
  };
  // Every embedded document is in the graph of its partition by the graphs'
  // count, exactly once.
  const auto expect_graphs_hold_all = [&](uint32_t graphs) {
    EXPECT_EQ(corpus.graph_partitions, graphs);
    EXPECT_EQ(corpus_dense_partitions(corpus), graphs);
    std::vector<uint64_t> held;
    for (const auto& [p, graph] : corpus.partition_graphs) {
      for (uint64_t id : graph.ids) {
        EXPECT_EQ(id % graphs, p) << id;
        EXPECT_EQ(corpus_graph_partition_of(corpus, id), p) << id;
        held.push_back(id);
      }
    }
    std::sort(held.begin(), held.end());
    std::vector<uint64_t> all;
    for (const auto& [id, d] : corpus.documents) all.push_back(id);
    EXPECT_EQ(held, all);
  };
  corpus_add_documents(runtime.get("t"), embedded_docs(8, 8), 4, kNoFlags);
  expect_partitions(4);
  expect_graphs_hold_all(3);
  EXPECT_TRUE(corpus.hnsw_graph.has_value());
  corpus_add_documents(runtime.get("t"), embedded_docs(4, 8), 4, kNoFlags);
  expect_graphs_hold_all(3);

  corpus_rebuild_partition_graphs(runtime.get("t"), 4);
  ASSERT_EQ(corpus.partition_graphs.size(), 4u);
  expect_graphs_hold_all(4);
  corpus_add_documents(runtime.get("t"), embedded_docs(4, 8), 4, kNoFlags);
  EXPECT_EQ(corpus.partition_graphs.at(3).ids.back(), 39u);

  const PartitionGraphMap before = corpus.partition_graphs;
  EXPECT_TRUE(corpus_repartition(runtime.get("t"), 5));
  expect_partitions(5);
  EXPECT_EQ(corpus.partition_graphs, before);
  corpus_upsert_document(runtime.get("t"), 7, doc("replaced"), 6);
  expect_partitions(6);
  EXPECT_EQ(stored(corpus, 7).text, "replaced");
}

// Partitions follow the count without a visit to the documents: a corpus
// that saw the count change add after add answers every BM25 partition
// search as one loaded at the final count (the state a reopen gives), and
// its partition graphs, which kept their own count, hold every embedded
// document in the graph of its partition and find it there.
TEST(CorpusOperationsRegistryTest, PartitionsOfAChangedCountAnswerAsAFreshLoad) {
  CorpusMap runtime;
  uint32_t count = 4;
  for (uint64_t batch = 0; batch < 6; ++batch, ++count) {
    corpus_add_documents(runtime.get("grown"), embedded_docs(30, 100 + batch), count, kNoFlags);
    if (batch == 2) corpus_rebuild_partition_graphs(runtime.get("grown"), count);
  }
  const uint32_t last = count - 1;
  CorpusMap loaded;
  for (const CorpusDocumentRecord& r : corpus_export_documents(runtime.find("grown"))) {
    DocumentInput d;
    d.text = r.text;
    d.embedding = r.embedding;
    corpus_upsert_document(loaded.get("loaded"), r.id, std::move(d), last);
  }
  corpus_rebuild_bm25_and_main_graph(loaded.get("loaded"));
  const TableCorpus& grown = corpus_of(runtime, "grown");
  const TableCorpus& fresh = corpus_of(loaded, "loaded");
  ASSERT_EQ(grown.partition_count, last);
  for (uint32_t p = 0; p <= last; ++p) {
    EXPECT_EQ(corpus_search_partition_bm25(grown, "doc 3", p, 20), corpus_search_partition_bm25(fresh, "doc 3", p, 20))
        << "partition " << p;
  }
  // The graphs were rebuilt for 6 partitions at the third add and extended
  // since: every document is in its partition's graph, which finds it.
  ASSERT_EQ(grown.graph_partitions, 6u);
  ASSERT_EQ(grown.partition_graphs.size(), 6u);
  size_t held = 0;
  for (const auto& [p, graph] : grown.partition_graphs) {
    held += graph.size();
    for (uint64_t id : graph.ids) ASSERT_EQ(id % 6, p) << id;
  }
  EXPECT_EQ(held, grown.documents.size());
  // Each graph (30 nodes, within the breadth) walks to every one of its
  // documents.
  for (uint64_t id = 0; id < grown.documents.size(); id += 7) {
    const std::vector<float>& e = *grown.documents.find(id)->embedding;
    const core::CandidateSet found =
        corpus_search_partition_dense(grown, e, corpus_graph_partition_of(grown, id), 1000);
    EXPECT_NE(std::find(found.ids.begin(), found.ids.end(), id), found.ids.end()) << id;
  }
}

// Documents taken out of a corpus leave every index that named them: the
// corpus then answers as one fed only the others, and no search names them.
TEST(CorpusOperationsRemoveTest, RemovedDocumentsLeaveEveryIndex) {
  CorpusMap runtime;
  std::vector<DocumentInput> docs = embedded_docs(120, 61);
  for (size_t i = 0; i < docs.size(); i += 10)
    docs[i].sparse = sparse_doc("", {{"s" + std::to_string(i), 1.0f}}).sparse;
  corpus_add_documents(runtime.get("t"), std::move(docs), 4, kNoFlags);
  corpus_rebuild_partition_graphs(runtime.get("t"), 4);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  ASSERT_TRUE(corpus.hnsw_graph.has_value());
  ASSERT_EQ(corpus.partition_graphs.size(), 4u);
  corpus_install_turboquant_segments(runtime.get("t"), {});
  const uint64_t next = corpus.next_doc_id;

  // Partition 1 loses all but 5 of its 30 documents: its graph goes.
  std::unordered_set<uint64_t> gone = {0, 10, 20, 64, 999};
  for (uint64_t id = 1; id < 120; id += 4) {
    if (id > 20) gone.insert(id);
  }
  size_t embedded = 0;
  const size_t removed = corpus_remove_documents(runtime.get("t"), gone, &embedded);
  const size_t held = gone.size() - 1;  // 999 was never stored
  EXPECT_EQ(removed, held);
  EXPECT_EQ(embedded, held);
  EXPECT_EQ(corpus_remove_documents(runtime.get("unknown"), gone), 0u);
  EXPECT_EQ(corpus.documents.size(), 120u - held);
  EXPECT_EQ(corpus.next_doc_id, next);
  EXPECT_FALSE(corpus.partition_graphs.contains(1));
  EXPECT_EQ(corpus.partition_graphs.size(), 3u);

  // BM25 and learned sparse: as indexes of the documents that stay.
  CorpusMap reference;
  for (const CorpusDocumentRecord& r : corpus_export_documents(runtime.find("t"))) {
    DocumentInput d;
    d.text = r.text;
    d.sparse = r.sparse;
    corpus_upsert_document(reference.get("t"), r.id, std::move(d), 4);
  }
  corpus_rebuild_bm25_and_main_graph(reference.get("t"));
  corpus_rebuild_learned_sparse(reference.get("t"));
  const TableCorpus& fresh = corpus_of(reference, "t");
  EXPECT_EQ(corpus.bm25.postings, fresh.bm25.postings);
  EXPECT_EQ(corpus.bm25.doc_lengths, fresh.bm25.doc_lengths);
  EXPECT_EQ(corpus.bm25.doc_count, fresh.bm25.doc_count);
  EXPECT_EQ(corpus.learned_sparse.doc_count, fresh.learned_sparse.doc_count);
  for (uint64_t id : gone) {
    for (const auto& [term, list] : corpus.learned_sparse.postings) {
      for (const sparse::LearnedPosting& p : list) EXPECT_NE(p.doc_id, id);
    }
    for (uint64_t n : corpus.doc_graph_edges.neighbours(id)) ADD_FAILURE() << id << " still linked to " << n;
  }
  EXPECT_FALSE(corpus.doc_graph_edges.neighbours(30).empty());

  // Dense: no route names a removed document, and each still answers.
  for (const auto& [id, d] : corpus.documents) {
    const uint32_t partition = corpus_partition_of(corpus, id);
    const core::CandidateSet main = search_table_dense(runtime.find("t"), *d.embedding, 10);
    const core::CandidateSet diskann = search_table_diskann(runtime.find("t"), *d.embedding, 10);
    const core::CandidateSet part = search_partition_dense(runtime.find("t"), partition, *d.embedding, 10);
    size_t members = 0;
    for (const auto& [other, unused] : corpus.documents) members += corpus_partition_of(corpus, other) == partition;
    for (const core::CandidateSet* found : {&main, &diskann, &part}) {
      EXPECT_EQ(found->size(), found == &part ? std::min<size_t>(10, members) : 10u);
      for (uint64_t hit : found->ids) EXPECT_FALSE(gone.contains(hit)) << hit;
    }
    for (uint64_t hit : part.ids) EXPECT_EQ(corpus_partition_of(corpus, hit), partition) << hit;
  }
  for (uint64_t id : gone) {
    if (id == 999) continue;
    const auto v = vector::testing::random_vectors(120, 4, 61)[id];
    for (uint64_t hit : search_table_dense(runtime.find("t"), v, 20).ids) EXPECT_FALSE(gone.contains(hit)) << hit;
  }
}

TEST(CorpusOperationsRegistryTest, NextIdIsOnlyEverRaised) {
  CorpusMap runtime;
  corpus_raise_next_doc_id(runtime.get("t"), 10);
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 10u);
  corpus_add_documents(runtime.get("t"), plain_docs(2), 4, kNoFlags);
  EXPECT_EQ(ids_of(corpus_export_documents(runtime.find("t"))), (std::vector<uint64_t>{10, 11}));
  corpus_raise_next_doc_id(runtime.get("t"), 3);
  EXPECT_EQ(corpus_next_doc_id(runtime.find("t")), 12u);
}

TEST(CorpusOperationsRegistryTest, TurboQuantSegmentsWithoutIdsAreDropped) {
  CorpusMap runtime;
  const auto items_a = vector::testing::as_items(vector::testing::random_vectors(3, 4, 1));
  const auto items_c = vector::testing::as_items(vector::testing::random_vectors(2, 4, 2));
  ASSERT_OK_AND_ASSIGN(vector::TurboQuantSnapshot a,
                       vector::turboquant_encode(items_a, vector::TurboQuantMode::Mse, 4, 1, 3));
  ASSERT_OK_AND_ASSIGN(vector::TurboQuantSnapshot c,
                       vector::turboquant_encode(items_c, vector::TurboQuantMode::Mse, 4, 5, 7));
  vector::TurboQuantSnapshot empty = a;
  empty.ids.clear();
  corpus_install_turboquant_segments(runtime.get("t"), {a, empty, c});
  EXPECT_EQ(corpus_of(runtime, "t").turboquant_segments, (std::vector<vector::TurboQuantSnapshot>{a, c}));
  corpus_install_turboquant_segments(runtime.get("t"), {c});
  EXPECT_EQ(corpus_of(runtime, "t").turboquant_segments, (std::vector<vector::TurboQuantSnapshot>{c}));
  corpus_append_turboquant_segment(runtime.get("t"), empty);
  corpus_append_turboquant_segment(runtime.get("t"), a);
  EXPECT_EQ(corpus_of(runtime, "t").turboquant_segments, (std::vector<vector::TurboQuantSnapshot>{c, a}));
}

TEST(CorpusOperationsRegistryTest, Bm25InstallAndClone) {
  sparse::Bm25Index source;
  sparse::bm25_add_document(source, 10, "red apple red");
  sparse::bm25_add_document(source, 11, "green apple");
  CorpusMap runtime;
  corpus_install_bm25(runtime.get("t"), sparse::snapshot_bm25_index(source));
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.bm25.doc_count, 2u);
  EXPECT_EQ(corpus.bm25.total_tokens, 5u);
  EXPECT_EQ(corpus.bm25.avg_doc_len, 2.5f);
  EXPECT_EQ(sparse::bm25_search(corpus.bm25, "apple red", 5, 1.2f, 0.75f),
            sparse::bm25_search(source, "apple red", 5, 1.2f, 0.75f));
  // Later adds extend the installed index with the right token total.
  corpus_add_documents(runtime.get("t"), {doc("unused")}, 1, kNoFlags);  // id 0, one token
  EXPECT_EQ(corpus.bm25.total_tokens, 6u);
  EXPECT_EQ(corpus.bm25.avg_doc_len, 2.0f);

  const std::optional<sparse::Bm25Snapshot> clone = corpus_clone_bm25(runtime.find("t"));
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(*clone, sparse::snapshot_bm25_index(corpus.bm25));
}

TEST(CorpusOperationsRegistryTest, LearnedSparseInstallFinishesAndCloneNeedsDocuments) {
  CorpusMap runtime;
  EXPECT_FALSE(corpus_clone_learned_sparse(runtime.find("t")).has_value());
  corpus_add_documents(runtime.get("t"), {doc("no weights")}, 1, kNoFlags);
  EXPECT_FALSE(corpus_clone_learned_sparse(runtime.find("t")).has_value());

  // Postings added out of document order come back sorted after the install.
  sparse::LearnedSparseIndex index = sparse::new_learned_sparse_index();
  sparse::SparseDocWeights w;
  w.set("x", 1.0f);
  sparse::learned_sparse_add_document(index, 9, w);
  sparse::learned_sparse_add_document(index, 4, w);
  corpus_install_learned_sparse(runtime.get("t"), index);
  const TableCorpus& corpus = corpus_of(runtime, "t");
  const uint32_t x = corpus.learned_sparse.term_ids.at("x");
  EXPECT_EQ(corpus.learned_sparse.postings.at(x), (std::vector<sparse::LearnedPosting>{{4, 1.0f}, {9, 1.0f}}));
  const std::optional<sparse::LearnedSparseIndex> clone = corpus_clone_learned_sparse(runtime.find("t"));
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(*clone, corpus.learned_sparse);
}

TEST(CorpusOperationsRegistryTest, RebuildLearnedSparseTakesAscendingIds) {
  CorpusMap runtime;
  corpus_upsert_document(runtime.get("t"), 7, sparse_doc("seven", {{"shared", 0.7f}}), 1);
  corpus_upsert_document(runtime.get("t"), 3, sparse_doc("three", {{"shared", 0.3f}, {"own", 1.0f}}), 1);
  corpus_upsert_document(runtime.get("t"), 5, doc("no weights"), 1);
  corpus_rebuild_learned_sparse(runtime.get("t"));
  const sparse::LearnedSparseIndex& index = corpus_of(runtime, "t").learned_sparse;
  EXPECT_EQ(index.doc_count, 2u);
  // Term ids in order of first sight over ascending document ids.
  EXPECT_EQ(index.terms, (std::vector<std::string>{"shared", "own"}));
  EXPECT_EQ(index.postings.at(0), (std::vector<sparse::LearnedPosting>{{3, 0.3f}, {7, 0.7f}}));
}

TEST(CorpusOperationsRegistryTest, RebuildBm25AlsoRebuildsTheMainGraph) {
  CorpusMap runtime;
  corpus_upsert_document(runtime.get("t"), 4, doc("blue sky", std::vector<float>{1, 0}), 1);
  corpus_upsert_document(runtime.get("t"), 1, doc("grey sky", std::vector<float>{0, 1}), 1);
  corpus_rebuild_bm25_and_main_graph(runtime.get("t"));
  const TableCorpus& corpus = corpus_of(runtime, "t");
  EXPECT_EQ(corpus.bm25.doc_count, 2u);
  EXPECT_TRUE(corpus.bm25.postings_sorted);
  EXPECT_EQ(corpus.bm25.postings.at("sky"), (sparse::Bm25PostingList{{1, 1}, {4, 1}}));
  ASSERT_TRUE(corpus.hnsw_graph.has_value());
  EXPECT_EQ(corpus.hnsw_graph->ids, (std::vector<uint64_t>{1, 4}));
  EXPECT_FALSE(corpus_diskann_graph(corpus).has_value());
}

TEST(DocumentGraphTest, NeighboursFollowEdgeOrder) {
  DocumentGraph g;
  g.append_edge(5, 6);
  g.append_edge(6, 5);
  g.append_edge(9, 5);
  g.append_edge(5, 5);
  g.append_edge(5, 6);
  EXPECT_EQ(std::vector<uint64_t>(g.neighbours(5).begin(), g.neighbours(5).end()), (std::vector<uint64_t>{6, 9, 5, 6}));
  EXPECT_EQ(std::vector<uint64_t>(g.neighbours(6).begin(), g.neighbours(6).end()), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(g.neighbours(7).empty());
  EXPECT_EQ(g.size(), 5u);
}

}  // namespace
}  // namespace quivra::runtime
