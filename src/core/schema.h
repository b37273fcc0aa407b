// Table definition records (TableManifest, Schema, ColumnDef,
// CompressionConfig) and TableCatalog, the in-memory map of a database's table
// definitions by name. The catalog file format lives with the SQL catalog;
// CompressionConfig is also a member of the per-table manifest file.
//
// Thread-safety: plain values; a catalog is not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/column_type.h"

namespace quivra::core {

// Field order is the key order wherever these records are serialised.
struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  ColumnType column_type = ColumnType::Text;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct Schema {
  std::vector<ColumnDef> columns;  // in declaration order
  friend bool operator==(const Schema&, const Schema&) = default;
};

struct CompressionConfig {
  bool enabled = false;
  uint32_t block_size = 0;
  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

struct TableManifest {
  std::string name;  // also the catalog key
  Schema schema;
  IndexMode index_mode = IndexMode::Text;
  std::optional<uint32_t> vector_dim;
  bool sparse_enabled = false;
  bool graph_enabled = false;
  CompressionConfig compression;
  std::vector<uint32_t> segments;
  friend bool operator==(const TableManifest&, const TableManifest&) = default;
};

// Table name (compared byte for byte, case-sensitive) -> definition. Each
// entry's key equals its manifest's name. Iteration order is unspecified and
// must not be relied on: callers that need an order sort the entries.
class TableCatalog {
 public:
  using Map = std::unordered_map<std::string, TableManifest>;

  const Map& tables() const { return tables_; }
  size_t size() const { return tables_.size(); }

 private:
  friend TableCatalog init_table_catalog();
  friend const TableManifest* find_catalog_table(const TableCatalog&, std::string_view);
  friend void insert_catalog_table(TableCatalog&, TableManifest);
  friend bool remove_catalog_table(TableCatalog&, std::string_view);
  Map tables_;
};

TableCatalog init_table_catalog();
// The manifest stored under exactly `name`, or nullptr. The pointer stays
// valid until the catalog is next changed.
const TableManifest* find_catalog_table(const TableCatalog& catalog, std::string_view name);
// Stores the manifest under its name, replacing an entry of the same name.
void insert_catalog_table(TableCatalog& catalog, TableManifest manifest);
// Removes the entry stored under exactly `name`; false when there is none.
bool remove_catalog_table(TableCatalog& catalog, std::string_view name);
// Every (name, manifest) entry once, in unspecified order.
inline const TableCatalog::Map& iter_catalog_tables(const TableCatalog& catalog) { return catalog.tables(); }

}  // namespace quivra::core
