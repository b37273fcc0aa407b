// The table-scan SELECT: a plain SELECT (no SPARSE or VECTOR SEARCH, no
// aggregation, not over a materialized view) over every live row of a table,
// or over the ids its WHERE names. WHERE, JOIN, ORDER BY, DISTINCT, the
// window and the projection run here; the table itself is reached through
// TableScanSource, which lists ids, filters, joins and fetches documents.
//
// Thread-safety: run_table_scan runs on the caller's thread and uses the
// source it is given; the other functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "core/status.h"
#include "query/document_fields.h"
#include "query/scalar_value.h"
#include "query/sql_result.h"
#include "search/document_map.h"
#include "sql/select_statement.h"

namespace quivra::query {

// The ids a WHERE names outright, in written order (repeats kept): `id = N`
// gives N, `id IN (...)` its values, an OR the lists of its arms. None when
// any part is another shape or a value is not an unsigned 64-bit decimal
// (Unicode white space around it and one leading "+" allowed); none means a
// full scan.
std::optional<std::vector<uint64_t>> ids_from_where(const sql::SqlPredicate& predicate);

// The table a scan reads. Implemented over the table store by the caller.
class TableScanSource {
 public:
  virtual ~TableScanSource() = default;
  // Every live id (deleted ids excluded), in any order.
  virtual core::Result<std::vector<uint64_t>> live_ids() = 0;
  // Keeps the candidates whose document satisfies the WHERE, in order, and
  // drops those without a document.
  virtual core::Status filter_where(const sql::SqlPredicate& predicate, core::CandidateSet& candidates,
                                    int64_t now_ms) = 0;
  // Keeps the candidates whose join key occurs in the joined table, in order.
  virtual void semi_join(const sql::JoinClause& join, core::CandidateSet& candidates) = 0;
  // The documents of `ids` that exist, holding at least `fields`.
  virtual core::Result<search::DocumentMap> fetch_documents(std::span<const uint64_t> ids,
                                                            const DocumentFields& fields) = 0;
  // The table's declared column types.
  virtual ColumnTypeMap column_types() = 0;
  // The statement's current time (the wall clock by default).
  virtual int64_t now_ms();
};

// The table scan of `select` over `source`:
//  1. the ids of ids_from_where, else every live id, sorted ascending
//     (repeats kept), each with score 0;
//  2. WHERE, then JOIN. Without ORDER BY (other than score) and DISTINCT the
//     ids are walked in ascending chunks and the walk stops once OFFSET plus
//     LIMIT rows passed, which keeps exactly the rows a whole pass keeps;
//  3. ORDER BY a column other than score (ORDER BY score keeps the id
//     order), then DISTINCT, reading only their key fields;
//  4. the window (LIMIT 0 counts as 1) and the projection of its rows.
// The rows carry no facets and zero stats. Errors of the source and of the
// projection come back unchanged.
core::Result<SelectRows> run_table_scan(const sql::SelectStatement& select, TableScanSource& source);

}  // namespace quivra::query
