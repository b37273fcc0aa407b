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
  virtual core::Status semi_join(const sql::JoinClause& join, core::CandidateSet& candidates) = 0;
  // The ids of `ids` (ascending, each once) whose rows pass the WHERE and the
  // JOIN of `select`, in order: the same rows that filter_where and semi_join
  // keep. A source may read them in one pass over the table that decodes
  // only the columns the two read; by default the two filters run on all of
  // `ids` at once.
  virtual core::Result<std::vector<uint64_t>> filter_in_one_pass(const sql::SelectStatement& select,
                                                                 std::span<const uint64_t> ids, int64_t now_ms);
  // The documents of `ids` that exist, holding at least `fields`.
  virtual core::Result<search::DocumentMap> fetch_documents(std::span<const uint64_t> ids,
                                                            const DocumentFields& fields) = 0;
  // The table's declared column types.
  virtual ColumnTypeMap column_types() = 0;
  // The statement's current time (the wall clock by default).
  virtual int64_t now_ms();
};

// A table scan that answers windows of one statement, one after the other,
// without starting over: the sorted ids are listed once, a filtered walk
// goes on from where the last window left it, and an ordered or distinct
// list is built once. Successive windows give exactly the rows that running
// the statement with their OFFSET and LIMIT would give, as long as the table
// does not change in between.
//
// For `select`:
//  1. the ids of ids_from_where, else every live id, sorted ascending
//     (repeats kept), each with score 0;
//  2. WHERE, then JOIN. Without ORDER BY (other than score) and DISTINCT the
//     ids are walked in ascending chunks and the walk stops once the window's
//     end has passed, which keeps exactly the rows a whole pass keeps; a walk
//     over the live ids that goes on past kOnePassAfter ids, and a filter of
//     more live ids than that, filters the rest in one pass over the table
//     (filter_in_one_pass);
//  3. ORDER BY a column other than score (ORDER BY score keeps the id
//     order), then DISTINCT, reading only their key fields;
//  4. the window (a limit of 0 counts as 1) and the projection of its rows.
// A row whose document a fetch of steps 3 and 4 does not find (deleted
// since its id was listed) is left out, never answered with empty columns:
// the rows after it move up, so a window still holds `limit` rows while
// there are more, and the rows of earlier windows keep their places.
// The rows carry no facets and zero stats. Errors of the source and of the
// projection come back unchanged.
//
// REQUIRES: `select` and `source` outlive the cursor.
class TableScanCursor {
 public:
  // Live ids walked in chunks before the rest is filtered in one pass.
  static constexpr size_t kOnePassAfter = 16384;

  TableScanCursor(const sql::SelectStatement& select, TableScanSource& source);

  // The rows of the window [offset, offset + limit).
  core::Result<SelectRows> page(uint32_t offset, uint32_t limit);

 private:
  core::Status start();
  // Walks on until `wanted` rows passed or the ids are used up.
  core::Status walk_until(uint64_t wanted);

  const sql::SelectStatement& select_;
  TableScanSource& source_;
  bool started_ = false;
  bool walked_ = false;  // filtered lazily in id order
  bool named_ = false;   // the ids are those the WHERE names (repeats kept)
  int64_t now_ms_ = 0;
  std::vector<uint64_t> ids_;      // sorted; the walk's input
  size_t next_ = 0;                // the first id not yet walked
  size_t chunk_ = 0;               // the next chunk's size
  core::CandidateSet candidates_;  // rows passed so far, in output order
  search::DocumentMap documents_;  // fetched for ORDER BY and DISTINCT
  DocumentFields fetched_;         // what documents_ hold
};

// The table scan of `select` over `source`: the window of its own OFFSET and
// LIMIT (see TableScanCursor).
core::Result<SelectRows> run_table_scan(const sql::SelectStatement& select, TableScanSource& source);

}  // namespace quivra::query
