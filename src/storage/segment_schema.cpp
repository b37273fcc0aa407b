/*
 * Builds and reads the Arrow layout of segment files: arrow_type_of and segment_schema produce the
 * stored types and the field order, while arrow_type_holds, is_base_segment_schema,
 * typed_column_from_field and typed_columns_of_batch check or infer columns from a file's existing
 * schema. For every column type `c`, arrow_type_holds(c, *arrow_type_of(c)) is true, so a column
 * written from segment_schema always passes the holds check on read.
 */
#include "storage/segment_schema.h"

namespace quivra::storage {

namespace {

// Shared by Vector columns and `embedding`, so both store List<Float32> with a nullable "item"
// child.
std::shared_ptr<arrow::DataType> float_list() {
  return arrow::list(arrow::field("item", arrow::float32(), /*nullable=*/true));
}

}  // namespace

std::shared_ptr<arrow::DataType> arrow_type_of(core::ColumnType type) {
  switch (type) {
    case core::ColumnType::Int:
      return arrow::int64();
    case core::ColumnType::Float:
      return arrow::float64();
    case core::ColumnType::Bool:
      return arrow::boolean();
    case core::ColumnType::Date:
      return arrow::date32();
    case core::ColumnType::Timestamp:
      return arrow::timestamp(arrow::TimeUnit::MILLI);
    case core::ColumnType::Vector:
      return float_list();
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  // Text, Json and Uuid all land here, as does any enum value the switch does not name.
  return arrow::utf8();
}

std::shared_ptr<arrow::Schema> base_segment_schema() {
  // Built once on first call, with thread-safe initialization as for any function-local static;
  // every call returns the same schema pointer.
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("id", arrow::uint64(), /*nullable=*/false),
      arrow::field("text", arrow::utf8(), /*nullable=*/false),
      arrow::field("metadata_json", arrow::utf8(), /*nullable=*/true),
      arrow::field("embedding", float_list(), /*nullable=*/true),
  });
  return schema;
}

std::shared_ptr<arrow::Schema> segment_schema(const std::vector<TypedColumn>& typed_columns) {
  // An empty list gives the same fields as the general path would: id, text, metadata_json,
  // embedding.
  if (typed_columns.empty()) return base_segment_schema();
  const std::vector<TypedColumn> normalized = normalize_typed_columns(typed_columns);
  arrow::FieldVector fields;
  // The four fixed fields id, text, metadata_json and embedding.
  fields.reserve(normalized.size() + 4);
  fields.push_back(arrow::field("id", arrow::uint64(), false));
  fields.push_back(arrow::field("text", arrow::utf8(), false));
  for (const TypedColumn& c : normalized) {
    // Every typed field is nullable, whatever its column type.
    fields.push_back(arrow::field(c.name, arrow_type_of(c.type.column_type), true));
  }
  fields.push_back(arrow::field("metadata_json", arrow::utf8(), true));
  fields.push_back(arrow::field("embedding", float_list(), true));
  return arrow::schema(std::move(fields));
}

bool arrow_type_holds(core::ColumnType column, const arrow::DataType& type) {
  switch (column) {
    case core::ColumnType::Int:
      return type.id() == arrow::Type::INT64;
    case core::ColumnType::Float:
      return type.id() == arrow::Type::DOUBLE;
    case core::ColumnType::Bool:
      return type.id() == arrow::Type::BOOL;
    case core::ColumnType::Date:
      return type.id() == arrow::Type::DATE32;
    case core::ColumnType::Timestamp:
      // Only millisecond timestamps match; timestamp(us), for example, gives false.
      return type.id() == arrow::Type::TIMESTAMP &&
             static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MILLI;
    case core::ColumnType::Vector:
      // Only the item type is checked, not whether the item is nullable.
      return type.id() == arrow::Type::LIST &&
             static_cast<const arrow::ListType&>(type).value_type()->id() == arrow::Type::FLOAT;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      break;
  }
  // Only plain STRING matches; a dictionary or large-string type gives false.
  return type.id() == arrow::Type::STRING;
}

bool is_base_segment_schema(const arrow::Schema& schema) {
  static constexpr const char* kNames[] = {"id", "text", "metadata_json", "embedding"};
  // Only names and order are compared, so four fields with these names but other types still count
  // as base.
  if (schema.num_fields() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (schema.field(i)->name() != kNames[i]) return false;
  }
  return true;
}

std::optional<TypedColumn> typed_column_from_field(const arrow::Field& field) {
  const std::string& name = field.name();
  if (name == "id" || name == "text" || name == "embedding" || name == "metadata_json") {
    return std::nullopt;
  }
  // Text is the fallback: a non-millisecond timestamp leaves it unchanged, so a timestamp(us)
  // field becomes Text.
  core::ColumnType type = core::ColumnType::Text;
  switch (field.type()->id()) {
    case arrow::Type::BOOL:
      type = core::ColumnType::Bool;
      break;
    case arrow::Type::INT64:
      type = core::ColumnType::Int;
      break;
    case arrow::Type::DOUBLE:
      type = core::ColumnType::Float;
      break;
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(*field.type());
      if (ts.unit() == arrow::TimeUnit::MILLI) type = core::ColumnType::Timestamp;
      break;
    }
    case arrow::Type::DATE32:
      type = core::ColumnType::Date;
      break;
    case arrow::Type::LIST:
      // Any list counts as Vector, whatever its item type.
      type = core::ColumnType::Vector;
      break;
    default:
      break;
  }
  return TypedColumn{name, core::ColumnTypeSpec{type, std::nullopt}};
}

std::vector<TypedColumn> typed_columns_of_batch(const arrow::Schema& schema,
                                                const std::vector<TypedColumn>& typed_columns) {
  // A given list wins outright; the schema's fields are never compared with it.
  if (!typed_columns.empty()) return normalize_typed_columns(typed_columns);
  std::vector<TypedColumn> out;
  if (is_base_segment_schema(schema)) return out;
  for (const auto& field : schema.fields()) {
    if (auto c = typed_column_from_field(*field)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace quivra::storage
