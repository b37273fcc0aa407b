// NeighbourGraph: the single-layer proximity graph of the dense vector index.
// Every node keeps its own copy of its vector and at most 16 neighbours; the
// build is exact (each new node is scored against every earlier node) and a
// search walks best-first from one entry node under a breadth budget ef,
// scoring by dot product (higher is more similar).
//
// One structure serves the table's main graph, its "diskann" graph (built from
// a VectorMatrix) and the partition graphs.
//
// Thread-safety: a graph is never modified after it is built or loaded; any
// number of threads may search one graph at once. Each thread reuses its own
// search buffers (visited marks, frontier), so a search allocates only its
// result once the buffers have grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "core/status.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

// Largest neighbour list of a node.
inline constexpr size_t kMaxNeighbours = 16;
// Breadth budget when QUIVRA_HNSW_EF_SEARCH is unset or invalid.
inline constexpr size_t kDefaultEfSearch = 64;

struct NeighbourGraph {
  uint32_t dim = 0;                               // length of every vector, at least 1
  std::vector<uint64_t> ids;                      // document id of node i at position i
  std::vector<std::vector<float>> vectors;        // node i's vector, dim floats each
  // Node i's neighbours: at most 16 node indices, no duplicates, never i. A
  // list starts with the node's best earlier neighbours, most similar first,
  // followed by later nodes that chose it in insertion order, until an
  // overflow re-sorts and cuts it.
  std::vector<std::vector<size_t>> neighbours;
  size_t entry = 0;                               // where every search starts

  size_t size() const { return ids.size(); }
  friend bool operator==(const NeighbourGraph&, const NeighbourGraph&) = default;
};

// Builds the graph over `vectors` (node i has id ids[i]), taking ownership of
// both lists. Nothing when ids is empty, the lists differ in length, the first
// vector is empty or any vector's length differs from the first one's.
//
// Node i >= 1 links to the min(i, 16) best earlier nodes by dot product (dense
// score order, so equal scores keep ascending node order); each of them
// appends i to its own list, and a list that reaches 17 is re-sorted by dot
// product with node i (stable) and cut to 16. Node i becomes the entry when
// dot(i, entry) > dot(entry, entry) strictly.
std::optional<NeighbourGraph> build_graph(std::vector<uint64_t> ids,
                                          std::vector<std::vector<float>> vectors);

// The graph over a matrix's rows (copied, in id order). Nothing when dim is 0,
// when values holds fewer than rows x dim floats (extra floats are ignored),
// when build_graph gives nothing, or when the graph has fewer than 32 nodes.
std::optional<NeighbourGraph> build_graph_from_matrix(const VectorMatrix& matrix);

// The breadth budget, read from QUIVRA_HNSW_EF_SEARCH at every call: an
// unsigned decimal (an optional leading "+", nothing else); unset, empty or
// invalid gives 64; 0 gives 1; no upper bound.
size_t ef_search_from_env();

// Best-first search scored by dot_f32(query, node vector). At most
// min(k, ef) rows (id, score), best first in the dense score order. Empty when
// the graph has no nodes, the query is not exactly dim long, or k is 0.
//
// The walk: the frontier starts with the entry (marked visited). While fewer
// than ef nodes were expanded and the frontier is not empty, the frontier is
// sorted (dense order, stable) and its best pair is expanded: moved to the
// results, its unvisited neighbours (in list order) marked, scored and
// appended to the frontier. The frontier is never cut and the walk never stops
// early on scores. The results are the expanded nodes, sorted (stable).
core::CandidateSet search_graph(const NeighbourGraph& graph, std::span<const float> query,
                                size_t k);

// Returns the score of a node index.
using NodeScorer = std::function<float(size_t node)>;

// The same walk with node scores from `scorer` (called once per discovered
// node, never for an index outside the graph) and no query-length check.
// Empty when k is 0 or the graph has no nodes. Nodes scored negative infinity
// are still expanded in their turn.
core::CandidateSet search_graph_adc(const NeighbourGraph& graph, size_t k,
                                    const NodeScorer& scorer);

// The invariants a graph read from a file must satisfy before it is searched:
// dim at least 1, at least one node, ids, vectors and neighbours of equal
// length, every vector exactly dim long, every neighbour index and the entry
// below the node count. Errors name the broken invariant.
core::Status validate_neighbour_graph(const NeighbourGraph& graph);

}  // namespace quivra::vector
