// LearnedSparseIndex: the inverted index over the learned-sparse term weights
// of one table's documents (term -> (document, weight) list), held by the
// table corpus and stored as the table's LSP1 file.
//
// Thread-safety: no internal locking. Building needs exclusive access;
// searches only read and may share an index while nothing changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/search_request.h"
#include "sparse/bm25.h"

namespace quivra::sparse {

struct LearnedPosting {
  uint64_t doc_id = 0;
  float weight = 0.0f;
  friend bool operator==(const LearnedPosting&, const LearnedPosting&) = default;
};

// term id -> that term's postings.
using LearnedPostingMap = std::unordered_map<uint32_t, std::vector<LearnedPosting>>;

// A document's learned-sparse weights: term -> weight, in a fixed order.
using SparseDocWeights = core::TextWeightMap;

// Term ids are positions in `terms`, given in order of first sight.
// `postings` holds, per term id, one entry per document that has the term
// with a non-zero weight, in the order added; searches need ascending
// document order, which adding in ascending id order or
// finish_learned_sparse_index gives. Weights are stored as given (negative
// and NaN included); only weights equal to zero are left out.
struct LearnedSparseIndex {
  std::vector<std::string> terms;
  std::unordered_map<std::string, uint32_t, TermHash, TermEqual> term_ids;  // inverse of `terms`
  LearnedPostingMap postings;
  uint32_t doc_count = 0;  // documents added, also those whose weights were all zero
  friend bool operator==(const LearnedSparseIndex&, const LearnedSparseIndex&) = default;
};

LearnedSparseIndex new_learned_sparse_index();

// The id of `term`, appending it to `terms` (and `term_ids`) when new.
uint32_t intern_sparse_term(LearnedSparseIndex& index, std::string_view term);

// doc_count + 1, then one posting (doc_id, w) per non-zero weight w (NaN
// counts as non-zero), in the map's order.
void learned_sparse_add_document(LearnedSparseIndex& index, uint64_t doc_id, const SparseDocWeights& weights);

// Takes the postings of the documents `ids` out of every list (a loaded
// index keeps no document's weights, so every list is visited); doc_count
// loses one per document that had a posting. Terms stay interned. Answers
// that number of documents.
size_t learned_sparse_remove_documents(LearnedSparseIndex& index, const std::unordered_set<uint64_t>& ids);

// The same index with `term_ids` rebuilt from `terms` (a term listed twice
// keeps its last position) and every posting list out of document order
// sorted by document id (stable: equal ids keep their order).
LearnedSparseIndex finish_learned_sparse_index(LearnedSparseIndex&& index);

LearnedSparseIndex clone_learned_sparse_index(const LearnedSparseIndex& index);

}  // namespace quivra::sparse
