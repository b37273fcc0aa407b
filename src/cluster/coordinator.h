// Coordinator: the scatter-gather of a distributed segment BM25 search. Each
// segment is asked of the worker its number selects (segment mod worker
// count) with one "segment_search" request; the answers are merged into the
// best rows, sorted by score descending (equal scores by smaller id) and cut
// to the number of hits wanted.
//
// Requests to different workers run at once, one thread per worker; each
// worker's requests go out one after another in list order and stop at that
// worker's first failure. The outcome does not depend on timing: when
// requests fail, the search fails with the failure of the smallest list
// position; otherwise the result is the best rows of all answers.
//
// Thread-safety: the coordinator only reads its configuration, which must
// outlive it and stay unchanged; searches may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cluster/cluster_config.h"
#include "core/candidate.h"
#include "core/status.h"

namespace quivra::cluster {

// The position in the worker list of the worker that serves `segment`.
// REQUIRES: worker_count > 0.
inline size_t worker_for_segment(uint32_t segment, size_t worker_count) { return segment % worker_count; }

class Coordinator {
 public:
  explicit Coordinator(const ClusterConfig& config) : config_(config) {}

  // The best min(k, rows) hits of `segments` of `table` for `query`, best
  // first. `segment_count` is the number of segments in the table manifest:
  // positions at or beyond it hold nothing and are not asked. Every answer
  // contributes: the merge keeps the best 4 x k rows across all answers (no
  // bound when 4 x k overflows) before the final cut, and ids are not
  // de-duplicated. Each request asks for the low 32 bits of k.
  //
  // No request is made, and the result is empty without an error, when the
  // worker list is empty or no segment is left to ask. Otherwise errors: the
  // time limit setting's text (rpc_client.h), the text of a failed rpc_call,
  // or a worker's error answer's message unchanged.
  core::Result<core::CandidateSet> distributed_segment_search(std::string_view table, std::string_view query,
                                                              size_t k, std::span<const uint32_t> segments,
                                                              uint64_t segment_count) const;

 private:
  const ClusterConfig& config_;
};

// The retrieval executor's entry: distributed_segment_search over `config`.
core::Result<core::CandidateSet> cluster_segment_bm25_search(const ClusterConfig& config, std::string_view table,
                                                             std::string_view query, size_t k,
                                                             std::span<const uint32_t> segments,
                                                             uint64_t segment_count);

}  // namespace quivra::cluster
