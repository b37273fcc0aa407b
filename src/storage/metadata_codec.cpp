/*
 * Moves segment documents between memory and Arrow record batches. Writing splits each document's
 * metadata: keys naming a declared typed column, matched by ASCII-lower-cased name, go to that
 * column's builder, and the rest become one compact JSON object per row in metadata_json, beside
 * the id, text and embedding columns. RowMetadataDecoder, MetadataColumns and SegmentBatchByColumn
 * read it back, where a non-null typed value wins over a JSON member of the same name. Each reader
 * first tries scan_string_members and falls back to the tree reader, which reports the exact
 * error. TypedValueCheck finds the first value a typed column would refuse.
 */
#include "storage/metadata_codec.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/json_record.h"
#include "core/json_scanner.h"
#include "core/json_writer.h"
#include "core/typed_compare.h"
#include "core/unicode.h"
#include "storage/arrow_status.h"
#include "storage/metadata_batch.h"
#include "storage/metadata_values.h"
#include "storage/segment_schema.h"

namespace quivra::storage {

namespace {

// Index of `name` in the sorted, de-duplicated names of `normalized`, or -1.
int find_typed_column(const std::vector<TypedColumn>& normalized, std::string_view name) {
  // Binary search in byte order, so `normalized` must be sorted by name as std::string compares;
  // its names are lower-cased, so the key must be too: "Rank" finds nothing where "rank" finds the
  // column.
  const auto it = std::lower_bound(normalized.begin(), normalized.end(), name,
                                   [](const TypedColumn& c, std::string_view n) { return c.name < n; });
  // Callers test the result with >= 0; the index is also the position of the column's builder and
  // of its typed-value slot.
  if (it == normalized.end() || it->name != name) return -1;
  return static_cast<int>(it - normalized.begin());
}

// ---------------------------------------------------------------- writing

// Appends one typed value (or a null / empty list for no value) to the
// builder of a column of `type`: what typed_value_is_kept decides.
arrow::Status append_typed_value(core::ColumnType type, arrow::ArrayBuilder& builder,
                                 const std::optional<std::string_view>& value) {
  // The outer switch picks the storage family; Text, Json and Uuid leave it and reach the string
  // builder at the end.
  switch (type) {
    case core::ColumnType::Int:
    case core::ColumnType::Float:
    case core::ColumnType::Bool:
    case core::ColumnType::Date:
    case core::ColumnType::Timestamp: {
      // An absent value and one that parse_typed_scalar rejects are both written as null, so a
      // refused text is dropped rather than stored.
      const std::optional<TypedScalar> v = value ? parse_typed_scalar(type, *value) : std::nullopt;
      if (!v) return builder.AppendNull();
      // Only the five scalar types reach here, so default stands for Timestamp; each cast relies
      // on the builder having been made for arrow_type_of(type).
      switch (type) {
        case core::ColumnType::Int:
          return static_cast<arrow::Int64Builder&>(builder).Append(std::get<int64_t>(*v));
        case core::ColumnType::Float:
          return static_cast<arrow::DoubleBuilder&>(builder).Append(std::get<double>(*v));
        case core::ColumnType::Bool:
          return static_cast<arrow::BooleanBuilder&>(builder).Append(std::get<bool>(*v));
        case core::ColumnType::Date:
          return static_cast<arrow::Date32Builder&>(builder).Append(std::get<int32_t>(*v));
        default:
          return static_cast<arrow::TimestampBuilder&>(builder).Append(std::get<int64_t>(*v));
      }
    }
    case core::ColumnType::Vector: {
      auto& b = static_cast<arrow::ListBuilder&>(builder);
      // The list entry is opened before the value is looked at, so a row without a vector gets an
      // empty list, never a null.
      ARROW_RETURN_NOT_OK(b.Append());
      if (!value) return arrow::Status::OK();
      const std::vector<float> floats = read_vector_value(*value).values;
      if (floats.empty()) return arrow::Status::OK();  // no null pointer for memcpy
      return static_cast<arrow::FloatBuilder*>(b.value_builder())
          ->AppendValues(floats.data(), static_cast<int64_t>(floats.size()));
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  auto& b = static_cast<arrow::StringBuilder&>(builder);
  return value ? b.Append(*value) : b.AppendNull();
}

// True when `s` is written into a JSON string as it is (nothing to escape).
bool plain_json_text(std::string_view s) {
  // Control bytes below 0x20, the quote and the backslash need escapes in JSON; every other byte,
  // bytes of 0x80 and above included, counts as plain.
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == '"' || b == '\\') return false;
  }
  return true;
}

// Appends `"key":"value"` after `separator`, as append_json_string writes the
// two texts, in one step when neither needs escapes.
void append_json_member(std::string& out, char separator, std::string_view key, std::string_view value) {
  // One resize and two copies instead of appending piece by piece.
  if (plain_json_text(key) && plain_json_text(value)) {
    const size_t at = out.size();
    // Six bytes besides key and value: the separator, four quotes and the colon; key "a" and value
    // "b" add the 8 bytes ,"a":"b".
    out.resize(at + key.size() + value.size() + 6);
    char* p = out.data() + at;
    *p++ = separator;
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p = '"';
    return;
  }
  // At least one text needs escapes: append_json_string writes each one.
  out += separator;
  core::append_json_string(out, key);
  out += ':';
  core::append_json_string(out, value);
}

// Splits one document's metadata: typed keys by lower-cased name (the last in
// map order wins) into `typed_values`, the rest as one compact JSON object
// appended to `json`. False when there is no other key (nothing appended).
// The views point into `metadata`.
bool split_row_metadata(const SegmentMetadata& metadata, const std::vector<TypedColumn>& normalized,
                        std::vector<std::optional<std::string_view>>& typed_values, std::string& json) {
  // The slots carry over from the previous row, so they are cleared first; a typed column this row
  // lacks stays nullopt and is written as null.
  std::fill(typed_values.begin(), typed_values.end(), std::nullopt);
  bool any = false;
  for (const auto& [key, value] : metadata) {
    // Two keys that lower to one name, such as "Rank" and "rank", both land in that column's slot;
    // the later one in byte order, "rank", overwrites the other.
    const int column = normalized.empty() ? -1 : find_typed_column(normalized, core::ascii_lower(key));
    if (column >= 0) {
      typed_values[static_cast<size_t>(column)] = value;
      continue;
    }
    // The first untyped key opens the object with '{'; each later one is preceded by ','.
    append_json_member(json, any ? ',' : '{', key, value);
    any = true;
  }
  // A row whose keys all went to typed columns appends nothing and returns false, which the caller
  // turns into a null metadata_json.
  if (any) json += '}';
  return any;
}

// The batch of `n` rows of `columns` under `schema`, validated.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> finish_batch(const std::shared_ptr<arrow::Schema>& schema, int64_t n,
                                                                arrow::ArrayVector columns) {
  // A count mismatch is returned as Invalid before the batch is made; Validate then checks each
  // column's length and type against n and the schema.
  if (schema->num_fields() != static_cast<int>(columns.size())) {
    return arrow::Status::Invalid("Number of columns did not match schema: expected ", columns.size(),
                                  " fields, got ", schema->num_fields());
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(columns));
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

// A Utf8 or List offsets buffer's largest value.
constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max() - 1;

// AllocateBuffer hands out a unique_ptr, while Arrow arrays hold their buffers as shared_ptr.
arrow::Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes, arrow::MemoryPool* pool) {
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(bytes, pool));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// A Utf8 column of `n` rows whose row i holds text_of(i), or a null where
// null_of(i) says so.
template <typename TextOf, typename NullOf>
arrow::Result<std::shared_ptr<arrow::Array>> utf8_column(int64_t n, int64_t data_bytes, TextOf text_of,
                                                         NullOf null_of, arrow::MemoryPool* pool) {
  // Offsets are int32, so the column's total bytes must not exceed kMaxOffset; the check comes
  // before any allocation.
  if (data_bytes > kMaxOffset) {
    return arrow::Status::CapacityError("array cannot contain more than ", kMaxOffset, " bytes, have ", data_bytes);
  }
  // n + 1 offsets: row i spans [offset[i], offset[i + 1]) of the data buffer. REQUIRES: data_bytes
  // is at least the total size of the non-null rows' texts.
  ARROW_ASSIGN_OR_RAISE(auto offsets, allocate((n + 1) * static_cast<int64_t>(sizeof(int32_t)), pool));
  ARROW_ASSIGN_OR_RAISE(auto data, allocate(data_bytes, pool));
  // Made only at the first null row; a column without nulls keeps no validity buffer, which Arrow
  // reads as all valid.
  std::shared_ptr<arrow::Buffer> validity;
  int64_t nulls = 0;
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint8_t* out = data->mutable_data();
  int32_t at = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Every row records its start; a null row adds no bytes, so its span is empty.
    offset[i] = at;
    if (null_of(i)) {
      if (validity == nullptr) {
        ARROW_ASSIGN_OR_RAISE(validity, allocate(arrow::bit_util::BytesForBits(n), pool));
        // Rows before the first null were valid, so all bits start set and only null rows are
        // cleared.
        arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, n, true);
      }
      arrow::bit_util::ClearBit(validity->mutable_data(), i);
      ++nulls;
      continue;
    }
    // A cache hint only; text_of must accept any row index below n, null rows included.
    if (i + 2 < n) __builtin_prefetch(text_of(i + 2).data());  // texts lie anywhere in memory
    const std::string_view text = text_of(i);
    // memcpy is skipped for an empty text, whose data() may be null.
    if (!text.empty()) std::memcpy(out + at, text.data(), text.size());
    at += static_cast<int32_t>(text.size());
  }
  // The closing offset equals the bytes written: texts "ab", null, "c" give offsets 0, 2, 2, 3.
  offset[n] = at;
  return std::make_shared<arrow::StringArray>(n, std::move(offsets), std::move(data), std::move(validity), nulls);
}

// Builds the List<Float32> embedding column. With any_embedding every row is valid, and a document
// with no embedding or an empty one gets an empty list; without it every row is null. Either way
// all rows' floats lie back to back in one buffer.
arrow::Result<std::shared_ptr<arrow::Array>> embedding_column(std::span<const SegmentDocument> docs, bool any_embedding,
                                                              arrow::MemoryPool* pool) {
  const auto n = static_cast<int64_t>(docs.size());
  const auto float_list = arrow::list(arrow::field("item", arrow::float32(), true));
  int64_t values = 0;
  // The floats are only counted when some document has an embedding; otherwise values stays 0 and
  // the float buffer is empty.
  if (any_embedding) {
    for (const SegmentDocument& d : docs) values += d.embedding ? static_cast<int64_t>(d.embedding->size()) : 0;
  }
  // List offsets are int32 as well, so the total number of floats is capped at kMaxOffset.
  if (values > kMaxOffset) {
    return arrow::Status::CapacityError("List array cannot contain more than ", kMaxOffset, " elements, have ", values);
  }
  ARROW_ASSIGN_OR_RAISE(auto offsets, allocate((n + 1) * static_cast<int64_t>(sizeof(int32_t)), pool));
  ARROW_ASSIGN_OR_RAISE(auto floats, allocate(values * static_cast<int64_t>(sizeof(float)), pool));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto* out = reinterpret_cast<float*>(floats->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  int64_t nulls = 0;
  int32_t at = 0;
  if (any_embedding) {
    for (int64_t i = 0; i < n; ++i) {
      offset[i] = at;
      const auto& e = docs[static_cast<size_t>(i)].embedding;
      // A missing or empty embedding copies nothing, so offset[i + 1] equals offset[i]: sizes 3,
      // none, 2 give offsets 0, 3, 3, 5.
      if (e && !e->empty()) {
        std::memcpy(out + at, e->data(), e->size() * sizeof(float));
        at += static_cast<int32_t>(e->size());
      }
    }
  } else {
    // No document of the file has an embedding: every row is null.
    std::fill(offset, offset + n, 0);
    // The validity buffer is made even for n == 0 (zero bytes); bits are only written when there
    // are rows.
    ARROW_ASSIGN_OR_RAISE(validity, allocate(arrow::bit_util::BytesForBits(n), pool));
    if (n > 0) arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, n, false);
    nulls = n;
  }
  offset[n] = at;
  // The child float array has no validity buffer: no float is ever null.
  auto value_array = std::make_shared<arrow::FloatArray>(values, std::move(floats));
  return std::make_shared<arrow::ListArray>(float_list, n, std::move(offsets), std::move(value_array),
                                            std::move(validity), nulls);
}

// The batch of `docs`; split_row(i, typed_values, json) splits row i's
// metadata as split_row_metadata does.
template <typename SplitRow>
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch_direct(const std::shared_ptr<arrow::Schema>& schema,
                                                                      const std::vector<TypedColumn>& normalized,
                                                                      std::span<const SegmentDocument> docs,
                                                                      bool any_embedding, SplitRow split_row) {
  // Columns come in the order id, text, the typed columns in `normalized` order, metadata_json,
  // embedding; the schema must list its fields the same way, which finish_batch checks by count
  // and Validate by type.
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  const auto n = static_cast<int64_t>(docs.size());

  // One pass copies the ids and sums the text sizes, which utf8_column needs up front to size its
  // data buffer.
  ARROW_ASSIGN_OR_RAISE(auto id_buffer, allocate(n * static_cast<int64_t>(sizeof(uint64_t)), pool));
  auto* id_out = reinterpret_cast<uint64_t*>(id_buffer->mutable_data());
  int64_t text_bytes = 0;
  for (int64_t i = 0; i < n; ++i) {
    id_out[i] = docs[static_cast<size_t>(i)].id;
    text_bytes += static_cast<int64_t>(docs[static_cast<size_t>(i)].text.size());
  }

  // The metadata of every row first: typed values into their builders, the
  // other keys into one text of JSON objects with their row boundaries.
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> typed_builders;
  // One builder per typed column, reserved for n rows since each row appends exactly one entry to
  // every builder.
  typed_builders.reserve(normalized.size());
  for (const TypedColumn& c : normalized) {
    std::unique_ptr<arrow::ArrayBuilder> b;
    ARROW_RETURN_NOT_OK(arrow::MakeBuilder(pool, arrow_type_of(c.type.column_type), &b));
    ARROW_RETURN_NOT_OK(b->Reserve(n));
    typed_builders.push_back(std::move(b));
  }
  // One slot per typed column, refilled by split_row for each row; the views point into that row's
  // metadata.
  std::vector<std::optional<std::string_view>> typed_values(normalized.size());
  std::string json_text;
  // Row i's object spans json_ends[i - 1] to json_ends[i] of json_text, and a null row repeats the
  // previous end: objects of 9 bytes, none and 7 bytes give ends 9, 9, 16.
  std::vector<size_t> json_ends(static_cast<size_t>(n));  // end of row i's object in json_text
  std::vector<uint8_t> json_null(static_cast<size_t>(n));
  json_text.reserve(docs.size() * 96);
  for (size_t i = 0; i < docs.size(); ++i) {
    // split_row appends the row's object, if any, to json_text; false marks the row null.
    json_null[i] = split_row(i, typed_values, json_text) ? 0 : 1;
    json_ends[i] = json_text.size();
    // Every typed column gets an entry for this row, a null when the row has no value, so all
    // builders reach length n.
    for (size_t c = 0; c < normalized.size(); ++c) {
      ARROW_RETURN_NOT_OK(append_typed_value(normalized[c].type.column_type, *typed_builders[c], typed_values[c]));
    }
  }

  arrow::ArrayVector columns;
  columns.reserve(normalized.size() + 4);
  // The id array takes the buffer with no validity: ids are never null.
  columns.push_back(std::make_shared<arrow::UInt64Array>(n, std::move(id_buffer)));
  ARROW_ASSIGN_OR_RAISE(
      auto texts, utf8_column(
                      n, text_bytes, [&](int64_t i) { return std::string_view(docs[static_cast<size_t>(i)].text); },
                      [](int64_t) { return false; }, pool));
  columns.push_back(std::move(texts));
  // Finished in `normalized` order, matching the order of the builders and of the schema's typed
  // fields.
  for (auto& b : typed_builders) {
    ARROW_ASSIGN_OR_RAISE(auto array, b->Finish());
    columns.push_back(std::move(array));
  }
  ARROW_ASSIGN_OR_RAISE(
      auto metadata, utf8_column(
                         n, static_cast<int64_t>(json_text.size()),
                         [&](int64_t i) {
                           // Row i's object, sliced out of json_text by the row ends; a null row
                           // yields an empty view whose bytes are never copied.
                           const size_t begin = i == 0 ? 0 : json_ends[static_cast<size_t>(i) - 1];
                           return std::string_view(json_text).substr(begin, json_ends[static_cast<size_t>(i)] - begin);
                         },
                         [&](int64_t i) { return json_null[static_cast<size_t>(i)] != 0; }, pool));
  columns.push_back(std::move(metadata));
  ARROW_ASSIGN_OR_RAISE(auto embeddings, embedding_column(docs, any_embedding, pool));
  columns.push_back(std::move(embeddings));

  return finish_batch(schema, n, std::move(columns));
}

// build_batch_direct over the rows' own metadata maps.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch_from_maps(const std::shared_ptr<arrow::Schema>& schema,
                                                                         const std::vector<TypedColumn>& normalized,
                                                                         std::span<const SegmentDocument> docs,
                                                                         bool any_embedding) {
  return build_batch_direct(
      schema, normalized, docs, any_embedding,
      [&](size_t i, std::vector<std::optional<std::string_view>>& typed_values, std::string& json) {
        // The documents' map nodes lie anywhere in memory: ask for a later
        // document's first node while this one is split.
        if (i + 4 < docs.size() && !docs[i + 4].metadata.empty()) __builtin_prefetch(&*docs[i + 4].metadata.begin());
        return split_row_metadata(docs[i].metadata, normalized, typed_values, json);
      });
}

// build_batch_direct with row i's metadata taken from row first + i of
// `metadata` (the rows' maps are not read). Each key is matched to its typed
// column once for the whole batch, and a row's keys are walked in byte order
// as in its map, so every row splits as split_row_metadata splits the map.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> build_batch_from_columns(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<TypedColumn>& normalized,
    std::span<const SegmentDocument> docs, bool any_embedding, const MetadataBatch& metadata, size_t first) {
  // REQUIRES: finish() has run on `metadata`, so its columns are in key order.
  const std::vector<MetadataBatchColumn>& columns = metadata.columns();
  // typed_of[k] is column k's typed-column index, found once for the whole batch instead of once
  // per row; -1 keeps the key in metadata_json.
  std::vector<int> typed_of(columns.size(), -1);
  if (!normalized.empty()) {
    for (size_t k = 0; k < columns.size(); ++k) {
      typed_of[k] = find_typed_column(normalized, core::ascii_lower(columns[k].key));
    }
  }
  return build_batch_direct(
      schema, normalized, docs, any_embedding,
      [&](size_t i, std::vector<std::optional<std::string_view>>& typed_values, std::string& json) {
        // Cleared per row, as split_row_metadata does, since the slots carry over between rows.
        std::fill(typed_values.begin(), typed_values.end(), std::nullopt);
        bool any = false;
        for (size_t k = 0; k < columns.size(); ++k) {
          // docs[i] pairs with metadata row first + i; batch_from_doc_span has checked that these
          // rows exist.
          const uint32_t code = columns[k].codes[first + i];
          if (code == MetadataBatchColumn::kMissing) continue;
          const std::string_view value = columns[k].text(code);
          // Two keys of one row that map to one typed column overwrite in key order, so the later
          // key wins, as in the map form.
          if (typed_of[k] >= 0) {
            typed_values[static_cast<size_t>(typed_of[k])] = value;
            continue;
          }
          append_json_member(json, any ? ',' : '{', columns[k].key, value);
          any = true;
        }
        if (any) json += '}';
        return any;
      });
}

// ---------------------------------------------------------------- reading

bool has_float_child(const arrow::DataType& type) {
  // Only a List whose items are Float32 counts as an embedding column; any other type is read as
  // no embeddings.
  return type.id() == arrow::Type::LIST &&
         static_cast<const arrow::ListType&>(type).value_type()->id() == arrow::Type::FLOAT;
}

// The floats of row `row` of a List<Float32> array. REQUIRES: not null there.
std::vector<float> list_floats(const arrow::ListArray& list, int64_t row) {
  // value_offset and value_length read the list's own offsets; the child's raw_values already
  // account for the child array's slice offset.
  const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
  const int64_t start = list.value_offset(row);
  const int64_t length = list.value_length(row);
  const float* raw = values.raw_values() + start;
  return std::vector<float>(raw, raw + length);
}

// Renders the value at `row` as text for the metadata map. REQUIRES: the row is not null and
// `array` has the Arrow type of `type`. Date and Timestamp render as their stored integers (Date32
// as days), Vector through render_vector_value, Text, Json and Uuid as the stored string.
std::string render_typed(core::ColumnType type, const arrow::Array& array, int64_t row) {
  switch (type) {
    case core::ColumnType::Int:
      return render_int_value(static_cast<const arrow::Int64Array&>(array).Value(row));
    case core::ColumnType::Float:
      return render_float_value(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case core::ColumnType::Bool:
      return render_bool_value(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case core::ColumnType::Date:
      return render_int_value(static_cast<const arrow::Date32Array&>(array).Value(row));
    case core::ColumnType::Timestamp:
      return render_int_value(static_cast<const arrow::TimestampArray&>(array).Value(row));
    case core::ColumnType::Vector: {
      const std::vector<float> floats = list_floats(static_cast<const arrow::ListArray&>(array), row);
      return render_vector_value(floats.data(), floats.size());
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  return std::string(static_cast<const arrow::StringArray&>(array).GetView(row));
}

// The bytes of a fixed-width number of a typed column, on which alone its
// rendered text (render_typed) depends. REQUIRES: `type` is Int, Float, Date
// or Timestamp.
uint64_t typed_number_bits(core::ColumnType type, const arrow::Array& array, int64_t row) {
  // Lets SegmentBatchByColumn render each distinct number of a column once; equal bits render
  // alike, and distinct bits that render alike still get one code, because intern merges equal
  // texts.
  switch (type) {
    case core::ColumnType::Int:
      return static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(array).Value(row));
    case core::ColumnType::Float:
      return std::bit_cast<uint64_t>(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case core::ColumnType::Date:
      // Zero-extended through uint32, so -1 gives 0x00000000FFFFFFFF; only equality of the bits is
      // ever used.
      return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<const arrow::Date32Array&>(array).Value(row)));
    case core::ColumnType::Timestamp:
      return static_cast<uint64_t>(static_cast<const arrow::TimestampArray&>(array).Value(row));
    // Not reached under the precondition; the caller renders other types row by row.
    default:
      return 0;
  }
}

// Reads a `metadata_json` text: a JSON object whose values are strings,
// handing each member to `on_member(key, value)` in text order (a repeated
// key comes twice; the later one wins when stored). Keys are lower-cased when
// `lower_keys`.
template <typename OnMember>
core::Status read_metadata_object(std::string_view text, bool lower_keys, OnMember on_member) {
  // Text that is not JSON fails here and that status is returned as is.
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_record_text(text));
  if (!value.is_object()) return core::json_invalid_type(value, "a map");
  // All values are checked before any member is handed on, so on a type error on_member has seen
  // nothing.
  for (core::JsonMember& m : value.members()) {
    if (!m.value.is_string()) return core::json_invalid_type(m.value, "a string");
  }
  for (core::JsonMember& m : value.members()) {
    // The key is moved when kept as is and replaced by its lower-cased copy otherwise; the value
    // string is moved out of the tree.
    on_member(lower_keys ? core::ascii_lower(m.key) : std::move(m.key), std::move(m.value.string_value()));
  }
  return core::OkStatus();
}

// Reads a `metadata_json` object of strings straight from its text, without
// a tree: after each member's key (lower-cased when `lower_keys`)
// read_value(scanner, key) reads or skips the string value that follows and
// returns false when that fails. False for any text that is not an object of
// strings; the tree reader (read_metadata_object) then gives the exact error,
// or the same members.
template <typename ReadValue>
bool scan_string_members(std::string_view text, bool lower_keys, std::string& key, ReadValue read_value) {
  // `key` is the caller's buffer, reused across members and rows.
  core::JsonScanner scanner(text);
  // Text that does not start with '{' goes straight to the tree reader.
  if (scanner.peek() != '{' || scanner.open_container().is_error()) return false;
  for (bool first = true;; first = false) {
    core::Result<bool> more = scanner.next_member(first, key);
    if (more.is_error()) return false;
    if (!*more) break;
    if (scanner.peek() != '"') return false;  // not a string: the tree reader names the error
    if (lower_keys) {
      // Only ASCII A to Z are lowered; every other byte, UTF-8 ones included, stays as it is.
      for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!read_value(scanner, key)) return false;
  }
  // A failing finish also returns false, leaving the text to the tree reader.
  return scanner.finish().is_ok();
}

// The typed columns of a batch that its rows' metadata is decoded from: the
// normalized list's columns that the batch holds, each decoded by its
// declared type when the batch stores it with that type's Arrow type, else by
// the type its Arrow type stands for. None under the base-schema rules.
struct BatchTypedColumn {
  // The normalized name, under which the rendered value is stored in the decoded map.
  std::string name;
  core::ColumnType type;
  // Borrowed from the batch; valid only while the batch lives.
  const arrow::Array* array;
};
// One entry per declared typed column that the batch holds by name and whose values can be read,
// in normalized order.
std::vector<BatchTypedColumn> batch_typed_columns(const arrow::RecordBatch& batch,
                                                  const std::vector<TypedColumn>& typed_columns, bool base) {
  std::vector<BatchTypedColumn> out;
  // Under the base-schema rules a batch has no typed columns to read.
  if (base) return out;
  const arrow::Schema& schema = *batch.schema();
  for (TypedColumn& c : normalize_typed_columns(typed_columns)) {
    // A declared column the batch lacks is skipped; its keys are then found only in metadata_json.
    const int index = schema.GetFieldIndex(c.name);
    if (index < 0) continue;
    const arrow::Array* array = batch.column(index).get();
    core::ColumnType type = c.type.column_type;
    if (!arrow_type_holds(type, *array->type())) {
      // Written under another declared type (the declaration changed since):
      // the values are read by the type they were stored with.
      const std::optional<TypedColumn> stored = typed_column_from_field(*schema.field(index));
      // When neither the declared type nor the field's stored type fits the array, the column is
      // skipped and its values are not decoded.
      if (!stored || !arrow_type_holds(stored->type.column_type, *array->type())) continue;
      type = stored->type.column_type;
    }
    out.push_back(BatchTypedColumn{std::move(c.name), type, array});
  }
  return out;
}

// Decodes the metadata of rows of one batch; the batch's columns are looked
// up once. `base` says whether the base-schema rules apply. Valid while the
// batch lives.
class RowMetadataDecoder {
 public:
  // Typed columns are resolved once here; decode is then a walk over one row.
  RowMetadataDecoder(const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns, bool base)
      : base_(base), typed_(batch_typed_columns(batch, typed_columns, base)) {
    // A missing metadata_json is allowed outside the base-schema rules; its type is checked in
    // decode, so each decoded row reports the corruption.
    const int json_index = batch.schema()->GetFieldIndex("metadata_json");
    if (json_index >= 0) {
      json_column_ = batch.column(json_index).get();
      json_is_utf8_ = json_column_->type_id() == arrow::Type::STRING;
    }
  }

  // Builds the row's map: the metadata_json members first, then every non-null typed value over a
  // member of the same name. {"rank":"x"} with 5 in an Int column rank gives rank = "5".
  core::Result<SegmentMetadata> decode(int64_t row) const {
    SegmentMetadata out;
    if (json_column_ == nullptr) {
      // Only the base-schema rules require metadata_json; otherwise the row's metadata is its
      // typed values alone.
      if (base_) return core::Status::corruption("missing metadata_json column");
    } else {
      if (!json_is_utf8_) return core::Status::corruption("metadata_json type");
      // A null metadata_json means the row has no untyped keys.
      if (!json_column_->IsNull(row)) {
        const std::string_view text = static_cast<const arrow::StringArray&>(*json_column_).GetView(row);
        std::string key;
        // Members go straight into the map without a JSON tree; each key is moved out of the
        // scanner's buffer, which next_member refills.
        const bool read = scan_string_members(text, /*lower_keys=*/!base_, key,
                                              [&](core::JsonScanner& scanner, std::string& member) {
                                                std::string value;
                                                if (scanner.read_string(&value).is_error()) return false;
                                                // Members come in key order from the writer, so the
                                                // hint makes each insertion constant time; a repeated
                                                // key takes the later value.
                                                out.insert_or_assign(out.end(), std::move(member), std::move(value));
                                                return true;
                                              });
        // The scan gave up part way: what it stored is dropped and the text is read again by the
        // tree reader, which returns the error or the same members.
        if (!read) {
          out.clear();
          RETURN_IF_ERROR(read_metadata_object(text, /*lower_keys=*/!base_, [&](std::string k, std::string value) {
            out[std::move(k)] = std::move(value);
          }));
        }
      }
    }
    // Typed values come last, so a non-null one overwrites a member of the same name; a null typed
    // value leaves the member.
    for (const BatchTypedColumn& t : typed_) {
      if (t.array->IsNull(row)) continue;
      out[t.name] = render_typed(t.type, *t.array, row);
    }
    return out;
  }

 private:
  bool base_ = false;
  std::vector<BatchTypedColumn> typed_;
  const arrow::Array* json_column_ = nullptr;
  bool json_is_utf8_ = false;
};

// The decoder of a whole (unprojected) batch.
RowMetadataDecoder whole_batch_decoder(const arrow::RecordBatch& batch,
                                       const std::vector<TypedColumn>& typed_columns) {
  // The decoder gets the typed columns typed_columns_of_batch gives for this schema, and the
  // schema itself decides whether the base-schema rules apply.
  const arrow::Schema& schema = *batch.schema();
  return RowMetadataDecoder(batch, typed_columns_of_batch(schema, typed_columns), is_base_segment_schema(schema));
}

// The id column must exist and be UInt64, else corruption; the pointer borrows from the batch.
core::Result<const arrow::UInt64Array*> id_column(const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName("id");
  if (column == nullptr) return core::Status::corruption("missing id column");
  if (column->type_id() != arrow::Type::UINT64) return core::Status::corruption("id type");
  return static_cast<const arrow::UInt64Array*>(column.get());
}

core::Result<const arrow::StringArray*> text_column(const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName("text");
  if (column == nullptr) return core::Status::corruption("missing text column");
  if (column->type_id() != arrow::Type::STRING) return core::Status::corruption("text type");
  return static_cast<const arrow::StringArray*>(column.get());
}

// Appends the documents of the rows row_at(0), ..., row_at(count - 1) of
// `batch` to `docs`. On an error `docs` may hold some of them.
template <typename RowFn>
core::Status append_docs(const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns, size_t count,
                         RowFn row_at, std::vector<SegmentDocument>& docs) {
  // id and text are required: a missing or mistyped one fails before any document is appended.
  ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, id_column(batch));
  ASSIGN_OR_RETURN(const arrow::StringArray* texts, text_column(batch));
  const auto embedding_column = batch.GetColumnByName("embedding");
  const arrow::ListArray* embeddings = nullptr;
  // An embedding column that is not a List of Float32 is ignored, and the documents get no
  // embedding.
  if (embedding_column != nullptr && has_float_child(*embedding_column->type())) {
    embeddings = static_cast<const arrow::ListArray*>(embedding_column.get());
  }
  const RowMetadataDecoder decoder = whole_batch_decoder(batch, typed_columns);

  // Grows to at least double the capacity, keeping repeated appends amortised: size 10, capacity
  // 16 and count 20 reserve max(30, 32) = 32.
  if (docs.capacity() - docs.size() < count) docs.reserve(std::max(docs.size() + count, 2 * docs.capacity()));
  for (size_t i = 0; i < count; ++i) {
    const int64_t row = row_at(i);
    // The document is added before its fields are read, so on an error it stays, partly filled, at
    // the end of `docs`.
    SegmentDocument& d = docs.emplace_back();
    d.id = ids->Value(row);
    d.text.assign(texts->GetView(row));
    ASSIGN_OR_RETURN(d.metadata, decoder.decode(row));
    if (embeddings != nullptr && !embeddings->IsNull(row)) d.embedding = list_floats(*embeddings, row);
  }
  return core::OkStatus();
}

// append_docs into a fresh vector, returned only when every row decoded.
template <typename RowFn>
core::Result<std::vector<SegmentDocument>> decode_docs(const arrow::RecordBatch& batch,
                                                       const std::vector<TypedColumn>& typed_columns,
                                                       size_t count, RowFn row_at) {
  std::vector<SegmentDocument> docs;
  RETURN_IF_ERROR(append_docs(batch, typed_columns, count, row_at, docs));
  return docs;
}

}  // namespace

// Whether `text` is a valid value for a column of `type`: scalars must parse, a vector must be
// read whole, and Text, Json and Uuid take any text.
bool typed_value_is_kept(core::ColumnType type, std::string_view text) {
  switch (type) {
    case core::ColumnType::Int:
    case core::ColumnType::Float:
    case core::ColumnType::Bool:
    case core::ColumnType::Date:
    case core::ColumnType::Timestamp:
      return parse_typed_scalar(type, text).has_value();
    case core::ColumnType::Vector:
      return read_vector_value(text).whole;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  return true;
}

// Also enforces a declared vector_dim: a whole vector of 2 floats is refused under vector_dim 3;
// without a dimension this is typed_value_is_kept.
bool typed_value_is_accepted(const core::ColumnTypeSpec& spec, std::string_view text) {
  if (spec.column_type != core::ColumnType::Vector || !spec.vector_dim) {
    return typed_value_is_kept(spec.column_type, text);
  }
  const VectorValue value = read_vector_value(text);
  return value.whole && value.values.size() == *spec.vector_dim;
}

// Normalized once, so every lookup searches the sorted, lower-cased names.
TypedValueCheck::TypedValueCheck(const std::vector<TypedColumn>& typed_columns)
    : columns_(normalize_typed_columns(typed_columns)) {}

// The typed column a metadata key goes to, ignoring ASCII case: "RANK", "Rank" and "rank" all find
// column rank.
const TypedColumn* TypedValueCheck::column_of(std::string_view key) const {
  if (columns_.empty()) return nullptr;
  // The names are lower-cased: compare the key's ASCII-lower-cased bytes
  // with them, without making the lower-cased key.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Bytes are compared as unsigned char, the order std::string uses, so lower_bound agrees with
  // how columns_ is sorted.
  const auto before = [&](const TypedColumn& c, std::string_view k) {
    return std::lexicographical_compare(c.name.begin(), c.name.end(), k.begin(), k.end(), [&](char a, char b) {
      return static_cast<unsigned char>(lower(a)) < static_cast<unsigned char>(lower(b));
    });
  };
  const auto it = std::lower_bound(columns_.begin(), columns_.end(), key, before);
  // lower_bound gives only the first name not before the key; the length and byte checks confirm
  // an exact case-folded match.
  if (it == columns_.end() || it->name.size() != key.size()) return nullptr;
  for (size_t i = 0; i < key.size(); ++i) {
    if (it->name[i] != lower(key[i])) return nullptr;
  }
  return &*it;
}

// Rows in order, returning the first refused value; nothing when every value is accepted or there
// are no typed columns.
std::optional<RefusedTypedValue> TypedValueCheck::first_refused(std::span<const SegmentDocument> docs) const {
  if (columns_.empty()) return std::nullopt;
  for (size_t row = 0; row < docs.size(); ++row) {
    if (auto refused = first_refused(row, docs[row].metadata)) return refused;
  }
  return std::nullopt;
}

// The column form of the check, giving the same refusal as the map form over the batch's rows.
// REQUIRES: the batch's columns are in key order (finish() has run).
std::optional<RefusedTypedValue> TypedValueCheck::first_refused(const MetadataBatch& batch) const {
  if (columns_.empty()) return std::nullopt;
  // Columns in key order, so within a row the first refusal found is the
  // one the map form finds first: a later column of a row meets only rows
  // before the refusal found so far.
  const std::vector<MetadataBatchColumn>& columns = batch.columns();
  std::optional<RefusedTypedValue> first;
  std::vector<uint8_t> verdict;  // per text code: 0 not parsed yet, 1 kept, 2 refused
  std::vector<const TypedColumn*> typed_of(columns.size(), nullptr);
  std::vector<size_t> earlier;   // the columns before this one that name its typed column
  for (size_t k = 0; k < columns.size(); ++k) {
    const MetadataBatchColumn& values = columns[k];
    const TypedColumn* column = column_of(values.key);
    typed_of[k] = column;
    if (column == nullptr) continue;
    earlier.clear();
    // Earlier columns naming the same typed column differ from this key only in case, as "Rank"
    // and "rank" do.
    for (size_t j = 0; j < k; ++j) {
      if (typed_of[j] == column) earlier.push_back(j);
    }
    // Codes are 1-based, so entry 0 is unused and the table holds ends.size() + 1 entries.
    verdict.assign(values.ends.size() + 1, 0);
    // Rows at or after a refusal already found cannot give an earlier one, so the scan stops
    // before them.
    const size_t rows = first ? first->row : values.codes.size();
    for (size_t row = 0; row < rows; ++row) {
      const uint32_t code = values.codes[row];
      if (code == MetadataBatchColumn::kMissing) continue;
      // A row holding both this key and an earlier key naming the same typed column is refused as
      // a conflict.
      const auto named = std::find_if(earlier.begin(), earlier.end(), [&](size_t j) {
        return columns[j].codes[row] != MetadataBatchColumn::kMissing;
      });
      if (named != earlier.end()) {
        const MetadataBatchColumn& other = columns[*named];
        // The refusal carries the earlier key's text and both keys: row 3 with "Rank":"1" and
        // "rank":"2" gives text "1" and keys Rank, rank.
        first = RefusedTypedValue{row, *column, std::string(other.text(other.codes[row])), {other.key, values.key}};
        break;
      }
      // Verdicts are kept per text code within this column.
      if (verdict[code] == 0) verdict[code] = typed_value_is_accepted(column->type, values.text(code)) ? 1 : 2;
      if (verdict[code] == 2) {
        // A value the column refuses; breaking skips later rows, none of which could come first.
        first = RefusedTypedValue{row, *column, std::string(values.text(code)), {}};
        break;
      }
    }
  }
  return first;
}

// Typed keys go under their lower-cased names, the rest unchanged; two keys lowering to one name
// keep the one later in byte order, as the writer does.
SplitMetadata split_metadata_for_columns(const SegmentMetadata& metadata,
                                         const std::vector<TypedColumn>& typed_columns) {
  const std::vector<TypedColumn> normalized = normalize_typed_columns(typed_columns);
  SplitMetadata out;
  for (const auto& [key, value] : metadata) {
    std::string lower = core::ascii_lower(key);
    if (find_typed_column(normalized, lower) >= 0) {
      out.typed[std::move(lower)] = value;
    } else {
      out.rest[key] = value;
    }
  }
  return out;
}

// One entry per document, in order: the text the writer would route to `column`, or nullopt; each
// map is split as split_metadata_for_columns does.
std::vector<std::optional<std::string>> typed_values_of_documents(
    const std::vector<SegmentDocument>& docs, const TypedColumn& column,
    const std::vector<TypedColumn>& typed_columns) {
  // Looked up by the lower-cased name, the form split.typed uses.
  const std::string name = core::ascii_lower(column.name);
  std::vector<std::optional<std::string>> out;
  out.reserve(docs.size());
  for (const SegmentDocument& d : docs) {
    SplitMetadata split = split_metadata_for_columns(d.metadata, typed_columns);
    const auto it = split.typed.find(name);
    out.push_back(it == split.typed.end() ? std::nullopt : std::optional<std::string>(std::move(it->second)));
  }
  return out;
}

// Checks the typed column names, normalizes them, and decides once whether any document has an
// embedding, which selects the embedding column's null rule.
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_docs(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<TypedColumn>& typed_columns,
    const std::vector<SegmentDocument>& docs) {
  RETURN_IF_ERROR(check_typed_column_names(typed_columns));
  const std::vector<TypedColumn> normalized = normalize_typed_columns(typed_columns);
  const bool any_embedding =
      std::any_of(docs.begin(), docs.end(), [](const SegmentDocument& d) { return d.embedding.has_value(); });
  return guard_arrow([&] { return build_batch_from_maps(schema, normalized, docs, any_embedding); });
}

namespace detail {

// Takes already normalized columns and the embedding flag from the caller, unlike batch_from_docs,
// which works both out itself.
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_doc_span(const std::shared_ptr<arrow::Schema>& schema,
                                                                      const std::vector<TypedColumn>& normalized,
                                                                      std::span<const SegmentDocument> docs,
                                                                      bool any_embedding) {
  return guard_arrow([&] { return build_batch_from_maps(schema, normalized, docs, any_embedding); });
}

// Same, with metadata read from rows first to first + docs.size() - 1 of `metadata` instead of the
// documents' maps.
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_doc_span(const std::shared_ptr<arrow::Schema>& schema,
                                                                      const std::vector<TypedColumn>& normalized,
                                                                      std::span<const SegmentDocument> docs,
                                                                      bool any_embedding, const MetadataBatch& metadata,
                                                                      size_t first) {
  // Checks first + docs.size() <= rows without the addition: rows 10, first 8 and 3 documents fail
  // since 10 - 8 < 3.
  if (first > metadata.rows() || metadata.rows() - first < docs.size()) {
    return core::Status::internal("metadata batch shorter than its rows");
  }
  return guard_arrow(
      [&] { return build_batch_from_columns(schema, normalized, docs, any_embedding, metadata, first); });
}

}  // namespace detail

namespace detail {

// Every row of the batch, appended under capture_exceptions; on an error `docs` may hold some of
// them.
core::Status append_docs_from_batch(const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns,
                                    std::vector<SegmentDocument>& docs) {
  return core::capture_exceptions([&] {
    return append_docs(batch, typed_columns, static_cast<size_t>(batch.num_rows()),
                       [](size_t i) { return static_cast<int64_t>(i); }, docs);
  });
}

}  // namespace detail

core::Result<std::vector<SegmentDocument>> docs_from_batch(const arrow::RecordBatch& batch,
                                                           const std::vector<TypedColumn>& typed_columns) {
  return core::capture_exceptions([&] {
    return decode_docs(batch, typed_columns, static_cast<size_t>(batch.num_rows()),
                       [](size_t i) { return static_cast<int64_t>(i); });
  });
}

// Only the listed rows, in the order given, repeats included. REQUIRES: each index is a row of the
// batch.
core::Result<std::vector<SegmentDocument>> docs_from_batch_rows(const arrow::RecordBatch& batch,
                                                                const std::vector<TypedColumn>& typed_columns,
                                                                const std::vector<int64_t>& rows) {
  return core::capture_exceptions(
      [&] { return decode_docs(batch, typed_columns, rows.size(), [&](size_t i) { return rows[i]; }); });
}

// The decoder is built for this one call; decode_batch_metadata builds one for all rows.
core::Result<SegmentMetadata> decode_row_metadata(const arrow::RecordBatch& batch,
                                                  const std::vector<TypedColumn>& typed_columns,
                                                  int64_t row) {
  return core::capture_exceptions([&] {
    return whole_batch_decoder(batch, typed_columns).decode(row);
  });
}

// Every row's metadata with its id, in row order; the first failing row ends it with its error.
core::Result<std::vector<std::pair<SegmentMetadata, uint64_t>>> decode_batch_metadata(
    const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns) {
  return core::capture_exceptions([&]() -> core::Result<std::vector<std::pair<SegmentMetadata, uint64_t>>> {
    ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, id_column(batch));
    const RowMetadataDecoder decoder = whole_batch_decoder(batch, typed_columns);
    std::vector<std::pair<SegmentMetadata, uint64_t>> out;
    out.reserve(static_cast<size_t>(batch.num_rows()));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      ASSIGN_OR_RETURN(SegmentMetadata metadata, decoder.decode(row));
      out.emplace_back(std::move(metadata), ids->Value(row));
    }
    return out;
  });
}

// The columns needed to answer `keys`: id, each key that is a typed column decoded from this file,
// and metadata_json unless every key names a typed-column field. Keys rank and tag, rank an Int
// column, give id, rank, metadata_json.
std::vector<std::string> metadata_fields_for_keys(const arrow::Schema& file_schema,
                                                  const std::vector<TypedColumn>& typed_columns,
                                                  const MetadataKeys& keys) {
  std::vector<std::string> fields = {"id"};
  bool all_typed = true;
  // Base-schema files have no typed columns; otherwise only the declared columns this file holds
  // count.
  const std::vector<TypedColumn> decoded = is_base_segment_schema(file_schema)
                                               ? std::vector<TypedColumn>()
                                               : normalize_typed_columns(typed_columns_of_batch(file_schema, typed_columns));
  for (const std::string& key : keys) {
    // Keys are compared as given with the lower-cased normalized names.
    if (find_typed_column(decoded, key) >= 0) fields.push_back(key);
    // The writer routes every key that names a typed column of the file to
    // that column, so `metadata_json` never holds such a key.
    const std::shared_ptr<arrow::Field> field = file_schema.GetFieldByName(key);
    // Whether a key needs metadata_json is judged from the file's field alone: a key with no
    // field, or with a field that is not a typed column, needs it.
    if (field == nullptr || !typed_column_from_field(*field).has_value()) all_typed = false;
  }
  if (!all_typed) fields.push_back("metadata_json");
  return fields;
}

// Reads the wanted keys of a batch into a rows by keys grid plus one typed source per key.
// REQUIRES: `keys` is sorted, since every lookup uses lower_bound.
core::Status MetadataColumns::reset(const arrow::RecordBatch& batch, const arrow::Schema& file_schema,
                                    const std::vector<TypedColumn>& typed_columns, const MetadataKeys& keys) {
  return core::capture_exceptions([&]() -> core::Status {
    // Emptied first, so a failed reset leaves no rows.
    ids_ = nullptr;
    rows_ = 0;
    key_count_ = keys.size();
    ASSIGN_OR_RETURN(ids_, id_column(batch));
    rows_ = batch.num_rows();
    const bool base = is_base_segment_schema(file_schema);

    // Under the base-schema rules no typed column is resolved.
    const std::vector<BatchTypedColumn> typed =
        batch_typed_columns(batch, base ? std::vector<TypedColumn>() : typed_columns_of_batch(file_schema, typed_columns),
                            base);
    // A key without a typed column keeps a TypedSource with no array.
    typed_.assign(key_count_, TypedSource{});
    for (const BatchTypedColumn& t : typed) {
      const auto it = std::lower_bound(keys.begin(), keys.end(), t.name);
      if (it != keys.end() && *it == t.name) typed_[static_cast<size_t>(it - keys.begin())] = {t.array, t.type};
    }

    // Row-major: row r's key k is cell r * key_count_ + k, so with 3 keys row 2's key 1 is cell 7.
    const size_t cells = key_count_ * static_cast<size_t>(rows_);
    // json_values_ only grows, so its strings keep their capacity across batches; json_present_
    // alone says which cells hold a value, and is cleared for each batch.
    if (json_values_.size() < cells) json_values_.resize(cells);
    json_present_.assign(cells, 0);
    const int json_index = batch.schema()->GetFieldIndex("metadata_json");
    // With no metadata_json or no wanted keys only typed values can answer, and every cell stays
    // absent.
    if (json_index < 0 || key_count_ == 0) return core::OkStatus();
    const arrow::Array& json = *batch.column(json_index);
    if (json.type_id() != arrow::Type::STRING) return core::Status::corruption("metadata_json type");
    const auto& texts = static_cast<const arrow::StringArray&>(json);
    std::string key;
    for (int64_t row = 0; row < rows_; ++row) {
      // A null object leaves the row's cells absent.
      if (texts.IsNull(row)) continue;
      const size_t first = static_cast<size_t>(row) * key_count_;
      const std::string_view text = texts.GetView(row);
      // Only wanted members are copied; the rest are skipped.
      if (read_wanted_members(text, !base, keys, first, key)) continue;
      // Anything but a well-formed object of strings takes the tree reader,
      // which gives its exact error (or the same members).
      std::fill(json_present_.begin() + static_cast<std::ptrdiff_t>(first),
                json_present_.begin() + static_cast<std::ptrdiff_t>(first + key_count_), 0);
      // The tree reader hands every member over, and store_member keeps only the wanted ones.
      RETURN_IF_ERROR(read_metadata_object(text, /*lower_keys=*/!base, [&](std::string member, std::string value) {
        store_member(keys, first, member, std::move(value));
      }));
    }
    return core::OkStatus();
  });
}

void MetadataColumns::store_member(const MetadataKeys& keys, size_t first, std::string_view key, std::string&& value) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  // A key not in `keys` is dropped.
  if (it == keys.end() || *it != key) return;
  const size_t cell = first + static_cast<size_t>(it - keys.begin());
  json_values_[cell] = std::move(value);  // a repeated key: the later value wins
  json_present_[cell] = 1;
}

bool MetadataColumns::read_wanted_members(std::string_view text, bool lower_keys, const MetadataKeys& keys,
                                          size_t first, std::string& key) {
  return scan_string_members(text, lower_keys, key, [&](core::JsonScanner& scanner, const std::string& member) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), member);
    // An unwanted member's string is read and discarded so the scan can go on past it.
    if (it == keys.end() || *it != member) return scanner.read_string(nullptr).is_ok();
    const size_t cell = first + static_cast<size_t>(it - keys.begin());
    std::string& slot = json_values_[cell];
    // The slot's old text is cleared but its capacity kept.
    slot.clear();
    if (scanner.read_string(&slot).is_error()) return false;
    // Presence is set only once the string was read.
    json_present_[cell] = 1;
    return true;
  });
}

// A non-null typed value first, else the metadata_json member, else nothing. A typed value is
// rendered into `scratch`, so its view lasts until scratch changes; a member's view lasts until
// the next reset.
std::optional<std::string_view> MetadataColumns::text(size_t key, int64_t row, std::string& scratch) const {
  const TypedSource& t = typed_[key];
  if (t.array != nullptr && !t.array->IsNull(row)) {
    scratch = render_typed(t.type, *t.array, row);
    return std::string_view(scratch);
  }
  const size_t cell = static_cast<size_t>(row) * key_count_ + key;
  if (json_present_[cell] != 0) return std::string_view(json_values_[cell]);
  return std::nullopt;
}

// Only Int and Float typed values come as numbers; every other type, and any key read from
// metadata_json, gives nothing.
std::optional<TypedNumber> MetadataColumns::typed_number(size_t key, int64_t row) const {
  const TypedSource& t = typed_[key];
  if (t.array == nullptr || t.array->IsNull(row)) return std::nullopt;
  if (t.type == core::ColumnType::Int) {
    return TypedNumber{core::ColumnType::Int, static_cast<const arrow::Int64Array&>(*t.array).Value(row)};
  }
  if (t.type == core::ColumnType::Float) {
    return TypedNumber{core::ColumnType::Float, static_cast<const arrow::DoubleArray&>(*t.array).Value(row)};
  }
  return std::nullopt;
}

}  // namespace quivra::storage

namespace quivra::storage {

// Returns the text's 1-based code, equal texts sharing one. slots is an open-addressing table of
// codes, 0 meaning empty, probed linearly; its size is a power of two, so the mask picks a slot.
uint32_t SegmentBatchByColumn::KeyValues::intern(std::string_view text) {
  if (slots.empty()) slots.assign(16, 0);
  const size_t h = std::hash<std::string_view>{}(text);
  size_t mask = slots.size() - 1;
  size_t at = h & mask;
  for (;; at = (at + 1) & mask) {
    const uint32_t code = slots[at];
    if (code == 0) break;
    // Code c's text is bytes[ends[c - 2], ends[c - 1]), code 1 starting at 0.
    const size_t begin = code == 1 ? 0 : ends[code - 2];
    if (std::string_view(bytes).substr(begin, ends[code - 1] - begin) == text) return code;
  }
  // Not found: the probe stopped at an empty slot, which takes the new code.
  bytes.append(text);
  ends.push_back(bytes.size());
  const uint32_t code = static_cast<uint32_t>(ends.size());
  slots[at] = code;
  // Doubling once more than half the slots are used keeps an empty slot for every probe to stop
  // at: the 9th distinct text in 16 slots makes 32.
  if (2 * ends.size() > slots.size()) {
    // At most half full: rehash into twice the room.
    std::vector<uint32_t> grown(2 * slots.size(), 0);
    // Each code is placed again from its text's hash, since slot positions depend on the mask.
    mask = grown.size() - 1;
    for (uint32_t c = 1; c <= ends.size(); ++c) {
      const size_t begin = c == 1 ? 0 : ends[c - 2];
      size_t to = std::hash<std::string_view>{}(std::string_view(bytes).substr(begin, ends[c - 1] - begin)) & mask;
      while (grown[to] != 0) to = (to + 1) & mask;
      grown[to] = c;
    }
    slots = std::move(grown);
  }
  return code;
}

// The smallest power of two, at least 64, that is at least 2 * rows: 100 rows give 256 slots.
void SegmentBatchByColumn::NumberCodes::clear(size_t rows) {
  // Room for every row to hold a distinct number: no growth within a batch.
  size_t capacity = 64;
  while (capacity < 2 * rows) capacity *= 2;
  // A table of the right size is reused, its slots reset in place.
  if (slots.size() == capacity) {
    std::fill(slots.begin(), slots.end(), Slot{});
  } else {
    slots.assign(capacity, Slot{});
  }
}

// Returns the code slot of `bits`, 0 for a number not seen since clear, for the caller to fill.
// Each row adds at most one number and clear sized the table to at least twice the rows, so a
// probe always meets an empty slot.
uint32_t& SegmentBatchByColumn::NumberCodes::find_or_add(uint64_t bits) {
  const size_t mask = slots.size() - 1;
  // The bits are mixed by a multiply and the upper half of the product taken before masking to a
  // slot.
  for (size_t at = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots[at];
    if (!slot.used) {
      slot.used = true;
      slot.bits = bits;
      return slot.code;
    }
    if (slot.bits == bits) return slot.code;
  }
}

// A new key gets code 0 (absent) for every row, which needs rows_ already set.
size_t SegmentBatchByColumn::key_position(std::string_view name) {
  // The writer puts each row's members in key order, so the key after the
  // last one found is nearly always the next one met.
  if (next_key_ < keys_.size() && keys_[next_key_].name == name) return next_key_++;
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (keys_[k].name == name) {
      next_key_ = k + 1;
      return k;
    }
  }
  KeyValues& added = keys_.emplace_back();
  added.name.assign(name);
  added.codes.assign(static_cast<size_t>(rows_), 0);
  next_key_ = keys_.size();
  return keys_.size() - 1;
}

core::Status SegmentBatchByColumn::decode_row(int64_t row) {
  const size_t r = static_cast<size_t>(row);
  const std::string_view text = json_->GetView(row);
  // Each row starts the key-order guess again at the first key.
  next_key_ = 0;
  const bool read = scan_string_members(text, /*lower_keys=*/!base_, member_,
                                        [&](core::JsonScanner& scanner, std::string& key) {
                                          // value_ is a buffer reused for every member.
                                          if (scanner.read_string(&value_).is_error()) return false;
                                          // A repeated key: the later value wins.
                                          KeyValues& values = keys_[key_position(key)];
                                          // A repeated key stores its later code over the earlier
                                          // one.
                                          values.codes[r] = values.intern(value_);
                                          return true;
                                        });
  if (read) return core::OkStatus();
  // Anything but a well-formed object of strings takes the tree reader,
  // which gives its exact error (or the same members).
  for (KeyValues& values : keys_) values.codes[r] = 0;
  // Keys the failed scan added stay in keys_, their codes for this row reset like all others; only
  // the tree reader's members are kept.
  return read_metadata_object(text, /*lower_keys=*/!base_, [&](std::string key, std::string value) {
    KeyValues& values = keys_[key_position(key)];
    values.codes[r] = values.intern(value);
  });
}

// Decodes a whole batch by key: each key's distinct texts interned once, with a code per row (0
// when absent), from metadata_json first and then from the typed columns; views are filled last.
core::Status SegmentBatchByColumn::reset(const arrow::RecordBatch& batch,
                                         const std::vector<TypedColumn>& typed_columns) {
  return core::capture_exceptions([&]() -> core::Status {
    // Everything is cleared first, so a failure leaves no rows or keys from the previous batch.
    ids_ = nullptr;
    texts_ = nullptr;
    embeddings_ = nullptr;
    json_ = nullptr;
    rows_ = 0;
    keys_.clear();
    ASSIGN_OR_RETURN(ids_, id_column(batch));
    ASSIGN_OR_RETURN(texts_, text_column(batch));
    const auto embedding_column = batch.GetColumnByName("embedding");
    if (embedding_column != nullptr && has_float_child(*embedding_column->type())) {
      embeddings_ = static_cast<const arrow::ListArray*>(embedding_column.get());
    }
    const arrow::Schema& schema = *batch.schema();
    // base_ decides whether keys are lower-cased and whether metadata_json is required.
    base_ = is_base_segment_schema(schema);
    const int64_t rows = batch.num_rows();
    // An empty batch has no keys; the id and text columns were still checked.
    if (rows == 0) return core::OkStatus();

    const int json_index = schema.GetFieldIndex("metadata_json");
    if (json_index < 0) {
      if (base_) return core::Status::corruption("missing metadata_json column");
    } else {
      const arrow::Array& json = *batch.column(json_index);
      if (json.type_id() != arrow::Type::STRING) return core::Status::corruption("metadata_json type");
      json_ = static_cast<const arrow::StringArray*>(&json);
    }
    // Set before decoding, since key_position sizes each new key's codes by rows_.
    rows_ = rows;
    if (json_ != nullptr) {
      // Null rows are skipped, leaving their codes at 0.
      for (int64_t row = 0; row < rows_; ++row) {
        if (!json_->IsNull(row)) RETURN_IF_ERROR(decode_row(row));
      }
    }
    // A typed value replaces a `metadata_json` member of the same name.
    for (const BatchTypedColumn& t : batch_typed_columns(batch, typed_columns_of_batch(schema, typed_columns), base_)) {
      // A typed column shares the key of a JSON member of the same name, and on its non-null rows
      // its codes replace the member's.
      KeyValues& values = keys_[key_position(t.name)];
      const bool is_text = t.type == core::ColumnType::Text || t.type == core::ColumnType::Json ||
                           t.type == core::ColumnType::Uuid;
      const bool is_number = t.type == core::ColumnType::Int || t.type == core::ColumnType::Float ||
                             t.type == core::ColumnType::Date || t.type == core::ColumnType::Timestamp;
      // Cleared for each number column, as the codes it remembers belong to this key's values
      // alone.
      if (is_number) number_codes_.clear(static_cast<size_t>(rows_));
      for (int64_t row = 0; row < rows_; ++row) {
        if (t.array->IsNull(row)) continue;
        uint32_t code = 0;
        // Text kinds are interned straight from the stored string.
        if (is_text) {
          code = values.intern(static_cast<const arrow::StringArray&>(*t.array).GetView(row));
        } else if (is_number) {
          // A batch repeats few distinct numbers: each is rendered and
          // interned once, its code then found by its bytes.
          uint32_t& known = number_codes_.find_or_add(typed_number_bits(t.type, *t.array, row));
          // known == 0 marks a number first met; it is rendered into value_ and interned once, so
          // 1000 rows holding only 1 and 2 render twice.
          if (known == 0) known = values.intern(value_ = render_typed(t.type, *t.array, row));
          code = known;
        } else {
          // Bool and Vector values are rendered on every row; intern still gives equal texts one
          // code.
          code = values.intern(value_ = render_typed(t.type, *t.array, row));
        }
        values.codes[static_cast<size_t>(row)] = code;
      }
    }
    // Views are built only after all interning, since appending to bytes may move its storage;
    // views[c] is the text of code c + 1.
    for (KeyValues& values : keys_) {
      values.views.clear();
      values.views.reserve(values.ends.size());
      for (size_t c = 0; c < values.ends.size(); ++c) {
        const size_t begin = c == 0 ? 0 : values.ends[c - 1];
        values.views.push_back(std::string_view(values.bytes).substr(begin, values.ends[c] - begin));
      }
    }
    return core::OkStatus();
  });
}

// Copies the row's floats on each call; nothing for a null row or a batch without a Float32 list
// embedding column.
std::optional<std::vector<float>> SegmentBatchByColumn::embedding(int64_t row) const {
  if (embeddings_ == nullptr || embeddings_->IsNull(row)) return std::nullopt;
  return list_floats(*embeddings_, row);
}

}  // namespace quivra::storage
