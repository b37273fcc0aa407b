// SELECT dispatch: a WITH clause is expanded into a plain statement, EXPLAIN
// answers with its plan line, and every other SELECT goes to exactly one of
// four executors: a materialized view read, an analytics SELECT, a retrieval
// SELECT or a table scan. The executors and the database probes sit behind
// SelectBackend, so this file holds only the decisions.
//
// Thread-safety: pure functions; dispatch_select runs on the caller's thread
// and uses the backend it is given.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "query/explain.h"
#include "query/sql_result.h"
#include "sql/select_statement.h"

namespace quivra::query {

// The depth execute_select expands WITH clauses with: a WITH inside a CTE
// body is resolved, one level deeper fails.
inline constexpr uint32_t kWithExpansionDepth = 2;

// SPARSE SEARCH with a non-empty query text. BM25('') alone retrieves
// nothing, so it does not make a statement a retrieval statement.
bool sparse_requested(const sql::SelectStatement& select);
// VECTOR SEARCH, a vector literal or a vector text.
bool dense_requested(const sql::SelectStatement& select);
// Either of the two: the statement runs through the retrieval executor.
bool is_retrieval_select(const sql::SelectStatement& select);
// An aggregate in the select list, a GROUP BY or a HAVING.
bool is_analytics_select(const sql::SelectStatement& select);

// The statement with its WITH list resolved. A statement without CTEs comes
// back unchanged. Otherwise the CTE named by `from` is the base (expanded
// itself, one level less deep, when it has CTEs of its own; its siblings are
// never consulted) and the outer statement's clauses are laid over it:
//  - select list, GROUP BY, FACETS, WHERE, HAVING, ORDER BY, JOIN, DECAY,
//    BOOST, BM25 k1 and b, HIGHLIGHT, LIMIT and OFFSET come from the outer
//    statement, also when it leaves them out;
//  - DISTINCT, DISTRIBUTED, HYDE, CRAG, STREAM and EXPLAIN are set when set
//    in either;
//  - the sparse query and method each come from the outer statement when it
//    has them, else from the base;
//  - the vector literal, vector text and VECTOR SEARCH flag come together
//    from the outer statement when it has any of them, else from the base;
//  - FROM, GRAPH EXPAND (flag and hops) and FUSION K stay the base's.
// The result has no CTEs. Errors: "nested WITH depth exceeded" (CTEs at
// depth 0), "WITH currently supports selecting from a defined CTE table name
// only" (`from` names no CTE of the list).
core::Result<sql::SelectStatement> expand_with_clauses(const sql::SelectStatement& select, uint32_t depth);

// Where a SELECT goes.
enum class SelectRoute : uint8_t { MaterializedView = 0, Analytics = 1, Retrieval = 2, TableScan = 3 };

// The route of an expanded statement; `is_view` says whether the database
// has a directory and a materialized view named by `from`. A view wins over
// everything, then analytics, then retrieval.
SelectRoute select_route(const sql::SelectStatement& select, bool is_view);

// The database side of a SELECT: the probes of EXPLAIN and the four
// executors, each answering for an expanded statement.
class SelectBackend : public ExplainProbes {
 public:
  virtual SelectOutcome select_from_materialized_view(const sql::SelectStatement& select) = 0;
  virtual SelectOutcome execute_analytics_select(const sql::SelectStatement& select) = 0;
  virtual SelectOutcome execute_retrieval_select(const sql::SelectStatement& select) = 0;
  virtual SelectOutcome execute_table_scan(const sql::SelectStatement& select) = 0;
};

// execute_select: WITH expansion (depth kWithExpansionDepth); then EXPLAIN
// ("EXPLAIN does not support STREAM" with STREAM, else the plan line as the
// `explain` of empty rows); then the executor of select_route. Errors of the
// expansion, the plan and the executors come back as `Error` unchanged.
SelectOutcome dispatch_select(SelectBackend& backend, const sql::SelectStatement& select);

}  // namespace quivra::query
