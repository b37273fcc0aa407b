#include "cluster/rpc_message.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/json_scanner.h"
#include "core/json_writer.h"
#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::cluster {

namespace {

using core::JsonNumber;
using core::JsonScanner;

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      return "integer `" + std::to_string(n.u64) + "`";
    case JsonNumber::Kind::I64:
      return "integer `" + std::to_string(n.i64) + "`";
    case JsonNumber::Kind::F64:
      break;
  }
  std::string digits = core::format_f64_plain(n.f64);
  if (digits.find('.') == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

core::Status type_error(std::string_view found, std::string_view expected, core::JsonPosition at) {
  return JsonScanner::error_at("invalid type: " + std::string(found) + ", expected " + std::string(expected), at);
}

// Reads the value that stands where `expected` was wanted and reports it: a
// scalar at its last byte, an array or object at the place before its bracket.
core::Status invalid_type(JsonScanner& s, std::string_view expected) {
  RETURN_IF_ERROR(s.expect_value());
  const char c = s.peek();
  if (c == '[' || c == '{') {
    return type_error(c == '[' ? "sequence" : "map", expected, core::json_position_before(s.next_position()));
  }
  std::string found;
  if (c == '"') {
    std::string text;
    RETURN_IF_ERROR(s.read_string(&text));
    found = "string ";
    core::append_json_string(found, core::utf8_excerpt(text, kWorkerTextBytes));
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    ASSIGN_OR_RETURN(JsonNumber n, s.read_number());
    found = describe_number(n);
  } else if (c == 'n' || c == 't' || c == 'f') {
    bool value = false;
    RETURN_IF_ERROR(s.read_literal(value));
    found = c == 'n' ? "null" : value ? "boolean `true`" : "boolean `false`";
  } else {
    return JsonScanner::error_at("expected value", s.next_position());
  }
  return type_error(found, expected, s.last_byte_position());
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

core::Status missing_field(const JsonScanner& s, std::string_view key) {
  return JsonScanner::error_at("missing field `" + std::string(key) + "`",
                               core::json_position_before(s.last_close()));
}

core::Status read_string_value(JsonScanner& s, std::string& out) {
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '"') return invalid_type(s, "a string");
  return s.read_string(&out);
}

// Reads a JSON array of at most `max_rows` elements, handing each element's
// number to `take`, which answers an error for a number it refuses; other
// kinds are refused as `expected`, and an element past `max_rows` at its
// first byte, unread.
template <typename Take>
core::Status read_number_list(JsonScanner& s, std::string_view expected, uint64_t max_rows, Take&& take) {
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '[') return invalid_type(s, "a sequence");
  RETURN_IF_ERROR(s.open_container());
  for (uint64_t row = 0;; ++row) {
    ASSIGN_OR_RETURN(bool more, s.next_element(row == 0));
    if (!more) return core::OkStatus();
    if (row == max_rows) {
      s.peek();
      return JsonScanner::error_at("more rows than the " + std::to_string(max_rows) + " asked for",
                                   s.next_position());
    }
    if (!starts_number(s.peek())) return invalid_type(s, expected);
    ASSIGN_OR_RETURN(JsonNumber n, s.read_number());
    RETURN_IF_ERROR(take(n));
  }
}

// ---- The records ------------------------------------------------------------
//
// The request is only written; the answer is only read, straight from the
// scanner, since an answer can hold tens of millions of numbers. An answer
// and its rows are read into records that carry the most rows the request
// allows, so that the lists' codecs can refuse a row past it.

using core::json_field;
using core::JsonFieldUse;
using core::JsonRecord;
namespace codec = core::json_codec;

// An answer as it is read.
struct AnswerRead {
  Response response;
  uint64_t max_rows = UINT64_MAX;
};

// The rows of an answer as they are read.
struct RowsRead {
  core::CandidateSet rows;
  uint64_t max_rows = UINT64_MAX;
};

// A field of record R (AnswerRead or RowsRead) read by Codec from the scanner.
template <typename R, typename Codec>
auto read_field(std::string_view key, JsonFieldUse use = JsonFieldUse::Required) {
  return core::json_record_field<R, Codec, JsonScanner&>(key, use);
}

// The request's fixed first member.
struct SegmentSearchMethod {
  static void write(core::JsonWriter& w, const RpcRequest&) { w.string_value("segment_search"); }
};

const JsonRecord<RpcRequest> kRequest{
    "RpcRequest",
    {
        core::json_record_field<RpcRequest, SegmentSearchMethod>("method"),
        json_field<&RpcRequest::table, codec::String>("table"),
        json_field<&RpcRequest::segment, codec::U32>("segment"),
        json_field<&RpcRequest::query, codec::String>("query"),
        json_field<&RpcRequest::k, codec::U32>("k"),
    }};

struct IdsCodec {
  static core::Status read(JsonScanner& s, RowsRead& r) {
    std::vector<uint64_t>& ids = r.rows.ids;
    return read_number_list(s, "u64", r.max_rows, [&](const JsonNumber& n) -> core::Status {
      if (n.kind == JsonNumber::Kind::U64) {
        ids.push_back(n.u64);
        return core::OkStatus();
      }
      const std::string found = describe_number(n);
      if (n.kind == JsonNumber::Kind::I64) {
        return JsonScanner::error_at("invalid value: " + found + ", expected u64", s.last_byte_position());
      }
      return type_error(found, "u64", s.last_byte_position());
    });
  }
};

// A score is a finite f32: a number whose magnitude rounds beyond the
// largest f32 would be an infinity, which no ranking can use. (Integers of
// 64 bits always fit.)
struct ScoresCodec {
  static core::Status read(JsonScanner& s, RowsRead& r) {
    std::vector<float>& scores = r.rows.scores;
    return read_number_list(s, "f32", r.max_rows, [&](const JsonNumber& n) -> core::Status {
      float score = 0;
      switch (n.kind) {
        case JsonNumber::Kind::U64:
          score = static_cast<float>(n.u64);
          break;
        case JsonNumber::Kind::I64:
          score = static_cast<float>(n.i64);
          break;
        case JsonNumber::Kind::F64:
          // Every magnitude below FLT_MAX plus half its last step rounds to
          // a finite f32; from there on the conversion would overflow, so the
          // bound is tested before converting.
          if (!(std::fabs(n.f64) < 0x1.ffffffp+127)) {
            return JsonScanner::error_at("invalid value: floating point `" + core::format_f64_json(n.f64) +
                                             "`, expected a finite f32",
                                         s.last_byte_position());
          }
          score = static_cast<float>(n.f64);
          break;
      }
      scores.push_back(score);
      return core::OkStatus();
    });
  }
};

const JsonRecord<RowsRead, JsonScanner&> kCandidateSet{
    "CandidateSet",
    {
        read_field<RowsRead, IdsCodec>("ids"),
        read_field<RowsRead, ScoresCodec>("scores"),
    }};

// null, or a candidate set object whose lists have equal lengths, at most
// the answer's max_rows each.
struct CandidatesCodec {
  static core::Status read(JsonScanner& s, AnswerRead& answer) {
    RETURN_IF_ERROR(s.expect_value());
    const char c = s.peek();
    if (c == 'n') {
      bool ignored = false;
      return s.read_literal(ignored);
    }
    if (c != '{') return invalid_type(s, "a candidate set object");
    RowsRead set;
    set.max_rows = answer.max_rows;
    RETURN_IF_ERROR(core::read_json_record(s, kCandidateSet, set).status());
    const core::CandidateSet& rows = set.rows;
    if (rows.ids.size() != rows.scores.size()) {
      return JsonScanner::error_at("ids and scores differ in length (" + std::to_string(rows.ids.size()) +
                                       " ids, " + std::to_string(rows.scores.size()) + " scores)",
                                   core::json_position_before(s.last_close()));
    }
    answer.response.candidates = std::move(set.rows);
    return core::OkStatus();
  }
};

constexpr std::array<std::string_view, 2> kResponseKindNames = {"ok", "error"};

// The tag: exactly one of the names, as a string.
struct ResponseKindCodec {
  static core::Status read(JsonScanner& s, AnswerRead& answer) {
    std::string tag;
    RETURN_IF_ERROR(read_string_value(s, tag));
    for (size_t i = 0; i < kResponseKindNames.size(); ++i) {
      if (tag == kResponseKindNames[i]) {
        answer.response.kind = static_cast<ResponseKind>(i);
        return core::OkStatus();
      }
    }
    return JsonScanner::error_at(
        core::json_unknown_variant_message(core::utf8_excerpt(tag, kWorkerTextBytes), kResponseKindNames),
        s.last_byte_position());
  }
};

// The start of the worker's text (the scanner kept no more of it).
struct MessageCodec {
  static core::Status read(JsonScanner& s, AnswerRead& answer) {
    std::string start;
    RETURN_IF_ERROR(read_string_value(s, start));
    answer.response.message = core::utf8_excerpt(start, kWorkerTextBytes);
    return core::OkStatus();
  }
};

constexpr size_t kMessageField = 1;
const JsonRecord<AnswerRead, JsonScanner&> kResponse{
    "Response",
    {
        read_field<AnswerRead, ResponseKindCodec>("status"),
        read_field<AnswerRead, MessageCodec>("message", JsonFieldUse::Optional),
        read_field<AnswerRead, CandidatesCodec>("candidates", JsonFieldUse::Optional),
    }};

core::Result<Response> read_response(std::string_view body, const DecodeCheck* check, uint64_t max_rows) {
  JsonScanner s(body, kMaxJsonDepth);
  if (check != nullptr) s.set_check(kDecodeCheckValues, *check);
  // Of any string only the start is ever used (quoted, cut as utf8_excerpt
  // cuts, or compared with the members' short names): one byte past the cut
  // tells whether the string goes on, and where the cut falls.
  s.keep_string_bytes(kWorkerTextBytes + 1);
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '{') return invalid_type(s, "an answer object");
  AnswerRead read;
  read.max_rows = max_rows;
  ASSIGN_OR_RETURN(const uint64_t given, core::read_json_record(s, kResponse, read));
  Response& out = read.response;
  if (out.kind == ResponseKind::Error) {
    // An error answer needs its text, and its candidates mean nothing.
    if (((given >> kMessageField) & 1) == 0) return missing_field(s, "message");
    out.candidates.reset();
  }
  RETURN_IF_ERROR(s.finish());
  return std::move(out);
}

}  // namespace

std::string serialize_rpc_request(const RpcRequest& request) {
  return core::json_record_text(kRequest, request, core::JsonStyle::Compact);
}

core::Result<Response> deserialize_rpc_response(std::string_view body) {
  return core::capture_exceptions(
      [&]() -> core::Result<Response> { return read_response(body, nullptr, UINT64_MAX); });
}

core::Result<Response> deserialize_rpc_response(std::string_view body, const DecodeCheck& check,
                                                uint64_t max_rows) {
  return core::capture_exceptions(
      [&]() -> core::Result<Response> { return read_response(body, &check, max_rows); });
}

core::Result<std::array<char, 4>> encode_frame_length(size_t body_size) {
  if (static_cast<uint64_t>(body_size) > UINT32_MAX) return core::Status::invalid_argument("RPC request too large");
  const auto n = static_cast<uint32_t>(body_size);
  return std::array<char, 4>{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                             static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

uint32_t decode_frame_length(const std::array<char, 4>& field) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(field[i]);
  return n;
}

}  // namespace quivra::cluster
