/*
 * Builds and installs the process-wide kernel table. table_of starts every entry at its scalar
 * form and, for Avx2, swaps in the seven AVX2 entries. choose_simd_level picks the level from the
 * QUIVRA_SIMD setting and the cached AVX2 check, and kernel_table keeps the result of
 * init_kernel_table in a function-local static filled on first use. kernel_table_for builds a
 * table for an explicit level once support is confirmed. dot_f32 and dequantize_u8 only forward
 * through the installed table.
 */
#include "simd/kernel_table.h"

#include "core/env.h"
#include "simd/avx2_kernels_internal.h"
#include "simd/scalar_kernels.h"

namespace quivra::simd {
namespace {

bool cpu_has_avx2() {
  // Asked once; __builtin_cpu_supports also checks that the operating system
  // saves the 256-bit registers.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Folds only A-Z in `text`, so `word` must be lower case. For example, "Scalar" matches "scalar".
// "scal" fails once i reaches text.size(), and "scalars" fails the final length check.
bool equals_ignoring_ascii_case(const std::string& text, const char* word) {
  size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return i == text.size();
}

KernelTable table_of(SimdLevel level) {
  KernelTable table{
      &scalar::dot_f32_kernel,
      &scalar::dequantize_u8_kernel,
      &scalar::popcount_u64_kernel,
      &scalar::popcount_words_kernel,
      &scalar::adc4_kernel,
      kBackendScalar,
      &scalar::dot_rows_strided_kernel,
      &scalar::dot_rows_pointers_kernel,
      &scalar::dot_interleaved_kernel,
      &scalar::dot_blocked_kernel,
      &scalar::dot_i8_kernel,
      &scalar::select_sum_rows_kernel,
      &scalar::quantize_i8_kernel,
      SimdLevel::Scalar,
  };
  // Only the seven vector-form entries and `level` change, so the first five entries and the
  // backend byte are scalar in every table.
  if (level == SimdLevel::Avx2) {
    table.dot_rows_strided_kernel = &avx2::dot_rows_strided_kernel;
    table.dot_rows_pointers_kernel = &avx2::dot_rows_pointers_kernel;
    table.dot_interleaved_kernel = &avx2::dot_interleaved_kernel;
    table.dot_blocked_kernel = &avx2::dot_blocked_kernel;
    table.dot_i8_kernel = &avx2::dot_i8_kernel;
    table.select_sum_rows_kernel = &avx2::select_sum_rows_kernel;
    table.quantize_i8_kernel = &avx2::quantize_i8_kernel;
    table.level = SimdLevel::Avx2;
  }
  return table;
}

}  // namespace

bool simd_level_supported(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return true;
    case SimdLevel::Avx2:
      return cpu_has_avx2();
  }
  // Reached only for a value outside the enum's two members, which counts as unsupported.
  return false;
}

SimdLevel choose_simd_level(const std::optional<std::string>& setting, bool avx2_supported) {
  // Any other setting, such as "avx2", falls through to detection, so it can never force AVX2 onto
  // a processor without it.
  if (setting.has_value() && equals_ignoring_ascii_case(*setting, "scalar")) return SimdLevel::Scalar;
  return avx2_supported ? SimdLevel::Avx2 : SimdLevel::Scalar;
}

core::Result<KernelTable> kernel_table_for(SimdLevel level) {
  if (!simd_level_supported(level)) return core::Error("processor lacks AVX2");
  return table_of(level);
}

KernelTable init_kernel_table() {
  return table_of(choose_simd_level(core::env_var("QUIVRA_SIMD"), cpu_has_avx2()));
}

const KernelTable& kernel_table() {
  // A function-local static is initialised exactly once, and concurrent first
  // callers wait for that initialisation to finish.
  static const KernelTable table = init_kernel_table();
  return table;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  return kernel_table().dot_f32_kernel(a, b);
}

void dequantize_u8(std::span<const uint8_t> codes, float min, float scale, std::span<float> out) {
  kernel_table().dequantize_u8_kernel(codes, min, scale, out);
}

}  // namespace quivra::simd
