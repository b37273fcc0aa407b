// Exact dense scans of a table corpus: the best k of its documents (or of
// one partition's) by dot_f32 against a query, where no graph answers.
//
// Only documents whose embedding has exactly the query's length take part.
// Results are in the dense score order with equal scores by ascending id:
// the order a stable sort by score gives to rows collected in ascending id
// order; NaN scores come after every number. The scores are dot_f32's bits.
//
// Every scan may be limited to the documents from `first_id` on (0: all),
// and leaves out the documents whose ids `deleted` holds.
//
// The rows are read from the corpus's scan rows (scan_rows.h), which the
// first scan copies from the documents and later scans bring up to date: a
// copy of every live row (what a scan of the corpus or of every partition
// reads, whatever the partition count) or of one partition's live rows (what
// a scan of some partitions reads). A scan lets go of the copies no scan
// reads any more: of other lengths, partition counts or sets of deleted ids,
// of partitions that the partition searches walk (dense_route.h), of every
// row once a scan of some partitions (not one alone) finds the others
// walked, and all of them when a scan of no partition (every one is walked)
// is asked for.
//
// Thread-safety: read-only over the corpus apart from its scan rows, which
// are safe to share; any number of scans may run at once while nothing
// changes the corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "runtime/deleted_rows.h"
#include "runtime/table_corpus.h"

namespace quivra::runtime {

// The best k of all of the corpus's documents.
core::CandidateSet exact_scan_corpus(const TableCorpus& corpus, std::span<const float> query, size_t k,
                                     uint64_t first_id = 0, const DeletedIds& deleted = nullptr);

// The best k of the documents of each partition of `partitions`
// (corpus_graph_partition_of), result i for partitions[i] (empty for a partition
// past the count): one pass over every row when every partition is asked
// for, else one over each partition's rows.
std::vector<core::CandidateSet> exact_scan_partitions(const TableCorpus& corpus,
                                                      std::span<const uint32_t> partitions,
                                                      std::span<const float> query, size_t k,
                                                      uint64_t first_id = 0, const DeletedIds& deleted = nullptr);

// exact_scan_partitions for one partition, which keeps the copy of every
// row: the searches that ask for one partition at a time (deeper, or on
// threads of their own) follow a pass over all of them.
core::CandidateSet exact_scan_partition(const TableCorpus& corpus, uint32_t partition,
                                        std::span<const float> query, size_t k, uint64_t first_id = 0,
                                        const DeletedIds& deleted = nullptr);

// How many rows exact_scan_partitions(corpus, partitions, q, k, 0, deleted)
// scores for a query q of `dim` floats and any k of at least 1: the size of
// the copies it reads (made now when there are none), so O(1) once they
// are; documents with empty embeddings are counted one by one.
uint64_t exact_scan_row_count(const TableCorpus& corpus, std::span<const uint32_t> partitions, size_t dim,
                              const DeletedIds& deleted);
// The same for exact_scan_corpus(corpus, q, k, 0, deleted).
uint64_t exact_scan_corpus_row_count(const TableCorpus& corpus, size_t dim, const DeletedIds& deleted);

}  // namespace quivra::runtime
