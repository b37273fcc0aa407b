// Deleted documents as the dense searches of a table corpus see them. A
// delete leaves a document in the corpus and in its graphs until a
// compaction purges it; every dense search leaves the deleted ones out: the
// graph walks pass through their nodes without listing them, and the exact
// scans never score them. Once deletes leave a graph few live nodes, a walk
// through the deleted ones costs more than an exact scan of the live rows,
// which then answers instead (dense_route.h says which does).
//
// DeletedRowCounts keeps, for one set of deleted ids and one state of the
// documents, how many embedded rows the set takes from each partition, so
// that a search weighs a walk against a scan without a pass over the set.
//
// Thread-safety: DeletedRowCounts is safe from any number of threads at
// once while nothing changes the DocumentTable it is asked about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/candidate.h"
#include "runtime/document_table.h"

namespace quivra::runtime {

// The ids of a table's deleted documents, shared with whoever read them;
// null or empty when nothing is deleted. What a corpus keeps for a set (scan
// rows, counts) holds it, so its address names that set while they live.
using DeletedIds = std::shared_ptr<const core::IdSet>;

// The set when it holds an id, else null.
inline const core::IdSet* deleted_or_null(const DeletedIds& deleted) {
  return deleted != nullptr && !deleted->empty() ? deleted.get() : nullptr;
}

class DeletedRowCounts {
 public:
  DeletedRowCounts() = default;
  // The counts are derived: a copy starts empty.
  DeletedRowCounts(const DeletedRowCounts&) {}
  DeletedRowCounts& operator=(const DeletedRowCounts&);
  DeletedRowCounts(DeletedRowCounts&& other) noexcept;
  DeletedRowCounts& operator=(DeletedRowCounts&& other) noexcept;
  ~DeletedRowCounts() = default;

  // For each partition p below `partitions` (at least 1), how many documents
  // of `docs` whose id modulo `partitions` is p have an embedding of `dim`
  // values and an id that `deleted` holds; all zeros when nothing is
  // deleted. The first ask for a set, a dim and a partition count counts by
  // one lookup per deleted id; later asks answer the kept counts until the
  // documents change (another generation or count).
  std::vector<uint64_t> count(const DocumentTable& docs, const DeletedIds& deleted, size_t dim,
                              uint32_t partitions) const;

 private:
  struct Entry {
    DeletedIds deleted;
    uint64_t generation = 0;
    size_t docs = 0;
    size_t dim = 0;
    uint32_t partitions = 0;
    std::vector<uint64_t> counts;
  };

  mutable std::mutex mu_;              // guards entries_
  mutable std::vector<Entry> entries_;  // the last few asked for, oldest first
};

}  // namespace quivra::runtime
