/*
 * Writes and reads segment files, which are Parquet files holding a UInt64 id column beside text,
 * embedding and other columns. Writing streams one row group of kSegmentRowGroupRows documents at
 * a time into a temporary file. That file is synced, then either returned or renamed onto the
 * path. Reading opens the footer through open_segment, stays on the caller's thread, and drives
 * scan_row_groups over chosen row groups and leaf columns. Id lookups first try rows by position
 * when an id range is given, else scan with row groups pruned by the id column's min/max
 * statistics. SegmentReader hands out batches one at a time to streaming callers.
 */
#include "storage/segment_file.h"

#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "storage/arrow_file.h"
#include "storage/arrow_status.h"
#include "storage/metadata_codec.h"
#include "storage/segment_file_internal.h"
#include "storage/segment_schema.h"

namespace quivra::storage {

namespace {

// ------------------------------------------------------------ opening

struct OpenSegment {
  // The Parquet reader; metadata() reaches the footer through it, so it must still be in place
  // when metadata() is called.
  std::unique_ptr<parquet::arrow::FileReader> reader;
  // Arrow schema of the whole file, every top-level field.
  std::shared_ptr<arrow::Schema> schema;

  const parquet::FileMetaData& metadata() const { return *reader->parquet_reader()->metadata(); }
};

// Opens the file and its Parquet reader, reading the footer only.
core::Result<OpenSegment> open_segment(core::FileSystem& fs, const std::string& path, int64_t batch_size) {
  // The file comes from the given file system; only the footer is read here, and pages are decoded
  // later by the readers built on it.
  ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::RandomAccessFile> file, open_arrow_input(fs, path));
  return guard_arrow([&]() -> arrow::Result<OpenSegment> {
    parquet::arrow::FileReaderBuilder builder;
    ARROW_RETURN_NOT_OK(builder.Open(file));
    parquet::ArrowReaderProperties properties;
    // batch_size bounds the rows of each record batch the readers hand out.
    properties.set_batch_size(batch_size);
    // Everything runs on the caller's thread: no decoding threads and no
    // read-ahead on the I/O pool (which also costs more than it saves for the
    // small column chunks of the id lookups).
    properties.set_use_threads(false);
    properties.set_pre_buffer(false);
    builder.properties(properties);
    OpenSegment out;
    ARROW_ASSIGN_OR_RAISE(out.reader, builder.Build());
    ARROW_RETURN_NOT_OK(out.reader->GetSchema(&out.schema));
    return out;
  });
}

// The Parquet leaf column of the top-level field `id`, when that field exists
// and is UInt64; -1 when it is absent, -2 when it has another type.
int id_leaf_column(const OpenSegment& segment) {
  // A top-level Arrow field's index is also its position in the manifest's schema_fields, which
  // maps it to Parquet leaves; only a leaf field has a single column_index. read_segment_id_bounds
  // tells -1 and -2 apart for its error messages.
  const int field = segment.schema->GetFieldIndex("id");
  if (field < 0) return -1;
  if (segment.schema->field(field)->type()->id() != arrow::Type::UINT64) return -2;
  const auto& fields = segment.reader->manifest().schema_fields;
  if (static_cast<size_t>(field) >= fields.size() || !fields[field].is_leaf()) return -2;
  return fields[field].column_index;
}

// Minimum and maximum of the id column chunk of one row group, from its
// statistics; none when they are missing or shorter than 8 bytes.
std::optional<std::pair<uint64_t, uint64_t>> chunk_id_bounds(const parquet::RowGroupMetaData& group,
                                                             int leaf) {
  // Statistics hold min and max in Parquet's plain encoding, where the id value is the first 8
  // bytes, least significant first.
  const auto chunk = group.ColumnChunk(leaf);
  if (!chunk->is_stats_set()) return std::nullopt;
  const auto stats = chunk->statistics();
  if (stats == nullptr || !stats->HasMinMax()) return std::nullopt;
  const std::string min = stats->EncodeMin();
  const std::string max = stats->EncodeMax();
  if (min.size() < 8 || max.size() < 8) return std::nullopt;
  uint64_t lo = 0;
  uint64_t hi = 0;
  // Bytes are folded from the eighth down to the first, so byte 0 lands lowest: min bytes 2A 00 00
  // 00 00 00 00 00 give 42.
  for (int i = 7; i >= 0; --i) {
    lo = (lo << 8) | static_cast<unsigned char>(min[i]);
    hi = (hi << 8) | static_cast<unsigned char>(max[i]);
  }
  return std::make_pair(lo, hi);
}

// Rows of the given row groups (concatenated in the given order), each
// batch handed to `on_batch(batch, first_row)` where first_row is the batch's
// offset in the concatenation. `columns` empty means all columns. Stops early
// when on_batch returns false.
template <typename OnBatch>
core::Status scan_row_groups(const OpenSegment& segment, const std::vector<int>& groups,
                             const std::vector<int>& columns, OnBatch on_batch) {
  // With no groups the Parquet reader is not asked for batches and on_batch never runs.
  if (groups.empty()) return core::OkStatus();
  ASSIGN_OR_RETURN(auto batches, guard_arrow([&] {
                     // `columns` are Parquet leaf indexes, so a batch holds only the fields owning
                     // them; with just the id leaf, the id array is column 0.
                     return columns.empty() ? segment.reader->GetRecordBatchReader(groups)
                                            : segment.reader->GetRecordBatchReader(groups, columns);
                   }));
  // first_row sums batch lengths, so it counts across group boundaries of the concatenation, not
  // file row numbers.
  int64_t first_row = 0;
  while (true) {
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, guard_arrow([&] { return batches->Next(); }));
    if (batch == nullptr) break;
    // An error from on_batch ends the scan and is returned; false ends it without error.
    ASSIGN_OR_RETURN(bool more, on_batch(*batch, first_row));
    if (!more) break;
    first_row += batch->num_rows();
  }
  return core::OkStatus();
}

// The documents at the given offsets (ascending) of the concatenation of
// `groups`, in that order.
core::Result<std::vector<SegmentDocument>> take_rows(const OpenSegment& segment,
                                                     const std::vector<int>& groups,
                                                     const std::vector<int64_t>& offsets) {
  std::vector<SegmentDocument> docs;
  docs.reserve(offsets.size());
  // next walks offsets once across all batches, which is why offsets must ascend: a smaller offset
  // after a larger one would belong to a batch already passed.
  size_t next = 0;
  std::vector<int64_t> rows;
  RETURN_IF_ERROR(scan_row_groups(
      segment, groups, {}, [&](const arrow::RecordBatch& batch, int64_t first_row) -> core::Result<bool> {
        rows.clear();
        const int64_t end = first_row + batch.num_rows();
        while (next < offsets.size() && offsets[next] < end) rows.push_back(offsets[next++] - first_row);
        if (!rows.empty()) {
          ASSIGN_OR_RETURN(auto part, docs_from_batch_rows(batch, {}, rows));
          for (SegmentDocument& d : part) docs.push_back(std::move(d));
        }
        // Once every offset is taken no further batches are requested.
        return next < offsets.size();
      }));
  return docs;
}

// Reservations made from counts in a file's footer stop here.
constexpr int64_t kMaxReservedRows = 1 << 16;

// First row number of each row group, and the total at the end.
std::vector<int64_t> row_group_starts(const parquet::FileMetaData& metadata) {
  // Example: groups of 100, 50 and 0 rows give {0, 100, 150, 150}; starts[g+1] - starts[g] is the
  // size of group g.
  std::vector<int64_t> starts;
  starts.reserve(static_cast<size_t>(metadata.num_row_groups()) + 1);
  int64_t row = 0;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    starts.push_back(row);
    row += metadata.RowGroup(g)->num_rows();
  }
  starts.push_back(row);
  return starts;
}

// Maps `positions` (ascending offsets into the concatenation of the row
// groups `from`) to the groups that hold them, `groups`, and to offsets into
// the concatenation of `groups` only. False when a position lies beyond
// `from`. `starts` is row_group_starts of the file.
bool select_groups(const std::vector<int64_t>& starts, const std::vector<int>& from,
                   const std::vector<int64_t>& positions, std::vector<int>& groups,
                   std::vector<int64_t>& offsets) {
  const auto size_of = [&](int g) { return starts[g + 1] - starts[g]; };
  groups.clear();
  offsets.clear();
  offsets.reserve(positions.size());
  size_t k = 0;
  int64_t from_start = 0;   // offset of from[k] in the concatenation of `from`
  int64_t taken_start = 0;  // offset of from[k] in the concatenation of `groups`
  for (int64_t p : positions) {
    // Skips the groups of `from` that end at or before p; a skipped group adds to taken_start only
    // if it was taken, that is, it is the last entry of groups.
    while (k < from.size() && p >= from_start + size_of(from[k])) {
      from_start += size_of(from[k]);
      if (!groups.empty() && groups.back() == from[k]) taken_start += size_of(from[k]);
      ++k;
    }
    if (k == from.size()) return false;
    if (groups.empty() || groups.back() != from[k]) groups.push_back(from[k]);
    // Example: groups of 100 rows, from {0,1,2}, positions {50, 250}: 50 takes group 0 at offset
    // 50; for 250, group 0 adds 100 to taken_start, group 1 was not taken and adds nothing, so
    // group 2 is taken and 250 maps to 100 + 50 = 150.
    offsets.push_back(taken_start + (p - from_start));
  }
  return true;
}

// Looks the wanted rows up by position: row r holds id min_id + r in a
// flushed segment. None when the positions do not give exactly the wanted
// documents; the caller then scans.
std::optional<std::vector<SegmentDocument>> read_rows_by_position(const OpenSegment& segment,
                                                                  const std::unordered_set<uint64_t>& wanted,
                                                                  uint64_t min_id) {
  const std::vector<int64_t> starts = row_group_starts(segment.metadata());
  // A negative total from a damaged footer counts as no rows.
  const uint64_t row_count = static_cast<uint64_t>(std::max<int64_t>(starts.back(), 0));
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(wanted.size(), row_count)));
  // Example: min_id 1000, 100 rows, wanted {1003, 1001, 1200}: rows {3, 1}, sorted to {1, 3}; 1200
  // is past the rows and dropped, so the count check below fails and the caller scans.
  for (uint64_t id : wanted) {
    const uint64_t r = id - min_id;  // REQUIRES: id >= min_id
    if (r < row_count) rows.push_back(static_cast<int64_t>(r));
  }
  if (rows.empty()) return std::nullopt;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

  // All groups in file order: positions are file row numbers, so the concatenation is the whole
  // file.
  std::vector<int> all(starts.size() - 1);
  for (size_t g = 0; g < all.size(); ++g) all[g] = static_cast<int>(g);
  std::vector<int> groups;
  std::vector<int64_t> offsets;
  if (!select_groups(starts, all, rows, groups, offsets)) return std::nullopt;

  auto docs = take_rows(segment, groups, offsets);
  // Position is only a guess: the document count must equal the wanted count and every wanted id
  // must appear, else some row held another id. A read error also gives none.
  if (docs.is_error() || docs->size() != wanted.size()) return std::nullopt;
  std::unordered_set<uint64_t> got;
  got.reserve(docs->size());
  for (const SegmentDocument& d : *docs) got.insert(d.id);
  for (uint64_t id : wanted) {
    if (got.count(id) == 0) return std::nullopt;
  }
  return std::move(docs).value();
}

// Scans for the wanted ids: row groups whose id statistics exclude every
// wanted id are skipped, the id column of the others is read first (the row
// filter), and the other columns only of the groups with a match.
core::Result<std::vector<SegmentDocument>> scan_rows(const OpenSegment& segment,
                                                     const std::unordered_set<uint64_t>& wanted) {
  const int leaf = id_leaf_column(segment);
  // Both -1 and -2 end here: statistics and the id scan need a UInt64 leaf.
  if (leaf < 0) return core::Status::corruption("Schema error: expected id column");
  // wanted is not empty here; read_segment_rows returns before calling this for an empty set.
  const auto [lo_it, hi_it] = std::minmax_element(wanted.begin(), wanted.end());
  const uint64_t lo = *lo_it;
  const uint64_t hi = *hi_it;

  const parquet::FileMetaData& metadata = segment.metadata();
  const std::vector<int64_t> starts = row_group_starts(metadata);
  std::vector<int> kept;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    // Kept when statistics are missing or the group's [min, max] overlaps [lo, hi]. Example:
    // wanted {5, 900}; bounds [100, 200] are kept though they hold neither id, and bounds [1000,
    // 2000] are skipped.
    const auto bounds = chunk_id_bounds(*metadata.RowGroup(g), leaf);
    if (!bounds || (bounds->first <= hi && lo <= bounds->second)) kept.push_back(g);
  }

  std::vector<int64_t> matches;  // offsets into the concatenation of `kept`
  matches.reserve(
      static_cast<size_t>(std::min<uint64_t>(wanted.size(), static_cast<uint64_t>(starts.back()))));
  RETURN_IF_ERROR(scan_row_groups(
      segment, kept, {leaf}, [&](const arrow::RecordBatch& batch, int64_t first_row) -> core::Result<bool> {
        const auto& ids = static_cast<const arrow::UInt64Array&>(*batch.column(0));
        for (int64_t i = 0; i < ids.length(); ++i) {
          if (wanted.count(ids.Value(i)) != 0) matches.push_back(first_row + i);
        }
        // The id scan ends as soon as as many rows matched as there are wanted ids.
        return matches.size() < wanted.size();
      }));
  // No wanted id in the file gives an empty result, not an error.
  if (matches.empty()) return std::vector<SegmentDocument>();

  std::vector<int> groups;
  std::vector<int64_t> offsets;
  // Fails only when the batches held more rows than the kept groups' footer counts.
  if (!select_groups(starts, kept, matches, groups, offsets)) {
    return core::Status::corruption("segment rows do not match its footer");
  }
  // Only groups with a match are read again, now with all columns.
  return take_rows(segment, groups, offsets);
}

// Streams `docs` into a new Parquet file at `path` through the seam, one row
// group of kSegmentRowGroupRows documents at a time: only one row group's
// columns and one column chunk's pages are held in memory. The file is the
// one that a single record batch of all documents gives, which the writer
// splits at the same row-group length.
core::Status stream_segment_file(core::FileSystem& fs, const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                                 const std::vector<TypedColumn>& normalized, const std::vector<SegmentDocument>& docs,
                                 const std::optional<core::CompressionConfig>& compression,
                                 const SegmentRowFeed* feed, const MetadataBatch* metadata) {
  // The stream is closed only after the writer, which writes the footer on Close.
  const std::shared_ptr<arrow::io::OutputStream> sink = open_arrow_output(fs, path);
  ASSIGN_OR_RETURN(std::unique_ptr<parquet::arrow::FileWriter> writer,
                   guard_arrow([&] {
                     return parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                             detail::segment_writer_properties(compression),
                                                             detail::segment_arrow_writer_properties());
                   }));
  // Decided once over all documents so every row group has the same embedding layout; a feed
  // states it itself, since its rows are checked only one group at a time through ready.
  const bool any_embedding =
      feed != nullptr ? feed->any_embedding : std::any_of(docs.begin(), docs.end(), [](const SegmentDocument& d) {
        return d.embedding.has_value();
      });
  const std::span<const SegmentDocument> all(docs);
  // Example: with a row-group size of 1000, 2500 documents give groups of 1000, 1000 and 500 rows;
  // no documents give no row group, only a footer.
  for (size_t begin = 0; begin < all.size(); begin += static_cast<size_t>(kSegmentRowGroupRows)) {
    const size_t count = std::min(all.size() - begin, static_cast<size_t>(kSegmentRowGroupRows));
    // A feed must have rows up to the end of this group before they are used; otherwise the write
    // fails and write_segment_temp_file removes the temporary file.
    if (feed != nullptr && !feed->ready(begin + count)) return core::Error("segment rows not available");
    // With a metadata batch, the group's first document index begin is passed along with it.
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                     metadata != nullptr ? detail::batch_from_doc_span(schema, normalized, all.subspan(begin, count),
                                                                       any_embedding, *metadata, begin)
                                         : detail::batch_from_doc_span(schema, normalized, all.subspan(begin, count),
                                                                       any_embedding));
    // Column by column: each column chunk's pages go to the file as they are
    // encoded, without being buffered for the whole row group first.
    RETURN_IF_ERROR(guard_arrow([&]() -> arrow::Status {
      ARROW_RETURN_NOT_OK(writer->NewRowGroup());
      for (const std::shared_ptr<arrow::Array>& column : batch->columns()) {
        // WriteColumnChunk fills the row group's columns in schema order, which is the batch's
        // column order.
        ARROW_RETURN_NOT_OK(writer->WriteColumnChunk(*column));
      }
      return arrow::Status::OK();
    }));
  }
  return guard_arrow([&]() -> arrow::Status {
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Close();
  });
}

}  // namespace

namespace detail {

std::shared_ptr<parquet::WriterProperties> segment_writer_properties(
    const std::optional<core::CompressionConfig>& compression) {
  parquet::WriterProperties::Builder builder;
  // The row-group length equals stream_segment_file's chunk size, so no streamed group is split;
  // write_batch_size sets values per internal write.
  builder.max_row_group_length(kSegmentRowGroupRows)->write_batch_size(1024);
  // Compression only for a config that is present and enabled: ZSTD at level 1; otherwise pages
  // are uncompressed.
  if (compression && compression->enabled) {
    builder.compression(parquet::Compression::ZSTD)->compression_level(1);
  } else {
    builder.compression(parquet::Compression::UNCOMPRESSED);
  }
  return builder.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties() {
  // List children keep the Arrow name "item" in the Parquet schema too, so
  // every reader sees the same child name.
  return parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build();
}

}  // namespace detail

// --------------------------------------------------------------- writing

core::Result<std::string> write_segment_temp_file(const std::string& path, const std::vector<SegmentDocument>& docs,
                                                  const std::optional<core::CompressionConfig>& compression,
                                                  const std::vector<TypedColumn>& typed_columns, core::FileSystem& fs,
                                                  const SegmentRowFeed* feed, const MetadataBatch* metadata) {
  // Names are checked before anything touches the file system.
  RETURN_IF_ERROR(check_typed_column_names(typed_columns));
  const std::shared_ptr<arrow::Schema> schema = segment_schema(typed_columns);
  const std::vector<TypedColumn> normalized = normalize_typed_columns(typed_columns);

  // The parent directory must exist before the temporary file can be opened in it.
  RETURN_IF_ERROR(core::create_dirs_durably(fs, {core::parent_dir(path)}));
  const std::string temp = segment_temp_path(path);
  // Exceptions of the writer become a status, so every failing step reaches the cleanup below.
  core::Status status = core::capture_exceptions(
      [&] { return stream_segment_file(fs, temp, schema, normalized, docs, compression, feed, metadata); });
  // A sync failure is handled like a write failure.
  if (status.is_ok()) status = fs.sync_file(temp);
  if (status.is_error()) {
    // The partial file is removed; a failed removal is ignored so the write's own error is
    // returned.
    if (fs.exists(temp)) core::ignore_error(fs.remove_file(temp));
    return status;
  }
  // The synced temporary file is returned for the caller to commit, as write_segment_file does.
  return temp;
}

// Depends only on path, so every write of one segment uses the same temporary name.
std::string segment_temp_path(const std::string& path) { return core::with_extension(path, "parquet.tmp"); }

core::Status write_segment_file(const std::string& path, const std::vector<SegmentDocument>& docs,
                                const std::optional<core::CompressionConfig>& compression,
                                const std::vector<TypedColumn>& typed_columns, core::FileSystem& fs) {
  // The file is written whole under a temporary name, synced and renamed
  // onto the path, so the path holds the old file or the new one.
  ASSIGN_OR_RETURN(const std::string temp, write_segment_temp_file(path, docs, compression, typed_columns, fs));
  return core::commit_synced_temp(fs, temp, path);
}

// --------------------------------------------------------------- reading

// The reader functions below run their bodies through capture_exceptions:
// the footer accessors of the Parquet library throw on some damaged files.

core::Result<std::vector<SegmentDocument>> read_segment_docs(const std::string& path, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<std::vector<SegmentDocument>> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    std::vector<SegmentDocument> docs;
    // The footer's count is not trusted with more than a modest reservation.
    docs.reserve(
        static_cast<size_t>(std::clamp<int64_t>(segment.metadata().num_rows(), 0, kMaxReservedRows)));
    // Every row group in file order; a negative footer count gives none.
    std::vector<int> groups(static_cast<size_t>(std::max(segment.metadata().num_row_groups(), 0)));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    RETURN_IF_ERROR(scan_row_groups(segment, groups, {},
                                    [&](const arrow::RecordBatch& batch, int64_t) -> core::Result<bool> {
                                      RETURN_IF_ERROR(detail::append_docs_from_batch(batch, {}, docs));
                                      return true;
                                    }));
    return docs;
  });
}

core::Status read_segment_docs_in_batches(const std::string& path, core::FileSystem& fs,
                                          const std::function<core::Status(std::vector<SegmentDocument>&)>& take) {
  return core::capture_exceptions([&]() -> core::Status {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    std::vector<int> groups(static_cast<size_t>(std::max(segment.metadata().num_row_groups(), 0)));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    // One vector is reused and cleared before each batch, so take may move documents out of it.
    std::vector<SegmentDocument> docs;
    return scan_row_groups(segment, groups, {}, [&](const arrow::RecordBatch& batch, int64_t) -> core::Result<bool> {
      docs.clear();
      RETURN_IF_ERROR(detail::append_docs_from_batch(batch, {}, docs));
      RETURN_IF_ERROR(take(docs));
      return true;
    });
  });
}

core::Status read_segment_batches_by_column(const std::string& path, core::FileSystem& fs,
                                            const std::function<core::Status(const SegmentBatchByColumn&)>& take) {
  return core::capture_exceptions([&]() -> core::Status {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    std::vector<int> groups(static_cast<size_t>(std::max(segment.metadata().num_row_groups(), 0)));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    // One SegmentBatchByColumn is reset for each batch and handed to take each time.
    SegmentBatchByColumn rows;
    return scan_row_groups(segment, groups, {}, [&](const arrow::RecordBatch& batch, int64_t) -> core::Result<bool> {
      RETURN_IF_ERROR(rows.reset(batch, {}));
      RETURN_IF_ERROR(take(rows));
      return true;
    });
  });
}

core::Result<uint64_t> read_segment_row_count(const std::string& path, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<uint64_t> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    // From the footer only; no pages are read, and a negative count reads as 0.
    return static_cast<uint64_t>(std::max<int64_t>(segment.metadata().num_rows(), 0));
  });
}

core::Result<std::pair<uint64_t, uint64_t>> read_segment_id_bounds(const std::string& path, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<std::pair<uint64_t, uint64_t>> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    const parquet::FileMetaData& metadata = segment.metadata();
    // A file with no rows has no id bounds, so that is an error.
    if (metadata.num_rows() <= 0) return core::Status::corruption("segment has no ids");
    const int leaf = id_leaf_column(segment);
    // -1: no id field; -2: an id field of another type, or not a single leaf.
    if (leaf == -1) return core::Status::corruption("missing id column");
    if (leaf < 0) return core::Status::corruption("id type");

    uint64_t smallest = UINT64_MAX;
    uint64_t largest = 0;
    bool from_statistics = true;
    std::vector<int> groups;
    // Groups without rows carry no ids and are left out of both passes.
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      const auto group = metadata.RowGroup(g);
      if (group->num_rows() <= 0) continue;
      groups.push_back(g);
      const auto bounds = chunk_id_bounds(*group, leaf);
      if (!bounds) {
        from_statistics = false;
        continue;
      }
      smallest = std::min(smallest, bounds->first);
      largest = std::max(largest, bounds->second);
    }
    // Statistics answer only when every non-empty group had them. Example: bounds [1, 100] and
    // [101, 250] give (1, 250).
    if (from_statistics) return std::make_pair(smallest, largest);

    // Otherwise min and max come from every id value of all non-empty groups, including those that
    // had statistics.
    smallest = UINT64_MAX;
    largest = 0;
    bool seen = false;
    RETURN_IF_ERROR(scan_row_groups(
        segment, groups, {leaf}, [&](const arrow::RecordBatch& batch, int64_t) -> core::Result<bool> {
          const auto& ids = static_cast<const arrow::UInt64Array&>(*batch.column(0));
          for (int64_t i = 0; i < ids.length(); ++i) {
            smallest = std::min(smallest, ids.Value(i));
            largest = std::max(largest, ids.Value(i));
          }
          seen = seen || ids.length() > 0;
          return true;
        }));
    // The footer counted rows but the batches held no ids.
    if (!seen) return core::Status::corruption("segment has no ids");
    return std::make_pair(smallest, largest);
  });
}

core::Result<std::vector<SegmentDocument>> read_segment_rows(const std::string& path,
                                                             const std::unordered_set<uint64_t>& wanted,
                                                             std::optional<IdRange> range, core::FileSystem& fs) {
  // An empty request returns before the file is opened.
  if (wanted.empty()) return std::vector<SegmentDocument>();
  return core::capture_exceptions([&]() -> core::Result<std::vector<SegmentDocument>> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    // Tried only when a range is given and every wanted id lies in it, which keeps id - min_id
    // from wrapping.
    if (range && std::all_of(wanted.begin(), wanted.end(),
                             [&](uint64_t id) { return range->min_id <= id && id <= range->max_id; })) {
      // Any failure of the read by position falls back to the scan.
      auto by_position =
          core::capture_exceptions([&] { return read_rows_by_position(segment, wanted, range->min_id); });
      if (by_position.is_ok() && by_position->has_value()) return std::move(**by_position);
    }
    // The scan also covers ids outside the range and files whose rows are not dense in id.
    return scan_rows(segment, wanted);
  });
}

core::Result<bool> segment_has_base_schema(const std::string& path, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<bool> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    return is_base_segment_schema(*segment.schema);
  });
}

core::Result<bool> segment_matches_typed_columns(const std::string& path,
                                                 const std::vector<TypedColumn>& typed_columns,
                                                 core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<bool> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    const arrow::Schema& schema = *segment.schema;
    // A base-schema file has no typed columns, so it matches only an empty list.
    if (is_base_segment_schema(schema)) return typed_columns.empty();
    // Extra fields in the file do not matter; only a missing field, or one whose Arrow type cannot
    // hold the column type, gives false.
    for (const TypedColumn& c : normalize_typed_columns(typed_columns)) {
      const std::shared_ptr<arrow::Field> field = schema.GetFieldByName(c.name);
      if (field == nullptr || !arrow_type_holds(c.type.column_type, *field->type())) return false;
    }
    return true;
  });
}

core::Result<std::vector<std::pair<uint64_t, std::string>>> read_batch_id_text(
    const arrow::RecordBatch& batch) {
  // Checks run in a fixed order, so the first problem found picks the message.
  const auto ids = batch.GetColumnByName("id");
  if (ids == nullptr) return core::Status::corruption("missing id column");
  if (ids->type_id() != arrow::Type::UINT64) return core::Status::corruption("id type");
  const auto texts = batch.GetColumnByName("text");
  if (texts == nullptr) return core::Status::corruption("missing text column");
  if (texts->type_id() != arrow::Type::STRING) return core::Status::corruption("text type");
  const auto& id_array = static_cast<const arrow::UInt64Array&>(*ids);
  const auto& text_array = static_cast<const arrow::StringArray&>(*texts);
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // Texts are copied out, so the pairs outlive the batch.
    out.emplace_back(id_array.Value(i), std::string(text_array.GetView(i)));
  }
  return out;
}

// ------------------------------------------------------- streaming reader

SegmentReader::~SegmentReader() = default;

core::Result<std::shared_ptr<arrow::RecordBatch>> SegmentReader::next() {
  // A null batch means the end of the file.
  return guard_arrow([&] { return batches_->Next(); });
}

core::Status SegmentReader::select_fields(const std::vector<std::string>& names) {
  return core::capture_exceptions([&]() -> core::Status {
    // Replaces batches_ with a reader over every row group limited to the leaves of the named
    // fields; unknown names are ignored and schema_ keeps every field.
    const auto& fields = file_->manifest().schema_fields;
    std::vector<int> leaves;
    // Every Parquet leaf column under a field (lists and structs have
    // several levels, each field at least one leaf).
    const auto collect = [&](const parquet::arrow::SchemaField& field, const auto& self) -> void {
      if (field.is_leaf()) {
        leaves.push_back(field.column_index);
        return;
      }
      for (const parquet::arrow::SchemaField& child : field.children) self(child, self);
    };
    // f indexes both the Arrow schema and schema_fields, so it stays within both.
    for (int f = 0; f < schema_->num_fields() && static_cast<size_t>(f) < fields.size(); ++f) {
      if (std::find(names.begin(), names.end(), schema_->field(f)->name()) != names.end()) {
        collect(fields[f], collect);
      }
    }
    std::vector<int> groups(static_cast<size_t>(std::max(file_->num_row_groups(), 0)));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    ASSIGN_OR_RETURN(batches_, guard_arrow([&] { return file_->GetRecordBatchReader(groups, leaves); }));
    return core::OkStatus();
  });
}

std::optional<uint64_t> SegmentReader::min_id_from_statistics() const {
  // An exception from the footer gives none, as does a missing or mistyped id field.
  auto hint = core::capture_exceptions([&]() -> std::optional<uint64_t> {
    const int field = schema_->GetFieldIndex("id");
    if (field < 0 || schema_->field(field)->type()->id() != arrow::Type::UINT64) return std::nullopt;
    const auto& fields = file_->manifest().schema_fields;
    if (static_cast<size_t>(field) >= fields.size() || !fields[field].is_leaf()) return std::nullopt;
    const int leaf = fields[field].column_index;
    const parquet::FileMetaData& metadata = *file_->parquet_reader()->metadata();
    std::optional<uint64_t> smallest;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      const auto group = metadata.RowGroup(g);
      if (group->num_rows() <= 0) continue;
      const auto bounds = chunk_id_bounds(*group, leaf);
      // One non-empty group without statistics makes the minimum unknown, since its ids could be
      // smaller.
      if (!bounds) return std::nullopt;
      smallest = std::min(smallest.value_or(UINT64_MAX), bounds->first);
    }
    // None also when no group has rows.
    return smallest;
  });
  return hint.is_ok() ? *hint : std::nullopt;
}

core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path, int64_t batch_size,
                                                                 core::FileSystem& fs) {
  return open_segment_reader_choosing(path, batch_size, nullptr, fs);
}

core::Result<std::unique_ptr<SegmentReader>> open_segment_reader_choosing(
    const std::string& path, int64_t batch_size,
    const std::function<std::vector<std::string>(const arrow::Schema&)>& choose, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<std::unique_ptr<SegmentReader>> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    const int64_t rows = segment.metadata().num_rows();
    // Batch size is clamped to [1, rows]: 8192 for a 300-row file gives 300, and an empty file
    // gives 1.
    const int64_t size = std::max<int64_t>(1, std::min(batch_size, rows));
    std::unique_ptr<SegmentReader> reader(new SegmentReader());
    // The reader keeps the whole file's schema even when choose picks fewer fields.
    reader->file_ = std::move(segment.reader);
    reader->schema_ = std::move(segment.schema);
    reader->file_->set_batch_size(size);
    if (choose) {
      // choose sees the full schema and names the fields to read.
      RETURN_IF_ERROR(reader->select_fields(choose(*reader->schema_)));
    } else {
      // Without a chooser every column is read.
      ASSIGN_OR_RETURN(reader->batches_, guard_arrow([&] { return reader->file_->GetRecordBatchReader(); }));
    }
    return reader;
  });
}

namespace {

// The Parquet leaf columns below one schema field, in order.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) {
    out.push_back(field.column_index);
    return;
  }
  for (const parquet::arrow::SchemaField& child : field.children) collect_leaves(child, out);
}

}  // namespace

core::Result<std::unique_ptr<SegmentReader>> open_segment_reader(const std::string& path, int64_t batch_size,
                                                                 const std::vector<std::string>& fields,
                                                                 core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<std::unique_ptr<SegmentReader>> {
    ASSIGN_OR_RETURN(OpenSegment segment, open_segment(fs, path, kSegmentReadBatchRows));
    const int64_t rows = segment.metadata().num_rows();
    const int64_t size = std::max<int64_t>(1, std::min(batch_size, rows));
    // Leaves of the named top-level fields in schema order; names not in the schema are ignored.
    std::vector<int> leaves;
    const auto& schema_fields = segment.reader->manifest().schema_fields;
    for (int f = 0; f < segment.schema->num_fields(); ++f) {
      const std::string& name = segment.schema->field(f)->name();
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
      if (static_cast<size_t>(f) < schema_fields.size()) collect_leaves(schema_fields[f], leaves);
    }
    std::vector<int> groups(static_cast<size_t>(segment.metadata().num_row_groups()));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    std::unique_ptr<SegmentReader> reader(new SegmentReader());
    reader->file_ = std::move(segment.reader);
    reader->file_->set_batch_size(size);
    ASSIGN_OR_RETURN(reader->batches_,
                     guard_arrow([&] { return reader->file_->GetRecordBatchReader(groups, leaves); }));
    // schema_ holds only the chosen fields here, unlike the chooser variant.
    reader->schema_ = reader->batches_->schema();
    return reader;
  });
}

core::Result<std::vector<std::pair<uint64_t, std::optional<std::vector<float>>>>> read_batch_id_embedding(
    const arrow::RecordBatch& batch) {
  const auto ids = batch.GetColumnByName("id");
  if (ids == nullptr) return core::Status::corruption("missing id column");
  if (ids->type_id() != arrow::Type::UINT64) return core::Status::corruption("id type");
  const auto& id_array = static_cast<const arrow::UInt64Array&>(*ids);
  // The embedding column is optional: absent, or not a list of 32-bit floats, leaves every
  // embedding none.
  const auto embeddings = batch.GetColumnByName("embedding");
  const arrow::ListArray* lists = nullptr;
  if (embeddings != nullptr && embeddings->type_id() == arrow::Type::LIST &&
      static_cast<const arrow::ListType&>(*embeddings->type()).value_type()->id() == arrow::Type::FLOAT) {
    lists = static_cast<const arrow::ListArray*>(embeddings.get());
  }
  std::vector<std::pair<uint64_t, std::optional<std::vector<float>>>> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    std::optional<std::vector<float>> embedding;
    // A null or zero-length list gives no embedding, so an empty list reads back as none.
    if (lists != nullptr && !lists->IsNull(i) && lists->value_length(i) > 0) {
      const auto& values = static_cast<const arrow::FloatArray&>(*lists->values());
      // Row i's values start at its offset in the shared child array and are copied out.
      const float* raw = values.raw_values() + lists->value_offset(i);
      embedding.emplace(raw, raw + lists->value_length(i));
    }
    out.emplace_back(id_array.Value(i), std::move(embedding));
  }
  return out;
}

}  // namespace quivra::storage
