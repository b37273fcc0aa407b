/*
 * Tests the cluster RPC codec: the compact request body, the four-byte frame length field, and
 * deserialize_rpc_response, which turns a worker's answer body into a Response or an exact error
 * text. The decoder is checked against a table of bodies with their expected texts, against
 * core::parse_json's own message for malformed values it skips, and against a slow tree-based
 * decoder on randomly damaged bodies. Later tests cover the optional DecodeCheck, which is asked
 * between chunks of values and of string bytes. They also cover the max_rows bound and how quoted
 * strings and messages are cut to kWorkerTextBytes.
 */
#include "cluster/rpc_message.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/json_reader.h"
#include "core/json_scanner.h"
#include "core/unicode.h"

namespace quivra::cluster {
namespace {

using test_util::bytes_of;

TEST(RpcRequestTest, BodyIsCompactWithMembersInOrderAndStandardEscapes) {
  RpcRequest r;
  r.table = "docs";
  r.segment = 7;
  r.query = "red \"fox\"\\ \xC3\xA9\n\x01";
  r.k = 4294967295u;
  EXPECT_EQ(serialize_rpc_request(r),
            "{\"method\":\"segment_search\",\"table\":\"docs\",\"segment\":7,"
            "\"query\":\"red \\\"fox\\\"\\\\ \xC3\xA9\\n\\u0001\",\"k\":4294967295}");
}

// The field puts the least significant byte first, so 0x01020304 becomes 04 03 02 01 and 104
// becomes 0x68 followed by three zeros. Each case must also come back unchanged through
// decode_frame_length. 2^32 is one past what four bytes hold, so encoding it must fail.
TEST(FrameLengthTest, LittleEndianUpToFourGibibytesLessOne) {
  struct Case {
    size_t size;
    std::string field;
  };
  const std::vector<Case> cases = {
      {0, bytes_of({0, 0, 0, 0})},
      {104, bytes_of({0x68, 0, 0, 0})},
      {0x01020304, bytes_of({4, 3, 2, 1})},
      {0xFFFFFFFFull, bytes_of({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto field, encode_frame_length(c.size));
    // Building a std::string from the field's range compares it byte by byte with the expected
    // bytes, and streaming c.size names the failing case.
    EXPECT_EQ(std::string(field.begin(), field.end()), c.field) << c.size;
    EXPECT_EQ(decode_frame_length(field), c.size);
  }
  EXPECT_ERROR_TEXT(encode_frame_length(size_t{1} << 32), "RPC request too large");
}

// Builds an expected CandidateSet from parallel id and score lists; every caller passes lists of
// equal length.
core::CandidateSet rows(std::vector<uint64_t> ids, std::vector<float> scores) {
  core::CandidateSet s;
  s.ids = std::move(ids);
  s.scores = std::move(scores);
  return s;
}

// One answer body and what it decodes to: a response, or an exact error.
struct AnswerCase {
  std::string name;
  std::string body;
  // Set for a body that must decode; when empty, error holds the whole text the decode must give.
  std::optional<Response> answer;
  std::string error;
};

// A case that must decode to the given kind, message and candidates, with no error text.
AnswerCase good(std::string name, std::string body, ResponseKind kind, std::string message,
                std::optional<core::CandidateSet> candidates) {
  Response r;
  r.kind = kind;
  r.message = std::move(message);
  r.candidates = std::move(candidates);
  return AnswerCase{std::move(name), std::move(body), std::move(r), ""};
}

// A case that must fail with exactly the given text.
AnswerCase bad(std::string name, std::string body, std::string error) {
  return AnswerCase{std::move(name), std::move(body), std::nullopt, std::move(error)};
}

std::vector<AnswerCase> answer_cases() {
  // The outer object plus 126 brackets nests 127 deep, which must decode; one more level must fail
  // with the recursion limit error.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // Highlights of the table. Member order does not matter, since status may come last, unknown
  // members of any shape are skipped, and an unknown key may repeat. Under "error", candidates are
  // still read and must be valid, but they are dropped. -0 and 2^64 are read as floating point
  // numbers, so they fail as the wrong type rather than as out of range. A score must be a finite
  // f32 after rounding. Each error ends with the line and column where it was found.
  return {
      good("full ok", R"({"status":"ok","message":"m","candidates":{"ids":[3,1],"scores":[0.5,2]}})", ResponseKind::Ok, "m", rows({3, 1}, {0.5f, 2.0f})),
      good("status only", R"({"status":"ok"})", ResponseKind::Ok, "", std::nullopt),
      good("null candidates", R"({"status":"ok","candidates":null})", ResponseKind::Ok, "", std::nullopt),
      good("status last, unknown members skipped", R"({"candidates":{"scores":[1],"x":{"y":[]},"ids":[9]},"extra":[{"a":[1,2,{}]},"x",null,true],"status":"ok"})", ResponseKind::Ok, "", rows({9}, {1.0f})),
      good("white space around", " \n{ \"status\" : \"ok\" }\r\n\t", ResponseKind::Ok, "", std::nullopt),
      good("unknown key repeated", R"({"status":"ok","x":1,"x":2})", ResponseKind::Ok, "", std::nullopt),
      good("largest id, exponent score", R"({"status":"ok","candidates":{"ids":[18446744073709551615],"scores":[1e2]}})", ResponseKind::Ok,
       "", rows({18446744073709551615ull}, {100.0f})),
      good("error with message", R"({"status":"error","message":"segment 3 missing"})", ResponseKind::Error,
       "segment 3 missing", std::nullopt),
      good("error drops candidates", R"({"status":"error","message":"x","candidates":{"ids":[1],"scores":[1]}})", ResponseKind::Error, "x", std::nullopt),
      good("nesting at the limit", R"({"status":"ok","x":)" + deep + "}", ResponseKind::Ok, "", std::nullopt),

      bad("error without message", R"({"status":"error"})", "missing field `message` at line 1 column 17"),
      bad("status in capitals", R"({"status":"OK"})",
       "unknown variant `OK`, expected `ok` or `error` at line 1 column 14"),
      bad("missing status", R"({"message":"x"})", "missing field `status` at line 1 column 14"),
      bad("status not a string", R"({"status":1})", "invalid type: integer `1`, expected a string at line 1 column 11"),
      bad("message null", R"({"status":"ok","message":null})",
       "invalid type: null, expected a string at line 1 column 29"),
      bad("body an array", "[1]", "invalid type: sequence, expected an answer object at line 1 column 0"),
      bad("body a string", "\"ok\"", "invalid type: string \"ok\", expected an answer object at line 1 column 4"),
      bad("candidates an array", R"({"status":"ok","candidates":[]})",
       "invalid type: sequence, expected a candidate set object at line 1 column 28"),
      bad("float id", R"({"status":"ok","candidates":{"ids":[1.5],"scores":[1]}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 39"),
      bad("negative zero id", R"({"status":"ok","candidates":{"ids":[-0],"scores":[1]}})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 38"),
      bad("negative id", R"({"status":"ok","candidates":{"ids":[-2],"scores":[1]}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 38"),
      bad("id beyond 64 bits", R"({"status":"ok","candidates":{"ids":[18446744073709551616],"scores":[1]}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 56"),
      bad("string id", R"({"status":"ok","candidates":{"ids":["7"],"scores":[1]}})",
       "invalid type: string \"7\", expected u64 at line 1 column 39"),
      bad("ids not a list", R"({"status":"ok","candidates":{"ids":5,"scores":[]}})",
       "invalid type: integer `5`, expected a sequence at line 1 column 36"),
      bad("boolean score", R"({"status":"ok","candidates":{"ids":[1],"scores":[true]}})",
       "invalid type: boolean `true`, expected f32 at line 1 column 53"),
      // A score is a finite f32; the largest one is taken, and so is a number
      // that rounds to it or to zero.
      good("scores at the ends of the f32 range",
           R"({"status":"ok","candidates":{"ids":[1,2,3],"scores":[3.4028235e38,-3.4028235e38,1e-50]}})",
           ResponseKind::Ok, "", rows({1, 2, 3}, {FLT_MAX, -FLT_MAX, 0.0f})),
      // Half a step past the largest f32 rounds to an infinity, the double
      // just below it still to the largest f32.
      good("score just below half a step past the largest f32",
           R"({"status":"ok","candidates":{"ids":[1],"scores":[3.4028235677973362e38]}})", ResponseKind::Ok, "",
           rows({1}, {FLT_MAX})),
      bad("score half a step past the largest f32",
          R"({"status":"ok","candidates":{"ids":[1],"scores":[-3.4028235677973366e38]}})",
          "invalid value: floating point `-3.4028235677973366e+38`, expected a finite f32 at line 1 column 71"),
      bad("score beyond the f32 range", R"({"status":"ok","candidates":{"ids":[1,2],"scores":[0.5,1e300]}})",
          "invalid value: floating point `1e+300`, expected a finite f32 at line 1 column 60"),
      bad("score below the f32 range", R"({"status":"ok","candidates":{"ids":[1,2],"scores":[0.5,-1e300]}})",
          "invalid value: floating point `-1e+300`, expected a finite f32 at line 1 column 61"),
      bad("score just past the largest f32", R"({"status":"ok","candidates":{"ids":[1,2],"scores":[0.5,3.5e38]}})",
          "invalid value: floating point `3.5e+38`, expected a finite f32 at line 1 column 61"),
      bad("more ids than scores", R"({"status":"ok","candidates":{"ids":[1,2],"scores":[1]}})",
       "ids and scores differ in length (2 ids, 1 scores) at line 1 column 53"),
      bad("missing scores", R"({"status":"ok","candidates":{"ids":[]}})", "missing field `scores` at line 1 column 37"),
      bad("missing ids", R"({"status":"ok","candidates":{"scores":[]}})", "missing field `ids` at line 1 column 40"),
      bad("status twice", R"({"status":"ok","status":"ok"})", "duplicate field `status` at line 1 column 23"),
      bad("message twice", R"({"status":"error","message":"a","message":"b"})",
       "duplicate field `message` at line 1 column 41"),
      bad("candidates twice", R"({"status":"ok","candidates":null,"candidates":null})",
       "duplicate field `candidates` at line 1 column 45"),
      bad("ids twice", R"({"status":"ok","candidates":{"ids":[],"ids":[],"scores":[]}})",
       "duplicate field `ids` at line 1 column 43"),
      bad("trailing garbage", R"({"status":"ok"} x)", "trailing characters at line 1 column 17"),
      bad("second value", R"({"status":"ok"}{})", "trailing characters at line 1 column 16"),
      bad("empty body", "", "EOF while parsing a value at line 1 column 0"),
      bad("cut short", R"({"status":"ok","candidates":{"ids":[1,)", "EOF while parsing a value at line 1 column 38"),
      bad("trailing comma", R"({"status":"ok",})", "trailing comma at line 1 column 16"),
      bad("bad escape in a skipped string", R"({"status":"ok","x":"\q"})", "invalid escape at line 1 column 22"),
      bad("invalid UTF-8 in a skipped string", "{\"status\":\"ok\",\"x\":\"\xFF\"}",
       "invalid unicode code point at line 1 column 22"),
      bad("nesting beyond the limit", R"({"status":"ok","x":)" + too_deep + "}",
       "recursion limit exceeded at line 1 column 146"),
  };
}

// A failing case must give exactly its expected text; a decoding case is compared field by field.
// SCOPED_TRACE puts the case name in any failure message.
TEST(DeserializeRpcResponseTest, AnswersDecodeOrFailWithTheReadersText) {
  for (const AnswerCase& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    const core::Result<Response> r = deserialize_rpc_response(c.body);
    if (!c.answer.has_value()) {
      EXPECT_ERROR_TEXT(r, c.error);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, c.answer->kind);
    EXPECT_EQ(r->message, c.answer->message);
    EXPECT_EQ(r->candidates, c.answer->candidates);
  }
}

// Integer scores are converted straight to float, while a number written with a fraction or an
// exponent goes through double first. Near 2^60 floats are 2^37 apart and doubles 2^8 apart, so in
// a double the trailing +1 is lost. -3 takes the negative integer path and 0.1 the double path.
TEST(DeserializeRpcResponseTest, IntegerScoresRoundOnceAndOtherNumbersThroughTheDouble) {
  // 2^60 + 2^36 + 1 lies just above the midpoint between two floats: rounded
  // once it goes up; through the double it first lands on the midpoint
  // (2^60 + 2^36) and then rounds to even, down.
  const std::string body =
      R"({"status":"ok","candidates":{"ids":[1,2,3,4],)"
      R"("scores":[1152921573326323713,1152921573326323713.0,-3,0.1]}})";
  ASSERT_OK_AND_ASSIGN(Response r, deserialize_rpc_response(body));
  ASSERT_TRUE(r.candidates.has_value());
  // The first score rounds up to the float after 2^60 and the ".0" form rounds down to 2^60. -3 is
  // exact, and 0.1 is the double 0.1 cast to float.
  const std::vector<float> want = {std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37), std::ldexp(1.0f, 60), -3.0f,
                                   static_cast<float>(0.1)};
  EXPECT_EQ(r.candidates->scores, want);
}

// Each value is malformed in its own way: truncated literals, leading zeros, bad exponents, stray
// commas, short or lone surrogate escapes, a raw tab, numbers out of double range, unclosed
// containers and a stray character.
TEST(DeserializeRpcResponseTest, SyntaxErrorsMatchTheEngineJsonReader) {
  // Malformed values inside a member the decoder skips: the text must be the
  // JSON reader's own, at the same place.
  const std::vector<std::string> bad_values = {
      "tru",   "nul",      "01",      "-",        "1.",      "1e",      "1e+",    "-a",      "[1,]",
      "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}",    "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"a\tb\"", "1e400",   "1e99999999999", "-1.5e99999999999",   "[",       "{",       "\"abc",   "@",
  };
  for (const std::string& v : bad_values) {
    const std::string body = "{\"status\":\"ok\",\n \"x\": " + v + "}";
    // The reference must itself fail; its message, with its line and column, is the text the
    // decoder has to give.
    const core::Result<core::JsonValue> reference = core::parse_json(body);
    SCOPED_TRACE(v);
    ASSERT_TRUE(reference.is_error());
    EXPECT_ERROR_TEXT(deserialize_rpc_response(body), reference.message());
  }
}

// A slow reference decoder over the generic JSON tree.
core::Result<Response> reference_decode(std::string_view body) {
  // Duplicate keys are kept as separate members so that single can find a repeated known key and
  // reject it.
  core::JsonReadOptions options;
  options.keep_duplicate_keys = true;
  ASSIGN_OR_RETURN(core::JsonValue v, core::parse_json(body, options));
  if (!v.is_object()) return core::Error("not an object");
  // Returns the one member named key, nullptr when there is none, or an error when the key appears
  // twice. Only known keys are looked up, so repeated unknown keys pass, as in the table.
  auto single = [](const core::JsonValue& object, std::string_view key) -> core::Result<const core::JsonValue*> {
    const core::JsonValue* found = nullptr;
    for (const core::JsonMember& m : object.members()) {
      if (m.key != key) continue;
      if (found != nullptr) return core::Error("twice");
      found = &m.value;
    }
    return found;
  };
  // The fast decoder is compared with this one only on success or failure and on the decoded
  // values. These error texts are therefore bare labels, and the order in which failures are
  // checked does not matter.
  ASSIGN_OR_RETURN(const core::JsonValue* status, single(v, "status"));
  ASSIGN_OR_RETURN(const core::JsonValue* message, single(v, "message"));
  ASSIGN_OR_RETURN(const core::JsonValue* candidates, single(v, "candidates"));
  Response out;
  if (message != nullptr) {
    if (!message->is_string()) return core::Error("message");
    out.message = message->string_value();
  }
  std::optional<core::CandidateSet> set;
  // A null candidates member counts as absent.
  if (candidates != nullptr && !candidates->is_null()) {
    if (!candidates->is_object()) return core::Error("candidates");
    ASSIGN_OR_RETURN(const core::JsonValue* ids, single(*candidates, "ids"));
    ASSIGN_OR_RETURN(const core::JsonValue* scores, single(*candidates, "scores"));
    // Both lists must be present and be arrays, even when empty.
    if (ids == nullptr || scores == nullptr || !ids->is_array() || !scores->is_array()) return core::Error("lists");
    set.emplace();
    for (const core::JsonValue& id : ids->elements()) {
      // Only a non-negative integer that fits in 64 bits is an id; floats, negatives and strings
      // fail.
      if (!id.is_u64()) return core::Error("id");
      set->ids.push_back(id.u64_value());
    }
    for (const core::JsonValue& s : scores->elements()) {
      // Integer scores are cast once from the integer, and floats go through double. Finiteness is
      // checked after the cast, so a double that rounds to an infinity in float fails.
      if (s.is_u64()) {
        set->scores.push_back(static_cast<float>(s.u64_value()));
      } else if (s.is_i64()) {
        set->scores.push_back(static_cast<float>(s.i64_value()));
      } else if (s.is_float()) {
        set->scores.push_back(static_cast<float>(s.float_value()));
      } else {
        return core::Error("score");
      }
      if (!std::isfinite(set->scores.back())) return core::Error("score");
    }
    // The lengths are compared only after both lists are read in full.
    if (set->ids.size() != set->scores.size()) return core::Error("lengths");
  }
  // Status is checked last, so bad candidates fail the answer whatever its status.
  if (status == nullptr || !status->is_string()) return core::Error("status");
  if (status->string_value() == "ok") {
    // Only "ok" keeps the candidates. "error" needs a message and drops the validated set, and any
    // other string is an unknown variant.
    out.candidates = std::move(set);
  } else if (status->string_value() == "error") {
    if (message == nullptr) return core::Error("message");
    out.kind = ResponseKind::Error;
  } else {
    return core::Error("variant");
  }
  return out;
}

// Each round applies one to three edits to a copy of a seed. An edit replaces a byte with one from
// the alphabet, deletes a byte, or truncates the body at a random position. The fixed generator
// seed makes every run damage the same bodies. Edits never lengthen a body, so its message stays
// no longer than the seed's.
TEST(DeserializeRpcResponseTest, DamagedAnswersAgreeWithTheTreeReference) {
  const std::vector<std::string> seeds = {
      R"({"status":"ok","message":"fine","candidates":{"ids":[3,1,7],"scores":[0.5,-2,1e3]},"x":[{"y":null}]})",
      R"({"candidates":{"scores":[1.25],"ids":[42]},"status":"error","message":"boom \u00e9"})",
      R"({"status":"ok","candidates":null,"pad":"aaaa\n\"bb","n":[true,false,-1.5e-3]})",
      // Scores at the edge of the f32 range: one changed digit crosses it.
      R"({"status":"ok","candidates":{"ids":[5,6],"scores":[3.4e38,-1e37]}})",
  };
  std::mt19937 rng(20240611);
  // The alphabet holds JSON punctuation, digits, the letters of true, false and null, white space,
  // and the two bytes of a UTF-8 character. A single one of those bytes can land alone and make
  // invalid UTF-8.
  const std::string alphabet = "{}[]:,\"\\-+.0123456789eEtrufalsn \n\xC3\xA9";
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string body = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // The emptiness test stops editing once a truncation empties the body, since rng() % 0 would
      // divide by zero.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const size_t at = rng() % body.size();
        switch (rng() % 3) {
          case 0:
            body[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            body.erase(at, 1);
            break;
          default:
            // at may be 0, which leaves an empty body for the next decode.
            body.resize(at);
            break;
        }
      }
      const core::Result<Response> fast = deserialize_rpc_response(body);
      const core::Result<Response> slow = reference_decode(body);
      // On disagreement the body and both messages are printed; error texts are not compared here.
      ASSERT_EQ(fast.is_ok(), slow.is_ok()) << body << "\n" << fast.message() << "\n" << slow.message();
      if (fast.is_ok()) {
        EXPECT_EQ(fast->kind, slow->kind) << body;
        EXPECT_EQ(fast->message, slow->message) << body;
        EXPECT_EQ(fast->candidates, slow->candidates) << body;
      }
    }
  }
}

// A decode given a check asks it between chunks of kDecodeCheckValues values
// (the rows' numbers and the values of members it skips alike) and gives
// the same answer; the check's error ends the decode with that error.
TEST(DeserializeRpcResponseTest, ACheckIsAskedBetweenChunksAndItsErrorEndsTheDecode) {
  constexpr uint64_t kChunk = kDecodeCheckValues;
  // numbers(n) gives "[0,1,...,n-1]", one integer value per element.
  auto numbers = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(i);
    return out + "]";
  };
  // Integer division in the expected counts keeps only completed chunks, so the 100 extra elements
  // on each list need not fill one.
  const size_t n = 3 * kChunk + 100;
  // Members "status" and "candidates", then "ids" and "scores" with n
  // elements each: 2 * n + 4 values begun.
  const std::string answer =
      R"({"status":"ok","candidates":{"ids":)" + numbers(n) + R"(,"scores":)" + numbers(n) + "}}";
  // The same bulk in a member the decoder skips.
  const std::string padded = R"({"status":"ok","pad":)" + numbers(2 * n) + "}";
  struct Case {
    std::string name;
    const std::string& body;
    uint64_t fail_at;  // the ask that answers an error; 0: none
    uint64_t asks;
  };
  // The padded body begins status, pad and its 2n elements, 2n + 2 values. A fail_at of 1 or 3
  // ends the decode at that ask.
  const std::vector<Case> cases = {
      {"rows", answer, 0, (2 * n + 4) / kChunk},
      {"rows, stopped at the third ask", answer, 3, 3},
      {"skipped member", padded, 0, (2 * n + 2) / kChunk},
      {"skipped member, stopped at the first ask", padded, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> asked;
    // Records each count it is given and fails on the fail_at-th ask. With fail_at 0 it never
    // fails, since asked holds at least one count once it is compared.
    const DecodeCheck check = [&](uint64_t values) {
      asked.push_back(values);
      return asked.size() == c.fail_at ? core::Status::io_error("decode answer from w: stopped") : core::OkStatus();
    };
    const core::Result<Response> checked = deserialize_rpc_response(c.body, check);
    std::vector<uint64_t> want;
    // Each ask must come exactly at a multiple of kChunk values begun, with no asks after a
    // failing one.
    for (uint64_t i = 1; i <= c.asks; ++i) want.push_back(i * kChunk);
    EXPECT_EQ(asked, want);
    if (c.fail_at != 0) {
      EXPECT_ERROR_TEXT(checked, "decode answer from w: stopped");
      // The check's status comes back unchanged, keeping its I/O error kind.
      EXPECT_TRUE(checked.is_io_error());
      continue;
    }
    ASSERT_OK(checked);
    // A decode with a check must give the same answer as one without.
    ASSERT_OK_AND_ASSIGN(Response plain, deserialize_rpc_response(c.body));
    EXPECT_EQ(checked->kind, plain.kind);
    EXPECT_EQ(checked->candidates, plain.candidates);
  }
  // The long answer must decode in full, with all n rows.
  ASSERT_OK_AND_ASSIGN(Response rows_back, deserialize_rpc_response(answer));
  ASSERT_TRUE(rows_back.candidates.has_value());
  EXPECT_EQ(rows_back.candidates->ids.size(), n);
}

// An answer holds at most the rows asked for: the first element past them,
// in "ids" or "scores", whichever comes first, makes it malformed at that
// element, before its type is looked at, and the decode ends there.
TEST(DeserializeRpcResponseTest, RowsPastTheNumberAskedForAreMalformed) {
  struct Case {
    std::string name;
    std::string body;
    uint64_t max_rows;
    // An empty error means the case must decode; otherwise its whole text is expected.
    std::string error;  // empty: decoded
  };
  // The error names max_rows and points at the first element past it. The "scores first" case
  // shows the bound applies to whichever list is read first. The string "x" fails the bound, not
  // its type, because the bound is checked first.
  const std::vector<Case> cases = {
      {"as many as asked for", R"({"status":"ok","candidates":{"ids":[1,2],"scores":[2,1]}})", 2, ""},
      {"fewer", R"({"status":"ok","candidates":{"ids":[1],"scores":[2]}})", 2, ""},
      {"none asked for, none given", R"({"status":"ok","candidates":{"ids":[],"scores":[]}})", 0, ""},
      {"none asked for, null", R"({"status":"ok","candidates":null})", 0, ""},
      {"one id more", R"({"status":"ok","candidates":{"ids":[1,2,3],"scores":[3,2,1]}})", 2,
       "more rows than the 2 asked for at line 1 column 41"},
      {"one score more, scores first", R"({"status":"ok","candidates":{"scores":[3, 2,1],"ids":[1,2,3]}})", 2,
       "more rows than the 2 asked for at line 1 column 45"},
      {"none asked for, one given", R"({"status":"ok","candidates":{"ids":[7],"scores":[1]}})", 0,
       "more rows than the 0 asked for at line 1 column 37"},
      {"the extra element is no number", R"({"status":"ok","candidates":{"ids":[1,"x"],"scores":[1]}})", 1,
       "more rows than the 1 asked for at line 1 column 39"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A check that never fails, passed only to reach the max_rows parameter.
    const DecodeCheck none = [](uint64_t) { return core::OkStatus(); };
    const core::Result<Response> r = deserialize_rpc_response(c.body, none, c.max_rows);
    if (!c.error.empty()) {
      EXPECT_ERROR_TEXT(r, c.error);
      continue;
    }
    ASSERT_OK(r);
    ASSERT_OK_AND_ASSIGN(Response unbounded, deserialize_rpc_response(c.body));
    // Within the bound the rows must match an unbounded decode.
    EXPECT_EQ(r->candidates, unbounded.candidates);
  }
  // Rows past the number asked for are not decoded: a long answer ends
  // before its first chunk of values.
  std::string ids;
  // Three chunks' worth of ids would set off asks if they were read. With max_rows 2 the third id
  // ends the decode first, so asked stays 0.
  for (uint64_t i = 0; i < 3 * kDecodeCheckValues; ++i) ids += (i == 0 ? "" : ",") + std::to_string(i);
  const std::string long_answer = R"({"status":"ok","candidates":{"ids":[)" + ids + R"(],"scores":[]}})";
  uint64_t asked = 0;
  const DecodeCheck count = [&](uint64_t) {
    ++asked;
    return core::OkStatus();
  };
  EXPECT_ERROR_TEXT(deserialize_rpc_response(long_answer, count, 2),
                    "more rows than the 2 asked for at line 1 column 41");
  EXPECT_EQ(asked, 0u);
}

// A worker's string quoted in an error is cut to its first kWorkerTextBytes
// bytes, back to a whole character, and "...": the text stays short however
// long the string.
TEST(DeserializeRpcResponseTest, AQuotedStringIsCutToItsStart) {
  // 3000 bytes, longer than the part that is kept.
  const std::string a(3000, 'a');
  const std::string a_kept = std::string(kWorkerTextBytes, 'a') + "...";
  // A two-byte character across the cut is left out whole.
  const std::string split = std::string(kWorkerTextBytes - 1, 'x') + "\xc3\xa9" + "tail";
  const std::string split_kept = std::string(kWorkerTextBytes - 1, 'x') + "...";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The column counts bytes through the closing quote. `{"status":"` is 11 bytes, then the string,
  // then one quote, giving 12 plus the string's length. The column reflects the full string,
  // though only its start is quoted.
  const std::vector<Case> cases = {
      {"unknown status", R"({"status":")" + a + R"("})",
       "unknown variant `" + a_kept + "`, expected `ok` or `error` at line 1 column " + std::to_string(12 + a.size())},
      {"string for the ids", R"({"status":"ok","candidates":{"ids":")" + a + R"(","scores":[]}})",
       "invalid type: string \"" + a_kept + "\", expected a sequence at line 1 column " +
           std::to_string(37 + a.size())},
      {"cut inside a character", R"({"status":")" + split + R"("})",
       "unknown variant `" + split_kept + "`, expected `ok` or `error` at line 1 column " +
           std::to_string(12 + split.size())},
      {"at the bound, whole", R"({"status":")" + std::string(kWorkerTextBytes, 'b') + R"("})",
       "unknown variant `" + std::string(kWorkerTextBytes, 'b') + "`, expected `ok` or `error` at line 1 column " +
           std::to_string(12 + kWorkerTextBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(deserialize_rpc_response(c.body), c.error);
  }
}

// Of a worker's message the decoder keeps the start, cut as any quoted
// string is; the rest is checked as it is read but not built, so a long
// message is malformed exactly where the whole would be.
TEST(DeserializeRpcResponseTest, AMessageIsKeptByItsStartAndCheckedWhole) {
  const std::string a(3000, 'a');
  const std::string a_kept = std::string(kWorkerTextBytes, 'a') + "...";
  const std::string split = std::string(kWorkerTextBytes - 1, 'x') + "\xc3\xa9" + "tail";
  const std::string split_kept = std::string(kWorkerTextBytes - 1, 'x') + "...";
  // 2000 escaped U+0085: two bytes each once decoded.
  std::string escaped;
  std::string nel;
  for (int i = 0; i < 2000; ++i) {
    escaped += "\\u0085";
    nel += "\xc2\x85";
  }
  // Damage past the kept start, after 2500 bytes of the message.
  const std::string head = R"({"status":"error","message":")" + std::string(2500, 'm');
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // when decoded
    std::string error;    // else: how the error the engine's reader gives for the body begins
  };
  // The message is kept under "ok" as under "error". One byte past the bound gains "...". In the
  // damaged cases the reader's message is expected exactly, even though the damage lies past the
  // part that is kept.
  const std::vector<Case> cases = {
      {"error message", R"({"status":"error","message":")" + a + R"("})", a_kept, ""},
      {"ok message", R"({"status":"ok","message":")" + a + R"("})", a_kept, ""},
      {"cut inside a character", R"({"status":"error","message":")" + split + R"("})", split_kept, ""},
      {"escapes", R"({"status":"error","message":")" + escaped + R"("})", core::utf8_excerpt(nel, kWorkerTextBytes),
       ""},
      {"at the bound, whole", R"({"status":"error","message":")" + std::string(kWorkerTextBytes, 'b') + R"("})",
       std::string(kWorkerTextBytes, 'b'), ""},
      {"one byte past the bound", R"({"status":"error","message":")" + std::string(kWorkerTextBytes + 1, 'b') + R"("})",
       std::string(kWorkerTextBytes, 'b') + "...", ""},
      {"invalid UTF-8", head + "\xff" + R"(tail"})", "", "invalid unicode code point at line 1 column "},
      {"invalid escape", head + R"(\q"})", "", "invalid escape at line 1 column "},
      {"control character", head + "\x01" + R"("})", "", "control character (\\u0000-\\u001F) found"},
      {"lone surrogate", head + R"(\udc00"})", "", "lone leading surrogate in hex escape at line 1 column "},
      {"cut short", head, "", "EOF while parsing a string at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Result<Response> r = deserialize_rpc_response(c.body);
    if (!c.error.empty()) {
      // The expected text is the reference reader's whole message; the case's error only checks
      // how it begins, so no column needs writing out.
      const core::Result<core::JsonValue> reference = core::parse_json(c.body);
      ASSERT_TRUE(reference.is_error());
      EXPECT_TRUE(reference.message().starts_with(c.error)) << reference.message();
      EXPECT_ERROR_TEXT(r, reference.message());
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->message, c.message);
  }
  // A long key that begins like a member's name is no member.
  EXPECT_ERROR_TEXT(deserialize_rpc_response(R"({"status)" + a + R"(":"ok"})"),
                    "missing field `status` at line 1 column " + std::to_string(a.size() + 14));
}

// A string is read chunk by chunk: a decode given a check asks it after every
// kJsonCheckStringBytes bytes of one string (with the count of values begun,
// which the string does not move), and the check's error ends the decode
// inside the string.
TEST(DeserializeRpcResponseTest, ALongStringAsksTheCheckBetweenChunks) {
  constexpr size_t kChunks = 16;
  // plain is exactly kChunks times kJsonCheckStringBytes bytes, so it fills kChunks whole chunks.
  const std::string plain(kChunks * core::kJsonCheckStringBytes, 'p');
  std::string nel;
  while (nel.size() < plain.size()) nel += "\xc2\x85";
  // Three-byte characters (U+2028): a run ends at the first character
  // boundary past its bound, after 65,538 bytes.
  std::string three_byte;
  while (three_byte.size() < plain.size()) three_byte += "\xe2\x80\xa8";
  // Cuts three_byte to whole characters, no longer than plain.
  three_byte.resize(plain.size() - plain.size() % 3);
  struct Case {
    std::string name;
    std::string body;
    uint64_t begun;  // values begun when the string is read
    size_t asks;     // with no error
  };
  // A message value, the value of a skipped member, and a key are all read through the same
  // chunked string reading.
  const std::vector<Case> cases = {
      {"message", R"({"status":"error","message":")" + plain + R"("})", 2, kChunks},
      {"two-byte characters", R"({"status":"error","message":")" + nel + R"("})", 2, kChunks},
      {"three-byte characters", R"({"status":"error","message":")" + three_byte + R"("})", 2,
       three_byte.size() / (core::kJsonCheckStringBytes + 2)},
      {"skipped member", R"({"status":"ok","pad":")" + plain + R"("})", 2, kChunks},
      {"key", R"({")" + plain + R"(":1,"status":"ok"})", 1, kChunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once with no failure and once failing at the third ask.
    for (const size_t fail_at : {size_t{0}, size_t{3}}) {
      std::vector<uint64_t> asked;
      const DecodeCheck check = [&](uint64_t values) {
        asked.push_back(values);
        return asked.size() == fail_at ? core::Status::io_error("decode answer from w: stopped") : core::OkStatus();
      };
      const core::Result<Response> r = deserialize_rpc_response(c.body, check);
      if (fail_at == 0) {
        ASSERT_OK(r);
        // Every ask gets the same count, since reading inside the string begins no new value.
        EXPECT_EQ(asked, std::vector<uint64_t>(c.asks, c.begun));
        ASSERT_OK_AND_ASSIGN(Response plain_decode, deserialize_rpc_response(c.body));
        // The checked decode must keep the same message as an unchecked one.
        EXPECT_EQ(r->message, plain_decode.message);
      } else {
        EXPECT_ERROR_TEXT(r, "decode answer from w: stopped");
        // The decode stops at the failing ask, with no asks after it.
        EXPECT_EQ(asked.size(), fail_at);
      }
    }
  }
}

}  // namespace
}  // namespace quivra::cluster
