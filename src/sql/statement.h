// SQL statement records: one `SqlStatement` per statement of a parsed text,
// in source order. The consumers compare their texts byte for byte (catalog
// keys, table directory names, view names), so the exact form of every field
// is part of the contract:
//
//   - table, view, column (outside CreateIndex) and CTE names are lower-cased;
//   - a table written with a namespace, "ns.t", is held as the text "ns.t" in
//     every record that names a table (CreateTable alone keeps the two parts
//     apart, and its `catalog_key` joins them the same way), so one written
//     name always means one table;
//   - `index_name`, the `column` of CreateIndex, `method`, `using_word` and
//     the `type_text` of a ColumnSpec keep the upper case of the lexer.
//
// No record holds an empty name. Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/select_statement.h"

namespace quivra::sql {

// One column of CREATE TABLE: lower-cased name; the type word as typed with
// its bracketed parameters ("VECTOR(384)", "DECIMAL(10,2)"), "TEXT" when no
// type word follows the name.
struct ColumnSpec {
  std::string name;
  std::string type_text;
  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

// A table name as written: an optional namespace and the name, both
// lower-cased.
struct QualifiedTableName {
  std::optional<std::string> namespace_name;
  std::string name;

  // "namespace.name", or the name alone without a namespace.
  std::string qualified() const;
  friend bool operator==(const QualifiedTableName&, const QualifiedTableName&) = default;
};

// CREATE TABLE [ns.]name [(col [type], ...)] [USING word]
struct CreateTable {
  std::string name;
  std::string using_word = "HYBRID";  // the USING word as typed
  std::vector<ColumnSpec> columns;
  std::optional<std::string> namespace_name;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};
// The catalog key and table name of a created table: "namespace.name", or the
// name alone.
std::string catalog_key(const CreateTable& statement);

// CREATE INDEX name ON table (column) [USING method]
struct CreateIndex {
  std::string index_name;
  std::string table;
  std::string column;
  std::string method = "HNSW";
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};

struct CreateMaterializedView {
  std::string name;
  SelectStatement select;
  friend bool operator==(const CreateMaterializedView&, const CreateMaterializedView&) = default;
};

struct RefreshMaterializedView {
  std::string name;
  friend bool operator==(const RefreshMaterializedView&, const RefreshMaterializedView&) = default;
};

struct DropMaterializedView {
  std::string name;
  friend bool operator==(const DropMaterializedView&, const DropMaterializedView&) = default;
};

// ALTER TABLE t SET SEGMENT_WORKERS = n (0 is accepted here; the dispatcher
// refuses it).
struct SetSegmentWorkers {
  std::string table;
  uint32_t workers = 0;
  friend bool operator==(const SetSegmentWorkers&, const SetSegmentWorkers&) = default;
};

// ALTER TABLE t ALTER COLUMN c TYPE type [REWRITE]; `column_type` is the type
// word with its parameters, ASCII lower-cased ("vector(384)").
struct AlterColumnType {
  std::string table;
  std::string column;
  std::string column_type;
  bool rewrite = false;
  friend bool operator==(const AlterColumnType&, const AlterColumnType&) = default;
};

struct CompactTable {
  std::string table;
  bool full = false;
  friend bool operator==(const CompactTable&, const CompactTable&) = default;
};

struct DropTable {
  std::string table;
  friend bool operator==(const DropTable&, const DropTable&) = default;
};

// DELETE FROM t [WHERE predicate]
struct Delete {
  std::string table;
  std::optional<SqlPredicate> predicate;
  friend bool operator==(const Delete&, const Delete&) = default;
};

struct ShowTables {
  friend bool operator==(const ShowTables&, const ShowTables&) = default;
};

struct ShowMaterializedViews {
  friend bool operator==(const ShowMaterializedViews&, const ShowMaterializedViews&) = default;
};

struct ShowIndexes {
  std::string table;
  friend bool operator==(const ShowIndexes&, const ShowIndexes&) = default;
};

struct ShowCreateTable {
  std::string table;
  friend bool operator==(const ShowCreateTable&, const ShowCreateTable&) = default;
};

struct Describe {
  std::string table;
  friend bool operator==(const Describe&, const Describe&) = default;
};

// A SELECT with its WITH list and the STREAM / EXPLAIN prefix flags.
struct Select {
  SelectStatement select;
  friend bool operator==(const Select&, const Select&) = default;
};

// The sixteen statement kinds, in tag order.
using SqlStatement =
    std::variant<CreateTable, CreateIndex, CreateMaterializedView, RefreshMaterializedView,
                 DropMaterializedView, SetSegmentWorkers, AlterColumnType, CompactTable, DropTable,
                 Delete, ShowTables, ShowMaterializedViews, ShowIndexes, ShowCreateTable, Describe,
                 Select>;

}  // namespace quivra::sql
