// Block-max BM25 search over a QBM3 file image (qbm3.h): the k best documents
// for a query, read in place from the file's blocks without building any
// in-memory index.
//
// Scoring: each distinct query token found in the dictionary is a term with
//   idf = ln(((N - df) + 0.5) / (df + 0.5) + 1)   (f32; N = max(doc_count, 1))
// and a document's score is the sum, over the query terms it holds, of
// qbm3_tf_score(tf, avg_doc_len) * idf (k1 = 1.2, b = 0.75, the posting's tf
// standing in for the document length; a query token counts once however
// often it occurs). Of more than 32 terms only the 32 with the highest idf
// take part (equal idf: fewer postings first). Terms are summed in ascending
// order of their posting counts (stable over query order), so a document's
// score is the same bit for bit on every path.
//
// Paths: one term is scanned block after block; several terms run a
// block-max WAND loop that skips documents and whole blocks which cannot
// reach the current k-th score. Both split long lists over the threads of the
// calling thread's oneTBB arena, or, when the caller runs in none, of a
// process-wide arena created on first use (default size: the machine's
// hardware concurrency). One term: only above 2048 blocks, at least 512
// blocks per piece. Several terms: only when some term has 2049 readable
// blocks or more, at most 8 document-id ranges. Pieces run as tasks of the
// caller's arena while the caller helps (never a blocking wait on a pool);
// the result does not depend on the number of threads.
//
// Damage never fails the search: a term whose postings header or first block
// lies outside the file is left out; a term's postings end at its first block
// that cannot be read or decoded.
//
// Thread-safety: reads the view and its bytes only; any number of searches
// may share one view.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/candidate.h"
#include "sparse/qbm3.h"

namespace quivra::sparse {

// At most k (id, score) rows, score descending, equal scores by ascending id
// (NaN scores after all others). k = 0 returns the empty set without
// tokenizing; so does a query none of whose tokens are in the dictionary.
// A document id of 2^64 - 1 is never returned by the many-term path (it marks
// exhausted cursors).
// REQUIRES: the bytes of `view` outlive the call; the dictionary is in the
// order encode_qbm3 writes (otherwise terms may not be found).
core::CandidateSet search_qbm3(const Qbm3View& view, std::string_view query, uint64_t k);

}  // namespace quivra::sparse
