// Arithmetic shared by the row records (row_block.cpp) and the bounds a walk
// takes from them (neighbour_graph.cpp). Every figure a bound uses is rounded
// up, so the bound holds whatever the rounding of the sums that made it.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/neighbour_graph.h"

namespace quivra::vector::detail {

// gamma_n = n u / (1 - n u), u = 2^-24: a float sum of n rounded products
// errs from the exact sum by at most gamma_n times the sum of their
// magnitudes.
inline double float_sum_gamma(size_t n) {
  const double nu = static_cast<double>(n) * 0x1p-24;
  return nu / (1.0 - nu);
}

// The float next to a finite f toward +inf (`up`) or -inf: one step of its
// bit pattern, or the least subnormal of that sign from a zero. Without
// branches: whether a conversion rounded the other way is a coin toss per
// row, which a branch would mispredict half the time.
inline float float_step(float f, bool up) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const bool negative = (bits >> 31) != 0;
  const bool zero = (bits << 1) == 0;
  const uint32_t away = bits + 1;    // one step away from zero, same sign
  const uint32_t toward = bits - 1;  // one step toward zero
  const uint32_t from_zero = up ? 1u : 0x80000001u;
  return std::bit_cast<float>(zero ? from_zero : (negative == up ? toward : away));
}

// The least float at or above v, and the greatest at or below it.
inline float float_up(double v) {
  const float f = static_cast<float>(v);
  const float next = float_step(f, true);
  return static_cast<double>(f) < v ? next : f;
}
inline float float_down(double v) {
  const float f = static_cast<float>(v);
  const float next = float_step(f, false);
  return static_cast<double>(f) > v ? next : f;
}

// ||v|| of n floats, in double.
inline double norm_of(const float* v, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum);
}

// coef[j] = Q_j . x for j < codes.k (x of codes.dim floats). Any order of a
// coefficient's sum errs by at most gamma_dim of its magnitudes, which the
// bounds take, so the blocked sum serves: it has no chain of dim dependent
// additions.
void project_onto_basis(const RowCodes& codes, const float* x, float* coef);

// A rounded-up bound of ||x - sum_j coef_j Q_j|| over the basis of `codes`
// (x of codes.dim floats, codes.k coefficients whose norm is at most
// `coef_norm`), with `along` as scratch: the sum is taken in floats, one
// coordinate at a time, and its error (gamma_k ||coef|| ||Q||), the
// subtraction's (2^-23 ||r||) and underflow are added.
double residue_bound(const RowCodes& codes, const float* coef, double coef_norm, const float* x,
                     std::vector<float>& along);

}  // namespace quivra::vector::detail
