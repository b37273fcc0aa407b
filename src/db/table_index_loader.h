// Installing a merged table's in-memory indexes (BM25, learned sparse,
// neighbour graphs, partition graphs, "diskann" graph, TurboQuant segments)
// from its files once its documents are loaded, and checking every file
// against those documents first:
//  - BM25 is the merge of the segments' BM25 side files; a segment whose
//    side file is missing or unreadable gets it rebuilt from its rows (and
//    written), so no segment is ever left out of the merge. "bm25.bin" is
//    read only when no segment is listed, and rebuilt when it lacks
//    documents.
//  - Learned sparse comes from "sparse.bin" without the postings of ids that
//    no loaded document has.
//  - A dense snapshot file ("hnsw.bin", "diskann.bin", "vectors.bin", a
//    shard file) is read with its log (table_index_writer.h): the base
//    decoded, the log's whole records applied (a torn tail, as a kill during
//    an append leaves, is left out; a log of another base is ignored). A
//    graph whose node ids are not exactly the loaded embedded documents of
//    its scope loses the nodes no document has and is extended by the
//    documents past all of its ids; only a graph that cannot be brought so
//    (a document missing below its ids, another dimension) is rebuilt. A
//    shard file's scope is its partition by the partition graphs' own count
//    ("partition_graphs.json"; without it, the count the shard files fit).
//    What changed is written back whole, its log removed; files that already
//    hold the table are neither built from nor written: the load then builds
//    no graph node (TableStoreState::graph_nodes_built) and writes no file.
//  - The TurboQuant segment list is installed only when every listed segment
//    that holds embeddings has its TurboQuant file; otherwise it stays empty
//    and the graph route answers, so no document is hidden.
// A crash between a segment flush and the table-level write therefore never
// hides documents from any route.
//
// File loaders map the files through the database's storage cache (which
// keeps the maps for the searches that follow); a missing file is no error,
// and a file that does not decode is one that names the table and the file.
//
// Thread-safety: on the caller's thread, except the parallel read of the
// segment BM25 files on the ingest pool (ingest_pool()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/executor.h"
#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/table_corpus.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/learned_sparse.h"
#include "storage/segment_document.h"
#include "storage/storage_cache.h"
#include "vector/neighbour_graph.h"
#include "vector/turboquant.h"
#include "vector/vector_matrix.h"

namespace quivra::db {

class EngineDatabase;

// Threads of build and load pools: QUIVRA_INGEST_THREADS when it is a whole
// number of at least 1 (at most 32), else available_parallelism_clamped().
uint32_t ingest_thread_count();

// The pool that builds, loads and adds run on: the process-wide pool when
// ingest_thread_count() is its size, else a pool of that many threads made
// on the first call that asks for that count and kept for the process.
// Thread-safety: any thread.
core::WorkerPool& ingest_pool();

// Installs and checks the table's indexes (see the file comment); the
// table's partition count `partitions` is the partition graphs' count only
// for shard files written before their count was recorded (when they fit
// it) and for a table without shard files or record. Records what each
// table-level file holds. What it brought up to date is written back only
// when the database may repair (EngineDatabase::repairs_allowed); otherwise
// the files stay as they are and count as not in step, so that the object's
// next write rewrites them. The first error ends the call, leaving what was
// installed before.
core::Status load_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions);

// The same, with the answer of load_segment_bm25_index for the table taken
// as given (a caller that loaded it while it loaded the documents).
core::Status load_table_indexes(EngineDatabase& db, std::string_view table, uint32_t partitions,
                                core::Result<std::optional<sparse::Bm25Index>> merged_bm25);

// The live index of merge_segment_bm25_files's merge (the index
// thaw_bm25_snapshot makes of it): when every listed segment has a side
// file that maps, decoded from the mapped files straight into the index
// (sparse::load_bm25_index_from_qbm3), else, or when that load refuses a
// file, through merge_segment_bm25_files, which rebuilds what it cannot
// read. Errors: those of merge_segment_bm25_files.
core::Result<std::optional<sparse::Bm25Index>> load_segment_bm25_index(const Table& table);

// The same over the given segments (for a load that registered segments
// the manifest on disk lacks). With `rebuild` off nothing is written: a
// side file that is missing or that the direct load refuses gives none, and
// the caller builds the index from the documents instead. REQUIRES with
// `rebuild`: `segments` is the manifest's list (the rebuild merges that).
core::Result<std::optional<sparse::Bm25Index>> load_segment_bm25_index(const Table& table,
                                                                      const std::vector<std::string>& segments,
                                                                      bool rebuild);

// The merge of the BM25 side files of the manifest's segments, in manifest
// order, read on the ingest pool; a missing or
// unreadable side file is rebuilt from its segment's rows and written. The
// interned merge is used when QUIVRA_BM25_INTERNER is "1" or "true" (any
// case), the plain one for any other value, and for more than 7 snapshots
// when it is unset. None without a manifest or segments. Errors: the
// manifest's, a segment's that cannot be read, a side file's write.
core::Result<std::optional<sparse::Bm25Snapshot>> merge_segment_bm25_files(const Table& table);

// A fresh BM25 index fed each document's id and text in list order, frozen;
// built on the ingest pool.
sparse::Bm25Snapshot build_bm25_snapshot_from_documents(const std::vector<storage::SegmentDocument>& docs);

// File loaders: none when the file is missing; errors of the mapping and of
// the decoder, behind table_file_error_prefix (the table and the file). The
// dense snapshot files ("hnsw.bin", "diskann.bin", "vectors.bin") come with
// their logs' records applied.
core::Result<std::optional<sparse::Bm25Snapshot>> load_table_bm25_file(const Table& table,
                                                                       storage::StorageCache* cache);
core::Result<std::optional<sparse::LearnedSparseIndex>> load_table_learned_sparse_file(const Table& table,
                                                                                       storage::StorageCache* cache);
core::Result<std::optional<vector::NeighbourGraph>> load_table_hnsw_file(const Table& table,
                                                                         storage::StorageCache* cache);
core::Result<std::optional<vector::NeighbourGraph>> load_table_diskann_file(const Table& table,
                                                                            storage::StorageCache* cache);
core::Result<std::optional<vector::VectorMatrix>> load_table_vector_matrix_file(const Table& table,
                                                                                storage::StorageCache* cache);
core::Result<std::optional<vector::VectorMatrix>> load_segment_vector_matrix_file(const Table& table,
                                                                                  std::string_view segment,
                                                                                  storage::StorageCache* cache);

// Installs the table's TurboQuant list from its segments' files, as loading
// does: the whole list when the files cover every embedded document in
// memory, else an empty one (the graph route answers then). Used after a
// compaction replaced segments. Errors: the manifest's and the files' reads.
core::Status reinstall_turboquant_segments(EngineDatabase& db, std::string_view table);

// The TurboQuant files of the listed segments that have one, in manifest
// order, read whole (not through the cache). Errors: a file's read and
// decode errors, naming the table and the file.
core::Result<std::vector<vector::TurboQuantSnapshot>> load_turboquant_segment_files(const Table& table);

}  // namespace quivra::db
