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
};

}  // namespace quivra::query
