/*
 * Turns Arrow record batches into document inputs. For each batch it picks a text column, keeps
 * the string and numeric columns as metadata text, and finds an optional embedding list column. It
 * then emits one document for each row whose text is non-empty. A null text, or a text column of a
 * type it cannot read, fails the whole conversion. Embedding items are narrowed to float and
 * refused when they are null or non-finite. check_batch_embeddings runs the same embedding checks
 * on their own and stops at the first null text.
 */
#include "python/arrow_documents.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/number_text.h"

namespace quivra::python {
namespace {

bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// REQUIRES: is_string_type(array.type_id()) and row not null.
std::string_view string_at(const arrow::Array& array, int64_t row) {
  // The default case relies on the caller's guarantee that only STRING_VIEW remains.
  switch (array.type_id()) {
    case arrow::Type::STRING:
      return static_cast<const arrow::StringArray&>(array).GetView(row);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
    default:
      return static_cast<const arrow::StringViewArray&>(array).GetView(row);
  }
}

// Only these scalar types become metadata; columns of other types are left out of the documents
// without an error.
bool gives_metadata(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return true;
    default:
      return false;
  }
}

// REQUIRES: gives_metadata(array.type_id()) and row not null.
std::string metadata_text(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::INT32:
      return std::to_string(static_cast<const arrow::Int32Array&>(array).Value(row));
    case arrow::Type::INT64:
      return std::to_string(static_cast<const arrow::Int64Array&>(array).Value(row));
    case arrow::Type::UINT32:
      return std::to_string(static_cast<const arrow::UInt32Array&>(array).Value(row));
    case arrow::Type::UINT64:
      return std::to_string(static_cast<const arrow::UInt64Array&>(array).Value(row));
    case arrow::Type::FLOAT:
      // Floats go through the plain-number formatters instead of std::to_string, which would print
      // a fixed six decimals.
      return core::format_f32_plain(static_cast<const arrow::FloatArray&>(array).Value(row));
    case arrow::Type::DOUBLE:
      return core::format_f64_plain(static_cast<const arrow::DoubleArray&>(array).Value(row));
    default:
      return std::string(string_at(array, row));
  }
}

// The first field of that name, or -1.
int first_field(const arrow::Schema& schema, std::string_view name) {
  // A linear scan that returns the first match, so with duplicate names the earliest field wins.
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

bool gives_embedding_items(const arrow::DataType& item_type) {
  // Integer items are accepted here and converted to float when they are read.
  switch (item_type.id()) {
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
      return true;
    default:
      return false;
  }
}

bool is_list_type(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST || id == arrow::Type::FIXED_SIZE_LIST;
}

// The embedding column of the batch: none when there is none or it holds no
// lists; an error for a list column whose items are not numbers it reads.
core::Result<const arrow::Array*> embedding_column(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *batch.schema();
  // "embedding" takes precedence; "vector" is consulted only when no "embedding" field exists.
  int index = first_field(schema, "embedding");
  if (index < 0) index = first_field(schema, "vector");
  if (index < 0) return nullptr;
  const arrow::Field& field = *schema.field(index);
  // A column with one of these names that is not a list gives no embeddings rather than an error.
  if (!is_list_type(field.type()->id())) return nullptr;
  // Each accepted list type has a single child field, and that field's type is the item type.
  if (!gives_embedding_items(*field.type()->field(0)->type())) {
    return core::Status::invalid_argument("Arrow embedding column `" + field.name() + "` has unsupported type " +
                                          field.type()->ToString());
  }
  return batch.column(index).get();
}

// The item array and the [begin, end) range of one row of a list column, or
// none for a null row or a column that gives no embeddings.
struct ListSlot {
  const arrow::Array* items = nullptr;
  int64_t begin = 0;
  int64_t end = 0;
};

std::optional<ListSlot> list_slot(const arrow::Array& column, int64_t row) {
  // A null row has no embedding, so its document carries none rather than failing.
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      return ListSlot{list.values().get(), list.value_offset(row), list.value_offset(row + 1)};
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(column);
      return ListSlot{list.values().get(), list.value_offset(row), list.value_offset(row + 1)};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      // Fixed-size lists store no end offset, so the end is the start plus the list size; with
      // size 4 and no slice offset, row 2 covers items [8, 12).
      return ListSlot{list.values().get(), list.value_offset(row), list.value_offset(row) + list.value_length(row)};
    }
    default:
      return std::nullopt;
  }
}

template <typename ArrayType>
core::Result<std::optional<std::vector<float>>> read_items(const arrow::Array& items, int64_t begin, int64_t end,
                                                           int64_t row) {
  const auto& typed = static_cast<const ArrayType&>(items);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(end - begin));
  for (int64_t j = begin; j < end; ++j) {
    if (typed.IsNull(j)) {
      // Item positions in messages count from the start of the row's list, not from the start of
      // the child array.
      return core::Status::invalid_argument("embedding at row " + std::to_string(row) + " has a null value at item " +
                                            std::to_string(j - begin));
    }
    const auto value = typed.Value(j);
    // Only floating values are checked after narrowing: a finite double beyond the float range
    // becomes infinite and is refused, while large integers lose precision but pass.
    const auto narrowed = static_cast<float>(value);
    if constexpr (std::is_floating_point_v<decltype(value)>) {
      if (!std::isfinite(value) || !std::isfinite(narrowed)) {
        return core::Status::invalid_argument("embedding at row " + std::to_string(row) +
                                              " has a non-finite value at item " + std::to_string(j - begin));
      }
    }
    out.push_back(narrowed);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

// REQUIRES: `column` is the answer of embedding_column.
core::Result<std::optional<std::vector<float>>> embedding_at(const arrow::Array& column, int64_t row) {
  std::optional<ListSlot> slot = list_slot(column, row);
  // An empty optional leaves the row's document without an embedding.
  if (!slot) return std::optional<std::vector<float>>();
  switch (slot->items->type_id()) {
    case arrow::Type::FLOAT:
      return read_items<arrow::FloatArray>(*slot->items, slot->begin, slot->end, row);
    case arrow::Type::DOUBLE:
      return read_items<arrow::DoubleArray>(*slot->items, slot->begin, slot->end, row);
    case arrow::Type::INT32:
      return read_items<arrow::Int32Array>(*slot->items, slot->begin, slot->end, row);
    // INT64 is the only item type left, because embedding_column accepted only four.
    default:
      return read_items<arrow::Int64Array>(*slot->items, slot->begin, slot->end, row);
  }
}

// The text column: the first named "text", else the first string column;
// -1 when there is none.
int text_column_index(const arrow::Schema& schema) {
  // A column named "text" wins even when it is not a string type; append_batch then refuses the
  // batch through text_readable.
  const int named = first_field(schema, "text");
  if (named >= 0) return named;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (is_string_type(schema.field(i)->type()->id())) return i;
  }
  return -1;
}

core::Status append_batch(const arrow::RecordBatch& batch, std::vector<runtime::DocumentInput>& out) {
  const arrow::Schema& schema = *batch.schema();
  const int text_index = text_column_index(schema);
  if (text_index < 0) return core::Status::invalid_argument("Arrow batch requires a Utf8 text column");

  struct MetadataColumn {
    // Points into the schema's field, which the batch keeps alive for the whole conversion.
    const std::string* name;
    const arrow::Array* array;
  };
  std::vector<MetadataColumn> metadata;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    // Columns with reserved names are never copied into metadata, even when their type qualifies.
    if (name == "text" || name == "id" || name == "embedding" || name == "vector") continue;
    if (!gives_metadata(schema.field(i)->type()->id())) continue;
    metadata.push_back(MetadataColumn{&name, batch.column(i).get()});
  }
  const arrow::Array& text = *batch.column(text_index);
  const bool text_readable = is_string_type(text.type_id());
  ASSIGN_OR_RETURN(const arrow::Array* embedding, embedding_column(batch));

  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // A text column of non-string type fails only at the first row, so a batch with no rows
    // passes.
    if (!text_readable || text.IsNull(row)) {
      return core::Status::invalid_argument("missing text at row " + std::to_string(row));
    }
    std::string_view text_value = string_at(text, row);
    // A row with empty text gives no document, and its embedding is never read or checked.
    if (text_value.empty()) continue;
    runtime::DocumentInput doc;
    doc.text = std::string(text_value);
    for (const MetadataColumn& column : metadata) {
      // A null metadata cell is left out of the document's metadata rather than stored as text.
      if (column.array->IsNull(row)) continue;
      // insert_or_assign lets a later column with a duplicate name overwrite an earlier column's
      // value.
      doc.metadata.insert_or_assign(*column.name, metadata_text(*column.array, row));
    }
    if (embedding != nullptr) {
      ASSIGN_OR_RETURN(doc.embedding, embedding_at(*embedding, row));
    }
    out.push_back(std::move(doc));
  }
  return core::OkStatus();
}

}  // namespace

core::Status check_batch_embeddings(const arrow::RecordBatch& batch) {
  if (batch.num_rows() == 0) return core::OkStatus();
  const int text_index = text_column_index(*batch.schema());
  // A batch without a text column is left for record_batches_to_documents to refuse.
  if (text_index < 0) return core::OkStatus();
  ASSIGN_OR_RETURN(const arrow::Array* embedding, embedding_column(batch));
  if (embedding == nullptr) return core::OkStatus();
  const arrow::Array& text = *batch.column(text_index);
  if (!is_string_type(text.type_id())) return core::OkStatus();
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (text.IsNull(row)) break;  // the batch is refused for its text
    if (string_at(text, row).empty()) continue;
    // Only the status matters here; the converted values are discarded.
    RETURN_IF_ERROR(embedding_at(*embedding, row).status());
  }
  return core::OkStatus();
}

core::Result<std::vector<runtime::DocumentInput>> record_batches_to_documents(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<runtime::DocumentInput> out;
  for (const auto& batch : batches) {
    // Empty batches are skipped before any schema check, so they never fail, even when they have
    // no text column.
    if (batch->num_rows() == 0) continue;
    RETURN_IF_ERROR(append_batch(*batch, out));
  }
  return out;
}

}  // namespace quivra::python
