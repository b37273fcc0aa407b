// The process-wide kernel table and the dispatchers that call through it.
//
// Every vector kernel of the engine goes through one table of kernel entries:
// the dot product, 8-bit dequantisation, population counts and 4-bit
// asymmetric distance (always their scalar forms, backend 0), and the kernels
// that have an AVX2 form as well: the many-rows dot products (dot_rows.h,
// dot_interleaved.h), the blocked dot product (dot_blocked.h), the 8-bit dot
// product (dot_i8.h), the two-value sums of the many-rows TurboQuant
// distances (tq_adc_rows.h) and the 8-bit quantisation (quantize_i8.h). No
// kernel chooses its form by itself. The table is filled once from the
// processor's features: the AVX2 forms when the processor and
// operating system support AVX2, unless the environment variable QUIVRA_SIMD
// says "scalar" (any ASCII letter case), in which case every entry holds its
// scalar form. Every form gives the scalar results bit for bit
// (scalar_kernels.h), so the setting changes speed only.
//
// Thread-safety: the table is filled exactly once, at the first call of any
// dispatcher or of kernel_table(), under a one-time initialisation that is
// safe when several threads arrive together; QUIVRA_SIMD is read then and
// never again. It is read-only afterwards. The dispatchers are pure and safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/status.h"

namespace quivra::simd {

// Value of the backend byte for the scalar kernels.
inline constexpr uint8_t kBackendScalar = 0;

// The forms of the kernels that have a vector form.
enum class SimdLevel : uint8_t {
  Scalar = 0,  // the scalar forms (scalar_kernels.h)
  Avx2 = 1,    // the AVX2 forms (avx2_kernels_internal.h)
};

// The kernel entries, in this order. Contracts of each entry: the scalar
// kernel of the same name in scalar_kernels.h.
struct KernelTable {
  float (*dot_f32_kernel)(std::span<const float> a, std::span<const float> b);
  void (*dequantize_u8_kernel)(std::span<const uint8_t> codes, float min, float scale,
                               std::span<float> out);
  uint32_t (*popcount_u64_kernel)(uint64_t word);
  uint64_t (*popcount_words_kernel)(std::span<const uint64_t> words);
  float (*adc4_kernel)(std::span<const float> query, std::span<const uint8_t> codes,
                       std::span<const float> centroids);
  // Backend of the five entries above: always kBackendScalar (they have no
  // other form).
  uint8_t backend;

  // The kernels with a vector form, all in the forms of `level`.
  void (*dot_rows_strided_kernel)(const float* query, size_t len, const float* rows,
                                  size_t stride, size_t n, float* out);
  void (*dot_rows_pointers_kernel)(const float* query, size_t len, const float* const* rows,
                                   size_t n, float* out);
  void (*dot_interleaved_kernel)(const float* query, size_t len, const float* groups, size_t dim,
                                 size_t group_count, float* out);
  float (*dot_blocked_kernel)(const float* a, const float* b, size_t n);
  int32_t (*dot_i8_kernel)(const int8_t* a, const int8_t* b, size_t n);
  void (*select_sum_rows_kernel)(const float* when_set, const float* when_clear, size_t n,
                                 const uint8_t* base, size_t stride, const uint8_t* const* ptrs,
                                 size_t count, float* out);
  float (*quantize_i8_kernel)(const float* v, size_t n, int8_t* out);
  SimdLevel level;
};

// Whether this processor and operating system run the forms of `level`
// (detected once; Scalar always).
bool simd_level_supported(SimdLevel level);

// The level the engine installs for a QUIVRA_SIMD value (none when unset):
// Scalar when the value is "scalar" in any ASCII letter case, else Avx2 when
// `avx2_supported`, else Scalar. Other values are ignored.
SimdLevel choose_simd_level(const std::optional<std::string>& setting, bool avx2_supported);

// A table with the forms of `level` (the first five entries and the backend
// byte are the same in every table), for running a chosen form, as tests and
// benchmarks do. Error "processor lacks AVX2" for Avx2 on a processor without
// it.
core::Result<KernelTable> kernel_table_for(SimdLevel level);

// Builds the table the engine installs: the forms of
// choose_simd_level(QUIVRA_SIMD, simd_level_supported(Avx2)).
KernelTable init_kernel_table();

// The installed table; the first call fills it (once, thread-safe).
const KernelTable& kernel_table();

// Dot product over the first min(a.size(), b.size()) elements, one sequential
// f32 sum from index 0 starting at -0.0f, no fused multiply-add. Empty
// overlap gives -0.0f. Through entry dot_f32_kernel.
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[i] = code[i] * scale + min (product rounded first) for
// i < min(codes.size(), out.size()); the other elements of `out` are left
// untouched. Through entry dequantize_u8_kernel.
void dequantize_u8(std::span<const uint8_t> codes, float min, float scale, std::span<float> out);

}  // namespace quivra::simd
