// Adding documents to a table and writing them as a segment.
//
// A normal add gives the documents new sequential ids and persists exactly
// those documents: one new segment file with its side files (BM25 postings
// and lexicon, vector matrix, 8-bit quantised vectors, TurboQuant codes when
// a codec is configured), a flush-log line, the manifest and a checkpoint;
// the documents then enter the table's corpus in memory (searchable at
// once) and the table-level index files are brought up to date
// (update_table_indexes_after_add). The rows are stored once the manifest
// names their segment. An add that fails before that answers its error and
// leaves no row behind: nothing in memory, and the segment's files removed
// so that no later open registers them from the log. A failure after it
// (the checkpoint, the table-level files, the compaction) does not undo
// stored rows: the add answers its count, the failure is reported on a
// "quivra: " line, and a later add or open does the work again. In
// bulk-ingest mode an add writes one deferred segment only and nothing
// reaches memory. A metadata value that the segment would not keep under its
// declared column (typed_value_refusal) refuses the whole add, or the whole
// flush of a bulk add or record batch, before anything is written. So does
// an embedding of another length than the table's (check_embedding_lengths,
// embedding_dimension.h), in any add or record batch; an empty embedding is
// no embedding.
//
// Ids and segment numbers are never reused. A table's next id is the largest
// of its corpus's next id, one past the largest id any segment of the
// manifest holds or held (its high-water mark), one past the last id of
// every flush-log record and its bulk next id. A new
// segment's number is one past the largest number found among the
// manifest's names and high-water mark, the files of the "segments"
// directory and both logs; side files left under the new stem by an earlier
// failed flush are removed before anything is written.
//
// Crash safety of one flush: the segment file and its side files are durable
// under their final names before the log line that names them is appended
// (synced unless bulk), the manifest is saved durably after the line, and
// the checkpoint retires the log only after the save. The new manifest and
// checkpoint are written and synced under their temporary names while the
// line is appended; only their renames wait for the step before. Table
// loading registers a segment that the log names and the manifest lacks,
// and ignores temporary files. The table-level "bm25.bin" of a first add is
// written and synced beside the log line under its temporary name and
// renamed after the manifest save, so it never holds documents the
// manifest lacks.
//
// Thread-safety: the caller has exclusive use of the database object; the
// pieces of an add and of a flush run on the ingest pool (ingest_pool()),
// which the process keeps, so no add starts threads of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/document_table.h"
#include "runtime/ingest_flush_options.h"
#include "sparse/bm25_snapshot.h"
#include "storage/metadata_batch.h"
#include "storage/segment_document.h"
#include "storage/table_manifest.h"
#include "vector/quant_codec.h"
#include "vector/turboquant.h"
#include "vector/vector_matrix.h"

namespace quivra::db {

class EngineDatabase;

// Adds the documents (consumed) to the table; the answer is their number.
// An empty list answers 0 and changes nothing. A table with a manifest that
// this object has not loaded is loaded first.
core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents);

// The same add with each document's metadata given beside it (one map per
// document, in list order; the documents' own maps are not read): the maps
// move into the segment rows whole. A list of another length than the
// documents' is refused (invalid argument) and nothing changes.
core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents,
                                     std::vector<storage::SegmentMetadata> metadata);

// The same add with the documents' metadata given by column (row i of
// `metadata` is document i's; the documents' own maps are not read): its
// columns go to the segment writer and to the table in memory as they are,
// with no map per document. Everything the add writes and stores is what
// the form above writes and stores from the rows' maps. A batch of another
// row count than the documents' is refused (invalid argument).
core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents,
                                     const storage::MetadataBatch& metadata);

// Bulk ingest: writes the documents as one segment with ids start_id,
// start_id + 1, ... in list order; answers their number (0 for none).
core::Result<uint64_t> flush_bulk_documents(const Table& table, uint64_t start_id,
                                            std::vector<runtime::DocumentInput> documents,
                                            const runtime::IngestFlushOptions& options);

// The BM25 side files of one segment as bytes: its snapshot's QBM3 image and
// its terms, sorted by bytes, each once.
struct SegmentBm25 {
  std::string image;
  std::vector<std::string> terms;
};
core::Result<SegmentBm25> encode_segment_bm25(const sparse::Bm25Snapshot& snapshot);

// What one flush wrote.
struct FlushOutcome {
  std::string segment;  // the new segment file name
  // The TurboQuant codes written for the segment, when a codec is on and the
  // documents have embeddings of one length.
  std::optional<vector::TurboQuantSnapshot> turboquant;
  bool has_embeddings = false;  // some document has an embedding
  // The QBM3 image of the segment's BM25 side file (empty without one).
  std::string bm25_image;
  // The temporary sibling of the table's "bm25.bin", written from bm25_image
  // and synced, when the add staged it (empty otherwise); the caller renames
  // it into place or removes it.
  std::string staged_table_bm25;
};

// Writes `documents` (ids as given; `start_id` is the first) as a new
// segment with its side files, the log line, the manifest entry and a
// checkpoint; see the file comment for the order. The segment file and the
// side files are made at once on the ingest pool
// and written and synced under temporary names, then renamed together and
// their directories synced at once. Errors: "flush_batch: empty docs" for an
// empty list, typed_value_refusal's before anything is written.
core::Result<FlushOutcome> flush_segment(const Table& table, const std::vector<storage::SegmentDocument>& documents,
                                         uint64_t start_id, const runtime::IngestFlushOptions& options);

// flush_segment, answering the segment file name.
core::Result<std::string> flush_batch(const Table& table, const std::vector<storage::SegmentDocument>& documents,
                                      uint64_t start_id, const runtime::IngestFlushOptions& options);

// The number for a new segment of the table (see the file comment), given
// its manifest as loaded. Error "segment numbers exhausted" past 2^32-1.
core::Result<uint32_t> next_segment_number(const Table& table, const storage::TableManifestFile& manifest);

// The first id a new document of the table gets (see the file comment),
// given its manifest when it has one.
uint64_t table_next_document_id(const EngineDatabase& db, std::string_view table,
                                const std::optional<storage::TableManifestFile>& manifest);

// The segment BM25 file and its lexicon (every term of the snapshot, sorted
// by bytes).
core::Status write_segment_bm25_files(const Table& table, std::string_view segment,
                                      const sparse::Bm25Snapshot& snapshot);
// The same from an encoded image and its terms in file order.
core::Status write_segment_bm25_files(const Table& table, std::string_view segment, SegmentBm25&& bm25);

// The per-segment vector side files, built from the documents that have an
// embedding, in list order. Nothing when no document has one, when their
// lengths differ or the builder refuses them.
std::optional<vector::VectorMatrix> build_segment_vector_matrix(const std::vector<storage::SegmentDocument>& docs);
std::optional<vector::QuantSnapshot> build_segment_quant_snapshot(const std::vector<storage::SegmentDocument>& docs);
// Seeds from the ids (turboquant_seeds_for_ids), so a rebuild of the same
// segment encodes identically.
std::optional<vector::TurboQuantSnapshot> encode_segment_turboquant(
    const std::vector<storage::SegmentDocument>& docs, vector::TurboQuantMode mode, uint8_t bits);

// QUIVRA_VECTOR_CODEC "turboquant_ip" or "turboquant_mse" (exactly) with
// QUIVRA_TURBOQUANT_BITS (a u8 with an optional "+", else 3) clamped to
// 2..4; none for any other codec value.
std::optional<std::pair<vector::TurboQuantMode, uint8_t>> vector_codec_from_env();

core::Status save_segment_vector_matrix(const Table& table, std::string_view segment,
                                        const vector::VectorMatrix& matrix);
core::Status save_segment_quant_snapshot(const Table& table, std::string_view segment,
                                         const vector::QuantSnapshot& snapshot);
core::Status save_segment_turboquant(const Table& table, std::string_view segment,
                                     const vector::TurboQuantSnapshot& snapshot);

}  // namespace quivra::db
