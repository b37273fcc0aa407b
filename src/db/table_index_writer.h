// The table-level index files of a merged table, written from its corpus in
// memory: "bm25.bin" (BM25 postings), "sparse.bin" (learned sparse) and the
// dense snapshot files "vectors.bin" (every embedding), "hnsw.bin" and
// "diskann.bin" (neighbour graphs) and one "shard_NN.hnsw.bin" per partition
// graph, beside "partition_graphs.json", which names the partition count the
// shard files were written for (the partition graphs keep the count they
// were built with, whatever the table's partition count becomes).
//
// A dense snapshot file is a base in its snapshot format and, beside it, a
// log (vector/graph_log.h; the base's name with ".bin" replaced by
// ".log.bin"). What changed in memory since the files were last written is
// appended to the log as its difference: the new nodes with their rows and
// lists, the earlier lists that changed and the entry. The difference is
// found from what changed (the lists a graph's record noted, the documents
// added since), so an add costs, and writes, in proportion to what it
// added; only a graph or table that changed otherwise (replaced, read
// again) is compared whole. After every add the files hold the table: a
// reopen loads them and builds nothing. The base is rewritten whole (and
// its log removed) when the log would grow past half of the base, so the
// bytes written stay linear in the table size and a load reads at most half
// as much again as the bases hold, and when nodes or rows left memory (the
// documents a compaction purged): a removal renumbers every node, so a log
// record of it would cost every later load a pass over the whole graph,
// and those passes would add up session after session, while the writer
// that removed them has just made that pass once. Each base is
// replaced through its temporary sibling; the set as a whole is not atomic,
// which loading tolerates (it checks every file against the documents it
// loaded, and takes out, extends or rebuilds what does not fit).
//
// Two ways to write:
//  - write_table_indexes rewrites everything from memory (CREATE INDEX,
//    index builds), rebuilding the partition graphs for a given count and
//    the "diskann" graph first;
//  - update_table_indexes_after_add, after a normal add and after a
//    compaction: "bm25.bin" when it lags by more than half of what it holds
//    (TableFileCoverage), "sparse.bin" (the only copy of the learned-sparse
//    weights) whenever the add brought weights, and every dense snapshot
//    file brought up to memory through its log. No graph is built or
//    rebuilt there.
// Neither writes anything for a table whose corpus holds only part of it (a
// segment-only table, or one not loaded into this object).
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// database object (the list hashes are computed on the ingest pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/table_corpus.h"
#include "sparse/learned_sparse.h"
#include "vector/neighbour_graph.h"
#include "vector/vector_matrix.h"

namespace quivra::db {

class EngineDatabase;

// The log beside a dense snapshot file: `base_path` with its final ".bin"
// replaced by ".log.bin" ("indexes/hnsw.bin" -> "indexes/hnsw.log.bin").
std::string snapshot_log_path(std::string_view base_path);

// "partition_graphs.json" of the table's "indexes" directory:
//   {
//     "partitions": 4
//   }
// the partition count the shard files were written for (a shard file of
// partition p holds the embedded documents whose id modulo that count is
// p). A database written before the record existed has none.
std::string partition_graphs_record_path(std::string_view root, std::string_view table);
// The largest count a record may name.
inline constexpr uint32_t kMaxGraphPartitions = uint32_t{1} << 20;
// The count the record names; none when it is missing. Errors: a record
// that cannot be read or does not parse as above (a count from 1 to
// kMaxGraphPartitions), naming the table and the file.
core::Result<std::optional<uint32_t>> read_partition_graphs_record(const Table& table);
core::Status write_partition_graphs_record(const Table& table, uint32_t partitions);

// Rewrites every table-level file from the table's corpus, in this order:
// "bm25.bin"; "sparse.bin" (the learned-sparse index, rebuilt from the
// documents' weights when empty; nothing without weights); "vectors.bin"
// (nothing when embeddings differ in length or there are none); then, when
// the corpus has vectors, the partition graphs rebuilt for `partitions`,
// their record and files (shard files of other partitions removed),
// "hnsw.bin", and the "diskann" graph rebuilt and saved. Every dense file is
// written whole and its log removed. The first failure ends the call; files
// written before it stay. Records what each file now holds.
core::Status write_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions);

// What one normal add brought, for update_table_indexes_after_add.
struct AddedDocuments {
  uint64_t count = 0;           // documents added
  bool learned_sparse = false;  // some document brought learned-sparse weights
  // The QBM3 image of the added documents, which is the table's BM25 when
  // they are all of the table (then "bm25.bin" takes it as it is).
  const std::string* bm25_image = nullptr;
  // A synced temporary sibling of "bm25.bin" holding exactly *bm25_image,
  // when the add staged one (bm25_file_takes_added_image): renamed into
  // place instead of writing the image again.
  const std::string* staged_bm25 = nullptr;
};

// After a normal add whose segment was flushed, and after a compaction (with
// nothing added): makes the table's partition count (which the flush or the
// merge may have changed) the corpus's partition count (the count only: the
// partition graphs keep theirs); rewrites "bm25.bin" by its share rule and
// "sparse.bin" when the add brought weights; then brings every dense
// snapshot file up to memory (sync_dense_files).
core::Status update_table_indexes_after_add(EngineDatabase& db, std::string_view table,
                                            const AddedDocuments& added);

// Brings "vectors.bin", the partition-graph record, every shard file and
// "hnsw.bin" and "diskann.bin" up to the table's corpus: a file in step
// takes the difference as a log record (a new base when the log would pass
// half of it, or when nodes or rows left); any other is rewritten whole. A
// graph or matrix the corpus does not have (too small, embeddings of unequal
// lengths) has its files removed; so have shard files of partitions past the
// graphs' count. Nothing for a table whose files are not written from
// memory (see the file comment).
core::Status sync_dense_files(EngineDatabase& db, std::string_view table);

// True when update_table_indexes_after_add, after an add of `count`
// documents to the table as it is now, would write "bm25.bin" from their
// image: the table's files are written from memory, its BM25 index holds
// nothing and the file is due for a rewrite.
bool bm25_file_takes_added_image(EngineDatabase& db, std::string_view table, uint64_t count);

// "sparse.bin", creating the table's "indexes" directory first.
core::Status write_table_learned_sparse_file(const Table& table, const sparse::LearnedSparseIndex& index);

// Records in `state` that the base at `base` (its whole bytes' length and
// mark, vector::log_base_of) with `log_bytes` bytes of its log hold exactly
// `graph`, so that later changes go to the log (to a new base instead when
// `log_removes`: the log holds a removal record). For a loader that found
// the files so.
void note_graph_files(SnapshotFileState& state, const vector::NeighbourGraph& graph, uint64_t base_bytes,
                      uint64_t base_mark, uint64_t log_bytes, bool log_removes);
// The same for "vectors.bin" holding the rows of `ids`, in order.
void note_matrix_files(SnapshotFileState& state, std::vector<uint64_t> ids, uint64_t base_bytes,
                       uint64_t base_mark, uint64_t log_bytes, bool log_removes);

// Writes `graph` whole at `path` under `magic` ("QHM1" or "QDA1"), removing
// its log first, and records the files in `state`; with no graph, removes
// both files and records that.
core::Status write_graph_files(core::FileSystem& fs, const std::string& path, std::string_view magic,
                               const vector::NeighbourGraph* graph, SnapshotFileState& state);
// The same for "vectors.bin" and a matrix.
core::Status write_matrix_files(core::FileSystem& fs, const std::string& path, const vector::VectorMatrix* matrix,
                                SnapshotFileState& state);

}  // namespace quivra::db
