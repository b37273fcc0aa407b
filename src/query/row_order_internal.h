// Helpers of the row steps that the projection shares: the row a candidate's
// expressions see, and lookups that tolerate missing documents and scores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/candidate.h"
#include "query/scalar_value.h"
#include "search/document_map.h"

namespace quivra::query::detail {

// An empty metadata map with static lifetime.
const MetadataMap& empty_metadata();

// The document of `id`, or null.
const runtime::CorpusDocumentRecord* find_document(const search::DocumentMap& documents, uint64_t id);

// The row a candidate's expressions see: its id and score, the document's
// text (absent without a document) and metadata (empty without one).
// REQUIRES: `doc` outlives the row.
ScalarRow candidate_row(uint64_t id, float score, const runtime::CorpusDocumentRecord* doc);

// The candidate's score; 0 when the score list is shorter than the id list.
float score_at(const core::CandidateSet& candidates, size_t position);

}  // namespace quivra::query::detail
