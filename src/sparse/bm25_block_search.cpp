// Block-max WAND over a live index's term table. Scores are computed exactly
// as the search over the maps computes them (same terms, same order of
// addition, same f32 operations); only the choice of which documents to
// score differs, and every skip is covered by a bound that carries the
// rounding slack, so the top k is the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sparse/bm25.h"
#include "sparse/bm25_internal.h"
#include "sparse/tokenizer.h"
#include "sparse/top_k.h"
#include "sparse/wand_internal.h"

namespace quivra::sparse::detail {

namespace {

constexpr uint64_t kEndDoc = std::numeric_limits<uint64_t>::max();
constexpr size_t kNoBlock = std::numeric_limits<size_t>::max();
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
constexpr size_t kBlockSize = Bm25TermTable::kBlockSize;

// The largest contribution a posting bounded by one of `pairs` can make, with
// the rounding slack; never below 0 (a term of weight <= 0 only lowers
// scores). A pair whose contribution is NaN (tf 0 with norm 0) bounds
// nothing: a NaN score never enters a heap whose threshold is a number.
float impacts_bound(const Bm25TermTable::Impact* pairs, uint32_t count, float weight, const Bm25Scorer& scorer) {
  if (!(weight > 0.0f)) return 0.0f;
  float best = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float c = scorer.contribution(static_cast<float>(pairs[i].tf), weight,
                                        scorer.norm(static_cast<float>(pairs[i].doc_len)));
    if (c > best) best = c;
  }
  return best * kBoundSlack;
}

// The length of the document of posting `pos`: its 16-bit copy, or the
// index's map for a document too long for one.
inline uint32_t length_at(const uint16_t* doc_lens, const Bm25DocLengthMap& lengths, const Bm25Posting* entries,
                          size_t pos) {
  const uint16_t short_length = doc_lens[pos];
  if (short_length != Bm25TermTable::kLongLength) [[likely]] return short_length;
  const auto it = lengths.find(entries[pos].doc_id);
  return it == lengths.end() ? 0u : it->second;
}

// A cursor over one query term's list and its blocks. Its position only
// moves forward; a "shallow" block index, also moving only forward, names
// the block a document ahead of the cursor would be in.
struct BlockCursor {
  const Bm25Posting* entries = nullptr;
  size_t size = 0;
  size_t pos = 0;
  const uint16_t* doc_lens = nullptr;
  const Bm25DocLengthMap* lengths = nullptr;  // for lengths doc_lens cannot hold
  const Bm25TermTable::Block* blocks = nullptr;
  size_t block_count = 0;
  float weight = 0.0f;
  float bound = 0.0f;  // of the whole list
  uint32_t rank = 0;
  const Bm25Scorer* scorer = nullptr;
  size_t shallow = 0;
  size_t memo_block = kNoBlock;
  float memo_bound = 0.0f;

  bool done() const { return pos >= size; }
  uint64_t doc() const { return entries[pos].doc_id; }

  float contribution_here() const {
    return scorer->contribution(static_cast<float>(entries[pos].tf), weight,
                                scorer->norm(static_cast<float>(length_at(doc_lens, *lengths, entries, pos))));
  }

  float block_bound(size_t block) {
    if (memo_block != block) {
      memo_block = block;
      const Bm25TermTable::Block& b = blocks[block];
      memo_bound = impacts_bound(b.impacts.pairs.data(), b.impacts.count, weight, *scorer);
    }
    return memo_bound;
  }

  // The bound of the block that would hold `target` (>= doc()), and that
  // block's last id in `last`; past the last block 0 and kEndDoc (the list
  // holds nothing from `target` on).
  float shallow_bound(uint64_t target, uint64_t& last) {
    size_t from = std::max(shallow, pos / kBlockSize);
    if (from < block_count && blocks[from].last_doc < target) {
      from = gallop_to_key(blocks, block_count, from, target,
                           [](const Bm25TermTable::Block& b) { return b.last_doc; });
    }
    shallow = from;
    if (from >= block_count) {
      last = kEndDoc;
      return 0.0f;
    }
    last = blocks[from].last_doc;
    return block_bound(from);
  }

  // The first position after pos whose id is >= `target`. REQUIRES: doc() <
  // target, and no search before named a target above it. Every block before
  // the shallow one ends below a target named before (or lies before pos),
  // so when the shallow block reaches `target` the answer is inside it: a
  // gallop from the later of pos and the block's start, within the block;
  // otherwise a gallop from pos.
  size_t seek(uint64_t target) const {
    if (shallow < block_count && blocks[shallow].last_doc >= target) {
      const size_t from = std::max(pos, shallow * kBlockSize);
      const size_t to = std::min(size, (shallow + 1) * kBlockSize);
      if (from < to) {
        if (entries[from].doc_id >= target) return from;
        return gallop_to(entries, to, from, target);
      }
    }
    return gallop_to(entries, size, pos, target);
  }

  // Moves to the first posting whose id is > `last`.
  void skip_past(uint64_t last) {
    if (done() || doc() > last) return;
    pos = last == kEndDoc ? size : seek(last + 1);
  }

  // Moves to the first posting whose id is >= `target`.
  void skip_to(uint64_t target) {
    if (done() || doc() >= target) return;
    pos = seek(target);
  }
};

// One term: its blocks in order; a block is scored posting by posting only
// when its bound exceeds the threshold (or the heap is not yet full). A
// block's pairs ascend in tf and length, so (largest tf, smallest length)
// bounds them all: a block that bound already rules out is passed without
// the pairs' own bound.
void search_one_term(BlockCursor& c, TopKHeap& heap) {
  const Bm25Posting* const entries = c.entries;
  const uint16_t* const doc_lens = c.doc_lens;
  const Bm25DocLengthMap& lengths = *c.lengths;
  const Bm25Scorer scorer = *c.scorer;
  const float weight = c.weight;
  const size_t size = c.size;
  float threshold = heap.threshold();
  for (size_t block = 0; block < c.block_count; ++block) {
    if (threshold != kMinusInf) {
      const Bm25TermTable::Impacts<Bm25TermTable::kBlockImpacts>& impacts = c.blocks[block].impacts;
      if (impacts.count > 1) {
        const Bm25TermTable::Impact widest{impacts.pairs[impacts.count - 1].tf, impacts.pairs[0].doc_len};
        if (!(impacts_bound(&widest, 1, weight, scorer) > threshold)) continue;
      }
      if (!(c.block_bound(block) > threshold)) continue;
    }
    const size_t end = std::min(size, (block + 1) * kBlockSize);
    for (size_t pos = block * kBlockSize; pos < end; ++pos) {
      float score = 0.0f;
      score += scorer.contribution(static_cast<float>(entries[pos].tf), weight,
                                   scorer.norm(static_cast<float>(length_at(doc_lens, lengths, entries, pos))));
      // Below the threshold an offer cannot enter: ids only ascend, so an
      // equal score never displaces either.
      if (!(score < threshold)) {
        offer_top_k(heap, entries[pos].doc_id, score);
        threshold = heap.threshold();
      }
    }
  }
}

// Several terms: WAND picks a pivot document by the list bounds; the block
// bounds of the cursors that could hold it then decide between scoring it
// and skipping to the end of the nearest of their blocks.
void search_terms(std::vector<BlockCursor>& cursors, TopKHeap& heap) {
  const size_t n = cursors.size();
  std::vector<BlockCursor*> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = &cursors[i];
  while (true) {
    restore_cursor_order(order.data(), n);
    if (order[0]->done()) break;
    const float threshold = heap.threshold();
    const size_t pivot = wand_pivot(order.data(), n, threshold);
    if (pivot == n) break;
    const uint64_t pivot_doc = order[pivot]->doc();
    // Cursors past the pivot already on the pivot document hold it too.
    size_t last = pivot;
    while (last + 1 < n && !order[last + 1]->done() && order[last + 1]->doc() == pivot_doc) ++last;

    if (threshold != kMinusInf) {
      float block_sum = 0.0f;
      uint64_t skip_end = kEndDoc;  // the last document the skip may pass
      for (size_t i = 0; i <= last; ++i) {
        uint64_t block_last = kEndDoc;
        block_sum += order[i]->shallow_bound(pivot_doc, block_last);
        skip_end = std::min(skip_end, block_last);
      }
      if (!(block_sum > threshold)) {
        // No document from the pivot to the end of the nearest of those
        // blocks can pass, and documents before the pivot are covered by
        // the list bounds; the cursors after `last` stand further on.
        if (last + 1 < n && !order[last + 1]->done()) skip_end = std::min(skip_end, order[last + 1]->doc() - 1);
        for (size_t i = 0; i <= last; ++i) order[i]->skip_past(skip_end);
        continue;
      }
    }
    if (order[0]->doc() == pivot_doc) {
      // Cursors 0..last are on the pivot document, in rank order.
      float score = 0.0f;
      for (size_t i = 0; i <= last; ++i) score += order[i]->contribution_here();
      for (size_t i = 0; i <= last; ++i) ++order[i]->pos;
      offer_top_k(heap, pivot_doc, score);
    } else {
      for (size_t i = 0; i < pivot; ++i) order[i]->skip_to(pivot_doc);
    }
  }
}

}  // namespace

std::optional<core::CandidateSet> bm25_block_max_search(const Bm25Index& index, std::string_view query, size_t k,
                                                        float k1, float b) {
  if (k == 0) return core::CandidateSet();
  const Bm25TermTable& table = index.term_table;
  if (!params_bound_scores(k1, b) || !table.in_step(index)) return std::nullopt;
  const std::vector<std::string> tokens = tokenize_text(query);
  bool usable = true;
  using TableTerm = Bm25QueryTerm<const Bm25TermTable::Term*>;
  const std::vector<TableTerm> terms = select_query_terms<const Bm25TermTable::Term*>(
      tokens, index.doc_count,
      [&](std::string_view token) -> std::optional<std::pair<const Bm25TermTable::Term*, float>> {
        const Bm25TermTable::Term* term = table.find(token);
        if (term == nullptr || term->postings->empty()) return std::nullopt;
        if (term->doc_lens.size() != term->postings->size()) usable = false;
        const float df = term->doc_freq == nullptr ? 0.0f : static_cast<float>(*term->doc_freq);
        return std::make_pair(term, df);
      });
  if (!usable) return std::nullopt;
  if (terms.empty()) return core::CandidateSet();
  for (const TableTerm& t : terms) {
    if (!t.found->ascending) return std::nullopt;
  }

  const Bm25Scorer scorer(k1, b, index.avg_doc_len);
  std::vector<BlockCursor> cursors(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    const Bm25TermTable::Term& term = *terms[i].found;
    BlockCursor& c = cursors[i];
    c.entries = term.postings->data();
    c.size = term.postings->size();
    c.doc_lens = term.doc_lens.data();
    c.lengths = &index.doc_lengths;
    c.blocks = term.blocks.data();
    c.block_count = term.blocks.size();
    c.weight = terms[i].weight;
    c.rank = static_cast<uint32_t>(i);
    c.scorer = &scorer;
    // The term's impacts cover its full blocks; the last block has its own.
    c.bound = std::max(impacts_bound(term.impacts.pairs.data(), term.impacts.count, c.weight, scorer),
                       c.block_bound(c.block_count - 1));
  }
  TopKHeap heap(k);
  if (cursors.size() == 1) {
    search_one_term(cursors[0], heap);
  } else {
    search_terms(cursors, heap);
  }
  return top_k_into_candidates(std::move(heap));
}

}  // namespace quivra::sparse::detail
