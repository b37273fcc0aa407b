#include "db/embedding_dimension.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/corpus_operations.h"
#include "storage/segment_file.h"
#include "db/arrow_batch.h"
#include "db/engine_database.h"
#include "db/segment_dense.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

// Rows per batch while a segment file's embedding column is looked through.
constexpr int64_t kLookRows = 4096;

// The dimension memory knows: the corpus's, else the table object's.
std::optional<size_t> dimension_in_memory(const EngineDatabase& db, std::string_view table) {
  if (const std::optional<size_t> dim = runtime::corpus_vector_dim(db.find_corpus(table)); dim && *dim > 0) {
    return dim;
  }
  if (const Table* t = db.find_table(table); t != nullptr) return t->embedding_dim();
  return std::nullopt;
}

// The length of the first non-empty embedding of the column's rows; none
// when every row is null or empty (or the column is of no list type).
std::optional<size_t> first_embedding_length(const arrow::Array& column) {
  for (int64_t row = 0; row < column.length(); ++row) {
    const std::optional<size_t> length = list_cell_length(column, row);
    if (!length) return std::nullopt;  // no list type
    if (*length > 0) return length;
  }
  return std::nullopt;
}

// The length of the first embedding the segment file holds, in row order,
// reading its embedding column only; none without one (or without the
// file).
core::Result<std::optional<size_t>> segment_file_embedding_length(const Table& t, const std::string& segment) {
  const std::string path = segment_file_path(t.root(), t.name(), segment);
  if (!t.fs().exists(path)) return std::optional<size_t>();
  ASSIGN_OR_RETURN(std::unique_ptr<storage::SegmentReader> reader,
                   storage::open_segment_reader(path, kLookRows, std::vector<std::string>{"embedding"}, t.fs()));
  while (true) {
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
    if (batch == nullptr) return std::optional<size_t>();
    const std::shared_ptr<arrow::Array> column = batch->GetColumnByName("embedding");
    if (column == nullptr) return std::optional<size_t>();
    if (std::optional<size_t> length = first_embedding_length(*column)) return length;
  }
}

// The dimension the listed segment files' embedding columns show: the
// first embedding's, in manifest order.
core::Result<std::optional<size_t>> dimension_of_segment_files(const EngineDatabase& db, std::string_view table) {
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(db.root(), table, db.fs()));
  if (!manifest) return std::optional<size_t>();
  const Table handle(db.root(), table, db.fs());
  for (const std::string& segment : manifest->segments) {
    ASSIGN_OR_RETURN(std::optional<size_t> length, segment_file_embedding_length(handle, segment));
    if (length) return length;
  }
  return std::optional<size_t>();
}

core::Status refusal(size_t document, size_t length, std::string_view table, size_t dim) {
  return core::Status::invalid_argument("document " + std::to_string(document) + ": embedding has " +
                                        std::to_string(length) + " numbers, table " + std::string(table) +
                                        " holds embeddings of " + std::to_string(dim));
}

}  // namespace

core::Result<std::optional<size_t>> table_embedding_dimension(EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (std::optional<size_t> dim = dimension_in_memory(db, table)) return dim;
  if (db.root().empty()) return std::optional<size_t>();
  // A vector side file that cannot be read leaves the look to the segment
  // files, which the side files are made from.
  core::Result<std::optional<size_t>> from_side_files = table_vector_dimension(db, table);
  core::ignore_error(from_side_files);
  std::optional<size_t> dim = from_side_files.is_ok() ? *from_side_files : std::nullopt;
  if (!dim || *dim == 0) {
    ASSIGN_OR_RETURN(dim, dimension_of_segment_files(db, table));
  }
  if (dim && *dim > 0) {
    note_embedding_dimension(db, table, *dim);
    return dim;
  }
  return std::optional<size_t>();
}

core::Status check_embedding_lengths(EngineDatabase& db, std::string_view table, std::span<const size_t> lengths) {
  size_t first = 0;
  while (first < lengths.size() && lengths[first] == 0) ++first;
  if (first == lengths.size()) return core::OkStatus();
  ASSIGN_OR_RETURN(const std::optional<size_t> held, table_embedding_dimension(db, table));
  for (size_t i = first; i < lengths.size(); ++i) {
    if (lengths[i] == 0) continue;
    if (held) {
      if (lengths[i] != *held) return refusal(i, lengths[i], table, *held);
    } else if (lengths[i] != lengths[first]) {
      return core::Status::invalid_argument("document " + std::to_string(i) + ": embedding has " +
                                            std::to_string(lengths[i]) + " numbers, document " +
                                            std::to_string(first) + " of the same add has " +
                                            std::to_string(lengths[first]) + " (table " + std::string(table) + ")");
    }
  }
  return core::OkStatus();
}

std::optional<size_t> added_embedding_length(std::span<const size_t> lengths) {
  for (const size_t length : lengths) {
    if (length > 0) return length;
  }
  return std::nullopt;
}

void note_embedding_dimension(EngineDatabase& db, std::string_view table, size_t dim) {
  if (dim > 0) db.open_table(table).set_embedding_dim(dim);
}

core::Status check_query_vector_length(const EngineDatabase& db, std::string_view table, size_t length) {
  // A name no table can have holds no embeddings; the search answers it.
  if (validate_table_name(table).is_error()) return core::OkStatus();
  std::optional<size_t> dim = dimension_in_memory(db, table);
  if (!dim) {
    // A vector file that cannot be read is the error of the search that
    // reads it, on its own route; this look passes over it.
    core::Result<std::optional<size_t>> looked = table_vector_dimension(db, table);
    if (looked.is_error()) {
      core::ignore_error(looked);
      return core::OkStatus();
    }
    dim = *looked;
  }
  if (!dim || *dim == 0 || length == *dim) return core::OkStatus();
  return core::Status::invalid_argument("query vector has " + std::to_string(length) + " numbers, table " +
                                        std::string(table) + " holds embeddings of " + std::to_string(*dim));
}

}  // namespace quivra::db
