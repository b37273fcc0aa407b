// Pieces of the BM25 search shared by its two forms (over the maps, and
// block-max over a live index's term table), and entry points for tests and
// benchmarks inside the project.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"

namespace quivra::sparse::detail {

inline constexpr size_t kMaxQueryTerms = 32;

// build_bm25_snapshot with `docs_per_range` documents per tokenizing range
// and the terms shared out over `term_shares` gatherers (both at least 1);
// the snapshot does not depend on either. build_bm25_snapshot picks them
// from the list's size.
Bm25Snapshot build_bm25_snapshot_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                           size_t term_shares);

// build_bm25_snapshot_with_qbm3 with the ranges and shares given (the image
// and terms of encode_qbm3 of the same snapshot, whatever they are).
Bm25SnapshotImage build_bm25_snapshot_with_qbm3_in_ranges(std::span<const Bm25Document> documents,
                                                          size_t docs_per_range, size_t term_shares);

// build_bm25_batch_with_qbm3 with the ranges and shares given (always the
// arrays, never a snapshot, whatever the list's size).
Bm25BatchImage build_bm25_batch_with_qbm3_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                                    size_t term_shares);

// build_qbm3_image with the ranges and shares given.
core::Result<std::string> build_qbm3_image_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                                     size_t term_shares, std::vector<std::string>* sorted_terms);

// bm25_search with the WAND pruning switched on or off. With `prune` false
// every document of every query term is scored (exhaustive document-at-a-time
// scoring); the answer is the same as with pruning. `postings_sorted` true
// promises that every list is in non-decreasing id order (no check is made).
core::CandidateSet bm25_search_impl(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                                    const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                                    std::string_view query, size_t k, float k1, float b, bool prune,
                                    bool postings_sorted);

// The block-max search of bm25_search(const Bm25Index&, ...), or nullopt
// when the index's term table cannot answer the query (see bm25.h).
std::optional<core::CandidateSet> bm25_block_max_search(const Bm25Index& index, std::string_view query, size_t k,
                                                        float k1, float b);

// True for the (k1, b) the pruning bounds hold for.
inline bool params_bound_scores(float k1, float b) {
  return std::isfinite(k1) && k1 >= 0.0f && b >= 0.0f && b <= 1.0f;
}

// A term that takes part in a search: its text (a view into the caller's
// token list), what the lookup found for it, its idf and its weight.
template <typename Found>
struct Bm25QueryTerm {
  std::string_view term;
  Found found;
  float idf = 0.0f;
  float weight = 0.0f;
};

// The terms of a search over the tokens of the query: each distinct token
// once, in order of first occurrence, weighted by its count; tokens without
// postings dropped (`lookup(token)` returns nullopt for them, otherwise the
// found handle and the document frequency); of more than kMaxQueryTerms terms
// the kMaxQueryTerms of highest idf (equal idf: byte-wise smaller term first).
template <typename Found, typename Lookup>
std::vector<Bm25QueryTerm<Found>> select_query_terms(const std::vector<std::string>& tokens, uint32_t doc_count,
                                                     Lookup&& lookup) {
  const float n_docs = std::max(static_cast<float>(doc_count), 1.0f);
  std::vector<std::pair<std::string_view, uint32_t>> distinct;
  {
    std::unordered_map<std::string_view, size_t> position;
    position.reserve(tokens.size());
    distinct.reserve(tokens.size());
    for (const std::string& token : tokens) {
      auto [it, inserted] = position.try_emplace(token, distinct.size());
      if (inserted) {
        distinct.emplace_back(token, 1);
      } else {
        ++distinct[it->second].second;
      }
    }
  }
  std::vector<Bm25QueryTerm<Found>> terms;
  terms.reserve(distinct.size());
  for (const auto& [token, count] : distinct) {
    std::optional<std::pair<Found, float>> hit = lookup(token);
    if (!hit) continue;
    const float df = hit->second;
    const float idf = std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
    terms.push_back(Bm25QueryTerm<Found>{token, hit->first, idf, static_cast<float>(count) * idf});
  }
  if (terms.size() > kMaxQueryTerms) {
    std::stable_sort(terms.begin(), terms.end(), [](const Bm25QueryTerm<Found>& x, const Bm25QueryTerm<Found>& y) {
      if (x.idf != y.idf) return x.idf > y.idf;
      return x.term < y.term;
    });
    terms.resize(kMaxQueryTerms);
  }
  return terms;
}

// The length normalisation and term contribution of the search, all in f32:
//   norm(dl)            = ((dl * b) / max(avg_doc_len, 1) + (1 - b)) * k1
//   contribution(tf, w) = ((tf * (1 + k1)) * w) / (norm + tf)
struct Bm25Scorer {
  float k1;
  float b;
  float k1_plus_1;
  float one_minus_b;
  float length_divisor;

  Bm25Scorer(float k1_in, float b_in, float avg_doc_len)
      : k1(k1_in),
        b(b_in),
        k1_plus_1(1.0f + k1_in),
        one_minus_b(1.0f - b_in),
        length_divisor(std::max(avg_doc_len, 1.0f)) {}

  float norm(float dl) const { return ((dl * b) / length_divisor + one_minus_b) * k1; }
  float contribution(float tf, float weight, float norm) const { return ((tf * k1_plus_1) * weight) / (norm + tf); }
};

}  // namespace quivra::sparse::detail
