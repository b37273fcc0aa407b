/*
 * Turns a DELETE's WHERE clause into the ids it names and passes them to a delete function.
 * append_ids walks the predicate recursively: each `id = N` or `id IN (...)` adds its ids in
 * written order, and OR arms are walked in turn. Any other shape fails the statement before
 * anything is deleted. execute_delete requires a WHERE, builds the full list and calls the delete
 * function with the lower-cased table name. The database overload wraps db::delete_documents in
 * such a function.
 */
#include "query/delete.h"

#include "core/number_text.h"
#include "core/unicode.h"
#include "db/deletes.h"
#include "db/engine_database.h"

namespace quivra::query {

namespace {

using sql::SqlPredicate;

constexpr std::string_view kOnlyEquality = "DELETE only supports `id = N` or `id IN (...)`";
constexpr std::string_view kUnsupportedShape =
    "DELETE WHERE supports only `id = N` or `id IN (...)` in this version";

core::Status append_ids(const SqlPredicate& predicate, std::vector<uint64_t>& ids) {
  // Only a comparison on the column named exactly "id" counts here. Any other column falls through
  // to the unsupported-shape error.
  if (const auto* cmp = std::get_if<SqlPredicate::Compare>(&predicate.node); cmp && cmp->column == "id") {
    // An operator other than equality on id, such as `id > 5`, gets its own message.
    if (cmp->op != sql::CompareOp::Eq) return core::Status::invalid_argument(std::string(kOnlyEquality));
    ASSIGN_OR_RETURN(const uint64_t id, parse_delete_id(cmp->value));
    ids.push_back(id);
    return core::OkStatus();
  }
  // The values of an IN are appended in written order, and repeats stay in the list.
  if (const auto* in = std::get_if<SqlPredicate::In>(&predicate.node); in && in->column == "id") {
    for (const std::string& value : in->values) {
      ASSIGN_OR_RETURN(const uint64_t id, parse_delete_id(value));
      ids.push_back(id);
    }
    return core::OkStatus();
  }
  if (const auto* any = std::get_if<SqlPredicate::Or>(&predicate.node)) {
    // An arm may itself be an OR. The first failing arm stops the walk, and the partial list is
    // discarded with the error.
    for (const SqlPredicate& arm : any->items) RETURN_IF_ERROR(append_ids(arm, ids));
    return core::OkStatus();
  }
  return core::Status::invalid_argument(std::string(kUnsupportedShape));
}

}  // namespace

core::Result<uint64_t> parse_delete_id(std::string_view value) {
  // The value is trimmed before parsing, but the error quotes it untrimmed.
  if (const std::optional<uint64_t> id = core::parse_u64(core::trim_white_space(value))) return *id;
  return core::Status::invalid_argument("DELETE id value must be an integer, got '" + std::string(value) + "'");
}

core::Result<std::vector<uint64_t>> delete_ids_from_predicate(const SqlPredicate& predicate) {
  std::vector<uint64_t> ids;
  RETURN_IF_ERROR(append_ids(predicate, ids));
  return ids;
}

core::Result<uint64_t> execute_delete(const DeleteDocumentsFn& delete_documents, std::string_view table,
                                      const std::optional<SqlPredicate>& predicate) {
  if (!predicate) {
    return core::Status::invalid_argument("DELETE requires a WHERE clause (use DROP TABLE to remove all rows)");
  }
  ASSIGN_OR_RETURN(std::vector<uint64_t> ids, delete_ids_from_predicate(*predicate));
  // The ids reach the delete function with repeats kept, and it decides what counts as newly
  // deleted.
  return delete_documents(core::to_lower_full(table), ids);
}

core::Result<uint64_t> execute_delete(db::EngineDatabase& db, std::string_view table,
                                      const std::optional<SqlPredicate>& predicate) {
  return execute_delete(
      [&](const std::string& name, const std::vector<uint64_t>& ids) -> core::Result<uint64_t> {
        // An empty list answers 0 before the directory check, so it succeeds even without a
        // directory.
        if (ids.empty()) return uint64_t{0};
        // Without a directory the deleted ids would land in paths relative
        // to the working directory.
        if (db.root().empty()) return core::Status::invalid_argument("DELETE requires a local on-disk database");
        return db::delete_documents(db, name, ids);
      },
      table, predicate);
}

}  // namespace quivra::query
