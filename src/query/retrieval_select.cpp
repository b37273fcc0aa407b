/*
 * Runs a retrieval SELECT in two phases. rank_retrieval checks the statement and the table's build
 * state, builds a SearchRequest and runs the retrieval DAG under the TierBudget from
 * retrieval_tier_budget. It then applies, in this order, WHERE, JOIN, boosts and decay, ordering,
 * DISTINCT and facets to the whole candidate set, fetching every candidate's document once when
 * any of those steps needs one. retrieval_page cuts the offset/limit window, fetches window
 * documents only when the ranking's fetch does not cover the projection, and projects the columns.
 * RankedRetrieval carries documents, types, stats and facets from the first phase to the second.
 */
#include "query/retrieval_select.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/unicode.h"
#include "query/metadata_filter.h"
#include "query/projection.h"
#include "query/row_order.h"
#include "query/select_dispatch.h"
#include "query/statement_clock.h"
#include "db/embedding_dimension.h"
#include "db/segment_dense.h"
#include "runtime/tier1_search.h"
#include "search/facets.h"
#include "search/rescore.h"
#include "search/retrieval_dag.h"
#include "db/engine_database.h"
#include "db/segment_search.h"
#include "db/table_settings.h"

namespace quivra::query {

namespace {

constexpr std::string_view kNotRetrieval =
    "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])";
constexpr std::string_view kNoEmbeddings = "VECTOR SEARCH requires a table with embeddings";
// Values a FACETS clause keeps per field.
constexpr uint64_t kSelectFacetTopN = 20;
// This caps the widened window used when steps after retrieval may drop or reorder rows.
constexpr uint32_t kMaxWidenedWindow = 1000;

// Clamping keeps the cast from wrapping: any count above UINT32_MAX becomes UINT32_MAX.
uint32_t saturate_u32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

// Whether a step before the window reads the candidates' documents.
bool ranks_with_documents(const sql::SelectStatement& select) {
  // Ordering by score needs only the scores already on the candidates; any other ORDER BY column
  // needs documents. Each condition here matches a step in rank_retrieval that reads `documents`.
  return select.where_clause || select.join || !select.boosts.empty() || select.decay || select.distinct ||
         !select.facets.empty() || (select.order_by && select.order_by->column != "score");
}

core::Result<search::DocumentMap> fetch_document_map(db::EngineDatabase& db, std::string_view table,
                                                     std::span<const uint64_t> ids) {
  ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records, db.fetch_documents(table, ids));
  return search::documents_by_id(std::move(records));
}

}  // namespace

runtime::TierBudget retrieval_tier_budget(const sql::SelectStatement& select) {
  // w is the number of rows the page reaches: the limit (at least 1) plus the offset, e.g. LIMIT
  // 10 OFFSET 5 gives 15.
  uint64_t w = saturate_u32(uint64_t{std::max<uint32_t>(select.limit, 1)} + select.offset);
  // Steps that can drop or reorder rows widen w twentyfold, capped at 1000 but never below the
  // unwidened w: 15 becomes 300, 60 becomes 1000, and 2000 stays 2000.
  if (select.order_by || select.distinct || !select.facets.empty() || !select.boosts.empty() || select.decay ||
      select.where_clause || select.join) {
    w = std::max<uint64_t>(w, std::min<uint64_t>(20 * w, kMaxWidenedWindow));
  }
  // The three tiers get 50w capped at 1000, 5w capped at 100, and w uncapped; for w = 300 that is
  // 1000, 100 and 300.
  return runtime::TierBudget{saturate_u32(std::min<uint64_t>(50 * w, 1000)),
                             saturate_u32(std::min<uint64_t>(5 * w, 100)), saturate_u32(w)};
}

core::Result<core::SearchRequest> build_retrieval_request(db::EngineDatabase& db,
                                                          const sql::SelectStatement& select) {
  core::SearchRequest request = core::new_search_request();
  request.table = select.from;
  if (select.sparse_query) {
    // A sparse query text takes precedence over the vector text as request.query.
    request.query = *select.sparse_query;
  } else if (select.vector_text) {
    request.query = *select.vector_text;
  }
  // The method name is lower-cased, with bm25 used when none is given.
  request.method = core::to_lower_full(select.sparse_method.value_or("bm25"));
  request.sparse = sparse_requested(select);
  request.dense = dense_requested(select);
  request.distributed = select.distributed;
  request.hyde = select.hyde;
  request.crag = select.crag;
  request.graph_expand = select.graph_expand;
  // At least one hop when expansion is asked for, none otherwise; rrf_k is likewise kept at 1 or
  // more so a zero never reaches the fusion.
  request.expand_hops = select.graph_expand ? std::max<uint32_t>(select.graph_expand_hops, 1) : 0;
  request.rrf_k = std::max<uint32_t>(select.fusion_k, 1);
  if (select.bm25_k1 || select.bm25_b) {
    // Either parameter alone turns on explicit parameters, and the other takes 1.2 or 0.75.
    request.bm25_params = core::Bm25Params{select.bm25_k1.value_or(1.2f), select.bm25_b.value_or(0.75f)};
  }
  // Boosts in byte order of their fields, so that equal statements re-score
  // identically whatever order the parser's map holds them in.
  std::vector<std::pair<std::string, float>> boosts(select.boosts.begin(), select.boosts.end());
  std::sort(boosts.begin(), boosts.end());
  for (auto& [field, factor] : boosts) request.boosts.set(std::move(field), factor);
  if (select.decay) request.decay = core::DecaySpec{select.decay->field, select.decay->half_life};
  // DiskANN is chosen only for dense-only searches, on a database with a root directory, for a
  // table with a DiskANN index.
  request.diskann = request.dense && !request.sparse && !db.root().empty() &&
                    db::table_has_diskann_index(db::Table(db.root(), select.from, db.fs()));
  if (request.dense) {
    if (select.vector) {
      // A literal vector must match the table's vector length before it is used.
      RETURN_IF_ERROR(db::check_query_vector_length(db, select.from, select.vector->size()));
      request.query_vector = *select.vector;
    } else {
      ASSIGN_OR_RETURN(const std::optional<size_t> dim, db::table_vector_dimension(db, select.from));
      // Without a literal vector the query text is hashed into an embedding of the table's
      // dimension; a table without a dimension is refused.
      if (!dim) return core::Status::invalid_argument(std::string(kNoEmbeddings));
      // The text is the vector text first, else the sparse text, else empty.
      const std::string& text =
          select.vector_text ? *select.vector_text : (select.sparse_query ? *select.sparse_query : std::string());
      request.query_vector = runtime::hash_embed_text(text, *dim);
    }
  }
  return request;
}

core::Result<RankedRetrieval> rank_retrieval(db::EngineDatabase& db, const sql::SelectStatement& select,
                                             const runtime::TierBudget& budget) {
  if (!is_retrieval_select(select)) return core::Status::invalid_argument(std::string(kNotRetrieval));
  RETURN_IF_ERROR(db::ensure_table_index_set(db, select.from).status());
  // The one look at the table's build state, before anything is read: a
  // table whose searches are refused (bulk ingest, an index build) refuses
  // its retrievals with the same text, as no rows would read as "none
  // match". A build that starts after it finds the search reading the files
  // of one manifest, as a table search does.
  RETURN_IF_ERROR(db::ensure_no_build_in_progress(db, select.from));
  ASSIGN_OR_RETURN(core::SearchRequest request, build_retrieval_request(db, select));
  // Invalid BM25 parameters are refused before the snapshot is read and the DAG runs.
  RETURN_IF_ERROR(search::check_bm25_params(request.bm25_params));
  ASSIGN_OR_RETURN(search::TableSnapshot table, search::TableSnapshot::read(db, select.from));

  RankedRetrieval ranked;
  ASSIGN_OR_RETURN(ranked.stats, search::execute_retrieval_dag(db, request, budget, table));
  // The DAG leaves its hits in request.results; every step below prunes or reorders them in place.
  core::CandidateSet& candidates = request.results;
  // One clock reading serves the whole statement, so WHERE, decay and ORDER BY all see the same
  // time.
  const int64_t now_ms = statement_now_ms();
  ranked.types = db::table_column_types(db, select.from);

  // Documents are fetched once for all candidates, with text and all metadata, so the later steps
  // here need no further fetch.
  if (ranks_with_documents(select) && !candidates.empty()) {
    ASSIGN_OR_RETURN(ranked.documents, fetch_document_map(db, select.from, candidates.ids));
    ranked.fetched = DocumentFields{.text = true, .all_metadata = true, .metadata = {}};
    // A row deleted since the search found it has no document any more.
    drop_candidates(candidates, 0, [&](uint64_t id) { return !ranked.documents.contains(id); });
  }
  const search::DocumentMap& documents = ranked.documents;
  if (select.where_clause) keep_where_matches(*select.where_clause, ranked.types, documents, candidates, now_ms);
  if (select.join) {
    // The joined table's keys are matched against the documents already fetched, so the JOIN costs
    // no second fetch of the candidates.
    ASSIGN_OR_RETURN(const JoinKeySet keys, collect_join_keys(db, select.join->table, select.join->right_column));
    keep_join_matches(select.join->left_column, keys, documents, candidates);
  }
  if (!request.boosts.empty() || request.decay) {
    core::ColumnType decay_type = core::ColumnType::Text;
    if (request.decay) {
      // The decay field's declared type is looked up lower-cased; an undeclared field is treated
      // as Text.
      const auto it = ranked.types.find(core::ascii_lower(request.decay->field));
      if (it != ranked.types.end()) decay_type = it->second;
    }
    search::apply_boost_decay(candidates, documents, request.boosts, request.decay, now_ms, nullptr, decay_type);
  }
  if (!select.order_by) {
    // Without ORDER BY the rows are sorted by descending score, after boosts and decay have
    // changed the scores.
    core::candidate_set_sort_by_score(candidates, true);
  } else if (select.order_by->column == "score") {
    core::candidate_set_sort_by_score(candidates, select.order_by->descending);
  } else {
    // Any other column orders by document values, which is why ranks_with_documents fetched them.
    apply_order_by(candidates, *select.order_by, documents, ranked.types, now_ms);
  }
  if (select.distinct) apply_distinct(candidates, select.items, documents, ranked.types, now_ms);
  if (!select.facets.empty()) {
    // Facets count the whole filtered ranking, not just the page, keeping kSelectFacetTopN values
    // per field.
    ranked.facets = search::compute_facets(select.facets, candidates.ids, documents, kSelectFacetTopN);
  }
  ranked.candidates = std::move(candidates);
  return ranked;
}

core::Result<SelectRows> retrieval_page(db::EngineDatabase& db, const sql::SelectStatement& select,
                                        RankedRetrieval& ranked, uint32_t offset, uint32_t limit) {
  const DocumentFields fields = projection_document_fields(select);
  // A second fetch happens only when the projection needs fields the ranking did not fetch; after
  // the full fetch above, every projection is covered.
  const bool fetch = !fields.empty() && !document_fields_cover(ranked.fetched, fields);
  // A row deleted since it was ranked has no document any more: it leaves
  // the ranking, and the next one moves into the window.
  FetchedWindow page;
  if (fetch) {
    ASSIGN_OR_RETURN(page, fetch_window_documents(ranked.candidates, offset, limit,
                                                  [&](const std::vector<uint64_t>& ids) {
                                                    return fetch_document_map(db, select.from, ids);
                                                  }));
  } else {
    // Without a fetch the window is cut directly, and the ranking's map (empty when nothing was
    // fetched) serves the projection.
    page.window = select_window(ranked.candidates, offset, limit);
  }
  const core::CandidateSet& window = page.window;
  const search::DocumentMap* documents = fetch ? &page.documents : &ranked.documents;
  // The clock is read only when a computed item needs it; otherwise 0 is passed.
  const int64_t now_ms = projection_has_computed(select) ? statement_now_ms() : 0;
  SelectRows rows;
  ASSIGN_OR_RETURN(rows.columns,
                   project_output_columns(select, window.ids, window.scores, *documents, ranked.types, now_ms));
  rows.ids = window.ids;
  rows.scores = window.scores;
  rows.facets = ranked.facets;
  rows.stats = ranked.stats;
  return rows;
}

core::Result<SelectRows> execute_retrieval_select(db::EngineDatabase& db, const sql::SelectStatement& select) {
  // The page uses the statement's own offset and limit, the same ones the budget was sized for.
  ASSIGN_OR_RETURN(RankedRetrieval ranked, rank_retrieval(db, select, retrieval_tier_budget(select)));
  return retrieval_page(db, select, ranked, select.offset, select.limit);
}

}  // namespace quivra::query
