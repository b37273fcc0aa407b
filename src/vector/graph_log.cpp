/*
 * Writes and replays the append-only logs that extend graph and matrix snapshot files. The record
 * builders encode a payload and pass it to frame, which adds kind, a zero word, the length and a
 * hash check from log_record_check; log_header binds a log to its base through log_base_of. replay
 * checks the header, then walks frames, verifying each length and check before an apply callback
 * parses the payload with PayloadReader. The graph and matrix are changed only after a payload has
 * parsed to its end. log_added_rows sums row counts from the frames without verifying them, to
 * size storage before a replay.
 */
#include "vector/graph_log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/byte_codec.h"

namespace quivra::vector {
namespace {

// Record kinds; any other kind makes both apply callbacks answer false, which stops a replay.
constexpr uint32_t kExtension = 1;
constexpr uint32_t kRemoval = 2;
// Kind, zero, payload length; then the check after the payload.
constexpr size_t kFrameHead = 16;
constexpr size_t kFrameTail = 8;
constexpr size_t kMarkSpan = 4096;

// Multiplier shared by the lane hash, the final length fold and the list hash.
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Three xor-shifts and two multiplies; every hash in this file finishes through it.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// A 64-bit hash of `bytes` seeded by `seed`: four lanes over 32-byte blocks,
// then the tail, then a final mix; the same value on every host.
uint64_t hash_bytes(std::string_view bytes, uint64_t seed) {
  uint64_t lane[4] = {seed ^ kMul, seed + 0x632BE59BD9B4E019ull, seed ^ 0x8CB92BA72F3D8DD7ull, ~seed};
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // Each 32-byte block feeds one 8-byte word to each lane. For 45 bytes: one block (bytes 0-31),
  // one word at 275 (bytes 32-39), and 5 tail bytes packed little-endian at 277.
  for (; i + 32 <= n; i += 32) {
    for (size_t l = 0; l < 4; ++l) {
      lane[l] = (lane[l] ^ core::load_le64(p + i + 8 * l)) * kMul;
      lane[l] ^= lane[l] >> 29;
    }
  }
  uint64_t h = mix(lane[0]) ^ (mix(lane[1]) * 3) ^ (mix(lane[2]) * 5) ^ (mix(lane[3]) * 7);
  for (; i + 8 <= n; i += 8) h = mix(h ^ core::load_le64(p + i));
  uint64_t tail = 0;
  for (size_t s = 0; i < n; ++i, s += 8) tail |= uint64_t{static_cast<uint8_t>(p[i])} << s;
  // The length is folded in because zero tail bytes add nothing to `tail`, so "a" and "a\0" would
  // otherwise hash alike.
  return mix(h ^ tail ^ (uint64_t{n} * kMul));
}

// On a little-endian host the in-memory bytes already match the file layout and are appended in
// one copy; elsewhere each value is encoded one by one. put_u64s and put_list follow the same
// pattern.
void put_f32s(std::string& out, const float* values, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(values), n * sizeof(float));
  } else {
    for (size_t i = 0; i < n; ++i) core::put_f32(out, values[i]);
  }
}

void put_u64s(std::string& out, std::span<const uint64_t> values) {
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint64_t));
  } else {
    for (uint64_t v : values) core::put_u64(out, v);
  }
}

void put_list(std::string& out, const NeighbourList& list) {
  core::put_u32(out, static_cast<uint32_t>(list.size()));
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(uint32_t));
  } else {
    for (uint32_t m : list) core::put_u32(out, m);
  }
}

// The check covers kind and payload; a reader finds it directly after `length` payload bytes, so a
// wrong length also fails the check.
std::string frame(uint32_t kind, const std::string& payload) {
  std::string out;
  out.reserve(kFrameHead + payload.size() + kFrameTail);
  core::put_u32(out, kind);
  core::put_u32(out, 0);
  core::put_u64(out, payload.size());
  out += payload;
  core::put_u64(out, log_record_check(kind, payload));
  return out;
}

// Bounds-checked reads over one payload; a read past the end marks it bad.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }

  // After the first failed read, ok_ stays false and these return 0.
  uint32_t u32() { return take(4) ? core::load_le32(bytes_.data() + at_ - 4) : 0; }
  uint64_t u64() { return take(8) ? core::load_le64(bytes_.data() + at_ - 8) : 0; }
  // `n` items of `width` bytes at the cursor, or none when they do not fit.
  const char* span(uint64_t n, size_t width) {
    // Dividing instead of multiplying keeps a forged count from overflowing: with 10 bytes left
    // and width 4, at most 2 items fit. Width 0 always fits and leaves the cursor where it is.
    if (width != 0 && n > (bytes_.size() - at_) / width) {
      ok_ = false;
      return nullptr;
    }
    const char* p = bytes_.data() + at_;
    at_ += n * width;
    return p;
  }
  void u64s(uint64_t n, std::vector<uint64_t>& out) {
    const char* p = span(n, 8);
    if (p == nullptr) return;
    const size_t old = out.size();
    out.resize(old + n);
    for (uint64_t i = 0; i < n; ++i) out[old + i] = core::load_le64(p + 8 * i);
  }
  // Appends `n` floats to `out` (any container with push_back).
  template <typename Out>
  void f32s(uint64_t n, Out& out) {
    const char* p = span(n, 4);
    if (p == nullptr) return;
    for (uint64_t i = 0; i < n; ++i) out.push_back(std::bit_cast<float>(core::load_le32(p + 4 * i)));
  }
  // One list of node indices, each below `nodes`.
  bool list(size_t nodes, NeighbourList& out) {
    const uint32_t len = u32();
    const char* p = span(len, 4);
    if (p == nullptr) return false;
    out.clear();
    out.reserve(len);
    for (uint32_t i = 0; i < len; ++i) {
      const uint32_t m = core::load_le32(p + 4 * i);
      if (m >= nodes) return ok_ = false;
      out.push_back(m);
    }
    return ok_;
  }

 private:
  bool take(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The graph extended by one extension payload; false (the graph unchanged)
// when the payload does not fit it.
bool apply_graph_extension(std::string_view payload, NeighbourGraph& graph) {
  PayloadReader r(payload);
  const uint32_t dim = r.u32();
  // The payload's zero word is read past, not compared.
  r.u32();
  const uint64_t before = r.u64();
  const uint64_t n = r.u64();
  const uint64_t m = r.u64();
  const uint64_t entry = r.u64();
  // Node indices are u32, so before + n must fit in 32 bits. The entry must be a node of the
  // extended graph, and a graph that shares_rows is never extended here.
  if (!r.ok() || dim != graph.dim || dim == 0 || before != graph.size() || n > UINT32_MAX - before ||
      entry >= before + n || graph.shares_rows()) {
    return false;
  }
  const size_t total = before + n;
  std::vector<uint64_t> ids;
  r.u64s(n, ids);
  // Rows are only located here; they are copied after every check passes.
  const char* rows = r.span(n, size_t{dim} * 4);
  if (!r.ok()) return false;
  std::vector<NeighbourList> lists(n);
  for (NeighbourList& list : lists) {
    if (!r.list(total, list)) return false;
  }
  std::vector<std::pair<uint32_t, NeighbourList>> changed;
  // Each changed list takes at least 8 payload bytes (node and length), so payload.size() / 8 caps
  // the reserve against a forged m.
  changed.reserve(std::min<uint64_t>(m, payload.size() / 8));
  for (uint64_t i = 0; i < m; ++i) {
    const uint32_t node = r.u32();
    NeighbourList list;
    if (!r.ok() || node >= before || !r.list(total, list)) return false;
    changed.emplace_back(node, std::move(list));
  }
  // Nothing in `graph` has changed up to here, which is why a false answer leaves it as it was.
  if (!r.ok() || !r.at_end()) return false;

  // Ascending survives only if it held before, the new ids strictly ascend, and they start above
  // the last old id: old ids ending at 9 followed by {10, 12} stay ascending, while {7} clears it.
  const bool ascending = graph.ids_ascending && (before == 0 || ids.empty() || graph.ids.back() < ids.front()) &&
                         ids_strictly_ascending(ids);
  graph.ids.insert(graph.ids.end(), ids.begin(), ids.end());
  graph.ids_ascending = ascending;
  const size_t stride = row_stride(dim);
  // Rows are stored at row_stride(dim); floats beyond dim stay zero because only the first dim
  // slots are overwritten.
  std::vector<float> row(stride, 0.0f);
  for (uint64_t i = 0; i < n; ++i) {
    const char* from = rows + i * dim * 4;
    for (uint32_t d = 0; d < dim; ++d) row[d] = std::bit_cast<float>(core::load_le32(from + 4 * d));
    graph.rows.insert(graph.rows.end(), row.begin(), row.end());
  }
  for (NeighbourList& list : lists) graph.neighbours.push_back(std::move(list));
  // Replacements run after the new lists are appended; if a node appears twice among the changed
  // lists, its last list wins.
  for (auto& [node, list] : changed) graph.neighbours[node] = std::move(list);
  graph.entry = entry;
  graph.list_changes.reset();
  return true;
}

// Same header checks as the graph case, without lists or entry; rows are appended unpadded,
// row-major, only once the payload has been read to its end.
bool apply_matrix_extension(std::string_view payload, VectorMatrix& matrix) {
  PayloadReader r(payload);
  const uint32_t dim = r.u32();
  r.u32();
  const uint64_t before = r.u64();
  const uint64_t n = r.u64();
  if (!r.ok() || dim != matrix.dim || before != matrix.rows()) return false;
  std::vector<uint64_t> ids;
  r.u64s(n, ids);
  const char* rows = r.span(n, size_t{dim} * 4);
  if (!r.ok() || !r.at_end()) return false;
  matrix.ids.insert(matrix.ids.end(), ids.begin(), ids.end());
  for (uint64_t i = 0; i < n * dim; ++i) matrix.values.push_back(std::bit_cast<float>(core::load_le32(rows + 4 * i)));
  return true;
}

// The ids of a removal payload; none when it is malformed.
std::optional<std::unordered_set<uint64_t>> removal_ids(std::string_view payload) {
  PayloadReader r(payload);
  const uint64_t n = r.u64();
  std::vector<uint64_t> ids;
  r.u64s(n, ids);
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return std::unordered_set<uint64_t>(ids.begin(), ids.end());
}

// Walks the records of `log` after checking its header; `apply(kind,
// payload)` answers whether a record fitted.
template <typename Apply>
core::Result<LogReplay> replay(std::string_view log, std::string_view magic, std::string_view what,
                               const LogBase& base, Apply&& apply) {
  LogReplay out;
  // Answers applies = false and valid_bytes 0 with no error, as at 469 for a log of another base.
  if (log.size() < kLogHeaderBytes) return out;  // a header never finished
  if (log.substr(0, 4) != magic) return core::Status::corruption("invalid " + std::string(what) + " log magic");
  const auto version = static_cast<uint8_t>(log[4]);
  if (version != kLogVersion) {
    return core::Status::corruption("unsupported log version " + std::to_string(version) + " (expected " +
                                    std::to_string(kLogVersion) + ")");
  }
  const LogBase named{core::load_le64(log.data() + 8), core::load_le64(log.data() + 16)};
  if (named != base) return out;
  out.applies = true;
  size_t at = kLogHeaderBytes;
  while (at < log.size()) {
    // Fewer bytes than a frame's head and tail leaves a torn tail.
    if (log.size() - at < kFrameHead + kFrameTail) break;
    const uint32_t kind = core::load_le32(log.data() + at);
    const uint64_t length = core::load_le64(log.data() + at + 8);
    if (core::load_le32(log.data() + at + 4) != 0 || length > log.size() - at - kFrameHead - kFrameTail) break;
    const std::string_view payload = log.substr(at + kFrameHead, length);
    if (core::load_le64(log.data() + at + kFrameHead + length) != log_record_check(kind, payload)) break;
    if (!apply(kind, payload)) break;
    at += kFrameHead + length + kFrameTail;
    ++out.records;
    if (kind == kRemoval) ++out.removals;
  }
  // For a 24-byte header, one 64-byte record and 10 trailing bytes, valid_bytes is 88 and torn is
  // true.
  out.valid_bytes = at;
  out.torn = at < log.size();
  return out;
}

}  // namespace

// Under 8 KiB the head and tail spans overlap, and at 4096 bytes or less both cover the whole
// file. The first hash is seeded with the size and the second with the first hash.
LogBase log_base_of(std::string_view base_file) {
  const size_t head = std::min(base_file.size(), kMarkSpan);
  const size_t tail = std::min(base_file.size(), kMarkSpan);
  const uint64_t first = hash_bytes(base_file.substr(0, head), base_file.size());
  const uint64_t last = hash_bytes(base_file.substr(base_file.size() - tail), first);
  return LogBase{base_file.size(), mix(first ^ (last * kMul))};
}

// 4 magic + 1 version + 3 zero + 8 + 8 = 24 bytes, matching kLogHeaderBytes.
std::string log_header(std::string_view magic, const LogBase& base) {
  std::string out(magic);
  core::put_u8(out, kLogVersion);
  out.append(3, '\0');
  core::put_u64(out, base.bytes);
  core::put_u64(out, base.mark);
  return out;
}

// Seeding with the kind makes an otherwise intact payload fail its check under another kind.
uint64_t log_record_check(uint32_t kind, std::string_view payload) { return hash_bytes(payload, kind); }

// Starting from the length and multiplying at each step makes the hash depend on both the length
// and the order of the members.
uint64_t neighbour_list_hash(std::span<const uint32_t> list) {
  uint64_t h = mix(list.size() + kMul);
  for (uint32_t m : list) h = (h ^ m) * kMul + (h >> 31);
  return mix(h);
}

// The reserve sums the payload head, per new node its id, dim floats and list length, per changed
// node its node and length, and 4 bytes per list member. Rows are written as dim floats from
// row_data, without stride padding, which the apply side restores.
std::string graph_extension_record(const NeighbourGraph& graph, size_t first_new, std::span<const uint32_t> changed) {
  const size_t n = graph.size() - std::min(graph.size(), first_new);
  std::string payload;
  size_t list_members = 0;
  for (size_t i = first_new; i < graph.size(); ++i) list_members += graph.neighbours[i].size();
  for (uint32_t node : changed) list_members += graph.neighbours[node].size();
  payload.reserve(48 + n * (8 + size_t{graph.dim} * 4 + 4) + changed.size() * 8 + list_members * 4);
  core::put_u32(payload, graph.dim);
  core::put_u32(payload, 0);
  core::put_u64(payload, first_new);
  core::put_u64(payload, n);
  core::put_u64(payload, changed.size());
  core::put_u64(payload, graph.entry);
  put_u64s(payload, std::span<const uint64_t>(graph.ids).subspan(first_new));
  for (size_t i = first_new; i < graph.size(); ++i) put_f32s(payload, graph.row_data(i), graph.dim);
  for (size_t i = first_new; i < graph.size(); ++i) put_list(payload, graph.neighbours[i]);
  for (uint32_t node : changed) {
    core::put_u32(payload, node);
    put_list(payload, graph.neighbours[node]);
  }
  return frame(kExtension, payload);
}

// The apply side accepts the record only if `rows` holds exactly ids.size() x dim floats, since
// the payload must end right after them.
std::string matrix_extension_record(uint32_t dim, uint64_t rows_before, std::span<const uint64_t> ids,
                                    std::span<const float> rows) {
  std::string payload;
  payload.reserve(24 + ids.size() * 8 + rows.size() * 4);
  core::put_u32(payload, dim);
  core::put_u32(payload, 0);
  core::put_u64(payload, rows_before);
  core::put_u64(payload, ids.size());
  put_u64s(payload, ids);
  put_f32s(payload, rows.data(), rows.size());
  return frame(kExtension, payload);
}

std::string removal_record(std::span<const uint64_t> ids) {
  std::string payload;
  payload.reserve(8 + ids.size() * 8);
  core::put_u64(payload, ids.size());
  put_u64s(payload, ids);
  return frame(kRemoval, payload);
}

// Neither the header nor any check or zero field is verified here; `log.size() >= at` guards the
// subtraction when the last length overshoots. Records of other kinds are skipped by their length.
uint64_t log_added_rows(std::string_view log) {
  uint64_t rows = 0;
  for (size_t at = kLogHeaderBytes; log.size() >= at && log.size() - at >= kFrameHead + kFrameTail;) {
    const uint32_t kind = core::load_le32(log.data() + at);
    const uint64_t length = core::load_le64(log.data() + at + 8);
    if (length > log.size() - at - kFrameHead - kFrameTail) break;
    if (kind == kExtension && length >= 24) {
      // Every row an extension adds takes its id and dim floats in the
      // payload (past its head of at least 24 bytes): a count that the
      // payload cannot hold is damage, which the replay stops at too.
      const char* payload = log.data() + at + kFrameHead;
      const uint64_t dim = core::load_le32(payload);
      const uint64_t added = core::load_le64(payload + 16);
      // With dim 3, each row takes 8 + 12 = 20 bytes, so a 64-byte payload holds at most (64 - 24)
      // / 20 = 2 rows.
      if (dim == 0 || added > (length - 24) / (8 + 4 * dim)) break;
      rows += added;
    }
    at += kFrameHead + length + kFrameTail;
  }
  return rows;
}

core::Result<LogReplay> replay_graph_log(std::string_view log, const LogBase& base, NeighbourGraph& graph) {
  return replay(log, kGraphLogMagic, "graph", base, [&](uint32_t kind, std::string_view payload) {
    if (kind == kExtension) return apply_graph_extension(payload, graph);
    if (kind != kRemoval) return false;
    std::optional<std::unordered_set<uint64_t>> ids = removal_ids(payload);
    if (!ids) return false;
    // The removal is applied as a membership test over the id set.
    remove_graph_nodes(graph, [&](uint64_t id) { return ids->count(id) != 0; });
    return true;
  });
}

core::Result<LogReplay> replay_matrix_log(std::string_view log, const LogBase& base, VectorMatrix& matrix) {
  return replay(log, kMatrixLogMagic, "vector", base, [&](uint32_t kind, std::string_view payload) {
    if (kind == kExtension) return apply_matrix_extension(payload, matrix);
    if (kind != kRemoval) return false;
    std::optional<std::unordered_set<uint64_t>> ids = removal_ids(payload);
    if (!ids) return false;
    // Compacts in place, keeping order: with ids {5, 6, 7} and 6 removed, the row of 7 is copied
    // to slot 1, then both vectors shrink to 2 rows.
    size_t kept = 0;
    for (size_t r = 0; r < matrix.rows(); ++r) {
      if (ids->count(matrix.ids[r]) != 0) continue;
      if (kept != r) {
        matrix.ids[kept] = matrix.ids[r];
        std::copy_n(matrix.values.begin() + static_cast<std::ptrdiff_t>(r * matrix.dim), matrix.dim,
                    matrix.values.begin() + static_cast<std::ptrdiff_t>(kept * matrix.dim));
      }
      ++kept;
    }
    matrix.ids.resize(kept);
    matrix.values.resize(kept * matrix.dim);
    return true;
  });
}

}  // namespace quivra::vector
