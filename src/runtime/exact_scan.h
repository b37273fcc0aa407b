// Exact dense scans of a table corpus: the best k of its documents (or of
// one partition's) by dot_f32 against a query, where no graph answers.
//
// Only documents whose embedding has exactly the query's length take part.
// Results are in the dense score order with equal scores by ascending id:
// the order a stable sort by score gives to rows collected in ascending id
// order; NaN scores come after every number. The scores are dot_f32's bits.
//
// The rows are read from the corpus's scan rows (scan_rows.h), which the
// first scan of a selection copies from the documents and later scans bring
// up to date; a scan lets go of the copies the corpus's searches no longer
// scan (a partition that has a graph now, another partition count or query
// length).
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
#include "runtime/table_corpus.h"

namespace quivra::runtime {

// The best k of all of the corpus's documents.
core::CandidateSet exact_scan_corpus(const TableCorpus& corpus, std::span<const float> query, size_t k);

// The best k of the documents of each partition of `partitions`
// (corpus_partition_of), result i for partitions[i].
std::vector<core::CandidateSet> exact_scan_partitions(const TableCorpus& corpus,
                                                      std::span<const uint32_t> partitions,
                                                      std::span<const float> query, size_t k);

// exact_scan_partitions for one partition.
core::CandidateSet exact_scan_partition(const TableCorpus& corpus, uint32_t partition,
                                        std::span<const float> query, size_t k);

}  // namespace quivra::runtime
