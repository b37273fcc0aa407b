/*
 * Renders the one-line plan of a SELECT without running it. explain_select picks the plan kind in
 * a fixed order: view, analytics, retrieval, then table scan. The database is read only through
 * ExplainProbes. In the retrieval plan, a probe that fails leaves its field at a fixed default
 * instead of failing the plan. The structure helpers render ORDER BY keys as nested text,
 * recursing through function arguments.
 */
#include "query/explain.h"

#include "core/unicode.h"
#include "query/select_dispatch.h"
#include "query/table_scan.h"

namespace quivra::query {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// A LIMIT of 0 is printed as 1 in every plan kind, so LIMIT 0 shows "limit=1", while LIMIT 5 shows
// "limit=5".
uint32_t shown_limit(const sql::SelectStatement& select) { return select.limit == 0 ? 1 : select.limit; }

// An empty list gives an empty string, and a single part gets no separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Any node that is neither a Column nor a Literal is read as a Func, and its arguments are
// rendered recursively. For example, lower(title) becomes Func { name: "lower", args:
// [Column("title")] }.
std::string expr_structure(const sql::SqlExpr& expr) {
  if (const auto* column = std::get_if<sql::SqlExpr::Column>(&expr.node)) {
    return "Column(" + quote_structure_text(column->name) + ")";
  }
  if (const auto* literal = std::get_if<sql::SqlExpr::Literal>(&expr.node)) {
    return "Literal(" + quote_structure_text(literal->text) + ")";
  }
  const auto& call = std::get<sql::SqlExpr::Func>(expr.node);
  std::vector<std::string> args;
  args.reserve(call.args.size());
  for (const sql::SqlExpr& arg : call.args) args.push_back(expr_structure(arg));
  return "Func { name: " + quote_structure_text(call.name) + ", args: [" + join(args, ", ") + "] }";
}

std::string text_list_structure(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  quoted.reserve(texts.size());
  for (const std::string& t : texts) quoted.push_back(quote_structure_text(t));
  return "[" + join(quoted, ", ") + "]";
}

// A failed probe counts as false, so the segment scan falls through to the next choice instead of
// failing the plan.
bool probe_true(const core::Result<bool>& probe) { return probe.is_ok() && *probe; }

std::string retrieval_plan(ExplainProbes& probes, const sql::SelectStatement& select) {
  const std::string& table = select.from;
  const bool sparse = sparse_requested(select);
  const bool vector = dense_requested(select);
  const bool directory = probes.has_directory();

  std::string dense_backend = "none";
  if (vector) {
    // The plan names diskann only for a dense-only search (no SPARSE) in a directory database
    // whose table has that index. SPARSE plus VECTOR always shows hnsw, even when a diskann index
    // exists.
    dense_backend = !sparse && directory && probes.table_has_diskann_index(table) ? "diskann" : "hnsw";
  }
  std::string segment_scan = "n/a";
  uint32_t segments = 0;
  uint32_t segment_workers = 1;
  std::string indexes = "none";
  // Without a directory, the plan keeps segment_scan=n/a, segments=0, segment_workers=1 and
  // indexes=[none].
  if (directory) {
    // Sparse is checked first, so a hybrid search on a table with segment BM25 reports bm25_shards
    // even if sharded HNSW also exists.
    if (sparse && probe_true(probes.table_has_segment_bm25(table))) {
      segment_scan = "bm25_shards";
    } else if (vector && probe_true(probes.table_has_sharded_hnsw(table))) {
      segment_scan = "hnsw_shards";
    } else {
      segment_scan = "table_level";
    }
    if (auto count = probes.manifest_partition_count(table); count.is_ok()) segments = *count;
    if (auto workers = probes.manifest_segment_workers(table); workers.is_ok()) segment_workers = *workers;
    // An empty list of index kinds also shows as "none", the same as a failed probe.
    if (auto kinds = probes.list_index_kinds_on_disk(table); kinds.is_ok() && !kinds->empty()) {
      indexes = join(*kinds, ",");
    }
  }

  std::string line = "RetrievalScan(table=" + table + " sparse=" + flag(sparse) + " vector=" + flag(vector) +
                     " dense_backend=" + dense_backend + " distributed=" + flag(select.distributed) +
                     " hyde=" + flag(select.hyde) + " crag=" + flag(select.crag) +
                     " graph_expand=" + flag(select.graph_expand) + " fusion_k=" + std::to_string(select.fusion_k) +
                     " segment_scan=" + segment_scan + " segments=" + std::to_string(segments) +
                     " segment_workers=" + std::to_string(segment_workers) + " indexes=[" + indexes +
                     "] limit=" + std::to_string(shown_limit(select)) + " offset=" + std::to_string(select.offset);
  // The optional parts are appended only when present, always in this order: join, order_by,
  // facets, dense route.
  if (select.join) {
    line += " join " + select.join->table + " on " + select.join->left_column + "=" + select.join->right_column;
  }
  if (select.order_by) {
    // The column and direction are joined with an underscore, so ORDER BY year DESC shows
    // "order_by=year_desc". A function key is not shown here, unlike in TableScan.
    line += " order_by=" + select.order_by->column + "_" + (select.order_by->descending ? "desc" : "asc");
  }
  if (!select.facets.empty()) line += " facets=[" + join(select.facets, ",") + "]";
  if (vector) {
    // With no literal vector, a query dimension of 0 is passed, and the probe then uses the
    // table's own vector dimension.
    const runtime::DenseRoute route =
        probes.dense_route(table, dense_backend == "diskann", select.vector ? select.vector->size() : 0);
    line += " dense_route=" + std::string(runtime::dense_route_name(route.kind)) +
            " graph_walks=" + std::to_string(route.graph_walks) + " scanned_rows=" + std::to_string(route.scanned_rows);
  }
  return line + ")";
}

std::string table_scan_plan(const sql::SelectStatement& select) {
  // The mode is id_lookup only when the WHERE clause reduces to a set of ids, as decided by
  // ids_from_where.
  const bool id_lookup = select.where_clause && ids_from_where(*select.where_clause).has_value();
  const std::string order_by =
      select.order_by ? "Some(" + render_order_by_structure(*select.order_by) + ")" : std::string("None");
  return "TableScan(table=" + select.from + " mode=" + (id_lookup ? "id_lookup" : "full") +
         " where=" + flag(select.where_clause.has_value()) + " order_by=" + order_by +
         " distinct=" + flag(select.distinct) + " limit=" + std::to_string(shown_limit(select)) +
         " offset=" + std::to_string(select.offset) + ")";
}

}  // namespace

std::string quote_structure_text(std::string_view text) {
  return "\"" + core::escape_for_line(text, '"') + "\"";
}

std::string render_order_by_structure(const sql::OrderBy& order_by) {
  const std::string key = order_by.key ? "Some(" + expr_structure(*order_by.key) + ")" : std::string("None");
  return "OrderBy { column: " + quote_structure_text(order_by.column) +
         ", descending: " + flag(order_by.descending) + ", key: " + key + " }";
}

core::Result<std::string> explain_select(ExplainProbes& probes, const sql::SelectStatement& select) {
  const std::string& table = select.from;
  // Only the view's row count and the table row count can fail the plan. Every other probe answer
  // is used as given or falls back.
  if (probes.has_directory() && probes.materialized_view_exists(table)) {
    ASSIGN_OR_RETURN(const uint64_t cached_rows, probes.materialized_view_row_count(table));
    return "MaterializedViewScan(view=" + table + " cached_rows=" + std::to_string(cached_rows) +
           " limit=" + std::to_string(shown_limit(select)) + " offset=" + std::to_string(select.offset) + ")";
  }
  if (is_analytics_select(select)) {
    // TrivialCountScan is used only for an aggregate with no GROUP BY, no WHERE and no retrieval
    // clause. Anything else becomes AggregateScan.
    if (select.group_by.empty() && !select.where_clause && !is_retrieval_select(select)) {
      ASSIGN_OR_RETURN(const uint64_t rows, probes.table_row_count(table));
      return "TrivialCountScan(table=" + table + " rows=" + std::to_string(rows) + ")";
    }
    return "AggregateScan(table=" + table + " group_by=" + text_list_structure(select.group_by) +
           " limit=" + std::to_string(shown_limit(select)) + " offset=" + std::to_string(select.offset) + ")";
  }
  if (is_retrieval_select(select)) return retrieval_plan(probes, select);
  return table_scan_plan(select);
}

}  // namespace quivra::query
