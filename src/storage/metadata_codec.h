// The segment column codec: a list of SegmentDocument to one Arrow record
// batch in the segment schema (segment_schema.h) and back, including the
// typed metadata columns.
//
// Writing a document: each metadata key that names a typed column (compared
// after ASCII lower-casing) is parsed by the column's type and stored in that
// column; a value that does not parse becomes a null there and is stored
// nowhere else, and of two keys naming one column only the later in byte
// order is stored (an add refuses both before anything is written:
// TypedValueCheck). The other keys go, as a compact JSON object of strings,
// into `metadata_json` (null when there are none). A vector column holds an
// empty list for a document without the key. `embedding` is null in every row when
// no document has one, otherwise an empty list stands for a missing one.
//
// Reading a row: with the base schema the `metadata_json` object is the
// metadata, keys as stored. Otherwise its keys are lower-cased and the typed
// columns are added under their lower-cased names, rendered as text (see
// metadata_values.h; dates as day counts, timestamps as epoch milliseconds),
// replacing a `metadata_json` member of the same name. A typed column that is
// missing from the batch, null in the row or of an unexpected Arrow type is
// skipped. See segment_document.h for what a round trip loses.
//
// Thread-safety: pure functions; batches are only read.
#pragma once

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <string>
#include <variant>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column_type.h"
#include "core/status.h"
#include "storage/metadata_batch.h"
#include "storage/segment_document.h"
#include "storage/typed_column.h"

namespace quivra::storage {

// The typed values of a document and the rest of its metadata.
struct SplitMetadata {
  SegmentMetadata typed;  // lower-cased key -> value
  SegmentMetadata rest;   // key as given -> value
};

// Splits by the (normalized) typed columns' names. When keys that differ only
// in letter case name the same column, the last in map order wins.
SplitMetadata split_metadata_for_columns(const SegmentMetadata& metadata,
                                         const std::vector<TypedColumn>& typed_columns);

// The value each document has for `column`, or none: the value of the typed
// map entry named by the column's lower-cased name.
std::vector<std::optional<std::string>> typed_values_of_documents(
    const std::vector<SegmentDocument>& docs, const TypedColumn& column,
    const std::vector<TypedColumn>& typed_columns);

// Whether the writer stores a metadata text whole in a typed column of
// `type`: int, float, bool, date and timestamp keep exactly the texts their
// parsers read (parse_typed_scalar; any other text is stored as a null),
// vector the texts read_vector_value reads whole (from any other its floats
// are stored, the rest dropped), text, json and uuid every text.
bool typed_value_is_kept(core::ColumnType type, std::string_view text);

// Whether an add may hand the writer a metadata text for a typed column of
// `spec`: a text typed_value_is_kept keeps, which for a vector column
// declared with a dimension holds exactly that many numbers.
bool typed_value_is_accepted(const core::ColumnTypeSpec& spec, std::string_view text);

// A metadata value under a typed column's name that the writer would not
// keep: one that does not parse or has another vector dimension than the
// column's (typed_value_is_accepted), or one of two keys of
// one document that name the same typed column (they differ in ASCII case
// only), of which the writer keeps the later in byte order alone.
struct RefusedTypedValue {
  size_t row = 0;       // the document's position in what was checked
  TypedColumn column;   // as normalized: the lower-cased name
  std::string value;    // the refused text; for two keys, the first key's
  // For two keys naming the column: both, in byte order; empty otherwise.
  std::vector<std::string> keys;
};

// A table's typed columns as the writer applies them, to find the metadata
// values it would not keep before anything is written. A key names the
// typed column of its ASCII-lower-cased name, as when a document is written.
class TypedValueCheck {
 public:
  TypedValueCheck() = default;
  explicit TypedValueCheck(const std::vector<TypedColumn>& typed_columns);

  // No typed columns: nothing is ever refused.
  bool empty() const { return columns_.empty(); }
  // The typed column `key` names, or null.
  const TypedColumn* column_of(std::string_view key) const;

  // The first refused value of one document's metadata (its keys in byte
  // order, as a map holds them: a key naming a column an earlier key named
  // is refused with both, else a value that does not parse), reported at
  // `row`.
  template <typename Map>
  std::optional<RefusedTypedValue> first_refused(size_t row, const Map& metadata) const {
    if (columns_.empty()) return std::nullopt;
    // The typed keys met so far: a document names few.
    std::vector<std::pair<const TypedColumn*, const typename Map::value_type*>> named;
    for (const auto& entry : metadata) {
      const TypedColumn* column = column_of(entry.first);
      if (column == nullptr) continue;
      for (const auto& [earlier_column, earlier] : named) {
        if (earlier_column == column) {
          return RefusedTypedValue{row, *column, std::string(earlier->second),
                                   {std::string(earlier->first), std::string(entry.first)}};
        }
      }
      if (!typed_value_is_accepted(column->type, entry.second)) {
        return RefusedTypedValue{row, *column, std::string(entry.second), {}};
      }
      named.emplace_back(column, &entry);
    }
    return std::nullopt;
  }
  // The first refused value of the documents' metadata, by row.
  std::optional<RefusedTypedValue> first_refused(std::span<const SegmentDocument> docs) const;
  // The same for a batch by column (its columns in byte order of their
  // keys, as after MetadataBatch::finish()); each distinct text is parsed
  // once.
  std::optional<RefusedTypedValue> first_refused(const MetadataBatch& batch) const;

 private:
  std::vector<TypedColumn> columns_;  // normalized
};

// One record batch holding `docs` in order. REQUIRES: `schema` is
// segment_schema(typed_columns); columns that do not fit it give the Arrow
// library's error text. Reserved typed-column names are refused
// (check_typed_column_names).
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_docs(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<TypedColumn>& typed_columns,
    const std::vector<SegmentDocument>& docs);

namespace detail {

// The record batch batch_from_docs gives for `docs`, built for the segment
// writer one row group at a time: the id, text, `metadata_json` and embedding
// columns are laid straight into Arrow buffers, without builders.
// `any_embedding` tells whether any document of the whole file has an
// embedding (then a missing one is an empty list, else every row is null).
// REQUIRES: `schema` is segment_schema of the typed columns, `normalized` is
// normalize_typed_columns of them and their names passed
// check_typed_column_names. Errors: the Arrow library's.
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_doc_span(const std::shared_ptr<arrow::Schema>& schema,
                                                                      const std::vector<TypedColumn>& normalized,
                                                                      std::span<const SegmentDocument> docs,
                                                                      bool any_embedding);
// The same with row i's metadata taken from row first + i of `metadata`
// instead of the rows' own maps (which are not read): the batch is the one
// the rows with those maps give. Error (internal) when `metadata` has fewer
// rows than that.
core::Result<std::shared_ptr<arrow::RecordBatch>> batch_from_doc_span(const std::shared_ptr<arrow::Schema>& schema,
                                                                      const std::vector<TypedColumn>& normalized,
                                                                      std::span<const SegmentDocument> docs,
                                                                      bool any_embedding, const MetadataBatch& metadata,
                                                                      size_t first);

// docs_from_batch appending to `docs` instead of returning a new list (the
// whole-file reader decodes straight into its result). On an error `docs`
// may hold some of the batch's documents.
core::Status append_docs_from_batch(const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns,
                                    std::vector<SegmentDocument>& docs);

}  // namespace detail

// The documents of `batch` in row order. An empty `typed_columns` infers the
// typed columns from the batch's schema (typed_columns_of_batch).
// Errors: "missing id column", "id type", "missing text column",
// "text type", and those of decode_row_metadata.
core::Result<std::vector<SegmentDocument>> docs_from_batch(const arrow::RecordBatch& batch,
                                                           const std::vector<TypedColumn>& typed_columns);

// The same for the rows `rows` of `batch` only, in the order given.
// REQUIRES: every row index < batch.num_rows().
core::Result<std::vector<SegmentDocument>> docs_from_batch_rows(const arrow::RecordBatch& batch,
                                                                const std::vector<TypedColumn>& typed_columns,
                                                                const std::vector<int64_t>& rows);

// The metadata of row `row`. Errors: "metadata_json type",
// "missing metadata_json column" (base schema only), or the JSON reader's
// message for a `metadata_json` text that is not an object of strings.
// REQUIRES: row < batch.num_rows().
core::Result<SegmentMetadata> decode_row_metadata(const arrow::RecordBatch& batch,
                                                  const std::vector<TypedColumn>& typed_columns, int64_t row);

// (metadata, id) of every row in order. Errors: "missing id column",
// "id type", and those of decode_row_metadata.
core::Result<std::vector<std::pair<SegmentMetadata, uint64_t>>> decode_batch_metadata(
    const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns);

// ------------------------------------------------------ projected reads
// A scan that needs only a few metadata keys reads the `id` column, the typed
// columns of those keys and, when some key may live there, `metadata_json`
// (metadata_fields_for_keys), and decodes just those keys (MetadataColumns).
// Each row then holds exactly the entries that a whole-batch decode
// (decode_batch_metadata) gives it under those keys.

// Metadata keys a projected read keeps, as the decoded rows name them (typed
// columns and, in a file with typed columns, `metadata_json` keys are
// lower-cased). REQUIRES: sorted ascending by bytes, each once.
using MetadataKeys = std::vector<std::string>;

// The top-level fields of a file with schema `file_schema` that hold the
// metadata of `keys`: "id", the typed columns decoded for it (those of
// typed_columns_of_batch) that a key names, and "metadata_json" unless every
// key names a typed column field of the file (the writer never puts such a
// key into `metadata_json`).
std::vector<std::string> metadata_fields_for_keys(const arrow::Schema& file_schema,
                                                  const std::vector<TypedColumn>& typed_columns,
                                                  const MetadataKeys& keys);

// A value of an Int64 or Float64 typed column.
struct TypedNumber {
  core::ColumnType type = core::ColumnType::Int;  // Int or Float
  std::variant<int64_t, double> value;
};

// The metadata under a few keys of one record batch of a segment file, read
// column-wise: each key's value in a row comes from its typed column when
// that is not null there, else from the row's `metadata_json` member, as in
// a whole decode. Reused from batch to batch. Valid while the batch lives.
class MetadataColumns {
 public:
  // Takes `batch`, read with (at least) the fields metadata_fields_for_keys
  // picks from `file_schema` for `keys`; the base-schema rules and the
  // inferred typed columns follow the file's schema, and an absent
  // `metadata_json` is no error. Every row's `metadata_json` is decoded
  // here. Errors: "missing id column", "id type", the `metadata_json` errors
  // of decode_row_metadata.
  core::Status reset(const arrow::RecordBatch& batch, const arrow::Schema& file_schema,
                     const std::vector<TypedColumn>& typed_columns, const MetadataKeys& keys);

  int64_t rows() const { return rows_; }
  uint64_t id(int64_t row) const { return ids_->Value(row); }

  // The text of key number `key` (its position in `keys`) in `row`, as a
  // whole decode gives it, or none when the row lacks the key. A typed value
  // is rendered into `scratch`, which the view then points into.
  std::optional<std::string_view> text(size_t key, int64_t row, std::string& scratch) const;

  // The value of key number `key` in `row` when it comes from an Int64 or
  // Float64 typed column (its text is that number rendered); none otherwise.
  std::optional<TypedNumber> typed_number(size_t key, int64_t row) const;

 private:
  struct TypedSource {
    const arrow::Array* array = nullptr;
    core::ColumnType type = core::ColumnType::Text;
  };
  // Stores `value` under `key` in the row starting at cell `first` when the
  // key is wanted.
  void store_member(const MetadataKeys& keys, size_t first, std::string_view key, std::string&& value);
  // Reads the wanted members of a `metadata_json` object of strings straight
  // from its text; false for any other text (nothing is then certain).
  bool read_wanted_members(std::string_view text, bool lower_keys, const MetadataKeys& keys, size_t first,
                           std::string& key);

  const arrow::UInt64Array* ids_ = nullptr;
  int64_t rows_ = 0;
  size_t key_count_ = 0;
  std::vector<TypedSource> typed_;          // per key
  std::vector<std::string> json_values_;    // rows x keys
  std::vector<uint8_t> json_present_;       // rows x keys
};

// ------------------------------------------------------ column-wise reads
// The rows of one record batch of a segment file for a reader that keeps
// them by column: ids and texts read in place from the batch's buffers, and
// the metadata decoded key by key, each key's values coded against a
// dictionary of the batch's distinct texts under it (each distinct text kept
// once, no per-row map). Row r holds under each key exactly the value a
// whole-batch decode (docs_from_batch) gives it, and lacks the keys that
// decode leaves out. Reused from batch to batch. Valid while the batch lives.
class SegmentBatchByColumn {
 public:
  // Takes `batch`, typed columns inferred as docs_from_batch infers them.
  // Errors: those of docs_from_batch.
  core::Status reset(const arrow::RecordBatch& batch, const std::vector<TypedColumn>& typed_columns);

  int64_t rows() const { return rows_; }
  uint64_t id(int64_t row) const { return ids_->Value(row); }
  std::string_view text(int64_t row) const { return texts_->GetView(row); }
  // The embedding docs_from_batch gives the row.
  std::optional<std::vector<float>> embedding(int64_t row) const;

  // The metadata keys of the batch (each once, in order of first appearance;
  // a key may have no value in any row).
  size_t key_count() const { return keys_.size(); }
  std::string_view key(size_t k) const { return keys_[k].name; }
  // The distinct texts under key `k`: code c names texts(k)[c - 1].
  std::span<const std::string_view> texts(size_t k) const { return keys_[k].views; }
  // Per row, the code of its text under key `k`; 0 when the row lacks it.
  std::span<const uint32_t> codes(size_t k) const { return keys_[k].codes; }

 private:
  // One key's values in the batch.
  struct KeyValues {
    std::string name;
    std::string bytes;                  // distinct texts, back to back
    std::vector<size_t> ends;           // per code - 1
    std::vector<uint32_t> slots;        // open addressing: code, 0 when free
    std::vector<uint32_t> codes;        // per row
    std::vector<std::string_view> views;
    uint32_t intern(std::string_view text);
  };
  // The codes of the distinct numbers of one typed column in the batch, by
  // their 8 bytes (open addressing, at most half full); code 0 while the
  // number is not interned yet.
  struct NumberCodes {
    struct Slot {
      uint64_t bits = 0;
      uint32_t code = 0;
      bool used = false;
    };
    std::vector<Slot> slots;
    // Empties the table, sized for `rows` distinct numbers.
    void clear(size_t rows);
    // The code of `bits`, a new entry holding 0 when first met. The
    // reference is valid until the next call. REQUIRES: at most `rows`
    // (of the last clear) distinct numbers are added.
    uint32_t& find_or_add(uint64_t bits);
  };
  // The position of `name` in keys_, added when new.
  size_t key_position(std::string_view name);
  // Fills the metadata codes of row `row`.
  core::Status decode_row(int64_t row);

  const arrow::UInt64Array* ids_ = nullptr;
  const arrow::StringArray* texts_ = nullptr;
  const arrow::ListArray* embeddings_ = nullptr;
  const arrow::StringArray* json_ = nullptr;
  bool base_ = false;
  int64_t rows_ = 0;
  std::vector<KeyValues> keys_;
  size_t next_key_ = 0;  // where the next member's key is looked for first
  std::string member_;   // scratch: a member's key
  std::string value_;    // scratch: a member's or typed value
  NumberCodes number_codes_;  // scratch: of the typed column at hand
};

}  // namespace quivra::storage
