/*
 * Opens and searches BM25 sidecars, which start with the QBM3 magic. A sidecar is opened either by
 * parsing its header or with a prebuilt dictionary index. An unindexed view gets search aids built
 * lazily. Searches over several sidecars share one SidecarTopK, whose rising floor lets later
 * files be skipped or pruned.
 */
#include "storage/bm25_sidecar.h"

#include <algorithm>

#include "sparse/qbm3_search.h"

namespace quivra::storage {

namespace {

// The first check of every sidecar read: the QBM3 magic.
core::Status check_sidecar_magic(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "QBM3") {
    return core::Status::corruption("invalid BM25 sidecar (expected QBM3)");
  }
  return core::OkStatus();
}

}  // namespace

core::Result<Bm25Sidecar> open_bm25_sidecar(std::shared_ptr<const core::MappedFile> mapping) {
  const std::string_view bytes = mapping->view();
  RETURN_IF_ERROR(check_sidecar_magic(bytes));
  ASSIGN_OR_RETURN(sparse::Qbm3View view, sparse::parse_qbm3_header(bytes, sparse::Qbm3ListChecks::AsWritten));
  return Bm25Sidecar{std::move(mapping), std::move(view)};
}

core::Result<std::shared_ptr<const sparse::Qbm3DictIndex>> index_bm25_sidecar(std::string_view bytes) {
  RETURN_IF_ERROR(check_sidecar_magic(bytes));
  return sparse::Qbm3DictIndex::build(bytes, sparse::Qbm3ListChecks::AsWritten);
}

Bm25Sidecar open_bm25_sidecar_indexed(std::shared_ptr<const core::MappedFile> mapping,
                                      std::shared_ptr<const sparse::Qbm3DictIndex> index) {
  sparse::Qbm3View view = sparse::qbm3_view_with_index(mapping->view(), std::move(index));
  return Bm25Sidecar{std::move(mapping), std::move(view)};
}

const sparse::Qbm3SearchAids* LazySearchAids::get(const sparse::Qbm3View& view) {
  if (view.index != nullptr) return nullptr;
  // The first call only counts a use, so a sidecar searched once never pays for the build; racing
  // first calls may each see zero and each skip.
  if (uses_.load(std::memory_order_relaxed) < 1) {
    uses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // Built once even under concurrent calls; every later call returns the same aids.
  std::call_once(once_, [&] { aids_ = sparse::Qbm3SearchAids::build(view); });
  return aids_.get();
}

core::CandidateSet search_segment_bm25(const Bm25Sidecar& sidecar, std::string_view query, uint64_t k,
                                       const core::IdSet* excluded) {
  if (k == 0) return core::CandidateSet();
  if (excluded != nullptr && excluded->empty()) excluded = nullptr;
  const sparse::Qbm3PreparedQuery prepared =
      sparse::prepare_qbm3_query(sidecar.view, sparse::qbm3_query_terms(query), sidecar.aids->get(sidecar.view));
  // A query whose preparation found damage yields no hits rather than an error.
  if (!prepared.damage().empty()) return core::CandidateSet();
  return sparse::search_qbm3_prepared(sidecar.view, prepared, k, -std::numeric_limits<float>::infinity(), excluded);
}

core::CandidateSet SidecarTopK::search(const Bm25Sidecar& sidecar, const sparse::Qbm3PreparedQuery& query,
                                       uint64_t file_k, const core::IdSet* excluded) {
  const float floor = this->floor();
  // Records that this search ran with a finite floor taken from earlier results.
  if (floor > -std::numeric_limits<float>::infinity()) floor_used_.store(true, std::memory_order_release);
  // A file whose score bound is below the floor cannot put any hit into the shared top k, so it is
  // skipped.
  if (k_ == 0 || file_k == 0 || query.empty() || !query.damage().empty() || query.score_bound() < floor) {
    return core::CandidateSet();
  }
  if (excluded != nullptr && excluded->empty()) excluded = nullptr;
  core::CandidateSet hits = sparse::search_qbm3_prepared(sidecar.view, query, file_k, floor, excluded);
  std::lock_guard lock(mu_);
  // The heap keeps the best k across every file searched so far; the returned hits are this file's
  // alone.
  for (size_t i = 0; i < hits.size(); ++i) offer_top_k(heap_, hits.ids[i], hits.scores[i]);
  // Publishing the new threshold lets other searches, possibly on other threads, prune with it.
  floor_.store(heap_.threshold(), std::memory_order_release);
  return hits;
}

core::CandidateSet SidecarTopK::take() {
  std::lock_guard lock(mu_);
  return sparse::top_k_into_candidates(std::move(heap_));
}

core::CandidateSet search_segment_bm25_many(std::span<const Bm25Sidecar* const> sidecars, std::string_view query,
                                            uint64_t k, const core::IdSet* excluded) {
  if (k == 0 || sidecars.empty()) return core::CandidateSet();
  const std::vector<std::string> terms = sparse::qbm3_query_terms(query);
  if (terms.empty()) return core::CandidateSet();
  struct Prepared {
    const Bm25Sidecar* sidecar;
    sparse::Qbm3PreparedQuery query;
  };
  // All aids are fetched and all terms prefetched before any query is prepared; a sidecar without
  // aids is prepared without them.
  std::vector<const sparse::Qbm3SearchAids*> aids(sidecars.size());
  for (size_t i = 0; i < sidecars.size(); ++i) {
    aids[i] = sidecars[i]->aids->get(sidecars[i]->view);
    if (aids[i] == nullptr) continue;
    for (const std::string& term : terms) aids[i]->prefetch(term);
  }
  std::vector<Prepared> prepared;
  prepared.reserve(sidecars.size());
  for (size_t i = 0; i < sidecars.size(); ++i) {
    const Bm25Sidecar* sidecar = sidecars[i];
    sparse::Qbm3PreparedQuery query = sparse::prepare_qbm3_query(sidecar->view, terms, aids[i]);
    // Empty or damaged queries are dropped, so such a sidecar contributes nothing.
    if (!query.empty() && query.damage().empty()) prepared.push_back(Prepared{sidecar, std::move(query)});
  }
  // Highest bound first, so the floor rises as early as possible; the sort is stable, so ties keep
  // the input order.
  std::stable_sort(prepared.begin(), prepared.end(), [](const Prepared& a, const Prepared& b) {
    return a.query.score_bound() > b.query.score_bound();
  });
  SidecarTopK top(k);
  for (const Prepared& p : prepared) {
    // Every later bound is no higher.
    if (p.query.score_bound() < top.floor()) break;
    // Each file gives at most k hits; its own list is discarded because only the shared heap
    // matters.
    static_cast<void>(top.search(*p.sidecar, p.query, k, excluded));
  }
  return top.take();
}

}  // namespace quivra::storage
