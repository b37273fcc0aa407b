#include "storage/segment_row_scan.h"

#include <arrow/array.h>

#include <algorithm>

#include "storage/segment_file.h"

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

}  // namespace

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
