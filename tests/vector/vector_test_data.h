// Seeded vector data for the dense index tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "vector/neighbour_graph.h"
#include "vector/vector_matrix.h"

namespace quivra::vector::testing {

// n vectors of `dim` standard-normal coordinates.
inline std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

// n vectors around `clusters` random centres (unit-normal centres, Gaussian
// spread `spread` per coordinate); the points of one cluster are interleaved
// with the others in the output order.
inline std::vector<std::vector<float>> clustered_vectors(size_t n, size_t dim, size_t clusters,
                                                         float spread, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres = random_vectors(clusters, dim, seed ^ 0x5151);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const std::vector<float>& c = centres[pick(rng)];
    for (size_t j = 0; j < dim; ++j) v[j] = c[j] + spread * normal(rng);
  }
  return out;
}

// n vectors on a random `latent`-dimensional subspace of R^dim (standard-
// normal basis and coordinates) plus Gaussian noise `noise` per coordinate:
// the low intrinsic dimension of text embeddings. The subspace comes from
// `shape_seed`, the points from `seed`, so base and queries can share it.
inline std::vector<std::vector<float>> low_dim_vectors(size_t n, size_t dim, size_t latent, float noise,
                                                       uint64_t shape_seed, uint64_t seed) {
  const std::vector<std::vector<float>> basis = random_vectors(latent, dim, shape_seed);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim, 0.0f));
  for (auto& v : out) {
    for (const std::vector<float>& b : basis) {
      const float z = normal(rng);
      for (size_t j = 0; j < dim; ++j) v[j] += z * b[j];
    }
    for (float& x : v) x += noise * normal(rng);
  }
  return out;
}

// The vectors as a graph's row block holds them: row_stride(dim) floats
// apart, zeros between. REQUIRES: every vector has the first one's length.
inline RowBlock flat_rows(const std::vector<std::vector<float>>& vectors) {
  RowBlock out;
  for (const std::vector<float>& v : vectors) {
    out.insert(out.end(), v.begin(), v.end());
    out.resize(out.size() + row_stride(v.size()) - v.size(), 0.0f);
  }
  return out;
}

// The number of nodes a walk from the graph's entry cannot reach.
inline size_t unreachable_nodes(const NeighbourGraph& g) {
  if (g.size() == 0) return 0;
  std::vector<bool> seen(g.size(), false);
  std::vector<size_t> stack = {g.entry};
  seen[g.entry] = true;
  size_t reached = 1;
  while (!stack.empty()) {
    const size_t v = stack.back();
    stack.pop_back();
    for (size_t m : g.neighbours[v]) {
      if (!seen[m]) {
        seen[m] = true;
        ++reached;
        stack.push_back(m);
      }
    }
  }
  return g.size() - reached;
}

// Items with ids 100, 101, ... for the given vectors.
inline std::vector<IdVector> as_items(const std::vector<std::vector<float>>& vectors) {
  std::vector<IdVector> items;
  for (size_t i = 0; i < vectors.size(); ++i) items.emplace_back(100 + i, vectors[i]);
  return items;
}

}  // namespace quivra::vector::testing
