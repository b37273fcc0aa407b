// TurboQuant: encoding checked against an independent literal reference of
// the algorithm, scoring against the reconstruction and the true dot product.
#include "vector/turboquant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "simd/kernel_table.h"
#include "vector/tq_codebook.h"
#include "vector_test_data.h"

namespace quivra::vector {
namespace {

// ---- independent reference ---------------------------------------------
// Written from the algorithm's description alone: its own sign generator,
// rotation, codebooks and bit packing.

std::vector<float> ref_levels(int bits) {
  // Returns the level table for a code width, sorted ascending and symmetric about zero, with
  // 2^bits entries. Any width other than 1, 2 or 3 falls to the 16-entry table, so callers keep
  // bits in 1..4.
  switch (bits) {
    case 1: return {-0.7979f, 0.7979f};
    case 2: return {-1.5104f, -0.4528f, 0.4528f, 1.5104f};
    case 3: return {-2.1519f, -1.3439f, -0.756f, -0.2451f, 0.2451f, 0.756f, 1.3439f, 2.1519f};
    default:
      return {-2.7326f, -2.069f, -1.618f,  -1.2562f, -0.9423f, -0.6568f, -0.388f, -0.1284f,
              0.1284f,  0.388f,  0.6568f,  0.9423f,  1.2562f,  1.618f,   2.069f,  2.7326f};
  }
}

// Returns n values of +1 or -1. A fresh 64-bit word is mixed from the advanced state once per
// block of 64 coordinates, and coordinate i takes bit i % 64 of its block's word, with a set bit
// giving +1. For n = 4, only bits 0..3 of the first word are used.
std::vector<float> ref_signs(uint64_t seed, size_t n) {
  std::vector<float> out(n);
  uint64_t state = seed;
  uint64_t z = 0;
  for (size_t i = 0; i < n; ++i) {
    // A new word is drawn at coordinates 0, 64, 128 and so on, so every coordinate in a block
    // shares the same word.
    if (i % 64 == 0) {
      state += 0x9E3779B97F4A7C15ull;
      z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z = z ^ (z >> 31);
    }
    out[i] = ((z >> (i % 64)) & 1) ? 1.0f : -1.0f;
  }
  return out;
}

// Flips signs from the seed, applies in-place Walsh-Hadamard butterflies, then scales by
// 1/sqrt(n). Sign flips and the scaled Hadamard are both orthogonal, so norms and dot products are
// kept. n must be a power of two, or x[j + h] runs past the end. For n = 1 no butterfly runs and f
// = 1, so x only changes sign.
void ref_rotate(uint64_t seed, std::vector<float>& x) {
  const size_t n = x.size();
  const std::vector<float> s = ref_signs(seed, n);
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * s[i];
  // Stages pair coordinates h apart. For n = 4: h = 1 pairs (0,1) and (2,3), then h = 2 pairs
  // (0,2) and (1,3).
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t start = 0; start < n; start += 2 * h) {
      for (size_t j = start; j < start + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  const float f = 1.0f / std::sqrt(static_cast<float>(n));
  for (float& v : x) v = v * f;
}

// Codes unpacked, one per coordinate, plus the snapshot fields.
struct RefRow {
  std::vector<int> codes;
  // K, the root mean square of the rotated, padded coordinates, floored at 2^-23.
  float scale;
  // Stays 0 unless the row is encoded for Ip mode.
  float residual_scale;
  // One entry per padded coordinate. It is 1 when the residual times that coordinate's residual
  // sign is at least zero.
  std::vector<int> sign_bits;
};

// Zero-pads v to padded and rotates it with the rot seed. Each coordinate is divided by K and
// snapped to the nearest level. The residual y - level gives a sign bit against the res-seeded
// signs, and its squares are summed. In ip mode the residual scale is K times the residual's RMS
// times 1.2533141. Every step uses plain float operations in a fixed order, so results can be
// compared for exact equality.
RefRow ref_encode_row(const std::vector<float>& v, size_t padded, int c, bool ip, uint64_t rot,
                      uint64_t res) {
  std::vector<float> x(padded, 0.0f);
  for (size_t j = 0; j < v.size(); ++j) x[j] = v[j];
  ref_rotate(rot, x);
  float ss = 0.0f;
  for (float a : x) ss = ss + a * a;
  float k = std::sqrt(ss / static_cast<float>(padded));
  // The negated comparison also catches a NaN K, so both a zero vector and a NaN take the floor.
  if (!(k > 0x1p-23f)) k = 0x1p-23f;
  const std::vector<float> levels = ref_levels(c);
  RefRow row{{}, k, 0.0f, {}};
  const std::vector<float> s = ref_signs(res, padded);
  float q = 0.0f;
  for (size_t j = 0; j < padded; ++j) {
    const float y = x[j] / k;
    int best = 0;
    // The strict < keeps the lowest index among ties. y = 0 in the 3-bit table is equally far from
    // index 3 (-0.2451) and index 4 (0.2451), so it gets 3.
    for (int l = 1; l < static_cast<int>(levels.size()); ++l) {
      if (std::fabs(y - levels[l]) < std::fabs(y - levels[best])) best = l;
    }
    row.codes.push_back(best);
    const float r = y - levels[best];
    // A zero residual counts as non-negative and stores 1.
    row.sign_bits.push_back(r * s[j] >= 0.0f ? 1 : 0);
    q = q + r * r;
  }
  if (ip) row.residual_scale = k * std::sqrt(q / static_cast<float>(padded)) * 1.2533141f;
  return row;
}

// Code j of a packed row, read bit by bit from the layout table.
int unpack(const std::vector<uint8_t>& bytes, size_t row_start, size_t j, int c) {
  const int stored = c == 3 ? 4 : c;
  const size_t bit = j * stored;
  int v = 0;
  for (int b = 0; b < stored; ++b) {
    v |= ((bytes[row_start + (bit + b) / 8] >> ((bit + b) % 8)) & 1) << b;
  }
  // For 3-bit codes, the fourth bit of the slot is masked off.
  return c == 3 ? (v & 7) : v;
}

// Four 3-dim rows, including an all-zero one, so dim 3 pads to 4 and the zero-vector scale floor
// is exercised.
std::vector<IdVector> small_input() {
  return {{11, {0.5f, -1.25f, 2.0f}},
          {12, {0.0f, 0.0f, 0.0f}},
          {13, {3.0f, 1.0f, -0.75f}},
          {14, {-0.1f, 0.2f, -0.3f}}};
}

struct ModeBits {
  TurboQuantMode mode;
  uint8_t bits;
};

// Ip widths start at 2 because Ip spends one bit per coordinate on the residual sign and stores a
// codebook of bits - 1.
const std::vector<ModeBits> kAllModes = {
    {TurboQuantMode::Mse, 1}, {TurboQuantMode::Mse, 2}, {TurboQuantMode::Mse, 3},
    {TurboQuantMode::Mse, 4}, {TurboQuantMode::Ip, 2},  {TurboQuantMode::Ip, 3},
    {TurboQuantMode::Ip, 4},
};

// ---- tests ----------------------------------------------------------------

TEST(TqCodebookTest, LevelTables) {
  // Widths outside 1..4 give an empty table, unlike ref_levels.
  EXPECT_TRUE(tq_codebook(0).empty());
  EXPECT_TRUE(tq_codebook(5).empty());
  for (int b = 1; b <= 4; ++b) {
    const auto levels = tq_codebook(static_cast<uint8_t>(b));
    const std::vector<float> want = ref_levels(b);
    // Uses exact float equality, so the table must match the reference literals to the last bit.
    EXPECT_EQ(std::vector<float>(levels.begin(), levels.end()), want) << b;
  }
}

TEST(TurboQuantEncodeTest, MatchesReferenceInEveryModeAndWidth) {
  const std::vector<IdVector> items = small_input();
  const uint64_t rot = 0x1234567;
  const uint64_t res = 0xABCDEF1;
  for (const ModeBits& mb : kAllModes) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(mb.mode) << " bits " << int(mb.bits));
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t, turboquant_encode(items, mb.mode, mb.bits, rot, res));
    const bool ip = mb.mode == TurboQuantMode::Ip;
    // c is the width actually stored in the snapshot and the codebook used.
    const int c = ip ? mb.bits - 1 : mb.bits;
    EXPECT_EQ(t.mode, mb.mode);
    EXPECT_EQ(t.bits, c);
    EXPECT_EQ(t.dim, 3u);
    EXPECT_EQ(t.padded_dim, 4u);
    EXPECT_EQ(t.rotation_seed, rot);
    EXPECT_EQ(t.residual_seed, res);
    EXPECT_EQ(t.ids, (std::vector<uint64_t>{11, 12, 13, 14}));
    // Bytes per row for 4 padded coordinates: c = 1 takes 4 bits (1 byte), c = 2 takes 8 bits (1
    // byte), and c = 3 uses 4-bit slots for 16 bits (2 bytes), as does c = 4.
    const size_t code_len = c == 1 ? 1 : (c == 2 ? 1 : 2);
    ASSERT_EQ(t.codes.size(), items.size() * code_len);
    // Four sign bits fit in one byte, so Ip stores one sign byte per row and Mse stores none.
    ASSERT_EQ(t.signs.size(), ip ? items.size() : 0u);
    for (size_t r = 0; r < items.size(); ++r) {
      const RefRow want = ref_encode_row(items[r].second, 4, c, ip, rot, res);
      // Exact equality holds only if the encoder uses the same float operations in the same order
      // as the reference.
      EXPECT_EQ(t.scales[r], want.scale) << r;
      EXPECT_EQ(t.residual_scales[r], want.residual_scale) << r;
      for (size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(unpack(t.codes, r * code_len, j, c), want.codes[j]) << r << "," << j;
        if (ip) {
          EXPECT_EQ((t.signs[r] >> j) & 1, want.sign_bits[j]) << r << "," << j;
        }
      }
      if (ip) {
        // 0xF0 covers bits 4..7, which have no coordinate in a row padded to 4.
        EXPECT_EQ(t.signs[r] & 0xF0, 0) << "upper sign bits of a 4-wide row stay clear";
      }
    }
    EXPECT_OK(validate_turboquant_snapshot(t));
    // Deterministic from the seeds.
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot again, turboquant_encode(items, mb.mode, mb.bits, rot, res));
    // Equality of the whole snapshot, including every packed byte.
    EXPECT_EQ(again, t);
  }
}

// Cases worked by hand from the algorithm.
TEST(TurboQuantEncodeTest, HandWorkedRows) {
  // dim 1: the rotation is the sign of bit 0 of the first SplitMix64 word of
  // the seed, so [2] becomes +-2, K = 2, y = +-1, nearest level +-0.7979.
  // Seed 0: first word 0xE220A8397B1DCDAF, bit 0 set: +1, code 1.
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                       turboquant_encode(std::vector<IdVector>{{7, {2.0f}}, {8, {-2.0f}}},
                                         TurboQuantMode::Mse, 1, 0, 5));
  // Dim 1 is already a power of two, so no padding is added.
  EXPECT_EQ(t.padded_dim, 1u);
  // K = sqrt(2^2 / 1) = 2 for both rows.
  EXPECT_EQ(t.scales, (std::vector<float>{2.0f, 2.0f}));
  // Both rows share the rotation seed, so -2 stays -2, y = -1, and it takes code 0. Each 1-bit row
  // fills one byte.
  EXPECT_EQ(t.codes, (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(t.signs.empty());
  // Mse mode keeps one zero residual scale per row.
  EXPECT_EQ(t.residual_scales, (std::vector<float>{0.0f, 0.0f}));

  // A zero vector: K = 2^-23 and every y is 0, equally far from the two
  // middle levels: the lower one wins (index 3 of the 3-bit codebook).
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot z,
                       turboquant_encode(std::vector<IdVector>{{1, {0.0f, 0.0f, 0.0f}}},
                                         TurboQuantMode::Mse, 3, 99, 98));
  // The sum of squares is 0, so K takes the 2^-23 floor.
  EXPECT_EQ(z.scales, (std::vector<float>{0x1p-23f}));
  // Each padded coordinate gets code 3 in a 4-bit slot, two slots per byte, so 4 coordinates fill
  // two bytes of 0x33.
  EXPECT_EQ(z.codes, (std::vector<uint8_t>{0x33, 0x33}));

  // Ip mode with 2 bits uses the 1-bit codebook and stores bits 1.
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot ip,
                       turboquant_encode(std::vector<IdVector>{{1, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}}},
                                         TurboQuantMode::Ip, 2, 3, 4));
  EXPECT_EQ(ip.bits, 1);
  // 5 rounds up to the next power of two, 8.
  EXPECT_EQ(ip.padded_dim, 8u);
  // 8 one-bit codes fill exactly one byte.
  EXPECT_EQ(ip.codes.size(), 1u);
  // 8 sign bits also fill one byte.
  EXPECT_EQ(ip.signs.size(), 1u);
}

TEST(TurboQuantEncodeTest, PaddedDims) {
  struct Case {
    size_t dim;
    uint32_t padded;
  };
  // The padded width is the smallest power of two that is at least dim; for example, 384 becomes
  // 512.
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {384, 512}}) {
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                         turboquant_encode(std::vector<IdVector>{{1, std::vector<float>(c.dim, 1.0f)}},
                                           TurboQuantMode::Mse, 3, 1, 1));
    EXPECT_EQ(t.padded_dim, c.padded) << c.dim;
  }
}

// Checks that the errors come in a fixed order: an empty input, then the bit range, then a zero
// dim, then Ip with 1 bit, then mismatched dims.
TEST(TurboQuantEncodeTest, ErrorsInOrder) {
  const std::vector<IdVector> none;
  // The empty check comes before the bits check.
  EXPECT_ERROR_TEXT(turboquant_encode(none, TurboQuantMode::Mse, 9, 1, 1), "empty turboquant snapshot");
  const std::vector<IdVector> ok = {{1, {1.0f, 2.0f}}};
  for (uint8_t bits : {uint8_t{0}, uint8_t{5}}) {
    EXPECT_ERROR_TEXT(turboquant_encode(ok, TurboQuantMode::Mse, bits, 1, 1),
                      "turboquant bits must be 1..=4");
  }
  const std::vector<IdVector> empty_first = {{1, {}}, {2, {1.0f}}};
  // Ip with bits 1 is also invalid here, so the dim error shows the dim check runs before the Ip
  // width check.
  EXPECT_ERROR_TEXT(turboquant_encode(empty_first, TurboQuantMode::Ip, 1, 1, 1),
                    "vector dim must be > 0");
  EXPECT_ERROR_TEXT(turboquant_encode(ok, TurboQuantMode::Ip, 1, 1, 1), "Ip mode requires bits >= 2");
  const std::vector<IdVector> mismatch = {{1, {1.0f, 2.0f}}, {2, {1.0f, 2.0f}}, {33, {1.0f}}};
  // The message names the id of the row whose dim differs from the first row's, here 33.
  EXPECT_ERROR_TEXT(turboquant_encode(mismatch, TurboQuantMode::Mse, 2, 1, 1),
                    "embedding dim mismatch for doc 33");
}

TEST(TurboQuantSeedsTest, DerivedFromIds) {
  // h = ((0 x 40503 + 1) x 40503 + 2) = 40505; rotl(40505, 17) = 40505 << 17.
  const std::vector<uint64_t> ids = {1, 2};
  const TurboQuantSeeds s = turboquant_seeds_for_ids(ids);
  EXPECT_EQ(s.rotation_seed, 40505u);
  EXPECT_EQ(s.residual_seed, (uint64_t{40505} << 17) | 1u);
  // Wrapping arithmetic and the rotation of high bits into the low ones.
  const std::vector<uint64_t> big = {0x8000000000000000ull};
  const TurboQuantSeeds b = turboquant_seeds_for_ids(big);
  // The expected value is the id with its low bit set, as 40505 above already is.
  EXPECT_EQ(b.rotation_seed, 0x8000000000000001ull);
  // Rotating bit 63 left by 17 lands it on bit 16, and the low bit is set as in the first case.
  EXPECT_EQ(b.residual_seed, (uint64_t{1} << 16) | 1u);
  // An empty id list gives a rotation seed of 1.
  EXPECT_EQ(turboquant_seeds_for_ids({}).rotation_seed, 1u);
}

// The prepared query is the input cut to dim, zero-padded to padded_dim and rotated with the
// rotation seed. Each residual term is that rotated value times the matching residual-seed sign.
TEST(PrepareTurboQuantQueryTest, CutsPadsAndRotates) {
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                       turboquant_encode(small_input(), TurboQuantMode::Ip, 3, 21, 22));
  struct Case {
    std::vector<float> query;
    std::vector<float> kept;  // what is rotated
  };
  const std::vector<Case> cases = {
      {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f, 0.0f}},
      {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {1.0f, 2.0f, 3.0f, 0.0f}},  // cut to dim
      {{1.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},                           // padded
      {{}, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const TurboQuantQuery q = prepare_turboquant_query(t, c.query);
    std::vector<float> want = c.kept;
    // 21 is the rotation seed passed to the encoder above.
    ref_rotate(21, want);
    EXPECT_EQ(q.values, want);
    // 22 is the residual seed.
    const std::vector<float> s = ref_signs(22, 4);
    ASSERT_EQ(q.residual_terms.size(), 4u);
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(q.residual_terms[j], want[j] * s[j]);
  }
}

// The score of the literal description: adc grouping per bit width, then the
// residual sum over the regenerated signs.
float ref_score(const TurboQuantSnapshot& t, const std::vector<float>& q, size_t row) {
  const int c = t.bits;
  const std::vector<float> levels = ref_levels(c);
  // For example, padded 64 with c = 3 uses 4-bit slots: 256 bits, so 32 bytes per row.
  const size_t code_len = (t.padded_dim * static_cast<size_t>(c == 3 ? 4 : c) + 7) / 8;
  auto p = [&](size_t j) { return q[j] * levels[unpack(t.codes, row * code_len, j, c)]; };
  const size_t n = q.size();
  float total = 0.0f;
  size_t j = 0;
  if (c == 1) {
    for (; j < n; ++j) total = total + p(j);
  } else if (c == 2) {
    for (; j + 4 <= n; j += 4) total = total + (((p(j) + p(j + 1)) + p(j + 2)) + p(j + 3));
    for (; j < n; ++j) total = total + p(j);
  } else {
    for (; j + 2 <= n; j += 2) total = total + (p(j) + p(j + 1));
    for (; j < n; ++j) total = total + p(j);
  }
  const float base = total * t.scales[row];
  if (t.mode == TurboQuantMode::Mse) return base;
  const std::vector<float> s = ref_signs(t.residual_seed, t.padded_dim);
  // Bytes of sign bits per row; padded 64 gives 8.
  const size_t sl = (t.padded_dim + 7) / 8;
  float sum = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    const bool set = (t.signs[row * sl + k / 8] >> (k % 8)) & 1;
    sum = sum + (set ? q[k] * s[k] : -(q[k] * s[k]));
  }
  return base + t.residual_scales[row] * sum;
}

TEST(TurboQuantScoreTest, MatchesReferenceBitForBit) {
  // Dim 37 pads to 64, so rows have padding coordinates and several code bytes.
  const auto vectors = testing::random_vectors(40, 37, 5);
  const auto queries = testing::random_vectors(5, 37, 6);
  for (const ModeBits& mb : kAllModes) {
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                         turboquant_encode(testing::as_items(vectors), mb.mode, mb.bits, 77, 78));
    for (const auto& query : queries) {
      const TurboQuantQuery q = prepare_turboquant_query(t, query);
      for (size_t r = 0; r < t.rows(); ++r) {
        const float got = turboquant_score_row(t, q, r);
        const float want = ref_score(t, q.values, r);
        // Compares bit patterns, so results must match exactly, sign of zero included.
        ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
            << "mode " << int(mb.mode) << " bits " << int(mb.bits) << " row " << r;
      }
    }
  }
}

TEST(TurboQuantScoreTest, OutOfRangeRowsAndBadQueriesScoreNegativeInfinity) {
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                       turboquant_encode(small_input(), TurboQuantMode::Ip, 4, 1, 2));
  const float neg_inf = -std::numeric_limits<float>::infinity();
  const TurboQuantQuery q = prepare_turboquant_query(t, std::vector<float>{1.0f, 1.0f, 1.0f});
  // Row 3 is the last of four rows and still scores.
  EXPECT_NE(turboquant_score_row(t, q, 3), neg_inf);
  EXPECT_EQ(turboquant_score_row(t, q, 4), neg_inf);
  // A default query has no values and scores negative infinity.
  EXPECT_EQ(turboquant_score_row(t, TurboQuantQuery{}, 0), neg_inf);
  TurboQuantSnapshot broken = t;
  broken.bits = 9;
  EXPECT_EQ(turboquant_score_row(broken, q, 0), neg_inf);
  broken = t;
  // The last sign byte belongs to row 3, so only that row loses its signs.
  broken.signs.pop_back();
  EXPECT_EQ(turboquant_score_row(broken, q, 3), neg_inf);
  broken = t;
  // 3 is not a power of two, and preparing a query for it yields no values.
  broken.padded_dim = 3;
  EXPECT_TRUE(prepare_turboquant_query(broken, std::vector<float>{1.0f}).values.empty());
}

// Scores of the many-rows forms must be the one-row scores, bit for bit.
void expect_rows_match_row_scores(const TurboQuantSnapshot& t, const TurboQuantQuery& q, size_t first,
                                  size_t count, const std::string& label) {
  std::vector<float> got(count, 5.0f);
  turboquant_score_rows(t, q, first, got);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(turboquant_score_row(t, q, first + i)))
        << label << " row " << first + i;
  }
}

TEST(TurboQuantScoreRowsTest, EqualsScoreRowInEveryModeAndWidth) {
  // 300 rows take the table path in one call, short ranges the direct one;
  // dim 37 pads to 64 and dim 300 to 512.
  std::mt19937_64 rng(31);
  for (const size_t dim : {size_t{37}, size_t{300}}) {
    const auto vectors = testing::random_vectors(300, dim, 7);
    const auto queries = testing::random_vectors(2, dim, 8);
    for (const ModeBits& mb : kAllModes) {
      ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                           turboquant_encode(testing::as_items(vectors), mb.mode, mb.bits, 91, 92));
      const std::string label = "dim " + std::to_string(dim) + " mode " + std::to_string(int(mb.mode)) +
                                " bits " + std::to_string(int(mb.bits));
      for (const auto& query : queries) {
        const TurboQuantQuery q = prepare_turboquant_query(t, query);
        expect_rows_match_row_scores(t, q, 0, t.rows() + 3, label);  // 3 past the end
        expect_rows_match_row_scores(t, q, 17, 9, label);
        // The whole range lies past the end.
        expect_rows_match_row_scores(t, q, t.rows() + 1, 2, label);

        // Listed rows: shuffled, repeated and out of range, in one call.
        std::vector<size_t> rows(400);
        // The upper bound t.rows() + 4 lets some picks fall out of range.
        std::uniform_int_distribution<size_t> pick(0, t.rows() + 4);
        for (size_t& r : rows) r = pick(rng);
        std::vector<float> got(rows.size());
        // The listed form returns a status, unlike the range form.
        ASSERT_OK(turboquant_score_rows(t, q, rows, got));
        for (size_t i = 0; i < rows.size(); ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(turboquant_score_row(t, q, rows[i])))
              << label << " listed row " << rows[i];
        }
      }
    }
  }
}

// After each kind of damage, every batch form must still agree bit for bit with scoring row by
// row, whatever that gives, for both an Ip and an Mse snapshot.
TEST(TurboQuantScoreRowsTest, BrokenSnapshotsAndQueriesScoreAsRowByRow) {
  const auto vectors = testing::random_vectors(150, 20, 9);
  ASSERT_OK_AND_ASSIGN(const TurboQuantSnapshot ip,
                       turboquant_encode(testing::as_items(vectors), TurboQuantMode::Ip, 4, 1, 2));
  ASSERT_OK_AND_ASSIGN(const TurboQuantSnapshot mse,
                       turboquant_encode(testing::as_items(vectors), TurboQuantMode::Mse, 4, 1, 2));
  const std::vector<float> query(20, 0.5f);
  struct Case {
    std::string name;
    std::function<void(TurboQuantSnapshot&, TurboQuantQuery&)> damage;
  };
  const std::vector<Case> cases = {
      {"intact", [](TurboQuantSnapshot&, TurboQuantQuery&) {}},
      {"bits 9", [](TurboQuantSnapshot& t, TurboQuantQuery&) { t.bits = 9; }},
      {"codes one byte short", [](TurboQuantSnapshot& t, TurboQuantQuery&) { t.codes.pop_back(); }},
      {"signs one byte short",
       [](TurboQuantSnapshot& t, TurboQuantQuery&) {
         // This leaves the Mse snapshot in that case the same as intact.
         if (!t.signs.empty()) t.signs.pop_back();  // Mse snapshots hold none
       }},
      {"scales short", [](TurboQuantSnapshot& t, TurboQuantQuery&) { t.scales.resize(100); }},
      {"residual scales short", [](TurboQuantSnapshot& t, TurboQuantQuery&) { t.residual_scales.resize(99); }},
      {"empty query", [](TurboQuantSnapshot&, TurboQuantQuery& q) { q = TurboQuantQuery{}; }},
      {"query of another width", [](TurboQuantSnapshot&, TurboQuantQuery& q) { q.values.pop_back(); }},
      {"no residual terms", [](TurboQuantSnapshot&, TurboQuantQuery& q) { q.residual_terms.clear(); }},
  };
  for (const TurboQuantSnapshot* intact : {&ip, &mse}) {
    for (const Case& c : cases) {
      TurboQuantSnapshot t = *intact;
      TurboQuantQuery q = prepare_turboquant_query(t, query);
      c.damage(t, q);
      const std::string label = c.name + (intact == &ip ? " (Ip)" : " (Mse)");
      // 152 covers all 150 rows plus 2 past the end.
      expect_rows_match_row_scores(t, q, 0, 152, label);
      expect_rows_match_row_scores(t, q, 95, 10, label);
      // The rows straddle the cuts at 99 and 100 left by the short-scales cases, and 500 is out of
      // range.
      std::vector<size_t> rows = {149, 0, 99, 100, 98, 500};
      std::vector<float> got(rows.size());
      ASSERT_OK(turboquant_score_rows(t, q, rows, got));
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(turboquant_score_row(t, q, rows[i])))
            << label << " listed row " << rows[i];
      }
    }
  }
  std::vector<float> out(2, 1.0f);
  const std::vector<size_t> three = {0, 1, 2};
  // Three rows against two output slots must fail.
  EXPECT_ERROR_TEXT(turboquant_score_rows(ip, prepare_turboquant_query(ip, query), three, out),
                    "row count differs from out length");
  // The failed call leaves the output as it was.
  EXPECT_EQ(out, std::vector<float>(2, 1.0f));
}

// The row score is the dot product of the rotated query with the rotated
// reconstruction K x L[code] (plus the residual term in Ip mode); the
// rotation preserves dot products, so it estimates the true dot product.
// Mean absolute error relative to |q| |x| on seeded data, with the floors set
// above the measured values (printed on failure).
TEST(TurboQuantScoreTest, EstimatesTrueDotProductsWithinBounds) {
  const size_t dim = 96;
  const auto vectors = testing::random_vectors(400, dim, 31);
  const auto queries = testing::random_vectors(20, dim, 32);
  struct Bound {
    ModeBits mb;
    double mean_rel_err;  // bound on mean |est - exact| / (|q| |x|)
  };
  // Measured on this data: Mse 1: 0.0448, 2: 0.0247, 3: 0.0130, 4: 0.0068;
  // Ip 2: 0.0321, 3: 0.0176, 4: 0.0095; mean signed error at most 0.0011.
  const std::vector<Bound> bounds = {
      {{TurboQuantMode::Mse, 1}, 0.058}, {{TurboQuantMode::Mse, 2}, 0.032},
      {{TurboQuantMode::Mse, 3}, 0.017}, {{TurboQuantMode::Mse, 4}, 0.009},
      {{TurboQuantMode::Ip, 2}, 0.042},  {{TurboQuantMode::Ip, 3}, 0.023},
      {{TurboQuantMode::Ip, 4}, 0.0125},
  };
  for (const Bound& b : bounds) {
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                         turboquant_encode(testing::as_items(vectors), b.mb.mode, b.mb.bits, 41, 42));
    double err_sum = 0.0;
    double signed_sum = 0.0;
    size_t count = 0;
    for (const auto& query : queries) {
      const TurboQuantQuery q = prepare_turboquant_query(t, query);
      // Norms come from the unrotated vectors; the rotation keeps norms, so the ratio compares
      // like with like.
      const double qn = std::sqrt(static_cast<double>(simd::dot_f32(query, query)));
      for (size_t r = 0; r < vectors.size(); ++r) {
        const double xn = std::sqrt(static_cast<double>(simd::dot_f32(vectors[r], vectors[r])));
        const double exact = simd::dot_f32(query, vectors[r]);
        const double est = turboquant_score_row(t, q, r);
        // Dividing by |q| |x| puts errors from vectors of any length on the same scale.
        err_sum += std::fabs(est - exact) / (qn * xn);
        signed_sum += (est - exact) / (qn * xn);
        ++count;
      }
    }
    const double mean = err_sum / static_cast<double>(count);
    EXPECT_LT(mean, b.mean_rel_err) << "mode " << int(b.mb.mode) << " bits " << int(b.mb.bits);
    // No systematic bias beyond a fraction of the typical error.
    EXPECT_LT(std::fabs(signed_sum / static_cast<double>(count)), mean / 4)
        << "mode " << int(b.mb.mode) << " bits " << int(b.mb.bits);
  }
}

// Against the rotated reconstruction the score is exact up to f32 rounding of
// the sums (Mse mode).
TEST(TurboQuantScoreTest, MseScoreEqualsDotWithReconstruction) {
  const auto vectors = testing::random_vectors(50, 20, 51);
  const auto queries = testing::random_vectors(4, 20, 52);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t,
                         turboquant_encode(testing::as_items(vectors), TurboQuantMode::Mse, bits, 8, 9));
    const std::vector<float> levels = ref_levels(bits);
    // The same bytes-per-row rule as the snapshot, with 3-bit codes in 4-bit slots.
    const size_t code_len = (t.padded_dim * static_cast<size_t>(bits == 3 ? 4 : bits) + 7) / 8;
    for (const auto& query : queries) {
      const TurboQuantQuery q = prepare_turboquant_query(t, query);
      for (size_t r = 0; r < t.rows(); ++r) {
        double recon_dot = 0.0;
        double mag = 0.0;
        for (size_t j = 0; j < t.padded_dim; ++j) {
          // Reconstructs rotated coordinate j as K times its level, in double.
          const double v = static_cast<double>(t.scales[r]) * levels[unpack(t.codes, r * code_len, j, bits)];
          recon_dot += q.values[j] * v;
          mag += std::fabs(q.values[j] * v);
        }
        // The tolerance scales with the sum of absolute products, since float rounding error grows
        // with it, not with the possibly cancelling sum.
        EXPECT_NEAR(turboquant_score_row(t, q, r), recon_dot, 1e-5 * mag + 1e-6);
      }
    }
  }
}

TEST(ValidateTurboQuantSnapshotTest, BrokenInvariants) {
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot good,
                       turboquant_encode(small_input(), TurboQuantMode::Ip, 3, 1, 2));
  struct Case {
    void (*damage)(TurboQuantSnapshot&);
    const char* text;
  };
  // Each case breaks one invariant of an Ip snapshot stored at 2 bits with 4 rows. Setting bits to
  // 3 needs 4-bit slots, so 2 code bytes per row where 1 is stored. Switching to Mse mode makes
  // the stored sign bytes one per row too many, since Mse expects none.
  const std::vector<Case> cases = {
      {[](TurboQuantSnapshot& t) { t.mode = static_cast<TurboQuantMode>(2); },
       "turboquant mode must be 0 or 1"},
      {[](TurboQuantSnapshot& t) { t.bits = 0; }, "turboquant bits must be 1..=4"},
      {[](TurboQuantSnapshot& t) { t.bits = 9; }, "turboquant bits must be 1..=4"},
      {[](TurboQuantSnapshot& t) { t.padded_dim = 8; },
       "turboquant padded dim must be the next power of two of dim"},
      {[](TurboQuantSnapshot& t) { t.dim = 0; t.padded_dim = 0; },
       "turboquant padded dim must be the next power of two of dim"},
      {[](TurboQuantSnapshot& t) { t.dim = 5; },
       "turboquant padded dim must be the next power of two of dim"},
      {[](TurboQuantSnapshot& t) { t.ids.clear(); t.scales.clear(); t.residual_scales.clear(); t.codes.clear(); t.signs.clear(); },
       "empty turboquant snapshot"},
      {[](TurboQuantSnapshot& t) { t.scales.pop_back(); },
       "turboquant scales must have one entry per row"},
      {[](TurboQuantSnapshot& t) { t.residual_scales.push_back(0.0f); },
       "turboquant scales must have one entry per row"},
      {[](TurboQuantSnapshot& t) { t.codes.pop_back(); }, "turboquant codes length does not match rows"},
      {[](TurboQuantSnapshot& t) { t.bits = 3; }, "turboquant codes length does not match rows"},
      {[](TurboQuantSnapshot& t) { t.signs.push_back(0); }, "turboquant signs length does not match rows"},
      {[](TurboQuantSnapshot& t) { t.mode = TurboQuantMode::Mse; },
       "turboquant signs length does not match rows"},
  };
  // Each case damages its own copy of good, so exactly one invariant is broken at a time.
  for (const Case& c : cases) {
    TurboQuantSnapshot t = good;
    c.damage(t);
    EXPECT_ERROR_TEXT(validate_turboquant_snapshot(t), c.text);
  }
}

}  // namespace
}  // namespace quivra::vector
