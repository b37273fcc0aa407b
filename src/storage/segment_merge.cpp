#include "storage/segment_merge.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <set>

#include "core/json_writer.h"
#include "storage/arrow_file.h"
#include "storage/arrow_status.h"
#include "storage/compaction_policy.h"
#include "storage/metadata_codec.h"
#include "storage/segment_file.h"
#include "storage/segment_file_internal.h"
#include "storage/segment_schema.h"

namespace quivra::storage {

namespace {

// ------------------------------------------------------------ sources

// One source of the merge. Until its first batch is read (`loaded`), `head`
// is a lower bound of its ids (footer statistics, else 0), so a source is
// only decoded once its rows are due.
struct MergeSource {
  std::string path;
  std::unique_ptr<SegmentReader> reader;
  std::shared_ptr<arrow::RecordBatch> batch;  // current batch; rows before `offset` are out
  std::shared_ptr<arrow::UInt64Array> ids;    // the batch's id column
  int64_t offset = 0;
  bool loaded = false;
  bool exhausted = false;
  uint64_t head = 0;  // id at `offset` once loaded; UINT64_MAX when exhausted
};

// Reads the next non-empty batch of `s`, or marks it exhausted. A read error
// fails the merge: a source cut short would lose its remaining rows.
core::Status load_next_batch(MergeSource& s) {
  s.loaded = true;
  while (true) {
    auto next = s.reader->next();
    if (next.is_error()) return std::move(next).status();
    std::shared_ptr<arrow::RecordBatch> batch = std::move(next).value();
    if (batch == nullptr) {
      s.batch.reset();
      s.ids.reset();
      s.exhausted = true;
      s.head = UINT64_MAX;
      return core::OkStatus();
    }
    if (batch->num_rows() == 0) continue;
    const auto column = batch->GetColumnByName("id");
    if (column == nullptr || column->type_id() != arrow::Type::UINT64) {
      return core::Status::corruption("merge: source batch missing column 'id'");
    }
    if (column->null_count() != 0) return core::Status::corruption("merge: null id in source");
    s.ids = std::static_pointer_cast<arrow::UInt64Array>(column);
    s.batch = std::move(batch);
    s.offset = 0;
    s.head = s.ids->Value(0);
    return core::OkStatus();
  }
}

// ------------------------------------------------------- conforming

bool is_own_column(const std::string& name) {
  return name == "id" || name == "text" || name == "metadata_json" || name == "embedding";
}

// `column` cast to `type`. A conversion that Arrow refuses for some values
// only (an unparsable text, an overflow) is redone value by value, with null
// for each value that does not convert; one that it refuses for the types is
// an error.
core::Result<std::shared_ptr<arrow::Array>> cast_column(const std::shared_ptr<arrow::Array>& column,
                                                        const arrow::Field& field) {
  auto whole = arrow::compute::Cast(*column, field.type());
  if (whole.ok()) return std::move(whole).ValueUnsafe();
  const arrow::Status& error = whole.status();
  if (error.IsNotImplemented() || error.IsTypeError()) {
    return core::Status::invalid_argument("merge: cast column '" + field.name() + "': " + error.ToString());
  }
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  pieces.reserve(static_cast<size_t>(column->length()));
  for (int64_t i = 0; i < column->length(); ++i) {
    std::shared_ptr<arrow::Array> piece;
    if (column->IsValid(i)) {
      auto one = arrow::compute::Cast(*column->Slice(i, 1), field.type());
      if (one.ok()) piece = std::move(one).ValueUnsafe();
    }
    if (piece == nullptr) {
      ASSIGN_OR_RETURN(piece, from_arrow(arrow::MakeArrayOfNull(field.type(), 1)));
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return from_arrow(arrow::MakeArrayOfNull(field.type(), 0));
  return from_arrow(arrow::Concatenate(pieces));
}

// The `metadata_json` column for `batch` when some of its values cannot go
// into the target's columns: each row's metadata as a reader of the source
// sees it, without the keys whose value the target holds in a non-null typed
// column of its own (`typed[k]` for row r). Null for a row with no key left.
core::Result<std::shared_ptr<arrow::Array>> folded_metadata_column(
    const arrow::RecordBatch& batch, const std::vector<std::pair<std::string, const arrow::Array*>>& typed) {
  const std::vector<TypedColumn> source_typed = typed_columns_of_batch(*batch.schema(), {});
  arrow::StringBuilder builder;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    ASSIGN_OR_RETURN(SegmentMetadata metadata, decode_row_metadata(batch, source_typed, row));
    for (const auto& [name, column] : typed) {
      if (column->IsValid(row)) metadata.erase(name);
    }
    if (metadata.empty()) {
      RETURN_IF_ERROR(from_arrow(builder.AppendNull()));
      continue;
    }
    core::JsonWriter writer(core::JsonStyle::Compact);
    writer.begin_object();
    for (const auto& [key, value] : metadata) {
      writer.key(key);
      writer.string_value(value);
    }
    writer.end_object();
    RETURN_IF_ERROR(from_arrow(builder.Append(writer.take())));
  }
  return from_arrow(builder.Finish());
}

// `batch` in the layout of `schema` (see merge_segments_streaming).
core::Result<std::shared_ptr<arrow::RecordBatch>> conform_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t rows = batch->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(schema->num_fields()));
  bool fold = false;
  int metadata_index = -1;
  std::set<std::string> target_names;
  for (int f = 0; f < schema->num_fields(); ++f) {
    const arrow::Field& field = *schema->field(f);
    target_names.insert(field.name());
    if (field.name() == "metadata_json") metadata_index = f;
    std::shared_ptr<arrow::Array> column = batch->GetColumnByName(field.name());
    if (column == nullptr) {
      if (!field.nullable()) {
        return core::Status::corruption("merge: source batch missing column '" + field.name() + "'");
      }
      ASSIGN_OR_RETURN(column, from_arrow(arrow::MakeArrayOfNull(field.type(), rows)));
    } else if (!column->type()->Equals(*field.type())) {
      const int64_t nulls_before = column->null_count();
      ASSIGN_OR_RETURN(column, cast_column(column, field));
      if (column->null_count() != nulls_before) fold = true;  // a value did not convert
    }
    if (!field.nullable() && column->null_count() != 0) {
      return core::Status::corruption("merge: null in column '" + field.name() + "'");
    }
    columns.push_back(std::move(column));
  }
  for (const auto& field : batch->schema()->fields()) {
    if (target_names.count(field->name()) == 0) fold = true;  // a column the target does not name
  }
  if (fold && metadata_index >= 0 && schema->field(metadata_index)->type()->id() == arrow::Type::STRING) {
    std::vector<std::pair<std::string, const arrow::Array*>> typed;
    for (int f = 0; f < schema->num_fields(); ++f) {
      if (!is_own_column(schema->field(f)->name())) typed.emplace_back(schema->field(f)->name(), columns[f].get());
    }
    ASSIGN_OR_RETURN(columns[static_cast<size_t>(metadata_index)], folded_metadata_column(*batch, typed));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// ------------------------------------------------------------ writing

class MergeWriter {
 public:
  MergeWriter(const TombstoneSet& tombstones, const std::shared_ptr<arrow::Schema>& schema)
      : tombstones_(tombstones), schema_(schema) {}

  core::Status open(core::FileSystem& fs, const std::string& path,
                    const std::optional<core::CompressionConfig>& compression) {
    sink_ = open_arrow_output(fs, path);
    return guard_arrow([&]() -> arrow::Status {
      ARROW_ASSIGN_OR_RAISE(writer_, parquet::arrow::FileWriter::Open(
                                         *schema_, arrow::default_memory_pool(), sink_,
                                         detail::segment_writer_properties(compression),
                                         detail::segment_arrow_writer_properties()));
      return arrow::Status::OK();
    });
  }

  // Writes rows [offset, offset + length) of the source's batch, without the
  // tombstoned ones.
  core::Status emit(const MergeSource& s, int64_t offset, int64_t length) {
    std::shared_ptr<arrow::RecordBatch> part = s.batch->Slice(offset, length);
    const uint64_t* ids = s.ids->raw_values() + offset;
    int64_t kept = length;
    if (!tombstones_.empty()) {
      arrow::BooleanBuilder mask;
      RETURN_IF_ERROR(from_arrow(mask.Reserve(length)));
      for (int64_t i = 0; i < length; ++i) {
        const bool drop = tombstones_.count(ids[i]) != 0;
        if (drop) {
          outcome_.dropped_ids.push_back(ids[i]);
          --kept;
        }
        mask.UnsafeAppend(!drop);
      }
      if (kept == 0) return core::OkStatus();
      if (kept < length) {
        ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> filter, from_arrow(mask.Finish()));
        ASSIGN_OR_RETURN(arrow::Datum filtered, from_arrow(arrow::compute::Filter(part, filter)));
        part = filtered.record_batch();
      }
    }
    for (int64_t i = 0; i < length; ++i) {
      if (kept < length && tombstones_.count(ids[i]) != 0) continue;
      if (outcome_.row_count == 0) {
        outcome_.min_id = outcome_.max_id = ids[i];
      } else {
        outcome_.min_id = std::min(outcome_.min_id, ids[i]);
        outcome_.max_id = std::max(outcome_.max_id, ids[i]);
      }
      ++outcome_.row_count;
    }
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> conformed, conform_batch(part, schema_));
    return guard_arrow([&] { return writer_->WriteRecordBatch(*conformed); });
  }

  // Writes the footer and hands the last bytes to the file system.
  core::Status close() {
    return guard_arrow([&]() -> arrow::Status {
      ARROW_RETURN_NOT_OK(writer_->Close());
      return sink_->Close();
    });
  }

  MergeOutcome take_outcome() { return std::move(outcome_); }

 private:
  const TombstoneSet& tombstones_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::io::OutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  MergeOutcome outcome_;
};

// The merge loop over opened sources: repeatedly the source with the
// smallest head (ties by source order) gives its rows up to, excluding, the
// first id that reaches the smallest head of the others, at least one row,
// so every pass makes progress.
core::Status merge_sources(std::vector<MergeSource>& sources, MergeWriter& writer) {
  while (true) {
    MergeSource* chosen = nullptr;
    for (MergeSource& s : sources) {
      if (!s.exhausted && (chosen == nullptr || s.head < chosen->head)) chosen = &s;
    }
    if (chosen == nullptr) return core::OkStatus();
    if (!chosen->loaded) {
      RETURN_IF_ERROR(load_next_batch(*chosen));
      continue;
    }
    uint64_t next = UINT64_MAX;
    for (const MergeSource& s : sources) {
      if (&s != chosen && !s.exhausted) next = std::min(next, s.head);
    }
    const int64_t rows = chosen->batch->num_rows();
    int64_t cut = chosen->offset + 1;
    if (chosen->ids->Value(rows - 1) < next) {
      cut = rows;  // the rest of the batch goes out uncut
    } else {
      while (cut < rows && chosen->ids->Value(cut) < next) ++cut;
    }
    RETURN_IF_ERROR(writer.emit(*chosen, chosen->offset, cut - chosen->offset));
    if (cut == rows) {
      RETURN_IF_ERROR(load_next_batch(*chosen));
    } else {
      chosen->offset = cut;
      chosen->head = chosen->ids->Value(cut);
    }
  }
}

core::Result<MergeOutcome> merge_into(const std::vector<std::string>& paths, const std::string& temp,
                                      const std::shared_ptr<arrow::Schema>& schema, uint64_t batch_size,
                                      const TombstoneSet& tombstones,
                                      const std::optional<core::CompressionConfig>& compression,
                                      core::FileSystem& fs) {
  const int64_t rows_per_batch =
      static_cast<int64_t>(std::min<uint64_t>(batch_size == 0 ? CompactionConfig::kDefaultBatchSize : batch_size,
                                              static_cast<uint64_t>(INT64_MAX)));
  std::vector<MergeSource> sources(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    sources[i].path = paths[i];
    ASSIGN_OR_RETURN(sources[i].reader, open_segment_reader(paths[i], rows_per_batch, fs));
    sources[i].head = sources[i].reader->min_id_from_statistics().value_or(0);
  }
  MergeWriter writer(tombstones, schema);
  RETURN_IF_ERROR(writer.open(fs, temp, compression));
  RETURN_IF_ERROR(merge_sources(sources, writer));
  RETURN_IF_ERROR(writer.close());
  return writer.take_outcome();
}

}  // namespace

core::Result<MergeOutcome> merge_segments_streaming(const std::vector<std::string>& sources,
                                                    const std::string& target,
                                                    const std::shared_ptr<arrow::Schema>& target_schema,
                                                    uint64_t batch_size, const TombstoneSet& tombstones,
                                                    const std::optional<core::CompressionConfig>& compression,
                                                    core::FileSystem& fs) {
  if (sources.empty()) return core::Status::invalid_argument("merge_segments_streaming: no source segments");
  const std::string dir = core::parent_dir(target);
  if (!fs.exists(dir)) {
    RETURN_IF_ERROR(fs.create_dir_all(dir));
    RETURN_IF_ERROR(fs.sync_dir(core::parent_dir(dir)));
  }
  const std::string temp = target + ".tmp";
  auto outcome = core::capture_exceptions(
      [&] { return merge_into(sources, temp, target_schema, batch_size, tombstones, compression, fs); });
  core::Status status = outcome.status();
  if (status.is_ok()) status = fs.sync_file(temp);
  if (status.is_ok()) status = fs.rename(temp, target);
  if (status.is_error()) {
    if (fs.exists(temp)) core::ignore_error(fs.remove_file(temp));
    return status;
  }
  RETURN_IF_ERROR(fs.sync_dir(dir));
  return outcome;
}

}  // namespace quivra::storage
