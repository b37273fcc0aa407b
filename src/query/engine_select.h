// The SELECT executor over the table store: execute_select and its four
// routes (materialized view, analytics, retrieval, table scan) wired to an
// EngineDatabase, and SelectStream, which answers a SELECT page by page.
//
// Where rows come from is the table store's choice (its documents in memory,
// or its segment files when memory holds none); deleted ids never appear.
// The table scan and the retrieval SELECT register an empty in-memory corpus
// for a table memory does not hold yet.
//
// Thread-safety: on the caller's thread with exclusive use of the database
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "query/sql_result.h"
#include "sql/select_statement.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

// The SELECT entry: WITH expansion, EXPLAIN, then the view, analytics,
// retrieval or table-scan route (dispatch_select). Errors come back as
// `Error` with their texts unchanged.
SelectOutcome execute_select(db::EngineDatabase& db, const sql::SelectStatement& select);

// The routes, each for an expanded statement.
SelectOutcome execute_table_scan(db::EngineDatabase& db, const sql::SelectStatement& select);
SelectOutcome execute_analytics_select(db::EngineDatabase& db, const sql::SelectStatement& select);
SelectOutcome execute_retrieval_outcome(db::EngineDatabase& db, const sql::SelectStatement& select);
SelectOutcome execute_view_select(db::EngineDatabase& db, const sql::SelectStatement& select);

// A SELECT answered in pages of `page_size` rows (0 counts as 1), starting
// at the statement's own OFFSET; its LIMIT is not used. Every page holds the
// rows that the statement would answer with that page's OFFSET and LIMIT,
// but the work is not repeated per page:
//  - a table scan lists and sorts the ids once and goes on from where the
//    last page left off (an ORDER BY or DISTINCT list is built once);
//  - a retrieval SELECT ranks once, with the largest budget any page gets
//    (tier 1 1000, tier 2 100), and every page is a slice of that one list,
//    so pages never repeat or skip a row;
//  - a view is read for every page; an analytics SELECT answers its table.
// The database must not change between pages (the caller holds it).
//
// REQUIRES: `db` outlives the stream.
class SelectStream {
 public:
  SelectStream(db::EngineDatabase& db, sql::SelectStatement select, uint32_t page_size);
  ~SelectStream();
  SelectStream(const SelectStream&) = delete;
  SelectStream& operator=(const SelectStream&) = delete;

  // The next page: `Rows` (fewer than the page size, or none, at the end),
  // `Table` for an analytics SELECT, or `Error`. After an error, a table or a
  // short page the stream is finished.
  SelectOutcome next_page();
  bool finished() const { return finished_; }

 private:
  struct State;
  SelectOutcome first_page();

  db::EngineDatabase& db_;
  sql::SelectStatement select_;
  uint32_t page_size_;
  uint32_t offset_;
  bool finished_ = false;
  std::unique_ptr<State> state_;
};

}  // namespace quivra::query
