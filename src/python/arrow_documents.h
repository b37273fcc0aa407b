// Arrow record batches to document inputs (Table.add_arrow outside bulk
// ingest). Plain C++: no Python object is involved.
//
// Per batch: the text column is the column named "text" whatever its type,
// else the first string column (Utf8, LargeUtf8 or Utf8View); the embedding
// column is "embedding", else "vector"; every other column except "id" is
// metadata (a fallback text column is metadata under its own name too).
// Per row: a null or non-string text refuses the batch ("missing text at row
// {}"), an empty text skips the row; metadata texts come from string, Int32,
// Int64, UInt32, UInt64, Float32 and Float64 values (shortest plain decimal
// for floats), other types and nulls give no entry; an embedding comes from a
// List, LargeList or FixedSizeList of Float32, Float64, Int32 or Int64 items
// and is absent for a null row or a column that holds no lists, while a list
// column of other items, a null item or a non-finite item refuses the batch.
// Sliced arrays are read at their offsets.
//
// Thread-safety: pure function over immutable batches.
#pragma once

#include <arrow/record_batch.h>

#include <memory>
#include <vector>

#include "core/status.h"
#include "runtime/document_table.h"

namespace quivra::python {

// All documents of all batches in stream order, or the first error:
// "Arrow batch requires a Utf8 text column", "missing text at row {}",
// "Arrow embedding column `{}` has unsupported type {}", "embedding at row {}
// has a null value at item {}", "embedding at row {} has a non-finite value
// at item {}" (rows numbered within their batch). Batches without rows are
// skipped unchecked.
core::Result<std::vector<runtime::DocumentInput>> record_batches_to_documents(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// The first of those embedding errors that the conversion of the batch
// would meet, found without converting it (for bulk ingest, whose store
// converts the batches itself: an add refused whole before any batch is
// written). Rows that the conversion skips or refuses for their text are not
// looked at.
core::Status check_batch_embeddings(const arrow::RecordBatch& batch);

}  // namespace quivra::python
