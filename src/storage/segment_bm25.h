// The BM25 index of one segment file: its ids and texts, added in file order
// to a fresh in-memory index that is then frozen. The table store writes it
// as the segment's block-max postings side file.
//
// Thread-safety: no shared state; any number of calls may run at once.
#pragma once

#include <string>

#include "core/file_system.h"
#include "core/status.h"
#include "sparse/bm25_snapshot.h"

namespace quivra::storage {

// Errors: those of opening the file and reading its batches (segment_file.h),
// and of read_batch_id_text ("missing id column", "id type",
// "missing text column", "text type").
core::Result<sparse::Bm25Snapshot> build_bm25_from_segment(const std::string& path,
                                                           core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::storage
