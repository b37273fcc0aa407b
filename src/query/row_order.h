// The row steps that every SELECT executor shares after its candidates are
// known: ORDER BY on a metadata column or an expression, DISTINCT over the
// output row, and the LIMIT/OFFSET window. They work on the candidate list
// (ids with scores) and on documents the caller fetched beforehand; they read
// nothing else and never fail: missing documents, missing fields and values
// that do not parse give empty texts, which sort and compare as texts.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "core/column_type.h"
#include "core/status.h"
#include "query/document_fields.h"
#include "query/scalar_value.h"
#include "search/document_map.h"
#include "sql/select_statement.h"

namespace quivra::query {

// The ORDER BY key of one candidate: its text and the type it compares by.
struct SortKey {
  std::string text;
  core::ColumnType column_type = core::ColumnType::Text;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// The key of each candidate, in candidate order. Without a key expression:
// the metadata value under `column` (empty without a document or the field;
// "id" and "text" are plain metadata names here), typed by `types` (text
// when the column has no type). With one: the text of the expression's value
// (empty for Null) on the candidate's row, typed Int, Float or Bool by the
// value's kind and Text otherwise.
std::vector<SortKey> order_by_keys(const core::CandidateSet& candidates, const sql::OrderBy& order_by,
                                   const search::DocumentMap& documents, const ColumnTypeMap& types,
                                   int64_t now_ms);

// Whether key `a` goes before key `b`: the declared-type comparison under a's
// type (compare_declared_values), bytes when that gives no order, reversed
// when descending; only a strictly smaller key goes first.
bool sort_key_before(const SortKey& a, const SortKey& b, bool descending);

// The positions 0..n-1 ordered by `before` with a stable merge sort: an
// element moves ahead of an earlier one only when `before` says so. Always
// finishes and returns each position once, also when `before` is no strict
// weak order (keys mixing numbers with texts that do not parse).
std::vector<size_t> stable_sort_positions(size_t n, const std::function<bool(size_t, size_t)>& before);

// ORDER BY: reorders the candidates (scores travel with their ids) by their
// keys; every key is computed once and only positions move.
void apply_order_by(core::CandidateSet& candidates, const sql::OrderBy& order_by,
                    const search::DocumentMap& documents, const ColumnTypeMap& types, int64_t now_ms);

// The text of a score in a DISTINCT key: six digits after the point
// ("%.6f"), and "NaN", "inf" or "-inf" for the values that have no digits.
std::string format_distinct_score(float score);

// The DISTINCT key of the candidate at `position`: the id in decimal for an
// empty select list; otherwise per item, in order, the id, score and text for
// a wildcard; for a named column the id ("id"), the text ("text"), the score
// ("score") or the metadata value; nothing for an aggregate; the text of a
// computed value (empty for Null).
std::vector<std::string> distinct_row_key(const core::CandidateSet& candidates, size_t position,
                                          const std::vector<sql::SelectItem>& items,
                                          const search::DocumentMap& documents, const ColumnTypeMap& types,
                                          int64_t now_ms);

// DISTINCT: keeps the first candidate of each distinct row key, in order.
void apply_distinct(core::CandidateSet& candidates, const std::vector<sql::SelectItem>& items,
                    const search::DocumentMap& documents, const ColumnTypeMap& types, int64_t now_ms);

// The window: the candidates from `offset` on, at most `limit` of them, a
// limit of 0 counting as 1.
core::CandidateSet select_window(const core::CandidateSet& candidates, uint32_t offset, uint32_t limit);

// Drops the candidates from position `from` on whose id `gone` holds, the
// others keeping their order.
template <typename Gone>
void drop_candidates(core::CandidateSet& candidates, size_t from, Gone gone) {
  std::vector<size_t> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i < from || !gone(candidates.ids[i])) kept.push_back(i);
  }
  if (kept.size() != candidates.size()) core::candidate_set_keep_positions(candidates, kept);
}

// A window of candidates with the documents of its rows.
struct FetchedWindow {
  core::CandidateSet window;
  search::DocumentMap documents;
};

// The window of `candidates` at (offset, limit), select_window's, with its
// rows' documents as `fetch` answers them for sorted distinct ids. A row
// whose document the fetch no longer finds (deleted since its id was listed)
// leaves `candidates`, and the next one moves into the window; the rows
// before the window stay. Once rows were found gone, rows past the window
// are fetched with it, twice as many at each round (their documents are in
// `documents` too), so a run of gone rows costs a number of fetches and
// passes over `candidates` that grows with its logarithm. `extend`, when
// given, runs before every cut of the window (a cursor that lists its rows
// as it goes lists enough of them). Errors: fetch's and extend's.
core::Result<FetchedWindow> fetch_window_documents(
    core::CandidateSet& candidates, uint32_t offset, uint32_t limit,
    const std::function<core::Result<search::DocumentMap>(const std::vector<uint64_t>&)>& fetch,
    const std::function<core::Status()>& extend = {});

// What apply_order_by reads of the documents (nothing for ORDER BY score,
// which the executors handle without documents).
DocumentFields order_by_document_fields(const sql::OrderBy& order_by);
// What the select list reads of the documents, for DISTINCT keys and the
// projection alike: the text for a wildcard or a "text" column; the metadata
// a named column or a computed item names ("id" and "score" come from the
// candidates).
DocumentFields select_list_document_fields(const std::vector<sql::SelectItem>& items);

}  // namespace quivra::query
