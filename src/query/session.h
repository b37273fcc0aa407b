// The state a SQL statement runs against: what the Python Database object
// holds for the engine. The binding builds one per call from its own fields;
// nothing in the SQL layer keeps it beyond the call.
//
// Thread-safety: the caller has exclusive use of the database and the catalog
// for the whole call.
#pragma once

#include <string>

#include "core/schema.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

struct QuerySession {
  std::string root;            // the database path the object was opened with
  db::EngineDatabase& db;   // its root is `root`
  core::TableCatalog& catalog; // the table definitions ("catalog.json" in `root`)
  // Where the holder of `catalog` records that `catalog` was read again from
  // "catalog.json" after `db` became the writer (other objects may have
  // changed the file before), as a statement does before it first changes
  // the catalog; from then on only this object changes the file. Null: it
  // is read again before every change.
  bool* catalog_read_as_writer = nullptr;
};

}  // namespace quivra::query
