/*
 * Turns a set of equal-length float vectors into a snapshot of 8-bit codes, and reads single rows
 * back as floats. build_quant_snapshot checks every input length before quantise_row appends to
 * the snapshot's parallel arrays, so a failure returns no partial result. Each row keeps its own
 * minimum and step, so a decode needs only that row's entries and its dim-byte slice of codes. The
 * validators check that the array lengths agree before a stored snapshot is decoded.
 */
#include "vector/quant_codec.h"

#include <cmath>
#include <limits>
#include <string>

#include "simd/kernel_table.h"
#include "vector/checked_math_internal.h"

namespace quivra::vector {
namespace {

// Appends the row's id, min, scale and dim code bytes.
void quantise_row(uint64_t id, std::span<const float> x, QuantSnapshot& out) {
  // Infinite starting bounds let the first non-NaN value replace them; a row of only NaN keeps lo
  // at infinity.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float v : x) {
    if (std::isnan(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  float scale = (hi - lo) / 255.0f;
  // The negated test also catches a constant row, whose scale of 0 takes the floor, so each code
  // of that row comes out as 0.
  if (!(scale > kQuantScaleFloor)) scale = kQuantScaleFloor;
  out.ids.push_back(id);
  out.mins.push_back(lo);
  out.scales.push_back(scale);
  for (float v : x) {
    float q = (v - lo) / scale;
    uint8_t code = 0;
    // NaN and range are settled before the conversion, which is then exact
    // truncation of a value in [0, 255].
    if (!std::isnan(q)) {
      if (q < 0.0f) q = 0.0f;
      if (q > 255.0f) q = 255.0f;
      // With lo 0 and scale 1, v = 3.7 gives q = 3.7 and code 3.
      code = static_cast<uint8_t>(q);
    }
    out.codes.push_back(code);
  }
}

}  // namespace

core::Result<QuantSnapshot> build_quant_snapshot(std::span<const IdVector> items) {
  if (items.empty()) return core::Status::invalid_argument("empty quant snapshot");
  const size_t dim = items.front().second.size();
  if (dim == 0) return core::Status::invalid_argument("vector dim must be > 0");
  if (dim > std::numeric_limits<uint32_t>::max()) return core::Status::invalid_argument("vector dim too large");
  for (const IdVector& item : items) {
    if (item.second.size() != dim) {
      return core::Status::invalid_argument("embedding dim mismatch for doc " + std::to_string(item.first));
    }
  }
  QuantSnapshot snap;
  snap.dim = static_cast<uint32_t>(dim);
  snap.ids.reserve(items.size());
  snap.mins.reserve(items.size());
  snap.scales.reserve(items.size());
  snap.codes.reserve(items.size() * dim);  // the items hold this many floats already
  for (const IdVector& item : items) quantise_row(item.first, item.second, snap);
  return snap;
}

core::Result<std::vector<float>> dequantize_quant_row(const QuantSnapshot& snapshot, size_t row) {
  const size_t dim = snapshot.dim;
  // end is one past the row's last code; an overflowing product comes back empty and is rejected
  // like a short codes array.
  std::optional<uint64_t> end = detail::checked_mul(static_cast<uint64_t>(row) + 1, dim);
  if (row >= snapshot.mins.size() || row >= snapshot.scales.size() || !end.has_value() ||
      *end > snapshot.codes.size()) {
    return core::Status::invalid_argument("quant index out of range");
  }
  std::vector<float> out(dim);
  simd::dequantize_u8(std::span<const uint8_t>(snapshot.codes).subspan(row * dim, dim),
                      snapshot.mins[row], snapshot.scales[row], out);
  return out;
}

core::Status validate_quant_snapshot(const QuantSnapshot& snapshot) {
  return validate_quant_shape(snapshot.dim, snapshot.ids.size(), snapshot.mins.size(), snapshot.scales.size(),
                              snapshot.codes.size());
}

core::Status validate_quant_shape(uint32_t dim, uint64_t rows, uint64_t mins, uint64_t scales, uint64_t codes) {
  if (dim == 0) return core::Status::corruption("quant snapshot dim must be > 0");
  if (mins != rows || scales != rows) {
    return core::Status::corruption("quant snapshot mins and scales must have one entry per row");
  }
  // codes must equal rows x dim exactly, so zero rows pass only with empty codes.
  if (!detail::product_equals(rows, dim, codes)) {
    return core::Status::corruption("quant snapshot codes length does not match rows x dim");
  }
  return core::OkStatus();
}

}  // namespace quivra::vector
