// The fan-out scheduler: runs one query's per-partition (or per-segment)
// searches on a thread pool made for that query, merges their results in
// partition order, and orders and cuts the merged list by rank. The merged
// list does not depend on the thread count or on the order in which jobs
// finish.
//
// Thread-safety: search_partitions may be called from any thread; concurrent
// calls never share a pool. Its jobs run concurrently, so a job must only
// read shared data and return its own list. Each job runs isolated: while it
// waits (for its own nested parallel work) its thread never starts a sibling
// job. A job must still not hold a lock across such a wait that the nested
// work, or another query, needs: take a shared entry under the lock, release
// it, then search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/candidate.h"

namespace quivra::search {

struct FanOutPlan {
  uint32_t threads = 1;    // the table's segment workers
  uint32_t numa_node = 0;  // carried from the storage cache settings; changes nothing
  bool prefetch = false;   // carried from the storage cache settings; changes nothing
};

// One partition's search: partition number -> its candidates.
using PartitionJob = std::function<core::CandidateSet(uint32_t partition)>;

// Runs job(0) .. job(n - 1) with n = max(partitions, 1) and merges the results
// in partition order into a list created with room for 1024 rows. The jobs run
// in parallel on a worker pool (core/executor.h) of exactly `plan.threads`
// threads made for this call (dropped before it returns; the current pool,
// outside any the process-wide one, when it cannot be made) when
// plan.threads > 1, `parallel` is set and partitions > 1; otherwise one after
// the other on the calling thread, in partition order.
core::CandidateSet search_partitions(const FanOutPlan& plan, uint32_t partitions, bool parallel,
                                     const PartitionJob& job);

// Whether search_partitions with these arguments runs its jobs on a pool:
// plan.threads > 1, `parallel` set and partitions > 1.
bool runs_in_parallel(const FanOutPlan& plan, uint32_t partitions, bool parallel);

// Appends every row of `part`, in order, to `merged` (no de-duplication).
void merge_partition_candidates(core::CandidateSet& merged, core::CandidateSet&& part);

// Orders the list by rank (core::candidate_ranks_before: higher score first,
// NaN after every number, equal scores by smaller id; rows equal in both keep
// their order) and keeps its first k rows. A list of k rows or fewer is
// ordered too: a merged list holds the partitions' answers one after the
// other, and a later cut of it must find the best rows first.
void truncate_ranked(core::CandidateSet& set, size_t k);

}  // namespace quivra::search
