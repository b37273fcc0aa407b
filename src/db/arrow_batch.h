// One Apache Arrow record batch as segment documents, for bulk ingest.
//
// Column roles, by field name in the batch's schema (types are compared
// logically: the names of nested list fields do not matter):
//   text       the first field named "text", else the first string field
//              (Utf8, LargeUtf8 or Utf8View, the form polars exports);
//              required
//   id         the first field named "id": Int64, UInt64 or a string field
//              holding an unsigned decimal (an optional leading "+")
//   embedding  the first field named "embedding", else the first named
//              "vector": a List, LargeList or FixedSizeList of Float32,
//              Float64, Int32 or Int64, converted to f32
//   metadata   every field not named "text", "id", "embedding" or "vector",
//              in schema order (a string field chosen as text under another
//              name is also metadata); a later column of the same name wins
//              where both have a value
// Metadata text of a cell: strings unchanged; Int32, Int64, UInt32, UInt64
// in decimal; Float32 and Float64 as the shortest text that reads back as
// the same value, never with an exponent ("3", "2.5", "NaN", "inf", "-0");
// a null cell or a column of any other type gives no entry.
//
// Rows: a row whose text is empty is skipped and takes no id. A row takes
// its id from the id column, or, when it has none there (no column, a null
// cell, a text that does not read as a number), the running next id, which
// starts at `start_id` and moves past every id given out.
//
// Refused (the batch yields nothing; each error names the column or the row
// and the value): no text column ("Arrow batch requires a Utf8 text
// column"), a null text ("missing text at row {r}"), a role column of a type
// it cannot take, an explicit id that is negative, of 2^32 or more, below
// `start_id` or given twice, an embedding value that is null or not finite
// after conversion to f32.
//
// Sliced arrays are read at their offsets. Thread-safety: pure functions.
#pragma once

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "storage/metadata_codec.h"
#include "storage/segment_document.h"

namespace quivra::db {

// Explicit ids must lie below this bound.
inline constexpr uint64_t kMaxExplicitId = uint64_t{1} << 32;

// The documents of the batch in row order (see the file comment).
core::Result<std::vector<storage::SegmentDocument>> record_batch_to_documents(const arrow::RecordBatch& batch,
                                                                              uint64_t start_id);

// The value of a Utf8, LargeUtf8 or Utf8View column at `row`; none for a
// null cell or a column of another type. Valid while the array lives.
std::optional<std::string_view> string_cell(const arrow::Array& column, int64_t row);

// The metadata text of one cell (see the file comment); none for a null
// cell or a type that gives no entry.
std::optional<std::string> metadata_cell_text(const arrow::Array& column, int64_t row);

// The length of the row's list in a LIST, LARGE_LIST or FIXED_SIZE_LIST
// column (0 for a null row); none for a column of another type.
std::optional<size_t> list_cell_length(const arrow::Array& column, int64_t row);

// The embedding length of each document the batch yields (its rows with a
// non-empty text, in row order; 0 for a document without an embedding), read
// from the list lengths alone: what record_batch_to_documents would give,
// without converting the batch. Empty for a batch whose columns it refuses;
// a row whose text is null (refused) ends the list.
std::vector<size_t> record_batch_embedding_lengths(const arrow::RecordBatch& batch);

// The first metadata value of the documents of the batch (by row; `row` is
// the batch's row) that `check` refuses: what record_batch_to_documents
// would hand the segment writer, checked without converting the batch.
// None also for a batch that record_batch_to_documents refuses.
std::optional<storage::RefusedTypedValue> first_refused_typed_value(const arrow::RecordBatch& batch,
                                                                    const storage::TypedValueCheck& check);

}  // namespace quivra::db
