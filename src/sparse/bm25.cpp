#include "sparse/bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "sparse/bm25_internal.h"
#include "sparse/tokenizer.h"
#include "sparse/top_k.h"
#include "sparse/wand_internal.h"

namespace quivra::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 32;

struct QueryTerm {
  std::string_view term;
  const std::vector<Bm25Posting>* list = nullptr;
  float idf = 0.0f;
  float weight = 0.0f;
};

bool params_bound_scores(float k1, float b) { return std::isfinite(k1) && k1 >= 0.0f && b >= 0.0f && b <= 1.0f; }

// The distinct tokens with their counts, in order of first occurrence. The
// views point into `tokens`.
std::vector<std::pair<std::string_view, uint32_t>> count_query_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::pair<std::string_view, uint32_t>> distinct;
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
  return distinct;
}

}  // namespace

void bm25_add_document(Bm25Index& index, uint64_t doc_id, std::string_view text) {
  index.doc_count += 1;
  std::vector<std::string> tokens = tokenize_text(text);
  const uint64_t length = tokens.size();
  index.doc_lengths.insert_or_assign(doc_id, static_cast<uint32_t>(length));
  index.total_tokens += length;
  index.avg_doc_len = static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);

  std::sort(tokens.begin(), tokens.end());
  for (size_t i = 0; i < tokens.size();) {
    size_t j = i + 1;
    while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
    const auto tf = static_cast<uint32_t>(j - i);
    auto posting_it = index.postings.find(std::string_view(tokens[i]));
    if (posting_it == index.postings.end()) {
      posting_it = index.postings.emplace(tokens[i], std::vector<Bm25Posting>{}).first;
    }
    std::vector<Bm25Posting>& list = posting_it->second;
    if (!list.empty() && list.back().doc_id > doc_id) index.postings_sorted = false;
    list.push_back(Bm25Posting{doc_id, tf});
    auto freq_it = index.doc_freq.find(std::string_view(tokens[i]));
    if (freq_it == index.doc_freq.end()) {
      index.doc_freq.emplace(std::move(tokens[i]), 1u);
    } else {
      freq_it->second += 1;
    }
    i = j;
  }
}

void bm25_index_document(Bm25Index& index, uint64_t doc_id, std::string_view text) {
  bm25_add_document(index, doc_id, text);
}

core::Status check_bm25_params(float k1, float b) {
  if (!std::isfinite(k1) || k1 < 0.0f) return core::Error("BM25 k1 must be a finite number >= 0");
  if (!(b >= 0.0f && b <= 1.0f)) return core::Error("BM25 b must be between 0 and 1");
  return core::OkStatus();
}

core::CandidateSet bm25_search(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                               const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                               std::string_view query, size_t k, float k1, float b) {
  return detail::bm25_search_impl(postings, doc_lengths, doc_freq, doc_count, avg_doc_len, query, k, k1, b,
                                  /*prune=*/true, /*postings_sorted=*/false);
}

core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, size_t k, float k1, float b) {
  return detail::bm25_search_impl(index.postings, index.doc_lengths, index.doc_freq, index.doc_count,
                                  index.avg_doc_len, query, k, k1, b, /*prune=*/true, index.postings_sorted);
}

namespace detail {

core::CandidateSet bm25_search_impl(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                                    const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                                    std::string_view query, size_t k, float k1, float b, bool prune,
                                    bool postings_sorted) {
  if (k == 0) return core::CandidateSet();
  const float n_docs = std::max(static_cast<float>(doc_count), 1.0f);

  const std::vector<std::string> tokens = tokenize_text(query);
  const auto counted = count_query_tokens(tokens);
  std::vector<QueryTerm> terms;
  terms.reserve(counted.size());
  for (const auto& [token, count] : counted) {
    auto list_it = postings.find(token);
    if (list_it == postings.end() || list_it->second.empty()) continue;
    auto freq_it = doc_freq.find(token);
    const float df = freq_it == doc_freq.end() ? 0.0f : static_cast<float>(freq_it->second);
    const float idf = std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
    terms.push_back(QueryTerm{token, &list_it->second, idf, static_cast<float>(count) * idf});
  }
  if (terms.size() > kMaxQueryTerms) {
    std::stable_sort(terms.begin(), terms.end(), [](const QueryTerm& x, const QueryTerm& y) {
      if (x.idf != y.idf) return x.idf > y.idf;
      return x.term < y.term;
    });
    terms.resize(kMaxQueryTerms);
  }
  if (terms.empty()) return core::CandidateSet();

  // Lists out of id order are read from sorted copies owned here.
  std::vector<std::unique_ptr<std::vector<Bm25Posting>>> sorted_copies;
  using Cursor = WandCursor<Bm25Posting>;
  std::vector<Cursor> cursors(terms.size());
  std::vector<Cursor*> order(terms.size());
  const float k1_plus_1 = 1.0f + k1;
  prune = prune && params_bound_scores(k1, b);
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::vector<Bm25Posting>* list = terms[i].list;
    const auto by_id = [](const Bm25Posting& x, const Bm25Posting& y) { return x.doc_id < y.doc_id; };
    if (!postings_sorted && !std::is_sorted(list->begin(), list->end(), by_id)) {
      auto copy = std::make_unique<std::vector<Bm25Posting>>(*list);
      std::stable_sort(copy->begin(), copy->end(), by_id);
      list = copy.get();
      sorted_copies.push_back(std::move(copy));
    }
    Cursor& c = cursors[i];
    c.entries = list->data();
    c.size = list->size();
    c.weight = terms[i].weight;
    c.rank = static_cast<uint32_t>(i);
    // Each contribution is tf(1+k1)w / (norm + tf) with norm >= 0, so it never
    // exceeds max((1+k1)w, 0).
    c.bound = prune ? std::max(k1_plus_1 * c.weight, 0.0f) * kBoundSlack : std::numeric_limits<float>::infinity();
    order[i] = &c;
  }

  const float length_divisor = std::max(avg_doc_len, 1.0f);
  const float one_minus_b = 1.0f - b;
  TopKHeap heap(k);
  wand_traverse(order.data(), order.size(), heap, [&](uint64_t doc, Cursor* const* at_doc, size_t m) {
    auto len_it = doc_lengths.find(doc);
    const float dl = len_it == doc_lengths.end() ? 0.0f : static_cast<float>(len_it->second);
    const float norm = ((dl * b) / length_divisor + one_minus_b) * k1;
    float score = 0.0f;
    for (size_t i = 0; i < m; ++i) {
      const Cursor* c = at_doc[i];
      const float tf = static_cast<float>(c->entries[c->pos].tf);
      score += ((tf * k1_plus_1) * c->weight) / (norm + tf);
    }
    return score;
  });
  return top_k_into_candidates(std::move(heap));
}

}  // namespace detail

}  // namespace quivra::sparse
