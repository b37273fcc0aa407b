// The AVX2 forms of the kernels that have a vector form. Each is defined in a
// *_avx2.cpp file, the only files compiled with -mavx2, and is reached only
// through the kernel table (kernel_table.h), which installs these forms after
// run-time detection. Contracts, arithmetic and results: the scalar kernel of
// the same name in scalar_kernels.h, bit for bit.
//
// This header declares functions only and includes nothing but <cstddef> and
// <cstdint>, so the AVX2 files can include it without pulling in inline
// functions that would be emitted there with AVX2 code and shared, through
// the linker, with callers on processors without AVX2.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quivra::simd::avx2 {

// dot_rows_avx2.cpp: eight rows per 256-bit register.
void dot_rows_strided_kernel(const float* query, size_t len, const float* rows, size_t stride,
                             size_t n, float* out);
void dot_rows_pointers_kernel(const float* query, size_t len, const float* const* rows, size_t n,
                              float* out);

// dot_interleaved_avx2.cpp: a group's 16 rows in two registers.
void dot_interleaved_kernel(const float* query, size_t len, const float* groups, size_t dim,
                            size_t group_count, float* out);

// dot_blocked_avx2.cpp: the 32 partial sums in four registers.
float dot_blocked_kernel(const float* a, const float* b, size_t n);

// dot_i8_avx2.cpp: bytes widened to 16 bits, multiplied in pairs.
int32_t dot_i8_kernel(const int8_t* a, const int8_t* b, size_t n);

// quantize_i8_avx2.cpp: four elements per f64 register.
float quantize_i8_kernel(const float* v, size_t n, int8_t* out);

// tq_adc_rows_avx2.cpp: eight rows per register, one blend per coordinate.
void select_sum_rows_kernel(const float* when_set, const float* when_clear, size_t n,
                            const uint8_t* base, size_t stride, const uint8_t* const* ptrs,
                            size_t count, float* out);

}  // namespace quivra::simd::avx2
