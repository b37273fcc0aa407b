// The Arrow schema of a segment file:
//
//   id             UInt64, not null
//   text           Utf8, not null
//   <typed cols>   one per normalized typed column, by lower-cased name,
//                  nullable: int Int64, float Float64, bool Boolean, date
//                  Date32 (days since 1970-01-01), timestamp Timestamp(ms, no
//                  zone), vector List<Float32> (child "item"), text/json/uuid
//                  Utf8
//   metadata_json  Utf8, nullable
//   embedding      List<Float32> (child "item", nullable), nullable
//
// Without typed columns this is the four-field base schema. Neither the
// fields nor the schema carry key-value metadata.
//
// Thread-safety: pure functions; the returned schemas are immutable.
#pragma once

#include <arrow/type.h>

#include <memory>
#include <optional>
#include <vector>

#include "storage/typed_column.h"

namespace quivra::storage {

// The four-field schema id, text, metadata_json, embedding.
std::shared_ptr<arrow::Schema> base_segment_schema();

// The schema for the typed columns (normalized first); the base schema when
// the list is empty. Reserved names are not checked here: callers that build
// batches check them first (check_typed_column_names).
std::shared_ptr<arrow::Schema> segment_schema(const std::vector<TypedColumn>& typed_columns);

// The Arrow type that stores a column of `type`.
std::shared_ptr<arrow::DataType> arrow_type_of(core::ColumnType type);

// Whether a column of Arrow type `type` holds values of a typed column of
// `column` as the writer stores them (see the schema above).
bool arrow_type_holds(core::ColumnType column, const arrow::DataType& type);

// True when the schema has exactly the four fields id, text, metadata_json,
// embedding in this order (field types are not examined).
bool is_base_segment_schema(const arrow::Schema& schema);

// The typed column a file field stands for, inferred from its Arrow type:
// Boolean bool, Int64 int, Float64 float, Timestamp in ms timestamp (other
// units text), Date32 date, List vector (no dimension), anything else text.
// None for the fields id, text, embedding and metadata_json. The name is kept
// as it is.
std::optional<TypedColumn> typed_column_from_field(const arrow::Field& field);

// The typed columns to decode a batch with: a non-empty given list,
// normalized (the schema is not consulted); none for a base schema;
// otherwise the fields that typed_column_from_field accepts, in field order.
std::vector<TypedColumn> typed_columns_of_batch(const arrow::Schema& schema,
                                                const std::vector<TypedColumn>& typed_columns);

}  // namespace quivra::storage
