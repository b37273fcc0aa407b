// The retrieval SELECT: a SELECT with SPARSE SEARCH ... BM25(...) or VECTOR
// SEARCH ... ANN(...). The statement becomes a search request and a tier
// budget, runs through the same tiered retrieval executor as a table search,
// and its candidates then pass, in this order: WHERE, JOIN, BOOST/DECAY,
// ORDER BY (by score, descending, without one), DISTINCT, FACETS (over every
// remaining candidate), the LIMIT/OFFSET window and the projection.
//
// The candidates' documents are fetched once, when some step before the
// window reads them, and the projection reuses them; otherwise only the
// window's documents are read, and only when the select list needs them. The
// declared column types are read once per statement.
//
// While the table's searches are refused (bulk ingest, an index build), a
// retrieval SELECT is refused with the same text, before anything is
// searched. BM25 k1 and b are checked by the executor, so a SELECT refuses
// what a table search refuses, with the same text.
//
// Thread-safety: on the caller's thread with exclusive use of the database
// object; the executor's segment stage may use a pool of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/candidate.h"
#include "core/search_request.h"
#include "core/status.h"
#include "query/document_fields.h"
#include "query/scalar_value.h"
#include "query/sql_result.h"
#include "runtime/tier_budget.h"
#include "search/document_map.h"
#include "search/search_records.h"
#include "sql/select_statement.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::query {

// The budget a retrieval SELECT ranks with, in 32-bit arithmetic that
// saturates: w = LIMIT (0 counts as 1) + OFFSET; a statement that re-ranks or
// filters its candidates (ORDER BY, DISTINCT, FACETS, BOOST, DECAY, WHERE,
// JOIN) widens it to max(w, min(20 w, 1000)); then tier 1 min(50 w, 1000),
// tier 2 min(5 w, 100), tier 3 w.
runtime::TierBudget retrieval_tier_budget(const sql::SelectStatement& select);

// The budget of a paged SELECT, which ranks once for all its pages: the
// largest tier 1 and tier 2 any window gets, and a tier 3 that never cuts
// below them.
inline constexpr runtime::TierBudget kStreamTierBudget{1000, 100, 1000};

// The search request of a retrieval SELECT: table, query text (the sparse
// query, else the vector text), method (lower-cased, "bm25" by default),
// sparse and dense flags, DISTRIBUTED, HYDE, CRAG, GRAPH EXPAND (0 hops
// counts as 1), FUSION K (0 counts as 1), BM25 k1 and b (1.2 and 0.75 for the
// one not given), BOOST and DECAY, the DiskANN flag (dense without sparse on a
// table with a DiskANN file) and the query vector (the literal, else the
// embedding of the vector text or sparse query text at the table's vector
// dimension). Errors: "VECTOR SEARCH requires a table with embeddings"
// (dense without a literal on a table without a dimension), a literal of
// another length than the table's embeddings (db::check_query_vector_length),
// the dimension lookup's read errors.
core::Result<core::SearchRequest> build_retrieval_request(db::EngineDatabase& db,
                                                          const sql::SelectStatement& select);

// A retrieval SELECT ranked up to its window: the candidates after every step
// before the window, in output order.
struct RankedRetrieval {
  core::CandidateSet candidates;
  std::vector<search::FacetCounts> facets;  // empty without FACETS
  search::RetrievalStats stats;
  search::DocumentMap documents;  // fetched for the steps before the window (may be empty)
  DocumentFields fetched;         // what `documents` hold
  ColumnTypeMap types;            // the table's declared column types
};

// Runs a retrieval SELECT up to its window with `budget`. Errors:
// "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR
// SEARCH ... ANN([...])" for a statement that retrieves nothing, the build
// guard's ("bulk ingest in progress for table {}", "index build in progress
// for table {}"), those of build_retrieval_request, the executor's (BM25
// parameters, tombstones), the document fetch's and the JOIN's reads. The
// table's in-memory corpus exists afterwards, also after an error.
core::Result<RankedRetrieval> rank_retrieval(db::EngineDatabase& db, const sql::SelectStatement& select,
                                             const runtime::TierBudget& budget);

// The rows of the window [offset, offset + limit) of a ranked retrieval
// (limit 0 counts as 1): ids, scores, projected columns, the facets and the
// executor's counters. A candidate whose document the projection's fetch
// no longer finds (deleted since it was ranked) leaves `ranked`, and the
// next one moves into the window; rows before the window keep their
// places. (rank_retrieval leaves out those its own fetch does not find.)
// Error: the projection's (its document fetch, an aggregate in the select
// list).
core::Result<SelectRows> retrieval_page(db::EngineDatabase& db, const sql::SelectStatement& select,
                                        RankedRetrieval& ranked, uint32_t offset, uint32_t limit);

// rank_retrieval with retrieval_tier_budget, then the statement's window.
core::Result<SelectRows> execute_retrieval_select(db::EngineDatabase& db, const sql::SelectStatement& select);

}  // namespace quivra::query
