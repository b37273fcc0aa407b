// Seeded dense vectors for the graph and routing benchmarks, with exact
// top-10 answers, and the recall of a result list against them.
//
// Two kinds, both of unit length (like the output of embedding models):
//   clustered  points around 1,000 random centres with Gaussian spread 0.5
//              per coordinate of a standard-normal centre, then normalised;
//              the clusters barely touch, which is where a graph that only
//              links near neighbours falls apart into islands;
//   low-dim    points on a 24-dimensional random linear subspace plus small
//              isotropic noise, then normalised: the low intrinsic dimension
//              of real text embeddings.
// Queries are drawn from the same distribution with another seed.
#pragma once

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "simd/dot_rows.h"

namespace quivra::bench {

enum class DenseKind { kClustered = 0, kLowDim = 1 };

inline const char* dense_kind_name(DenseKind kind) {
  return kind == DenseKind::kClustered ? "clustered" : "low-dim";
}

inline void normalise(std::vector<float>& v) {
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
  for (float& x : v) x *= inv;
}

// n vectors of dimension `dim`; the distribution's parameters (centres,
// subspace) come from a fixed seed, the points from `seed`.
inline std::vector<std::vector<float>> dense_vectors(DenseKind kind, size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 shape_rng(4242);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> basis;  // centres or subspace directions
  const size_t count = kind == DenseKind::kClustered ? 1000 : 24;
  basis.assign(count, std::vector<float>(dim));
  for (auto& b : basis) {
    for (float& x : b) x = normal(shape_rng);
  }
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, count - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    if (kind == DenseKind::kClustered) {
      const std::vector<float>& c = basis[pick(rng)];
      for (size_t j = 0; j < dim; ++j) v[j] = c[j] + 0.5f * normal(rng);
    } else {
      for (const std::vector<float>& b : basis) {
        const float z = normal(rng);
        for (size_t j = 0; j < dim; ++j) v[j] += z * b[j];
      }
      for (float& x : v) x += 0.5f * normal(rng);
    }
    normalise(v);
  }
  return out;
}

// The exact top 10 ids (node positions) of every query by dot_f32, ties to the
// lower position; computed in parallel.
inline std::vector<std::set<uint64_t>> exact_top10(const std::vector<std::vector<float>>& base,
                                                   const std::vector<std::vector<float>>& queries) {
  const size_t dim = base.front().size();
  std::vector<float> flat;
  flat.reserve(base.size() * dim);
  for (const auto& v : base) flat.insert(flat.end(), v.begin(), v.end());
  std::vector<std::set<uint64_t>> truth(queries.size());
  tbb::parallel_for(size_t{0}, queries.size(), [&](size_t qi) {
    std::vector<float> scores(base.size());
    (void)simd::dot_f32_rows(queries[qi], flat, dim, scores);
    std::vector<uint32_t> order(base.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](uint32_t a, uint32_t b) {
      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    });
    truth[qi] = std::set<uint64_t>(order.begin(), order.begin() + 10);
  });
  return truth;
}

// Hits of `got` among the true top 10.
inline size_t hits_at10(const core::CandidateSet& got, const std::set<uint64_t>& truth) {
  size_t hits = 0;
  for (size_t r = 0; r < got.size() && r < 10; ++r) hits += truth.count(got.ids[r]);
  return hits;
}

// Mean recall@10 of `search(query)` (a CandidateSet) over the queries.
template <typename Search>
double mean_recall_at10(const std::vector<std::vector<float>>& queries,
                        const std::vector<std::set<uint64_t>>& truth, Search&& search) {
  size_t hits = 0;
  for (size_t qi = 0; qi < queries.size(); ++qi) hits += hits_at10(search(queries[qi]), truth[qi]);
  return static_cast<double>(hits) / (10.0 * static_cast<double>(queries.size()));
}

}  // namespace quivra::bench
