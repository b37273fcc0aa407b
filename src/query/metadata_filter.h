// The candidate filters of a SELECT that read the table store: the WHERE
// filter over the candidates' documents, and the JOIN, which keeps a
// candidate when its join key occurs in the joined table.
//
// Both keep the candidates' order and scores and only drop rows. The WHERE
// sees a row made of the document's metadata with "id" set to the id in
// decimal and typed int (the document text is not part of it, so `text`
// names a metadata field). A candidate whose document is gone (deleted since
// it was retrieved, or never stored) is dropped whatever the predicate says.
//
// The JOIN compares metadata texts byte for byte (no typing, no trimming);
// "id" and "text" are plain metadata keys there too. The joined table's
// values are collected once per statement into a hash set, read from where
// the table store keeps the table's rows (its documents in memory, or its
// segment files when memory holds none), deleted rows left out.
//
// Thread-safety: runs on the statement's thread with exclusive use of the
// database object; the key set is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/candidate.h"
#include "core/status.h"
#include "query/scalar_value.h"
#include "search/document_map.h"
#include "sql/select_statement.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

// Keeps the candidates whose document is in `documents` and satisfies
// `predicate` on its row (metadata with "id" as the decimal id); `types` are
// the table's declared types, "id" typed int by this function.
void keep_where_matches(const sql::SqlPredicate& predicate, const ColumnTypeMap& types,
                        const search::DocumentMap& documents, core::CandidateSet& candidates, int64_t now_ms);

// WHERE: fetches the candidates' documents in one call and keeps those that
// satisfy `predicate` (keep_where_matches with the table's declared types).
// An empty candidate set reads nothing. Error: the fetch's text (the
// candidates are then unchanged).
core::Status apply_metadata_filter(db::EngineDatabase& db, std::string_view table,
                                   const sql::SqlPredicate& predicate, core::CandidateSet& candidates,
                                   int64_t now_ms);

// The distinct values of one metadata column of a table's live rows.
struct JoinKeySet {
  std::unordered_set<std::string> values;

  bool contains(std::string_view value) const { return values.contains(std::string(value)); }
};

// The values of `column` over the live rows of `table` (rows without the
// column add nothing). The table's in-memory corpus exists afterwards (empty
// for a table never loaded). Errors: the store's scan errors (manifest,
// tombstones, segment reads) and a refused table name.
core::Result<JoinKeySet> collect_join_keys(db::EngineDatabase& db, std::string_view table,
                                           std::string_view column);

// Keeps the candidates whose document holds `left_column` with a value in
// `keys`.
void keep_join_matches(std::string_view left_column, const JoinKeySet& keys, const search::DocumentMap& documents,
                       core::CandidateSet& candidates);

// JOIN: the joined table's key set (collect_join_keys), then the candidates'
// documents fetched in one call, then keep_join_matches. Errors: those of
// collect_join_keys and of the fetch (the candidates are then unchanged).
core::Status semi_join_candidates(db::EngineDatabase& db, std::string_view table, const sql::JoinClause& join,
                                  core::CandidateSet& candidates);

// The same with a key set collected beforehand (a statement that filters in
// several chunks collects it once).
core::Status semi_join_with_keys(db::EngineDatabase& db, std::string_view table, const sql::JoinClause& join,
                                 const JoinKeySet& keys, core::CandidateSet& candidates);

}  // namespace quivra::query
