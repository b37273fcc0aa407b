// The tiered retrieval executor: runs one SearchRequest through the tiers and
// leaves the final candidates in request.results. Shared by the table search
// entry and the SQL retrieval SELECT, which build the request and budget
// first and page and present the answer afterwards.
//
// Stages, in order:
//  1. Guard: a table being bulk-ingested or indexed is refused with the
//     guard's error (db::ensure_no_build_in_progress), before anything is
//     read (results untouched): no rows would read as "none match".
//  2. HyDE: the query is rewritten by pseudo-relevance feedback; every later
//     stage uses the rewritten text.
//  3. Tier 1: the runtime's sparse, dense and metadata sources, the deleted
//     ids removed, cut to budget.tier1. A BM25-only search without graph
//     expansion, CRAG or trace ranks only the budget.tier2 rows that tier 2
//     can keep (same answer and counters, far less BM25 work). A dense
//     search whose partition stage will replace the list walks no main
//     graph when the counters of tiers 1 and 2 follow from the walk's row
//     count alone (no trace, CRAG, expansion or deleted id, no other
//     source, the graph's ids ascending): the partition graphs are
//     walked first and the main walk only when they answer nothing.
//  4. Tier 2: the filter and graph-expansion list fused with tier 1 by
//     reciprocal-rank fusion (rrf_merged in the trace), deleted ids removed,
//     the CRAG filter when asked (drop records), then sorted by score
//     (descending, ties by smaller id, NaN last) and cut to budget.tier2.
//  5. Segment stage, at most one of:
//     - segment mode (a segment-only table with segment BM25 files): BM25
//       over the segment files the query's terms select, fanned out on a
//       per-query pool, or handed to the cluster's workers when the request
//       is distributed and a cluster is configured;
//     - partition mode (another table with segment BM25 files whose BM25
//       index in memory holds no document): BM25 over every segment file;
//     - partition-parallel dense search over the partition graphs, when the
//       request is dense, has a query vector and the table has partition
//       graphs (in memory or as files): one walk per partition of the
//       graphs' own partition count (runtime::corpus_dense_partitions),
//       partitions without a graph scanned exactly.
//     The two BM25 modes run only when the request's sparse flag is on. A
//     stage that finds live rows replaces the list, cut by rank to
//     budget.tier2; one that finds nothing leaves the tier-2 list. A dense
//     stage of a request that also has its sparse flag on widens the list
//     instead: its best budget.tier2 live rows join the candidates.
//  6. Widening: a request with a query vector and the sparse flag on (and a
//     table with a root directory) also adds the best budget.tier2 live rows
//     of tier 1's dense source that the list lacks, so its candidates are
//     the words' and the vector's together, whichever source found the
//     dense hits and whether or not a partition stage ran.
//  7. Dense re-scoring by dot product when the request has a query vector
//     (it orders the whole list), then the cut to budget.tier3 (drop
//     records for the rows it cut); a widened list is cut to the smaller of
//     budget.tier2 and budget.tier3, so that no answer holds more than
//     budget.tier2 rows.
// The counters record the dense route that answered (the stage's, else tier
// 1's dense source): RetrievalStats::dense_route.
// Deleted ids never come back: every stage that replaces the list leaves
// them out before its cut, asking its source for more rows when deleted ones
// took places, so a cut keeps as many live rows as the source can give.
//
// Failures inside a stage never fail the search: they are written to
// standard error as one "quivra: " line and the search goes on with what it
// has. What fails it: the guard's refusal and BM25 parameters out of range,
// both before any work, and a tombstone file that cannot be read.
//
// Thread-safety: runs on the caller's thread, which must have exclusive use
// of the database object. Only the segment stage uses other threads, on a
// pool made for the query; its jobs read the request, the budget, the index
// runtime and the snapshot, and take the storage cache's entries under its
// own locks, holding none while they search.
#pragma once

#include <optional>

#include "core/search_request.h"
#include "core/status.h"
#include "runtime/dense_route.h"
#include "runtime/tier_budget.h"
#include "search/search_records.h"
#include "search/table_snapshot.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::search {

// The BM25 parameters a caller may give: finite k1 >= 0 and 0 <= b <= 1.
// Errors "BM25 k1 must be a finite number >= 0" and "BM25 b must be between 0
// and 1". Every entry point checks them here, so all refuse the same values
// with the same text.
core::Status check_bm25_params(const std::optional<core::Bm25Params>& params);

// Runs the request (see the file comment). Without a table name there is no
// guard, nothing is deleted and no segment stage runs. Errors: the BM25
// parameter check's, the guard's ("bulk ingest in progress for table {}",
// "index build in progress for table {}", "index build of table {} was
// interrupted: ..."), and the tombstone file's.
core::Result<RetrievalStats> execute_retrieval_dag(db::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget);

// The same for a caller that already ran the guard and read the table's
// snapshot (the table search entry): neither is done again. Every stage
// reads the segments of that snapshot's manifest. A run that found one of
// their files gone while a compaction beside merged the segment away is made
// again from a new snapshot (which replaces `table`) and from the request as
// given, a few times at most; then the error "compaction in progress for
// table {table}: its segments were merged away during the search; search
// again".
// REQUIRES: `table` was read for request.table (or is unbound for an empty
// name).
core::Result<RetrievalStats> execute_retrieval_dag(db::EngineDatabase& db, core::SearchRequest& request,
                                                   const runtime::TierBudget& budget, TableSnapshot& table);

// The dense route a search of `table` would take for a dense query of
// `query_dim` floats (0: the table's vector dimension), the one
// RetrievalStats::dense_route reports after the search: the segment files
// of a segment-only table, the partition stage when the table's corpus has
// partition graphs, else tier 1's dense source (the "diskann" graph first
// when `diskann`). Nothing is searched; errors of the table's files count as
// their absence.
runtime::DenseRoute plan_dense_route(db::EngineDatabase& db, const std::string& table, bool diskann,
                                     size_t query_dim);

namespace detail {

// execute_retrieval_dag(db, request, budget, table) that always walks the
// main graph in tier 1: the plain form the search is tested against.
core::Result<RetrievalStats> execute_retrieval_dag_walking_main_graph(db::EngineDatabase& db,
                                                                      core::SearchRequest& request,
                                                                      const runtime::TierBudget& budget,
                                                                      TableSnapshot& table);

}  // namespace detail

}  // namespace quivra::search
