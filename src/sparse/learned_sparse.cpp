#include "sparse/learned_sparse.h"

#include <algorithm>

namespace quivra::sparse {

LearnedSparseIndex new_learned_sparse_index() { return LearnedSparseIndex(); }

uint32_t intern_sparse_term(LearnedSparseIndex& index, std::string_view term) {
  auto it = index.term_ids.find(term);
  if (it != index.term_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(index.terms.size());
  index.terms.emplace_back(term);
  index.term_ids.emplace(std::string(term), id);
  return id;
}

void learned_sparse_add_document(LearnedSparseIndex& index, uint64_t doc_id, const SparseDocWeights& weights) {
  index.doc_count += 1;
  for (const auto& [term, weight] : weights) {
    if (weight == 0.0f) continue;
    const uint32_t id = intern_sparse_term(index, term);
    index.postings[id].push_back(LearnedPosting{doc_id, weight});
  }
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
