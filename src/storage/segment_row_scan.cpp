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
  ASSIGN_OR_RETURN(std::unique_ptr<SegmentReader> reader, open_segment_reader(path, kSegmentReadBatchRows, fs));
  if (reader->schema()->GetFieldIndex("id") >= 0) RETURN_IF_ERROR(reader->select_fields(choose(*reader->schema())));
  return reader;
}

}  // namespace

core::Status scan_segment_metadata_rows(const std::string& path, const std::vector<TypedColumn>& typed_columns,
                                        const std::optional<MetadataKeys>& keys, const ProjectedRowFn& on_row,
                                        core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Status {
    std::unique_ptr<SegmentReader> reader;
    if (keys) {
      ASSIGN_OR_RETURN(reader, open_projected(
                                   path,
                                   [&](const arrow::Schema& schema) {
                                     return metadata_fields_for_keys(schema, typed_columns, *keys);
                                   },
                                   fs));
    } else {
      ASSIGN_OR_RETURN(reader, open_segment_reader(path, kSegmentReadBatchRows, fs));
    }
    const std::shared_ptr<arrow::Schema> file_schema = reader->schema();
    const MetadataKeys* selection = keys ? &*keys : nullptr;
    while (true) {
      ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
      if (batch == nullptr) return core::OkStatus();
      RETURN_IF_ERROR(for_each_projected_row(*batch, *file_schema, typed_columns, selection, on_row));
    }
  });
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
      if (column == nullptr) return core::Error("missing id column");
      if (column->type_id() != arrow::Type::UINT64) return core::Error("id type");
      const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
      for (int64_t i = 0; i < ids.length(); ++i) RETURN_IF_ERROR(on_id(ids.Value(i)));
    }
  });
}

}  // namespace quivra::storage
