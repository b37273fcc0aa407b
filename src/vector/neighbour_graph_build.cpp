// The batched, parallel build of the neighbour graph (see extend_graph in
// neighbour_graph.h for the rule). Within a batch:
//   - the candidate searches and selections read the graph as it stood at the
//     start of the batch and write only their own node's new list, so they run
//     in parallel;
//   - the reverse links are grouped by the list that receives them, each
//     group applied in node order by one task, so lists change in parallel
//     exactly as they would one node at a time;
//   - the entry update runs on the calling thread; the repair walk finds the
//     reached nodes level by level in parallel (the reached set does not
//     depend on the order of the walk) and links the others on the calling
//     thread. A graph whose entry reached every node before the batch skips
//     the walk when the batch shows, by short walks from the nodes it
//     changed, that the entry still reaches every node.
//
// Scoring. The candidate search walks the graph over 8-bit copies of the
// vectors (one scale per vector, exact integer dot products), made when a node
// is first touched (in one array over the graph when the call inserts many
// nodes, else per thread for the nodes touched, so an extension by a few
// nodes costs nothing per node of the graph); its best kBuildCandidates, the earlier nodes of the batch,
// the diversity tests and the re-selections are scored with dot_f32_blocked
// on the f32 vectors. The entry rule keeps dot_f32. Every score is a pure
// function of the vectors, so the graph is the same on every processor and
// thread count.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/executor.h"
#include "simd/dot_blocked.h"
#include "simd/dot_i8.h"
#include "simd/kernel_table.h"
#include "simd/quantize_i8.h"
#include "vector/dense_order.h"
#include "vector/neighbour_graph.h"
#include "vector/visited_marks_internal.h"

namespace quivra::vector {
namespace {

// The build's candidate order: score descending (dense order, NaN last), then
// lower node index. A total order, so every choice below is reproducible.
bool ranks_before(const ScoredNode& a, const ScoredNode& b) {
  if (dense_score_before(a.score, b.score)) return true;
  if (dense_score_before(b.score, a.score)) return false;
  return a.node < b.node;
}

// Heap orders: the frontier pops its best pair, the result heap its worst.
bool frontier_order(const ScoredNode& a, const ScoredNode& b) { return ranks_before(b, a); }
bool results_order(const ScoredNode& a, const ScoredNode& b) { return ranks_before(a, b); }

void prefetch_bytes(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o);
}

// The 8-bit copies of the vectors of one build call, made on first use by
// whichever thread needs them first. A row holds the dim codes followed by
// the scale (so one visit loads one run of bytes). Dense: one slot per node of
// the graph, shared by the threads; a thread that finds a row being made by
// another makes its own copy (the same bytes) instead of waiting. Sparse: each
// thread keeps the rows it made, in chunks that never move, so the cache costs
// only what it holds. Rows are the same bytes either way.
class CodeCache {
 public:
  CodeCache(const NeighbourGraph& graph, size_t n, bool dense)
      : g_(graph),
        dim_(graph.dim),
        stride_(graph.dim + sizeof(float)),
        rows_(dense ? new int8_t[n * stride_] : nullptr),
        state_(dense ? new std::atomic<uint8_t>[n]() : nullptr) {}

  size_t row_bytes() const { return stride_; }

  // The row of node v: in the cache, or written to `spare` (row_bytes()).
  // A row given out stays valid until the build call ends.
  const int8_t* row(size_t v, int8_t* spare) {
    if (!rows_) return sparse_.local().row(*this, v);
    int8_t* own = rows_.get() + v * stride_;
    uint8_t st = state_[v].load(std::memory_order_acquire);
    if (st == kReady) return own;
    if (st == kEmpty && state_[v].compare_exchange_strong(st, kBusy, std::memory_order_acquire)) {
      make_row(v, own);
      state_[v].store(kReady, std::memory_order_release);
      return own;
    }
    make_row(v, spare);
    return spare;
  }

  float scale(const int8_t* row) const {
    float s;
    std::memcpy(&s, row + dim_, sizeof(float));
    return s;
  }

  // Starts loading what row(v) will read.
  void prefetch(size_t v) const {
    if (rows_ && state_[v].load(std::memory_order_relaxed) == kReady) {
      prefetch_bytes(rows_.get() + v * stride_, stride_);
    } else {
      prefetch_bytes(g_.row(v).data(), dim_ * sizeof(float));
    }
  }

 private:
  static constexpr uint8_t kEmpty = 0, kBusy = 1, kReady = 2;

  // The rows one thread made, when the cache is sparse: an open-addressing
  // table of node -> row, at most half full.
  class ThreadRows {
   public:
    const int8_t* row(const CodeCache& cache, size_t v) {
      if (2 * (count_ + 1) > keys_.size()) grow();
      const uint32_t key = static_cast<uint32_t>(v) + 1;
      size_t i = slot_of(key);
      for (; keys_[i] != 0; i = (i + 1) & (keys_.size() - 1)) {
        if (keys_[i] == key) return at(cache, rows_of_[i]);
      }
      keys_[i] = key;
      rows_of_[i] = static_cast<uint32_t>(count_);
      if (count_ % kChunkRows == 0) chunks_.push_back(std::make_unique<int8_t[]>(kChunkRows * cache.stride_));
      int8_t* out = at(cache, count_++);
      cache.make_row(v, out);
      return out;
    }

   private:
    static constexpr size_t kChunkRows = 256;
    int8_t* at(const CodeCache& cache, size_t row) const {
      return chunks_[row / kChunkRows].get() + (row % kChunkRows) * cache.stride_;
    }
    size_t slot_of(uint32_t key) const {
      return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & (keys_.size() - 1);
    }
    void grow() {
      std::vector<uint32_t> keys = std::move(keys_);
      std::vector<uint32_t> rows = std::move(rows_of_);
      keys_.assign(std::max<size_t>(1024, 2 * keys.size()), 0);
      rows_of_.assign(keys_.size(), 0);
      for (size_t j = 0; j < keys.size(); ++j) {
        if (keys[j] == 0) continue;
        size_t i = slot_of(keys[j]);
        while (keys_[i] != 0) i = (i + 1) & (keys_.size() - 1);
        keys_[i] = keys[j];
        rows_of_[i] = rows[j];
      }
    }

    std::vector<uint32_t> keys_;     // node + 1; 0: empty
    std::vector<uint32_t> rows_of_;  // the row of the key beside
    std::vector<std::unique_ptr<int8_t[]>> chunks_;
    size_t count_ = 0;
  };

  void make_row(size_t v, int8_t* out) const {
    const float s = simd::quantize_i8(g_.row(v), out);
    std::memcpy(out + dim_, &s, sizeof(float));
  }

  const NeighbourGraph& g_;
  size_t dim_;
  size_t stride_;
  std::unique_ptr<int8_t[]> rows_;  // dense: n rows; a row is written only by the thread that claims it
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  core::PerWorker<ThreadRows> sparse_;
};

// Per-thread buffers of one build.
struct BuildScratch {
  detail::VisitedMarks visited;  // of the candidate search
  std::vector<ScoredNode> frontier;
  std::vector<ScoredNode> pool;
  std::vector<ScoredNode> kept;
  std::vector<size_t> fresh;       // nodes discovered by one expansion
  std::vector<size_t> candidates;  // nodes to score exactly
  std::vector<int8_t> query_code;
  std::vector<int8_t> spare_code;
  // (owner, member): members that re-selections took out of the lists of
  // nodes inserted before the batch.
  std::vector<std::pair<uint32_t, uint32_t>> dropped;
};

class GraphBuilder {
 public:
  GraphBuilder(NeighbourGraph& graph, size_t n, bool dense_codes) : g_(graph), codes_(graph, n, dense_codes) {}

  // Links added by the repair walks so far.
  size_t repair_links() const { return repair_links_; }
  // Batches whose repair walked the whole graph so far.
  size_t whole_walks() const { return whole_walks_; }
  // Members re-selections took out of the lists of nodes inserted before
  // their batch, so far.
  size_t taken_out() const { return taken_out_; }

  // Inserts nodes [begin, end) as one batch. REQUIRES: nodes below begin form
  // a graph; nodes from begin on have their id and vector and empty lists.
  void insert_batch(size_t begin, size_t end) {
    batch_begin_ = begin;
    chosen_.resize(end - begin);
    core::parallel_for(begin, end, 4, [&](size_t first, size_t last) {
      BuildScratch& s = scratch_.local();
      for (size_t x = first; x != last; ++x) choose_neighbours(x, begin, s, chosen_[x - begin]);
    });
    for (size_t x = begin; x < end; ++x) g_.neighbours[x].assign(chosen_[x - begin].begin(), chosen_[x - begin].end());

    // Reverse links, grouped by the receiving list; within a group in node
    // order (the links are generated in node order and the sort is stable).
    links_.clear();
    for (size_t x = begin; x < end; ++x) {
      for (size_t j : chosen_[x - begin]) links_.push_back({j, x});
    }
    std::stable_sort(links_.begin(), links_.end(),
                     [](const Link& a, const Link& b) { return a.owner < b.owner; });
    groups_.clear();
    for (size_t i = 0; i < links_.size(); ++i) {
      if (i == 0 || links_[i].owner != links_[i - 1].owner) groups_.push_back(i);
    }
    groups_.push_back(links_.size());
    core::parallel_for(0, groups_.size() - 1, 8, [&](size_t first, size_t last) {
      BuildScratch& s = scratch_.local();
      for (size_t k = first; k != last; ++k) link_back(groups_[k], groups_[k + 1], s);
    });
    for (size_t k = 0; k + 1 < groups_.size(); ++k) {
      g_.list_changes.note(static_cast<uint32_t>(links_[groups_[k]].owner));
    }
    // In owner order, each owner's in the order its re-selections took them
    // (one task served each owner), whatever thread served it.
    dropped_.clear();
    scratch_.for_each([&](BuildScratch& s) {
      dropped_.insert(dropped_.end(), s.dropped.begin(), s.dropped.end());
      s.dropped.clear();
    });
    std::stable_sort(dropped_.begin(), dropped_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    taken_out_ += dropped_.size();

    const size_t old_entry = g_.entry;
    update_entry(begin, end);
    // Short walks from what changed cost less than a walk over the graph
    // only while the changes are few beside it.
    constexpr size_t kChangesPerWholeWalk = 64;
    const bool few_changes = (dropped_.size() + (end - begin)) * kChangesPerWholeWalk <= end;
    if (g_.list_changes.all_reached() && few_changes) {
      repair_from_changes(begin, end, old_entry);
    } else {
      repair(end);
      g_.list_changes.set_all_reached(true);
      ++whole_walks_;
    }
  }

 private:
  struct Link {
    size_t owner;
    size_t node;
  };

  float exact(size_t a, size_t b) const { return simd::dot_f32_blocked(g_.row(a), g_.row(b)); }

  // Appends the exact scores of `nodes` against x to `out`, loading a few
  // vectors ahead.
  template <typename Node>
  void score_exact(size_t x, std::span<const Node> nodes, std::vector<ScoredNode>& out) const {
    constexpr size_t kAhead = 4;
    const size_t bytes = g_.dim * sizeof(float);
    for (size_t k = 0; k < nodes.size() && k < kAhead; ++k) prefetch_bytes(g_.row(nodes[k]).data(), bytes);
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (k + kAhead < nodes.size()) prefetch_bytes(g_.row(nodes[k + kAhead]).data(), bytes);
      out.push_back(ScoredNode{nodes[k], exact(x, nodes[k])});
    }
  }

  // Steps 1 and 2 for node x of the batch starting at `begin`.
  void choose_neighbours(size_t x, size_t begin, BuildScratch& s, std::vector<uint32_t>& out) {
    s.candidates.clear();
    if (begin > 0) {
      search_snapshot(x, begin, s);
      for (const ScoredNode& c : s.pool) s.candidates.push_back(c.node);
    }
    for (size_t j = begin; j < x; ++j) s.candidates.push_back(j);
    s.pool.clear();
    score_exact(x, std::span<const size_t>(s.candidates), s.pool);
    if (s.pool.size() > kBuildCandidates) {
      std::nth_element(s.pool.begin(), s.pool.begin() + kBuildCandidates, s.pool.end(), ranks_before);
      s.pool.resize(kBuildCandidates);
    }
    std::sort(s.pool.begin(), s.pool.end(), ranks_before);
    select_diverse(s.pool, kChosenNeighbours, s);
    out.clear();
    for (const ScoredNode& k : s.kept) out.push_back(static_cast<uint32_t>(k.node));
  }

  // Best-first search for x over nodes [0, limit) from the entry on the 8-bit
  // codes, keeping the best kBuildCandidates found in s.pool (unordered).
  // Stops when the best unexpanded node ranks after the worst kept one and
  // the pool is full.
  void search_snapshot(size_t x, size_t limit, BuildScratch& s) {
    const size_t dim = g_.dim;
    s.query_code.resize(codes_.row_bytes());
    s.spare_code.resize(codes_.row_bytes());
    {
      const int8_t* qr = codes_.row(x, s.query_code.data());
      if (qr != s.query_code.data()) std::copy(qr, qr + codes_.row_bytes(), s.query_code.begin());
    }
    const std::span<const int8_t> q(s.query_code.data(), dim);
    const float qscale = codes_.scale(s.query_code.data());
    auto approx = [&](size_t m) {
      const int8_t* mr = codes_.row(m, s.spare_code.data());
      return static_cast<float>(simd::dot_i8(q, std::span<const int8_t>(mr, dim))) * qscale * codes_.scale(mr);
    };

    s.visited.begin(limit);
    s.frontier.clear();
    s.pool.clear();
    const size_t start = g_.entry;
    s.visited.visit(start);
    const ScoredNode first{start, approx(start)};
    s.frontier.push_back(first);
    s.pool.push_back(first);
    while (!s.frontier.empty()) {
      std::pop_heap(s.frontier.begin(), s.frontier.end(), frontier_order);
      const ScoredNode best = s.frontier.back();
      s.frontier.pop_back();
      if (s.pool.size() == kBuildCandidates && ranks_before(s.pool.front(), best)) break;
      s.fresh.clear();
      for (size_t m : g_.neighbours[best.node]) {
        if (m < limit && s.visited.visit(m)) s.fresh.push_back(m);
      }
      for (size_t m : s.fresh) codes_.prefetch(m);
      for (size_t m : s.fresh) {
        const ScoredNode c{m, approx(m)};
        if (s.pool.size() == kBuildCandidates && !ranks_before(c, s.pool.front())) continue;
        s.frontier.push_back(c);
        std::push_heap(s.frontier.begin(), s.frontier.end(), frontier_order);
        s.pool.push_back(c);
        std::push_heap(s.pool.begin(), s.pool.end(), results_order);
        if (s.pool.size() > kBuildCandidates) {
          std::pop_heap(s.pool.begin(), s.pool.end(), results_order);
          s.pool.pop_back();
        }
      }
    }
  }

  // Diversity selection over `candidates` (ordered, scored against the base):
  // keeps c when dot(c, s) < c's score for every kept s, up to `cap`, into
  // s.kept.
  void select_diverse(const std::vector<ScoredNode>& candidates, size_t cap, BuildScratch& s) const {
    s.kept.clear();
    for (const ScoredNode& c : candidates) {
      if (s.kept.size() == cap) break;
      bool diverse = true;
      for (const ScoredNode& k : s.kept) {
        if (!(exact(c.node, k.node) < c.score)) {
          diverse = false;
          break;
        }
      }
      if (diverse) s.kept.push_back(c);
    }
  }

  // Step 3 for the links [from, to) of links_, which share one owner.
  void link_back(size_t from, size_t to, BuildScratch& s) {
    const size_t owner = links_[from].owner;
    NeighbourList& list = g_.neighbours[owner];
    for (size_t i = from; i < to; ++i) {
      const auto x = static_cast<uint32_t>(links_[i].node);
      if (std::find(list.begin(), list.end(), x) != list.end()) continue;
      list.push_back(x);
      if (list.size() <= kMaxNeighbours) continue;
      s.pool.clear();
      score_exact(owner, std::span<const uint32_t>(list), s.pool);
      std::sort(s.pool.begin(), s.pool.end(), ranks_before);
      select_diverse(s.pool, kMaxNeighbours, s);
      list.clear();
      for (const ScoredNode& k : s.kept) list.push_back(static_cast<uint32_t>(k.node));
      if (owner >= batch_begin_) continue;
      for (const ScoredNode& c : s.pool) {
        if (c.node >= batch_begin_) continue;
        const bool kept =
            std::any_of(s.kept.begin(), s.kept.end(), [&](const ScoredNode& k) { return k.node == c.node; });
        if (!kept) s.dropped.emplace_back(static_cast<uint32_t>(owner), static_cast<uint32_t>(c.node));
      }
    }
  }

  // Whether `to` is reached from `from` within kShortWalk expansions, best
  // first by nothing but discovery order, over the lists as they stand.
  bool reaches_soon(size_t from, size_t to) {
    constexpr size_t kShortWalk = 64;
    if (from == to) return true;
    walk_marks_.begin(g_.neighbours.size());
    walk_.assign(1, from);
    walk_marks_.visit(from);
    for (size_t k = 0; k < walk_.size() && k < kShortWalk; ++k) {
      for (uint32_t m : g_.neighbours[walk_[k]]) {
        if (m == to) return true;
        if (walk_marks_.visit(m)) walk_.push_back(m);
      }
    }
    return false;
  }

  // Appends u to host's list (a repair link) unless the list holds it.
  void repair_link(size_t host, size_t u) {
    NeighbourList& list = g_.neighbours[host];
    if (host == u || std::find(list.begin(), list.end(), static_cast<uint32_t>(u)) != list.end()) return;
    list.push_back(static_cast<uint32_t>(u));
    g_.list_changes.note(static_cast<uint32_t>(host));
    ++repair_links_;
  }

  // Step 5 for a graph whose entry reached every node before the batch
  // [begin, end) (`old_entry` was the entry then), from what the batch
  // changed alone:
  //  - each member b that a re-selection took out of the list of a node a
  //    below begin, in the order taken, unless a short walk from a reaches
  //    b: b is linked from the first member of its own list that a short
  //    walk from a reaches, else from a;
  //  - a new entry that a short walk does not show reaching the old one
  //    links to it;
  //  - each new node, in ascending order, that is in the list of no node
  //    already shown reached (the entry, a node below begin, or a new node
  //    shown so) is linked from the first such member of its own list, else
  //    from the entry.
  // Every path of the earlier lists then has a detour through the lists as
  // they stand, so the entry still reaches every node. A batch whose short
  // walks show everything reached links nothing, as the whole walk would.
  void repair_from_changes(size_t begin, size_t end, size_t old_entry) {
    for (const auto& [owner, member] : dropped_) {
      if (reaches_soon(owner, member)) continue;
      repair_link(host_of(member, [&](size_t m) { return m < begin && reaches_soon(owner, m); }, owner), member);
    }
    if (g_.entry != old_entry && !reaches_soon(g_.entry, old_entry)) repair_link(g_.entry, old_entry);
    shown_.assign(end - begin, 0);
    if (g_.entry >= begin) shown_[g_.entry - begin] = 1;
    const auto shown = [&](size_t v) { return v < begin || shown_[v - begin] != 0; };
    // Reverse links first: a new node is in the lists of the nodes it chose
    // unless their re-selections took it out.
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t x = begin; x < end; ++x) {
        if (shown(x)) continue;
        for (uint32_t j : chosen_[x - begin]) {
          if (!shown(j)) continue;
          const NeighbourList& list = g_.neighbours[j];
          if (std::find(list.begin(), list.end(), static_cast<uint32_t>(x)) == list.end()) continue;
          shown_[x - begin] = 1;
          progress = true;
          break;
        }
      }
    }
    for (size_t x = begin; x < end; ++x) {
      if (shown(x)) continue;
      repair_link(host_of(x, [&](size_t m) { return shown(m); }, g_.entry), x);
      shown_[x - begin] = 1;
    }
  }

  // Step 4: the entry rule, node by node.
  void update_entry(size_t begin, size_t end) {
    float entry_self = simd::dot_f32(g_.row(g_.entry), g_.row(g_.entry));
    for (size_t x = begin; x < end; ++x) {
      if (simd::dot_f32(g_.row(x), g_.row(g_.entry)) > entry_self) {
        g_.entry = x;
        entry_self = simd::dot_f32(g_.row(x), g_.row(x));
      }
    }
  }

  bool reached(size_t v) const { return (reached_[v / 64] >> (v % 64)) & 1; }

  // The node that links to unreachable node `x` in a repair: its first
  // neighbour that `linked` accepts (already reachable), else `fallback`.
  template <typename Linked>
  size_t host_of(size_t x, Linked&& linked, size_t fallback) const {
    for (uint32_t m : g_.neighbours[x]) {
      if (linked(m)) return m;
    }
    return fallback;
  }

  // Step 5 over nodes [0, n).
  void repair(size_t n) {
    reached_.assign((n + 63) / 64, 0);
    mark_reachable(g_.entry);
    for (size_t w = 0; w < reached_.size(); ++w) {
      while (true) {
        const uint64_t missing = ~reached_[w] & (w + 1 < reached_.size() || n % 64 == 0
                                                     ? ~uint64_t{0}
                                                     : (uint64_t{1} << (n % 64)) - 1);
        if (missing == 0) break;
        const size_t u = w * 64 + static_cast<size_t>(std::countr_zero(missing));
        repair_link(host_of(u, [&](size_t m) { return reached(m); }, g_.entry), u);
        walk_from(u);
      }
    }
  }

  // Marks every node reachable from `start`, level by level in parallel.
  void mark_reachable(size_t start) {
    reached_[start / 64] |= uint64_t{1} << (start % 64);
    level_.assign(1, start);
    while (!level_.empty()) {
      core::parallel_for(0, level_.size(), 256, [&](size_t first, size_t last) {
        std::vector<size_t>& out = next_level_.local();
        for (size_t k = first; k != last; ++k) {
          for (size_t m : g_.neighbours[level_[k]]) {
            std::atomic_ref<uint64_t> word(reached_[m / 64]);
            const uint64_t bit = uint64_t{1} << (m % 64);
            if (word.load(std::memory_order_relaxed) & bit) continue;
            if (!(word.fetch_or(bit, std::memory_order_relaxed) & bit)) out.push_back(m);
          }
        }
      });
      level_.clear();
      next_level_.for_each([this](std::vector<size_t>& out) {
        level_.insert(level_.end(), out.begin(), out.end());
        out.clear();
      });
    }
  }

  // Marks the nodes reachable from `start` that are not yet marked.
  void walk_from(size_t start) {
    reached_[start / 64] |= uint64_t{1} << (start % 64);
    level_.assign(1, start);
    while (!level_.empty()) {
      const size_t v = level_.back();
      level_.pop_back();
      for (size_t m : g_.neighbours[v]) {
        if (reached(m)) continue;
        reached_[m / 64] |= uint64_t{1} << (m % 64);
        level_.push_back(m);
      }
    }
  }

  NeighbourGraph& g_;
  CodeCache codes_;
  core::PerWorker<BuildScratch> scratch_;  // per thread of the build's pool
  std::vector<std::vector<uint32_t>> chosen_;
  std::vector<Link> links_;
  std::vector<size_t> groups_;
  std::vector<uint64_t> reached_;  // one bit per node
  std::vector<size_t> level_;
  core::PerWorker<std::vector<size_t>> next_level_;
  size_t repair_links_ = 0;
  size_t whole_walks_ = 0;
  size_t taken_out_ = 0;
  size_t batch_begin_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> dropped_;  // of the batch, from every thread
  std::vector<size_t> walk_;  // of reaches_soon
  detail::VisitedMarks walk_marks_;
  std::vector<char> shown_;  // of repair_from_changes, per new node
};

}  // namespace

core::Result<GraphBuildStats> extend_graph(NeighbourGraph& graph, std::vector<uint64_t> ids,
                                           std::vector<std::vector<float>> vectors,
                                           const GraphBuildOptions& options) {
  if (ids.size() != vectors.size()) return core::Status::invalid_argument("graph ids and vectors differ in length");
  GraphBuildStats stats;
  if (ids.empty()) return stats;
  const size_t old = graph.size();
  const size_t dim = old == 0 ? vectors.front().size() : graph.dim;
  if (dim == 0) return core::Status::invalid_argument("graph vector is empty");
  if (dim > UINT32_MAX) return core::Status::invalid_argument("graph vector too long");
  for (const std::vector<float>& v : vectors) {
    if (v.size() != dim) return core::Status::invalid_argument("graph vector length differs from dim");
  }
  if (ids.size() > UINT32_MAX - old) return core::Status::invalid_argument("graph has too many nodes");
  if (graph.shares_rows() && ids.size() >= kOwnRowBit - graph.rows.size() / row_stride(dim)) {
    return core::Status::invalid_argument("graph has too many nodes");
  }
  // The build's own pool, made before the graph changes; none runs the build
  // on the current pool.
  std::optional<core::WorkerPool> pool;
  if (options.threads > 0) {
    const size_t threads = std::min<size_t>(options.threads, UINT32_MAX);
    ASSIGN_OR_RETURN(pool, core::WorkerPool::make(static_cast<uint32_t>(threads)));
  }

  const size_t n = old + ids.size();
  if (old == 0) {
    graph = NeighbourGraph{};
    graph.dim = static_cast<uint32_t>(dim);
  }
  const bool ascending = (old == 0 || (graph.ids_ascending && graph.ids.back() < ids.front())) &&
                         ids_strictly_ascending(ids);
  graph.ids.insert(graph.ids.end(), ids.begin(), ids.end());
  graph.ids_ascending = ascending;
  // A build makes the block at its size; later extensions grow it
  // geometrically, so adds in many small calls copy each row O(1) times.
  const size_t stride = row_stride(dim);
  if (old == 0) graph.rows.reserve(n * stride);
  // A graph in the shared form keeps the new rows in its own block.
  size_t own_rows = graph.rows.size() / stride;
  for (std::vector<float>& v : vectors) {
    if (graph.shares_rows()) graph.row_numbers.push_back(kOwnRowBit | static_cast<uint32_t>(own_rows++));
    graph.rows.insert(graph.rows.end(), v.begin(), v.end());
    graph.rows.resize(graph.rows.size() + (stride - dim), 0.0f);
    std::vector<float>().swap(v);  // the input goes as the block fills
  }
  graph.neighbours.resize(n);

  // The 8-bit copies in one array over the graph when the new nodes' searches
  // will touch most of it, else per thread for the nodes they touch.
  constexpr size_t kDenseCodesShare = 64;
  const bool dense_codes = (n - old) * kDenseCodesShare >= n;
  auto build = [&] {
    GraphBuilder builder(graph, n, dense_codes);
    for (size_t b = old; b < n; b += kBuildBatchSize) {
      builder.insert_batch(b, std::min(n, b + kBuildBatchSize));
      ++stats.batches;
    }
    stats.repair_links = builder.repair_links();
    stats.whole_walks = builder.whole_walks();
    stats.taken_out = builder.taken_out();
  };
  if (pool.has_value()) {
    pool->run(build);
  } else {
    build();
  }
  graph.list_changes.forget_past(n);
  return stats;
}

std::optional<NeighbourGraph> build_graph(std::vector<uint64_t> ids,
                                          std::vector<std::vector<float>> vectors,
                                          const GraphBuildOptions& options) {
  if (ids.empty() || ids.size() != vectors.size() || vectors.front().empty()) return std::nullopt;
  NeighbourGraph g;
  if (extend_graph(g, std::move(ids), std::move(vectors), options).is_error()) return std::nullopt;
  return g;
}

std::optional<NeighbourGraph> build_graph_from_matrix(const VectorMatrix& matrix) {
  const size_t dim = matrix.dim;
  if (dim == 0) return std::nullopt;
  const size_t rows = matrix.ids.size();
  if (matrix.values.size() / dim < rows) return std::nullopt;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = matrix.values.data() + r * dim;
    vectors.emplace_back(row, row + dim);
  }
  std::optional<NeighbourGraph> g = build_graph(matrix.ids, std::move(vectors));
  if (!g.has_value() || g->size() < 32) return std::nullopt;
  return g;
}

}  // namespace quivra::vector
