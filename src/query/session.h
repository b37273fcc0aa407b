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
  // Where the holder of `catalog` records the writer term of `db`
  // (EngineDatabase::writer_term) in which `catalog` was read again from
  // "catalog.json", as a statement does before it first reads or changes
  // the catalog in a term (other objects may have changed the file before);
  // within the term only this object changes the file. 0: not read as the
  // writer. Null: it is read again before every read and change.
  uint64_t* catalog_writer_term = nullptr;
};

}  // namespace quivra::query
