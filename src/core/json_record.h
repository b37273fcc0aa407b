// The engine's JSON records (manifest entries, log lines, catalog entries,
// messages, trace records): each record format is declared once, as a table
// of (key, member, codec) that drives both its writer and its readers, so a
// field added to a record cannot shift another's meaning.
//
//   const JsonRecord<WalFlushRecord> kFlush{"WalFlushRecord", {
//       json_field<&WalFlushRecord::segment, SegmentName>("segment"),
//       json_field<&WalFlushRecord::since_id, json_codec::U64>("since_id"),
//       ...}};
//   std::string line = json_record_text(kFlush, record, JsonStyle::Compact);
//   Result<WalFlushRecord> back = parse_json_record(kFlush, line);
//
// The writer writes every member in table order (json_writer.h forms). The
// tree reader accepts the object form (keys in any order, unknown keys
// skipped with their values, a known key twice refused) and the array form
// (the values in table order), with the error texts below; the stream reader
// reads the object form straight from a JsonScanner.
//
// Errors are of kind Corruption, with texts "{message} at line L column C":
//
//   "missing field `k`"                 at the place before the record's
//                                       closing brace
//   "duplicate field `k`"               at the end of the second key
//   "invalid type: F, expected E"       F describes the value found: null,
//                                       boolean `true`, integer `5`,
//                                       floating point `1.5`, string "x",
//                                       sequence, map
//   "invalid value: integer `N`, expected u32"   negative or too wide
//   "invalid type: floating point `1.5`, expected u64"  a fraction or
//                                       exponent where an integer belongs
//   "invalid length N, expected E"      an array form that is too short
//   "trailing characters"               an array form that is too long
//   "unknown variant `x`, expected `a` or `b`"
//   "expected value"                    an enumeration given no string
//
// A scalar is blamed at its last byte, an array or object at the place
// before its opening bracket. A format whose messages differ (the SQL
// catalog) gives its records a RecordWording and codecs of its own.
//
// Thread-safety: pure functions; a JsonRecord is immutable once built and
// may be shared by any number of threads.
#pragma once

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_scanner.h"
#include "core/json_writer.h"
#include "core/status.h"

namespace quivra::core {

// ---- Scalar readers and error texts -----------------------------------------

// What `v` is, as the messages name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string json_describe(const JsonValue& v);

// The error text `message` placed at `at`.
Status json_error_at(std::string_view message, JsonPosition at);

// The place to blame `v` at (see above).
JsonPosition json_blame_position(const JsonValue& v);

// "invalid type: {what v is}, expected {expected}" at v.
Status json_invalid_type(const JsonValue& v, std::string_view expected);

// Typed scalar readers. `expected` names the target in messages ("u64",
// "u32", "u8").
Result<uint64_t> json_unsigned(const JsonValue& v, uint64_t max, std::string_view expected);
Result<std::string> json_string(const JsonValue& v);
Result<bool> json_bool(const JsonValue& v);
// Any JSON number. An integer becomes the nearest f64 (or, for json_f32, the
// nearest f32 directly); any other number is read as a double and, for
// json_f32, rounded to f32 (a magnitude beyond the f32 range becomes an
// infinity). Null, strings and everything else are refused.
Result<double> json_f64(const JsonValue& v);
Result<float> json_f32(const JsonValue& v);
// A JSON array of strings ("a sequence", elements "a string").
Result<std::vector<std::string>> json_string_list(const JsonValue& v);

// "unknown variant `{found}`, expected `a`, `b` or `c`" (without a position).
std::string json_unknown_variant_message(std::string_view found, std::span<const std::string_view> variants);

// An enumeration stored as one of `variants` ("merged" or "segment_only"); the
// form {"merged": null} is accepted too. Returns the index of the variant.
Result<size_t> json_unit_variant(const JsonValue& v, std::span<const std::string_view> variants);
Result<size_t> json_unit_variant(const JsonValue& v, std::initializer_list<std::string_view> variants);

// ---- The record decoder -------------------------------------------------------

// A record with the given keys, of which the first `required` must be present
// (in the object form, those listed in `omittable` may be left out; the array
// form still needs a value in their place). Accepts the object form (keys in
// any order, unknown keys skipped with their values, a known key twice
// refused) and the array form (the values in key order; at least `required`,
// at most array_length() of them: the keys from `array_size` on are object
// members only). `on_field(index, value)` is called for each field found, in
// text order; its error ends the decode. The object-only members come last:
// they are read (and a second one refused) only once the others are read and
// none of the required ones is missing. Fields not given keep whatever the
// caller put there before.
struct RecordShape {
  std::string_view name;  // "WalFlushRecord": messages expect "struct {name}"
  std::vector<std::string_view> keys;
  size_t required = 0;
  std::vector<size_t> omittable = {};
  size_t array_size = std::numeric_limits<size_t>::max();

  // The most values the array form holds.
  size_t array_length() const { return std::min(array_size, keys.size()); }
};
Status decode_record(const JsonValue& v, const RecordShape& shape,
                     const std::function<Status(size_t, const JsonValue&)>& on_field);

// The texts of decode_record's shape errors, for a format whose messages
// differ from those above (the SQL catalog). Each answers the whole error,
// position included. `wrong_length` is asked about an array form of fewer
// than `required` or more than array_length() elements; `missing_field` gets
// the object.
struct RecordWording {
  Status (*not_a_record)(const JsonValue& v, const RecordShape& shape);
  Status (*wrong_length)(const JsonValue& v, const RecordShape& shape);
  Status (*missing_field)(const JsonValue& record, std::string_view key);
};
// decode_record with the shape errors of `wording`.
Status decode_record(const JsonValue& v, const RecordShape& shape, const RecordWording& wording,
                     const std::function<Status(size_t, const JsonValue&)>& on_field);

// The object form straight from a scanner, without a tree: the members of
// the object whose brace is next (REQUIRES: s.peek() returned '{'), a known
// key given twice refused at that key before its value is read, unknown
// members skipped, then "missing field `k`" at the place before the closing
// brace for a required field not given. `on_field(index)` reads the value of
// field `index` from `s`. Returns the set of fields given, bit i for field i.
// REQUIRES: at most 64 keys, none object-only.
Result<uint64_t> decode_record_members(JsonScanner& s, const RecordShape& shape,
                                       const std::function<Status(size_t)>& on_field);

// Parses `text` (strict JSON, white space around the value allowed, nesting
// up to the reader's default limit) keeping duplicate keys, so that
// decode_record can refuse exactly the known ones.
Result<JsonValue> parse_record_text(std::string_view text);

// ---- Records declared once ----------------------------------------------------

// Where a field may be left out.
enum class JsonFieldUse : uint8_t {
  Required,        // given in both forms
  ObjectOptional,  // may be left out of the object form; holds its place in the array form
  Optional,        // may be left out of both (of the array form, with every field after it)
  ObjectOnly,      // object form only, may be left out, read after the others; never in the array form
};

// When the writer writes a member.
enum class JsonFieldWrite : uint8_t {
  Always,
  UnlessEmpty,  // left out when the value is empty (an absent optional, an empty list)
};

// One member of a record: its key, where it may be left out, and the
// functions that write, read, build the tree form of, and test for empty
// the record member it stands for. A function is null where its codec has no
// such operation (a record that is only written needs no readers). `In` is
// what the readers read from: a tree (const JsonValue&), a JsonScanner&, or a
// format's own tree.
template <typename R, typename In = const JsonValue&>
struct JsonField {
  std::string_view key;
  JsonFieldUse use = JsonFieldUse::Required;
  JsonFieldWrite write_rule = JsonFieldWrite::Always;
  void (*write)(JsonWriter&, const R&) = nullptr;
  Status (*read)(In, R&) = nullptr;
  JsonValue (*to_value)(const R&) = nullptr;
  bool (*empty)(const R&) = nullptr;
};

namespace detail {

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Record = C;
  using Value = T;
};

// The field whose value is `Access::get(record)`, coded by `Codec`.
template <typename R, typename T, typename Codec, typename In, typename Access>
JsonField<R, In> make_json_field(std::string_view key, JsonFieldUse use, JsonFieldWrite rule) {
  JsonField<R, In> f;
  f.key = key;
  f.use = use;
  f.write_rule = rule;
  if constexpr (requires(JsonWriter& w, const T& t) { Codec::write(w, t); }) {
    f.write = [](JsonWriter& w, const R& r) { Codec::write(w, Access::get(r)); };
  }
  if constexpr (requires(In in, T& t) {
                  { Codec::read(in, t) } -> std::same_as<Status>;
                }) {
    f.read = [](In in, R& r) -> Status { return Codec::read(in, Access::get(r)); };
  }
  if constexpr (requires(const T& t) {
                  { Codec::to_value(t) } -> std::same_as<JsonValue>;
                }) {
    f.to_value = [](const R& r) { return Codec::to_value(Access::get(r)); };
  }
  if constexpr (requires(const T& t) {
                  { Codec::empty(t) } -> std::same_as<bool>;
                }) {
    f.empty = [](const R& r) { return Codec::empty(Access::get(r)); };
  }
  return f;
}

template <auto Member>
struct MemberAccess {
  using Record = typename MemberOf<decltype(Member)>::Record;
  static auto& get(Record& r) { return r.*Member; }
  static const auto& get(const Record& r) { return r.*Member; }
};

template <typename R>
struct WholeAccess {
  static R& get(R& r) { return r; }
  static const R& get(const R& r) { return r; }
};

}  // namespace detail

// The field `key` for the member `Member` (a pointer to a data member of the
// record), written and read by `Codec`.
template <auto Member, typename Codec, typename In = const JsonValue&>
auto json_field(std::string_view key, JsonFieldUse use = JsonFieldUse::Required,
                JsonFieldWrite rule = JsonFieldWrite::Always) {
  using Access = detail::MemberAccess<Member>;
  using R = typename Access::Record;
  using T = typename detail::MemberOf<decltype(Member)>::Value;
  return detail::make_json_field<R, T, Codec, In, Access>(key, use, rule);
}

// A field that `Codec` writes and reads from the whole record rather than
// one member (a member of the text that the record does not hold, such as a
// fixed method name).
template <typename R, typename Codec, typename In = const JsonValue&>
JsonField<R, In> json_record_field(std::string_view key, JsonFieldUse use = JsonFieldUse::Required,
                                   JsonFieldWrite rule = JsonFieldWrite::Always) {
  return detail::make_json_field<R, R, Codec, In, detail::WholeAccess<R>>(key, use, rule);
}

// The shape decode_record reads for fields with these keys and uses.
// REQUIRES: the uses come in the order Required or ObjectOptional, then
// Optional, then ObjectOnly; at most 64 fields.
RecordShape json_record_shape(std::string_view name, std::span<const std::string_view> keys,
                              std::span<const JsonFieldUse> uses);

// One record format: its name (the messages' "struct {name}") and its
// fields in key order, with an optional wording of the shape errors.
template <typename R, typename In = const JsonValue&>
class JsonRecord {
 public:
  JsonRecord(std::string_view name, std::initializer_list<JsonField<R, In>> fields,
             const RecordWording* wording = nullptr)
      : fields_(fields), wording_(wording) {
    std::vector<std::string_view> keys;
    std::vector<JsonFieldUse> uses;
    for (const JsonField<R, In>& f : fields_) {
      // A member left out when empty needs a codec that can tell.
      assert(f.write_rule == JsonFieldWrite::Always || f.empty != nullptr);
      keys.push_back(f.key);
      uses.push_back(f.use);
    }
    shape_ = json_record_shape(name, keys, uses);
  }

  std::string_view name() const { return shape_.name; }
  std::span<const JsonField<R, In>> fields() const { return fields_; }
  const RecordShape& shape() const { return shape_; }
  // Null for the default texts.
  const RecordWording* wording() const { return wording_; }

 private:
  std::vector<JsonField<R, In>> fields_;
  RecordShape shape_;
  const RecordWording* wording_;
};

// Writes `value` as one object in `w`'s style: every member in table order,
// except one written UnlessEmpty whose value is empty.
// REQUIRES: `w` is where a value may be written; every field has a writer.
template <typename R, typename In>
void write_json_record(JsonWriter& w, const JsonRecord<R, In>& record, const R& value) {
  w.begin_object();
  for (const JsonField<R, In>& f : record.fields()) {
    if (f.write_rule == JsonFieldWrite::UnlessEmpty && f.empty(value)) continue;
    w.key(f.key);
    f.write(w, value);
  }
  w.end_object();
}

// The text of `value` in `style` (no line break at the end).
template <typename R, typename In>
std::string json_record_text(const JsonRecord<R, In>& record, const R& value, JsonStyle style) {
  JsonWriter w(style);
  write_json_record(w, record, value);
  return w.take();
}

// The tree form of `value`: the members the writer writes, in byte order of
// their keys (for callers that turn it into dictionaries), each built by its
// codec. REQUIRES: every field has a tree form.
template <typename R, typename In>
JsonValue json_record_value(const JsonRecord<R, In>& record, const R& value) {
  std::vector<const JsonField<R, In>*> fields;
  for (const JsonField<R, In>& f : record.fields()) {
    if (f.write_rule == JsonFieldWrite::UnlessEmpty && f.empty(value)) continue;
    fields.push_back(&f);
  }
  std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  JsonValue object = JsonValue::make_object();
  for (const JsonField<R, In>* f : fields) object.add_member(std::string(f->key), f->to_value(value));
  return object;
}

// Reads `v` into `out` (fields not given keep their values), with the
// record's wording. REQUIRES: every field has a tree reader.
template <typename R>
Status read_json_record(const JsonValue& v, const JsonRecord<R>& record, R& out) {
  const auto on_field = [&](size_t i, const JsonValue& f) { return record.fields()[i].read(f, out); };
  if (record.wording() != nullptr) return decode_record(v, record.shape(), *record.wording(), on_field);
  return decode_record(v, record.shape(), on_field);
}

// The record read from `v`, starting from a default value.
template <typename R>
Result<R> read_json_record(const JsonValue& v, const JsonRecord<R>& record) {
  R out{};
  RETURN_IF_ERROR(read_json_record(v, record, out));
  return out;
}

// One whole text (parse_record_text) read as the record.
template <typename R>
Result<R> parse_json_record(const JsonRecord<R>& record, std::string_view text) {
  ASSIGN_OR_RETURN(JsonValue v, parse_record_text(text));
  return read_json_record(v, record);
}

// The object whose brace is next in `s` read into `out`
// (decode_record_members); the set of fields given.
// REQUIRES: s.peek() returned '{'; every field has a reader.
template <typename R>
Result<uint64_t> read_json_record(JsonScanner& s, const JsonRecord<R, JsonScanner&>& record, R& out) {
  return decode_record_members(s, record.shape(), [&](size_t i) { return record.fields()[i].read(s, out); });
}

// ---- Codecs -----------------------------------------------------------------
//
// A codec is a type with static functions for one value type T:
//   static void write(JsonWriter& w, const T& value);
//   static Status read(In in, T& out);          // In: see JsonField
//   static JsonValue to_value(const T& value);  // the tree form (optional)
//   static bool empty(const T& value);          // for JsonFieldWrite::UnlessEmpty (optional)
// The codecs here write the forms of json_writer.h and read with the texts
// above.
namespace json_codec {

// An unsigned integer of T's width: "u64", "u32", "u16" or "u8" in messages.
template <std::unsigned_integral T>
struct Unsigned {
  static constexpr std::string_view kName = sizeof(T) == 8   ? "u64"
                                            : sizeof(T) == 4 ? "u32"
                                            : sizeof(T) == 2 ? "u16"
                                                             : "u8";
  static void write(JsonWriter& w, T value) { w.u64_value(value); }
  static Status read(const JsonValue& v, T& out) {
    ASSIGN_OR_RETURN(uint64_t n, json_unsigned(v, std::numeric_limits<T>::max(), kName));
    out = static_cast<T>(n);
    return OkStatus();
  }
  static JsonValue to_value(T value) { return JsonValue::make_u64(value); }
};
using U64 = Unsigned<uint64_t>;
using U32 = Unsigned<uint32_t>;
using U8 = Unsigned<uint8_t>;

// A float written with its shortest f32 digits (null when not finite); any
// number reads.
struct F32 {
  static void write(JsonWriter& w, float value) { w.f32_value(value); }
  static Status read(const JsonValue& v, float& out);
  static JsonValue to_value(float value);
};

// As F32 with f64 digits.
struct F64 {
  static void write(JsonWriter& w, double value) { w.f64_value(value); }
  static Status read(const JsonValue& v, double& out);
  static JsonValue to_value(double value);
};

struct Bool {
  static void write(JsonWriter& w, bool value) { w.bool_value(value); }
  static Status read(const JsonValue& v, bool& out);
  static JsonValue to_value(bool value) { return JsonValue::make_bool(value); }
};

struct String {
  static void write(JsonWriter& w, std::string_view value) { w.string_value(value); }
  static Status read(const JsonValue& v, std::string& out);
  static JsonValue to_value(const std::string& value) { return JsonValue::make_string(value); }
};

// An enumeration written by its name in `Names` (indexed by the
// enumerator's value) and read by json_unit_variant over the same names.
template <typename E, const auto& Names>
struct Enum {
  static std::string_view name(E value) { return Names[static_cast<size_t>(value)]; }
  static void write(JsonWriter& w, E value) { w.string_value(name(value)); }
  static Status read(const JsonValue& v, E& out) {
    ASSIGN_OR_RETURN(size_t i, json_unit_variant(v, std::span<const std::string_view>(Names)));
    out = static_cast<E>(i);
    return OkStatus();
  }
  static JsonValue to_value(E value) { return JsonValue::make_string(std::string(name(value))); }
};

// An optional value: null when absent (and null reads as absent); empty when
// absent.
template <typename C>
struct Optional {
  template <typename T>
    requires requires(JsonWriter& w, const T& t) { C::write(w, t); }
  static void write(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      C::write(w, *value);
    } else {
      w.null_value();
    }
  }
  template <typename T>
    requires requires(const JsonValue& v, T& t) { C::read(v, t); }
  static Status read(const JsonValue& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return OkStatus();
    }
    T value{};
    RETURN_IF_ERROR(C::read(v, value));
    out = std::move(value);
    return OkStatus();
  }
  template <typename T>
    requires requires(const T& t) { C::to_value(t); }
  static JsonValue to_value(const std::optional<T>& value) {
    return value ? C::to_value(*value) : JsonValue();
  }
  template <typename T>
  static bool empty(const std::optional<T>& value) {
    return !value.has_value();
  }
};

// A JSON array of the elements ("a sequence"); empty when it has none.
template <typename C>
struct List {
  template <typename T>
    requires requires(JsonWriter& w, const T& t) { C::write(w, t); }
  static void write(JsonWriter& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& v : values) C::write(w, v);
    w.end_array();
  }
  template <typename T>
    requires requires(const JsonValue& v, T& t) { C::read(v, t); }
  static Status read(const JsonValue& v, std::vector<T>& out) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.elements().size());
    for (const JsonValue& e : v.elements()) {
      T value{};
      RETURN_IF_ERROR(C::read(e, value));
      out.push_back(std::move(value));
    }
    return OkStatus();
  }
  template <typename T>
    requires requires(const T& t) { C::to_value(t); }
  static JsonValue to_value(const std::vector<T>& values) {
    JsonValue array = JsonValue::make_array();
    for (const T& v : values) array.push_back(C::to_value(v));
    return array;
  }
  template <typename T>
  static bool empty(const std::vector<T>& values) {
    return values.empty();
  }
};

// Checks that `v` is an array of exactly two values ("a tuple of size 2").
Status json_pair_shape(const JsonValue& v);

// A pair as a two-element array [first, second].
template <typename A, typename B>
struct Pair {
  template <typename T, typename U>
    requires requires(JsonWriter& w, const T& t, const U& u) {
      A::write(w, t);
      B::write(w, u);
    }
  static void write(JsonWriter& w, const std::pair<T, U>& value) {
    w.begin_array();
    A::write(w, value.first);
    B::write(w, value.second);
    w.end_array();
  }
  template <typename T, typename U>
    requires requires(const JsonValue& v, T& t, U& u) {
      A::read(v, t);
      B::read(v, u);
    }
  static Status read(const JsonValue& v, std::pair<T, U>& out) {
    RETURN_IF_ERROR(json_pair_shape(v));
    RETURN_IF_ERROR(A::read(v.elements()[0], out.first));
    return B::read(v.elements()[1], out.second);
  }
  template <typename T, typename U>
    requires requires(const T& t, const U& u) {
      A::to_value(t);
      B::to_value(u);
    }
  static JsonValue to_value(const std::pair<T, U>& value) {
    return JsonValue::make_array({A::to_value(value.first), B::to_value(value.second)});
  }
};

// A nested record of the table `Record` (a JsonRecord with static storage).
template <const auto& Record>
struct Nested {
  template <typename R>
  static void write(JsonWriter& w, const R& value) {
    write_json_record(w, Record, value);
  }
  template <typename R>
  static Status read(const JsonValue& v, R& out) {
    return read_json_record(v, Record, out);
  }
  template <typename R>
  static JsonValue to_value(const R& value) {
    return json_record_value(Record, value);
  }
};

}  // namespace json_codec

}  // namespace quivra::core
