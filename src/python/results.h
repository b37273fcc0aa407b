// The result classes SearchResults and AnalyticsResults: read-only copies of
// an engine answer that turn into plain Python values on request. They hold
// no reference to the database, so they outlive it. Every attribute read and
// method call builds new Python objects; changing them changes nothing here.
//
// SearchResults comes from a table search (search_results_from_table_search)
// or from the rows of a SELECT (search_results_from_select); AnalyticsResults
// holds an AnalyticsTable.
//
// Thread-safety: the payloads are immutable after construction; the Python
// side needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/failure.h"
#include "python/py_ref.h"
#include "query/sql_result.h"
#include "search/search_records.h"

namespace quivra::python {

struct SearchResultsData {
  std::vector<uint64_t> ids;
  std::vector<float> scores;                  // parallel to ids
  std::vector<query::ResultColumn> columns;   // a SELECT's output columns; empty for a table search
  std::vector<search::FacetCounts> facets;
  std::vector<std::string> snippets;
  std::optional<std::string> explain;
  std::optional<std::string> provenance;      // the trace as pretty JSON text
  search::RetrievalStats stats;
};

// The page of a table search: ids and scores in result order, facets,
// snippets and explain as they are, the trace written as pretty JSON.
SearchResultsData search_results_from_table_search(search::TableSearchResult&& result);
// The rows of a SELECT: ids, scores, output columns and explain text; no
// snippets and no trace.
SearchResultsData search_results_from_select(query::SelectRows&& rows);

// The column dict of to_pandas/to_polars: the output columns by name (a
// later column replaces an earlier one of the same name), or {"id", "score"}
// when there are none.
Outcome<PyRef> search_results_to_columns(const SearchResultsData& data);
// The group-by columns ("_all" without GROUP BY; keys split at "|" for more
// than one column, "_null" for a missing piece), then one list of floats per
// value column (0.0 for a position a row lacks).
Outcome<PyRef> analytics_results_to_columns(const query::AnalyticsTable& table);

// New Python objects of the two classes. REQUIRES: make_result_types().
Outcome<PyRef> new_search_results(SearchResultsData&& data);
Outcome<PyRef> new_analytics_results(query::AnalyticsTable&& table);

// The two types, made once per process; false with an exception set when the
// interpreter refuses.
bool make_result_types();
PyTypeObject* search_results_type();
PyTypeObject* analytics_results_type();

}  // namespace quivra::python
