// Materialized views: the stored answer of a retrieval SELECT (the ids and
// scores it returned) with the text of that SELECT, so that REFRESH can run
// it again. A SELECT whose FROM names a view reads the stored rows and
// projects its columns from the view's source table (the FROM of the stored
// SELECT) without searching again.
//
// A view is the file "data.json" in root/"_views"/<name, lower-cased>. View
// names follow the table-name rule (a refused name is an error, and is never
// a view). The file is a pretty-printed JSON object:
//
//   {
//     "query": "SELECT id FROM docs SPARSE SEARCH body BM25('x') LIMIT 20",
//     "ids": [
//       3,
//       1
//     ],
//     "scores": [
//       2.5,
//       1.0
//     ]
//   }
//
// two-space indent, array elements one per line at four spaces, "[]" for an
// empty array, no line feed at the end. An id is a decimal u64; a score the
// shortest decimal text that reads back as the same f32, or, when it is not
// finite, one of the strings "NaN", "Infinity" and "-Infinity", which read
// back as the same value. The reader takes the three members in any order
// (each once, all required, other keys skipped) or the array [query, ids,
// scores]; nothing but white space may follow.
//
// Writes replace the file whole through a synced temporary sibling
// ("data.json.tmp") and a rename, so a failed or interrupted CREATE or
// REFRESH leaves the previous view readable.
//
// Thread-safety: on the statement's thread with exclusive use of the database
// object; views are not locked against other processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "query/sql_result.h"
#include "sql/select_statement.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

struct MaterializedViewFile {
  std::string query;           // the SELECT, as render_select_sql writes it
  std::vector<uint64_t> ids;   // in answer order
  std::vector<float> scores;   // one per id
  friend bool operator==(const MaterializedViewFile&, const MaterializedViewFile&) = default;
};

// root/"_views"/<view lower-cased>/"data.json".
std::string materialized_view_file_path(std::string_view root, std::string_view view);

// The file text of `view` (see the file comment).
std::string materialized_view_json(const MaterializedViewFile& view);

// Reads a file text. Errors: the JSON reader's and the record decoder's texts
// ("missing field `ids`", "invalid type: null, expected f32", ...).
core::Result<MaterializedViewFile> parse_materialized_view_json(std::string_view text);

// Whether the database has a view of this name (a refused name is none).
bool materialized_view_exists(const db::EngineDatabase& db, std::string_view view);

// The view's file. Errors: the read's and the parser's texts.
core::Result<MaterializedViewFile> read_materialized_view(const db::EngineDatabase& db, std::string_view view);

// The number of ids the view stores (reads the whole file).
core::Result<uint64_t> materialized_view_row_count(const db::EngineDatabase& db, std::string_view view);

// The view names, sorted by bytes.
core::Result<std::vector<std::string>> list_materialized_views(const db::EngineDatabase& db);

// CREATE MATERIALIZED VIEW: refuses a refused name, a SELECT with GROUP BY
// ("materialized views support retrieval SELECT only (no GROUP BY)") and a
// source table whose index build or bulk ingest runs (the build guard's
// text), then runs the SELECT as a retrieval SELECT and stores its page of
// ids and scores with its text, replacing a view of that name. Answers the
// number of ids. Nothing is written when any step fails.
core::Result<uint64_t> create_materialized_view(db::EngineDatabase& db, std::string_view view,
                                                const sql::SelectStatement& select);

// REFRESH MATERIALIZED VIEW: "materialized view {view} does not exist" (the
// lower-cased name) when the name has no view file, also when it names a
// table; otherwise reads the view, parses its stored SELECT
// ("materialized view query must be a single SELECT" for no statement,
// "materialized view query must be SELECT" when the first is not one) and
// creates the view again from it. A failure leaves the previous view as it
// was.
core::Result<uint64_t> refresh_materialized_view(db::EngineDatabase& db, std::string_view view);

// DROP MATERIALIZED VIEW: removes the view's own directory. Errors: a refused
// name, "materialized view {} does not exist", the file system's text.
core::Status drop_materialized_view(db::EngineDatabase& db, std::string_view view);

// SELECT ... FROM a view: the stored rows (as many as there are both ids and
// scores), ordered by score when ORDER BY score asks for it (equal scores by
// id), else in stored order; the window (a limit of 0 counts as 1); the
// columns of the outer select list projected from the source table's
// documents. HIGHLIGHT is ignored. Refused: GROUP BY ("SELECT from
// materialized view does not support GROUP BY"), SPARSE or VECTOR SEARCH
// ("SELECT from materialized view reads cached rows; omit SPARSE/VECTOR
// clauses"), WHERE, JOIN and DISTINCT ("SELECT from materialized view does
// not support WHERE" and so on), ORDER BY a function ("ORDER BY <function> is
// not supported on materialized views (cached rows lack source columns)") and
// ORDER BY another column ("SELECT from materialized view does not support
// ORDER BY {column}").
core::Result<SelectRows> select_from_materialized_view(db::EngineDatabase& db, std::string_view view,
                                                       const sql::SelectStatement& select);

}  // namespace quivra::query
