// Dense search over the segment files of a table whose documents are not
// held in memory (a segment-only table: its bulk-loaded documents never
// enter the corpus, and after a reopen none of them do). Every listed
// segment's exact vector file (stem + ".vectors.bin", written by its flush,
// by the index build from the segment's own embedding column, or by a
// compaction) is read in place through the storage cache and scanned
// exactly: each row scored by dot_f32 against the query, rows of another
// length than the query and deleted ids left out. A segment without that file
// holds no embedding that dense search can use (its embeddings are missing or
// of mixed lengths).
//
// The same files answer the exact vectors of given ids for dense re-scoring.
//
// Order: the dense score order (vector/dense_order.h); equal scores keep
// segment order (manifest order), then row order. An id held by two segments
// is listed once, at its better rank.
//
// Thread-safety: no state besides the storage cache, whose locks let the
// jobs of one query read at once; the jobs only read the shared inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "core/file_system.h"
#include "core/mapped_file.h"
#include "core/status.h"
#include "db/table.h"
#include "storage/storage_cache.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"
#include "db/segment_search.h"
#include "vector/snapshot_files.h"

namespace quivra::db {

class EngineDatabase;

// One segment's exact vector file, read in place, with whether its ids
// ascend (so a row is found by binary search).
struct SegmentVectorFile {
  vector::VectorMatrixView matrix;
  bool ascending = false;
};

// A segment's vector file and what keeps its bytes alive.
struct SegmentDenseRows {
  std::shared_ptr<const void> owner;
  std::shared_ptr<const SegmentVectorFile> file;  // null: the segment has no vector file
};

// The rows of the segment's vector file; none (a null file) when it
// does not exist, also when it goes between the look and the read (a
// compaction beside merged the segment away). With a cache the file is
// mapped and read once per version of the file (the cache keeps both);
// without one it is read whole for this call. Errors: the mapping's or
// read's texts, and the decoder's.
core::Result<SegmentDenseRows> load_segment_dense_rows(const Table& table, std::string_view segment,
                                                       storage::StorageCache* cache);

// The k best rows of all `segments` (file names in manifest order) for
// `query`, best first (see the file comment), none of them in `excluded`.
// Empty for k 0 or an empty query. Without a runner the segments are scanned
// on this thread one after the other; with one, each segment is one job. The
// answer does not depend on which. `missing`, when given, is set when some
// segment's vector file did not exist (its rows are not in the answer), and
// left alone otherwise. Errors: the first failing segment's in list order.
core::Result<core::CandidateSet> search_segments_dense(const Table& table, const std::vector<std::string>& segments,
                                                       std::span<const float> query, size_t k,
                                                       const storage::TombstoneSet* excluded,
                                                       storage::StorageCache* cache,
                                                       const SegmentJobRunner* runner = nullptr,
                                                       bool* missing = nullptr);

// The exact vectors of those of `ids` that the manifest's segments' vector
// files hold: segments are visited in list order, only those whose id range
// may hold a wanted id, and the first that holds an id gives its row there.
// `missing`, when given, is set when a visited segment's vector file did not
// exist, and left alone otherwise. Errors: the first failing segment's.
core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_exact_vectors(
    const Table& table, const storage::TableManifestFile& manifest, std::span<const uint64_t> ids,
    storage::StorageCache* cache, bool* missing = nullptr);

// The length of the table's embeddings: the one its in-memory corpus knows,
// else the one of the first segment (in manifest order) that has a vector
// side file (the 8-bit quantised file, whose header alone is read, or the
// exact one), so a table held only in segment files has a dimension too.
// None when neither knows one. Beside a writer, a look that found a listed
// segment's files gone while a compaction merged the segment away is made
// again from the new manifest (a few times at most). Errors: the table
// name's, the manifest's and a vector file's read and decode errors.
core::Result<std::optional<size_t>> table_vector_dimension(const EngineDatabase& db, std::string_view table);

}  // namespace quivra::db
