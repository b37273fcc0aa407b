// LSP1: the file format of a table's learned-sparse index ("sparse.bin"), its
// encoder, decoder and whole-file writer. All integers little-endian.
//
//   offset 0   4 bytes  magic "LSP1"
//          4   1 byte   version 1
//          5   3 bytes  zero (not checked on reading)
//          8   u32      doc_count
//         12   u32      number of terms n
//         16   dictionary: n entries in term-id order, each
//                u16 term length L | L bytes of UTF-8 | u32 block offset | u32 block length
//          .   postings area: n blocks back to back in term-id order, each
//                u32 count c | c x (varint document-id delta | f32 weight)
// Block offsets count from the start of the postings area; a block's length
// includes its count. Document ids ascend within a block; the first delta is
// the id itself.
//
// Thread-safety: pure functions over values; write_lsp1_file goes through the
// given FileSystem, which is safe to share.
#pragma once

#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "sparse/learned_sparse.h"

namespace quivra::sparse {

// The file image of `index`. Posting lists out of document order are written
// sorted (the index is not changed). An index that could not be read back as
// it is has no LSP1 form: "LSP1: term longer than 65535 bytes", "LSP1:
// invalid utf8 term", "LSP1: duplicate term" (a term listed twice in `terms`) and "LSP1: postings area
// too large" (a block offset or length beyond the u32 range).
core::Result<std::string> encode_lsp1(const LearnedSparseIndex& index);

// Encodes `index` and replaces the file at `path` with it through a temporary
// sibling (the path's last extension replaced by "lsp1.tmp"), synced, renamed
// onto `path`, directory synced. An index that cannot be encoded leaves the
// old file untouched. File-system errors come back as the file system's
// texts. The directory is not created here; it must exist.
core::Status write_lsp1_file(core::FileSystem& fs, const std::string& path, const LearnedSparseIndex& index);

// Decodes a whole LSP1 file. Terms get ids 0..n-1 in dictionary order; a term
// whose block has count 0 gets no posting list; lists keep the file's order
// (finish_learned_sparse_index sorts any list that is out of order). Damage
// gives an error text that names the format, for example "LSP1: bad magic",
// "LSP1: truncated dict (term)", "LSP1: postings out of range",
// "LSP1: overlapping postings" (two entries' blocks share bytes),
// "varbyte: unexpected end", "LSP1: duplicate term". No count read from the
// file reserves more memory than the remaining bytes could hold, and every
// block is decoded once, so decoded memory stays proportional to the file.
core::Result<LearnedSparseIndex> decode_lsp1(std::string_view bytes);

}  // namespace quivra::sparse
