/*
 * Implements DeletedRowCounts, a small cache of how many deleted, embedded rows fall in each
 * partition. An entry is keyed by the deleted set's pointer, the table's generation and size, the
 * dim and the partition count. Any change to the documents misses the old entries, which age out.
 * Copies and moves never carry counts into a fresh object, and a move empties its source.
 */
#include "runtime/deleted_rows.h"

#include <utility>

namespace quivra::runtime {
namespace {

// Counts kept at once: one search asks for the whole corpus and for its
// partitions, perhaps at two lengths.
constexpr size_t kKeptCounts = 4;

}  // namespace

DeletedRowCounts& DeletedRowCounts::operator=(const DeletedRowCounts& other) {
  // Copy assignment drops this object's own counts instead of taking the other's, as the copy
  // constructor does.
  if (this != &other) {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  return *this;
}

DeletedRowCounts::DeletedRowCounts(DeletedRowCounts&& other) noexcept {
  std::lock_guard lock(other.mu_);
  entries_ = std::move(other.entries_);
  other.entries_.clear();
}

DeletedRowCounts& DeletedRowCounts::operator=(DeletedRowCounts&& other) noexcept {
  if (this != &other) {
    // scoped_lock takes both mutexes without risking deadlock against a move the other way.
    std::scoped_lock lock(mu_, other.mu_);
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

std::vector<uint64_t> DeletedRowCounts::count(const DocumentTable& docs, const DeletedIds& deleted, size_t dim,
                                              uint32_t partitions) const {
  // Partition 0 is taken as 1, so id % partitions never divides by zero.
  if (partitions == 0) partitions = 1;
  std::vector<uint64_t> counts(partitions, 0);
  const core::IdSet* ids = deleted_or_null(deleted);
  // With nothing deleted, the all-zero answer is neither cached nor locked for.
  if (ids == nullptr) return counts;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.deleted == deleted && e.generation == docs.generation() && e.docs == docs.size() && e.dim == dim &&
        e.partitions == partitions) {
      return e.counts;
    }
  }
  // Example with 3 partitions and deleted ids {4, 7, 9}, all embedded at dim: 4 and 7 go to
  // partition 1 and 9 to partition 0, giving {1, 2, 0}. Ids without a document or of another
  // length count nowhere.
  for (const uint64_t id : *ids) {
    const CorpusDocument* doc = docs.find(id);
    if (doc != nullptr && doc->embedding.has_value() && doc->embedding->size() == dim) ++counts[id % partitions];
  }
  // Keeps at most kKeptCounts entries, evicting the oldest first.
  if (entries_.size() == kKeptCounts) entries_.erase(entries_.begin());
  entries_.push_back(Entry{deleted, docs.generation(), docs.size(), dim, partitions, counts});
  return counts;
}

}  // namespace quivra::runtime
