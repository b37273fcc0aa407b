/*
 * Reads the arguments of Table.search, by the positions of the Parameter enum, into one
 * TableSearchOptions. Fields are converted in signature order. The first conversion that fails
 * returns its error, and later arguments are not read. Optional fields stay unset when not given,
 * with some exceptions: explain and highlight fall back to false and snippet_len to 0, and
 * bm25_params is set only when k1 or b is given.
 */
#include "python/search_options.h"

#include <cmath>

#include "python/from_python.h"
#include "search/retrieval_dag.h"

namespace quivra::python {
namespace {

// Parameter positions in the text signature.
enum Parameter : size_t {
  // These values index the parsed arguments, so their order must match the signature text.
  // Inserting a parameter shifts every later index.
  kQuery,
  kTopK,
  kOffset,
  kStrategy,
  kExplain,
  kGraphExpand,
  kDepth,
  kQueryVector,
  kFacets,
  kFacetTopN,
  kSparse,
  kK1,
  kB,
  kBoosts,
  kDecay,
  kHighlight,
  kSnippetLen,
};

// These are used only to complete a half-given pair: a lone k1 of 2.0 gives {2.0, 0.75}, and a
// lone b of 0.5 gives {1.2, 0.5}.
constexpr float kDefaultK1 = 1.2f;
constexpr float kDefaultB = 0.75f;

// A named wrapper that fits optional_argument's one-argument converter form and passes
// query_vector as the name in messages.
Outcome<std::vector<float>> query_vector_from_python(PyObject* value) {
  return vector_from_python(value, "query_vector");
}

// BOOST factors multiply scores: one that is not a finite f32 (NaN, an
// infinity, a double beyond the f32 range) would make them NaN or infinite.
Outcome<core::TextWeightMap> boosts_from_python(PyObject* value) {
  // The first non-finite factor met while iterating is refused, and the message names its field.
  PY_ASSIGN_OR_RETURN(core::TextWeightMap boosts, weights_from_python(value));
  for (const auto& [field, factor] : boosts) {
    if (!std::isfinite(factor)) {
      return Failure::value_error("boosts factor of " + field + " is not a finite 32-bit float");
    }
  }
  return boosts;
}

}  // namespace

Outcome<search::TableSearchOptions> search_options_from_arguments(std::string table, const Arguments& args) {
  search::TableSearchOptions options;
  options.table = std::move(table);
  PY_ASSIGN_OR_RETURN(options.query, required_argument(args, kQuery, "query", text_from_python));
  PY_ASSIGN_OR_RETURN(options.top_k, optional_argument(args, kTopK, "top_k", u32_from_python));
  PY_ASSIGN_OR_RETURN(options.offset, optional_argument(args, kOffset, "offset", u32_from_python));
  PY_ASSIGN_OR_RETURN(options.strategy, optional_argument(args, kStrategy, "strategy", text_from_python));
  // explain is a plain bool in the options, so None and a missing argument both mean false.
  PY_ASSIGN_OR_RETURN(std::optional<bool> explain, optional_argument(args, kExplain, "explain", bool_from_python));
  options.explain = explain.value_or(false);
  PY_ASSIGN_OR_RETURN(options.graph_expand,
                      optional_argument(args, kGraphExpand, "graph_expand", bool_from_python));
  PY_ASSIGN_OR_RETURN(options.depth, optional_argument(args, kDepth, "depth", u32_from_python));
  PY_ASSIGN_OR_RETURN(options.query_vector,
                      optional_argument(args, kQueryVector, "query_vector", query_vector_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> facets,
                      optional_argument(args, kFacets, "facets", texts_from_python));
  if (facets) options.facets = std::move(*facets);
  PY_ASSIGN_OR_RETURN(options.facet_top_n, optional_argument(args, kFacetTopN, "facet_top_n", u64_from_python));
  PY_ASSIGN_OR_RETURN(options.sparse, optional_argument(args, kSparse, "sparse", weights_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<double> k1, optional_argument(args, kK1, "k1", f64_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<double> b, optional_argument(args, kB, "b", f64_from_python));
  // With neither k1 nor b given, bm25_params is left untouched. Both are read as doubles and
  // narrowed to float before the check.
  if (k1 || b) {
    options.bm25_params = core::Bm25Params{k1 ? static_cast<float>(*k1) : kDefaultK1,
                                           b ? static_cast<float>(*b) : kDefaultB};
    // The executor's own check, so every entry point refuses the same values.
    const core::Status usable = search::check_bm25_params(options.bm25_params);
    if (usable.is_error()) return Failure::value_error(usable.message());
  }
  PY_ASSIGN_OR_RETURN(std::optional<core::TextWeightMap> boosts,
                      optional_argument(args, kBoosts, "boosts", boosts_from_python));
  if (boosts) options.boosts = std::move(*boosts);
  PY_ASSIGN_OR_RETURN(options.decay, optional_argument(args, kDecay, "decay", decay_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<bool> highlight,
                      optional_argument(args, kHighlight, "highlight", bool_from_python));
  options.highlight = highlight.value_or(false);
  PY_ASSIGN_OR_RETURN(std::optional<uint32_t> snippet_len,
                      optional_argument(args, kSnippetLen, "snippet_len", u32_from_python));
  options.snippet_len = snippet_len.value_or(0);
  return options;
}

}  // namespace quivra::python
