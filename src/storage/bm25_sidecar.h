// Bm25Sidecar: a parsed segment BM25 side file (a QBM3 block-max postings
// file) together with the read-only mapping of the file that its view
// describes, so the two live exactly as long as each other. Searching reads
// the postings in place from the mapping; nothing is copied out.
//
// Thread-safety: immutable once opened; any number of threads may search one
// sidecar at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/candidate.h"
#include "core/mapped_file.h"
#include "core/status.h"
#include "sparse/qbm3.h"

namespace quivra::storage {

struct Bm25Sidecar {
  std::shared_ptr<const core::MappedFile> mapping;  // the bytes `view` refers to
  sparse::Qbm3View view;
};

// Parses the header and dictionary of the mapped bytes. Errors: "invalid
// BM25 sidecar (expected QBM3)" for fewer than four bytes or another magic,
// and the block-max reader's texts for a damaged header or dictionary.
core::Result<Bm25Sidecar> open_bm25_sidecar(std::shared_ptr<const core::MappedFile> mapping);

// The block-max search of `query` over the sidecar: at most k rows, score
// descending, ties by ascending id. Never fails; damage matches nothing.
core::CandidateSet search_segment_bm25(const Bm25Sidecar& sidecar, std::string_view query, uint64_t k);

}  // namespace quivra::storage
