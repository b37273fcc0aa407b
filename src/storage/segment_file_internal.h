// Writer settings shared by the writers of segment files (a flushed segment,
// a merged one), so that both produce the same layout: row groups of
// kSegmentRowGroupRows rows, ZSTD level 1 or no compression, the Arrow schema
// stored in the footer with list children named "item".
//
// Thread-safety: pure functions; the returned properties are immutable.
#pragma once

#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <memory>
#include <optional>

#include "core/schema.h"

namespace quivra::storage::detail {

// ZSTD level 1 when `compression` is present and enabled, otherwise none.
std::shared_ptr<parquet::WriterProperties> segment_writer_properties(
    const std::optional<core::CompressionConfig>& compression);

std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties();

}  // namespace quivra::storage::detail
