// DELETE: turns the WHERE clause of a DELETE into the list of document ids it
// names and hands the list to the table store, which records them as deleted.
// Deletion is by id only: `id = N`, `id IN (...)`, or an OR of such
// conditions. There is no DELETE without WHERE (removing every row is DROP
// TABLE).
//
// Thread-safety: pure functions; execute_delete runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/select_statement.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

// A value of `id = ...` or `id IN (...)`: after trimming Unicode white space,
// an unsigned 64-bit decimal with at most one leading "+". Anything else is
// "DELETE id value must be an integer, got '{}'" with the value as written.
core::Result<uint64_t> parse_delete_id(std::string_view value);

// The ids a DELETE predicate names, in written order, repeats kept: `id = N`
// gives N, `id IN (...)` each value, OR the lists of its arms in order. The
// whole list is built before anything is deleted, so one bad value anywhere
// fails the statement. Errors: the parse_delete_id message;
// "DELETE only supports `id = N` or `id IN (...)`" for another comparison on
// id; "DELETE WHERE supports only `id = N` or `id IN (...)` in this version"
// for any other shape (other columns, AND, BETWEEN, LIKE, function calls).
core::Result<std::vector<uint64_t>> delete_ids_from_predicate(const sql::SqlPredicate& predicate);

// The table store's delete: records `ids` as deleted in the table and answers
// how many were newly deleted, or an error text.
using DeleteDocumentsFn =
    std::function<core::Result<uint64_t>(const std::string& table, const std::vector<uint64_t>& ids)>;

// Runs DELETE FROM `table` WHERE `predicate`: "DELETE requires a WHERE clause
// (use DROP TABLE to remove all rows)" without a predicate; the errors of
// delete_ids_from_predicate; otherwise the answer of `delete_documents` for
// the lower-cased table name and the id list. `delete_documents` is not called
// when the statement fails before it.
core::Result<uint64_t> execute_delete(const DeleteDocumentsFn& delete_documents, std::string_view table,
                                      const std::optional<sql::SqlPredicate>& predicate);

// execute_delete over the table store: the ids go to db::delete_documents,
// which tombstones the ids the table holds and has not deleted yet and counts
// only those (an id never stored counts 0). A database without a directory
// answers "DELETE requires a local on-disk database" for a non-empty list.
core::Result<uint64_t> execute_delete(db::EngineDatabase& db, std::string_view table,
                                      const std::optional<sql::SqlPredicate>& predicate);

}  // namespace quivra::query
