#include "vector/neighbour_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/env.h"
#include "core/number_text.h"
#include "simd/dot_rows.h"
#include "simd/kernel_table.h"
#include "vector/dense_order.h"
#include "vector/row_codes_internal.h"
#include "vector/visited_marks_internal.h"

namespace quivra::vector {
namespace {

// A frontier entry: a scored node and its expansion key, the dense rank above
// the complement of the discovery number. The frontier, stably sorted by the
// dense score order before each expansion, always lists pairs of equal score
// in discovery order (they enter in that order and a stable sort keeps it),
// so its best pair is the one with the greatest key.
struct FrontierEntry {
  uint64_t key;
  uint32_t node;
  float score;
};

// The dense score order as an unsigned number (core::score_rank: a ranks
// before b exactly when its rank is greater) above the complement of `seq`.
uint64_t expansion_key(float score, uint32_t seq) {
  return (uint64_t{core::score_rank(score)} << 32) | (0xFFFFFFFFu - seq);
}

// The score rank part of an expansion key.
uint32_t key_rank(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// Starts loading a discovered node's row, its first 512 bytes: the walk
// scores it with the rest of the round's batch, so the loads of the rows of
// a batch overlap instead of the kernel waiting on each row in turn, and the
// hardware's sequential prefetch carries on through each row. Asking for
// whole rows instead stalls the walk on the processor's few outstanding
// line fills.
inline void prefetch_row(const float* row, size_t dim) {
  constexpr size_t kMaxLines = 8;
  const size_t lines = std::min(kMaxLines, (dim * sizeof(float) + 63) / 64);
  const char* p = reinterpret_cast<const char*>(row);
  for (size_t l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
}

// Starts loading a node's whole record (one or two lines): a bounded walk
// asks for it when it finds the node.
inline void prefetch_record(const uint8_t* record, size_t stride) {
  static_assert(sizeof(detail::CodeRowHead) + 2 * detail::kMaxProjectionDims <= 128);
  __builtin_prefetch(record);
  if (stride > 64) __builtin_prefetch(record + 64);
}

// out[i] = the score of rows[i] against `query`, many rows per kernel call
// (which refuses only a count that differs from out's; each row is then
// scored alone).
void score_pointer_rows(std::span<const float> query, std::span<const float* const> rows, std::span<float> out) {
  if (simd::dot_f32_rows(query, rows, query.size(), out).is_ok()) return;
  for (size_t j = 0; j < rows.size(); ++j) out[j] = simd::dot_f32(query, std::span<const float>(rows[j], query.size()));
}

// Where a walk finds each node's row: the plain form's one block, or the
// shared form's row numbers into the shared and the own block.
struct RowView {
  const float* own = nullptr;
  const float* shared = nullptr;
  const uint32_t* numbers = nullptr;  // null: node i is row i of `own`
  size_t stride = 0;

  explicit RowView(const NeighbourGraph& g)
      : own(g.rows.data()),
        shared(g.shared_rows ? g.shared_rows->data() : nullptr),
        numbers(g.row_numbers.empty() ? nullptr : g.row_numbers.data()),
        stride(row_stride(g.dim)) {}
  RowView() = default;

  // A node's row: its number in the own block (side 0) or the shared one (1).
  struct Place {
    int side;
    uint32_t row;
  };
  Place place(uint32_t node) const {
    if (numbers == nullptr) return Place{0, node};
    const uint32_t r = numbers[node];
    return (r & kOwnRowBit) != 0 ? Place{0, r & ~kOwnRowBit} : Place{1, r};
  }
  const float* at(uint32_t node) const {
    const Place p = place(node);
    return (p.side == 0 ? own : shared) + size_t{p.row} * stride;
  }
};

// The records (detail::RowCodes) of the own (side 0) and the shared block (1).
struct CodeView {
  const detail::RowCodes* sides[2] = {nullptr, nullptr};

  // The records of the row at `p`: null when there are none (or no usable
  // ones).
  const detail::RowCodes* of(RowView::Place p) const {
    const detail::RowCodes* codes = sides[p.side];
    return codes != nullptr && codes->usable && p.row < codes->rows ? codes : nullptr;
  }
  // The record of the row at `p`, made now when it has none yet; null when
  // it has no place or another thread is making it.
  const uint8_t* made(RowView::Place p) const {
    const detail::RowCodes* codes = of(p);
    return codes != nullptr ? codes->make_record(p.row) : nullptr;
  }
  // Where the record of the row at `p` lies, made or not; null when it has
  // no place.
  const uint8_t* slot(RowView::Place p) const {
    const detail::RowCodes* codes = of(p);
    return codes != nullptr ? codes->slot(p.row) : nullptr;
  }
};

// The query's side of the bounds of one block's records (the notation of
// detail::RowCodes): its coefficients t = Q q as floats, used as they are,
// and rounded-up bounds of ||t||, ||r_q|| and ||Q r_q||. The walk's exact
// score is the sequential float sum of the rounded products: it differs from
// q.x by at most gamma_n ||q|| ||x|| (gamma_n = n u / (1 - n u), u = 2^-24),
// plus 2^-150 for each product that underflows; the estimate t.c, a float
// sum of k products, errs by at most gamma_k ||t|| ||c||. So
//   |score - t.c| <= delta ||c|| ||t|| + ||c|| ||Q r_q|| + ||t|| ||Q r||
//                    + ||r_q|| ||r|| + gamma_k ||t|| ||c|| + gamma_n ||q|| ||x|| + n 2^-148,
// taken twice over for the two rounding terms and widened by kMarginSlack;
// the double arithmetic of the bound errs by far less than that room. A
// query with a value that is not finite, or too long, has no bounds.
struct QuerySide {
  const detail::RowCodes* codes = nullptr;
  float coef[detail::kMaxProjectionDims] = {};
  double coef_norm = 0.0;
  double resid_norm = 0.0;
  double proj_err = 0.0;
  double norm = 0.0;
  double underflow = 0.0;  // n 2^-148, twice over
  // The margin's factors of a row's ||c|| and ||x||: delta ||t|| + ||Q r_q||
  // + 2 gamma_k ||t||, and 2 gamma_n ||q||.
  double per_coef_norm = 0.0;
  double per_norm = 0.0;
  bool usable = false;

  static constexpr double kMarginSlack = 1.0 + 0x1p-20;
  // Norm products from here on could overflow the float sums.
  static constexpr double kNormLimit = 0x1p100;

  void prepare(const detail::RowCodes* of, std::span<const float> query, std::vector<float>& along) {
    codes = of;
    usable = false;
    if (of == nullptr || !of->usable || query.size() != of->dim) return;
    const size_t n = query.size();
    const size_t k = of->k;
    norm = detail::norm_of(query.data(), n) * (1.0 + 0x1p-30);
    if (!(norm < 0x1p60)) return;
    detail::project_onto_basis(*of, query.data(), coef);
    double t2 = 0.0;
    for (size_t j = 0; j < k; ++j) t2 += static_cast<double>(coef[j]) * coef[j];
    coef_norm = std::sqrt(t2) * (1.0 + 0x1p-30);
    resid_norm = detail::residue_bound(*of, coef, coef_norm, query.data(), along);
    const double tiny = static_cast<double>(n + k) * 0x1p-148;
    proj_err = (detail::float_sum_gamma(n) * of->basis_norm * norm + of->gram_err * coef_norm + tiny) *
               (1.0 + 0x1p-30);
    underflow = 2.0 * tiny;
    per_coef_norm = of->gram_err * coef_norm + proj_err + 2.0 * detail::float_sum_gamma(k) * coef_norm;
    per_norm = 2.0 * detail::float_sum_gamma(n) * norm;
    usable = std::isfinite(resid_norm) && std::isfinite(proj_err) && std::isfinite(coef_norm);
  }

  // Bounds lo <= score <= hi of the exact score of the row behind
  // `row_record`; false when the row has none. REQUIRES: usable.
  bool bounds(const uint8_t* row_record, float& lo, float& hi) const {
    detail::CodeRowHead head;
    std::memcpy(&head, row_record, sizeof(head));
    if (!(norm * head.norm < kNormLimit)) return false;
    const int16_t* ints = reinterpret_cast<const int16_t*>(row_record + sizeof(head));
    const size_t k = codes->k;
    // Eight running sums, which the compiler keeps in vector registers.
    constexpr size_t kParts = 8;
    float part[kParts] = {};
    size_t j = 0;
    for (; j + kParts <= k; j += kParts) {
      for (size_t u = 0; u < kParts; ++u) part[u] += coef[j + u] * detail::record_coefficient(head, ints, j + u);
    }
    for (; j < k; ++j) part[0] += coef[j] * detail::record_coefficient(head, ints, j);
    const float sum = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
    const double estimate = static_cast<double>(sum);
    const double margin = (per_coef_norm * head.coef_norm + coef_norm * head.proj_err +
                           resid_norm * head.resid_norm + per_norm * head.norm + underflow) *
                          kMarginSlack;
    lo = detail::float_down(estimate - margin);
    hi = detail::float_up(estimate + margin);
    return true;
  }
};

// The query's sides of the blocks of records the walks of one search read,
// made as the walks start. REQUIRES: `made` holds a slot for every block a
// walk may ask for (two per walk) before the first asks, so that the sides
// stay where the walks point.
struct QuerySides {
  std::span<const float> query;
  std::vector<QuerySide> made;
  std::vector<float> along;
  size_t used = 0;

  void begin(std::span<const float> q, size_t walks) {
    query = q;
    used = 0;
    if (made.size() < 2 * walks) made.resize(2 * walks);
  }
  const QuerySide* of(const detail::RowCodes* codes) {
    if (codes == nullptr || !codes->usable) return nullptr;
    for (size_t i = 0; i < used; ++i) {
      if (made[i].codes == codes) return made[i].usable ? &made[i] : nullptr;
    }
    if (used == made.size()) return nullptr;
    QuerySide& side = made[used++];
    side.prepare(codes, query, along);
    return side.usable ? &side : nullptr;
  }
};

// Breadth budgets up to this keep the frontier as a sorted array; wider ones
// as a heap.
constexpr size_t kSortedFrontierMax = 256;

// The frontier of a walk with `left` expansions still to come. An entry
// ranked at or below position `left` can never be expanded (every later
// expansion takes the best entry, and new entries only push it further
// down), so the sorted form keeps only the best `left`: a fresh node below
// them all costs one comparison. The heap form keeps everything.
class Frontier {
 public:
  void begin(bool sorted) {
    sorted_ = sorted;
    entries_.clear();
    head_ = 0;
  }
  bool empty() const { return head_ == entries_.size(); }

  // Adds an entry, `left` expansions still to come (at least the entries
  // kept before this call); false when the entry can never be expanded and
  // was left out.
  bool push(const FrontierEntry& e, size_t left) {
    if (!sorted_) {
      entries_.push_back(e);
      std::push_heap(entries_.begin(), entries_.end(), key_less);
      return true;
    }
    // entries_[head_ ..] by descending key: best first, the worst last.
    if (entries_.size() - head_ >= left) {
      if (left == 0 || e.key < entries_.back().key) return false;
      entries_.pop_back();
    }
    const auto at = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end(), e,
                                     [](const FrontierEntry& a, const FrontierEntry& b) { return a.key > b.key; });
    entries_.insert(at, e);
    return true;
  }

  // The best entry. REQUIRES: not empty.
  const FrontierEntry& best() const { return sorted_ ? entries_[head_] : entries_.front(); }

  // Removes and returns the best entry. REQUIRES: not empty.
  FrontierEntry pop() {
    if (sorted_) return entries_[head_++];
    std::pop_heap(entries_.begin(), entries_.end(), key_less);
    const FrontierEntry best = entries_.back();
    entries_.pop_back();
    return best;
  }

 private:
  static bool key_less(const FrontierEntry& a, const FrontierEntry& b) { return a.key < b.key; }

  bool sorted_ = true;
  std::vector<FrontierEntry> entries_;
  size_t head_ = 0;  // sorted form: entries before it were expanded
};

// An entry of a bounded walk's frontier. Until its row is scored (`exact`)
// only bounds of its expansion key are known, lo <= key <= hi: the keys of
// its score bounds with its own discovery number. Once scored, lo = hi = key.
struct BoundedEntry {
  uint64_t hi;
  uint64_t lo;
  uint32_t node;
  uint32_t seq;
  float score;  // when exact
  bool exact;
};

// The frontier of a bounded walk, by descending hi. The best entry is the one
// with the greatest key: when the first entry is exact, its key beats every
// other entry's hi and so its key (keys of distinct nodes differ). Otherwise
// the walk scores the leading entries until one that is exact leads.
//
// An entry whose hi is below the lo of `left` others (`left` expansions still
// to come) can never be expanded, as in Frontier, and is left out. `los_`
// holds the greatest `left` lo of the entries, best first; that bar only
// rises as entries come, get scored or are expanded (an expansion takes one
// entry and one expansion away), so what it left out stays out.
class BoundedFrontier {
 public:
  void begin() {
    entries_.clear();
    head_ = 0;
    los_.clear();
  }
  bool empty() const { return head_ == entries_.size(); }
  size_t size() const { return entries_.size() - head_; }
  const BoundedEntry& at(size_t i) const { return entries_[head_ + i]; }

  // Adds an entry, `left` expansions still to come; false when it can never
  // be expanded and was left out.
  bool push(const BoundedEntry& e, size_t left) {
    if (left == 0 || beaten(e.hi, left)) return false;
    insert(e);
    add_lo(e.lo, left);
    prune(left);
    return true;
  }

  // Gives the entry of `node` its score; nothing when it was left out since.
  void score(uint32_t node, float score, size_t left) {
    size_t i = head_;
    while (i < entries_.size() && entries_[i].node != node) ++i;
    if (i == entries_.size() || entries_[i].exact) return;
    BoundedEntry e = entries_[i];
    remove_lo(e.lo);
    e.hi = e.lo = expansion_key(score, e.seq);
    e.score = score;
    e.exact = true;
    // The key is at most the old hi: the entry moves back past the entries
    // whose hi is now above it (and would move forward past any below it).
    for (; i + 1 < entries_.size() && entries_[i + 1].hi > e.hi; ++i) entries_[i] = entries_[i + 1];
    for (; i > head_ && entries_[i - 1].hi < e.hi; --i) entries_[i] = entries_[i - 1];
    entries_[i] = e;
    add_lo(e.lo, left);
    prune(left);
  }

  // Whether the first entry is known to be the best without being exact: its
  // lower bound lies above every other entry's upper bound (the entries are
  // in descending order of upper bound, so above the second's).
  bool leader_bounded_apart() const {
    return !empty() && !at(0).exact && (size() == 1 || at(0).lo > at(1).hi);
  }

  // Removes and returns the first entry, `left` expansions still to come
  // after it. REQUIRES: not empty; the first entry is exact or bounded apart.
  BoundedEntry pop(size_t left) {
    const BoundedEntry e = entries_[head_++];
    remove_lo(e.lo);
    if (los_.size() > left) los_.resize(left);
    prune(left);
    return e;
  }

 private:
  bool beaten(uint64_t hi, size_t left) const { return left == 0 || (los_.size() >= left && hi < los_[left - 1]); }

  // The frontier is short and most fresh entries land near its end: each
  // insertion walks in from the end, moving what it passes one place back.
  void insert(const BoundedEntry& e) {
    entries_.push_back(e);
    size_t i = entries_.size() - 1;
    for (; i > head_ && entries_[i - 1].hi < e.hi; --i) entries_[i] = entries_[i - 1];
    entries_[i] = e;
  }
  void add_lo(uint64_t lo, size_t left) {
    if (los_.size() >= left && (left == 0 || lo < los_.back())) return;
    if (los_.size() < left) los_.push_back(lo);
    size_t i = los_.size() - 1;
    for (; i > 0 && los_[i - 1] < lo; --i) los_[i] = los_[i - 1];
    los_[i] = lo;
  }
  void remove_lo(uint64_t lo) {
    const auto at = std::find(los_.begin(), los_.end(), lo);
    if (at != los_.end()) los_.erase(at);
  }
  void prune(size_t left) {
    while (!empty() && beaten(entries_.back().hi, left)) entries_.pop_back();
  }

  std::vector<BoundedEntry> entries_;
  size_t head_ = 0;  // entries before it were expanded
  std::vector<uint64_t> los_;
};

// An expanded node as GraphWalk::collect() gives it: `rank` is the dense
// rank of its score when `exact`, else of its score's upper bound.
struct Expanded {
  uint64_t id;
  const float* row;
  float score;
  uint32_t rank;
  bool exact;
};

// Leading unscored entries a bounded walk scores at once before it expands:
// few, since each score can reorder the lead (scored ones sink below it or
// stay), and whatever is scored past the next leader may be wasted.
constexpr size_t kScoreAtOnce = 2;
// Leading unscored entries whose rows a bounded walk starts loading once it
// has taken a round's bounds: the ones it is likely to score next.
constexpr size_t kLeadersAhead = 8;

// One best-first walk, driven step by step so that several walks can share
// one batch of row scores: start() or expand() lists fresh nodes, the caller
// scores them and hands the scores to accept(), and finish() gives the rows.
// A bounded walk (start's `sides`) takes its fresh nodes' score bounds
// instead (accept_bounded) and has a node's row scored only when the node
// could be the next one expanded (rows_to_score, take_scores), with the
// many-rows kernel as the plain walk does: so it expands the same nodes in
// the same order and answers the same scores, having read the rows of few of
// the nodes it left unexpanded. A walk that answers only through collect()
// (start's `defer`) also expands a leader whose bounds already set it above
// every other entry without scoring it: its answer then holds bounds for
// such nodes, and whoever needs their scores reads their rows.
// Holds its buffers (visited marks, frontier, results) across walks.
class GraphWalk {
 public:
  // Starts a walk over `graph` with breadth `ef`: the entry, marked visited,
  // is the one fresh node (appended to `fresh`). With `score_last` false the
  // last expansion discovers nothing: nothing could expand its neighbours, so
  // only a scorer that counts its calls needs them. With `sides` the walk is
  // bounded when its frontier is the sorted form and the graph's rows have
  // records that bound the query; with `defer` too, it defers (see the class
  // comment) and answers through collect(), never finish().
  // REQUIRES: the graph has nodes and its entry is in range.
  //
  // With `skip` (not empty) the nodes whose ids it holds are passed through:
  // expanded in their turn, their neighbours discovered, but neither listed
  // nor counted against ef. Such a walk keeps its whole frontier (any entry
  // may still be expanded while skipped nodes lead) and is never bounded.
  void start(const NeighbourGraph& graph, size_t ef, bool score_last, QuerySides* sides,
             std::vector<uint32_t>& fresh, bool defer = false, const core::IdSet* skip = nullptr) {
    graph_ = &graph;
    defer_ = defer;
    skip_ = skip != nullptr && !skip->empty() ? skip : nullptr;
    n_ = graph.size();
    adjacency_ = std::min(graph.neighbours.size(), n_);
    view_ = RowView(graph);
    // The shared form holds a row for every node (share_graph_rows makes it
    // so); the plain form may hold fewer in an unvalidated graph.
    rows_ = graph.shares_rows() ? std::min(graph.row_numbers.size(), n_) : graph.dim == 0 ? 0 : std::min(graph.rows.size() / view_.stride, n_);
    ef_ = ef;
    score_last_ = score_last;
    sides_[0] = sides_[1] = nullptr;
    codes_ = CodeView{};
    if (sides != nullptr && ef <= kSortedFrontierMax && rows_ > 0 && skip_ == nullptr) {
      codes_.sides[0] = graph.rows.codes(graph.dim);
      codes_.sides[1] = graph.shares_rows() && graph.shared_rows ? graph.shared_rows->codes(graph.dim) : nullptr;
      sides_[0] = sides->of(codes_.sides[0]);
      sides_[1] = sides->of(codes_.sides[1]);
    }
    expansions_ = 0;
    seq_ = 0;
    visited_.begin(n_);
    frontier_.begin(ef <= kSortedFrontierMax && skip_ == nullptr);
    bounded_.begin();
    results_.clear();
    unscored_.clear();
    visited_.visit(graph.entry);
    fresh.push_back(static_cast<uint32_t>(graph.entry));
  }

  bool bounded() const { return sides_[0] != nullptr || sides_[1] != nullptr; }

  // Scores of the nodes the last start() or expand() listed, in their order.
  void accept(const uint32_t* nodes, const float* scores, size_t count) {
    const size_t left = ef_ - expansions_;
    for (size_t i = 0; i < count; ++i) {
      // Each node is discovered at most once, so n < 2^32 numbers suffice.
      const bool kept = frontier_.push(FrontierEntry{expansion_key(scores[i], seq_++), nodes[i], scores[i]}, left);
      // Should the node be expanded, its list's header is at hand. Most
      // fresh nodes rank below every kept entry and are never expanded:
      // they load nothing.
      if (kept && nodes[i] < adjacency_) __builtin_prefetch(&graph_->neighbours[nodes[i]]);
    }
    // The next expansion reads this list: start loading it now, and the
    // walks side by side all ask before the first expands.
    if (!frontier_.empty()) prefetch_list(frontier_.best().node);
  }

  // The bounded walk's accept(): the nodes the last start() or expand()
  // listed take their bounds from their records; a node without bounds is
  // scored at once.
  void accept_bounded(const uint32_t* nodes, size_t count, std::span<const float> query) {
    const size_t left = ef_ - expansions_;
    const size_t dim = query.size();
    // Every record is read once in a loop of nothing else before any is
    // bounded: the bounding loop is long enough that the processor would
    // otherwise wait on each record in turn.
    uint64_t touched = 0;
    records_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      records_[i] = record(nodes[i]);
      if (const uint8_t* rec = records_[i].bytes) {
        // The first and the last word: every line of a record of one or two.
        uint64_t first = 0;
        uint64_t last = 0;
        std::memcpy(&first, rec, sizeof(first));
        std::memcpy(&last, rec + records_[i].side->codes->stride - sizeof(last), sizeof(last));
        touched += first ^ last;
      }
    }
    __asm__ volatile("" : : "r"(touched));
    // The rows without a record (another thread is making it, or the row has
    // no bounds) are scored together, as a plain walk scores its fresh rows,
    // so that their loads overlap.
    unrecorded_rows_.clear();
    for (size_t i = 0; i < count; ++i) {
      if (records_[i].bytes == nullptr) unrecorded_rows_.push_back(view_.at(nodes[i]));
    }
    unrecorded_scores_.resize(unrecorded_rows_.size());
    if (!unrecorded_rows_.empty()) score_pointer_rows(query, unrecorded_rows_, unrecorded_scores_);
    size_t unrecorded = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t node = nodes[i];
      BoundedEntry e{0, 0, node, seq_++, 0.0f, false};
      const NodeRecord& rec = records_[i];
      float lo = 0.0f;
      float hi = 0.0f;
      if (rec.bytes != nullptr && rec.side->bounds(rec.bytes, lo, hi)) {
        e.hi = expansion_key(hi, e.seq);
        e.lo = expansion_key(lo, e.seq);
      } else {
        e.score = rec.bytes == nullptr ? unrecorded_scores_[unrecorded++]
                                       : simd::dot_f32(query, std::span<const float>(view_.at(node), dim));
        e.hi = e.lo = expansion_key(e.score, e.seq);
        e.exact = true;
      }
      if (bounded_.push(e, left) && node < adjacency_) __builtin_prefetch(&graph_->neighbours[node]);
    }
    // The leading entries that are not scored yet are scored before the next
    // expansion: start loading their rows, and the next expansion's list.
    // Only entries whose bounds overlap the leader's can be scored before it
    // is expanded; and a deferring walk expands a leader bounded apart
    // without its row.
    if (bounded_.empty()) return;
    const uint64_t bar = bounded_.at(0).lo;
    size_t asked = 0;
    for (size_t i = expands_leader_on_bounds() ? 1 : 0; i < bounded_.size() && asked < kLeadersAhead; ++i) {
      const BoundedEntry& e = bounded_.at(i);
      if (i > 0 && e.hi < bar) break;
      if (e.exact) continue;
      prefetch_row(view_.at(e.node), dim);
      ++asked;
    }
    prefetch_list(bounded_.at(0).node);
  }

  // Expands the best frontier pair, appending its undiscovered neighbours (in
  // list order) to `fresh`; false, listing nothing, when the walk is over.
  // REQUIRES: a bounded walk's leader is scored, or in a deferring walk
  // bounded apart (rows_to_score() lists nothing).
  bool expand(std::vector<uint32_t>& fresh) {
    if (expansions_ >= ef_) return false;
    ScoredNode best{};
    if (bounded()) {
      if (bounded_.empty()) return false;
      const BoundedEntry e = bounded_.pop(ef_ - expansions_ - 1);
      best = ScoredNode{e.node, e.score};
      if (!e.exact) unscored_.push_back(Unscored{results_.size(), key_rank(e.hi)});
    } else {
      if (frontier_.empty()) return false;
      const FrontierEntry e = frontier_.pop();
      best = ScoredNode{e.node, e.score};
    }
    // A skipped node only leads the walk on to its neighbours.
    if (skip_ == nullptr || !skip_->contains(graph_->ids[best.node])) {
      results_.push_back(best);
      ++expansions_;
      if (expansions_ == ef_ && !score_last_) return true;
    }
    if (best.node < adjacency_) {
      const size_t dim = graph_->dim;
      for (uint32_t m : graph_->neighbours[best.node]) {
        // A number past the node count (an unvalidated graph) is skipped.
        if (m < n_ && visited_.visit(m)) {
          fresh.push_back(m);
          // A plain walk scores the row with the batch: start loading it
          // now. A bounded walk asks for records as it bounds them.
          if (m < rows_ && !bounded()) prefetch_row(view_.at(m), dim);
          if (m < rows_ && bounded()) prefetch_node_record(m);
        }
      }
    }
    return true;
  }

  const RowView& rows() const { return view_; }

  // A bounded walk's leading unscored entries, up to kScoreAtOnce and the
  // first scored one: their nodes and rows are appended, for the caller to
  // score with other walks' and hand back through take_scores(). Nothing
  // once the walk is over or its leader is scored (or, deferring, bounded
  // apart), when expand() needs no score first.
  void rows_to_score(std::vector<const float*>& rows, std::vector<uint32_t>& nodes) const {
    if (!bounded() || expansions_ >= ef_ || expands_leader_on_bounds()) return;
    for (size_t i = 0; i < bounded_.size() && i < kScoreAtOnce && !bounded_.at(i).exact; ++i) {
      nodes.push_back(bounded_.at(i).node);
      rows.push_back(view_.at(nodes.back()));
    }
  }
  // The scores of the nodes rows_to_score() listed, in its order.
  void take_scores(const uint32_t* nodes, const float* scores, size_t count) {
    for (size_t j = 0; j < count; ++j) bounded_.score(nodes[j], scores[j], ef_ - expansions_);
  }

  // Appends every expanded node: its id, its row, and its score, or for a
  // node a deferring walk expanded on its bounds, the dense rank of its upper
  // bound.
  void collect(std::vector<Expanded>& all) const {
    size_t u = 0;
    for (size_t r = 0; r < results_.size(); ++r) {
      const ScoredNode& node = results_[r];
      Expanded e{graph_->ids[node.node], view_.at(node.node), node.score, core::score_rank(node.score), true};
      if (u < unscored_.size() && unscored_[u].result == r) {
        e.rank = unscored_[u++].hi_rank;
        e.exact = false;
      }
      all.push_back(e);
    }
  }

  // The expanded pairs, best first (stable), first min(k, count).
  // REQUIRES: the walk does not defer.
  core::CandidateSet finish(size_t k) {
    sort_dense(results_);
    const size_t take = std::min(k, results_.size());
    core::CandidateSet out = core::candidate_set_with_capacity(take);
    for (size_t i = 0; i < take; ++i) {
      core::candidate_set_push(out, graph_->ids[results_[i].node], results_[i].score);
    }
    return out;
  }

 private:
  // A node's record and the query side that bounds it; none when its row
  // has no record or its block's side gives no bounds.
  struct NodeRecord {
    const uint8_t* bytes = nullptr;
    const QuerySide* side = nullptr;
  };
  // A node expanded on its bounds: its place in results_ and the dense rank
  // of its upper bound.
  struct Unscored {
    size_t result;
    uint32_t hi_rank;
  };

  // Whether the next expansion takes the leader without its score: a
  // deferring walk's leader bounded apart from every other entry.
  bool expands_leader_on_bounds() const { return defer_ && bounded_.leader_bounded_apart(); }

  // The record of a node the walk meets, made now when its row has none
  // yet (RowCodes::make_record).
  NodeRecord record(uint32_t node) const {
    if (node >= rows_) return {};
    const RowView::Place place = view_.place(node);
    const QuerySide* side = sides_[place.side];
    if (side == nullptr) return {};
    const uint8_t* bytes = codes_.made(place);
    return bytes != nullptr ? NodeRecord{bytes, side} : NodeRecord{};
  }

  void prefetch_node_record(uint32_t node) const {
    if (node >= rows_) return;
    const RowView::Place place = view_.place(node);
    const QuerySide* side = sides_[place.side];
    const uint8_t* slot = codes_.slot(place);
    if (slot != nullptr && side != nullptr) prefetch_record(slot, side->codes->stride);
  }

  void prefetch_list(uint32_t node) const {
    if (node >= adjacency_) return;
    const NeighbourList& list = graph_->neighbours[node];
    const uintptr_t end = reinterpret_cast<uintptr_t>(list.data() + list.size());
    for (uintptr_t line = reinterpret_cast<uintptr_t>(list.data()) & ~uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }

  const NeighbourGraph* graph_ = nullptr;
  size_t n_ = 0;
  size_t adjacency_ = 0;
  RowView view_;
  size_t rows_ = 0;    // nodes whose row the graph holds
  CodeView codes_;
  const QuerySide* sides_[2] = {nullptr, nullptr};  // of the own and the shared records; set while bounded
  size_t ef_ = 0;
  bool score_last_ = true;
  size_t expansions_ = 0;
  uint32_t seq_ = 0;
  detail::VisitedMarks visited_;
  Frontier frontier_;
  BoundedFrontier bounded_;
  std::vector<NodeRecord> records_;  // of the nodes accept_bounded() takes
  std::vector<const float*> unrecorded_rows_;  // theirs without a record
  std::vector<float> unrecorded_scores_;
  std::vector<ScoredNode> results_;
  std::vector<Unscored> unscored_;  // in results_ order
  bool defer_ = false;
  const core::IdSet* skip_ = nullptr;  // not empty when set
};

// Per-thread buffers of the searches, reused across calls.
struct SearchScratch {
  std::vector<GraphWalk> walks;
  std::vector<uint32_t> fresh;
  std::vector<float> scores;
  std::vector<const float*> rows;
  // The leading entries of the bounded walks, scored in one batch.
  std::vector<const float*> lead_rows;
  std::vector<uint32_t> lead_nodes;
  std::vector<size_t> lead_ends;  // walk a's end in lead_nodes
  std::vector<float> lead_scores;
  QuerySides sides;
  std::vector<size_t> ends;    // walk w's fresh nodes end at ends[w]
  std::vector<size_t> active;  // graph positions of the walks still going
  std::vector<size_t> slot;    // active[a]'s walk
  std::vector<Expanded> expanded;  // search_graphs_best's
  std::vector<Expanded*> exact_expanded;
  detail::VisitedMarks reached;  // search_graph_row_count's
  std::vector<uint32_t> queue;
  bool busy = false;
};

thread_local SearchScratch tls_scratch;

// Runs `fn(scratch)` on this thread's buffers, or on fresh ones when they are
// already in use (a scorer that searches again).
template <typename Fn>
auto with_scratch(Fn&& fn) {
  SearchScratch& tls = tls_scratch;
  if (tls.busy) {
    SearchScratch local;
    return fn(local);
  }
  tls.busy = true;
  struct Release {
    SearchScratch& s;
    ~Release() { s.busy = false; }
  } release{tls};
  return fn(tls);
}

// Scores the fresh nodes of the walks that are not bounded against `query`
// into s.scores (at the nodes' places in s.fresh): rows of the graph of the
// node's walk, many rows per kernel call. REQUIRES: every graph is
// searchable.
void score_rows(std::span<const size_t> slot, std::span<const float> query, SearchScratch& s) {
  const size_t count = s.fresh.size();
  if (count == 0) return;
  s.scores.resize(count);
  s.rows.clear();
  size_t i = 0;
  size_t from = 0;  // where the rows of the current run of plain walks start in s.fresh
  auto flush = [&](size_t end) {
    if (s.rows.empty()) return;
    score_pointer_rows(query, s.rows, std::span<float>(s.scores.data() + from, s.rows.size()));
    s.rows.clear();
    from = end;
  };
  for (size_t a = 0; a < slot.size(); ++a) {
    const GraphWalk& w = s.walks[slot[a]];
    if (w.bounded()) {
      flush(i);
      i = s.ends[a];
      from = i;
      continue;
    }
    const RowView& view = w.rows();
    for (; i < s.ends[a]; ++i) s.rows.push_back(view.at(s.fresh[i]));
  }
  flush(i);
}

// Scores the bounded walks' leading unscored entries until every walk's
// leader is scored, the entries of all walks in one kernel call a time: the
// loads of their rows overlap where expand() would wait on each walk's in
// turn.
void score_leaders(std::span<const size_t> slot, std::span<const float> query, SearchScratch& s) {
  for (;;) {
    s.lead_rows.clear();
    s.lead_nodes.clear();
    s.lead_ends.clear();
    for (size_t a = 0; a < slot.size(); ++a) {
      s.walks[slot[a]].rows_to_score(s.lead_rows, s.lead_nodes);
      s.lead_ends.push_back(s.lead_nodes.size());
    }
    if (s.lead_rows.empty()) return;
    s.lead_scores.resize(s.lead_rows.size());
    score_pointer_rows(query, s.lead_rows, s.lead_scores);
    size_t begin = 0;
    for (size_t a = 0; a < slot.size(); ++a) {
      s.walks[slot[a]].take_scores(s.lead_nodes.data() + begin, s.lead_scores.data() + begin,
                                   s.lead_ends[a] - begin);
      begin = s.lead_ends[a];
    }
  }
}

// Whether expanded node a ranks before b: by dense rank, then id.
bool expanded_before(const Expanded& a, const Expanded& b) { return a.rank != b.rank ? a.rank > b.rank : a.id < b.id; }

// The best n of `all` by score (dense rank, then id), best first. Nodes
// known only by bounds are scored in batches, and only those whose upper
// bound reaches the n-th best score found so far (ties included): the others
// can never enter.
core::CandidateSet best_expanded(std::vector<Expanded>& all, std::span<const float> query, size_t n,
                                 SearchScratch& s) {
  std::vector<Expanded*>& exact = s.exact_expanded;
  for (;;) {
    exact.clear();
    for (Expanded& e : all) {
      if (e.exact) exact.push_back(&e);
    }
    // The rank an unscored node must reach: the n-th best exact one's.
    uint32_t bar = 0;
    if (exact.size() >= n) {
      std::nth_element(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(n - 1), exact.end(),
                       [](const Expanded* a, const Expanded* b) { return expanded_before(*a, *b); });
      bar = exact[n - 1]->rank;
    }
    s.lead_rows.clear();
    s.lead_nodes.clear();
    for (size_t i = 0; i < all.size(); ++i) {
      if (!all[i].exact && all[i].rank >= bar) {
        s.lead_rows.push_back(all[i].row);
        s.lead_nodes.push_back(static_cast<uint32_t>(i));
      }
    }
    if (s.lead_rows.empty()) break;
    s.lead_scores.resize(s.lead_rows.size());
    score_pointer_rows(query, s.lead_rows, s.lead_scores);
    for (size_t j = 0; j < s.lead_nodes.size(); ++j) {
      Expanded& e = all[s.lead_nodes[j]];
      e.score = s.lead_scores[j];
      e.rank = core::score_rank(e.score);
      e.exact = true;
    }
  }
  const size_t take = std::min(n, exact.size());
  std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(take), exact.end(),
                    [](const Expanded* a, const Expanded* b) { return expanded_before(*a, *b); });
  core::CandidateSet out = core::candidate_set_with_capacity(take);
  for (size_t i = 0; i < take; ++i) core::candidate_set_push(out, exact[i]->id, exact[i]->score);
  return out;
}

// search_graph over several graphs at once: each round expands one node of
// every walk still going and scores all their fresh nodes in one batch. As
// each walk ends, done(walk, i) takes it, i its graph's place in `graphs`.
// With `defer` the walks expand leaders on their bounds; with `skip` they
// pass through its ids' nodes (GraphWalk::start).
template <typename Done>
void walk_together(std::span<const NeighbourGraph* const> graphs, std::span<const size_t> which,
                   std::span<const float> query, SearchScratch& s, bool defer, const core::IdSet* skip,
                   Done&& done) {
  const size_t ef = ef_search_from_env();
  if (s.walks.size() < which.size()) s.walks.resize(which.size());
  s.sides.begin(query, which.size());
  QuerySides* sides = &s.sides;
  std::vector<size_t>& active = s.active;
  std::vector<size_t>& slot = s.slot;
  active.assign(which.begin(), which.end());
  slot.resize(which.size());
  s.fresh.clear();
  s.ends.clear();
  for (size_t a = 0; a < active.size(); ++a) {
    slot[a] = a;
    s.walks[a].start(*graphs[active[a]], ef, /*score_last=*/false, sides, s.fresh, defer, skip);
    s.ends.push_back(s.fresh.size());
  }
  while (!active.empty()) {
    score_rows(slot, query, s);
    size_t begin = 0;
    for (size_t a = 0; a < active.size(); ++a) {
      GraphWalk& w = s.walks[slot[a]];
      if (w.bounded()) {
        w.accept_bounded(s.fresh.data() + begin, s.ends[a] - begin, query);
      } else {
        w.accept(s.fresh.data() + begin, s.scores.data() + begin, s.ends[a] - begin);
      }
      begin = s.ends[a];
    }
    s.fresh.clear();
    s.ends.clear();
    score_leaders(slot, query, s);
    size_t kept = 0;
    for (size_t a = 0; a < active.size(); ++a) {
      GraphWalk& w = s.walks[slot[a]];
      if (!w.expand(s.fresh)) {
        done(w, active[a]);
        continue;
      }
      active[kept] = active[a];
      slot[kept] = slot[a];
      s.ends.push_back(s.fresh.size());
      ++kept;
    }
    active.resize(kept);
    slot.resize(kept);
  }
}

// True when the walk can start: nodes exist and entry and ids are in range.
bool searchable(const NeighbourGraph& graph) {
  if (graph.size() == 0 || graph.entry >= graph.size() || graph.dim == 0) return false;
  if (graph.shares_rows()) return graph.row_numbers.size() == graph.size();
  return graph.rows.size() / row_stride(graph.dim) >= graph.size();
}

// The places in `graphs` of the graphs a walk for `query` can search.
std::vector<size_t> walkable(std::span<const NeighbourGraph* const> graphs, std::span<const float> query) {
  std::vector<size_t> which;
  for (size_t i = 0; i < graphs.size(); ++i) {
    if (graphs[i] != nullptr && searchable(*graphs[i]) && query.size() == graphs[i]->dim) which.push_back(i);
  }
  return which;
}

}  // namespace

size_t ef_search_from_env() {
  return static_cast<size_t>(std::max<uint64_t>(core::env_u64("QUIVRA_HNSW_EF_SEARCH").value_or(kDefaultEfSearch), 1));
}

core::CandidateSet search_graph(const NeighbourGraph& graph, std::span<const float> query,
                                size_t k, const core::IdSet* skip) {
  const NeighbourGraph* one = &graph;
  return std::move(search_graphs(std::span<const NeighbourGraph* const>(&one, 1), query, k, skip).front());
}

size_t search_graph_row_count(const NeighbourGraph& graph, size_t query_dim, size_t k) {
  if (k == 0 || !searchable(graph) || query_dim != graph.dim) return 0;
  const size_t ef = ef_search_from_env();
  const size_t n = graph.size();
  const size_t adjacency = std::min(graph.neighbours.size(), n);
  // The nodes a walk can reach, breadth first from the entry under the
  // walk's own rules (lists past the node count are empty, numbers past it
  // are skipped), counted until there are ef of them.
  const size_t reached = with_scratch([&](SearchScratch& s) {
    s.reached.begin(n);
    s.queue.assign(1, static_cast<uint32_t>(graph.entry));
    s.reached.visit(graph.entry);
    for (size_t head = 0; head < s.queue.size() && s.queue.size() < ef; ++head) {
      const uint32_t node = s.queue[head];
      if (node >= adjacency) continue;
      for (uint32_t m : graph.neighbours[node]) {
        if (m < n && s.reached.visit(m)) s.queue.push_back(m);
      }
    }
    return s.queue.size();
  });
  return std::min({k, ef, reached});
}

std::vector<core::CandidateSet> search_graphs(std::span<const NeighbourGraph* const> graphs,
                                              std::span<const float> query, size_t k, const core::IdSet* skip) {
  std::vector<core::CandidateSet> out(graphs.size());
  if (k == 0) return out;
  const std::vector<size_t> which = walkable(graphs, query);
  if (which.empty()) return out;
  with_scratch([&](SearchScratch& s) {
    walk_together(graphs, which, query, s, /*defer=*/false, skip,
                  [&](GraphWalk& w, size_t i) { out[i] = w.finish(k); });
    return 0;
  });
  return out;
}

core::CandidateSet search_graphs_best(std::span<const NeighbourGraph* const> graphs, std::span<const float> query,
                                      size_t n) {
  if (n == 0) return {};
  const std::vector<size_t> which = walkable(graphs, query);
  if (which.empty()) return {};
  return with_scratch([&](SearchScratch& s) {
    std::vector<Expanded>& all = s.expanded;
    all.clear();
    walk_together(graphs, which, query, s, /*defer=*/true, /*skip=*/nullptr,
                  [&](GraphWalk& w, size_t) { w.collect(all); });
    return best_expanded(all, query, n, s);
  });
}

core::CandidateSet search_graph_adc(const NeighbourGraph& graph, size_t k,
                                    const NodeScorer& scorer, const core::IdSet* skip) {
  if (graph.size() == 0 || graph.entry >= graph.size() || k == 0) return {};
  return with_scratch([&](SearchScratch& s) {
    if (s.walks.empty()) s.walks.resize(1);
    GraphWalk& w = s.walks.front();
    s.fresh.clear();
    w.start(graph, ef_search_from_env(), /*score_last=*/true, /*sides=*/nullptr, s.fresh, /*defer=*/false, skip);
    do {
      s.scores.resize(s.fresh.size());
      for (size_t i = 0; i < s.fresh.size(); ++i) s.scores[i] = scorer(s.fresh[i]);
      w.accept(s.fresh.data(), s.scores.data(), s.fresh.size());
      s.fresh.clear();
    } while (w.expand(s.fresh));
    return w.finish(k);
  });
}

size_t remove_graph_nodes(NeighbourGraph& graph, const std::function<bool(uint64_t id)>& drop) {
  const size_t n = graph.size();
  constexpr size_t kGone = SIZE_MAX;
  std::vector<size_t> renumbered(n, kGone);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!drop(graph.ids[i])) renumbered[i] = kept++;
  }
  if (kept == n) return 0;

  // Entry: kept, else its first surviving neighbour, else the first node.
  size_t entry = 0;
  if (n > 0 && renumbered[graph.entry] != kGone) {
    entry = renumbered[graph.entry];
  } else if (n > 0) {
    for (size_t m : graph.neighbours[graph.entry]) {
      if (renumbered[m] != kGone) {
        entry = renumbered[m];
        break;
      }
    }
  }

  NeighbourGraph out;
  out.dim = graph.dim;
  out.ids.reserve(kept);
  out.neighbours.reserve(kept);
  // The surviving rows move up in place: row i goes to renumbered[i] <= i.
  // In the shared form the own rows, in node order, move up the same way
  // and the rows in the shared block stay where they are.
  const size_t stride = row_stride(graph.dim);
  const size_t held_rows = stride == 0 ? 0 : graph.rows.size() / stride;
  const bool shared = graph.shares_rows();
  size_t own_kept = 0;
  // The plain form's made row records move up with their rows: made again,
  // they would cost the walks after it.
  std::unique_ptr<detail::RowCodes> carried = shared ? nullptr : graph.rows.copy_codes(held_rows, graph.dim);
  for (size_t i = 0; i < n; ++i) {
    if (renumbered[i] == kGone) continue;
    NeighbourList list;
    const auto take = [&](size_t m) {
      const size_t r = renumbered[m];
      if (r == kGone || r == renumbered[i] || list.size() >= kMaxNeighbours) return;
      if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(static_cast<uint32_t>(r));
    };
    for (size_t m : graph.neighbours[i]) take(m);
    for (size_t m : graph.neighbours[i]) {
      if (renumbered[m] != kGone) continue;
      for (size_t via : graph.neighbours[m]) take(via);
    }
    out.ids.push_back(graph.ids[i]);
    if (shared) {
      uint32_t r = graph.row_numbers[i];
      if ((r & kOwnRowBit) != 0) {
        const size_t from = r & ~kOwnRowBit;
        if (from != own_kept) {
          float* own = graph.rows.mutable_data();
          std::copy_n(own + from * stride, stride, own + own_kept * stride);
        }
        r = kOwnRowBit | static_cast<uint32_t>(own_kept++);
      }
      out.row_numbers.push_back(r);
    } else if (i < held_rows && renumbered[i] != i) {
      float* own = graph.rows.mutable_data();
      std::copy_n(own + i * stride, stride, own + renumbered[i] * stride);
      if (carried) std::memcpy(carried->slot(renumbered[i]), carried->slot(i), carried->stride);
    }
    out.neighbours.push_back(std::move(list));
  }
  graph.rows.resize((shared ? own_kept : std::min(held_rows, kept)) * stride);
  out.rows = std::move(graph.rows);
  if (carried) {
    carried->forget_from(std::min(held_rows, kept));
    out.rows.adopt_codes(std::move(carried));
  }
  if (shared && kept > 0) out.shared_rows = std::move(graph.shared_rows);
  out.entry = entry;
  out.ids_ascending = graph.ids_ascending;  // the kept ids keep their order

  // Repair walk: every node the entry cannot reach, in ascending order, is
  // linked from the first reached member of its list (or the entry).
  if (kept > 0) {
    std::vector<char> reached(kept, 0);
    std::vector<size_t> stack;
    const auto walk_from = [&](size_t start) {
      reached[start] = 1;
      stack.assign(1, start);
      while (!stack.empty()) {
        const size_t v = stack.back();
        stack.pop_back();
        for (size_t m : out.neighbours[v]) {
          if (reached[m]) continue;
          reached[m] = 1;
          stack.push_back(m);
        }
      }
    };
    walk_from(out.entry);
    for (size_t u = 0; u < kept; ++u) {
      if (reached[u]) continue;
      size_t host = out.entry;
      for (size_t m : out.neighbours[u]) {
        if (reached[m]) {
          host = m;
          break;
        }
      }
      out.neighbours[host].push_back(static_cast<uint32_t>(u));
      walk_from(u);
    }
  }
  out.list_changes.set_all_reached(kept > 0);
  graph = std::move(out);
  return n - kept;
}

ListChanges::ListChanges(ListChanges&& other) noexcept
    : lineage_(other.lineage_),
      base_(other.base_),
      changed_(std::move(other.changed_)),
      all_reached_(other.all_reached_) {
  other.reset();
}

ListChanges& ListChanges::operator=(ListChanges&& other) noexcept {
  if (this != &other) {
    lineage_ = other.lineage_;
    base_ = other.base_;
    changed_ = std::move(other.changed_);
    all_reached_ = other.all_reached_;
    other.reset();
  }
  return *this;
}

std::optional<std::span<const uint32_t>> ListChanges::since(const Mark& m) const {
  if (m.lineage != lineage_ || m.at < base_ || m.at > base_ + changed_.size()) return std::nullopt;
  return std::span<const uint32_t>(changed_).subspan(m.at - base_);
}

void ListChanges::forget_past(size_t nodes) {
  // A writer that lost track reads every list once; that costs about what
  // the entries forgotten cost to note.
  constexpr size_t kAtLeast = 4096;
  if (changed_.size() <= std::max(kAtLeast, 2 * nodes)) return;
  base_ += changed_.size();
  changed_ = {};
}

void ListChanges::reset() {
  lineage_ = fresh_lineage();
  base_ = 0;
  changed_ = {};
  all_reached_ = false;
}

uint64_t ListChanges::fresh_lineage() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool operator==(const NeighbourGraph& a, const NeighbourGraph& b) {
  if (a.dim != b.dim || a.ids != b.ids || a.neighbours != b.neighbours || a.entry != b.entry) return false;
  if (!a.shares_rows() && !b.shares_rows()) return a.rows == b.rows;
  // The shared form holds a row for every node (validate_neighbour_graph);
  // the other side must too.
  for (const NeighbourGraph* g : {&a, &b}) {
    if (g->shares_rows() ? g->row_numbers.size() != g->size() : g->rows.size() < g->size() * row_stride(g->dim)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::ranges::equal(a.row(i), b.row(i))) return false;
  }
  return true;
}

size_t share_graph_rows(NeighbourGraph& graph, const NeighbourGraph& owner) {
  const size_t n = graph.size();
  const size_t dim = graph.dim;
  const size_t stride = row_stride(dim);
  const std::shared_ptr<const RowBlock> block = owner.rows.share();
  const size_t owner_rows = std::min(owner.size(), stride == 0 ? 0 : owner.rows.size() / stride);
  if (n == 0 || n >= kOwnRowBit || dim == 0 || owner.dim != dim || owner.shares_rows() || block == nullptr ||
      owner_rows >= kOwnRowBit || !searchable(graph)) {
    return 0;
  }
  const bool same_block = graph.shared_rows == block;
  // Nodes that read the owner's block already keep their rows: the block
  // never changes a row while another graph holds it (RowStore). In the
  // shared form the own block holds only the rows of the nodes that read
  // none of it.
  const size_t own_rows = graph.rows.size() / stride;
  if (same_block && own_rows == 0) return n;

  // id -> owner row: by bisection over ascending ids, else a hash.
  const bool sorted =
      owner.ids_ascending ||
      std::is_sorted(owner.ids.begin(), owner.ids.begin() + static_cast<std::ptrdiff_t>(owner_rows));
  std::unordered_map<uint64_t, uint32_t> index;
  if (!sorted) {
    index.reserve(owner_rows);
    for (size_t r = 0; r < owner_rows; ++r) index.emplace(owner.ids[r], static_cast<uint32_t>(r));
  }
  const auto owner_row = [&](uint64_t id) -> std::optional<uint32_t> {
    if (!sorted) {
      const auto it = index.find(id);
      return it == index.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }
    const auto end = owner.ids.begin() + static_cast<std::ptrdiff_t>(owner_rows);
    const auto it = std::lower_bound(owner.ids.begin(), end, id);
    return it == end || *it != id ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(it - owner.ids.begin()));
  };

  if (same_block && own_rows < n) {
    // Only the nodes with own rows can change; appends put them last, so
    // they are found from the end.
    std::vector<size_t> owning;
    for (size_t i = n; i-- > 0 && owning.size() < own_rows;) {
      if ((graph.row_numbers[i] & kOwnRowBit) != 0) owning.push_back(i);
    }
    std::reverse(owning.begin(), owning.end());
    RowStore own;
    size_t kept_own = 0;
    for (size_t i : owning) {
      const float* row = graph.row_data(i);
      const std::optional<uint32_t> r = owner_row(graph.ids[i]);
      if (r.has_value() && std::memcmp(block->data() + size_t{*r} * stride, row, dim * sizeof(float)) == 0) {
        graph.row_numbers[i] = *r;
        continue;
      }
      graph.row_numbers[i] = kOwnRowBit | static_cast<uint32_t>(kept_own++);
      own.insert(own.end(), row, row + stride);
    }
    graph.rows = std::move(own);
    return n - kept_own;
  }

  std::vector<uint32_t> numbers(n);
  RowStore own;
  size_t shared = 0;
  for (size_t i = 0; i < n; ++i) {
    if (same_block && (graph.row_numbers[i] & kOwnRowBit) == 0) {
      numbers[i] = graph.row_numbers[i];
      ++shared;
      continue;
    }
    const float* row = graph.row_data(i);
    const std::optional<uint32_t> r = owner_row(graph.ids[i]);
    if (r.has_value() && std::memcmp(block->data() + size_t{*r} * stride, row, dim * sizeof(float)) == 0) {
      numbers[i] = *r;
      ++shared;
      continue;
    }
    numbers[i] = kOwnRowBit | static_cast<uint32_t>(own.size() / stride);
    own.insert(own.end(), row, row + stride);
  }
  if (shared == 0) {
    // Back to the plain form: every row in the own block, in node order.
    graph.rows = std::move(own);
    graph.row_numbers.clear();
    graph.shared_rows.reset();
    return 0;
  }
  graph.rows = std::move(own);
  graph.row_numbers = std::move(numbers);
  graph.shared_rows = block;
  return shared;
}

core::Status validate_neighbour_graph(const NeighbourGraph& graph) {
  const size_t n = graph.ids.size();
  if (graph.dim == 0) return core::Status::corruption("graph dim must be > 0");
  if (n == 0) return core::Status::corruption("graph has no nodes");
  if (graph.neighbours.size() != n) {
    return core::Status::corruption("graph ids, vectors and neighbours differ in length");
  }
  const size_t stride = row_stride(graph.dim);
  if (graph.shares_rows()) {
    if (graph.row_numbers.size() != n) {
      return core::Status::corruption("graph ids, vectors and neighbours differ in length");
    }
    const size_t own = graph.rows.size() / stride;
    const size_t in_shared = graph.shared_rows ? graph.shared_rows->size() / stride : 0;
    for (uint32_t r : graph.row_numbers) {
      if ((r & kOwnRowBit) != 0 ? (r & ~kOwnRowBit) >= own : r >= in_shared) {
        return core::Status::corruption("graph vector length differs from dim");
      }
    }
  } else if (graph.rows.size() != n * stride) {
    return core::Status::corruption("graph vector length differs from dim");
  }
  for (const NeighbourList& list : graph.neighbours) {
    for (size_t m : list) {
      if (m >= n) return core::Status::corruption("graph neighbour index out of range");
    }
  }
  if (graph.entry >= n) return core::Status::corruption("graph entry out of range");
  return core::OkStatus();
}

}  // namespace quivra::vector
