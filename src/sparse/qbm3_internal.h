// The two halves of decode_qbm3_block, for the block-max search, which
// positions its cursors on document ids and decodes a block's term
// frequencies only when it scores a posting of that block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sparse/qbm3.h"

namespace quivra::sparse::detail {

// Terms per run of encode_qbm3; a snapshot of fewer terms is one run.
inline constexpr size_t kQbm3TermsPerRun = 2048;

// encode_qbm3 with the terms (in file order) cut into runs of
// `terms_per_run` (0 taken as 1), encoded at once; the image does not depend
// on the run length.
core::Result<std::string> encode_qbm3_in_runs(const Bm25Snapshot& snapshot, size_t terms_per_run,
                                              std::vector<std::string>* sorted_terms);

using Qbm3TermInput = sparse::Qbm3TermInput;

// The image encode_qbm3 makes of a snapshot with these terms, document
// count and average length. REQUIRES: `terms` distinct and sorted by their
// bytes.
core::Result<std::string> encode_qbm3_terms(std::span<const Qbm3TermInput> terms, uint32_t doc_count,
                                            float avg_doc_len, size_t terms_per_run,
                                            std::vector<std::string>* sorted_terms);

// The count ids of the block (decode_qbm3_block's id rule) into ids[0, count).
// REQUIRES: `header` from read_qbm3_block_header over `bytes` and
// qbm3_block_header_valid(header).
void unpack_qbm3_ids(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                     uint64_t* ids);

// The count tfs of the block (decode_qbm3_block's tf rule) into tfs[0, count);
// errors "invalid QBM3 block count" (a count above the block size, so tfs
// never needs more room than a block), "truncated QBM3 tf varints" and
// "over-long QBM3 tf varint". When `tf_end` is given it receives the offset
// just past the count-th varint.
// REQUIRES: as unpack_qbm3_ids.
core::Status decode_qbm3_tfs(std::string_view bytes, const Qbm3BlockHeader& header, uint32_t* tfs,
                             uint64_t* tf_end = nullptr);

// The quick judgement of check_qbm3_list: true only for a list that reads
// as the writer lays it out, decided from each block's header, deltas and tf
// bytes without rebuilding its ids (a block whose tfs are not all one-byte
// varints has them decoded). False is no verdict: the reading below decides.
bool qbm3_list_reads_as_written(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len);

// check_qbm3_list by decoding every block of the list as the readers do
// (Qbm3ListReader with Qbm3ListChecks::AsWritten): the same verdict, and the
// reading whose errors check_qbm3_list answers when the quick judgement
// above gives none.
core::Status check_qbm3_list_decoded(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len);

// decode_qbm3_block, also giving the offset just past the block's count-th
// tf varint in `tf_end` when that is given.
core::Status decode_qbm3_block_to(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                                  Qbm3Block& out, uint64_t* tf_end);

}  // namespace quivra::sparse::detail
