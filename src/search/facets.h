// Facet counts: for each requested metadata field, how often each value
// occurs among the candidates of a search, keeping the most frequent values.
// The table search counts every candidate that survived the executor, not
// only the returned page.
//
// Thread-safety: a pure function over values the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "search/document_map.h"
#include "search/search_records.h"

namespace quivra::search {

// The value counted for a candidate whose document lacks the field.
inline constexpr std::string_view kFacetNullValue = "_null";

// One FacetCounts per field, in request order, under the field name as
// requested. For each candidate id in order (a repeated id counts again)
// whose document is in `documents` (others count for no field): the value is
// the decimal id when the field is "id" in any ASCII case, else the raw
// metadata text under exactly the field name, or "_null" when the document
// lacks it. Per field the most frequent values are kept: all of them when
// top_n is 0, else the first top_n in output order (count descending, equal
// counts by value in byte order, a prefix first), selected in linear time
// before only the kept pairs are sorted.
std::vector<FacetCounts> compute_facets(const std::vector<std::string>& fields, std::span<const uint64_t> ids,
                                        const DocumentMap& documents, uint64_t top_n);

}  // namespace quivra::search
