// Segment files: one immutable Apache Parquet file per flushed (or merged)
// batch of a table's documents, in the column layout of segment_schema.h,
// with the Arrow schema stored in the footer. This header writes and reads
// them (segment_file_name.h names them): all documents, documents by id, the
// row count, the id bounds, the base-schema test and a streaming batch reader.
//
// Every file access goes through the FileSystem seam. Writing is durable when
// it returns: the bytes are written to a temporary sibling, synced, renamed
// onto the path and the directory is synced, so the path never holds a torn
// file. Reading opens the file for random access (open_arrow_input) and keeps
// no handle after the call, except the reader of open_segment_reader.
//
// Errors are texts: the operating system's (opening a file), the Parquet or
// Arrow library's (footer, pages, batches), and those listed per function.
// Exceptions of the libraries never escape.
//
// Thread-safety: no shared state; any number of calls may run at once, also
// on the same file. Writing a path while another call reads it is not
// coordinated.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/schema.h"
#include "core/status.h"
#include "storage/metadata_batch.h"
#include "storage/metadata_codec.h"
#include "storage/segment_document.h"
#include "storage/typed_column.h"

namespace parquet::arrow {
class FileReader;
}

namespace quivra::storage {

// --------------------------------------------------------------- writing

// Rows per Parquet row group. Lookups by id decode whole row groups (the ones
// that hold a wanted row), so groups are kept small; the price is a larger
// footer (about 0.7 ms to open a 1,000,000-row file).
inline constexpr int64_t kSegmentRowGroupRows = 4096;
// Rows per record batch of the whole-file readers.
inline constexpr int64_t kSegmentReadBatchRows = 1024;

// Writes `docs`, in order, as the segment file at `path` (replacing any file
// there), creating the parent directory first. The pages are compressed with
// ZSTD level 1 when `compression` is present and enabled, otherwise not; its
// block size plays no part. Errors: reserved typed-column names, the codec's
// (batch_from_docs), the Parquet writer's, and the file system's.
core::Status write_segment_file(const std::string& path, const std::vector<SegmentDocument>& docs,
                                const std::optional<core::CompressionConfig>& compression,
                                const std::vector<TypedColumn>& typed_columns,
                                core::FileSystem& fs = core::default_file_system());

// The first half of write_segment_file, for a writer that publishes several
// files together: creates the parent directory when missing, writes the file
// under its temporary sibling (segment_temp_path) and syncs it, answering
// that path. The caller renames it onto `path` and syncs the directory. On
// an error the temporary file is removed.
//
// With a `feed`, `docs` may still be filling while the file is written (its
// size already final): each row group is encoded once feed->ready(end) says
// its rows are in place, and the embedding column is laid out by
// feed->any_embedding instead of a look at every row first. A ready() that
// answers false (the rows will not come) fails the write with "segment rows
// not available".
//
// With `metadata`, row i's metadata is row i of it, not docs[i].metadata
// (which is not read); the file is the one the rows with those maps give.
// REQUIRES: metadata->rows() >= docs.size().
struct SegmentRowFeed {
  std::function<bool(size_t end)> ready;  // blocks until docs[0, end) are filled
  bool any_embedding = false;             // some row has an embedding
};
core::Result<std::string> write_segment_temp_file(const std::string& path, const std::vector<SegmentDocument>& docs,
                                                  const std::optional<core::CompressionConfig>& compression,
                                                  const std::vector<TypedColumn>& typed_columns,
                                                  core::FileSystem& fs = core::default_file_system(),
                                                  const SegmentRowFeed* feed = nullptr,
                                                  const MetadataBatch* metadata = nullptr);

// The temporary sibling a segment file is written under: the path with the
// extension "parquet.tmp".
std::string segment_temp_path(const std::string& path);

// --------------------------------------------------------------- reading

// Every document of the file, in file order; typed columns are inferred from
// the file's schema.
core::Result<std::vector<SegmentDocument>> read_segment_docs(const std::string& path,
                                                             core::FileSystem& fs = core::default_file_system());

// The documents of read_segment_docs, handed to `take` one record batch at a
// time (in file order, each batch's list the caller's to consume), so that a
// reader that moves them elsewhere holds one batch's rows at once, not the
// file's. A failing `take` ends the read with its error.
core::Status read_segment_docs_in_batches(const std::string& path, core::FileSystem& fs,
                                          const std::function<core::Status(std::vector<SegmentDocument>&)>& take);

// The rows of read_segment_docs, handed to `take` one record batch at a time
// in file order as SegmentBatchByColumn (metadata_codec.h): a reader that
// keeps rows by column takes each batch's ids, texts and metadata columns
// without a SegmentDocument or a metadata map per row. A failing `take` ends
// the read with its error.
core::Status read_segment_batches_by_column(const std::string& path, core::FileSystem& fs,
                                            const std::function<core::Status(const SegmentBatchByColumn&)>& take);

// The row count recorded in the footer.
core::Result<uint64_t> read_segment_row_count(const std::string& path,
                                              core::FileSystem& fs = core::default_file_system());

// (smallest id, largest id), from the id column's footer statistics when every
// row group has them, else from the id column's values. Errors:
// "segment has no ids" (no rows), "missing id column", "id type".
core::Result<std::pair<uint64_t, uint64_t>> read_segment_id_bounds(
    const std::string& path, core::FileSystem& fs = core::default_file_system());

// An inclusive id range, a hint of where a segment's ids lie.
struct IdRange {
  uint64_t min_id = 0;
  uint64_t max_id = 0;
};

// The documents whose ids are in `wanted`, in file order; wanted ids that the
// file does not hold are simply absent. An empty set returns at once without
// opening the file.
//
// When `range` covers every wanted id, the rows are first looked up by
// position (id - min_id, the layout of a flushed segment) and the result is
// verified; any failure or mismatch falls back to the scan, so a stale range
// or a segment with gaps never gives a wrong answer. The scan skips row
// groups by their id statistics, reads the id column of the others first and
// decodes the remaining columns only of the groups that hold a wanted id.
// Error "Schema error: expected id column" when the file has no UInt64 `id`.
core::Result<std::vector<SegmentDocument>> read_segment_rows(const std::string& path,
                                                             const std::unordered_set<uint64_t>& wanted,
                                                             std::optional<IdRange> range,
                                                             core::FileSystem& fs = core::default_file_system());

// True when the file's Arrow schema is the base schema (no typed columns).
// Reads the footer only.
core::Result<bool> segment_has_base_schema(const std::string& path,
                                           core::FileSystem& fs = core::default_file_system());

// True when the file stores every column of `typed_columns` (normalized) as a
// field of that column's Arrow type: false for a base schema, a declared
// column the file lacks, or one stored under another type (rewriting the
// file would change it). Reads the footer only.
core::Result<bool> segment_matches_typed_columns(const std::string& path,
                                                 const std::vector<TypedColumn>& typed_columns,
                                                 core::FileSystem& fs = core::default_file_system());

// (id, text) of every row of `batch`, taken as stored (null bits not
// consulted). Errors: "missing id column", "id type", "missing text column",
// "text type" (anything but Utf8 with 32-bit offsets).
core::Result<std::vector<std::pair<uint64_t, std::string>>> read_batch_id_text(
    const arrow::RecordBatch& batch);

// Streams the record batches of one segment file in file order, all columns.
// Holds the file open until destroyed. Not safe for concurrent use.
class SegmentReader {
 public:
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // The file's Arrow schema (from the footer).
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // The next batch, or nullptr after the last one. A batch that cannot be
  // decoded gives the Arrow library's error text.
  core::Result<std::shared_ptr<arrow::RecordBatch>> next();

  // Restricts the batches to the top-level fields named in `names` (kept in
  // file order; names the file lacks are ignored), so the other columns are
  // never read or decoded. REQUIRES: called before the first next().
  core::Status select_fields(const std::vector<std::string>& names);

  // A lower bound of every id in the file, from the footer statistics of the
  // UInt64 `id` column: the smallest minimum over the row groups that hold
  // rows. None when a row group with rows lacks statistics, when the file has
  // no rows or no such column. Nothing is decoded.
  std::optional<uint64_t> min_id_from_statistics() const;

 private:
  friend core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path,
                                                                          int64_t batch_size,
                                                                          core::FileSystem& fs);
  friend core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path,
                                                                          int64_t batch_size,
                                                                          const std::vector<std::string>& fields,
                                                                          core::FileSystem& fs);
  friend core::Result<std::unique_ptr<SegmentReader>> open_segment_reader_choosing(
      const std::string& path, int64_t batch_size,
      const std::function<std::vector<std::string>(const arrow::Schema&)>& choose, core::FileSystem& fs);
  SegmentReader() = default;

  std::unique_ptr<parquet::arrow::FileReader> file_;
  std::unique_ptr<arrow::RecordBatchReader> batches_;
  std::shared_ptr<arrow::Schema> schema_;
};

// A reader of `path` with `batch_size` rows per batch, capped at the file's
// row count (and at least 1).
core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path, int64_t batch_size,
                                                                 core::FileSystem& fs = core::default_file_system());

// The same, decoding only the named top-level fields (those the file lacks
// are left out): a job that needs ids and texts never decodes metadata or
// embeddings.
core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path, int64_t batch_size,
                                                                 const std::vector<std::string>& fields,
                                                                 core::FileSystem& fs = core::default_file_system());

// The same with the top-level fields `choose` picks from the file's schema
// (read from the footer): no column is read before the choice, and schema()
// stays the whole file's, as after open_segment_reader and select_fields.
// An empty `choose` reads every field (open_segment_reader).
core::Result<std::unique_ptr<SegmentReader>> open_segment_reader_choosing(
    const std::string& path, int64_t batch_size,
    const std::function<std::vector<std::string>(const arrow::Schema&)>& choose,
    core::FileSystem& fs = core::default_file_system());

// (id, embedding) of every row of `batch`: none for a null row, for a row
// whose list is empty, or when the batch has no List<Float32> `embedding`
// column. Errors: "missing id column", "id type".
core::Result<std::vector<std::pair<uint64_t, std::optional<std::vector<float>>>>> read_batch_id_embedding(
    const arrow::RecordBatch& batch);

}  // namespace quivra::storage
