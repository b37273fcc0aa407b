// The projection of a SELECT: the output columns of the rows in the window,
// built from the select list, the row ids and scores, and documents fetched
// for those rows only.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "query/document_fields.h"
#include "query/scalar_value.h"
#include "query/sql_result.h"
#include "search/document_map.h"
#include "sql/select_statement.h"

namespace quivra::query {

// What the projection reads of the window's documents: the text for a
// wildcard, a "text" column or HIGHLIGHT; the metadata a named column or a
// computed item names ("id" and "score" come from the rows). Empty when the
// columns come from ids and scores alone; then no fetch is needed.
DocumentFields projection_document_fields(const sql::SelectStatement& select);

// Whether the select list has a computed item, the only projection that
// reads the column types and the clock.
bool projection_has_computed(const sql::SelectStatement& select);

// The output columns of the rows (`ids` and `scores` in output order, equal
// lengths):
//  - an empty select list: "id" (UInt64) and "score" (Float32);
//  - a wildcard: "id", "score" and "text" (the document text, empty without
//    a document), each only when no column of that name exists yet;
//  - a named column: the ids ("id"), the scores ("score"), the texts
//    ("text") or the metadata value (empty when missing), named by its alias
//    or its name;
//  - a computed item: the text of its value on the row (empty for Null),
//    named by its alias or its SQL text;
//  - a named or computed column whose name is already taken is dropped;
//  - with HIGHLIGHT a last column "snippet" (always added): the highlighted
//    snippet of each row's text for the terms of the SPARSE SEARCH query,
//    `highlight_len` bytes (160 when absent).
// `types` and `now_ms` are read by computed items only. Error: "aggregates
// require GROUP BY (analytics path)" for an aggregate in the select list.
core::Result<std::vector<ResultColumn>> project_output_columns(const sql::SelectStatement& select,
                                                               std::span<const uint64_t> ids,
                                                               std::span<const float> scores,
                                                               const search::DocumentMap& documents,
                                                               const ColumnTypeMap& types, int64_t now_ms);

}  // namespace quivra::query
