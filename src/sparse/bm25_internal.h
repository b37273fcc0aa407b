// Entry points of the BM25 search for benchmarks inside the project.
#pragma once

#include "sparse/bm25.h"

namespace quivra::sparse::detail {

// bm25_search with the WAND pruning switched on or off. With `prune` false
// every document of every query term is scored (exhaustive document-at-a-time
// scoring); the answer is the same as with pruning. `postings_sorted` true
// promises that every list is in non-decreasing id order (no check is made).
core::CandidateSet bm25_search_impl(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                                    const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                                    std::string_view query, size_t k, float k1, float b, bool prune,
                                    bool postings_sorted);

}  // namespace quivra::sparse::detail
