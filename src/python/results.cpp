/*
 * Builds the Python classes SearchResults and AnalyticsResults and the conversions behind their
 * methods and getters. make_result_types creates both heap types and stores them in file-level
 * pointers. new_search_results and new_analytics_results pass those pointers to make_object with a
 * moved-in payload. Each method or getter is a free function of the const payload, wrapped by
 * read_payload or getter and listed in a table that becomes a type slot. The search_results_from_*
 * functions fill a SearchResultsData from an engine answer, and the *_to_columns functions turn a
 * payload into a dict of lists.
 */
#include "python/results.h"

#include <string_view>

#include "core/json_reader.h"
#include "core/provenance_json.h"
#include "python/object.h"
#include "python/to_python.h"

namespace quivra::python {
namespace {

// Both stay null until make_result_types succeeds, and the new_* functions pass them to
// make_object unchecked.
PyTypeObject* g_search_results_type = nullptr;
PyTypeObject* g_analytics_results_type = nullptr;

// The converter is picked at compile time from the column's alternative: UInt64 and Float32 go to
// their numeric list converters, and every other alternative is converted as text.
Outcome<PyRef> result_column_to_python(const query::ResultValues& values) {
  return std::visit(
      [](const auto& column) -> Outcome<PyRef> {
        using T = std::decay_t<decltype(column)>;
        if constexpr (std::is_same_v<T, query::ResultValues::UInt64>) {
          return u64s_to_python(column.values);
        } else if constexpr (std::is_same_v<T, query::ResultValues::Float32>) {
          return f32s_to_python(column.values);
        } else {
          return texts_to_python(column.values);
        }
      },
      values.node);
}

// ---- SearchResults -----------------------------------------------------------

Outcome<PyRef> columns_of_search(const SearchResultsData& data) { return search_results_to_columns(data); }

// An explain text from the engine wins. Without one, the retrieval counters are joined into one
// line, so tiers 3, 0 and 1 with 2 decompressions give "tier1=3 tier2=0 tier3=1 decompressions=2".
Outcome<PyRef> explain_of_search(const SearchResultsData& data) {
  if (data.explain) return text_to_python(*data.explain);
  const search::RetrievalStats& s = data.stats;
  return text_to_python("tier1=" + std::to_string(s.tier1) + " tier2=" + std::to_string(s.tier2) +
                        " tier3=" + std::to_string(s.tier3) + " decompressions=" + std::to_string(s.decompressions));
}

// This is None when no trace was kept, which is always the case for a result built by
// search_results_from_select.
Outcome<PyRef> provenance_of_search(const SearchResultsData& data) {
  if (!data.provenance) return PyRef::none();
  return text_to_python(*data.provenance);
}

// The stored text is parsed again on every read, so each access returns a new dict. Text that does
// not parse raises ValueError with the parser's message.
Outcome<PyRef> provenance_dict_of_search(const SearchResultsData& data) {
  if (!data.provenance) return PyRef::none();
  core::Result<core::JsonValue> tree = core::parse_json(*data.provenance);
  if (tree.is_error()) return Failure::value_error("invalid provenance JSON: " + tree.message());
  return json_value_to_python(*tree);
}

// A table search fills snippets directly. For a SELECT, the first output column named snippet that
// holds text is used instead. A snippet column of another type is skipped, and with none found the
// result is an empty list, not None.
Outcome<PyRef> snippets_of_search(const SearchResultsData& data) {
  if (!data.snippets.empty()) return texts_to_python(data.snippets);
  for (const query::ResultColumn& column : data.columns) {
    if (column.name != "snippet") continue;
    if (const auto* text = std::get_if<query::ResultValues::Text>(&column.values.node)) {
      return texts_to_python(text->values);
    }
  }
  return texts_to_python({});
}

// Builds a dict of dicts, mapping field to value to count; a field listed twice keeps only its
// last counts, because dict_set replaces the entry. On any failed allocation or insert, the
// function returns with the Python exception set, and the dicts built so far are released by their
// PyRef owners.
Outcome<PyRef> facets_of_search(const SearchResultsData& data) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return Failure::raised();
  for (const search::FacetCounts& facet : data.facets) {
    PyRef counts = PyRef::steal(PyDict_New());
    if (!counts) return Failure::raised();
    for (const auto& [value, count] : facet.counts) {
      PY_ASSIGN_OR_RETURN(PyRef n, u64_to_python(count));
      if (!dict_set(counts.get(), value, n.get())) return Failure::raised();
    }
    if (!dict_set(out.get(), facet.field, counts.get())) return Failure::raised();
  }
  return out;
}

// The part before the "--" line becomes the method's __text_signature__ and the rest its
// docstring.
constexpr MethodText kSearchToPandas{"SearchResults", "to_pandas($self)\n--\n\nThe columns as a dict of lists."};
constexpr MethodText kSearchToPolars{"SearchResults", "to_polars($self)\n--\n\nThe columns as a dict of lists."};
constexpr MethodText kSearchExplain{"SearchResults", "explain($self)\n--\n\n"};

// to_pandas and to_polars are bound to the same conversion, so both return the plain column dict.
// The all-null entry ends the table.
PyMethodDef g_search_methods[] = {
    method_def<kSearchToPandas, read_payload<SearchResultsData, columns_of_search>>(),
    method_def<kSearchToPolars, read_payload<SearchResultsData, columns_of_search>>(),
    method_def<kSearchExplain, read_payload<SearchResultsData, explain_of_search>>(),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a getter and a null setter, so these attributes are read-only from Python.
PyGetSetDef g_search_getset[] = {
    {"provenance", getter<SearchResultsData, provenance_of_search>, nullptr, nullptr, nullptr},
    {"provenance_dict", getter<SearchResultsData, provenance_dict_of_search>, nullptr, nullptr, nullptr},
    {"snippets", getter<SearchResultsData, snippets_of_search>, nullptr, nullptr, nullptr},
    {"facets", getter<SearchResultsData, facets_of_search>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- AnalyticsResults ----------------------------------------------------------

Outcome<PyRef> columns_of_analytics(const query::AnalyticsTable& table) {
  return analytics_results_to_columns(table);
}

constexpr MethodText kAnalyticsToPandas{"AnalyticsResults", "to_pandas($self)\n--\n\nThe columns as a dict of lists."};
constexpr MethodText kAnalyticsToPolars{"AnalyticsResults", "to_polars($self)\n--\n\nThe columns as a dict of lists."};

PyMethodDef g_analytics_methods[] = {
    method_def<kAnalyticsToPandas, read_payload<query::AnalyticsTable, columns_of_analytics>>(),
    method_def<kAnalyticsToPolars, read_payload<query::AnalyticsTable, columns_of_analytics>>(),
    {nullptr, nullptr, 0, nullptr},
};

// The pieces of a "|"-joined key; piece i of a key with fewer is none. Only
// for a table built without its key parts: the engine's tables carry them,
// and splitting would merge parts that hold "|".
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Each pass takes the text up to the next bar. "a||b" gives a, an empty piece and b; a key
  // ending in a bar gets an empty last piece; "" gives one empty piece.
  while (true) {
    size_t bar = key.find('|', start);
    pieces.push_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return pieces;
}

}  // namespace

// Moves the page out of `result`. columns stays empty, which makes to_pandas fall back to the id
// and score columns.
SearchResultsData search_results_from_table_search(search::TableSearchResult&& result) {
  SearchResultsData data;
  data.ids = std::move(result.results.ids);
  data.scores = std::move(result.results.scores);
  data.facets = std::move(result.facets);
  data.snippets = std::move(result.snippets);
  data.explain = std::move(result.explain);
  // The trace is written out once here, so the payload holds only text, and provenance_dict parses
  // it back on request.
  if (result.provenance) data.provenance = core::write_pretty_json_provenance_record(*result.provenance);
  data.stats = result.stats;
  return data;
}

// No provenance and no snippets are set. A SELECT's snippets can only come from its output
// columns, where snippets_of_search looks for them.
SearchResultsData search_results_from_select(query::SelectRows&& rows) {
  SearchResultsData data;
  data.ids = std::move(rows.ids);
  data.scores = std::move(rows.scores);
  data.columns = std::move(rows.columns);
  data.facets = std::move(rows.facets);
  data.explain = std::move(rows.explain);
  data.stats = rows.stats;
  return data;
}

Outcome<PyRef> search_results_to_columns(const SearchResultsData& data) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return Failure::raised();
  // Only without output columns are data.ids and data.scores used; otherwise the dict holds just
  // the output columns.
  if (data.columns.empty()) {
    PY_ASSIGN_OR_RETURN(PyRef ids, u64s_to_python(data.ids));
    PY_ASSIGN_OR_RETURN(PyRef scores, f32s_to_python(data.scores));
    if (!dict_set(out.get(), "id", ids.get()) || !dict_set(out.get(), "score", scores.get())) {
      return Failure::raised();
    }
    return out;
  }
  for (const query::ResultColumn& column : data.columns) {
    PY_ASSIGN_OR_RETURN(PyRef values, result_column_to_python(column.values));
    if (!dict_set(out.get(), column.name, values.get())) return Failure::raised();
  }
  return out;
}

Outcome<PyRef> analytics_results_to_columns(const query::AnalyticsTable& table) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return Failure::raised();
  const size_t n = table.group_by.size();
  // With no GROUP BY the keys go under "_all"; with one group column they stay whole. With two or
  // more, each key is split into pieces, so key "en|web" under group_by [lang, source] gives lang
  // "en" and source "web".
  if (n <= 1) {
    PY_ASSIGN_OR_RETURN(PyRef keys, texts_to_python(table.keys));
    if (!dict_set(out.get(), n == 0 ? std::string_view("_all") : table.group_by[0], keys.get())) {
      return Failure::raised();
    }
  } else {
    std::vector<std::vector<std::string_view>> pieces;
    pieces.reserve(table.keys.size());
    // key_parts is used only when it has one entry per key. A partial list is ignored entirely
    // rather than mixed with split keys.
    const bool has_parts = table.key_parts.size() == table.keys.size();
    for (size_t r = 0; r < table.keys.size(); ++r) {
      if (has_parts) {
        pieces.emplace_back(table.key_parts[r].begin(), table.key_parts[r].end());
      } else {
        pieces.push_back(split_key(table.keys[r]));
      }
    }
    for (size_t c = 0; c < n; ++c) {
      // Column c takes piece c of every row, and a row with fewer pieces gets "_null". A key "a"
      // under three group columns gives a, _null, _null.
      PY_ASSIGN_OR_RETURN(PyRef column, list_to_python(pieces, [c](const std::vector<std::string_view>& p) {
                            return text_to_python(c < p.size() ? p[c] : std::string_view("_null"));
                          }));
      if (!dict_set(out.get(), table.group_by[c], column.get())) return Failure::raised();
    }
  }
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    // Value v of each row, or 0.0 when the row is shorter. Values beyond the count of
    // value_columns are dropped.
    PY_ASSIGN_OR_RETURN(PyRef column, list_to_python(table.rows, [v](const std::vector<double>& row) {
                          return f64_to_python(v < row.size() ? row[v] : 0.0);
                        }));
    // A value column with the same name as a group column replaces that group column in the dict.
    if (!dict_set(out.get(), table.value_columns[v], column.get())) return Failure::raised();
  }
  return out;
}

Outcome<PyRef> new_search_results(SearchResultsData&& data) {
  return make_object(g_search_results_type, std::move(data));
}

Outcome<PyRef> new_analytics_results(query::AnalyticsTable&& table) {
  return make_object(g_analytics_results_type, std::move(table));
}

// A type already made is kept. After a failure on the analytics type, a repeated call retries only
// that one.
bool make_result_types() {
  if (g_search_results_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<SearchResultsData>)},
        {Py_tp_methods, g_search_methods},
        {Py_tp_getset, g_search_getset},
        {0, nullptr},
    };
    // The dealloc slot and the object size are both built from SearchResultsData, and the two must
    // agree.
    g_search_results_type =
        make_heap_type("_quivra_sdk.SearchResults", sizeof(Object<SearchResultsData>), slots, false);
    if (g_search_results_type == nullptr) return false;
  }
  if (g_analytics_results_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<query::AnalyticsTable>)},
        {Py_tp_methods, g_analytics_methods},
        {0, nullptr},
    };
    g_analytics_results_type =
        make_heap_type("_quivra_sdk.AnalyticsResults", sizeof(Object<query::AnalyticsTable>), slots, false);
    if (g_analytics_results_type == nullptr) return false;
  }
  return true;
}

// These return null before make_result_types succeeds.
PyTypeObject* search_results_type() { return g_search_results_type; }
PyTypeObject* analytics_results_type() { return g_analytics_results_type; }

}  // namespace quivra::python
