// Building blocks shared by the WAND document-at-a-time traversals of the sparse
// searches (BM25 and learned sparse).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sparse/top_k.h"

namespace quivra::sparse::detail {

// Relative slack on every per-term upper bound. Scores and bound sums are
// rounded f32 sums taken in different orders, so an exact bound could fall an
// ulp or so below a score it should cover; with at most a few hundred terms
// the rounding stays far below this slack, so pruning never drops a document
// that would have entered the top k.
inline constexpr float kBoundSlack = 1.0f + 1.0f / 16384.0f;

// The first position >= `pos` whose key(entry) is >= `target`, or `size`
// when there is none: probes pos+1, pos+2, pos+4, ... while the key there is
// still smaller, then binary-searches the last gap.
// REQUIRES: key(entries[i]) non-decreasing over [0, size); pos < size;
// key(entries[pos]) < target.
template <typename Entry, typename Key>
size_t gallop_to_key(const Entry* entries, size_t size, size_t pos, uint64_t target, Key key) {
  size_t low = pos;  // key(entries[low]) < target
  size_t step = 1;
  size_t high = pos + 1;
  while (high < size && key(entries[high]) < target) {
    low = high;
    step <<= 1;
    high = pos + step;
  }
  if (high > size) high = size;
  const Entry* found = std::lower_bound(entries + low + 1, entries + high, target,
                                        [&key](const Entry& e, uint64_t id) { return key(e) < id; });
  return static_cast<size_t>(found - entries);
}

// gallop_to_key over postings ordered by doc_id.
template <typename Posting>
size_t gallop_to(const Posting* entries, size_t size, size_t pos, uint64_t target) {
  return gallop_to_key(entries, size, pos, target, [](const Posting& p) { return p.doc_id; });
}

// A cursor over one query term's posting list. `rank` is the term's position
// in the query's term order; cursors on the same document are kept in rank
// order so that scores are summed in query-term order.
template <typename Posting>
struct WandCursor {
  const Posting* entries = nullptr;
  size_t size = 0;
  size_t pos = 0;
  float weight = 0.0f;  // the term's query weight
  float bound = 0.0f;   // upper bound of the term's contribution to any score, >= 0
  uint32_t rank = 0;

  bool done() const { return pos >= size; }
  uint64_t doc() const { return entries[pos].doc_id; }
};

// Traversal order: by current document ascending, exhausted cursors last,
// equal documents (and exhausted cursors) by rank. Works for any cursor with
// done(), doc() and rank.
template <typename Cursor>
bool cursor_before(const Cursor* a, const Cursor* b) {
  const bool a_done = a->done();
  const bool b_done = b->done();
  if (a_done != b_done) return b_done;
  if (!a_done && a->doc() != b->doc()) return a->doc() < b->doc();
  return a->rank < b->rank;
}

// Restores the traversal order by insertion (the list is short and nearly
// sorted after each step).
template <typename Cursor>
void restore_cursor_order(Cursor** order, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    Cursor* c = order[i];
    size_t j = i;
    while (j > 0 && cursor_before(c, order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = c;
  }
}

}  // namespace quivra::sparse::detail

namespace quivra::sparse::detail {

// The pivot of a WAND step over `n` cursors in traversal order: the first
// position at which the summed bounds of the cursors up to it exceed
// `threshold`; `n` when an exhausted cursor or the end comes first.
template <typename Cursor>
size_t wand_pivot(Cursor* const* order, size_t n, float threshold) {
  float bound_sum = 0.0f;
  for (size_t i = 0; i < n && !order[i]->done(); ++i) {
    bound_sum += order[i]->bound;
    if (bound_sum > threshold) return i;
  }
  return n;
}

// The WAND loop over `n` cursors (`order` holds them in traversal order).
// Documents are visited in ascending id order; a document is scored only when
// the summed bounds of the cursors at or before it exceed the heap's
// threshold. `score_doc(doc, order, m)` returns the score of `doc` whose
// postings are under the leading `m` cursors (in rank order); the loop then
// advances those cursors and offers the document to `heap`.
template <typename Posting, typename ScoreDoc>
void wand_traverse(WandCursor<Posting>** order, size_t n, TopKHeap& heap, ScoreDoc&& score_doc) {
  if (n == 0) return;
  restore_cursor_order(order, n);
  while (!order[0]->done()) {
    const size_t pivot = wand_pivot(order, n, heap.threshold());
    if (pivot == n) break;
    const uint64_t pivot_doc = order[pivot]->doc();
    if (order[0]->doc() == pivot_doc) {
      size_t m = 1;
      while (m < n && !order[m]->done() && order[m]->doc() == pivot_doc) ++m;
      const float score = score_doc(pivot_doc, order, m);
      for (size_t i = 0; i < m; ++i) ++order[i]->pos;
      offer_top_k(heap, pivot_doc, score);
    } else {
      for (size_t i = 0; i < pivot; ++i) {
        WandCursor<Posting>* c = order[i];
        if (c->doc() < pivot_doc) c->pos = gallop_to(c->entries, c->size, c->pos, pivot_doc);
      }
    }
    restore_cursor_order(order, n);
  }
}

}  // namespace quivra::sparse::detail
