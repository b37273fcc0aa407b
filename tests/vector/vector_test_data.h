// Seeded vector data for the dense index tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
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

// Items with ids 100, 101, ... for the given vectors.
inline std::vector<IdVector> as_items(const std::vector<std::vector<float>>& vectors) {
  std::vector<IdVector> items;
  for (size_t i = 0; i < vectors.size(); ++i) items.emplace_back(100 + i, vectors[i]);
  return items;
}

}  // namespace quivra::vector::testing
