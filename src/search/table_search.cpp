/*
 * Runs one table search from the caller's options to the finished answer. It reads a snapshot of
 * the table, settles the effective strategy, and builds a request whose retriever flags and query
 * vector follow from that strategy and the table's files. It sizes the tier budgets and runs the
 * retrieval DAG, which fills the request's candidate set in place. The candidates are then
 * rescored, sorted, paged and decorated. One document map is fetched at most once for rescoring
 * and facets and reused for snippets; the request's trace, when explain is on, is finished into
 * the provenance record.
 */
#include "search/table_search.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/unicode.h"
#include "runtime/corpus_operations.h"
#include "runtime/tier1_search.h"
#include "search/document_map.h"
#include "search/facets.h"
#include "search/rescore.h"
#include "search/retrieval_dag.h"
#include "search/snippet.h"
#include "search/table_snapshot.h"
#include "db/embedding_dimension.h"
#include "db/engine_database.h"
#include "db/search_log.h"
#include "db/segment_dense.h"
#include "db/segment_search.h"
#include "db/table_settings.h"

namespace quivra::search {

namespace {

// False when there is no word; the match is exact and case-sensitive, so "BM25" matches nothing.
bool is_one_of(const std::optional<std::string>& word, std::initializer_list<std::string_view> words) {
  return word && std::find(words.begin(), words.end(), std::string_view(*word)) != words.end();
}

// Saturates rather than wraps: 5,000,000,000 becomes 4,294,967,295.
uint32_t clamp_u32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

// Milliseconds since 1970-01-01 by the wall clock; 0 before.
int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::max<int64_t>(ms, 0);
}

// Lowercase hex without a prefix, e.g. 127 becomes "7f"; eight digits and the terminator fit in
// the buffer.
void append_hex(std::string& out, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  out += buf;
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

// The effective strategy: the given word, else "sparse" for a segment-only
// table searched without a query vector of the caller's, else none. With
// such a vector a segment-only table is searched as a table held in memory
// is: the words widen the candidates its vector finds, and the dot product
// with it orders them all.
std::optional<std::string> effective_strategy(const TableSearchOptions& options, const TableSnapshot& table) {
  // A caller's word wins even on a segment-only table.
  if (options.strategy) return options.strategy;
  // An empty vector counts as no vector, so it does not stop the "sparse" default.
  const bool callers_vector = options.query_vector && !options.query_vector->empty();
  // An unbound snapshot has no root, so a search with no table name never gets the "sparse"
  // default.
  if (!callers_vector && table.has_root() && table.segment_only()) return std::string("sparse");
  return std::nullopt;
}

core::Result<core::SearchRequest> build_request(const db::EngineDatabase& db, const TableSearchOptions& options,
                                                 const std::optional<std::string>& strategy, TableSnapshot& table) {
  core::SearchRequest request = core::new_search_request();
  // Every flag is reset here, so the DiskANN upgrade and the vector decisions below must come
  // after this call.
  apply_strategy_flags(request, strategy, options.graph_expand.value_or(false));
  // Dense-only words use the DiskANN graph when the table has one.
  if (!request.sparse && request.dense && !request.diskann && !db.root().empty() && table.has_diskann_index()) {
    request.diskann = true;
  }
  if (options.query_vector) {
    // The length is checked before the vector is put on the request, so a mismatched vector never
    // reaches the executor.
    RETURN_IF_ERROR(db::check_query_vector_length(db, options.table, options.query_vector->size()));
    request.query_vector = options.query_vector;
  } else if (request.dense && request.sparse) {
    // The documents' embeddings come from the caller's model: a hashed
    // vector of the words lies in another space, and its dot products would
    // rank the page at random. The words alone rank it, as on a table
    // without embeddings.
    request.dense = false;
  } else if (request.dense) {
    // A table held only in segment files (bulk-loaded) knows its dimension
    // from them; a vector file that cannot be read is the search's error.
    ASSIGN_OR_RETURN(const std::optional<size_t> dim, db::table_vector_dimension(db, options.table));
    if (dim) {
      // The hashed embedding is sized to the table's stored dimension, so its dot products line up
      // with the segment vectors.
      request.query_vector = runtime::hash_embed_text(options.query, *dim);
    } else {
      // No dimension means no vectors to compare against, so the dense retriever is turned off
      // rather than failing the search.
      request.dense = false;
    }
  }
  request.table = options.table;
  request.query = options.query;
  request.sparse_query = options.sparse;
  request.bm25_params = options.bm25_params;
  request.boosts = options.boosts;
  request.decay = options.decay;
  // Without a depth the graph expansion uses the default hop count, whether or not expansion is
  // on.
  request.expand_hops = options.depth.value_or(kDefaultExpandDepth);
  // The trace exists only for explain; search_table later finishes it into provenance.
  if (options.explain) {
    core::QueryTrace trace;
    trace.enabled = true;
    trace.record.query = options.query;
    trace.record.strategy = strategy;
    request.trace = std::move(trace);
  }
  return request;
}

core::Result<DocumentMap> fetch_document_map(db::EngineDatabase& db, std::string_view table,
                                             std::span<const uint64_t> ids) {
  ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records, db.fetch_documents(table, ids));
  return documents_by_id(std::move(records));
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // Nanoseconds are turned into fractional milliseconds, e.g. 1,500,000 ns gives 1.5.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

}  // namespace

void apply_strategy_flags(core::SearchRequest& request, const std::optional<std::string>& strategy,
                          bool graph_expand_option) {
  // Every field starts at the default mix, so a word matching no branch leaves bm25 with sparse
  // and dense on.
  request.method = "bm25";
  request.sparse = true;
  request.dense = true;
  request.diskann = false;
  request.ivf = false;
  request.hyde = false;
  request.crag = false;
  request.graph_expand = graph_expand_option;
  request.distributed = false;
  if (is_one_of(strategy, {"bm25", "text", "sparse"})) {
    request.dense = false;
  } else if (is_one_of(strategy, {"ann", "hnsw", "dense", "vector"})) {
    request.sparse = false;
  } else if (is_one_of(strategy, {"diskann"})) {
    request.sparse = false;
    request.diskann = true;
  } else if (is_one_of(strategy, {"ivf"})) {
    request.ivf = true;
  } else if (is_one_of(strategy, {"seismic", "splade"})) {
    // The method takes the word itself, so "seismic" or "splade" later selects that sparse
    // backend.
    request.method = *strategy;
  } else if (is_one_of(strategy, {"hyde"})) {
    request.hyde = true;
  } else if (is_one_of(strategy, {"crag"})) {
    request.crag = true;
  } else if (is_one_of(strategy, {"hybrid", "graph"})) {
    // Only these two words override the caller's graph_expand option, and only by forcing it on.
    request.graph_expand = true;
  } else if (is_one_of(strategy, {"distributed"})) {
    request.distributed = true;
  }
}

runtime::TierBudget base_tier_budget(const TableSearchOptions& options) {
  const uint64_t k = options.top_k.value_or(kDefaultTopK);
  uint64_t w = options.offset ? std::min<uint64_t>(k + *options.offset, UINT32_MAX) : k;
  w = std::min<uint64_t>(w, kMaxSearchWindow);
  if (!options.facets.empty() || !options.boosts.empty() || options.decay) {
    // Example: top_k 10 and offset 5 give w = 15; with a facet w becomes max(15, min(300, 1000)) =
    // 300, so the tiers are {1000, 100, 300} instead of {750, 75, 15}.
    w = std::max(w, std::min<uint64_t>(20 * w, kMaxSearchWindow));
  }
  return runtime::TierBudget{clamp_u32(std::min<uint64_t>(50 * w, 1000)), clamp_u32(std::min<uint64_t>(5 * w, 100)),
                             clamp_u32(w)};
}

runtime::TierBudget adaptive_tier_budget(runtime::TierBudget budget, std::string_view query,
                                         const std::optional<std::string>& strategy) {
  const uint64_t words = core::split_white_space(query).size();
  // Example: "red shoes" has 2 words, so growth is min(16, 400) / 2 = 8; the growth is capped at
  // 200 from 50 words on.
  const uint64_t growth = std::min<uint64_t>(8 * std::max<uint64_t>(words, 1), 400) / 2;
  budget.tier1 = clamp_u32(uint64_t{budget.tier1} + growth);
  if (is_one_of(strategy, {"ann", "hnsw", "dense", "vector", "diskann"})) {
    // Dense strategies double tier1, e.g. 758 becomes 1516, and the result is capped at 2000.
    budget.tier1 = clamp_u32(std::min<uint64_t>(2 * uint64_t{budget.tier1}, 2000));
  } else if (is_one_of(strategy, {"bm25", "sparse"})) {
    // Integer division rounds down: a tier2 of 75 becomes 56.
    budget.tier2 = clamp_u32(3 * uint64_t{budget.tier2} / 4);
  } else if (is_one_of(strategy, {"hyde", "crag"})) {
    budget.tier2 = clamp_u32(3 * uint64_t{budget.tier2} / 2);
  } else if (is_one_of(strategy, {"graph", "hybrid"})) {
    budget.tier2 = clamp_u32(std::min<uint64_t>(2 * uint64_t{budget.tier2}, 500));
  }
  return budget;
}

std::string strategy_debug_text(const std::optional<std::string>& strategy) {
  if (!strategy) return "None";
  std::string out = "Some(\"";
  const std::string_view text = *strategy;
  for (size_t pos = 0; pos < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, pos);
    pos += c.len;
    switch (c.cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
          out += "\\u{";
          append_hex(out, static_cast<uint32_t>(c.cp));
          out += '}';
        } else {
          core::append_utf8(out, c.cp);
        }
    }
  }
  out += "\")";
  return out;
}

std::string render_explain_line(std::string_view table, const std::optional<std::string>& strategy,
                                const core::SearchRequest& request, const RetrievalStats& stats,
                                uint32_t segment_workers) {
  // DiskANN is checked first, so a request with diskann set reports that backend even though dense
  // is also true.
  const char* dense_backend = request.diskann ? "diskann" : (request.dense ? "hnsw" : "none");
  std::string sparse_backend = request.method;
  // The note appears only when the learned-sparse method has no query weights to use.
  if ((request.method == "seismic" || request.method == "splade") &&
      (!request.sparse_query || request.sparse_query->empty())) {
    sparse_backend += "(fallback=bm25)";
  }
  std::string out;
  out.reserve(256);
  out += "table=";
  out += table;
  out += " strategy=" + strategy_debug_text(strategy);
  out += " dense_backend=";
  out += dense_backend;
  out += " sparse_backend=" + sparse_backend;
  out += std::string(" sparse=") + bool_text(request.sparse);
  out += std::string(" dense=") + bool_text(request.dense);
  out += std::string(" graph_expand=") + bool_text(request.graph_expand);
  out += " depth=" + std::to_string(request.expand_hops);
  out += std::string(" hyde=") + bool_text(request.hyde);
  out += std::string(" crag=") + bool_text(request.crag);
  out += std::string(" distributed=") + bool_text(request.distributed);
  out += " segment_workers=" + std::to_string(segment_workers);
  out += " segments_scanned=" + std::to_string(stats.segments_scanned);
  out += " tier1=" + std::to_string(stats.tier1);
  out += " tier2=" + std::to_string(stats.tier2);
  out += " tier3=" + std::to_string(stats.tier3);
  out += " dense_route=";
  out += runtime::dense_route_name(stats.dense_route.kind);
  out += " graph_walks=" + std::to_string(stats.dense_route.graph_walks);
  out += " scanned_rows=" + std::to_string(stats.dense_route.scanned_rows);
  return out;
}

core::Result<TableSearchResult> search_table(db::EngineDatabase& db, const TableSearchOptions& options) {
  RETURN_IF_ERROR(check_bm25_params(options.bm25_params));
  // An empty table name searches with an unbound snapshot and skips the build guard.
  const bool bound = !options.table.empty();
  // The guard runs before the snapshot is read, so a table being ingested or indexed is refused
  // without touching its files.
  if (bound) RETURN_IF_ERROR(db::ensure_no_build_in_progress(db, options.table));
  TableSnapshot table = TableSnapshot::unbound();
  if (bound) {
    ASSIGN_OR_RETURN(table, TableSnapshot::read(db, options.table));
  }

  TableSearchResult result;
  // The strategy is stored once on the result, so the request, the budget, the explain line and
  // the trace all see the same word.
  result.strategy = effective_strategy(options, table);
  ASSIGN_OR_RETURN(core::SearchRequest request, build_request(db, options, result.strategy, table));
  // The base budget comes from paging and rescoring needs; the adaptation then scales it by query
  // length and strategy.
  const runtime::TierBudget budget =
      adaptive_tier_budget(base_tier_budget(options), options.query, result.strategy);

  // The latency covers retrieval, rescoring and sorting, not request building or the work done for
  // the page afterwards.
  const auto start = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(result.stats, execute_retrieval_dag(db, request, budget, table));
  // The executor leaves its candidates on the request; every later stage works on this same set.
  core::CandidateSet& candidates = request.results;
  // Null unless explain built an enabled trace; rescoring and the final steps check for null
  // before recording.
  core::QueryTrace* trace = request.trace && request.trace->enabled ? &*request.trace : nullptr;

  const bool rescore = !options.boosts.empty() || options.decay.has_value();
  std::optional<DocumentMap> documents;
  // All candidate ids are fetched, not just the page, because boosts rescore every candidate and
  // facets count over all of them.
  if (rescore || !options.facets.empty()) {
    ASSIGN_OR_RETURN(documents, fetch_document_map(db, options.table, candidates.ids));
  }
  if (rescore) {
    const core::ColumnType decay_type =
        options.decay ? table.declared_type(options.decay->field) : core::ColumnType::Text;
    // The wall clock is read once here, so every candidate decays against the same moment.
    apply_boost_decay(candidates, *documents, options.boosts, options.decay, wall_clock_ms(), trace, decay_type);
  }
  // Every answer is in ranked order, whichever stage ran last.
  core::candidate_set_sort_by_score(candidates, true);
  const double latency_ms = elapsed_ms(start);

  // Paging happens only after the full sort, so an offset skips the highest-ranked candidates.
  result.results = core::candidate_set_slice(candidates, options.offset.value_or(kDefaultOffset),
                                             options.top_k.value_or(kDefaultTopK));
  if (options.explain) {
    // The executor's count is kept unless it is zero on a distributed request; then the snapshot's
    // configured count is shown.
    const uint32_t workers = result.stats.segment_workers != 0 || !request.distributed
                                 ? result.stats.segment_workers
                                 : table.explain_segment_workers();
    result.explain = render_explain_line(options.table, result.strategy, request, result.stats, workers);
  }
  if (!options.facets.empty()) {
    result.facets = compute_facets(options.facets, candidates.ids, *documents,
                                   options.facet_top_n.value_or(kDefaultFacetTopN));
  }
  if (options.highlight && !result.results.empty()) {
    if (!documents) {
      // Only the page's ids are fetched when no earlier stage loaded documents.
      ASSIGN_OR_RETURN(documents, fetch_document_map(db, options.table, result.results.ids));
    }
    // A snippet length of zero means the default window.
    const uint32_t window = options.snippet_len == 0 ? kDefaultSnippetLen : options.snippet_len;
    result.snippets = highlight_hits(result.results.ids, *documents, collect_query_terms(options.query), window);
  }
  if (trace != nullptr) {
    core::trace_set_final_ids(*trace, result.results.ids);
    trace->record.total_latency_ms = latency_ms;
    // Facet counts go into the trace record before it is finished, so the provenance carries them.
    for (const FacetCounts& f : result.facets) trace->record.facets.emplace_back(f.field, f.counts);
    result.provenance = core::trace_finish(std::move(*request.trace));
    // The log line is written only for a bound table with a storage root.
    if (result.provenance && table.has_root() && bound) {
      db::append_search_log(db::Table(table.root(), options.table, db.fs()), *result.provenance);
    }
  }
  return result;
}

}  // namespace quivra::search
