#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/huge_page_pool.h"
#include "core/splitmix64.h"
#include "simd/dot_blocked.h"
#include "vector/neighbour_graph.h"
#include "vector/row_codes_internal.h"

namespace quivra::vector::detail {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t block_alignment(size_t bytes) { return bytes >= kHugeRowBlockBytes ? kHugePage : 64; }

}  // namespace

void* allocate_row_block(size_t bytes) {
  void* block = ::operator new(bytes, std::align_val_t{block_alignment(bytes)});
#ifdef MADV_HUGEPAGE
  // Before any page is touched, or the hint comes too late for them. Failure
  // only means small pages.
  if (bytes >= kHugeRowBlockBytes) (void)madvise(block, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
  return block;
}

void free_row_block(void* block, size_t bytes) {
  ::operator delete(block, std::align_val_t{block_alignment(bytes)});
}

namespace {

// Fewest rows a block has records for, and the rows of the sample a basis is
// made from: a smaller block's walks are short, and its records would cost
// nearly the whole basis.
constexpr size_t kMinCodedRows = 2048;
constexpr size_t kBasisSample = 2048;
// Rounds of the power iteration that turns the random start towards the
// directions holding most of the sample.
constexpr int kPowerRounds = 3;
// Records pay only while residues are short: above this mean of ||r|| / ||x||
// the walk scores every row as before.
constexpr double kMaxMeanResidue = 0.25;
// The room left on top of every bound.
constexpr double kSlack = 1.0 + 0x1p-30;

// Modified Gram-Schmidt, twice, over the k rows of y (dim doubles each). A row
// that vanishes becomes a unit vector, made orthogonal on the second pass.
void orthonormalize(std::vector<double>& y, size_t k, size_t dim) {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t j = 0; j < k; ++j) {
      double* yj = y.data() + j * dim;
      for (size_t l = 0; l < j; ++l) {
        const double* yl = y.data() + l * dim;
        double dot = 0.0;
        for (size_t i = 0; i < dim; ++i) dot += yj[i] * yl[i];
        for (size_t i = 0; i < dim; ++i) yj[i] -= dot * yl[i];
      }
      double norm2 = 0.0;
      for (size_t i = 0; i < dim; ++i) norm2 += yj[i] * yj[i];
      if (!(norm2 > 1e-200)) {
        std::fill(yj, yj + dim, 0.0);
        yj[j % dim] = 1.0;
        continue;
      }
      const double inv = 1.0 / std::sqrt(norm2);
      for (size_t i = 0; i < dim; ++i) yj[i] *= inv;
    }
  }
}

std::vector<float>& along_scratch() {
  thread_local std::vector<float> along;
  return along;
}

// The unit of a record whose largest coefficient magnitude is `widest`: the
// power of two that puts it just below 2^15 units, so every coefficient
// rounds to a 16-bit integer with 15 bits of the largest; never below the
// least subnormal, whose multiples up to 2^24 are all exact floats.
float record_unit(float widest) {
  int exponent = 0;
  (void)std::frexp(widest, &exponent);  // widest < 2^exponent
  return std::ldexp(1.0f, std::max(exponent - 15, -149));
}

}  // namespace

void make_code_basis(const float* block, size_t rows, size_t dim, RowCodes& codes) {
  codes.k = 0;
  codes.basis.clear();
  const size_t k = std::min(kMaxProjectionDims, dim / 2);
  if (k < 2 || rows < kMinCodedRows) return;
  const size_t stride = row_stride(dim);
  std::vector<const float*> sample;
  const size_t want = std::min(rows, kBasisSample);
  for (size_t s = 0; s < want; ++s) {
    const float* row = block + (s * rows / want) * stride;
    if (std::all_of(row, row + dim, [](float v) { return std::isfinite(v) && std::fabs(v) < 0x1p60f; })) {
      sample.push_back(row);
    }
  }
  if (sample.size() < k) return;
  std::vector<double> y(k * dim);
  uint64_t state = 0x5EEDBA5Eull;
  for (double& v : y) v = static_cast<double>(core::splitmix64_next(state) >> 11) * 0x1p-53 - 0.5;
  std::vector<double> z(sample.size() * k);
  // The rounds work on y transposed (yt[i * k + j] is y[j * dim + i]), so
  // that kLanes sums advance side by side in a fixed-size block, which the
  // compiler keeps in vector registers; each sum still adds its products in
  // ascending order, so the bits are those of one sum at a time.
  constexpr size_t kLanes = 8;
  const size_t blocked = k / kLanes * kLanes;
  std::vector<double> yt(dim * k);
  for (int round = 0; round < kPowerRounds; ++round) {
    orthonormalize(y, k, dim);
    for (size_t j = 0; j < k; ++j) {
      for (size_t i = 0; i < dim; ++i) yt[i * k + j] = y[j * dim + i];
    }
    // z[s][j] = sample[s] . y[j], over ascending coordinates.
    for (size_t s = 0; s < sample.size(); ++s) {
      const float* x = sample[s];
      double* zs = z.data() + s * k;
      for (size_t j = 0; j < blocked; j += kLanes) {
        double acc[kLanes] = {};
        for (size_t i = 0; i < dim; ++i) {
          const double xi = x[i];
          const double* yi = yt.data() + i * k + j;
          for (size_t u = 0; u < kLanes; ++u) acc[u] += xi * yi[u];
        }
        std::copy(acc, acc + kLanes, zs + j);
      }
      for (size_t j = blocked; j < k; ++j) {
        double dot = 0.0;
        for (size_t i = 0; i < dim; ++i) dot += x[i] * yt[i * k + j];
        zs[j] = dot;
      }
    }
    // y[j] = the sum of z[s][j] sample[s], over ascending s.
    std::fill(yt.begin(), yt.end(), 0.0);
    for (size_t s = 0; s < sample.size(); ++s) {
      const float* x = sample[s];
      const double* zs = z.data() + s * k;
      for (size_t i = 0; i < dim; ++i) {
        const double xi = x[i];
        double* yi = yt.data() + i * k;
        for (size_t j = 0; j < blocked; j += kLanes) {
          for (size_t u = 0; u < kLanes; ++u) yi[j + u] += zs[j + u] * xi;
        }
        for (size_t j = blocked; j < k; ++j) yi[j] += zs[j] * xi;
      }
    }
    for (size_t j = 0; j < k; ++j) {
      for (size_t i = 0; i < dim; ++i) y[j * dim + i] = yt[i * k + j];
    }
  }
  orthonormalize(y, k, dim);
  codes.basis.resize(k * dim);
  for (size_t i = 0; i < k * dim; ++i) codes.basis[i] = static_cast<float>(y[i]);
  // The Gram error and norm of the float basis. Products of floats are exact
  // in double; a sum of dim of them errs by at most dim 2^-53 times the sum of
  // their magnitudes, at most the product of the two rows' norms.
  double gram2 = 0.0;
  double basis2 = 0.0;
  double widest = 0.0;
  for (size_t j = 0; j < k; ++j) widest = std::max(widest, norm_of(codes.basis.data() + j * dim, dim));
  for (size_t j = 0; j < k; ++j) {
    const float* qj = codes.basis.data() + j * dim;
    for (size_t l = 0; l < k; ++l) {
      const float* ql = codes.basis.data() + l * dim;
      double dot = 0.0;
      for (size_t i = 0; i < dim; ++i) dot += static_cast<double>(qj[i]) * ql[i];
      const double off = dot - (j == l ? 1.0 : 0.0);
      gram2 += off * off;
      if (j == l) basis2 += dot;
    }
  }
  const double sum_error = static_cast<double>(dim) * 0x1p-50 * widest * widest;
  codes.gram_err = (std::sqrt(gram2) + static_cast<double>(k) * sum_error) * kSlack;
  codes.basis_norm = std::sqrt(basis2 + static_cast<double>(k) * sum_error) * kSlack;
  codes.k = k;
}

void encode_code_row(const RowCodes& codes, const float* row, uint8_t* out) {
  const size_t dim = codes.dim;
  const size_t k = codes.k;
  std::memset(out, 0, codes.stride);
  CodeRowHead head{0.0f, 0.0f, std::numeric_limits<float>::infinity(), 0.0f, 1.0f};
  const double norm = norm_of(row, dim);
  // A row with a value that is not finite, or too long for the float sums
  // below, has no bounds: a walk scores it.
  if (!std::isfinite(norm) || !(norm < 0x1p60)) {
    std::memcpy(out, &head, sizeof(head));
    return;
  }
  float coef[kMaxProjectionDims];
  project_onto_basis(codes, row, coef);
  float widest = 0.0f;
  for (size_t j = 0; j < k; ++j) widest = std::max(widest, std::fabs(coef[j]));
  head.unit = record_unit(widest);
  int16_t* ints = reinterpret_cast<int16_t*>(out + sizeof(CodeRowHead));
  float rounded[kMaxProjectionDims];
  double coef_gap2 = 0.0;
  for (size_t j = 0; j < k; ++j) {
    // Dividing by a power of two is exact in double; the clamp only bites
    // on a rounding up to 2^15, and the gap below counts it.
    const double units = std::nearbyint(static_cast<double>(coef[j]) / head.unit);
    ints[j] = static_cast<int16_t>(std::clamp(units, -32767.0, 32767.0));
    rounded[j] = record_coefficient(head, ints, j);
    const double gap = static_cast<double>(coef[j]) - rounded[j];
    coef_gap2 += gap * gap;
  }
  const double coef_norm = norm_of(rounded, k);
  const double resid_up = residue_bound(codes, rounded, coef_norm, row, along_scratch());
  // ||Q r|| <= ||Q x - c|| + delta ||c||, where the float coefficients err
  // from Q x by gamma_dim ||Q|| ||x||.
  const double underflow = static_cast<double>(dim + k) * 0x1p-148;
  const double proj_up = (std::sqrt(coef_gap2) + float_sum_gamma(dim) * codes.basis_norm * norm +
                          codes.gram_err * coef_norm + underflow) * kSlack;
  head.resid_norm = float_up(resid_up);
  head.proj_err = float_up(proj_up);
  head.norm = float_up(norm * kSlack);
  head.coef_norm = float_up(coef_norm * kSlack);
  if (!std::isfinite(head.resid_norm) || !std::isfinite(head.proj_err) || !std::isfinite(head.coef_norm)) {
    head.norm = std::numeric_limits<float>::infinity();
  }
  std::memcpy(out, &head, sizeof(head));
}

void project_onto_basis(const RowCodes& codes, const float* x, float* coef) {
  const size_t dim = codes.dim;
  for (size_t j = 0; j < codes.k; ++j) {
    coef[j] = simd::dot_f32_blocked(std::span<const float>(x, dim),
                                    std::span<const float>(codes.basis.data() + j * dim, dim));
  }
}

double residue_bound(const RowCodes& codes, const float* coef, double coef_norm, const float* x,
                     std::vector<float>& along) {
  const size_t dim = codes.dim;
  const size_t k = codes.k;
  along.assign(dim, 0.0f);
  // along[i] = sum_j coef[j] Q_j[i], each coordinate's sum in j order: eight
  // coordinates at a time in a fixed-size block, which the compiler keeps in
  // vector registers.
  constexpr size_t kLanes = 8;
  size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    float acc[kLanes] = {};
    for (size_t j = 0; j < k; ++j) {
      const float cj = coef[j];
      const float* qj = codes.basis.data() + j * dim + i;
      for (size_t u = 0; u < kLanes; ++u) acc[u] += cj * qj[u];
    }
    for (size_t u = 0; u < kLanes; ++u) along[i + u] = acc[u];
  }
  for (; i < dim; ++i) {
    float acc = 0.0f;
    for (size_t j = 0; j < k; ++j) acc += coef[j] * codes.basis[j * dim + i];
    along[i] = acc;
  }
  double resid2 = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    const double r = static_cast<double>(x[i] - along[i]);
    resid2 += r * r;
  }
  const double underflow = static_cast<double>(dim + k) * 0x1p-148;
  return (std::sqrt(resid2) * (1.0 + 0x1p-23) + float_sum_gamma(k) * coef_norm * codes.basis_norm + underflow) *
         kSlack;
}

namespace {

// A record's state word, the last four bytes of its slot: whether the
// record is made or being made.
constexpr uint32_t kRecordMade = 0x80000000u;
constexpr uint32_t kRecordMaking = 0x40000000u;

std::atomic<uint64_t> records_made{0};
std::atomic<uint64_t> records_copied{0};

std::atomic_ref<uint32_t> record_state(const RowCodes& codes, uint8_t* slot) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + codes.stride - sizeof(uint32_t)));
}

// Whether the records of a fresh basis pay: the mean of ||r|| / ||x|| over
// the records of a sample of rows spread over the block (made here, so they
// serve the walks too) is at most kMaxMeanResidue.
bool records_pay(const RowCodes& codes) {
  const size_t want = std::min(codes.rows, kVerdictRows);
  double resid_sum = 0.0;  // of ||r|| / ||x||
  size_t resid_rows = 0;
  for (size_t s = 0; s < want; ++s) {
    const uint8_t* record = codes.make_record((2 * s + 1) * codes.rows / (2 * want));
    if (record == nullptr) continue;
    CodeRowHead head;
    std::memcpy(&head, record, sizeof(head));
    if (std::isfinite(head.norm) && head.norm > 0.0f) {
      resid_sum += std::min(1.0, static_cast<double>(head.resid_norm) / head.norm);
      ++resid_rows;
    }
  }
  return resid_rows > 0 && resid_sum <= kMaxMeanResidue * static_cast<double>(resid_rows);
}

}  // namespace

const uint8_t* RowCodes::record(size_t r) const {
  uint8_t* at = slot(r);
  return (record_state(*this, at).load(std::memory_order_acquire) & kRecordMade) != 0 ? at : nullptr;
}

const uint8_t* RowCodes::make_record(size_t r) const {
  uint8_t* at = slot(r);
  std::atomic_ref<uint32_t> state = record_state(*this, at);
  uint32_t seen = state.load(std::memory_order_acquire);
  do {
    if ((seen & kRecordMade) != 0) return at;
    if ((seen & kRecordMaking) != 0) return nullptr;
  } while (!state.compare_exchange_weak(seen, seen | kRecordMaking, std::memory_order_acquire));
  // Encoded aside, then the record less its state word: a thread that
  // reads the state meanwhile finds it being made and scores the row.
  thread_local std::vector<uint8_t> made;
  made.resize(stride);
  encode_code_row(*this, block + r * row_stride(dim), made.data());
  std::memcpy(at, made.data(), stride - sizeof(uint32_t));
  state.fetch_xor(kRecordMaking | kRecordMade, std::memory_order_release);
  records_made.fetch_add(1, std::memory_order_relaxed);
  return at;
}

void RowCodes::cover(size_t rows_wanted) {
  const size_t bytes = kRecordChunkRows * stride;
  while (chunks.size() << kRecordChunkShift < rows_wanted) {
    chunks.emplace_back(static_cast<uint8_t*>(core::pooled_allocate_zeroed(bytes)),
                        [bytes](uint8_t* chunk) { core::pooled_free(chunk, bytes); });
  }
}

void RowCodes::forget_from(size_t from) {
  for (size_t r = from; r < rows; ++r) record_state(*this, slot(r)).store(0, std::memory_order_relaxed);
  rows = std::min(rows, from);
  chunks.resize((rows + kRecordChunkRows - 1) >> kRecordChunkShift);
}

void copy_basis(const RowCodes& from, RowCodes& to) {
  to.dim = from.dim;
  to.k = from.k;
  to.stride = from.stride;
  to.usable = from.usable;
  to.basis = from.basis;
  to.gram_err = from.gram_err;
  to.basis_norm = from.basis_norm;
}

const RowCodes* RowCodeCache::get(const float* block, size_t rows, size_t dim) const {
  const auto serves = [&](const RowCodes* codes) {
    return codes != nullptr && codes->dim == dim && codes->rows >= rows && codes->block == block;
  };
  const RowCodes* now = current_.load(std::memory_order_acquire);
  if (serves(now)) return now;
  std::lock_guard<std::mutex> lock(mu_);
  now = current_.load(std::memory_order_relaxed);
  if (serves(now)) return now;
  auto next = std::make_unique<RowCodes>();
  next->rows = rows;
  next->block = block;
  if (now != nullptr && now->dim == dim && now->k > 0 && now->rows <= rows) {
    // The rows recorded before are unchanged (a rewrite drops the records)
    // wherever the block now lies: the table for more rows takes the same
    // basis and chunks. The rows added since are recorded here, so the
    // next search pays for the rows an add brought and the searches after
    // it walk recorded rows, as they did before the add.
    copy_basis(*now, *next);
    next->chunks = now->chunks;
    next->cover(rows);
    if (next->usable) {
      for (size_t r = now->rows; r < rows; ++r) next->make_record(r);
    }
  } else {
    next->dim = dim;
    make_code_basis(block, rows, dim, *next);
    next->stride = code_stride(next->k);
    if (next->k > 0) {
      next->cover(rows);
      next->usable = records_pay(*next);
    }
  }
  const RowCodes* published = next.get();
  made_.push_back(std::move(next));
  if (made_.size() > 1) replaced_.store(true, std::memory_order_relaxed);
  current_.store(published, std::memory_order_release);
  return published;
}

void RowCodeCache::adopt(std::unique_ptr<RowCodes> codes) {
  std::lock_guard<std::mutex> lock(mu_);
  made_.clear();
  current_.store(codes.get(), std::memory_order_release);
  made_.push_back(std::move(codes));
  replaced_.store(false, std::memory_order_relaxed);
}

void RowCodeCache::drop() {
  // Writers call this on every rewrite: nothing to do is the common case.
  if (current_.load(std::memory_order_relaxed) == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  replaced_.store(false, std::memory_order_relaxed);
  current_.store(nullptr, std::memory_order_relaxed);
  made_.clear();
}

void RowCodeCache::release_old() {
  // Writers call this on every append: nothing to do is the common case.
  if (!replaced_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mu_);
  replaced_.store(false, std::memory_order_relaxed);
  if (made_.size() > 1) made_.erase(made_.begin(), made_.end() - 1);
}

}  // namespace quivra::vector::detail

namespace quivra::vector {

RowRecordWork row_record_work() {
  return RowRecordWork{detail::records_made.load(std::memory_order_relaxed),
                       detail::records_copied.load(std::memory_order_relaxed)};
}

std::unique_ptr<detail::RowCodes> RowStore::copy_codes(size_t rows, size_t dim) const {
  const detail::RowCodes* made = block_ ? block_->made_codes() : nullptr;
  if (made == nullptr || made->k == 0 || made->dim != dim || made->rows < rows) return nullptr;
  auto copy = std::make_unique<detail::RowCodes>();
  detail::copy_basis(*made, *copy);
  copy->rows = rows;
  copy->cover(rows);
  // The made records, state word and all; the others stay unmade.
  uint64_t copied = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (const uint8_t* record = made->record(r)) {
      std::memcpy(copy->slot(r), record, made->stride);
      ++copied;
    }
  }
  detail::records_copied.fetch_add(copied, std::memory_order_relaxed);
  return copy;
}

}  // namespace quivra::vector
