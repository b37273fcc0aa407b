// Random signs and the random-sign Walsh-Hadamard rotation.
#include "simd/fht.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/test_util.h"

namespace quivra::simd {
namespace {

// Bit patterns let ASSERT_EQ compare floats exactly, with -0.0 and +0.0 kept apart.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// SplitMix64 written from its published constants, for the tests only.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  // The state moves by a fixed odd increment, then two xor-shift-multiply rounds and a final
  // xor-shift mix it. Each call yields one word, and equal seeds give equal streams.
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// This is the model fill_random_signs is checked against. One generator word serves 64 outputs: a
// set bit i % 64 gives +1.0f and a clear bit gives -1.0f.
std::vector<float> expected_signs(uint64_t seed, size_t n) {
  SplitMix64 gen(seed);
  std::vector<float> out(n);
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) {
    // A fresh word is drawn at outputs 0, 64, 128 and so on, so 65 outputs consume two words.
    if (i % 64 == 0) word = gen.next();
    out[i] = ((word >> (i % 64)) & 1) ? 1.0f : -1.0f;
  }
  return out;
}

TEST(SplitMix64Test, PublishedOutputs) {
  // Reference outputs of SplitMix64 for seed 1234567 and seed 0; they anchor
  // the generator the other tests compare with.
  SplitMix64 a(1234567);
  EXPECT_EQ(a.next(), 6457827717110365317ull);
  EXPECT_EQ(a.next(), 3203168211198807973ull);
  EXPECT_EQ(a.next(), 9817491932198370423ull);
  SplitMix64 b(0);
  EXPECT_EQ(b.next(), 0xE220A8397B1DCDAFull);
}

TEST(FillRandomSignsTest, SixtyFiveOutputsDrawTwoWords) {
  // The seeds include 0 and all-ones, the extreme seeds.
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{1234567}, ~uint64_t{0}}) {
    std::vector<float> out(65, 0.0f);
    fill_random_signs(seed, out);
    SplitMix64 gen(seed);
    const uint64_t w0 = gen.next();
    const uint64_t w1 = gen.next();
    for (size_t k = 0; k < 64; ++k) {
      EXPECT_EQ(out[k], ((w0 >> k) & 1) ? 1.0f : -1.0f) << "seed=" << seed << " k=" << k;
    }
    // Output 64 is the first output that reads the second word, and it uses that word's bit 0.
    EXPECT_EQ(out[64], (w1 & 1) ? 1.0f : -1.0f) << "seed=" << seed;
  }
}

TEST(FillRandomSignsTest, ShorterListsArePrefixes) {
  const uint64_t seed = 42;
  const std::vector<float> full = expected_signs(seed, 300);
  // The lengths straddle the 64-output word boundaries. A shorter fill must not skip or redraw
  // words.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{128},
                         size_t{300}}) {
    std::vector<float> out(n, 0.0f);
    fill_random_signs(seed, out);
    EXPECT_EQ(out, std::vector<float>(full.begin(), full.begin() + n)) << "n=" << n;
  }
}

TEST(FhtRotateTest, LengthOneIsTheSignedValue) {
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{9}}) {
    std::vector<float> v = {3.5f};
    ASSERT_OK(fht_rotate(seed, v));
    // For length 1 the Hadamard matrix is [1] and the scale is 1 / sqrt(1), so the result is just
    // the signed input.
    EXPECT_EQ(v[0], 3.5f * expected_signs(seed, 1)[0]) << "seed=" << seed;
  }
}

TEST(FhtRotateTest, LengthTwoWithPositiveSigns) {
  uint64_t seed = 0;
  while (expected_signs(seed, 2) != std::vector<float>{1.0f, 1.0f}) ++seed;
  const float a = 3.0f, b = 1.25f;
  std::vector<float> v = {a, b};
  ASSERT_OK(fht_rotate(seed, v));
  EXPECT_NEAR(v[0], (a + b) / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(v[1], (a - b) / std::sqrt(2.0), 1e-6);
}

TEST(FhtRotateTest, EmptyAndNonPowerOfTwoLengths) {
  std::vector<float> empty;
  EXPECT_OK(fht_rotate(7, empty));
  for (const size_t n : {size_t{3}, size_t{6}, size_t{12}, size_t{100}, size_t{1023}}) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) + 0.5f;
    const std::vector<float> before = v;
    // A length that is not a power of two is refused before any element changes, as the next check
    // on `before` shows.
    EXPECT_ERROR_TEXT(fht_rotate(7, v), "rotation length must be a power of two");
    EXPECT_EQ(v, before) << "n=" << n;
  }
}

// Sylvester Hadamard entry: (-1)^popcount(i AND j).
double hadamard(size_t i, size_t j) { return std::popcount(i & j) % 2 ? -1.0 : 1.0; }

// Normal values from a seeded mt19937_64; the same seed always yields the same vector.
std::vector<float> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(FhtRotateTest, EqualsHadamardTimesSignsOverSqrtN) {
  for (const size_t n : {size_t{8}, size_t{16}, size_t{128}}) {
    const uint64_t seed = 1000 + n;
    const std::vector<float> x = random_values(n, seed);
    const std::vector<float> d = expected_signs(seed, n);
    std::vector<float> y = x;
    ASSERT_OK(fht_rotate(seed, y));
    for (size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      // Row i of H times D times x, accumulated in double, is the exact reference. The float
      // kernel only needs to come within 1e-5.
      for (size_t j = 0; j < n; ++j) sum += hadamard(i, j) * d[j] * x[j];
      EXPECT_NEAR(y[i], sum / std::sqrt(static_cast<double>(n)), 1e-5) << "n=" << n << " i=" << i;
    }
  }
}

TEST(FhtRotateTest, DeterministicAndInvertible) {
  for (const size_t n : {size_t{2}, size_t{64}, size_t{256}, size_t{1024}}) {
    // The sign seed differs from the data seed, so changing one does not change the other.
    const uint64_t seed = 77 * n;
    const std::vector<float> x = random_values(n, n);
    std::vector<float> y1 = x, y2 = x, other = x;
    ASSERT_OK(fht_rotate(seed, y1));
    ASSERT_OK(fht_rotate(seed, y2));
    ASSERT_OK(fht_rotate(seed + 1, other));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits_of(y1[i]), bits_of(y2[i])) << "n=" << n;
    // Seed + 1 draws other signs, so at least one output must differ.
    EXPECT_NE(y1, other) << "n=" << n;

    // Inverse: x = D * H * y / sqrt(n), since H * H = n * I and D * D = I.
    const std::vector<float> d = expected_signs(seed, n);
    double norm_x = 0.0, norm_y = 0.0;
    for (size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < n; ++j) sum += hadamard(i, j) * y1[j];
      // Applying H, dividing by sqrt(n) and multiplying by the signs again must give back the
      // input to within 1e-4.
      EXPECT_NEAR(d[i] * sum / std::sqrt(static_cast<double>(n)), x[i], 1e-4)
          << "n=" << n << " i=" << i;
      norm_x += static_cast<double>(x[i]) * x[i];
      norm_y += static_cast<double>(y1[i]) * y1[i];
    }
    // The rotation is orthogonal, so the squared norm must stay the same up to a relative 1e-4.
    EXPECT_NEAR(norm_y, norm_x, 1e-4 * norm_x) << "n=" << n;
  }
}

// Sylvester recursion H_2m [t; b] = [H_m t + H_m b; H_m t - H_m b]: the same
// additions as the iterative butterflies with h = 1, 2, 4, ..., written the
// other way round.
void hadamard_recursive(float* x, size_t n) {
  // A length-1 transform is the identity.
  if (n == 1) return;
  const size_t h = n / 2;
  hadamard_recursive(x, h);
  hadamard_recursive(x + h, h);
  // After both halves are transformed, each pair (j, j + h) becomes (a + b, a - b).
  for (size_t j = 0; j < h; ++j) {
    const float a = x[j], b = x[j + h];
    x[j] = a + b;
    x[j + h] = a - b;
  }
}

TEST(FhtRotateTest, ButterflyOrderAndScaleAreBitExact) {
  for (const size_t n : {size_t{1}, size_t{4}, size_t{32}, size_t{1024}, size_t{4096}}) {
    const uint64_t seed = 5 + n;
    std::vector<float> x = random_values(n, 3 * n);
    // Wide magnitudes, so any other order of additions would round differently.
    for (size_t i = 0; i < n; ++i) x[i] = std::ldexp(x[i], static_cast<int>(i % 29) - 14);
    std::vector<float> expected = x;
    const std::vector<float> d = expected_signs(seed, n);
    // The reference applies the signs first, then the unscaled transform, then one multiply per
    // element. fht_rotate must use the same steps in the same order.
    for (size_t i = 0; i < n; ++i) expected[i] = expected[i] * d[i];
    hadamard_recursive(expected.data(), n);
    // The scale is a float reciprocal applied by multiplying, not a division by sqrt(n), and the
    // bit-exact comparison depends on that.
    const float f = 1.0f / std::sqrt(static_cast<float>(n));
    for (float& v : expected) v = v * f;

    ASSERT_OK(fht_rotate(seed, x));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits_of(x[i]), bits_of(expected[i])) << "n=" << n << " i=" << i;
    }
  }
}

}  // namespace
}  // namespace quivra::simd
