#include "vector/neighbour_graph.h"

#include <algorithm>
#include <utility>

#include "core/env.h"
#include "core/number_text.h"
#include "simd/dot_rows.h"
#include "simd/kernel_table.h"
#include "vector/dense_order.h"
#include "vector/visited_marks_internal.h"

namespace quivra::vector {
namespace {

// A frontier entry: a scored node with its discovery number.
struct FrontierEntry {
  float score;
  uint32_t seq;
  size_t node;
};

// Heap order: true when `a` is expanded after `b`. The frontier, stably
// sorted by the dense score order before each expansion, always lists pairs of
// equal score in discovery order (they enter in that order and a stable sort
// keeps it), so its best pair is the least by (dense rank, discovery number):
// a heap on that key pops exactly the pairs the full re-sort would.
bool expanded_after(const FrontierEntry& a, const FrontierEntry& b) {
  if (dense_score_before(b.score, a.score)) return true;
  if (dense_score_before(a.score, b.score)) return false;
  return a.seq > b.seq;
}

// Per-thread buffers of the search walk, reused across calls.
struct SearchScratch {
  detail::VisitedMarks visited;
  std::vector<FrontierEntry> frontier;  // a heap under expanded_after
  std::vector<ScoredNode> fresh;
  std::vector<ScoredNode> results;
  std::vector<const float*> rows;
  std::vector<float> row_scores;
  bool busy = false;
};

thread_local SearchScratch tls_scratch;

// The walk shared by both searches. `score_fresh` scores the pairs of
// s.fresh in place (their node fields are set, in discovery order).
template <typename ScoreFresh>
core::CandidateSet walk(const NeighbourGraph& graph, size_t k, SearchScratch& s,
                        ScoreFresh&& score_fresh) {
  const size_t n = graph.size();
  const size_t ef = ef_search_from_env();
  s.visited.begin(n);
  s.frontier.clear();
  s.results.clear();
  uint32_t seq = 0;  // each node is discovered at most once, so n < 2^32 numbers suffice

  s.fresh.clear();
  s.fresh.push_back(ScoredNode{graph.entry, 0.0f});
  s.visited.visit(graph.entry);
  score_fresh(s.fresh);
  s.frontier.push_back(FrontierEntry{s.fresh.front().score, seq++, graph.entry});

  const size_t adjacency = std::min(graph.neighbours.size(), n);
  size_t expansions = 0;
  while (expansions < ef && !s.frontier.empty()) {
    std::pop_heap(s.frontier.begin(), s.frontier.end(), expanded_after);
    const FrontierEntry best = s.frontier.back();
    s.frontier.pop_back();
    s.results.push_back(ScoredNode{best.node, best.score});
    ++expansions;

    s.fresh.clear();
    if (best.node < adjacency) {
      for (size_t m : graph.neighbours[best.node]) {
        // An index past the node count (an unvalidated graph) is skipped.
        if (m < n && s.visited.visit(m)) s.fresh.push_back(ScoredNode{m, 0.0f});
      }
    }
    if (s.fresh.empty()) continue;
    score_fresh(s.fresh);
    for (const ScoredNode& f : s.fresh) {
      s.frontier.push_back(FrontierEntry{f.score, seq++, f.node});
      std::push_heap(s.frontier.begin(), s.frontier.end(), expanded_after);
    }
  }

  sort_dense(s.results);
  const size_t take = std::min(k, s.results.size());
  core::CandidateSet out = core::candidate_set_with_capacity(take);
  for (size_t i = 0; i < take; ++i) {
    core::candidate_set_push(out, graph.ids[s.results[i].node], s.results[i].score);
  }
  return out;
}

// Runs `fn(scratch)` on this thread's buffers, or on fresh ones when they are
// already in use (a scorer that searches again).
template <typename Fn>
core::CandidateSet with_scratch(Fn&& fn) {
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

// True when the walk can start: nodes exist and entry and ids are in range.
bool searchable(const NeighbourGraph& graph) {
  return graph.size() > 0 && graph.entry < graph.size() && graph.vectors.size() >= graph.size();
}

}  // namespace

size_t ef_search_from_env() {
  return static_cast<size_t>(std::max<uint64_t>(core::env_u64("QUIVRA_HNSW_EF_SEARCH").value_or(kDefaultEfSearch), 1));
}

core::CandidateSet search_graph(const NeighbourGraph& graph, std::span<const float> query,
                                size_t k) {
  if (!searchable(graph) || query.size() != graph.dim || k == 0) return {};
  return with_scratch([&](SearchScratch& s) {
    return walk(graph, k, s, [&](std::vector<ScoredNode>& fresh) {
      s.rows.clear();
      for (const ScoredNode& f : fresh) s.rows.push_back(graph.vectors[f.node].data());
      s.row_scores.resize(fresh.size());
      // Every node vector of a valid graph holds dim floats; a shorter one
      // (an unvalidated graph) is scored over its own length instead.
      bool all_full = true;
      for (const ScoredNode& f : fresh) {
        all_full = all_full && graph.vectors[f.node].size() >= graph.dim;
      }
      if (all_full && simd::dot_f32_rows(query, s.rows, graph.dim, s.row_scores).is_ok()) {
        for (size_t r = 0; r < fresh.size(); ++r) fresh[r].score = s.row_scores[r];
      } else {
        for (ScoredNode& f : fresh) f.score = simd::dot_f32(query, graph.vectors[f.node]);
      }
    });
  });
}

core::CandidateSet search_graph_adc(const NeighbourGraph& graph, size_t k,
                                    const NodeScorer& scorer) {
  if (graph.size() == 0 || graph.entry >= graph.size() || k == 0) return {};
  return with_scratch([&](SearchScratch& s) {
    return walk(graph, k, s, [&](std::vector<ScoredNode>& fresh) {
      for (ScoredNode& f : fresh) f.score = scorer(f.node);
    });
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
  out.vectors.reserve(kept);
  out.neighbours.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (renumbered[i] == kGone) continue;
    std::vector<size_t> list;
    const auto take = [&](size_t m) {
      const size_t r = renumbered[m];
      if (r == kGone || r == renumbered[i] || list.size() >= kMaxNeighbours) return;
      if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
    };
    for (size_t m : graph.neighbours[i]) take(m);
    for (size_t m : graph.neighbours[i]) {
      if (renumbered[m] != kGone) continue;
      for (size_t via : graph.neighbours[m]) take(via);
    }
    out.ids.push_back(graph.ids[i]);
    out.vectors.push_back(std::move(graph.vectors[i]));
    out.neighbours.push_back(std::move(list));
  }
  out.entry = entry;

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
      out.neighbours[host].push_back(u);
      walk_from(u);
    }
  }
  graph = std::move(out);
  return n - kept;
}

core::Status validate_neighbour_graph(const NeighbourGraph& graph) {
  const size_t n = graph.ids.size();
  if (graph.dim == 0) return core::Status::corruption("graph dim must be > 0");
  if (n == 0) return core::Status::corruption("graph has no nodes");
  if (graph.vectors.size() != n || graph.neighbours.size() != n) {
    return core::Status::corruption("graph ids, vectors and neighbours differ in length");
  }
  for (const std::vector<float>& v : graph.vectors) {
    if (v.size() != graph.dim) return core::Status::corruption("graph vector length differs from dim");
  }
  for (const std::vector<size_t>& list : graph.neighbours) {
    for (size_t m : list) {
      if (m >= n) return core::Status::corruption("graph neighbour index out of range");
    }
  }
  if (graph.entry >= n) return core::Status::corruption("graph entry out of range");
  return core::OkStatus();
}

}  // namespace quivra::vector
