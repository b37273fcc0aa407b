// Facts about a table that the SQL layer reads from more than one place of
// the table store.
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// database object (the storage cache's own locks guard its maps).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/status.h"

namespace quivra::store {
class EngineDatabase;
}

namespace quivra::query {

// The length of the table's embeddings: the one its in-memory corpus knows,
// else the one of the first segment (in manifest order) that has a vector
// side file (the 8-bit quantised file, whose header alone is read, or the
// exact one), so a table held only in segment files has a dimension too.
// None when neither knows one. Errors: the manifest's and a vector file's
// read and decode errors.
core::Result<std::optional<size_t>> table_vector_dimension(store::EngineDatabase& db, std::string_view table);

}  // namespace quivra::query
