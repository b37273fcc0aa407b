/*
 * Turns the rows of one Arrow record batch into segment documents. find_roles picks the text, id,
 * embedding and metadata columns from the schema, and check_role_types refuses role columns of the
 * wrong type. record_batch_to_documents then reads each row through string_cell, explicit_id,
 * metadata_cell_text and embedding_cell while it hands out ids. record_batch_embedding_lengths and
 * first_refused_typed_value walk the same rows with the same role choice, skipping empty texts and
 * stopping at a null text, to predict parts of that result without converting; a change to row
 * selection must be made in all three. No state is kept between calls.
 */
#include "db/arrow_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "core/number_text.h"

namespace quivra::db {
namespace {

// Utf8, LargeUtf8 and Utf8View are exactly the types string_cell reads. A type added here needs a
// case there too, or explicit_id and the text readers would get none for a non-null cell.
bool is_string_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// The three list layouts list_cell can read; each type added here needs a case there.
bool is_list_type(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST || id == arrow::Type::FIXED_SIZE_LIST;
}

// The item types embedding_cell converts. Its switch sends every type but the first three to the
// Int64 path, so a type added here needs its own case there.
bool is_embedding_item_type(arrow::Type::type id) {
  return id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE || id == arrow::Type::INT32 ||
         id == arrow::Type::INT64;
}

// The message names the role, the column and Arrow's text for its type, for example "Arrow id
// column `id` has unsupported type double".
core::Status unsupported_type(std::string_view role, const arrow::Field& field) {
  return core::Status::invalid_argument("Arrow " + std::string(role) + " column `" + field.name() +
                                        "` has unsupported type " + field.type()->ToString());
}

// The roles of the batch's columns; -1 where a role has no column.
struct ColumnRoles {
  int text = -1;
  int id = -1;
  int embedding = -1;
  // Schema indexes, in order, of every field whose name is none of the four role names; this can
  // include the text column when it was chosen as the first string field.
  std::vector<int> metadata;
};

// Example: fields [title: utf8, id: int64, vector: list<float>, lang: utf8] give text 0 (no "text"
// field, so the first string field), id 1, embedding 2 and metadata [0, 3]. When both "embedding"
// and "vector" exist, the "vector" column takes no role and is not metadata either.
ColumnRoles find_roles(const arrow::Schema& schema) {
  ColumnRoles roles;
  int first_string = -1;
  int vector = -1;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const arrow::Field& f = *schema.field(i);
    const std::string& name = f.name();
    // Only the first field of each name takes the role; a second "text", "id" or "embedding" field
    // is neither a role nor metadata.
    if (name == "text" && roles.text < 0) roles.text = i;
    if (name == "id" && roles.id < 0) roles.id = i;
    if (name == "embedding" && roles.embedding < 0) roles.embedding = i;
    if (name == "vector" && vector < 0) vector = i;
    if (first_string < 0 && is_string_type(f.type()->id())) first_string = i;
    if (name != "text" && name != "id" && name != "embedding" && name != "vector") roles.metadata.push_back(i);
  }
  // The fallback applies only after the whole scan, so a field named "text" wins even when a
  // string field comes before it; -1 is left when there is neither.
  if (roles.text < 0) roles.text = first_string;
  if (roles.embedding < 0) roles.embedding = vector;
  return roles;
}

// Requires roles.text >= 0, which both callers check first. A text column picked by the fallback
// is a string field already, so the first error can only come from a field named "text".
core::Status check_role_types(const arrow::Schema& schema, const ColumnRoles& roles) {
  const arrow::Field& text = *schema.field(roles.text);
  if (!is_string_type(text.type()->id())) {
    // A "text" column of another type holds no text in any row.
    return core::Status::invalid_argument("missing text at row 0: Arrow text column `" + text.name() +
                                          "` has unsupported type " + text.type()->ToString());
  }
  if (roles.id >= 0) {
    const arrow::Field& id = *schema.field(roles.id);
    const arrow::Type::type t = id.type()->id();
    if (t != arrow::Type::INT64 && t != arrow::Type::UINT64 && !is_string_type(t)) {
      return unsupported_type("id", id);
    }
  }
  if (roles.embedding >= 0) {
    const arrow::Field& e = *schema.field(roles.embedding);
    const arrow::DataType& type = *e.type();
    // The || short-circuits, so the cast to BaseListType happens only for one of the three list
    // types.
    if (!is_list_type(type.id()) ||
        !is_embedding_item_type(static_cast<const arrow::BaseListType&>(type).value_type()->id())) {
      return unsupported_type("embedding", e);
    }
  }
  return core::OkStatus();
}

std::string row_text(int64_t row) { return std::to_string(row); }

// The explicit id of a cell, or none when the row takes the running next id
// (a null cell, a text that does not read as a number). Errors: a negative
// value, one of 2^32 or more.
core::Result<std::optional<uint64_t>> explicit_id(const arrow::Array& column, int64_t row) {
  // A null cell yields no id, so the row takes the running next id.
  if (column.IsNull(row)) return std::optional<uint64_t>();
  uint64_t id = 0;
  switch (column.type_id()) {
    case arrow::Type::INT64: {
      const int64_t v = static_cast<const arrow::Int64Array&>(column).Value(row);
      if (v < 0) return core::Status::invalid_argument("negative id " + std::to_string(v) + " at row " + row_text(row));
      id = static_cast<uint64_t>(v);
      break;
    }
    case arrow::Type::UINT64:
      id = static_cast<const arrow::UInt64Array&>(column).Value(row);
      break;
    // check_role_types lets only string types reach this branch, and the null check above means
    // string_cell returns a value here.
    default: {
      const std::string_view text = *string_cell(column, row);
      // A text starting with '-' that reads as a signed number is a negative id and refused. One
      // that does not read as a number, such as "-x", goes on to parse_u64 and ends as no id.
      if (!text.empty() && text.front() == '-' && core::parse_i64(text)) {
        return core::Status::invalid_argument("negative id " + std::string(text) + " at row " + row_text(row));
      }
      const std::optional<uint64_t> parsed = core::parse_u64(text);
      if (!parsed) {
        // A number too long for 64 bits is still a number out of range.
        const std::string_view digits = text.substr(!text.empty() && text.front() == '+' ? 1 : 0);
        // Example: "99999999999999999999" (20 digits, beyond 64 bits) fails parse_u64 but is all
        // digits, so it is refused as out of range. "abc" or an empty text is not all digits, and
        // the row takes the running id.
        const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (all_digits) {
          return core::Status::invalid_argument("id " + std::string(text) + " at row " + row_text(row) +
                                                " is out of range (ids must be below 4294967296)");
        }
        return std::optional<uint64_t>();
      }
      id = *parsed;
      break;
    }
  }
  // Every branch ends here, so each explicit id is checked against 2^32: "4294967296" or a UInt64
  // cell of that value is refused, 4294967295 passes. The number in the message is kMaxExplicitId
  // written out.
  if (id >= kMaxExplicitId) {
    return core::Status::invalid_argument("id " + std::to_string(id) + " at row " + row_text(row) +
                                          " is out of range (ids must be below 4294967296)");
  }
  return std::optional<uint64_t>(id);
}

template <typename ArrayType>
void append_items(const arrow::Array& values, int64_t start, int64_t length, std::vector<float>& out) {
  const auto& typed = static_cast<const ArrayType&>(values);
  for (int64_t i = start; i < start + length; ++i) out.push_back(static_cast<float>(typed.Value(i)));
}

// Where a row's list lies in the values of its column.
struct ListCell {
  int64_t start = 0;
  int64_t length = 0;
  const arrow::Array* values = nullptr;
};

// The row's list in a LIST, LARGE_LIST or FIXED_SIZE_LIST column; none for a
// column of another type.
std::optional<ListCell> list_cell(const arrow::Array& column, int64_t row) {
  // The three Arrow list classes share value_offset, value_length and values, so one generic
  // lambda reads any of them.
  const auto of = [row](const auto& list) {
    return ListCell{list.value_offset(row), list.value_length(row), list.values().get()};
  };
  switch (column.type_id()) {
    case arrow::Type::LIST:
      return of(static_cast<const arrow::ListArray&>(column));
    case arrow::Type::LARGE_LIST:
      return of(static_cast<const arrow::LargeListArray&>(column));
    case arrow::Type::FIXED_SIZE_LIST:
      return of(static_cast<const arrow::FixedSizeListArray&>(column));
    default:
      return std::nullopt;
  }
}

// The row's embedding converted to f32; none for a null or empty list.
// Errors: a null item, a value that is not finite as an f32.
core::Result<std::optional<std::vector<float>>> embedding_cell(const arrow::Array& column, int64_t row) {
  // A null row and an empty list both give no embedding, so a document never carries a zero-length
  // one.
  if (column.IsNull(row)) return std::optional<std::vector<float>>();
  const std::optional<ListCell> cell = list_cell(column, row);
  if (!cell || cell->length == 0) return std::optional<std::vector<float>>();
  const int64_t start = cell->start;
  const int64_t length = cell->length;
  const arrow::Array* values = cell->values;
  // null_count covers the whole child array, so the per-item scan runs only when some item
  // anywhere may be null, and then it looks only at this row's items.
  if (values->null_count() > 0) {
    for (int64_t i = start; i < start + length; ++i) {
      if (values->IsNull(i)) return core::Status::invalid_argument("null embedding value at row " + row_text(row));
    }
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(length));
  switch (values->type_id()) {
    case arrow::Type::FLOAT:
      append_items<arrow::FloatArray>(*values, start, length, out);
      break;
    case arrow::Type::DOUBLE:
      append_items<arrow::DoubleArray>(*values, start, length, out);
      break;
    case arrow::Type::INT32:
      append_items<arrow::Int32Array>(*values, start, length, out);
      break;
    // check_role_types lets only four item types through, so everything reaching default is Int64.
    default:
      append_items<arrow::Int64Array>(*values, start, length, out);
      break;
  }
  // The check runs after conversion and refuses any item that did not come out finite as a float,
  // NaN and infinities in the source included.
  for (float v : out) {
    if (!std::isfinite(v)) return core::Status::invalid_argument("non-finite embedding value at row " + row_text(row));
  }
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace

// Returns a view into the array's buffer, not a copy. A non-string column gives none just like a
// null cell, so callers that must tell them apart check the type first.
std::optional<std::string_view> string_cell(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::STRING:
      return static_cast<const arrow::StringArray&>(column).GetView(row);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(column).GetView(row);
    case arrow::Type::STRING_VIEW:
      return static_cast<const arrow::StringViewArray&>(column).GetView(row);
    default:
      return std::nullopt;
  }
}

// Strings are copied whole; integers go through std::to_string and floats through the plain
// formatters, so an Int32 cell of -7 gives "-7". Other types, booleans among them, give no entry,
// the same as a null cell.
std::optional<std::string> metadata_cell_text(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return std::string(*string_cell(column, row));
    case arrow::Type::INT32:
      return std::to_string(static_cast<const arrow::Int32Array&>(column).Value(row));
    case arrow::Type::INT64:
      return std::to_string(static_cast<const arrow::Int64Array&>(column).Value(row));
    case arrow::Type::UINT32:
      return std::to_string(static_cast<const arrow::UInt32Array&>(column).Value(row));
    case arrow::Type::UINT64:
      return std::to_string(static_cast<const arrow::UInt64Array&>(column).Value(row));
    case arrow::Type::FLOAT:
      return core::format_f32_plain(static_cast<const arrow::FloatArray&>(column).Value(row));
    case arrow::Type::DOUBLE:
      return core::format_f64_plain(static_cast<const arrow::DoubleArray&>(column).Value(row));
    default:
      return std::nullopt;
  }
}

// A null row reports 0 whatever length its slot holds, matching embedding_cell, which gives no
// embedding for it.
std::optional<size_t> list_cell_length(const arrow::Array& column, int64_t row) {
  const std::optional<ListCell> cell = list_cell(column, row);
  if (!cell) return std::nullopt;
  return column.IsNull(row) ? 0 : static_cast<size_t>(cell->length);
}

// Follows record_batch_to_documents step by step: no rows or a refused column set give an empty
// list, a null text ends the list where the conversion would fail, and an empty text adds nothing.
// For texts ["a", "", null, "c"] the result has one entry. Ids and embedding values are not
// checked, so a batch the conversion refuses for those still yields lengths.
std::vector<size_t> record_batch_embedding_lengths(const arrow::RecordBatch& batch) {
  std::vector<size_t> lengths;
  if (batch.num_rows() == 0) return lengths;
  const arrow::Schema& schema = *batch.schema();
  const ColumnRoles roles = find_roles(schema);
  if (roles.text < 0 || check_role_types(schema, roles).is_error()) return lengths;
  const arrow::Array& text_column = *batch.column(roles.text);
  const arrow::Array* embedding = roles.embedding >= 0 ? batch.column(roles.embedding).get() : nullptr;
  // A missing embedding role, a null row or an empty list each count as 0.
  const auto length_of = [&](int64_t row) -> size_t {
    return embedding == nullptr ? 0 : list_cell_length(*embedding, row).value_or(0);
  };
  lengths.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    const std::optional<std::string_view> text = string_cell(text_column, r);
    if (!text) break;
    if (text->empty()) continue;
    lengths.push_back(length_of(r));
  }
  return lengths;
}

// Only metadata columns whose name check.column_of knows are read. Each row is checked under its
// batch row index r, not its position among documents, so skipped empty rows leave gaps in that
// numbering.
std::optional<storage::RefusedTypedValue> first_refused_typed_value(const arrow::RecordBatch& batch,
                                                                    const storage::TypedValueCheck& check) {
  if (check.empty() || batch.num_rows() == 0) return std::nullopt;
  const arrow::Schema& schema = *batch.schema();
  const ColumnRoles roles = find_roles(schema);
  if (roles.text < 0 || !is_string_type(schema.field(roles.text)->type()->id())) return std::nullopt;
  // The metadata columns that name a typed column, in batch order.
  std::vector<std::pair<const std::string*, const arrow::Array*>> typed;
  for (int m : roles.metadata) {
    const std::string& name = schema.field(m)->name();
    if (check.column_of(name) != nullptr) typed.emplace_back(&name, batch.column(m).get());
  }
  // With no typed column no row can be refused, so the row walk is skipped.
  if (typed.empty()) return std::nullopt;
  const arrow::Array& text_column = *batch.column(roles.text);
  // A row's typed entries as record_batch_to_documents puts them in its map:
  // a later column of the same name replaces an earlier one's value; by key.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    const std::optional<std::string_view> text = string_cell(text_column, r);
    if (!text) return std::nullopt;  // refused by the conversion
    if (text->empty()) continue;     // no document
    entries.clear();
    for (const auto& [name, column] : typed) {
      std::optional<std::string> value = metadata_cell_text(*column, r);
      if (!value) continue;
      // A linear search suffices, as entries holds at most one pair per typed column name.
      const auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == *name; });
      if (same != entries.end()) {
        same->second = std::move(*value);
      } else {
        entries.emplace_back(*name, std::move(*value));
      }
    }
    // Keys are unique by now, so sorting the pairs orders them by key alone.
    std::sort(entries.begin(), entries.end());
    // The first row with a refused value ends the walk with that value.
    if (auto refused = check.first_refused(static_cast<size_t>(r), entries)) return refused;
  }
  return std::nullopt;
}

// Example with start_id 10 and rows (no id, id 20, no id, id 15): ids 10, 20, 21, 15. An explicit
// id only has to be at least start_id and unused; it need not be above the running id. Rows (no
// id, id 10) are refused because the first row already took 10.
core::Result<std::vector<storage::SegmentDocument>> record_batch_to_documents(const arrow::RecordBatch& batch,
                                                                              uint64_t start_id) {
  std::vector<storage::SegmentDocument> docs;
  if (batch.num_rows() == 0) return docs;
  const arrow::Schema& schema = *batch.schema();
  const ColumnRoles roles = find_roles(schema);
  // A batch with rows but neither a "text" field nor any string field is refused; one with no rows
  // returned no documents above, before any column was looked at.
  if (roles.text < 0) return core::Status::invalid_argument("Arrow batch requires a Utf8 text column");
  RETURN_IF_ERROR(check_role_types(schema, roles));

  const arrow::Array& text_column = *batch.column(roles.text);
  const arrow::Array* id_column = roles.id >= 0 ? batch.column(roles.id).get() : nullptr;
  const arrow::Array* embedding_column = roles.embedding >= 0 ? batch.column(roles.embedding).get() : nullptr;
  std::vector<std::pair<const std::string*, const arrow::Array*>> metadata;
  for (int i : roles.metadata) metadata.emplace_back(&schema.field(i)->name(), batch.column(i).get());

  // seen holds running and explicit ids alike, so a clash between the two is refused like a
  // repeated explicit id.
  std::unordered_set<uint64_t> seen;
  uint64_t next = start_id;
  docs.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    const std::optional<std::string_view> text = string_cell(text_column, r);
    if (!text) return core::Status::invalid_argument("missing text at row " + row_text(r));
    // An empty text is skipped before the id is read, so its id cell is neither checked nor used
    // and the running id does not move.
    if (text->empty()) continue;

    storage::SegmentDocument d;
    std::optional<uint64_t> given;
    if (id_column != nullptr) {
      ASSIGN_OR_RETURN(given, explicit_id(*id_column, r));
    }
    if (given) {
      if (*given < start_id) {
        return core::Status::invalid_argument("id " + std::to_string(*given) + " at row " + row_text(r) +
                                              " is below the table's next id " + std::to_string(start_id));
      }
      d.id = *given;
    } else {
      d.id = next;
    }
    if (!seen.insert(d.id).second) {
      return core::Status::invalid_argument("id " + std::to_string(d.id) + " at row " + row_text(r) +
                                            " is given twice in the batch");
    }
    // The running id moves past every id given out. At the u64 maximum it stays put instead of
    // wrapping to 0, so a later row without an id repeats that id and is refused as given twice.
    next = d.id == std::numeric_limits<uint64_t>::max() ? d.id : std::max(next, d.id + 1);

    d.text = std::string(*text);
    for (const auto& [name, column] : metadata) {
      // Metadata is keyed by column name, so a later column of the same name overwrites an earlier
      // one's value, while a null cell leaves the earlier value in place.
      if (std::optional<std::string> value = metadata_cell_text(*column, r)) d.metadata[*name] = std::move(*value);
    }
    if (embedding_column != nullptr) {
      // embedding_cell's none, for a null or empty list, leaves the document without an embedding.
      ASSIGN_OR_RETURN(d.embedding, embedding_cell(*embedding_column, r));
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace quivra::db
