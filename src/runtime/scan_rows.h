// Copies of a table's embeddings laid out for exact scans, kept beside its
// documents (TableCorpus::scan_rows) while the searches scan them.
//
// The documents keep each embedding in an allocation of its own, among their
// texts and everything else the process allocates, on small pages: a scan of
// them pays a page walk every few rows and reads a pointer per row. A
// ScanRows holds the embeddings of one selection of the documents (those
// whose embedding has `dim` values and whose id modulo `modulus` is
// `residue`: modulus 1 selects them all, whatever the partition count; less
// any whose id the selection's excluded set holds), from
// some id on, in ascending id order, in the interleaved groups of
// simd/dot_interleaved.h, in chunks of a few MiB on huge pages where the
// system grants them: a scan reads them as one sequential stream.
//
// ScanRowCache keeps one ScanRows per selection asked for and brings it up
// to date with the documents when it is asked again: documents stored past
// the largest id it saw are appended; any other change of the documents (a
// replaced or removed document, an id stored below the largest) rebuilds
// it. A request from an id below the copy's first rebuilds it from there;
// one far past it (more rows before than after) rebuilds it from there too,
// so a copy holds little more than what the scans read. It holds memory
// (the rows once more) until retain() lets it go. Its value is derived, so
// copying a cache gives an empty one.
//
// Thread-safety: every member of ScanRowCache is safe from any number of
// threads at once, while nothing changes the DocumentTable it is asked
// about (the corpus's own rule). A ScanRowLease keeps its rows readable and
// unchanged while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "runtime/document_table.h"

namespace quivra::runtime {

// Which documents a ScanRows holds.
struct ScanSelection {
  size_t dim = 0;        // embedding length, at least 1
  uint32_t modulus = 1;  // at least 1
  uint32_t residue = 0;  // below modulus
  // Documents whose ids this set holds are left out (the deleted ones);
  // null: none. Selections name a set by its address, and the cache holds
  // the set while it keeps its rows. REQUIRES: not empty when set.
  std::shared_ptr<const core::IdSet> excluded = nullptr;

  friend auto operator<=>(const ScanSelection&, const ScanSelection&) = default;
};

// The rows of one selection from some id on: ids ascending, values
// interleaved by 16 rows.
class ScanRows {
 public:
  ScanRows() = default;
  ScanRows(const ScanRows&) = delete;
  ScanRows& operator=(const ScanRows&) = delete;
  ~ScanRows();

  size_t dim() const { return dim_; }
  size_t size() const { return ids_.size(); }
  std::span<const uint64_t> ids() const { return ids_; }
  // Bytes held for the rows and their ids.
  size_t bytes() const;

  // Scores rows first_row .. size() - 1 by dot_f32(query, row)
  // (simd::dot_f32_interleaved) and calls visit(ids, scores) once per run of
  // them, in ascending id order; both spans have the same length and are
  // valid during the call only. REQUIRES: query.size() == dim() > 0.
  void score(std::span<const float> query, size_t first_row,
             const std::function<void(std::span<const uint64_t>, std::span<const float>)>& visit) const;

  // Building (the cache's side; leases hand rows out read-only):
  // Empties the rows and makes `dim` their length.
  void reset(size_t dim);
  // Appends rows[i] (dim() floats) under ids[i]; ids ascend past those
  // held. REQUIRES: ids.size() == rows.size().
  void append(std::span<const uint64_t> ids, std::span<const float* const> rows);
  // Zeroes the unused rows of the last group, so a scan reads no garbage.
  // Call after the appends, before the rows are scored.
  void seal();

 private:
  // Rows of `dim` floats in whole groups of simd::kInterleavedRows.
  struct Chunk {
    float* values = nullptr;
    size_t groups = 0;  // capacity
    size_t rows = 0;    // rows stored
  };

  // Room for `more` rows beyond those stored, without moving them.
  void reserve_rows(size_t more);
  void release();

  size_t dim_ = 0;
  std::vector<uint64_t> ids_;
  std::vector<Chunk> chunks_;
  size_t fill_ = 0;  // the first chunk with room (chunks_.size() when none)
};

namespace detail {
struct ScanRowSlot;  // one selection's rows and what they were brought up to
}  // namespace detail

// One selection's rows, readable while the lease is held.
class ScanRowLease {
 public:
  const ScanRows& rows() const { return *rows_; }

 private:
  friend class ScanRowCache;
  using Slot = detail::ScanRowSlot;
  ScanRowLease(std::shared_ptr<Slot> slot, std::shared_lock<std::shared_mutex> lock);

  std::shared_ptr<Slot> slot_;
  std::shared_lock<std::shared_mutex> lock_;
  const ScanRows* rows_;
};

class ScanRowCache {
 public:
  ScanRowCache() = default;
  ScanRowCache(const ScanRowCache&) : ScanRowCache() {}
  ScanRowCache& operator=(const ScanRowCache& other);
  ScanRowCache(ScanRowCache&& other) noexcept;
  ScanRowCache& operator=(ScanRowCache&& other) noexcept;
  ~ScanRowCache() = default;

  // Rows holding, as of now, every document of `docs` that `selection`
  // names whose id is at least `first_id` (and perhaps some below it, which
  // the caller skips). REQUIRES: selection.dim >= 1, selection.modulus >= 1,
  // selection.residue < selection.modulus.
  ScanRowLease rows(const DocumentTable& docs, const ScanSelection& selection, uint64_t first_id) const;

  // Lets go of the rows of every selection `keep` refuses (a lease still
  // held keeps its rows until it is dropped).
  void retain(const std::function<bool(const ScanSelection&)>& keep) const;

  // The selections held, and the bytes they hold.
  std::vector<ScanSelection> selections() const;
  size_t bytes() const;

 private:
  using Slot = detail::ScanRowSlot;

  mutable std::mutex mu_;  // guards slots_ (not the slots' rows)
  mutable std::map<ScanSelection, std::shared_ptr<Slot>> slots_;
};

}  // namespace quivra::runtime
