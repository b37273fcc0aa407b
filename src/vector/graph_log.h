// Logs of the dense snapshot files: records appended beside a graph file
// ("QHM1", "QDA1") or a vector-matrix file ("QVM1") that bring what the file
// holds up to the graph or matrix in memory after a change of part of it, so
// that an add writes bytes in proportion to what it added, not the whole
// file. The file the log extends is its base; the base is never changed
// while its log grows, and a rewrite of the base makes a new, empty log.
//
// Layout (little-endian):
//   header, 24 bytes: magic "QGL1" (a graph's log) or "QVL1" (a matrix's),
//                     version 1, 3 zero bytes, the base's length u64, the
//                     base's mark u64 (log_base_of)
//   records:          kind u32 | 0 u32 | payload length u64 | payload |
//                     check u64 (log_record_check of kind and payload)
// Kinds:
//   1 extension. Graph payload: dim u32 | 0 u32 | nodes before u64 |
//     new nodes n u64 | changed lists m u64 | entry u64 | n ids u64 |
//     n x dim row floats | n lists (length u32, members u32) | m lists of
//     earlier nodes (node u32, length u32, members u32). Applied: the n
//     nodes are appended with their rows and lists, each changed list
//     replaced, the entry set. Matrix payload: dim u32 | 0 u32 | rows before
//     u64 | n u64 | n ids u64 | n x dim floats, appended.
//   2 removal. Payload: count u64 | ids u64. Applied: remove_graph_nodes for
//     a graph (a pure function of the graph and the ids), the rows of those
//     ids for a matrix (order kept). Unlike an extension, whose replay costs
//     in proportion to its bytes, a removal renumbers every node: its replay
//     is a pass over the whole graph or matrix, made again by every load
//     that replays the log.
//
// A log whose header names another base (its length or mark differs) does
// not apply: the base was rewritten after it. Replaying stops at the first
// record that is incomplete, has a frame whose zero field is not zero, fails
// its check or does not fit what it is applied to (a torn tail after a
// crash, or damage); the records before it stay applied and the rest is
// reported, not an error. A header with another magic or version is an
// error.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/status.h"
#include "vector/neighbour_graph.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

inline constexpr std::string_view kGraphLogMagic = "QGL1";
inline constexpr std::string_view kMatrixLogMagic = "QVL1";
inline constexpr uint8_t kLogVersion = 1;
inline constexpr size_t kLogHeaderBytes = 24;

// The identity of a base file: its length and a 64-bit mark of its length,
// its first and its last 4 KiB (a rewrite of a growing file changes both).
struct LogBase {
  uint64_t bytes = 0;
  uint64_t mark = 0;
  friend bool operator==(const LogBase&, const LogBase&) = default;
};
LogBase log_base_of(std::string_view base_file);

// The 24-byte header of a log of `base`. REQUIRES: magic is four bytes.
std::string log_header(std::string_view magic, const LogBase& base);

// The check of one record (64 bits over its kind and payload).
uint64_t log_record_check(uint32_t kind, std::string_view payload);

// A 64-bit hash of a neighbour list (its length and members in order), for
// telling which lists of a graph changed since it was last written.
uint64_t neighbour_list_hash(std::span<const uint32_t> list);

// Records, framed (kind, length, payload, check).
// The extension of `graph` whose first `first_new` nodes the file holds:
// nodes first_new..size()-1, the lists of the earlier nodes `changed`
// (each below first_new, in the order given), and the entry.
std::string graph_extension_record(const NeighbourGraph& graph, size_t first_new,
                                   std::span<const uint32_t> changed);
// The rows of `ids` (one per id, `rows` x dim floats row-major) appended to
// a matrix of `rows_before` rows.
std::string matrix_extension_record(uint32_t dim, uint64_t rows_before, std::span<const uint64_t> ids,
                                    std::span<const float> rows);
// The removal of the nodes or rows of `ids`.
std::string removal_record(std::span<const uint64_t> ids);

// What a replay did.
struct LogReplay {
  bool applies = false;     // the header names the base given
  uint64_t valid_bytes = 0; // header and records applied; 0 when it does not apply
  size_t records = 0;       // records applied
  size_t removals = 0;      // of them, removal records
  bool torn = false;        // bytes after the last record applied were left out
};

// The nodes or rows the extension records of `log` add, read from their
// frames without checking them (a size to make room for before a replay):
// at most log.size() / 12, the count of a record stopping the sum where its
// payload could not hold that many rows.
uint64_t log_added_rows(std::string_view log);

// Replays the log `log` (a whole file) of the base `base` onto `graph` (that
// base decoded) or `matrix`. Errors: "invalid graph log magic" / "invalid
// vector log magic" and "unsupported log version {v} (expected 1)"; a log
// shorter than its header does not apply. The graph is left valid
// (validate_neighbour_graph holds when it held before).
core::Result<LogReplay> replay_graph_log(std::string_view log, const LogBase& base, NeighbourGraph& graph);
core::Result<LogReplay> replay_matrix_log(std::string_view log, const LogBase& base, VectorMatrix& matrix);

}  // namespace quivra::vector
