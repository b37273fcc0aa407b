// Row scans of one segment file: every row's id, or every row's id with the
// metadata of a few keys, streamed row group by row group in record batches
// of kSegmentReadBatchRows rows. Only the columns the scan needs are read
// (Parquet column projection), so a scan of a wide file that needs two keys
// reads two or three columns, and memory holds one batch at a time.
//
// Errors are texts: the operating system's (opening the file), the Parquet
// library's (footer, pages), "missing id column" and "id type" (a file with
// rows but no UInt64 `id`), the `metadata_json` errors of the segment codec,
// and whatever the row callback returns. The first error ends the scan; rows
// already handed on stay handed on.
//
// Thread-safety: no shared state; scans of the same file may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"
#include "storage/metadata_codec.h"
#include "storage/typed_column.h"

namespace quivra::storage {

// One row's metadata; the map type of the in-memory documents.
using MetadataRow = std::map<std::string, std::string, std::less<>>;

// Called once per row with the row's id and metadata; the map is reused for
// the next row. An error stops the scan and is returned.
using ProjectedRowFn = std::function<core::Status(uint64_t id, MetadataRow& metadata)>;

// Called once per batch with the batch's ids and the metadata of the keys.
using MetadataBatchFn = std::function<core::Status(const MetadataColumns& batch)>;

// Hands every batch of the segment file at `path` to `on_batch` in file
// order, read with the fields of `keys` only (metadata_fields_for_keys).
core::Status scan_segment_metadata_batches(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                           const MetadataKeys& keys, const MetadataBatchFn& on_batch,
                                           core::FileSystem& fs = core::default_file_system());

// Hands every row of the segment file at `path` to `on_row` in file order,
// with the metadata entries under `keys` that a whole read
// (decode_batch_metadata with `typed_columns`) would give it, and no others.
// `keys` absent means every key (all columns are read).
core::Status scan_segment_metadata_rows(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                        const std::optional<MetadataKeys>& keys, const ProjectedRowFn& on_row,
                                        core::FileSystem& fs = core::default_file_system());

// The values of one metadata key in a batch of scan_segment_typed_keys, as
// the file stores them: a row's text is the number rendered (Int: an
// Int64Array, render_int_value; Float: a DoubleArray, render_float_value)
// or the string itself (Text: a StringArray, or a DictionaryArray of Int32
// indices into a StringArray, as Parquet's dictionary pages give them). A
// null row lacks the key.
struct TypedKeyValues {
  enum class Kind : uint8_t { Int, Float, Text };
  Kind kind = Kind::Text;
  const arrow::Array* values = nullptr;
};

// One batch of scan_segment_typed_keys: the ids and, per key (in the order
// of `keys`), its values. Valid during the callback only.
struct TypedKeyBatch {
  const arrow::UInt64Array* ids = nullptr;  // null when the scan was asked for none
  int64_t rows = 0;
  std::vector<TypedKeyValues> keys;
};

using TypedKeyBatchFn = std::function<core::Status(const TypedKeyBatch& batch)>;

// The typed-column form of scan_segment_metadata_batches: when every key of
// `keys` is held by a typed Int, Float or Text column of the file (so that
// no row can carry it in `metadata_json`), hands every batch to `on_batch`
// in file order, the text columns read as Parquet's dictionaries (each
// distinct text of a row group decoded once), and answers true; every row
// then has exactly the texts a projected read (MetadataColumns) gives it.
// Answers false, having read no row, for any other file (base schema, no
// UInt64 `id`, a key in `metadata_json` or in a column of another type):
// the caller then takes scan_segment_metadata_batches. Without `with_ids`
// the `id` column is not read when there is a key (the batches then have no
// ids). Batches follow the row groups of kSegmentRowGroupRows rows. Errors:
// the file's and Parquet's, and whatever the callback returns.
core::Result<bool> scan_segment_typed_keys(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                           const MetadataKeys& keys, bool with_ids, const TypedKeyBatchFn& on_batch,
                                           core::FileSystem& fs = core::default_file_system());

// Hands the id of every row of the segment file at `path` to `on_id` in file
// order, reading the `id` column only.
core::Status scan_segment_row_ids(const std::string& path, const std::function<core::Status(uint64_t id)>& on_id,
                                  core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::storage
