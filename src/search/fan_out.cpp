#include "search/fan_out.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/executor.h"

namespace quivra::search {

namespace {

constexpr size_t kMergedRoom = 1024;

// Runs every job once on the current pool, each result in its own slot. Each
// job runs isolated: while it waits on nested parallel work its thread never
// starts a sibling job.
void run_jobs_in_parallel(const PartitionJob& job, std::vector<core::CandidateSet>& results) {
  core::parallel_for_each_index(results.size(), core::TaskIsolation::Isolated,
                                [&](size_t i) { results[i] = job(static_cast<uint32_t>(i)); });
}

}  // namespace

bool runs_in_parallel(const FanOutPlan& plan, uint32_t partitions, bool parallel) {
  return plan.threads > 1 && parallel && partitions > 1;
}

core::CandidateSet search_partitions(const FanOutPlan& plan, uint32_t partitions, bool parallel,
                                     const PartitionJob& job) {
  const size_t n = std::max<uint32_t>(partitions, 1);
  std::vector<core::CandidateSet> results(n);
  if (runs_in_parallel(plan, partitions, parallel)) {
    core::Result<core::WorkerPool> pool = core::WorkerPool::make(plan.threads);
    if (pool.is_ok()) {
      pool->run([&] { run_jobs_in_parallel(job, results); });
    } else {
      run_jobs_in_parallel(job, results);  // on the current pool: the process-wide one outside any
    }
  } else {
    for (size_t i = 0; i < n; ++i) results[i] = job(static_cast<uint32_t>(i));
  }

  core::CandidateSet merged = core::candidate_set_with_capacity(kMergedRoom);
  for (core::CandidateSet& part : results) merge_partition_candidates(merged, std::move(part));
  return merged;
}

void merge_partition_candidates(core::CandidateSet& merged, core::CandidateSet&& part) {
  const size_t n = std::min(part.ids.size(), part.scores.size());
  merged.ids.insert(merged.ids.end(), part.ids.begin(), part.ids.begin() + n);
  merged.scores.insert(merged.scores.end(), part.scores.begin(), part.scores.begin() + n);
  part = core::CandidateSet();
}

void truncate_ranked(core::CandidateSet& set, size_t k) {
  const size_t n = set.size();
  if (n <= k) return;
  std::vector<size_t> positions(n);
  std::iota(positions.begin(), positions.end(), size_t{0});
  // The ranked order, then the input position: a strict total order, so the
  // partial sort gives exactly the first k rows of a stable sort.
  auto before = [&set](size_t a, size_t b) {
    if (core::candidate_ranks_before(set.ids[a], set.scores[a], set.ids[b], set.scores[b])) return true;
    if (core::candidate_ranks_before(set.ids[b], set.scores[b], set.ids[a], set.scores[a])) return false;
    return a < b;
  };
  std::partial_sort(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(k), positions.end(),
                    before);
  positions.resize(k);
  core::candidate_set_keep_positions(set, positions);
}

}  // namespace quivra::search
