/*
 * Keeps a table's documents and the structures derived from them in step: the BM25 and
 * learned-sparse indexes, a graph linking each id to the one before it, the main and DiskANN
 * neighbour graphs, and one neighbour graph per partition, where a document's partition is its id
 * modulo the partition count. A store first adds the document to the indexes and only then moves
 * it into the table, because placing it moves its text and sparse vector out of the input. A
 * removal strips the ids from every index and graph before erasing the documents. Graph extension
 * appends the embedded documents that lie past each graph's largest id. A graph that cannot take
 * them is dropped, and a partition graph below kMinPartitionGraphNodes is not kept.
 */
#include "runtime/table_corpus.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace quivra::runtime {
namespace {

// Steps shared by a store and an upsert: next_doc_id, vector_dim, and the
// document itself (replacing an earlier one under the same id).
// The metadata is the document's own, or `fields` when given.
void place_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc, uint32_t partitions,
                    const PlainMetadataMap* fields = nullptr) {
  // The partition count is updated first; whether the change moved any documents is not used here.
  corpus_repartition(corpus, partitions);
  // next_doc_id stays one past the largest id ever placed: with next_doc_id 10, placing id 4
  // leaves it at 10, while placing id 12 makes it 13.
  if (id >= corpus.next_doc_id) corpus.next_doc_id = id + 1;
  // vector_dim is taken from the first embedding only and is never changed afterwards.
  if (doc.embedding.has_value() && !corpus.vector_dim.has_value()) {
    corpus.vector_dim = doc.embedding->size();
  }
  // Only text, embedding and sparse are moved, so doc.metadata remains intact for the call below.
  CorpusDocument stored{std::move(doc.text), std::move(doc.embedding), std::move(doc.sparse)};
  if (fields != nullptr) {
    corpus.documents.insert_or_assign_fields(id, std::move(stored), *fields);
  } else {
    corpus.documents.insert_or_assign(id, std::move(stored), doc.metadata);
  }
}

// The indexes a stored document joins, under the options.
void index_document(TableCorpus& corpus, uint64_t id, const DocumentInput& doc, const IngestFlushOptions& options) {
  // Each index takes the document unless its skip flag is set.
  if (!options.skip_bm25) sparse::bm25_add_document(corpus.bm25, id, doc.text);
  if (!options.skip_learned_sparse && doc.sparse.has_value()) {
    sparse::learned_sparse_add_document(corpus.learned_sparse, id, *doc.sparse);
  }
  // Links id and id - 1 in both directions; the id > 0 test leaves id 0 with no predecessor.
  if (!options.skip_graph_edges && id > 0) {
    corpus.doc_graph_edges.append_edge(id - 1, id);
    corpus.doc_graph_edges.append_edge(id, id - 1);
  }
}

}  // namespace

bool corpus_repartition(TableCorpus& corpus, uint32_t partitions) {
  // A partition count of 0 is treated as 1.
  const uint32_t count = partitions == 0 ? 1u : partitions;
  if (corpus.partition_count == count) return false;
  corpus.partition_count = count;
  // Returns true only when the count changed and documents exist whose partition could have moved.
  return !corpus.documents.empty();
}

void DocumentGraph::link(uint64_t from, uint64_t to) {
  std::vector<uint64_t>& list = adjacency_[from];
  // Only a repeat of the last entry is skipped. For example, append_edge(3, 4) followed by
  // append_edge(4, 3) leaves exactly one entry each way, since both second links repeat a last
  // entry.
  if (list.empty() || list.back() != to) list.push_back(to);
}

void DocumentGraph::append_edge(uint64_t a, uint64_t b) {
  // edges_ keeps every edge, repeats included, because remove_nodes rebuilds the adjacency from
  // it.
  edges_.emplace_back(a, b);
  link(a, b);
  // A self-loop is listed once.
  if (a != b) link(b, a);
}

std::span<const uint64_t> DocumentGraph::neighbours(uint64_t id) const {
  auto it = adjacency_.find(id);
  // An unknown id gives an empty span; a returned span stays valid only until adjacency_ changes.
  if (it == adjacency_.end()) return {};
  return it->second;
}

size_t DocumentGraph::remove_nodes(const std::function<bool(uint64_t id)>& drop) {
  const size_t before = edges_.size();
  std::erase_if(edges_, [&](const Edge& e) { return drop(e.first) || drop(e.second); });
  // When no edge is dropped, the adjacency is left as it was and 0 is returned.
  if (edges_.size() == before) return 0;
  adjacency_.clear();
  for (const Edge& e : edges_) {
    link(e.first, e.second);
    if (e.first != e.second) link(e.second, e.first);
  }
  // The count is of edges removed, not of nodes.
  return before - edges_.size();
}

size_t corpus_remove_documents(TableCorpus& corpus, const std::unordered_set<uint64_t>& ids, size_t* embedded) {
  std::unordered_set<uint64_t> held;
  std::vector<sparse::Bm25Document> texts;
  size_t with_embedding = 0;
  for (uint64_t id : ids) {
    const CorpusDocument* doc = corpus.documents.find(id);
    // Ids with no document are skipped; they are neither counted nor removed.
    if (doc == nullptr) continue;
    held.insert(id);
    texts.push_back(sparse::Bm25Document{id, doc->text});
    if (doc->embedding.has_value()) ++with_embedding;
  }
  if (embedded != nullptr) *embedded = with_embedding;
  // When none of the ids is held, nothing is touched.
  if (held.empty()) return 0;
  const auto drop = [&held](uint64_t id) { return held.count(id) != 0; };

  // The index reads the texts, so this must run before the documents are erased.
  sparse::bm25_remove_documents(corpus.bm25, texts);  // reads the texts: before the documents go
  // An empty learned-sparse index is skipped.
  if (corpus.learned_sparse.doc_count != 0) sparse::learned_sparse_remove_documents(corpus.learned_sparse, held);
  corpus.doc_graph_edges.remove_nodes(drop);
  for (std::optional<vector::NeighbourGraph>* slot : {&corpus.hnsw_graph, &corpus.diskann_graph}) {
    if (slot->has_value()) {
      vector::remove_graph_nodes(**slot, drop);
      // A graph left with no nodes becomes nullopt.
      if ((*slot)->size() == 0) slot->reset();
    }
  }
  const bool rows_current = corpus_partition_rows_current(&corpus);
  for (auto it = corpus.partition_graphs.begin(); it != corpus.partition_graphs.end();) {
    vector::remove_graph_nodes(it->second, drop);
    // A partition graph that shrinks below kMinPartitionGraphNodes is erased; erase returns the
    // next iterator.
    it = it->second.size() < kMinPartitionGraphNodes ? corpus.partition_graphs.erase(it) : std::next(it);
  }
  corpus_share_partition_rows(corpus);
  // The quantised segments are cleared, not updated.
  corpus.turboquant_segments.clear();
  const size_t removed = corpus.documents.erase_if(drop);
  // The graphs lost exactly the nodes whose documents went.
  if (rows_current) corpus_note_partition_rows_current(corpus);
  return removed;
}

void corpus_store_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc,
                           uint32_t partitions, const IngestFlushOptions& options) {
  // Indexing reads doc before place_document moves its text and sparse vector out.
  index_document(corpus, id, doc, options);
  place_document(corpus, id, std::move(doc), partitions);
}

void corpus_store_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc, const PlainMetadataMap& fields,
                           uint32_t partitions, const IngestFlushOptions& options) {
  index_document(corpus, id, doc, options);
  place_document(corpus, id, std::move(doc), partitions, &fields);
}

void corpus_upsert_document(TableCorpus& corpus, uint64_t id, DocumentInput&& doc,
                            uint32_t partitions) {
  // An upsert only places the document; no index or graph is updated.
  place_document(corpus, id, std::move(doc), partitions);
}

// A loaded document gets no sparse vector and joins no index; the table's store_document result is
// returned.
size_t corpus_load_document_text(TableCorpus& corpus, uint64_t id, std::string&& text,
                                 std::optional<std::vector<float>>&& embedding, uint32_t partitions) {
  corpus_repartition(corpus, partitions);
  if (id >= corpus.next_doc_id) corpus.next_doc_id = id + 1;
  if (embedding.has_value() && !corpus.vector_dim.has_value()) corpus.vector_dim = embedding->size();
  return corpus.documents.store_document(id, CorpusDocument{std::move(text), std::move(embedding), std::nullopt});
}

void corpus_load_metadata_rows(TableCorpus& corpus, std::span<const size_t> slots,
                               std::span<const MetadataRunColumn> columns) {
  corpus.documents.set_metadata_rows(slots, columns);
}

void corpus_rebuild_bm25(TableCorpus& corpus) {
  // The index is rebuilt from an empty one over every stored document.
  corpus.bm25 = sparse::Bm25Index{};
  for (const auto& [id, doc] : corpus.documents) sparse::bm25_add_document(corpus.bm25, id, doc.text);
}

std::optional<vector::NeighbourGraph> corpus_build_graph(const TableCorpus& corpus) {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (const auto& [id, doc] : corpus.documents) {
    // Documents without an embedding are left out of the graph.
    if (!doc.embedding.has_value()) continue;
    ids.push_back(id);
    vectors.push_back(*doc.embedding);
  }
  return vector::build_graph(std::move(ids), std::move(vectors));
}

namespace {

// The embedded documents of the graph partitions in `wanted` (every
// partition below `partitions` when null), grouped by partition (ids
// modulo `partitions`), ascending id within each.
using PartitionMembers = std::map<uint32_t, std::vector<std::pair<uint64_t, const std::vector<float>*>>>;

PartitionMembers partition_members(const TableCorpus& corpus, uint32_t partitions,
                                   const std::set<uint32_t>* wanted) {
  PartitionMembers groups;
  for (const auto& [id, doc] : corpus.documents) {
    if (!doc.embedding.has_value()) continue;
    // For example, with 4 partitions, id 10 falls in partition 2.
    const auto partition = static_cast<uint32_t>(id % partitions);
    if (wanted != nullptr && wanted->count(partition) == 0) continue;
    groups[partition].emplace_back(id, &*doc.embedding);
  }
  return groups;
}

// The graphs of `groups` that reach kMinPartitionGraphNodes, into `out`;
// the nodes inserted are added to `inserted`.
void build_partition_graphs(const PartitionMembers& groups, PartitionGraphMap& out, uint64_t& inserted) {
  for (const auto& [p, members] : groups) {
    if (members.size() < kMinPartitionGraphNodes) continue;  // could never be kept
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    ids.reserve(members.size());
    vectors.reserve(members.size());
    for (const auto& [id, embedding] : members) {
      ids.push_back(id);
      vectors.push_back(*embedding);
    }
    std::optional<vector::NeighbourGraph> g = vector::build_graph(std::move(ids), std::move(vectors));
    // A built graph's nodes count as inserted even when the graph is too small to keep.
    if (g.has_value()) inserted += g->size();
    // A kept graph replaces any earlier graph of the same partition.
    if (g.has_value() && g->size() >= kMinPartitionGraphNodes) out.insert_or_assign(p, std::move(*g));
  }
}

uint64_t largest_id(const vector::NeighbourGraph& graph) {
  if (graph.ids.empty()) return 0;
  // When ids ascend, the last id answers at once; otherwise every id is scanned.
  return graph.ids_ascending ? graph.ids.back() : *std::max_element(graph.ids.begin(), graph.ids.end());
}

// The documents from `from` on, ascending id.
DocumentTable::const_iterator documents_from(const TableCorpus& corpus, uint64_t from) {
  return corpus.documents.lower_bound(from);
}

// Extends `graph` by (ids, vectors); false when it cannot take them.
bool extend_with(vector::NeighbourGraph& graph, std::vector<uint64_t> ids, std::vector<std::vector<float>> vectors) {
  // Nothing to add counts as success.
  if (ids.empty()) return true;
  return vector::extend_graph(graph, std::move(ids), std::move(vectors)).is_ok();
}

}  // namespace

void corpus_rebuild_partition_graphs(TableCorpus& corpus, uint32_t partitions) {
  const uint32_t count = partitions == 0 ? 1u : partitions;
  // One pass groups the embedded documents by partition; only partitions
  // that hold an embedded document can get a graph. The old graphs serve
  // until the new ones are all built.
  PartitionGraphMap rebuilt;
  build_partition_graphs(partition_members(corpus, count, nullptr), rebuilt, corpus.graph_nodes_inserted);
  corpus.partition_graphs = std::move(rebuilt);
  corpus.graph_partitions = count;
  // The new graphs are recorded as matching the partition rows before those rows are shared with
  // the main graph.
  corpus_note_partition_rows_current(corpus);
  corpus_share_partition_rows(corpus);
}

void corpus_extend_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph>& slot) {
  // A missing or empty graph is built from every embedded document instead of extended.
  if (!slot.has_value() || slot->size() == 0) {
    slot = corpus_build_graph(corpus);
    if (slot.has_value()) corpus.graph_nodes_inserted += slot->size();
    return;
  }
  const uint64_t last = largest_id(*slot);
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  // When the graph's largest id is UINT64_MAX, no id can follow it, and last + 1 would overflow.
  if (last < UINT64_MAX) {
    for (auto it = documents_from(corpus, last + 1); it != corpus.documents.end(); ++it) {
      const auto [id, doc] = *it;
      if (!doc.embedding.has_value()) continue;
      ids.push_back(id);
      vectors.push_back(*doc.embedding);
    }
  }
  corpus.graph_nodes_inserted += ids.size();
  // The new nodes are counted even when the extension fails and the graph is dropped.
  if (!extend_with(*slot, std::move(ids), std::move(vectors))) slot.reset();
}

void corpus_extend_partition_graphs(TableCorpus& corpus, uint64_t first_new_id) {
  if (corpus.graph_partitions == 0) {
    // The first partition graphs: the table's partition count of this moment
    // becomes theirs, and every embedded document is new to them.
    corpus.graph_partitions = corpus_dense_partitions(corpus);
    first_new_id = 0;
  }
  const uint32_t partitions = corpus.graph_partitions;
  // Graphs of partitions at or above the current count are dropped.
  std::erase_if(corpus.partition_graphs, [&](const auto& entry) { return entry.first >= partitions; });
  std::map<uint32_t, uint64_t> last;  // partition -> largest id of its graph
  uint64_t from = first_new_id;
  for (const auto& [p, graph] : corpus.partition_graphs) {
    const uint64_t l = largest_id(graph);
    last[p] = l;
    // from becomes the smallest id some graph could still lack. For example, graphs ending at ids
    // 40 and 57 with first_new_id 60 give a scan from 41.
    if (l < UINT64_MAX) from = std::min(from, l + 1);
  }
  std::map<uint32_t, std::pair<std::vector<uint64_t>, std::vector<std::vector<float>>>> tails;
  std::set<uint32_t> without_graph;
  for (auto it = documents_from(corpus, from); it != corpus.documents.end(); ++it) {
    const auto [id, doc] = *it;
    if (!doc.embedding.has_value()) continue;
    const auto partition = static_cast<uint32_t>(id % partitions);
    auto l = last.find(partition);
    if (l == last.end()) {
      // A partition without a graph is built only if it has an embedded document at or past
      // first_new_id.
      if (id >= first_new_id) without_graph.insert(partition);
    } else if (id > l->second) {
      auto& [ids, vectors] = tails[partition];
      ids.push_back(id);
      vectors.push_back(*doc.embedding);
    }
  }
  for (auto& [p, tail] : tails) {
    corpus.graph_nodes_inserted += tail.first.size();
    // tails only holds partitions taken from partition_graphs, so at() finds each one.
    if (!extend_with(corpus.partition_graphs.at(p), std::move(tail.first), std::move(tail.second))) {
      corpus.partition_graphs.erase(p);
    }
  }
  if (!without_graph.empty()) {
    // These partitions are built from all their embedded documents, and a graph is kept only if it
    // reaches the minimum size.
    build_partition_graphs(partition_members(corpus, partitions, &without_graph), corpus.partition_graphs,
                           corpus.graph_nodes_inserted);
  }
}

const std::optional<vector::NeighbourGraph>& corpus_diskann_graph(const TableCorpus& corpus) {
  // While following, the main graph doubles as the DiskANN graph.
  return corpus.diskann_follows_main ? corpus.hnsw_graph : corpus.diskann_graph;
}

void corpus_set_main_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph> graph) {
  if (corpus.diskann_follows_main) {
    // Before the main graph is replaced, the DiskANN slot takes the old one, so DiskANN keeps the
    // graph it was using.
    corpus.diskann_graph = std::move(corpus.hnsw_graph);
    corpus.diskann_follows_main = false;
  }
  corpus.hnsw_graph = std::move(graph);
  corpus_share_partition_rows(corpus);
}

void corpus_share_partition_rows(TableCorpus& corpus) {
  // With no main graph there is nothing to share rows with.
  if (!corpus.hnsw_graph.has_value()) return;
  for (auto& [partition, graph] : corpus.partition_graphs) vector::share_graph_rows(graph, *corpus.hnsw_graph);
}

void corpus_set_diskann_graph(TableCorpus& corpus, std::optional<vector::NeighbourGraph> graph) {
  // An explicitly set DiskANN graph ends the following of the main graph.
  corpus.diskann_follows_main = false;
  corpus.diskann_graph = std::move(graph);
}

void corpus_rebuild_learned_sparse(TableCorpus& corpus) {
  // The index is built in a local object and replaces the old one only once complete.
  sparse::LearnedSparseIndex index = sparse::new_learned_sparse_index();
  for (const auto& [id, doc] : corpus.documents) {
    if (doc.sparse.has_value()) sparse::learned_sparse_add_document(index, id, *doc.sparse);
  }
  corpus.learned_sparse = std::move(index);
}

void corpus_install_bm25(TableCorpus& corpus, sparse::Bm25Snapshot&& snapshot) {
  corpus.bm25 = sparse::thaw_bm25_snapshot(std::move(snapshot));
}

void corpus_install_bm25(TableCorpus& corpus, sparse::Bm25Index&& index) { corpus.bm25 = std::move(index); }

bool corpus_has_vectors(const TableCorpus& corpus) {
  // Every document enters through place_document, which sets vector_dim at
  // the first embedding: the flag answers without walking the documents
  // (this runs on every add).
  return corpus.vector_dim.has_value();
}

bool corpus_partitions_searchable(const TableCorpus* corpus) {
  // A null corpus is not searchable.
  return corpus != nullptr && corpus_has_vectors(*corpus) && !corpus->partition_graphs.empty();
}

size_t corpus_document_count(const TableCorpus& corpus) { return corpus.documents.size(); }

uint32_t corpus_bm25_document_count(const TableCorpus& corpus) { return corpus.bm25.doc_count; }

void corpus_visit_metadata(const TableCorpus& corpus,
                           const std::function<void(uint64_t id, const MetadataMap& metadata)>& visit) {
  const MetadataColumns& columns = corpus.documents.metadata_columns();
  // The same map is refilled for each document, so visit must copy anything it keeps.
  MetadataMap row;
  corpus.documents.visit_slots([&](uint64_t id, size_t slot) {
    row = columns.row(slot);
    visit(id, row);
  });
}

CorpusDocumentRecord corpus_document_record(const DocumentTable& documents, uint64_t id, const CorpusDocument& doc) {
  // The metadata is looked up by id in the given table rather than taken from doc.
  return CorpusDocumentRecord{id, doc.text, doc.embedding, documents.metadata(id), doc.sparse};
}

}  // namespace quivra::runtime
