/*
 * Writes and reads the index blobs for vector matrices, neighbour graphs and the two quantized
 * snapshots. Each blob is an 8-byte header (magic, version byte, three zero bytes) and then a
 * body: first the elements of every list, then a fixed-size root record at the very end.
 * ArchiveWriter appends the lists and notes their body-relative positions, and the root then holds
 * one reference per list, an int32 offset from the reference itself plus a uint32 count.
 * ArchiveReader finds the root at the body's end and checks each reference, in the order the
 * decoder asks for it, for alignment, for starting at or after the previous list and for ending
 * before the root, so the loads that follow stay inside the body. The public decode functions then
 * run the matching validate_* check; the save functions serialize and write through a temporary
 * path.
 */
#include "vector/snapshot_files.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "vector/checked_math_internal.h"

namespace quivra::vector {
namespace {

// Four bytes of magic, one version byte and three zero bytes; every body position below counts
// from the byte after these.
constexpr size_t kHeaderLen = 8;

// ---- writing -------------------------------------------------------------

// A list already placed in the body: position of its first element and its
// element count.
struct Placed {
  // Byte offset from the body start, not from the start of the blob.
  uint64_t start = 0;
  uint64_t count = 0;
};

// Appends the archive body after the 8-byte header; positions are relative
// to the body start.
class ArchiveWriter {
 public:
  // The header comes out kHeaderLen bytes long only when magic has 4 bytes, which every
  // write_index_blob checks with magic_ok before building a writer; otherwise pos() and every
  // alignment would be shifted.
  explicit ArchiveWriter(std::string_view magic) {
    out_.append(magic);
    out_.push_back(static_cast<char>(kIndexBlobVersion));
    out_.append(3, '\0');
  }

  // Body-relative, so align() pads against the same origin that the reader's alignment checks use.
  uint64_t pos() const { return out_.size() - kHeaderLen; }
  // Padding is zero bytes; the reader skips it, because it only checks that a list starts at or
  // after the end of the previous one.
  void align(size_t a) {
    while (pos() % a != 0) out_.push_back('\0');
  }

  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    // A float goes out as its bit pattern, so -0 and NaN payloads survive; the reader's f32_at
    // bit_casts it back.
    if constexpr (std::is_same_v<T, float>) {
      put(std::bit_cast<uint32_t>(v));
    } else {
      core::put_le(out_, v);
    }
  }

  // Aligns to the element and appends the elements (converted to `Stored`).
  template <typename Stored, typename T>
  Placed array(std::span<const T> items) {
    // Byte elements get no alignment, 4-byte elements get 4 and 8-byte ones get 8, matching the
    // (elem_size, align) pairs the decoders pass to list(), e.g. ids as (8, 8) and codes as (1,
    // 1).
    align(alignof(Stored) < 4 ? 1 : (sizeof(Stored) >= 8 ? 8 : 4));
    // The position is taken before any element is written, so it points at the first element even
    // for an empty list.
    Placed p{pos(), items.size()};
    // A body past the i32 offset range cannot be referenced: stop early
    // instead of building it.
    if (items.size() > (uint64_t{1} << 31) / sizeof(Stored) ||
        pos() + items.size() * sizeof(Stored) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      // The first test caps the count before the multiply, so the second cannot wrap: for uint64
      // elements more than 2^28 items fail at once. The position is still returned but nothing is
      // written, so finish() refuses the blob while later calls carry on harmlessly.
      overflow_ = true;
      return p;
    }
    for (const T& v : items) put(static_cast<Stored>(v));
    return p;
  }

  // Inner arrays of 4-byte elements, then the outer array of references.
  template <typename Stored, typename List>
  Placed nested(const std::vector<List>& lists) {
    using T = typename List::value_type;
    // Every inner list is written before the outer array, which is the order the reader's nested()
    // requires: inner lists must end at or before the outer array starts.
    std::vector<Placed> inner;
    inner.reserve(lists.size());
    for (const List& l : lists) inner.push_back(array<Stored>(std::span<const T>(l)));
    // The outer array holds 8-byte references (int32 offset, uint32 count) and is read with 4-byte
    // alignment.
    align(4);
    Placed outer{pos(), lists.size()};
    for (const Placed& p : inner) ref(p);
    return outer;
  }

  // The rows of a block (row_stride(dim) floats apart) as one list of `dim`
  // floats per node, then the outer array of references; a block too short
  // for n rows gives the nodes past its end shorter or empty lists.
  Placed nested_rows(std::span<const float> block, size_t n, size_t dim) {
    std::vector<Placed> inner;
    inner.reserve(n);
    // Node i's row starts i * stride floats into the block. Only dim floats are written per node,
    // so padding past dim never reaches the file.
    const size_t stride = row_stride(dim);
    for (size_t i = 0; i < n; ++i) {
      // From is clamped to the block's end. For example, a block holding two strides with n = 3
      // gives node 2 an empty list, and a block cut mid-row gives a short one.
      const size_t from = std::min(block.size(), i * stride);
      inner.push_back(array<float>(block.subspan(from, std::min(dim, block.size() - from))));
    }
    align(4);
    Placed outer{pos(), n};
    for (const Placed& p : inner) ref(p);
    return outer;
  }

  // A list reference at the current position.
  void ref(const Placed& p) {
    // The offset is taken from the reference's own position, so it is negative when the list comes
    // first; the reader's deref adds it back to the position it read it from.
    const int64_t offset = static_cast<int64_t>(p.start) - static_cast<int64_t>(pos());
    if (offset < std::numeric_limits<int32_t>::min() ||
        offset > std::numeric_limits<int32_t>::max() ||
        p.count > std::numeric_limits<uint32_t>::max()) {
      overflow_ = true;
    }
    // Written even when out of range, which keeps the root layout intact; finish() then refuses
    // the whole blob.
    put(static_cast<int32_t>(offset));
    put(static_cast<uint32_t>(p.count));
  }

  // Rvalue-qualified, since it moves the buffer out. Keeping the whole body at or below int32 max
  // is what lets every reference offset fit.
  core::Result<std::string> finish() && {
    if (overflow_ || pos() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return core::Status::invalid_argument(std::string(kBlobSerializationFailed));
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  bool overflow_ = false;
};

// Only the length is checked; the content is compared on read by check_header.
bool magic_ok(std::string_view magic) { return magic.size() == 4; }

// ---- reading -------------------------------------------------------------

// A validated list: position of its first element and its count.
struct Span {
  // Signed so that a negative offset stays negative, where place() then rejects it against a
  // cursor that starts at 0.
  int64_t start = 0;
  uint32_t count = 0;
};

// Reads and validates the body: arrays in field order, before the root, no
// overlap. Any violation sets failed().
class ArchiveReader {
 public:
  // The root is taken to be exactly the last root_size bytes, and its start must sit on root_align
  // relative to the body. For example, a 60-byte body with a 20-byte root puts the root at 40, and
  // 40 % 4 == 0 passes.
  ArchiveReader(std::string_view body, size_t root_size, size_t root_align) : body_(body) {
    if (body.size() < root_size || (body.size() - root_size) % root_align != 0) {
      failed_ = true;
      return;
    }
    root_ = static_cast<int64_t>(body.size() - root_size);
  }

  bool failed() const { return failed_; }

  // No bounds check at all: it may only be given positions that lie inside a root field or inside
  // a list that list() or nested() has accepted.
  template <typename T>
  T at(int64_t p) const {
    return core::load_le<T>(body_.data() + p);
  }
  template <typename T>
  T root_field(size_t off) const {
    return at<T>(root_ + static_cast<int64_t>(off));
  }
  float f32_at(int64_t p) const { return std::bit_cast<float>(at<uint32_t>(p)); }

  // The list whose reference is at root offset `off`.
  Span list(size_t off, int64_t elem_size, int64_t align) {
    // Once failed, every later call returns an empty Span without reading anything, so decoders
    // may ask for all lists and check failed() once.
    if (failed_) return {};
    Span s = deref(root_ + static_cast<int64_t>(off));
    // Top-level lists must end at or before the root, so no list can overlap the references that
    // describe it.
    if (!place(s, elem_size, align, root_)) failed_ = true;
    return s;
  }

  // A list of lists of 4-byte elements whose outer reference is at root
  // offset `off`; the inner spans go to `inner`.
  void nested(size_t off, std::vector<Span>& inner) {
    inner.clear();
    if (failed_) return;
    Span outer = deref(root_ + static_cast<int64_t>(off));
    // The outer array is checked first against the cursor as it stands, to bound the loop below
    // before any inner reference is read.
    const int64_t before = cursor_;
    if (!place(outer, 8, 4, root_)) {
      failed_ = true;
      return;
    }
    const int64_t after = cursor_;
    // The cursor is wound back so that the inner lists are checked against what preceded the outer
    // array, and each must end at or before outer.start.
    cursor_ = before;
    inner.reserve(outer.count);  // bounded: the outer array lies inside the body
    for (uint32_t k = 0; k < outer.count; ++k) {
      // The inner references sit in the accepted outer array, 8 bytes apart.
      Span s = deref(outer.start + 8 * static_cast<int64_t>(k));
      if (!place(s, 4, 4, outer.start)) {
        failed_ = true;
        return;
      }
      inner.push_back(s);
    }
    // After the inner lists, the cursor moves past the outer array, so the next list in the root
    // must come after it.
    cursor_ = after;
  }

 private:
  // The offset is relative to ref_pos, and the count is the 4 bytes after it.
  Span deref(int64_t ref_pos) const {
    return Span{ref_pos + at<int32_t>(ref_pos), at<uint32_t>(ref_pos + 4)};
  }

  // Checks alignment, order against the running cursor and the end bound,
  // then moves the cursor past the elements.
  bool place(const Span& s, int64_t elem_size, int64_t align, int64_t end_bound) {
    // A start before the cursor is refused, which covers overlaps, lists out of order and negative
    // positions. For example, with the cursor at 16, a list at 12 fails, and so does one at 20
    // with align 8.
    if (s.start < cursor_ || s.start % align != 0) return false;
    // count is at most 2^32 - 1 and elem_size at most 8, so the product cannot overflow int64.
    const int64_t end = s.start + static_cast<int64_t>(s.count) * elem_size;
    if (end > end_bound) return false;
    cursor_ = end;
    return true;
  }

  // A view only; the bytes must outlive the reader.
  std::string_view body_;
  int64_t root_ = 0;
  // The end of the last accepted list; the next list may not start before it.
  int64_t cursor_ = 0;
  bool failed_ = false;
};

// The array at `s` as a vector (`Out`: a vector of T with any allocator).
template <typename T, typename Out = std::vector<T>>
Out read_array(const ArchiveReader& r, const Span& s) {
  // Out is built with count elements and then filled by index, so it must be sized-constructible
  // and indexable.
  Out out(s.count);
  for (uint32_t i = 0; i < s.count; ++i) {
    const int64_t p = s.start + static_cast<int64_t>(i) * static_cast<int64_t>(sizeof(T));
    if constexpr (std::is_same_v<T, float>) {
      out[i] = r.f32_at(p);
    } else {
      out[i] = r.at<T>(p);
    }
  }
  return out;
}

// The three reserved header bytes are not checked. A version mismatch reports both the version
// found and the one expected.
core::Status check_header(std::string_view magic, std::string_view bytes) {
  if (bytes.size() < kHeaderLen) return core::Status::corruption(std::string(kBlobTooShort));
  if (bytes.substr(0, 4) != magic) return core::Status::corruption(std::string(kBlobBadMagic));
  const uint8_t version = static_cast<uint8_t>(bytes[4]);
  if (version != kIndexBlobVersion) {
    return core::Status::corruption("unsupported index blob version " + std::to_string(version) +
                                    " (expected " + std::to_string(kIndexBlobVersion) + ")");
  }
  return core::OkStatus();
}

// A single corruption status for every layout failure; which reference broke is not reported.
core::Status validation_failed() { return core::Status::corruption(std::string(kBlobValidationFailed)); }

// Root of 20 bytes: dim at 0, the ids reference at 4 and the values reference at 12. The values
// are copied by hand into a vector reserved beforehand; read_array would return a new vector
// without the spare capacity. Counts are not checked against dim here; callers validate
// afterwards.
core::Result<VectorMatrix> decode_matrix_body(std::string_view body, size_t spare_rows) {
  ArchiveReader r(body, 20, 4);
  Span ids = r.list(4, 8, 8);
  Span values = r.list(12, 4, 4);
  if (r.failed()) return validation_failed();
  VectorMatrix m;
  m.dim = r.root_field<uint32_t>(0);
  m.ids = read_array<uint64_t>(r, ids);
  m.ids.reserve(m.ids.size() + spare_rows);
  // Room for spare_rows more rows of dim floats, with no reallocation while they are appended.
  m.values.reserve(size_t{values.count} + spare_rows * m.dim);
  m.values.resize(values.count);
  for (uint32_t i = 0; i < values.count; ++i) {
    m.values[i] = r.f32_at(values.start + static_cast<int64_t>(i) * static_cast<int64_t>(sizeof(float)));
  }
  return m;
}

// Overloads are chosen by the null pointer's type, which read_index_blob sets from T.
core::Result<VectorMatrix> decode_body(std::string_view body, VectorMatrix*, std::string_view) {
  return decode_matrix_body(body, 0);
}

// The node vectors of a graph file are one list per node; in memory they
// form one block, which can only hold a list of exactly dim floats per node.
// A file whose lists break that fails here with the message its validation
// gives (checked in the same order), so reading alone already refuses it.
// `grows`: the graph is read to be extended; its ids, rows and lists get
// room for `spare_nodes` more nodes and a quarter of its own.
core::Result<NeighbourGraph> decode_graph_body(std::string_view body, std::string_view magic, size_t spare_nodes,
                                               bool grows) {
  // Root of 32 bytes: dim at 0, references to ids at 4, to vectors at 12 and to neighbours at 20,
  // and the entry node at 28.
  ArchiveReader r(body, 32, 4);
  Span ids = r.list(4, 8, 8);
  std::vector<Span> vectors;
  std::vector<Span> neighbours;
  // Vectors are read before neighbours because the reader checks placement in order, and the
  // writer puts them in that order.
  r.nested(12, vectors);
  r.nested(20, neighbours);
  if (r.failed()) return validation_failed();
  NeighbourGraph g;
  g.dim = r.root_field<uint32_t>(0);
  g.ids = read_array<uint64_t>(r, ids);
  // Computed from the file's own ids and stored on the graph, not checked against anything.
  g.ids_ascending = ids_strictly_ascending(g.ids);
  // For example, spare_nodes = 10 with 100 ids gives room for 35 more nodes.
  const size_t room = grows ? spare_nodes + g.ids.size() / 4 : 0;
  g.ids.reserve(g.ids.size() + room);
  // With dim or the node count at 0 the shape checks are skipped, and the lists are copied as they
  // are.
  if (g.dim > 0 && !g.ids.empty()) {
    const auto shape_error = [&](std::string_view what) {
      return core::Status::corruption("invalid " + std::string(magic) + " blob: " + std::string(what));
    };
    if (vectors.size() != g.ids.size() || neighbours.size() != g.ids.size()) {
      return shape_error("graph ids, vectors and neighbours differ in length");
    }
    for (const Span& s : vectors) {
      if (s.count != g.dim) return shape_error("graph vector length differs from dim");
    }
  }
  // Every list holds dim floats here, unless dim or the node count is 0
  // (which validation refuses); then the lists are kept one after another.
  const size_t pad = g.dim > 0 && !g.ids.empty() ? row_stride(g.dim) - g.dim : 0;
  // Each list is counted with its padding, so with n valid lists this comes to n *
  // row_stride(dim).
  size_t floats = 0;
  for (const Span& s : vectors) floats += s.count + pad;
  RowBlock rows;
  rows.reserve(floats + (g.dim > 0 ? room * row_stride(g.dim) : 0));
  for (const Span& s : vectors) {
    for (uint32_t i = 0; i < s.count; ++i) {
      rows.push_back(r.f32_at(s.start + static_cast<int64_t>(i) * static_cast<int64_t>(sizeof(float))));
    }
    // Zero padding after each list keeps node i's row at i * row_stride(dim) in the block.
    rows.resize(rows.size() + pad, 0.0f);
  }
  g.rows = std::move(rows);
  g.neighbours.reserve(neighbours.size() + room);
  // Each neighbour list is a separate array of uint32 node indices.
  for (const Span& s : neighbours) g.neighbours.push_back(read_array<uint32_t, NeighbourList>(r, s));
  // The entry is read as uint32 whatever its width in memory.
  g.entry = r.root_field<uint32_t>(28);
  return g;
}

core::Result<NeighbourGraph> decode_body(std::string_view body, NeighbourGraph*, std::string_view magic) {
  return decode_graph_body(body, magic, 0, false);
}

// Root of 36 bytes: dim at 0, then the references to ids, mins, scales and codes at 4, 12, 20 and
// 28.
core::Result<QuantSnapshot> decode_body(std::string_view body, QuantSnapshot*, std::string_view) {
  ArchiveReader r(body, 36, 4);
  Span ids = r.list(4, 8, 8);
  Span mins = r.list(12, 4, 4);
  Span scales = r.list(20, 4, 4);
  Span codes = r.list(28, 1, 1);
  if (r.failed()) return validation_failed();
  QuantSnapshot q;
  q.dim = r.root_field<uint32_t>(0);
  q.ids = read_array<uint64_t>(r, ids);
  q.mins = read_array<float>(r, mins);
  q.scales = read_array<float>(r, scales);
  q.codes = read_array<uint8_t>(r, codes);
  return q;
}

// Root of 72 bytes, aligned to 8 for its two uint64 seeds: mode at 0, bits at 1, dim at 4,
// padded_dim at 8, the seeds at 16 and 24, then five references from 32. The lists are asked for
// in the order the writer placed them.
core::Result<TurboQuantSnapshot> decode_body(std::string_view body, TurboQuantSnapshot*, std::string_view) {
  ArchiveReader r(body, 72, 8);
  Span scales = r.list(32, 4, 4);
  Span residual_scales = r.list(40, 4, 4);
  Span ids = r.list(48, 8, 8);
  Span codes = r.list(56, 1, 1);
  Span signs = r.list(64, 1, 1);
  if (r.failed()) return validation_failed();
  const uint8_t mode = r.root_field<uint8_t>(0);
  // Only 0 and 1 are accepted before the cast to TurboQuantMode.
  if (mode > 1) return validation_failed();
  TurboQuantSnapshot t;
  t.mode = static_cast<TurboQuantMode>(mode);
  t.bits = r.root_field<uint8_t>(1);
  t.dim = r.root_field<uint32_t>(4);
  t.padded_dim = r.root_field<uint32_t>(8);
  t.rotation_seed = r.root_field<uint64_t>(16);
  t.residual_seed = r.root_field<uint64_t>(24);
  t.scales = read_array<float>(r, scales);
  t.residual_scales = read_array<float>(r, residual_scales);
  t.ids = read_array<uint64_t>(r, ids);
  t.codes = read_array<uint8_t>(r, codes);
  t.signs = read_array<uint8_t>(r, signs);
  return t;
}

// Layout errors come back as they are; a validate failure gets the magic prefixed so the caller
// can tell which blob kind failed.
template <typename T>
core::Result<T> decode_checked(std::string_view magic, std::string_view bytes,
                               core::Status (*validate)(const T&)) {
  ASSIGN_OR_RETURN(T record, read_index_blob<T>(magic, bytes));
  core::Status st = validate(record);
  if (st.is_error()) {
    return std::move(st).with_prefix("invalid " + std::string(magic) + " blob: ");
  }
  return record;
}

// A failed serialization is returned before any filesystem call, and a parent directory is created
// only when the path contains a '/'.
core::Status save_blob(core::FileSystem& fs, const std::string& path,
                       core::Result<std::string> bytes) {
  RETURN_IF_ERROR(bytes);
  if (path.find('/') != std::string::npos) {
    RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  }
  // The bytes are handed to replace_file with a sibling path carrying the "bin.tmp" extension.
  return core::replace_file(fs, path, *bytes, core::with_extension(path, "bin.tmp"));
}

}  // namespace

// Lists first, then the root; the order of the array calls must match the order decode_matrix_body
// asks list() for them, or reading fails the cursor check.
core::Result<std::string> write_index_blob(std::string_view magic, const VectorMatrix& m) {
  if (!magic_ok(magic)) return core::Status::invalid_argument(std::string(kBlobSerializationFailed));
  ArchiveWriter w(magic);
  Placed ids = w.array<uint64_t>(std::span<const uint64_t>(m.ids));
  Placed values = w.array<float>(std::span<const float>(m.values));
  // The root is aligned to 4, the root_align the reader requires of its start.
  w.align(4);
  w.put(m.dim);
  w.ref(ids);
  w.ref(values);
  return std::move(w).finish();
}

core::Result<std::string> write_index_blob(std::string_view magic, const NeighbourGraph& g) {
  if (!magic_ok(magic)) return core::Status::invalid_argument(std::string(kBlobSerializationFailed));
  ArchiveWriter w(magic);
  Placed ids = w.array<uint64_t>(std::span<const uint64_t>(g.ids));
  // A graph in the shared form writes its rows as the plain form holds them.
  std::span<const float> block(g.rows.data(), g.rows.size());
  RowBlock gathered;
  // A graph in the shared form is gathered into a contiguous block laid out at the same stride, so
  // nested_rows sees one layout for both forms.
  if (g.shares_rows()) {
    const size_t stride = row_stride(g.dim);
    gathered.reserve(g.size() * stride);
    // Copies stride floats per node, padding included. Nodes at or past row_numbers.size() get
    // nothing, so nested_rows gives them empty lists.
    for (size_t i = 0; i < std::min(g.size(), g.row_numbers.size()); ++i) gathered.insert(gathered.end(), g.row_data(i), g.row_data(i) + stride);
    block = gathered;
  }
  Placed vectors = w.nested_rows(block, g.size(), g.dim);
  // Node indices are stored as their low 32 bits.
  Placed neighbours = w.nested<uint32_t>(g.neighbours);
  w.align(4);
  w.put(g.dim);
  w.ref(ids);
  w.ref(vectors);
  w.ref(neighbours);
  // The entry is narrowed to its low 32 bits, matching the uint32 read at root offset 28.
  w.put(static_cast<uint32_t>(g.entry));
  return std::move(w).finish();
}

core::Result<std::string> write_index_blob(std::string_view magic, const QuantSnapshot& q) {
  if (!magic_ok(magic)) return core::Status::invalid_argument(std::string(kBlobSerializationFailed));
  ArchiveWriter w(magic);
  Placed ids = w.array<uint64_t>(std::span<const uint64_t>(q.ids));
  Placed mins = w.array<float>(std::span<const float>(q.mins));
  Placed scales = w.array<float>(std::span<const float>(q.scales));
  Placed codes = w.array<uint8_t>(std::span<const uint8_t>(q.codes));
  w.align(4);
  w.put(q.dim);
  w.ref(ids);
  w.ref(mins);
  w.ref(scales);
  w.ref(codes);
  return std::move(w).finish();
}

core::Result<std::string> write_index_blob(std::string_view magic, const TurboQuantSnapshot& t) {
  if (!magic_ok(magic)) return core::Status::invalid_argument(std::string(kBlobSerializationFailed));
  ArchiveWriter w(magic);
  Placed scales = w.array<float>(std::span<const float>(t.scales));
  Placed residual_scales = w.array<float>(std::span<const float>(t.residual_scales));
  Placed ids = w.array<uint64_t>(std::span<const uint64_t>(t.ids));
  Placed codes = w.array<uint8_t>(std::span<const uint8_t>(t.codes));
  Placed signs = w.array<uint8_t>(std::span<const uint8_t>(t.signs));
  // Aligned to 8 so that the seeds at root offsets 16 and 24 land on 8-byte boundaries; the reader
  // checks this with root_align 8.
  w.align(8);
  w.put(static_cast<uint8_t>(t.mode));
  w.put(t.bits);
  // Padding so that dim starts at offset 4.
  w.put(uint16_t{0});
  w.put(t.dim);
  w.put(t.padded_dim);
  // Padding so that rotation_seed starts at offset 16.
  w.put(uint32_t{0});
  w.put(t.rotation_seed);
  w.put(t.residual_seed);
  w.ref(scales);
  w.ref(residual_scales);
  w.ref(ids);
  w.ref(codes);
  w.ref(signs);
  return std::move(w).finish();
}

// Checks the header, then strips it so that every position the reader sees is body-relative.
template <typename T>
core::Result<T> read_index_blob(std::string_view magic, std::string_view bytes) {
  RETURN_IF_ERROR(check_header(magic, bytes));
  return decode_body(bytes.substr(kHeaderLen), static_cast<T*>(nullptr), magic);
}

// Explicit instantiations, since the template is defined only in this file; other files get these
// four types.
template core::Result<VectorMatrix> read_index_blob<VectorMatrix>(std::string_view,
                                                                  std::string_view);
template core::Result<NeighbourGraph> read_index_blob<NeighbourGraph>(std::string_view,
                                                                      std::string_view);
template core::Result<QuantSnapshot> read_index_blob<QuantSnapshot>(std::string_view,
                                                                    std::string_view);
template core::Result<TurboQuantSnapshot> read_index_blob<TurboQuantSnapshot>(std::string_view,
                                                                              std::string_view);

// Each save pairs one magic with its writer; a serialization error passes through save_blob
// unchanged.
core::Status save_vector_matrix_blob(const std::string& path, const VectorMatrix& matrix,
                                     core::FileSystem& fs) {
  return save_blob(fs, path, write_index_blob(kVectorMatrixMagic, matrix));
}
core::Status save_hnsw_graph_blob(const std::string& path, const NeighbourGraph& graph,
                                  core::FileSystem& fs) {
  return save_blob(fs, path, write_index_blob(kHnswGraphMagic, graph));
}
core::Status save_diskann_graph_blob(const std::string& path, const NeighbourGraph& graph,
                                     core::FileSystem& fs) {
  return save_blob(fs, path, write_index_blob(kDiskannGraphMagic, graph));
}
core::Status save_quant_blob(const std::string& path, const QuantSnapshot& snapshot,
                             core::FileSystem& fs) {
  return save_blob(fs, path, write_index_blob(kQuantMagic, snapshot));
}
core::Status save_turboquant_blob(const std::string& path, const TurboQuantSnapshot& snapshot,
                                  core::FileSystem& fs) {
  return save_blob(fs, path, write_index_blob(kTurboQuantMagic, snapshot));
}

// The layout is decoded first, then validate_vector_matrix; only validation errors get the
// blob-kind prefix.
core::Result<VectorMatrix> decode_vector_matrix_blob(std::string_view bytes) {
  return decode_checked<VectorMatrix>(kVectorMatrixMagic, bytes, &validate_vector_matrix);
}
core::Result<NeighbourGraph> decode_hnsw_graph_blob(std::string_view bytes) {
  return decode_checked<NeighbourGraph>(kHnswGraphMagic, bytes, &validate_neighbour_graph);
}
core::Result<NeighbourGraph> decode_diskann_graph_blob(std::string_view bytes) {
  return decode_checked<NeighbourGraph>(kDiskannGraphMagic, bytes, &validate_neighbour_graph);
}

// Same path as decode_checked, but decoded with spare capacity for spare_nodes more nodes (and a
// quarter of the node count) so the graph can grow without reallocating.
core::Result<NeighbourGraph> decode_graph_blob_with_room(std::string_view magic, std::string_view bytes,
                                                         size_t spare_nodes) {
  RETURN_IF_ERROR(check_header(magic, bytes));
  ASSIGN_OR_RETURN(NeighbourGraph graph, decode_graph_body(bytes.substr(kHeaderLen), magic, spare_nodes, true));
  core::Status st = validate_neighbour_graph(graph);
  if (st.is_error()) return std::move(st).with_prefix("invalid " + std::string(magic) + " blob: ");
  return graph;
}

// Like decode_vector_matrix_blob, but with capacity kept for spare_rows more rows.
core::Result<VectorMatrix> decode_vector_matrix_blob_with_room(std::string_view bytes, size_t spare_rows) {
  RETURN_IF_ERROR(check_header(kVectorMatrixMagic, bytes));
  ASSIGN_OR_RETURN(VectorMatrix matrix, decode_matrix_body(bytes.substr(kHeaderLen), spare_rows));
  core::Status st = validate_vector_matrix(matrix);
  if (st.is_error()) return std::move(st).with_prefix("invalid " + std::string(kVectorMatrixMagic) + " blob: ");
  return matrix;
}
core::Result<QuantSnapshot> decode_quant_blob(std::string_view bytes) {
  return decode_checked<QuantSnapshot>(kQuantMagic, bytes, &validate_quant_snapshot);
}
// Decodes only the rows whose ids are in wanted, reading those rows straight from the blob. The
// output is in row order, each row appears at most once, and ids that are not found are dropped.
core::Result<QuantSnapshot> decode_quant_blob_rows(std::string_view bytes, std::span<const uint64_t> wanted) {
  RETURN_IF_ERROR(check_header(kQuantMagic, bytes));
  ArchiveReader r(bytes.substr(kHeaderLen), 36, 4);
  const Span ids = r.list(4, 8, 8);
  const Span mins = r.list(12, 4, 4);
  const Span scales = r.list(20, 4, 4);
  const Span codes = r.list(28, 1, 1);
  if (r.failed()) return validation_failed();
  const uint32_t dim = r.root_field<uint32_t>(0);
  // The counts are checked before any row is read, because the loops below index mins, scales and
  // codes by row.
  core::Status shape = validate_quant_shape(dim, ids.count, mins.count, scales.count, codes.count);
  if (shape.is_error()) return std::move(shape).with_prefix("invalid " + std::string(kQuantMagic) + " blob: ");

  const uint32_t rows = ids.count;
  auto id_at = [&](uint32_t row) { return r.at<uint64_t>(ids.start + 8 * static_cast<int64_t>(row)); };
  std::vector<uint32_t> picked;
  std::vector<uint64_t> unresolved;
  // For ids stored densely from first, the fast path finds id's row directly. For example, first =
  // 100 and rows = 50 send id 120 to row 20, which is accepted only if its stored id really is
  // 120.
  const uint64_t first = rows > 0 ? id_at(0) : 0;
  for (uint64_t id : wanted) {
    if (rows == 0) break;
    if (id >= first && id - first < rows && id_at(static_cast<uint32_t>(id - first)) == id) {
      picked.push_back(static_cast<uint32_t>(id - first));
      continue;
    }
    // A lower-bound binary search over the stored ids; it can only find the id when the ids are
    // ascending.
    uint32_t lo = 0;
    uint32_t hi = rows;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (id_at(mid) < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < rows && id_at(lo) == id) {
      picked.push_back(lo);
    } else {
      unresolved.push_back(id);
    }
  }
  // A linear scan catches ids that the two searches missed, such as those in unsorted files. Each
  // match is erased from unresolved so the scan can stop early.
  if (!unresolved.empty()) {
    for (uint32_t row = 0; row < rows && !unresolved.empty(); ++row) {
      // lower_bound needs unresolved to be ascending; it keeps the order of wanted, so this holds
      // when wanted is ascending.
      const auto it = std::lower_bound(unresolved.begin(), unresolved.end(), id_at(row));
      if (it != unresolved.end() && *it == id_at(row)) {
        picked.push_back(row);
        unresolved.erase(it);
      }
    }
  }
  // Sorting restores row order, and unique drops the rows picked twice by duplicate wanted ids.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());

  QuantSnapshot q;
  q.dim = dim;
  q.ids.reserve(picked.size());
  q.mins.reserve(picked.size());
  q.scales.reserve(picked.size());
  q.codes.reserve(picked.size() * dim);
  for (uint32_t row : picked) {
    q.ids.push_back(id_at(row));
    q.mins.push_back(r.f32_at(mins.start + 4 * static_cast<int64_t>(row)));
    q.scales.push_back(r.f32_at(scales.start + 4 * static_cast<int64_t>(row)));
    // Each row's codes are dim consecutive bytes starting at row * dim, computed in int64.
    const int64_t at = codes.start + static_cast<int64_t>(row) * dim;
    for (uint32_t j = 0; j < dim; ++j) q.codes.push_back(r.at<uint8_t>(at + j));
  }
  return q;
}

// Validates the layout and the rows times dim product, but does not run validate_vector_matrix.
core::Result<VectorMatrixView> VectorMatrixView::read(std::string_view bytes) {
  RETURN_IF_ERROR(check_header(kVectorMatrixMagic, bytes));
  const std::string_view body = bytes.substr(kHeaderLen);
  ArchiveReader r(body, 20, 4);
  const Span ids = r.list(4, 8, 8);
  const Span values = r.list(12, 4, 4);
  if (r.failed()) return validation_failed();
  VectorMatrixView view;
  view.dim_ = r.root_field<uint32_t>(0);
  view.rows_ = ids.count;
  // A values count that differs from ids.count * dim is refused before any pointer into the body
  // is formed.
  if (!detail::product_equals(ids.count, view.dim_, values.count)) {
    return core::Status::corruption("invalid " + std::string(kVectorMatrixMagic) +
                                    " blob: vector matrix values length does not match rows x dim");
  }
  const char* id_bytes = body.data() + ids.start;
  const char* value_bytes = body.data() + values.start;
  // Borrowing needs little-endian storage and element addresses that are aligned in memory. The
  // body offsets are aligned, but the real addresses also depend on where bytes sits; a borrowed
  // view points into bytes, which must outlive it.
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(id_bytes) % alignof(uint64_t) == 0 &&
        reinterpret_cast<uintptr_t>(value_bytes) % alignof(float) == 0) {
      view.borrowed_ = true;
      view.ids_ = reinterpret_cast<const uint64_t*>(id_bytes);
      view.values_ = reinterpret_cast<const float*>(value_bytes);
      return view;
    }
  }
  // Otherwise the ids and values are copied into own_, and the view works without bytes.
  view.own_.dim = view.dim_;
  view.own_.ids = read_array<uint64_t>(r, ids);
  view.own_.values = read_array<float>(r, values);
  return view;
}

// Layout errors come through as they are; a validate_turboquant_snapshot failure gets the
// blob-kind prefix.
core::Result<TurboQuantSnapshot> decode_turboquant_blob(std::string_view bytes) {
  return decode_checked<TurboQuantSnapshot>(kTurboQuantMagic, bytes,
                                            &validate_turboquant_snapshot);
}

}  // namespace quivra::vector
