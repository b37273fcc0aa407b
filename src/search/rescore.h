// Re-scoring after retrieval: BOOST/DECAY, which scales every candidate's
// score by metadata-driven factors and records the breakdown in the trace,
// and dense re-scoring, which replaces scores by the dot product of the query
// vector with the candidates' embeddings. Both re-sort the list by score
// (core::candidate_set_sort_by_score: descending, equal scores by smaller id,
// NaN last) and neither ever fails: a missing document, field, vector or file
// leaves a score as it is.
//
// Thread-safety: functions over values the caller owns; dense_rescore reads
// the table's corpus, which must not change during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "core/column_type.h"
#include "core/search_request.h"
#include "core/status.h"
#include "runtime/table_corpus.h"
#include "runtime/tier_budget.h"
#include "search/document_map.h"

namespace quivra::search {

// Multiplies each row's score s by its boost b and decay d, (s x b) x d in
// f32, then sorts the list. Nothing happens when the list is empty, or when
// `boosts` is empty and there is no decay.
//  - b: the product, from 1, of the factors of the boost fields that the
//    document's metadata holds with a value that is not blank (Unicode white
//    space trimmed); factors multiply in ascending byte order of the field
//    names, so the f32 product does not depend on the order they were given.
//  - d: 2^(-age / half_life) when the document's decay field reads as a
//    point in time t (core::stored_time_ms under `decay_type`, the field's
//    declared type: a date or date-time text, and under date or timestamp
//    also the day or millisecond count that segment files give back) and
//    both the age and the half-life are above 0, where
//    age = f32(now_ms - t as i64) / 86400000; else 1 (a future or unreadable
//    time, a half-life of 0 or less or NaN).
//  - A row whose id is not in `documents` gets b = d = 1.
// With a trace, its score breakdown becomes one entry per row in the order
// the rows had before the sort.
void apply_boost_decay(core::CandidateSet& candidates, const DocumentMap& documents, const core::BoostMap& boosts,
                       const std::optional<core::DecaySpec>& decay, int64_t now_ms, core::QueryTrace* trace,
                       core::ColumnType decay_type = core::ColumnType::Text);

// Vectors read from the table's segment files: id -> f32 vector.
using SegmentVectorMap = std::unordered_map<uint64_t, std::vector<float>>;

// The table store's access to the vectors of a table's segments. Either
// function may be empty, which counts as "no vectors".
struct SegmentVectorSource {
  // Whether any segment of the table has a quantised vector file.
  std::function<core::Result<bool>()> has_quantized_vectors;
  // The vectors of those of `ids` the segments hold: the exact ones where a
  // segment has its exact vector file, else the dequantised ones.
  std::function<core::Result<SegmentVectorMap>(std::span<const uint64_t> ids)> load_vectors;
};

// With a non-empty query vector and a non-empty `request.results`: every row
// whose document in `corpus` (the in-memory corpus of request.table; nullptr
// when the table has none) has an embedding gets the score dot_f32(query
// vector, embedding) (read in place, nothing copied). When
// some rows' documents are not held by the corpus at all and the source says
// the table has quantised segment vectors, those of them whose ids it loads
// get the dot product with the loaded vectors instead (errors of either call
// leave the scores). Then the whole list is sorted (re-scored or not) and cut
// to budget.tier3 rows. Otherwise nothing happens.
// `scores_current` tells that every row's score already is dot_f32(query
// vector, embedding) of its document in `corpus`, an embedding exactly as
// long as the query (the partition stage's rows while
// runtime::corpus_partition_rows_current holds): the scores are then kept as
// they are, with the same outcome.
void dense_rescore(core::SearchRequest& request, const runtime::TierBudget& budget, const runtime::TableCorpus* corpus,
                   const SegmentVectorSource& segments, bool scores_current = false);

}  // namespace quivra::search
