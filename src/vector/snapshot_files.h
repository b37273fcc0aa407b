// The dense index snapshot files: five formats sharing one container, an
// 8-byte header followed by a zero-copy archive of one record.
//
//   offset 0  4 bytes  magic ("QVM1", "QHM1", "QDA1", "QQM1", "QTQ1")
//   offset 4  1 byte   version, 1
//   offset 5  3 bytes  zero (not checked on reading)
//   offset 8  rest     body: the archive
//
// Archive (positions relative to the body start, little-endian): list fields
// are 8-byte references (i32 offset from the reference's own position to the
// first element, u32 count); element arrays are aligned to their element (u64
// to 8, f32/u32/reference arrays to 4, bytes to 1) with zero padding and come
// in root field order; a list of lists stores its inner arrays (each aligned
// to 4) before its outer array of references; the root record comes last,
// aligned to its own alignment (8 for QTQ1, else 4), and ends the body.
//
//   VectorMatrix       root 20: dim u32 | ids | values
//   NeighbourGraph     root 32: dim u32 | ids | vectors | neighbours (u32) | entry u32
//   QuantSnapshot      root 36: dim u32 | ids | mins | scales | codes
//   TurboQuantSnapshot root 72: mode u8 | bits u8 | 0 u16 | dim u32 | padded_dim u32 |
//                               0 u32 | rotation_seed u64 | residual_seed u64 |
//                               scales | residual_scales | ids | codes | signs
//
// Loading checks the header, then that every array lies in writer order
// before the root without overlap (one fixed error text for any violation),
// and then the invariants the record's users trust (index bounds, lengths
// against dim, TurboQuant bits and padded dim): see the validate_* functions
// of each record's header.
//
// Thread-safety: pure functions over their arguments; the savers write
// through the given FileSystem, which is thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "vector/neighbour_graph.h"
#include "vector/quant_codec.h"
#include "vector/turboquant.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

inline constexpr std::string_view kVectorMatrixMagic = "QVM1";
inline constexpr std::string_view kHnswGraphMagic = "QHM1";
inline constexpr std::string_view kDiskannGraphMagic = "QDA1";
inline constexpr std::string_view kQuantMagic = "QQM1";
inline constexpr std::string_view kTurboQuantMagic = "QTQ1";
inline constexpr uint8_t kIndexBlobVersion = 1;

// Error texts of the container.
inline constexpr std::string_view kBlobTooShort = "index blob too short";
inline constexpr std::string_view kBlobBadMagic = "invalid index blob magic";
inline constexpr std::string_view kBlobValidationFailed = "index blob failed validation";
inline constexpr std::string_view kBlobSerializationFailed = "index blob serialization failed";

// The whole file content for `record` under `magic` (four bytes). Error
// kBlobSerializationFailed when an offset does not fit in an i32 or a count in
// a u32 (or the magic is not four bytes).
core::Result<std::string> write_index_blob(std::string_view magic, const VectorMatrix& record);
core::Result<std::string> write_index_blob(std::string_view magic, const NeighbourGraph& record);
core::Result<std::string> write_index_blob(std::string_view magic, const QuantSnapshot& record);
core::Result<std::string> write_index_blob(std::string_view magic,
                                           const TurboQuantSnapshot& record);

// The record stored in `bytes` (a whole file) under `magic`, with the header
// and archive layout checked but not the record's meaning. Errors:
// "index blob too short" (fewer than 8 bytes), "invalid index blob magic",
// "unsupported index blob version {v} (expected 1)", kBlobValidationFailed.
// Instantiated for VectorMatrix, NeighbourGraph, QuantSnapshot and
// TurboQuantSnapshot; the result owns its data (the bytes may be released).
template <typename T>
core::Result<T> read_index_blob(std::string_view magic, std::string_view bytes);

// Savers: create the parent directory (and missing ancestors) when the path
// has one, then replace the file through its sibling with the last extension
// replaced by "bin.tmp" (write, sync, rename, sync directory). Errors are the
// file system's texts; a failed save leaves an existing file at `path`
// untouched.
core::Status save_vector_matrix_blob(const std::string& path, const VectorMatrix& matrix,
                                     core::FileSystem& fs = core::default_file_system());
core::Status save_hnsw_graph_blob(const std::string& path, const NeighbourGraph& graph,
                                  core::FileSystem& fs = core::default_file_system());
core::Status save_diskann_graph_blob(const std::string& path, const NeighbourGraph& graph,
                                     core::FileSystem& fs = core::default_file_system());
core::Status save_quant_blob(const std::string& path, const QuantSnapshot& snapshot,
                             core::FileSystem& fs = core::default_file_system());
core::Status save_turboquant_blob(const std::string& path, const TurboQuantSnapshot& snapshot,
                                  core::FileSystem& fs = core::default_file_system());

// Decoders of whole file contents: read_index_blob with the format's magic,
// then the record's validate_* check, whose error comes back prefixed
// "invalid <magic> blob: ".
core::Result<VectorMatrix> decode_vector_matrix_blob(std::string_view bytes);
core::Result<NeighbourGraph> decode_hnsw_graph_blob(std::string_view bytes);
core::Result<NeighbourGraph> decode_diskann_graph_blob(std::string_view bytes);
// decode_hnsw_graph_blob (magic "QHM1") or decode_diskann_graph_blob
// ("QDA1") whose row block, ids and lists have room for `spare_nodes` more
// nodes and a quarter of the graph's own, and decode_vector_matrix_blob with
// room for `spare_rows` more rows: a log's records, and a graph's next
// extensions, then append without moving what was read (the room is address
// space until it is written).
core::Result<NeighbourGraph> decode_graph_blob_with_room(std::string_view magic, std::string_view bytes,
                                                         size_t spare_nodes);
core::Result<VectorMatrix> decode_vector_matrix_blob_with_room(std::string_view bytes, size_t spare_rows);
core::Result<QuantSnapshot> decode_quant_blob(std::string_view bytes);
// The rows of a QuantSnapshot file whose ids are in `wanted` (ascending),
// read in place: the header, layout and invariants are checked as
// decode_quant_blob checks them (same errors), but only the wanted rows are
// copied out, in file order; an id stored more than once gives one of its
// rows. Rows are looked up by position (id minus the first id) and by binary
// search, which find every row of a file with ascending ids, and by one pass
// over the ids for whatever those miss.
core::Result<QuantSnapshot> decode_quant_blob_rows(std::string_view bytes, std::span<const uint64_t> wanted);
core::Result<TurboQuantSnapshot> decode_turboquant_blob(std::string_view bytes);

// A VectorMatrix file read in place, for scans that must not copy a whole
// table's vectors: the ids and rows are views of the file's bytes when the
// host is little-endian and the arrays lie aligned in memory (as they do in
// a mapped file), copies otherwise. Checked as decode_vector_matrix_blob
// checks (same errors). A view lives no longer than the bytes it was read
// from; copies and moves keep their views valid.
class VectorMatrixView {
 public:
  VectorMatrixView() = default;

  // The matrix of a whole file content.
  static core::Result<VectorMatrixView> read(std::string_view bytes);

  uint32_t dim() const { return dim_; }
  size_t rows() const { return rows_; }
  std::span<const uint64_t> ids() const { return borrowed_ ? std::span<const uint64_t>(ids_, rows_) : own_.ids; }
  // rows() x dim() floats, row-major.
  std::span<const float> values() const {
    return borrowed_ ? std::span<const float>(values_, rows_ * dim_) : std::span<const float>(own_.values);
  }
  // True when the ids and rows are the file's bytes themselves.
  bool borrowed() const { return borrowed_; }

 private:
  uint32_t dim_ = 0;
  size_t rows_ = 0;
  bool borrowed_ = false;
  const uint64_t* ids_ = nullptr;
  const float* values_ = nullptr;
  VectorMatrix own_;
};

}  // namespace quivra::vector
