#include "search/fan_out.h"

#include <algorithm>
#include <cstdint>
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
  const size_t keep = std::min(n, k);
  // The ranked order as one key per row, compared without a call: the
  // score's rank (core::score_rank: 0.0 and -0.0 one rank, NaN after every
  // number), then the id, then the input position, a strict total order, so
  // the partial sort gives exactly the first `keep` rows of a stable sort.
  struct Row {
    uint32_t rank;
    uint64_t id;
    size_t position;
  };
  std::vector<Row> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = Row{core::score_rank(set.scores[i]), set.ids[i], i};
  const auto before = [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.id != b.id) return a.id < b.id;
    return a.position < b.position;
  };
  if (keep == n) {
    std::sort(rows.begin(), rows.end(), before);
  } else {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
  }
  std::vector<size_t> positions(keep);
  for (size_t i = 0; i < keep; ++i) positions[i] = rows[i].position;
  core::candidate_set_keep_positions(set, positions);
}

}  // namespace quivra::search
