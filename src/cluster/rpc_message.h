// The messages of the segment-search exchange between the coordinator and a
// worker node, and their frame. Each direction carries one frame: a 4-byte
// little-endian body length (the length field itself not counted), then the
// body, one compact JSON value in UTF-8.
//
// Request body (members in this order, no white space):
//   {"method":"segment_search","table":T,"segment":S,"query":Q,"k":K}
// Answer body: an object tagged by "status" (anywhere among its members):
//   "ok":    optional "message" (string), optional "candidates" (null or
//            {"ids":[u64...],"scores":[number...]}, equal lengths, every
//            score a finite f32)
//   "error": required "message" (string)
// Other members are ignored; a named member given twice, a missing required
// one, a wrong JSON type, a status other than exactly "ok" or "error", or
// anything but white space after the value make the answer malformed.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/candidate.h"
#include "core/status.h"

namespace quivra::cluster {

// Largest answer body accepted (64 MiB); exactly this many bytes is allowed.
inline constexpr uint32_t kMaxResponseBytes = 64u << 20;

// A worker's string (the message of an answer, or one a malformed answer's
// error quotes) is cut to its first kWorkerTextBytes bytes, back to the start
// of a character, and "..." (core::utf8_excerpt), before anything else is
// done with it. The decoder keeps no more of any string than that: the rest
// is checked as it is read, and not built.
inline constexpr size_t kWorkerTextBytes = 1000;

// Arrays and objects open at once in an answer: at most kMaxJsonDepth - 1.
inline constexpr uint32_t kMaxJsonDepth = 128;

// The one request the coordinator sends, "segment_search": the BM25 hits of
// one segment of a table for a query.
struct RpcRequest {
  std::string table;
  // The segment's position in the table manifest.
  uint32_t segment = 0;
  std::string query;
  // How many hits are wanted.
  uint32_t k = 0;
};

enum class ResponseKind : uint8_t { Ok, Error };

// A worker's answer.
struct Response {
  ResponseKind kind = ResponseKind::Ok;
  // Ok: free text, empty when absent (the coordinator does not use it).
  // Error: the worker's failure text. Either cut to kWorkerTextBytes as
  // above.
  std::string message;
  // Ok only: the hits, best first; none when absent or null. ids and scores
  // have equal length.
  std::optional<core::CandidateSet> candidates;
};

// The compact request body.
std::string serialize_rpc_request(const RpcRequest& request);

// Decodes an answer body straight into the typed lists (no JSON tree), so
// memory stays near the size of the lists. Errors are texts "{message} at line
// L column C": the JSON reader's syntax messages, and "missing field `k`",
// "duplicate field `k`", "invalid type: F, expected E", "invalid value:
// integer `N`, expected u64", "unknown variant `s`, expected `ok` or `error`",
// "ids and scores differ in length (N ids, M scores)", "invalid value:
// floating point `X`, expected a finite f32", "more rows than the N asked
// for" (see below). A string of the answer that an error quotes (an
// unknown tag, a string where another type belongs) is quoted by its first
// kWorkerTextBytes bytes only.
// Integer scores convert straight to f32, other numbers through the double
// they denote; a score that is no finite f32 then (beyond about 3.4e38 in
// magnitude) makes the answer malformed.
core::Result<Response> deserialize_rpc_response(std::string_view body);

// The values of an answer decoded between two asks of a DecodeCheck.
inline constexpr uint64_t kDecodeCheckValues = 8192;

// Asked as a decode goes on, each time another kDecodeCheckValues array
// elements and object members have been begun, and inside a long string
// after every core::kJsonCheckStringBytes bytes of it, with the count of
// values begun so far; an error it answers ends the decode (nothing of the
// answer is kept) and is the decode's answer, unchanged.
using DecodeCheck = std::function<core::Status(uint64_t values)>;

// The same, asking `check` between chunks of the work, so that a caller can
// stop the decode of a long answer part way, and taking an answer with more
// than `max_rows` rows for malformed: "more rows than the {max_rows} asked
// for" at the first element past max_rows of "ids" or "scores", whichever
// comes first, where the decode ends.
core::Result<Response> deserialize_rpc_response(std::string_view body, const DecodeCheck& check,
                                                uint64_t max_rows = UINT64_MAX);

// The 4-byte little-endian length field for a body of `body_size` bytes; a
// body of 4 GiB or more cannot be framed: "RPC request too large".
core::Result<std::array<char, 4>> encode_frame_length(size_t body_size);
uint32_t decode_frame_length(const std::array<char, 4>& field);

}  // namespace quivra::cluster
