// DocumentMap: the documents of a page or of a candidate list, keyed by id,
// as the search entry fetched them (from the in-memory corpus or from segment
// files). BOOST/DECAY reads their metadata, snippets their text.
//
// Thread-safety: plain value.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/document_table.h"

namespace quivra::search {

// Looked up by id only, never iterated.
using DocumentMap = std::unordered_map<uint64_t, runtime::CorpusDocumentRecord>;

// The records keyed by their ids; of repeated ids the first record is kept.
DocumentMap documents_by_id(std::vector<runtime::CorpusDocumentRecord> records);

}  // namespace quivra::search
