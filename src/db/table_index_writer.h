// The table-level index files of a merged table, written from its corpus in
// memory: "bm25.bin" (BM25 postings), "sparse.bin" (learned sparse),
// "vectors.bin" (every embedding), "hnsw.bin" and "diskann.bin" (neighbour
// graphs) and one "shard_NN.hnsw.bin" per partition graph. Each file is
// replaced whole through its temporary sibling; the set as a whole is not
// atomic, which loading tolerates (it checks every file against the
// documents it loaded and extends or rebuilds what lags).
//
// Two ways to write:
//  - write_table_indexes rewrites everything from memory (CREATE INDEX,
//    compaction, index builds), rebuilding the partition and "diskann"
//    graphs first;
//  - update_table_indexes_after_add, after a normal add, keeps the cost of
//    the add proportional to the add: a file that copies the whole table is
//    rewritten only when what it lacks exceeds half of what it holds
//    (TableFileCoverage), "sparse.bin" (the only copy of the learned-sparse
//    weights) whenever the add brought weights, and the partition graphs
//    follow a change of the partition count (see the function).
// Neither writes anything for a table whose corpus holds only part of it (a
// segment-only table, or one not loaded into this object).
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// database object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/table_corpus.h"
#include "sparse/learned_sparse.h"
#include "vector/neighbour_graph.h"

namespace quivra::db {

class EngineDatabase;

// Rewrites every table-level file from the table's corpus, in this order:
// "bm25.bin"; "sparse.bin" (the learned-sparse index, rebuilt from the
// documents' weights when empty; nothing without weights); "vectors.bin"
// (nothing when embeddings differ in length or there are none); then, when
// the corpus has vectors, the partition graphs rebuilt for `partitions` and
// their files (shard files of other partitions removed), "hnsw.bin", and the
// "diskann" graph rebuilt and saved. The first failure ends the call; files
// written before it stay. Records what each file now holds.
core::Status write_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions);

// What one normal add brought, for update_table_indexes_after_add.
struct AddedDocuments {
  uint64_t count = 0;           // documents added
  uint64_t embedded = 0;        // of which with an embedding
  bool learned_sparse = false;  // some document brought learned-sparse weights
  // The QBM3 image of the added documents, which is the table's BM25 when
  // they are all of the table (then "bm25.bin" takes it as it is).
  const std::string* bm25_image = nullptr;
  // A synced temporary sibling of "bm25.bin" holding exactly *bm25_image,
  // when the add staged one (bm25_file_takes_added_image): renamed into
  // place instead of writing the image again.
  const std::string* staged_bm25 = nullptr;
  // The automatic compaction runs after this call (and calls it again when
  // it merges): partition graphs due for a rebuild wait for that call when
  // the compaction policy is about to merge, since the merge changes the
  // partition count they would be built for.
  bool compaction_follows = false;
};

// After a normal add whose segment was flushed: repartitions the corpus
// when the table's partition count changed (the count only: no document is
// visited, partitions are computed from it where they are used); rebuilds
// the partition graphs
// after such a change once the embedded documents doubled since they were
// last rebuilt (until then they stay dropped and partitions are searched
// exactly; see AddedDocuments::compaction_follows); then rewrites each
// table-level file whose share rule says so (see the file comment). Shard
// files of a partitioning the corpus no longer has are removed.
core::Status update_table_indexes_after_add(EngineDatabase& db, std::string_view table,
                                            const AddedDocuments& added);

// True when update_table_indexes_after_add, after an add of `count`
// documents to the table as it is now, would write "bm25.bin" from their
// image: the table's files are written from memory, its BM25 index holds
// nothing and the file is due for a rewrite.
bool bm25_file_takes_added_image(EngineDatabase& db, std::string_view table, uint64_t count);

// "sparse.bin", creating the table's "indexes" directory first.
core::Status write_table_learned_sparse_file(const Table& table, const sparse::LearnedSparseIndex& index);

// One shard file per graph of the map; every other partition graph file of
// the table's "indexes" directory is removed, so the files on disk are
// exactly the graphs in memory.
core::Status write_partition_graph_files(const Table& table, const runtime::PartitionGraphMap& graphs);

// Removes every partition graph file of the table.
core::Status remove_partition_graph_files(const Table& table);

core::Status save_table_diskann_graph(const Table& table, const vector::NeighbourGraph& graph);

}  // namespace quivra::db
