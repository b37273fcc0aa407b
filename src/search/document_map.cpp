/*
 * Moves each record into an id-keyed map; try_emplace ignores later repeats of an id, so the first
 * record stays.
 */
#include "search/document_map.h"

namespace quivra::search {

DocumentMap documents_by_id(std::vector<runtime::CorpusDocumentRecord> records) {
  DocumentMap map;
  map.reserve(records.size());
  for (runtime::CorpusDocumentRecord& r : records) {
    const uint64_t id = r.id;
    map.try_emplace(id, std::move(r));
  }
  return map;
}

}  // namespace quivra::search
