/*
 * Builds and edits the in-memory learned-sparse inverted index. Terms are interned to dense ids,
 * and each added document appends one posting per non-zero weight. Removal strips postings by
 * document id. Finishing rebuilds the term lookup and sorts every list by document. Documents may
 * be added in any id order, but finish_learned_sparse_index must run before searches that need
 * ascending ids.
 */
#include "sparse/learned_sparse.h"

#include <algorithm>

namespace quivra::sparse {

LearnedSparseIndex new_learned_sparse_index() { return LearnedSparseIndex(); }

uint32_t intern_sparse_term(LearnedSparseIndex& index, std::string_view term) {
  auto it = index.term_ids.find(term);
  if (it != index.term_ids.end()) return it->second;
  // The new id is the current term count, so ids stay dense: with 3 terms interned, a new term
  // gets id 3 and lands at terms[3].
  const auto id = static_cast<uint32_t>(index.terms.size());
  index.terms.emplace_back(term);
  index.term_ids.emplace(std::string(term), id);
  return id;
}

void learned_sparse_add_document(LearnedSparseIndex& index, uint64_t doc_id, const SparseDocWeights& weights) {
  index.doc_count += 1;
  for (const auto& [term, weight] : weights) {
    // A zero weight neither interns its term nor adds a posting, though doc_count has already been
    // raised for the document.
    if (weight == 0.0f) continue;
    const uint32_t id = intern_sparse_term(index, term);
    index.postings[id].push_back(LearnedPosting{doc_id, weight});
  }
}

size_t learned_sparse_remove_documents(LearnedSparseIndex& index, const std::unordered_set<uint64_t>& ids) {
  if (ids.empty()) return 0;
  std::unordered_set<uint64_t> found;
  for (auto& [term, list] : index.postings) {
    std::erase_if(list, [&](const LearnedPosting& p) {
      if (ids.count(p.doc_id) == 0) return false;
      found.insert(p.doc_id);
      return true;
    });
  }
  // Lists emptied by the removal are dropped, so no term id keeps an empty vector.
  std::erase_if(index.postings, [](const auto& entry) { return entry.second.empty(); });
  // The min keeps doc_count from wrapping below zero: with doc_count 2 and 3 documents found, it
  // becomes 0.
  index.doc_count -= std::min<uint32_t>(index.doc_count, static_cast<uint32_t>(found.size()));
  return found.size();
}

LearnedSparseIndex finish_learned_sparse_index(LearnedSparseIndex&& index) {
  index.term_ids.clear();
  index.term_ids.reserve(index.terms.size());
  for (size_t i = 0; i < index.terms.size(); ++i) {
    index.term_ids.insert_or_assign(index.terms[i], static_cast<uint32_t>(i));
  }
  const auto by_doc = [](const LearnedPosting& a, const LearnedPosting& b) { return a.doc_id < b.doc_id; };
  for (auto& [id, list] : index.postings) {
    if (!std::is_sorted(list.begin(), list.end(), by_doc)) std::stable_sort(list.begin(), list.end(), by_doc);
  }
  return std::move(index);
}

LearnedSparseIndex clone_learned_sparse_index(const LearnedSparseIndex& index) { return index; }

}  // namespace quivra::sparse
