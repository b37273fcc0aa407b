/*
 * Encodes vectors into TurboQuant snapshots and scores queries against them. turboquant_encode
 * zero-pads each vector to padded_dim and rotates it with fht_rotate under rotation_seed. It then
 * divides by the row's RMS and stores the nearest codebook index per coordinate, packed; Ip mode
 * also keeps one residual sign bit per coordinate against random signs drawn from residual_seed.
 * prepare_turboquant_query applies the same rotation and signs to a query, so a query only matches
 * a snapshot built with the same seeds. The single-row scorer and the two batch scorers give every
 * unscorable row negative infinity, and validate_turboquant_snapshot checks the invariants the
 * scorers rely on.
 */
#include "vector/turboquant.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "simd/fht.h"
#include "simd/tq_adc.h"
#include "simd/tq_adc_rows.h"
#include "vector/checked_math_internal.h"
#include "vector/tq_codebook.h"

namespace quivra::vector {
namespace {

// Score given to any row that cannot be scored; it sorts below every finite score.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// padded_dim for `dim`: dim itself for 1, else the next power of two; none
// when that does not fit in 32 bits.
std::optional<uint32_t> padded_dim_for(uint64_t dim) {
  // The cap keeps bit_ceil within 32 bits. For example, dim 100 gives 128, dim 2^31 gives 2^31,
  // and dim 2^31+1 gives none.
  if (dim == 0 || dim > (uint64_t{1} << 31)) return std::nullopt;
  return static_cast<uint32_t>(std::bit_ceil(dim));
}

// Index of the level nearest to y; equal distances keep the lower index and a
// NaN y gives 0 (no distance is then strictly smaller).
uint8_t nearest_level(float y, std::span<const float> levels) {
  // Requires non-empty levels. Callers only reach here with a codebook for 1 to 4 bits.
  uint8_t best = 0;
  float best_dist = std::fabs(y - levels[0]);
  for (size_t l = 1; l < levels.size(); ++l) {
    const float d = std::fabs(y - levels[l]);
    if (d < best_dist) {
      best_dist = d;
      best = static_cast<uint8_t>(l);
    }
  }
  return best;
}

// One sign bit per padded coordinate, rounded up to whole bytes: padded_dim 1 gives 1 byte, 128
// gives 16.
size_t sign_row_len(uint32_t padded_dim) { return (static_cast<size_t>(padded_dim) + 7) / 8; }

}  // namespace

core::Result<TurboQuantSnapshot> turboquant_encode(std::span<const IdVector> items,
                                                   TurboQuantMode mode, uint8_t bits,
                                                   uint64_t rotation_seed,
                                                   uint64_t residual_seed) {
  if (items.empty()) return core::Status::invalid_argument("empty turboquant snapshot");
  if (bits < 1 || bits > 4) return core::Status::invalid_argument("turboquant bits must be 1..=4");
  const size_t dim = items.front().second.size();
  if (dim == 0) return core::Status::invalid_argument("vector dim must be > 0");
  // Ip mode gives one of the requested bits to the residual sign, so bits 1 would leave a 0-bit
  // codebook, which is empty.
  if (mode == TurboQuantMode::Ip && bits < 2) return core::Status::invalid_argument("Ip mode requires bits >= 2");
  const std::optional<uint32_t> padded = padded_dim_for(dim);
  if (!padded.has_value()) return core::Status::invalid_argument("vector dim too large");
  for (const IdVector& item : items) {
    if (item.second.size() != dim) {
      return core::Status::invalid_argument("embedding dim mismatch for doc " + std::to_string(item.first));
    }
  }

  const uint32_t padded_dim = *padded;
  const bool ip = mode == TurboQuantMode::Ip;
  // The snapshot stores the code bits c, not the requested bits. Example: Ip with bits 3 gives c
  // 2, so 4 levels plus one sign bit per coordinate.
  const uint8_t c = ip ? static_cast<uint8_t>(bits - 1) : bits;
  const std::span<const float> levels = tq_codebook(c);
  ASSIGN_OR_RETURN(const size_t code_row_len, simd::packed_codes_len(padded_dim, c));

  TurboQuantSnapshot snap;
  snap.mode = mode;
  snap.bits = c;
  snap.dim = static_cast<uint32_t>(dim);
  snap.padded_dim = padded_dim;
  snap.rotation_seed = rotation_seed;
  snap.residual_seed = residual_seed;
  const size_t n = items.size();
  snap.scales.reserve(n);
  snap.residual_scales.reserve(n);
  snap.ids.reserve(n);
  snap.codes.reserve(n * code_row_len);
  if (ip) snap.signs.reserve(n * sign_row_len(padded_dim));

  std::vector<float> residual_signs;
  // Drawn once for all rows. prepare_turboquant_query draws the same vector from the same seed,
  // and scoring depends on that match.
  if (ip) {
    residual_signs.resize(padded_dim);
    simd::fill_random_signs(residual_seed, residual_signs);
  }
  const float pd = static_cast<float>(padded_dim);
  std::vector<float> x(padded_dim);
  std::vector<uint8_t> row_codes(padded_dim);
  std::vector<float> residual(ip ? padded_dim : 0);
  for (const IdVector& item : items) {
    // Refilled for every row because fht_rotate overwrote x. The zeros pad the coordinates from
    // dim up to padded_dim.
    std::fill(x.begin(), x.end(), 0.0f);
    std::copy(item.second.begin(), item.second.end(), x.begin());
    RETURN_IF_ERROR(simd::fht_rotate(rotation_seed, x));

    float sum_sq = 0.0f;
    for (float v : x) sum_sq = sum_sq + v * v;
    // k is the RMS over all padded coordinates. Example: rotated x = [3,4,0,0] gives sum 25, so k
    // = sqrt(25/4) = 2.5. The negated test also floors a NaN k, which keeps the division below
    // finite.
    float k = std::sqrt(sum_sq / pd);
    if (!(k > kTurboQuantScaleFloor)) k = kTurboQuantScaleFloor;
    snap.scales.push_back(k);
    snap.ids.push_back(item.first);

    for (size_t j = 0; j < padded_dim; ++j) {
      const float y = x[j] / k;
      row_codes[j] = nearest_level(y, levels);
      // The residual is the part of the normalised coordinate that the chosen level misses; only
      // Ip mode keeps it.
      if (ip) residual[j] = y - levels[row_codes[j]];
    }
    ASSIGN_OR_RETURN(std::vector<uint8_t> packed, simd::pack_codes(row_codes, c));
    snap.codes.insert(snap.codes.end(), packed.begin(), packed.end());

    if (ip) {
      const size_t start = snap.signs.size();
      snap.signs.resize(start + sign_row_len(padded_dim), 0);
      float q = 0.0f;
      for (size_t j = 0; j < padded_dim; ++j) {
        const float r = residual[j];
        // A NaN product compares false and leaves the bit clear.
        if (r * residual_signs[j] >= 0.0f) {
          snap.signs[start + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
        }
        q = q + r * r;
      }
      // The row's residual scale is k times the residual's RMS times the constant factor; the
      // scorer multiplies it by the signed term sum.
      snap.residual_scales.push_back(k * std::sqrt(q / pd) * kTurboQuantResidualFactor);
    } else {
      // Mse rows still push a 0, so residual_scales keeps one entry per row as validation demands.
      snap.residual_scales.push_back(0.0f);
    }
  }
  return snap;
}

TurboQuantSeeds turboquant_seeds_for_ids(std::span<const uint64_t> ids) {
  uint64_t h = 0;
  // The ids are folded in order, so the same ids in a different order give different seeds.
  // Example: ids [2] give h 2, a rotation seed of 3 and a residual seed of rotl(2,17)|1 = 262145.
  // The |1 keeps both seeds odd, so neither is ever zero.
  for (uint64_t id : ids) h = h * 40503u + id;
  return TurboQuantSeeds{h | 1u, std::rotl(h, 17) | 1u};
}

TurboQuantQuery prepare_turboquant_query(const TurboQuantSnapshot& snapshot,
                                         std::span<const float> query) {
  TurboQuantQuery out;
  // A padded_dim that is zero or not a power of two leaves values empty. Every scorer then sees n
  // == 0 and gives no score.
  if (!std::has_single_bit(snapshot.padded_dim)) return out;
  out.values.assign(snapshot.padded_dim, 0.0f);
  // A longer query is cut to dim; a shorter one stays zero-padded, as the encoded rows were.
  const size_t take = std::min<size_t>({snapshot.dim, query.size(), snapshot.padded_dim});
  std::copy(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(take), out.values.begin());
  if (simd::fht_rotate(snapshot.rotation_seed, out.values).is_error()) {
    // An empty query after a failed rotation also makes every row unscorable.
    out.values.clear();
    return out;
  }
  if (snapshot.mode == TurboQuantMode::Ip) {
    out.residual_terms.resize(snapshot.padded_dim);
    simd::fill_random_signs(snapshot.residual_seed, out.residual_terms);
    for (size_t j = 0; j < out.values.size(); ++j) {
      // A term is the query coordinate times the encoder's random sign. Adding it when the row's
      // bit is set and subtracting it when clear therefore gives the query coordinate times the
      // residual's sign.
      out.residual_terms[j] = out.values[j] * out.residual_terms[j];
    }
  }
  return out;
}

float turboquant_score_row(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                           size_t row) {
  const size_t n = query.values.size();
  if (n == 0 || n != snapshot.padded_dim || row >= snapshot.scales.size() ||
      row >= snapshot.residual_scales.size()) {
    return kNegInf;
  }
  const std::span<const float> levels = tq_codebook(snapshot.bits);
  core::Result<size_t> code_row_len = simd::packed_codes_len(n, snapshot.bits);
  if (levels.empty() || code_row_len.is_error()) return kNegInf;
  const size_t cl = *code_row_len;
  // The division test runs first so that (row + 1) * cl cannot overflow. Example: with cl 4 and 12
  // code bytes, rows 0 to 2 pass and row 3 fails.
  if (cl != 0 && (row > snapshot.codes.size() / cl || (row + 1) * cl > snapshot.codes.size())) {
    return kNegInf;
  }
  const std::span<const uint8_t> codes =
      std::span<const uint8_t>(snapshot.codes).subspan(row * cl, cl);
  core::Result<float> adc = simd::adc_score(query.values, codes, snapshot.bits, levels);
  if (adc.is_error()) return kNegInf;
  // The ADC sum is taken in the normalised code domain, so the row's scale k brings it back to the
  // vector's magnitude.
  const float base = *adc * snapshot.scales[row];
  if (snapshot.mode != TurboQuantMode::Ip) return base;

  const size_t sl = sign_row_len(snapshot.padded_dim);
  // sl is at least 1 here because n equals padded_dim and n is non-zero, so the division is
  // defined. The bound uses the same overflow-safe form as the codes check.
  if (query.residual_terms.size() != n || row > snapshot.signs.size() / sl ||
      (row + 1) * sl > snapshot.signs.size()) {
    return kNegInf;
  }
  // t = sum over j in order of +term_j (bit set) or -term_j (bit clear). The
  // negation is a flip of the sign bit, done without a branch: the bits are
  // random, so a branch would mispredict half the time.
  const uint8_t* bits = snapshot.signs.data() + row * sl;
  const float* terms = query.residual_terms.data();
  float t = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    // clear is 1 when bit j is clear, and shifting it to bit 31 flips the float's sign. Example:
    // byte 0b101 at j = 1 gives clear 1, so term 1 is subtracted.
    const uint32_t clear = ~(static_cast<uint32_t>(bits[j / 8]) >> (j % 8)) & 1u;
    t = t + std::bit_cast<float>(std::bit_cast<uint32_t>(terms[j]) ^ (clear << 31));
  }
  return base + snapshot.residual_scales[row] * t;
}

namespace {

// What scoring rows of one snapshot with one query needs, checked once: the
// same conditions under which turboquant_score_row gives a row a score.
struct RowScoring {
  std::span<const float> levels;
  // Zero is rejected by row_scoring, so the divisions by these lengths are defined.
  size_t code_len = 0;    // code bytes per row
  size_t sign_len = 0;    // sign bytes per row (Ip mode)
  // The smallest of the scale counts and the full code and sign rows present.
  size_t row_limit = 0;   // rows below this have a score
  bool ip = false;
};

// None when no row has a score (a query not prepared for this padded_dim, a
// broken snapshot).
std::optional<RowScoring> row_scoring(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query) {
  const size_t n = query.values.size();
  if (n == 0 || n != snapshot.padded_dim) return std::nullopt;
  RowScoring s;
  s.levels = tq_codebook(snapshot.bits);
  core::Result<size_t> code_len = simd::packed_codes_len(n, snapshot.bits);
  if (s.levels.empty() || code_len.is_error() || *code_len == 0) return std::nullopt;
  s.code_len = *code_len;
  // Taking the minimum means that every row below row_limit has a scale, a residual scale and
  // whole code and sign rows, with no further per-row checks.
  s.row_limit = std::min({snapshot.scales.size(), snapshot.residual_scales.size(),
                          snapshot.codes.size() / s.code_len});
  s.ip = snapshot.mode == TurboQuantMode::Ip;
  if (s.ip) {
    if (query.residual_terms.size() != n) return std::nullopt;
    s.sign_len = sign_row_len(snapshot.padded_dim);
    s.row_limit = std::min(s.row_limit, snapshot.signs.size() / s.sign_len);
  }
  return s;
}

// out[i] = adc x scales[row_i] (+ residual_scales[row_i] x t in Ip mode), the
// arithmetic of turboquant_score_row, from the rows' adc sums in `out` and
// their sign sums in `t`.
void finish_scores(const TurboQuantSnapshot& snapshot, bool ip, std::span<const size_t> rows,
                   size_t first_row, std::span<const float> t, std::span<float> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    // An empty rows span means contiguous rows starting at first_row; otherwise the scores line up
    // with rows.
    const size_t row = rows.empty() ? first_row + i : rows[i];
    const float base = out[i] * snapshot.scales[row];
    out[i] = ip ? base + snapshot.residual_scales[row] * t[i] : base;
  }
}

}  // namespace

void turboquant_score_rows(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                           size_t first_row, std::span<float> out) {
  const std::optional<RowScoring> s = row_scoring(snapshot, query);
  // Only the slots whose rows lie below row_limit are scored. Example: row_limit 10, first_row 8
  // and out of length 5 give scored 2, and out[2..4] become negative infinity.
  const size_t scored =
      !s.has_value() || first_row >= s->row_limit ? 0 : std::min(out.size(), s->row_limit - first_row);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(scored), out.end(), kNegInf);
  if (scored == 0) return;
  const std::span<float> head = out.first(scored);
  const std::span<const uint8_t> codes =
      std::span<const uint8_t>(snapshot.codes).subspan(first_row * s->code_len);
  bool ok = simd::adc_score_rows(query.values, codes, s->code_len, snapshot.bits, s->levels, head).is_ok();
  std::vector<float> t;
  if (ok && s->ip) {
    t.resize(scored);
    const std::span<const uint8_t> signs =
        std::span<const uint8_t>(snapshot.signs).subspan(first_row * s->sign_len);
    ok = simd::sign_sum_rows(query.residual_terms, signs, s->sign_len, t).is_ok();
  }
  // A failing kernel leaves no partial scores: the whole head becomes negative infinity, and there
  // is no status to report it.
  if (!ok) {
    std::fill(head.begin(), head.end(), kNegInf);
    return;
  }
  finish_scores(snapshot, s->ip, {}, first_row, t, head);
}

core::Status turboquant_score_rows(const TurboQuantSnapshot& snapshot, const TurboQuantQuery& query,
                                   std::span<const size_t> rows, std::span<float> out) {
  // This length mismatch is the only error. Unscorable or out-of-range rows, and kernel failures,
  // just leave negative infinity with an OK status.
  if (rows.size() != out.size()) return core::Status::invalid_argument("row count differs from out length");
  // Filled first so every early return leaves each slot at negative infinity.
  std::fill(out.begin(), out.end(), kNegInf);
  const std::optional<RowScoring> s = row_scoring(snapshot, query);
  if (!s.has_value()) return core::OkStatus();
  // The rows that have a score, with where their scores go.
  std::vector<size_t> scored_rows;
  std::vector<size_t> slots;
  std::vector<const uint8_t*> code_rows;
  std::vector<const uint8_t*> sign_rows;
  scored_rows.reserve(rows.size());
  slots.reserve(rows.size());
  code_rows.reserve(rows.size());
  if (s->ip) sign_rows.reserve(rows.size());
  // Rows may come in any order and may repeat. slots records each scored row's position in out, so
  // the compacted scores can be scattered back.
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t row = rows[i];
    if (row >= s->row_limit) continue;
    scored_rows.push_back(row);
    slots.push_back(i);
    code_rows.push_back(snapshot.codes.data() + row * s->code_len);
    if (s->ip) sign_rows.push_back(snapshot.signs.data() + row * s->sign_len);
  }
  std::vector<float> scores(scored_rows.size());
  std::vector<float> t;
  bool ok = simd::adc_score_rows(query.values, code_rows, snapshot.bits, s->levels, scores).is_ok();
  if (ok && s->ip) {
    t.resize(scored_rows.size());
    ok = simd::sign_sum_rows(query.residual_terms, sign_rows, t).is_ok();
  }
  if (!ok) return core::OkStatus();
  finish_scores(snapshot, s->ip, scored_rows, 0, t, scores);
  for (size_t k = 0; k < slots.size(); ++k) out[slots[k]] = scores[k];
  return core::OkStatus();
}

core::Status validate_turboquant_snapshot(const TurboQuantSnapshot& snapshot) {
  if (snapshot.mode != TurboQuantMode::Mse && snapshot.mode != TurboQuantMode::Ip) {
    return core::Status::corruption("turboquant mode must be 0 or 1");
  }
  // Checked before packed_codes_len and the codebook are used, since both depend on bits being 1
  // to 4.
  if (snapshot.bits < 1 || snapshot.bits > 4) return core::Status::corruption("turboquant bits must be 1..=4");
  const std::optional<uint32_t> padded = padded_dim_for(snapshot.dim);
  // This also rejects dim 0 and dims over 2^31, which padded_dim_for refuses.
  if (!padded.has_value() || *padded != snapshot.padded_dim) {
    return core::Status::corruption("turboquant padded dim must be the next power of two of dim");
  }
  const size_t rows = snapshot.ids.size();
  if (rows == 0) return core::Status::corruption("empty turboquant snapshot");
  if (snapshot.scales.size() != rows || snapshot.residual_scales.size() != rows) {
    return core::Status::corruption("turboquant scales must have one entry per row");
  }
  ASSIGN_OR_RETURN(const size_t code_row_len,
                   simd::packed_codes_len(snapshot.padded_dim, snapshot.bits));
  if (!detail::product_equals(rows, code_row_len, snapshot.codes.size())) {
    return core::Status::corruption("turboquant codes length does not match rows");
  }
  // Mse snapshots use a sign row length of 0.
  const size_t sign_len = snapshot.mode == TurboQuantMode::Ip ? sign_row_len(snapshot.padded_dim) : 0;
  if (!detail::product_equals(rows, sign_len, snapshot.signs.size())) {
    return core::Status::corruption("turboquant signs length does not match rows");
  }
  return core::OkStatus();
}

}  // namespace quivra::vector
