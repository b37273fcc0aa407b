#include "cluster/rpc_message.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/json_scanner.h"
#include "core/json_writer.h"
#include "core/number_text.h"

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
    core::append_json_string(found, text);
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

// Moves to the next member of the open object: the index of its key in
// `names` (names.size() for any other key), or none when the object closed.
// A named key given twice fails at that key, before its value is read.
template <size_t N>
core::Result<std::optional<size_t>> next_member(JsonScanner& s, bool first, const std::array<std::string_view, N>& names,
                                                std::array<bool, N>& seen) {
  std::string key;
  ASSIGN_OR_RETURN(bool more, s.next_key(first, key));
  if (!more) return std::optional<size_t>();
  const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
  if (at < N) {
    if (seen[at]) return JsonScanner::error_at("duplicate field `" + key + "`", s.key_end());
    seen[at] = true;
  }
  RETURN_IF_ERROR(s.read_colon());
  return std::optional<size_t>(at);
}

core::Status missing_field(const JsonScanner& s, std::string_view key) {
  return JsonScanner::error_at("missing field `" + std::string(key) + "`",
                               core::json_position_before(s.last_close()));
}

core::Status read_string_value(JsonScanner& s, std::string& out) {
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '"') return invalid_type(s, "a string");
  return s.read_string(&out);
}

// Reads a JSON array, handing each element's number to `take`, which answers
// an error for a number it refuses; other kinds are refused as `expected`.
template <typename Take>
core::Status read_number_list(JsonScanner& s, std::string_view expected, Take&& take) {
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '[') return invalid_type(s, "a sequence");
  RETURN_IF_ERROR(s.open_container());
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(bool more, s.next_element(first));
    if (!more) return core::OkStatus();
    if (!starts_number(s.peek())) return invalid_type(s, expected);
    ASSIGN_OR_RETURN(JsonNumber n, s.read_number());
    RETURN_IF_ERROR(take(n));
  }
}

core::Result<core::CandidateSet> read_candidate_set(JsonScanner& s) {
  static constexpr std::array<std::string_view, 2> kNames = {"ids", "scores"};
  std::array<bool, 2> seen{};
  RETURN_IF_ERROR(s.open_container());
  std::optional<std::vector<uint64_t>> ids;
  std::optional<std::vector<float>> scores;
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(std::optional<size_t> member, next_member(s, first, kNames, seen));
    if (!member.has_value()) break;
    if (*member == 0) {
      ids.emplace();
      RETURN_IF_ERROR(read_number_list(s, "u64", [&](const JsonNumber& n) -> core::Status {
        if (n.kind == JsonNumber::Kind::U64) {
          ids->push_back(n.u64);
          return core::OkStatus();
        }
        const std::string found = describe_number(n);
        if (n.kind == JsonNumber::Kind::I64) {
          return JsonScanner::error_at("invalid value: " + found + ", expected u64", s.last_byte_position());
        }
        return type_error(found, "u64", s.last_byte_position());
      }));
    } else if (*member == 1) {
      scores.emplace();
      RETURN_IF_ERROR(read_number_list(s, "f32", [&](const JsonNumber& n) -> core::Status {
        switch (n.kind) {
          case JsonNumber::Kind::U64:
            scores->push_back(static_cast<float>(n.u64));
            break;
          case JsonNumber::Kind::I64:
            scores->push_back(static_cast<float>(n.i64));
            break;
          case JsonNumber::Kind::F64:
            scores->push_back(static_cast<float>(n.f64));
            break;
        }
        return core::OkStatus();
      }));
    } else {
      RETURN_IF_ERROR(s.skip_value());
    }
  }
  if (!ids.has_value()) return missing_field(s, "ids");
  if (!scores.has_value()) return missing_field(s, "scores");
  if (ids->size() != scores->size()) {
    return JsonScanner::error_at("ids and scores differ in length (" + std::to_string(ids->size()) + " ids, " +
                                     std::to_string(scores->size()) + " scores)",
                                 core::json_position_before(s.last_close()));
  }
  core::CandidateSet out;
  out.ids = std::move(*ids);
  out.scores = std::move(*scores);
  return out;
}

core::Result<Response> read_response(std::string_view body) {
  JsonScanner s(body, kMaxJsonDepth);
  RETURN_IF_ERROR(s.expect_value());
  if (s.peek() != '{') return invalid_type(s, "an answer object");
  RETURN_IF_ERROR(s.open_container());
  static constexpr std::array<std::string_view, 3> kNames = {"status", "message", "candidates"};
  std::array<bool, 3> seen{};
  std::optional<ResponseKind> status;
  std::optional<std::string> message;
  std::optional<core::CandidateSet> candidates;
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(std::optional<size_t> member, next_member(s, first, kNames, seen));
    if (!member.has_value()) break;
    if (*member == 0) {
      std::string tag;
      RETURN_IF_ERROR(read_string_value(s, tag));
      if (tag == "ok") {
        status = ResponseKind::Ok;
      } else if (tag == "error") {
        status = ResponseKind::Error;
      } else {
        return JsonScanner::error_at("unknown variant `" + tag + "`, expected `ok` or `error`",
                                     s.last_byte_position());
      }
    } else if (*member == 1) {
      message.emplace();
      RETURN_IF_ERROR(read_string_value(s, *message));
    } else if (*member == 2) {
      RETURN_IF_ERROR(s.expect_value());
      const char c = s.peek();
      if (c == '{') {
        ASSIGN_OR_RETURN(candidates, read_candidate_set(s));
      } else if (c != 'n') {
        return invalid_type(s, "a candidate set object");
      } else {
        bool ignored = false;
        RETURN_IF_ERROR(s.read_literal(ignored));
      }
    } else {
      RETURN_IF_ERROR(s.skip_value());
    }
  }
  if (!status.has_value()) return missing_field(s, "status");
  Response out;
  out.kind = *status;
  if (*status == ResponseKind::Error) {
    if (!message.has_value()) return missing_field(s, "message");
  } else {
    out.candidates = std::move(candidates);
  }
  out.message = std::move(message).value_or(std::string());
  RETURN_IF_ERROR(s.finish());
  return out;
}

}  // namespace

std::string serialize_rpc_request(const RpcRequest& request) {
  core::JsonWriter w(core::JsonStyle::Compact);
  w.begin_object();
  w.key("method");
  w.string_value("segment_search");
  w.key("table");
  w.string_value(request.table);
  w.key("segment");
  w.u64_value(request.segment);
  w.key("query");
  w.string_value(request.query);
  w.key("k");
  w.u64_value(request.k);
  w.end_object();
  return w.take();
}

core::Result<Response> deserialize_rpc_response(std::string_view body) {
  return core::capture_exceptions([&]() -> core::Result<Response> { return read_response(body); });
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
