// Bm25Sidecar: a parsed segment BM25 side file (a QBM3 block-max postings
// file) together with the read-only mapping of the file that its view
// describes, so the two live exactly as long as each other. Searching reads
// the postings in place from the mapping; nothing is copied out.
//
// Thread-safety: immutable once opened; any number of threads may search one
// sidecar at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate.h"
#include "core/mapped_file.h"
#include "core/status.h"
#include "sparse/qbm3.h"
#include "sparse/qbm3_search.h"
#include "sparse/top_k.h"

namespace quivra::storage {

// The search aids of a sidecar, built when it is searched a second time (a
// sidecar searched once, as by a query on an empty cache, never pays for
// them); never for a view that finds its terms through a dictionary index.
// Thread-safe.
class LazySearchAids {
 public:
  // The aids of `view`, or null while they are not worth building yet.
  const sparse::Qbm3SearchAids* get(const sparse::Qbm3View& view);

 private:
  std::atomic<uint32_t> uses_{0};
  std::once_flag once_;
  std::shared_ptr<const sparse::Qbm3SearchAids> aids_;  // set once under once_
};

struct Bm25Sidecar {
  std::shared_ptr<const core::MappedFile> mapping;  // the bytes `view` refers to
  sparse::Qbm3View view;
  std::shared_ptr<LazySearchAids> aids = std::make_shared<LazySearchAids>();  // for `view`
};

// Parses the header and dictionary of the mapped bytes, checking in the same
// walk that they are laid out as the writer lays them out (what
// sparse::check_qbm3_dictionary checks: the terms in order, the lists placed
// back to back up to the end of the file, so a cut file is refused here). The list of each term a query reads is checked whole when
// the query is prepared (Qbm3PreparedQuery::damage). Errors: "invalid BM25
// sidecar (expected QBM3)" for fewer than four bytes or another magic, and
// the block-max reader's texts for a damaged or cut file.
core::Result<Bm25Sidecar> open_bm25_sidecar(std::shared_ptr<const core::MappedFile> mapping);

// The dictionary index of the mapped bytes (sparse::Qbm3DictIndex), which
// outlives the mapping and serves any later one of the same file version.
// Made once per file version, with the same check of the dictionary in the
// walk that builds it.
// Errors: those of open_bm25_sidecar, with the same texts.
core::Result<std::shared_ptr<const sparse::Qbm3DictIndex>> index_bm25_sidecar(std::string_view bytes);

// The sidecar of the mapped bytes with terms found through `index` (nothing
// is parsed: opening costs the same whatever the file's size). REQUIRES:
// `index` was made from the same file version as `mapping`
// (index_bm25_sidecar), and its file size is the mapping's.
Bm25Sidecar open_bm25_sidecar_indexed(std::shared_ptr<const core::MappedFile> mapping,
                                      std::shared_ptr<const sparse::Qbm3DictIndex> index);

// The block-max search of `query` over the sidecar: at most k rows outside
// `excluded`, score descending, ties by ascending id. Never fails; damage
// matches nothing (a file whose list of a query term is damaged answers no
// row: never a part of its answer).
core::CandidateSet search_segment_bm25(const Bm25Sidecar& sidecar, std::string_view query, uint64_t k,
                                       const core::IdSet* excluded = nullptr);

// The k best rows of one query over several sidecars, merged as they are
// searched; its k-th score so far is the floor of the next search. Only a
// sidecar's whole answer is added, so the floor never rises above the final
// k-th score. Thread-safe: searches on several threads may share one.
class SidecarTopK {
 public:
  explicit SidecarTopK(uint64_t k) : k_(k), heap_(k) {}

  uint64_t k() const { return k_; }
  float floor() const { return floor_.load(std::memory_order_acquire); }
  // Some search ran with a floor above minus infinity (and so may have left
  // out rows below it).
  bool floor_used() const { return floor_used_.load(std::memory_order_acquire); }

  // Searches the sidecar for the prepared query with `file_k` rows (nothing
  // when its score bound lies below the floor, or when one of its terms'
  // lists is damaged: Qbm3PreparedQuery::damage), leaving out the ids in
  // `excluded`, merges the answer and returns it: the sidecar's best file_k
  // rows that score at or above the floor, in ranking order, perhaps with
  // rows below it. With file_k below k() the merged rows are the best k() of
  // every searched sidecar's own best file_k. REQUIRES: `query` was prepared
  // against `sidecar.view`.
  core::CandidateSet search(const Bm25Sidecar& sidecar, const sparse::Qbm3PreparedQuery& query, uint64_t file_k,
                            const core::IdSet* excluded);

  // The rows, best first (score descending, ties by smaller id, NaN last):
  // those of merging every searched sidecar's own k best and keeping the k
  // best. Leaves this empty.
  core::CandidateSet take();

 private:
  uint64_t k_;
  std::mutex mu_;
  sparse::TopKHeap heap_;  // guarded by mu_
  std::atomic<float> floor_{-std::numeric_limits<float>::infinity()};
  std::atomic<bool> floor_used_{false};
};

// The k best rows of `query` over the sidecars outside `excluded` (see
// SidecarTopK::take), searched on this thread in descending order of their
// score bounds, so that the floor rises early and sidecars whose bound lies
// below it are never searched. A sidecar whose list of a query term is
// damaged adds nothing.
core::CandidateSet search_segment_bm25_many(std::span<const Bm25Sidecar* const> sidecars, std::string_view query,
                                            uint64_t k, const core::IdSet* excluded = nullptr);

}  // namespace quivra::storage
