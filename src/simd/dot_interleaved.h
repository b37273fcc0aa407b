// Dot products of one query against rows stored interleaved: the layout of
// the exact scans' row copies (runtime/scan_rows.h), where a scan of many
// rows reads memory in one sequential stream and needs no transposition.
//
// Layout: rows of `dim` floats in groups of kInterleavedRows (16). Group g
// holds rows 16g .. 16g + 15; coordinate i of its row l is at
// groups[(g * dim + i) * 16 + l]. A group is 16 x dim floats, and the 16
// values of one coordinate are 64 consecutive bytes (one cache line when the
// groups start 64-byte aligned).
// Rows a group does not use hold any values; their results are computed and
// left to the caller to ignore.
//
// Every result is bit for bit dot_f32(query, row): each row's sum runs
// sequentially from coordinate 0, starts at -0.0f, rounds every product
// before adding it and never fuses. The rows go through entry
// dot_interleaved_kernel of the kernel table: with the AVX2 forms one
// 256-bit register carries eight rows' sums, with the scalar forms a plain
// loop runs each row.
//
// Thread-safety: pure functions of their arguments; safe from any thread.
// They allocate nothing.
#pragma once

#include <cstddef>
#include <span>

#include "core/status.h"

namespace quivra::simd {

inline constexpr size_t kInterleavedRows = 16;

// out[16g + l] = dot_f32(query, row l of group g) for every group g below
// out.size() / 16, so each sum covers the first min(query.size(), dim)
// coordinates. Errors: "out length is not a multiple of 16"; "groups shorter
// than out length x dim" when groups.size() < out.size() * dim (`out` is
// then left untouched).
core::Status dot_f32_interleaved(std::span<const float> query, std::span<const float> groups, size_t dim,
                                 std::span<float> out);

}  // namespace quivra::simd
