#include "storage/bm25_sidecar.h"

#include "sparse/qbm3_search.h"

namespace quivra::storage {

core::Result<Bm25Sidecar> open_bm25_sidecar(std::shared_ptr<const core::MappedFile> mapping) {
  const std::string_view bytes = mapping->view();
  if (bytes.size() < 4 || bytes.substr(0, 4) != "QBM3") {
    return core::Error("invalid BM25 sidecar (expected QBM3)");
  }
  ASSIGN_OR_RETURN(sparse::Qbm3View view, sparse::parse_qbm3_header(bytes));
  return Bm25Sidecar{std::move(mapping), std::move(view)};
}

core::CandidateSet search_segment_bm25(const Bm25Sidecar& sidecar, std::string_view query, uint64_t k) {
  return sparse::search_qbm3(sidecar.view, query, k);
}

}  // namespace quivra::storage
