/*
 * Keeps a live BM25 index up to date and searches it. Additions go through the index's term table,
 * which updates the maps and itself together. Removal edits the maps directly, recomputes the
 * average length, then rebuilds the term table once. Search over a live index first tries
 * block-max search on the term table and, when that declines, falls back to bm25_search_impl over
 * the maps. The impl picks weighted query terms, reads each posting list in id order, and runs
 * WAND with per-list score bounds into a top-k heap.
 */
#include "sparse/bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "sparse/bm25_internal.h"
#include "sparse/tokenizer.h"
#include "sparse/top_k.h"
#include "sparse/wand_internal.h"

namespace quivra::sparse {

// Containers of indexes move them rather than copy (a copy rebuilds the term
// table).
static_assert(std::is_nothrow_move_constructible_v<Bm25Index>);
static_assert(std::is_nothrow_move_assignable_v<Bm25Index>);

Bm25Index::Bm25Index(const Bm25Index& other)
    : postings(other.postings),
      doc_lengths(other.doc_lengths),
      doc_freq(other.doc_freq),
      total_tokens(other.total_tokens),
      doc_count(other.doc_count),
      avg_doc_len(other.avg_doc_len),
      postings_sorted(other.postings_sorted) {
  // The term table holds pointers into the maps (each term's postings and doc_freq), so it is
  // rebuilt over this object's own maps rather than copied from `other`.
  term_table.rebuild(*this);
}

Bm25Index& Bm25Index::operator=(const Bm25Index& other) {
  // Builds a full copy, with its own rebuilt table, and move-assigns it; the self check avoids a
  // needless rebuild.
  if (this != &other) *this = Bm25Index(other);
  return *this;
}

void bm25_rebuild_term_table(Bm25Index& index) { index.term_table.rebuild(index); }

void bm25_add_document(Bm25Index& index, uint64_t doc_id, std::string_view text) {
  const Bm25Document document{doc_id, text};
  index.term_table.add_documents(index, &document, 1);
}

void bm25_add_documents(Bm25Index& index, std::span<const Bm25Document> documents) {
  index.term_table.add_documents(index, documents.data(), documents.size());
}

size_t bm25_remove_documents(Bm25Index& index, std::span<const Bm25Document> documents) {
  size_t removed = 0;
  std::vector<std::string> tokens;
  for (const Bm25Document& document : documents) {
    const auto length = index.doc_lengths.find(document.doc_id);
    if (length == index.doc_lengths.end()) continue;
    // Clamped so the total never wraps below zero when a stored length exceeds it.
    index.total_tokens -= std::min<uint64_t>(index.total_tokens, length->second);
    index.doc_lengths.erase(document.doc_id);
    if (index.doc_count > 0) --index.doc_count;
    ++removed;
    tokens.clear();
    tokenize_text_into(document.text, tokens);
    // Duplicates are dropped so each distinct token's list is searched and counted once per
    // document.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (const std::string& token : tokens) {
      const auto list = index.postings.find(token);
      if (list == index.postings.end()) continue;
      Bm25PostingList& postings = list->second;
      const auto same = [&](const Bm25Posting& p) { return p.doc_id == document.doc_id; };
      const size_t before = postings.size();
      postings.erase(std::remove_if(postings.begin(), postings.end(), same), postings.end());
      const auto freq = index.doc_freq.find(token);
      if (freq != index.doc_freq.end()) {
        // Lowers df by the number of postings actually erased, clamped at zero: df 3 with one
        // posting of this id gives 2.
        freq->second -= std::min<uint32_t>(freq->second, static_cast<uint32_t>(before - postings.size()));
      }
      // A term whose list empties leaves both maps, so search never sees a document frequency
      // without postings.
      if (postings.empty()) {
        index.postings.erase(list);
        if (freq != index.doc_freq.end()) index.doc_freq.erase(freq);
      }
    }
  }
  // Nothing removed means the maps are unchanged, so the average and the term table are left as
  // they were.
  if (removed == 0) return 0;
  index.avg_doc_len =
      index.doc_count == 0 ? 0.0f : static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);
  // The maps were changed outside the term table, so it must be rebuilt before the next addition
  // or search.
  bm25_rebuild_term_table(index);
  return removed;
}

void bm25_index_document(Bm25Index& index, uint64_t doc_id, std::string_view text) {
  bm25_add_document(index, doc_id, text);
}

core::Status check_bm25_params(float k1, float b) {
  if (!std::isfinite(k1) || k1 < 0.0f) return core::Status::invalid_argument("BM25 k1 must be a finite number >= 0");
  // Written as a negated range test so a NaN b fails too; isfinite likewise refuses NaN and
  // infinite k1.
  if (!(b >= 0.0f && b <= 1.0f)) return core::Status::invalid_argument("BM25 b must be between 0 and 1");
  return core::OkStatus();
}

core::CandidateSet bm25_search(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                               const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                               std::string_view query, size_t k, float k1, float b) {
  return detail::bm25_search_impl(postings, doc_lengths, doc_freq, doc_count, avg_doc_len, query, k, k1, b,
                                  /*prune=*/true, /*postings_sorted=*/false);
}

core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, size_t k, float k1, float b) {
  // An empty optional means the term table cannot answer for this index or query. postings_sorted
  // then lets the map search skip checking list order.
  if (std::optional<core::CandidateSet> answer = detail::bm25_block_max_search(index, query, k, k1, b)) {
    return std::move(*answer);
  }
  return detail::bm25_search_impl(index.postings, index.doc_lengths, index.doc_freq, index.doc_count,
                                  index.avg_doc_len, query, k, k1, b, /*prune=*/true, index.postings_sorted);
}

namespace detail {

core::CandidateSet bm25_search_impl(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                                    const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                                    std::string_view query, size_t k, float k1, float b, bool prune,
                                    bool postings_sorted) {
  // k 0 returns an empty set before any tokenizing.
  if (k == 0) return core::CandidateSet();
  const std::vector<std::string> tokens = tokenize_text(query);
  using ListTerm = Bm25QueryTerm<const Bm25PostingList*>;
  const std::vector<ListTerm> terms = select_query_terms<const Bm25PostingList*>(
      tokens, doc_count,
      [&](std::string_view token) -> std::optional<std::pair<const Bm25PostingList*, float>> {
        auto list_it = postings.find(token);
        // An empty list counts as a term with no postings, so it gets no cursor.
        if (list_it == postings.end() || list_it->second.empty()) return std::nullopt;
        auto freq_it = doc_freq.find(token);
        const float df = freq_it == doc_freq.end() ? 0.0f : static_cast<float>(freq_it->second);
        return std::make_pair(&list_it->second, df);
      });
  if (terms.empty()) return core::CandidateSet();

  // Lists out of id order are read from sorted copies owned here.
  std::vector<std::unique_ptr<Bm25PostingList>> sorted_copies;
  using Cursor = WandCursor<Bm25Posting>;
  std::vector<Cursor> cursors(terms.size());
  std::vector<Cursor*> order(terms.size());
  const float k1_plus_1 = 1.0f + k1;
  // When the parameters do not bound scores, every list bound becomes infinity and WAND never
  // skips a document.
  prune = prune && params_bound_scores(k1, b);
  for (size_t i = 0; i < terms.size(); ++i) {
    const Bm25PostingList* list = terms[i].found;
    const auto by_id = [](const Bm25Posting& x, const Bm25Posting& y) { return x.doc_id < y.doc_id; };
    // stable_sort keeps postings with the same id in the order they were added.
    if (!postings_sorted && !std::is_sorted(list->begin(), list->end(), by_id)) {
      auto copy = std::make_unique<Bm25PostingList>(*list);
      std::stable_sort(copy->begin(), copy->end(), by_id);
      // unique_ptr keeps each copy at a fixed address while sorted_copies grows, so the cursor's
      // pointer stays valid through the traversal.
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

  const Bm25Scorer scorer(k1, b, avg_doc_len);
  TopKHeap heap(k);
  wand_traverse(order.data(), order.size(), heap, [&](uint64_t doc, Cursor* const* at_doc, size_t m) {
    auto len_it = doc_lengths.find(doc);
    // A document without a stored length is scored as length 0, matching the documented rule.
    const float dl = len_it == doc_lengths.end() ? 0.0f : static_cast<float>(len_it->second);
    const float norm = scorer.norm(dl);
    float score = 0.0f;
    for (size_t i = 0; i < m; ++i) {
      const Cursor* c = at_doc[i];
      // Each cursor is on `doc`, so its current posting supplies that term's tf.
      score += scorer.contribution(static_cast<float>(c->entries[c->pos].tf), c->weight, norm);
    }
    return score;
  });
  return top_k_into_candidates(std::move(heap));
}

}  // namespace detail

}  // namespace quivra::sparse
