// The streaming merge of segment files: one new segment file holding the rows
// of several existing ones in ascending id order, without the rows of deleted
// ids, in the column layout the table declares now. It is the merge step of a
// compaction run (compaction.h). Sources are read batch by batch and the
// target is written as it goes, so memory stays bounded whatever the sizes.
//
// Thread-safety: no shared state; the caller must not let anything else write
// the target path while the merge runs.
#pragma once

#include <arrow/type.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/schema.h"
#include "core/status.h"
#include "storage/tombstones.h"

namespace quivra::storage {

struct MergeOutcome {
  uint64_t min_id = 0;     // smallest id written; 0 when no row was written
  uint64_t max_id = 0;     // largest id written; 0 when no row was written
  uint64_t row_count = 0;  // rows written
  // The ids of the rows left out because they were in the tombstone set, in
  // the order met (each id as often as a source held it).
  std::vector<uint64_t> dropped_ids;
};

// Writes the rows of `sources` (full paths, at least one) to `target` in the
// column layout `target_schema` (segment_schema of the table's typed
// columns), leaving out every row whose id is in `tombstones`.
//
// Order: rows come out by ascending id; a source's rows keep their order, and
// where sources interleave, batches are cut at each crossing (ties by source
// order). Input whose ids repeat across sources or do not ascend within one
// is merged without losing a row, but its output order is then unspecified.
//
// Layout: for each field of `target_schema`, the source column of that name,
// converted by an Arrow cast when its type differs; a value that does not
// convert becomes null in the column. A nullable field that a source lacks is
// filled with nulls (a source written before a typed column was declared);
// a missing non-nullable field is the error
// "merge: source batch missing column '{}'". A source column that the target
// does not name, and a value that did not convert, is not dropped: it is kept
// in `metadata_json` as the text a reader of the source would see.
//
// Sources are read with `batch_size` rows per batch (0 means 65536); memory
// holds at most one batch per source whose rows are due, plus the writer's
// current row group. The pages are ZSTD level 1 when `compression` is present
// and enabled, otherwise not compressed (as a flushed segment).
//
// Durability: the file is written through `fs` into the sibling
// target + ".tmp", synced, renamed onto `target` and the directory synced, so
// `target` never holds a partial file; the parent directory is created when
// missing. On error the temporary file is removed (best effort) and `target`
// is untouched. Sources are only read, never removed.
//
// Errors: "merge_segments_streaming: no source segments"; the segment
// reader's texts (also for a batch after the first: a source is never taken
// as complete early); "merge: source batch missing column 'id'" for a source
// without a UInt64 id column, "merge: null id in source" for null ids;
// "merge: cast column '{}': {}" when Arrow refuses a type conversion outright;
// the Parquet writer's and the file system's texts.
core::Result<MergeOutcome> merge_segments_streaming(const std::vector<std::string>& sources,
                                                    const std::string& target,
                                                    const std::shared_ptr<arrow::Schema>& target_schema,
                                                    uint64_t batch_size, const TombstoneSet& tombstones,
                                                    const std::optional<core::CompressionConfig>& compression,
                                                    core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::storage
