// The table search entry: the engine side of Table.search. It turns the
// caller's options into a search request (retrievers chosen by the strategy
// word), sizes the candidate budget of each tier, refuses while the table is
// bulk-ingested or indexed, runs the retrieval executor, and finishes the
// answer: BOOST/DECAY, the final ranked order, paging, facet counts over all
// candidates, snippets for the page, the explain line and the provenance
// trace with its search-log line.
//
// The table's stored state (build status, manifest, deleted ids) is read once
// per search and shared with the executor.
//
// Thread-safety: runs on the caller's thread, which must have exclusive use
// of the database object; only the executor's segment stage uses other
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/search_request.h"
#include "core/status.h"
#include "runtime/tier_budget.h"
#include "search/search_records.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::search {

// Largest page window (offset + top_k) a search ranks.
inline constexpr uint32_t kMaxSearchWindow = 1000;

// Sets the request's method and flags from the effective strategy word
// (compared exactly; none is the default mix):
//   none                                 bm25, sparse and dense
//   "bm25", "text", "sparse"             sparse only
//   "ann", "hnsw", "dense", "vector"     dense only
//   "diskann"                            dense only, diskann
//   "ivf"                                sparse and dense, ivf
//   "seismic", "splade"                  that method, sparse and dense
//   "hyde", "crag"                       sparse and dense with that flag
//   "hybrid", "graph"                    sparse and dense, graph expansion on
//   "distributed"                        sparse and dense, distributed
//   any other word                       as none
// graph_expand is `graph_expand_option` except for "hybrid" and "graph".
void apply_strategy_flags(core::SearchRequest& request, const std::optional<std::string>& strategy,
                          bool graph_expand_option);

// The budget before adaptation: k = top_k or 20; the window w = k + offset
// (saturating) when an offset is given, else k, at most 1000; with facets,
// boosts or a decay w = max(w, min(20w, 1000)); then {min(50w, 1000),
// min(5w, 100), w}.
runtime::TierBudget base_tier_budget(const TableSearchOptions& options);

// Adapts a budget to the query and strategy: tier1 grows by
// min(8 x max(n, 1), 400) / 2 for a query of n words (runs without Unicode
// white space); then "ann", "hnsw", "dense", "vector", "diskann": tier1 =
// min(2 x tier1, 2000); "bm25", "sparse": tier2 = 3 x tier2 / 4; "hyde",
// "crag": tier2 = 3 x tier2 / 2; "graph", "hybrid": tier2 = min(2 x tier2,
// 500); tier3 never changes. Products are taken in 64 bits and each result
// is held to the 32-bit maximum, so nothing wraps. Pure.
runtime::TierBudget adaptive_tier_budget(runtime::TierBudget budget, std::string_view query,
                                         const std::optional<std::string>& strategy);

// The strategy as the explain line shows it: None, or Some("...") with the
// text between double quotes, the quotation mark, the backslash, tab, line
// feed and carriage return escaped by a backslash, other control characters
// (U+0000..U+001F, U+007F..U+009F) as \u{hex}; everything else as it is.
std::string strategy_debug_text(const std::optional<std::string>& strategy);

// The explain line "table={} strategy={} dense_backend={} sparse_backend={}
// sparse={} dense={} graph_expand={} depth={} hyde={} crag={}
// distributed={} segment_workers={} segments_scanned={} tier1={} tier2={}
// tier3={} dense_route={} graph_walks={} scanned_rows={}" from the request's
// final flags and the executor's counters. dense_backend: diskann, else hnsw
// when dense, else none; sparse_backend: the method, with "(fallback=bm25)"
// appended for seismic or splade without learned-sparse query weights;
// dense_route, graph_walks and scanned_rows: the dense route that answered
// (RetrievalStats::dense_route; runtime::dense_route_name), the graph walks
// it made and the rows it scored by an exact scan.
std::string render_explain_line(std::string_view table, const std::optional<std::string>& strategy,
                                const core::SearchRequest& request, const RetrievalStats& stats,
                                uint32_t segment_workers);

// Runs one table search. Without a strategy word a segment-only table is
// searched as "sparse", unless the caller gives a query vector: then as a
// table in memory, with the default mix. The query vector is the caller's
// when given; else a search with sparse retrieval on runs without dense
// retrieval (its words
// rank the page), and a dense-only search embeds the query text by feature
// hashing (runtime::hash_embed_text) with the table's vector dimension, or
// runs without dense retrieval when the table has none. Errors: the BM25
// parameter check's text (before any work), a query vector of another length
// than the table's embeddings (db::check_query_vector_length), the guard's
// refusal ("bulk ingest in progress for table {}", "index build in progress
// for table {}"), the refusal of a search whose segments a compaction beside
// merged away at every attempt ("compaction in progress for table {}: its
// segments were merged away during the search; search again"), a table name
// the store refuses, the tombstone file's read error, and the document
// fetch's error when BOOST/DECAY, facets or snippets need documents.
// Failures inside the executor's stages never reach here; a failed
// search-log append is dropped.
core::Result<TableSearchResult> search_table(db::EngineDatabase& db, const TableSearchOptions& options);

}  // namespace quivra::search
