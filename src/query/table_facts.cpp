/*
 * Finds a table's embedding length by asking the in-memory runtime first and then falling back to
 * the files on disk. On disk, it loads the table manifest and walks its segments in order until
 * one has a vector side file, trying the quantised file before the exact one. The quantised file
 * is decoded with no row ids requested, so only its header's dimension is used. The exact matrix
 * is read and decoded whole.
 */
#include "query/table_facts.h"

#include <span>
#include <string>

#include "core/mapped_file.h"
#include "runtime/index_runtime.h"
#include "storage/table_manifest.h"
#include "store/engine_database.h"
#include "store/table_paths.h"
#include "vector/snapshot_files.h"

namespace quivra::query {

core::Result<std::optional<size_t>> table_vector_dimension(store::EngineDatabase& db, std::string_view table) {
  if (std::optional<size_t> dim = runtime::lookup_table_vector_dim(db.runtime, table)) return dim;
  // A database without a root directory has no table files to consult, so it has no dimension.
  if (db.root.empty()) return std::optional<size_t>();
  RETURN_IF_ERROR(store::validate_table_name(table));
  const std::string manifest_path = storage::table_manifest_path(db.root, table);
  if (!db.fs().exists(manifest_path)) return std::optional<size_t>();
  ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, db.fs()));
  for (const std::string& segment : manifest.segments) {
    const std::string quant_path = store::segment_quant_vectors_path(db.root, table, segment);
    if (db.fs().exists(quant_path)) {
      std::shared_ptr<const core::MappedFile> mapping;
      std::string copy;
      // With a storage cache the file is mapped instead of copied into memory. Either way, exactly
      // one of `mapping` and `copy` holds the bytes decoded below.
      if (db.storage_cache) {
        ASSIGN_OR_RETURN(mapping, db.storage_cache->get_or_map_index_file(quant_path));
      } else {
        ASSIGN_OR_RETURN(copy, db.fs().read_file(quant_path));
      }
      ASSIGN_OR_RETURN(const vector::QuantSnapshot header,
                       vector::decode_quant_blob_rows(mapping ? mapping->view() : std::string_view(copy),
                                                      std::span<const uint64_t>()));
      return std::optional<size_t>(header.dim);
    }
    const std::string exact_path = store::segment_vectors_path(db.root, table, segment);
    if (db.fs().exists(exact_path)) {
      ASSIGN_OR_RETURN(const std::string bytes, db.fs().read_file(exact_path));
      ASSIGN_OR_RETURN(const vector::VectorMatrix matrix, vector::decode_vector_matrix_blob(bytes));
      return std::optional<size_t>(matrix.dim);
    }
  }
  return std::optional<size_t>();
}

}  // namespace quivra::query
