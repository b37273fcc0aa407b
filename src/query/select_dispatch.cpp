/*
 * Turns a parsed SELECT into exactly one backend call. A WITH list is flattened first by laying
 * the outer statement over the CTE it reads from, so EXPLAIN and routing both see the merged flags
 * and clauses rather than the CTE wrapper. EXPLAIN is then answered from the backend's probes
 * before any routing. Every other statement goes through select_route, which is fed by the sparse,
 * dense, retrieval and analytics predicates, and from there to one of the four SelectBackend
 * executors.
 */
#include "query/select_dispatch.h"

#include <algorithm>

namespace quivra::query {

namespace {

using sql::SelectStatement;

// Lays the outer statement's clauses over the CTE's statement.
SelectStatement overlay(const SelectStatement& outer, SelectStatement base) {
  // Clearing the CTE list is what ends expansion: the result has no WITH list, so expanding it
  // again returns it unchanged.
  base.ctes.clear();
  // These clauses are taken from the outer statement even when it leaves them out, so an outer
  // SELECT without WHERE drops the CTE's WHERE.
  base.items = outer.items;
  base.group_by = outer.group_by;
  base.group_by_exprs = outer.group_by_exprs;
  base.facets = outer.facets;
  base.where_clause = outer.where_clause;
  base.having = outer.having;
  base.order_by = outer.order_by;
  base.join = outer.join;
  base.decay = outer.decay;
  base.boosts = outer.boosts;
  base.bm25_k1 = outer.bm25_k1;
  base.bm25_b = outer.bm25_b;
  base.highlight = outer.highlight;
  base.highlight_len = outer.highlight_len;
  base.limit = outer.limit;
  base.offset = outer.offset;

  // Flags combine by OR, so either side can set them: a CTE body marked EXPLAIN makes the whole
  // statement an EXPLAIN even when the outer statement is not.
  base.distinct = base.distinct || outer.distinct;
  base.distributed = base.distributed || outer.distributed;
  base.hyde = base.hyde || outer.hyde;
  base.crag = base.crag || outer.crag;
  base.stream = base.stream || outer.stream;
  base.explain = base.explain || outer.explain;

  // Query and method are replaced separately, and only when the outer statement has them, so an
  // outer sparse query can pair with the base's method.
  if (outer.sparse_query) base.sparse_query = outer.sparse_query;
  if (outer.sparse_method) base.sparse_method = outer.sparse_method;
  // The three dense inputs move as a group: an outer vector_text alone also clears the base's
  // vector literal and search flag, so dense inputs never mix sources.
  if (outer.vector || outer.vector_search || outer.vector_text) {
    base.vector = outer.vector;
    base.vector_search = outer.vector_search;
    base.vector_text = outer.vector_text;
  }
  // from, graph_expand, graph_expand_hops and fusion_k stay the base's.
  return base;
}

}  // namespace

bool sparse_requested(const SelectStatement& select) {
  // An engaged but empty query text counts as not requested, so BM25('') does not turn a statement
  // into a retrieval one.
  return select.sparse_query.has_value() && !select.sparse_query->empty();
}

bool dense_requested(const SelectStatement& select) {
  return select.vector_search || select.vector.has_value() || select.vector_text.has_value();
}

bool is_retrieval_select(const SelectStatement& select) {
  return sparse_requested(select) || dense_requested(select);
}

bool is_analytics_select(const SelectStatement& select) {
  // Each select item's own node kind is checked; any AggregateCall item makes the statement
  // analytics.
  const bool has_aggregate = std::any_of(select.items.begin(), select.items.end(), [](const sql::SelectItem& item) {
    return std::holds_alternative<sql::SelectItem::AggregateCall>(item.node);
  });
  return has_aggregate || !select.group_by.empty() || select.having.has_value();
}

core::Result<SelectStatement> expand_with_clauses(const SelectStatement& select, uint32_t depth) {
  // The copy of a statement without CTEs is also the base case that ends the recursion.
  if (select.ctes.empty()) return select;
  // With kWithExpansionDepth 2, the outer WITH runs at depth 2 and a WITH inside the CTE body at
  // depth 1. A third nested WITH reaches 0 and fails.
  if (depth == 0) return core::Status::invalid_argument("nested WITH depth exceeded");
  // The name must equal `from` exactly, and the first matching CTE wins; the other CTEs in the
  // list are never read.
  const auto cte = std::find_if(select.ctes.begin(), select.ctes.end(),
                                [&](const sql::CteDefinition& c) { return c.name == select.from; });
  if (cte == select.ctes.end() || cte->select == nullptr) {
    return core::Status::invalid_argument("WITH currently supports selecting from a defined CTE table name only");
  }
  SelectStatement base;
  // Recursion happens only when the body has its own WITH list, and each level spends one unit of
  // depth.
  if (!cte->select->ctes.empty()) {
    ASSIGN_OR_RETURN(base, expand_with_clauses(*cte->select, depth - 1));
  } else {
    base = *cte->select;
  }
  return overlay(select, std::move(base));
}

SelectRoute select_route(const SelectStatement& select, bool is_view) {
  // Routes are checked in a fixed order: a view name with GROUP BY still reads the view.
  if (is_view) return SelectRoute::MaterializedView;
  // Analytics is checked before retrieval, so a VECTOR SEARCH with COUNT(*) goes to the analytics
  // executor.
  if (is_analytics_select(select)) return SelectRoute::Analytics;
  if (is_retrieval_select(select)) return SelectRoute::Retrieval;
  return SelectRoute::TableScan;
}

SelectOutcome dispatch_select(SelectBackend& backend, const SelectStatement& select) {
  core::Result<SelectStatement> expanded = expand_with_clauses(select, kWithExpansionDepth);
  if (expanded.is_error()) return SelectOutcome{SelectOutcome::Error{expanded.message()}};
  const SelectStatement& statement = *expanded;

  if (statement.explain) {
    // This is checked after expansion because STREAM may come from the CTE body through the OR
    // merge.
    if (statement.stream) return SelectOutcome{SelectOutcome::Error{"EXPLAIN does not support STREAM"}};
    core::Result<std::string> plan = explain_select(backend, statement);
    if (plan.is_error()) return SelectOutcome{SelectOutcome::Error{plan.message()}};
    SelectRows rows;
    rows.explain = std::move(plan).value();
    return SelectOutcome{std::move(rows)};
  }

  // The short-circuit means the view probe is made only when the backend has a directory.
  const bool is_view = backend.has_directory() && backend.materialized_view_exists(statement.from);
  switch (select_route(statement, is_view)) {
    case SelectRoute::MaterializedView:
      return backend.select_from_materialized_view(statement);
    case SelectRoute::Analytics:
      return backend.execute_analytics_select(statement);
    case SelectRoute::Retrieval:
      return backend.execute_retrieval_select(statement);
    case SelectRoute::TableScan:
      break;
  }
  // TableScan breaks out of the switch and lands here.
  return backend.execute_table_scan(statement);
}

}  // namespace quivra::query
