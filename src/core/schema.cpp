/*
 * Implements the catalog's free functions over its private unordered_map, keyed by each manifest's
 * name.
 */
#include "core/schema.h"

namespace quivra::core {

TableCatalog init_table_catalog() { return TableCatalog(); }

const TableManifest* find_catalog_table(const TableCatalog& catalog, std::string_view name) {
  // The map has no heterogeneous lookup, so the view is copied into a string key.
  auto it = catalog.tables_.find(std::string(name));
  return it == catalog.tables_.end() ? nullptr : &it->second;
}

void insert_catalog_table(TableCatalog& catalog, TableManifest manifest) {
  // The key is copied first because moving the manifest may empty its name.
  std::string key = manifest.name;
  catalog.tables_.insert_or_assign(std::move(key), std::move(manifest));
}

bool remove_catalog_table(TableCatalog& catalog, std::string_view name) {
  return catalog.tables_.erase(std::string(name)) != 0;
}

}  // namespace quivra::core
