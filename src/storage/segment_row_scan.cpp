#include "storage/segment_row_scan.h"

#include <arrow/array.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>

#include "storage/arrow_file.h"
#include "storage/arrow_status.h"
#include "storage/segment_file.h"
#include "storage/segment_schema.h"

namespace quivra::storage {

namespace {

// Opens the reader and restricts it to the fields `choose` picks from the
// file's schema. A file without an `id` field keeps all its fields, so that
// its batches fail to decode just as a whole read fails.
core::Result<std::unique_ptr<SegmentReader>> open_projected(
    const std::string& path, const std::function<std::vector<std::string>(const arrow::Schema&)>& choose,
    core::FileSystem& fs) {
  return open_segment_reader_choosing(
      path, kSegmentReadBatchRows,
      [&](const arrow::Schema& schema) {
        if (schema.GetFieldIndex("id") >= 0) return choose(schema);
        std::vector<std::string> all;
        for (const std::shared_ptr<arrow::Field>& field : schema.fields()) all.push_back(field->name());
        return all;
      },
      fs);
}

// How a projected read decodes key `key` of a file with schema `schema`
// (not a base schema) when the key is held by a typed Int, Float or Text
// column of the file and by nothing else; none otherwise. The rules are
// those of MetadataColumns: the declared type when the stored Arrow type
// holds it, else the type the Arrow type stands for.
std::optional<TypedKeyValues::Kind> typed_key_kind(const arrow::Schema& schema, const std::vector<TypedColumn>& decoded,
                                                   const std::string& key) {
  const auto it = std::lower_bound(decoded.begin(), decoded.end(), key,
                                   [](const TypedColumn& c, const std::string& k) { return c.name < k; });
  if (it == decoded.end() || it->name != key) return std::nullopt;
  const int index = schema.GetFieldIndex(key);
  if (index < 0) return std::nullopt;
  const arrow::Field& field = *schema.field(index);
  const std::optional<TypedColumn> stored = typed_column_from_field(field);
  if (!stored) return std::nullopt;  // one of the segment's own columns: `metadata_json` may hold the key
  core::ColumnType type = it->type.column_type;
  if (!arrow_type_holds(type, *field.type())) {
    if (!arrow_type_holds(stored->type.column_type, *field.type())) return std::nullopt;
    type = stored->type.column_type;
  }
  switch (type) {
    case core::ColumnType::Int:
      return TypedKeyValues::Kind::Int;
    case core::ColumnType::Float:
      return TypedKeyValues::Kind::Float;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return TypedKeyValues::Kind::Text;
    default:
      return std::nullopt;
  }
}

// True when `type` is what the reader gives for a key of `kind`.
bool read_type_fits(TypedKeyValues::Kind kind, const arrow::DataType& type) {
  switch (kind) {
    case TypedKeyValues::Kind::Int:
      return type.id() == arrow::Type::INT64;
    case TypedKeyValues::Kind::Float:
      return type.id() == arrow::Type::DOUBLE;
    case TypedKeyValues::Kind::Text:
      break;
  }
  if (type.id() == arrow::Type::STRING) return true;
  if (type.id() != arrow::Type::DICTIONARY) return false;
  const auto& dictionary = static_cast<const arrow::DictionaryType&>(type);
  return dictionary.index_type()->id() == arrow::Type::INT32 && dictionary.value_type()->id() == arrow::Type::STRING;
}

}  // namespace

core::Result<bool> scan_segment_typed_keys(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                           const MetadataKeys& keys, bool with_ids,
                                           const TypedKeyBatchFn& on_batch, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<bool> {
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::RandomAccessFile> file, open_arrow_input(fs, path));
    parquet::arrow::FileReaderBuilder builder;
    RETURN_IF_ERROR(guard_arrow([&] { return builder.Open(file); }));
    const std::shared_ptr<parquet::FileMetaData> metadata = builder.raw_reader()->metadata();
    parquet::ArrowReaderProperties properties;
    // As every segment read: on the caller's thread, no read-ahead.
    properties.set_use_threads(false);
    properties.set_pre_buffer(false);
    std::shared_ptr<arrow::Schema> schema;
    RETURN_IF_ERROR(guard_arrow([&] {
      return parquet::arrow::FromParquetSchema(metadata->schema(), properties, metadata->key_value_metadata(), &schema);
    }));

    // The file qualifies when its `id` is a UInt64 leaf and every key a
    // typed column of a kind read here.
    if (is_base_segment_schema(*schema)) return false;
    const int id_field = schema->GetFieldIndex("id");
    if (id_field < 0 || schema->field(id_field)->type()->id() != arrow::Type::UINT64) return false;
    const std::vector<TypedColumn> decoded = normalize_typed_columns(typed_columns_of_batch(*schema, typed_columns));
    std::vector<TypedKeyValues::Kind> kinds;
    std::vector<int> leaves;
    const parquet::SchemaDescriptor& descriptor = *metadata->schema();
    const auto leaf_of = [&](const std::string& name) {
      const int leaf = descriptor.ColumnIndex(name);
      return leaf >= 0 && descriptor.Column(leaf)->path()->ToDotVector().size() == 1 ? leaf : -1;
    };
    const int id_leaf = leaf_of("id");
    if (id_leaf < 0) return false;
    const bool read_ids = with_ids || keys.empty();  // a batch needs a column to count its rows
    if (read_ids) leaves.push_back(id_leaf);
    for (const std::string& key : keys) {
      const std::optional<TypedKeyValues::Kind> kind = typed_key_kind(*schema, decoded, key);
      const int leaf = kind ? leaf_of(key) : -1;
      if (leaf < 0) return false;
      kinds.push_back(*kind);
      leaves.push_back(leaf);
      // A text column comes as its row groups' dictionaries and indices.
      if (*kind == TypedKeyValues::Kind::Text) properties.set_read_dictionary(leaf, true);
    }

    const int64_t rows = metadata->num_rows();
    // Two or three small columns: a batch per row group costs less than four.
    properties.set_batch_size(std::max<int64_t>(1, std::min(kSegmentRowGroupRows, rows)));
    builder.properties(properties);
    std::unique_ptr<parquet::arrow::FileReader> reader;
    RETURN_IF_ERROR(guard_arrow([&] { return builder.Build(&reader); }));
    std::vector<int> groups(static_cast<size_t>(std::max(metadata->num_row_groups(), 0)));
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    std::unique_ptr<arrow::RecordBatchReader> batches;
    RETURN_IF_ERROR(guard_arrow([&] { return reader->GetRecordBatchReader(groups, leaves).Value(&batches); }));

    // The columns as the reader gives them; anything unexpected takes the
    // general path before a row is read.
    const arrow::Schema& read_schema = *batches->schema();
    const int read_id = read_ids ? read_schema.GetFieldIndex("id") : -1;
    if (read_ids && (read_id < 0 || read_schema.field(read_id)->type()->id() != arrow::Type::UINT64)) return false;
    std::vector<int> columns;
    for (size_t k = 0; k < keys.size(); ++k) {
      const int index = read_schema.GetFieldIndex(keys[k]);
      if (index < 0 || !read_type_fits(kinds[k], *read_schema.field(index)->type())) return false;
      columns.push_back(index);
    }

    TypedKeyBatch out;
    out.keys.resize(keys.size());
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      RETURN_IF_ERROR(guard_arrow([&] { return batches->ReadNext(&batch); }));
      if (batch == nullptr) return true;
      out.ids = read_ids ? static_cast<const arrow::UInt64Array*>(batch->column(read_id).get()) : nullptr;
      out.rows = batch->num_rows();
      for (size_t k = 0; k < keys.size(); ++k) out.keys[k] = {kinds[k], batch->column(columns[k]).get()};
      RETURN_IF_ERROR(on_batch(out));
    }
  });
}

core::Status scan_segment_metadata_batches(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                           const MetadataKeys& keys, const MetadataBatchFn& on_batch,
                                           core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Status {
    ASSIGN_OR_RETURN(std::unique_ptr<SegmentReader> reader,
                     open_projected(
                         path,
                         [&](const arrow::Schema& schema) { return metadata_fields_for_keys(schema, typed_columns, keys); },
                         fs));
    const std::shared_ptr<arrow::Schema> file_schema = reader->schema();
    MetadataColumns columns;
    while (true) {
      ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
      if (batch == nullptr) return core::OkStatus();
      RETURN_IF_ERROR(columns.reset(*batch, *file_schema, typed_columns, keys));
      RETURN_IF_ERROR(on_batch(columns));
    }
  });
}

core::Status scan_segment_metadata_rows(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                        const std::optional<MetadataKeys>& keys, const ProjectedRowFn& on_row,
                                        core::FileSystem& fs) {
  MetadataRow row;
  if (!keys) {
    // Every key: whole batches.
    return core::capture_exceptions([&]() -> core::Status {
      ASSIGN_OR_RETURN(std::unique_ptr<SegmentReader> reader, open_segment_reader(path, kSegmentReadBatchRows, fs));
      while (true) {
        ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
        if (batch == nullptr) return core::OkStatus();
        ASSIGN_OR_RETURN(auto decoded, decode_batch_metadata(*batch, typed_columns));
        for (auto& [metadata, id] : decoded) {
          row = MetadataRow(std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
          RETURN_IF_ERROR(on_row(id, row));
        }
      }
    });
  }
  std::string scratch;
  return scan_segment_metadata_batches(
      path, typed_columns, *keys,
      [&](const MetadataColumns& batch) -> core::Status {
        for (int64_t r = 0; r < batch.rows(); ++r) {
          row.clear();
          for (size_t k = 0; k < keys->size(); ++k) {
            if (const auto text = batch.text(k, r, scratch)) row.emplace((*keys)[k], std::string(*text));
          }
          RETURN_IF_ERROR(on_row(batch.id(r), row));
        }
        return core::OkStatus();
      },
      fs);
}

core::Status scan_segment_row_ids(const std::string& path, const std::function<core::Status(uint64_t id)>& on_id,
                                  core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Status {
    ASSIGN_OR_RETURN(std::unique_ptr<SegmentReader> reader, open_projected(
                                 path, [](const arrow::Schema&) { return std::vector<std::string>{"id"}; }, fs));
    while (true) {
      ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
      if (batch == nullptr) return core::OkStatus();
      const std::shared_ptr<arrow::Array> column = batch->GetColumnByName("id");
      if (column == nullptr) return core::Status::corruption("missing id column");
      if (column->type_id() != arrow::Type::UINT64) return core::Status::corruption("id type");
      const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
      for (int64_t i = 0; i < ids.length(); ++i) RETURN_IF_ERROR(on_id(ids.Value(i)));
    }
  });
}

}  // namespace quivra::storage
