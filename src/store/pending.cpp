// Placeholders of the table store's ingest, loading and index-file parts,
// which land in the commits after this one. Each answers an error so that
// nothing can mistake it for the real operation.
#include "store/engine_database.h"
#include "store/ingest.h"
#include "store/table_index_writer.h"
#include "store/table_loading.h"

namespace quivra::store {
namespace {
core::Status not_built() { return core::Error("table store operation not built yet"); }
}  // namespace

core::Status load_table_directories(EngineDatabase& db) {
  auto tables = db.list_tables();
  if (tables.is_error()) return tables.status();
  return tables->empty() ? core::OkStatus() : not_built();
}
core::Result<uint64_t> load_table_directory(EngineDatabase&, std::string_view, uint32_t) { return not_built(); }
core::Status write_table_indexes(EngineDatabase&, std::string_view, uint32_t) { return not_built(); }
core::Status write_missing_segment_side_files(std::string_view, std::string_view, bool, bool, core::FileSystem&) {
  return not_built();
}

}  // namespace quivra::store
