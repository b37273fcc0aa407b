/*
 * Checks the partition fan-out helpers: search_partitions runs one job per partition and merges
 * the results, merge_partition_candidates appends one partition's rows, and truncate_ranked orders
 * a list and cuts it. Parallel runs are compared with a sequential baseline and with a merge done
 * by hand, while atomic counters record how many jobs run at once and which pool each one sees.
 * Sequential runs must stay on the calling thread and go in partition order. truncate_ranked is
 * checked against a stable sort followed by a slice, over random lists that hold NaN, signed zeros
 * and infinities.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/candidate.h"
#include "core/executor.h"
#include "search/fan_out.h"

namespace quivra::search {
namespace {

// A partition's deterministic result: a size and scores that depend on the
// partition only (some partitions are empty, some share ids and scores).
core::CandidateSet partition_result(uint32_t p) {
  core::CandidateSet out;
  // (p * 7) % 5 gives row counts from 0 to 4: partitions 0 and 5 get no rows, partition 1 gets 2
  // and partition 2 gets 4.
  const uint32_t rows = (p * 7) % 5;
  for (uint32_t r = 0; r < rows; ++r) {
    // Ids wrap at 17 and scores are 0, 0.5, 1.0 or 1.5, so different partitions repeat both ids
    // and scores.
    core::candidate_set_push(out, (p * 13 + r * 3) % 17, static_cast<float>((p + r) % 4) * 0.5f);
  }
  return out;
}

TEST(SearchPartitions, MergedListIsTheSameForEveryArenaSize) {
  for (uint32_t partitions : {0u, 1u, 2u, 7u, 32u}) {
    FanOutPlan sequential_plan;
    // A default plan run with parallel set to false is the reference that every threaded run must
    // match row for row.
    const core::CandidateSet expected = search_partitions(sequential_plan, partitions, false, partition_result);
    core::CandidateSet by_hand;
    // Even with zero partitions the loop visits partition 0 once, because a run with no partitions
    // still calls the job once.
    for (uint32_t p = 0; p < std::max(partitions, 1u); ++p) {
      merge_partition_candidates(by_hand, partition_result(p));
    }
    EXPECT_EQ(expected, by_hand) << partitions;

    for (uint32_t threads : {1u, 2u, 8u}) {
      FanOutPlan plan;
      plan.threads = threads;
      plan.numa_node = 1;
      plan.prefetch = true;
      // One counter per partition, sized to at least 1 for the same reason, so each partition can
      // be checked for exactly one run.
      std::vector<std::atomic<int>> runs(std::max(partitions, 1u));
      std::atomic<int> running{0};
      std::atomic<int> most_running{0};
      std::atomic<uint32_t> other_pool_sizes{0};
      auto job = [&](uint32_t p) {
        // A parallel run has a pool of exactly the plan's threads.
        if (threads > 1 && partitions > 1 && core::current_pool_threads() != threads) ++other_pool_sizes;
        const int now = ++running;
        int seen = most_running.load();
        // A compare-exchange loop raises most_running to the current count; when the exchange
        // fails it reloads seen, and the loop stops once another thread has stored a value at
        // least as high.
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        ++runs[p];
        // Nested parallel work inside a job shares the pool.
        std::vector<int> scratch(64);
        core::parallel_for(0, scratch.size(), 1, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) scratch[i] = static_cast<int>(i * p);
        });
        for (size_t i = 0; i < scratch.size(); ++i) EXPECT_EQ(scratch[i], static_cast<int>(i * p));
        core::CandidateSet out = partition_result(p);
        // The count drops before the return, so running only counts jobs that are still working.
        --running;
        return out;
      };
      const core::CandidateSet merged = search_partitions(plan, partitions, true, job);
      EXPECT_EQ(merged, expected) << partitions << " partitions, " << threads << " threads";
      for (size_t p = 0; p < runs.size(); ++p) EXPECT_EQ(runs[p].load(), 1) << p;
      // The peak number of jobs running at once must never exceed the plan's thread count.
      EXPECT_LE(most_running.load(), static_cast<int>(threads));
      EXPECT_EQ(other_pool_sizes.load(), 0u);
    }
  }
}

TEST(SearchPartitions, SequentialRunsStayOnTheCallingThreadInOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  struct Setup {
    uint32_t threads;
    uint32_t partitions;
    bool parallel;
  };
  // One thread, parallel set to false, one partition and zero partitions: each of these must run
  // on the caller, in order from 0.
  for (const Setup& s : std::vector<Setup>{{1, 6, true}, {8, 6, false}, {8, 1, true}, {8, 0, true}}) {
    std::vector<uint32_t> order;
    bool off_thread = false;
    FanOutPlan plan;
    plan.threads = s.threads;
    const core::CandidateSet merged = search_partitions(plan, s.partitions, s.parallel, [&](uint32_t p) {
      off_thread |= std::this_thread::get_id() != caller;
      order.push_back(p);
      return partition_result(p);
    });
    std::vector<uint32_t> expected_order(std::max(s.partitions, 1u));
    for (uint32_t p = 0; p < expected_order.size(); ++p) expected_order[p] = p;
    EXPECT_EQ(order, expected_order);
    EXPECT_FALSE(off_thread);
    // Even a sequential merge reserves room for at least 1024 ids.
    EXPECT_GE(merged.ids.capacity(), 1024u);
  }
}

TEST(MergePartitionCandidates, AppendsRowsAndConsumesThePart) {
  core::CandidateSet merged;
  core::candidate_set_push(merged, 1, 1.0f);
  core::CandidateSet part;
  core::candidate_set_push(part, 1, 2.0f);
  core::candidate_set_push(part, 4, 0.5f);
  merge_partition_candidates(merged, std::move(part));
  EXPECT_EQ(merged.ids, (std::vector<uint64_t>{1, 1, 4}));
  EXPECT_EQ(merged.scores, (std::vector<float>{1.0f, 2.0f, 0.5f}));
  EXPECT_TRUE(part.empty());
}

TEST(TruncateRanked, WorkedExample) {
  core::CandidateSet set;
  core::candidate_set_push(set, 5, 1.0f);
  core::candidate_set_push(set, 2, 1.0f);
  core::candidate_set_push(set, 9, 3.0f);
  // A list that fits is ordered all the same: a later cut of it must find
  // the best rows first.
  for (size_t k : {3, 4}) {
    core::CandidateSet uncut = set;
    truncate_ranked(uncut, k);
    EXPECT_EQ(uncut.ids, (std::vector<uint64_t>{9, 2, 5})) << k;
    EXPECT_EQ(uncut.scores, (std::vector<float>{3.0f, 1.0f, 1.0f})) << k;
  }
  truncate_ranked(set, 2);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{9, 2}));
  EXPECT_EQ(set.scores, (std::vector<float>{3.0f, 1.0f}));
}

TEST(TruncateRanked, MatchesAStableSortThenCut) {
  // A fixed seed makes a failing round repeat.
  std::mt19937_64 rng(42);
  const float nan = std::nanf("");
  for (int round = 0; round < 200; ++round) {
    core::CandidateSet set;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = rng() % 12;  // repeated ids
      const unsigned pick = rng() % 10;
      const float inf = std::numeric_limits<float>::infinity();
      const float score = pick == 0   ? nan
                          : pick == 1 ? -0.0f
                          : pick == 2 ? 0.0f
                          : pick == 3 ? (rng() % 2 == 0 ? inf : -inf)
                          : pick == 4 ? -static_cast<float>(rng() % 4) - 0.5f
                                      : static_cast<float>(rng() % 4);
      core::candidate_set_push(set, id, score);
    }
    // k ranges from 0 to n + 1, so cuts of nothing, of everything and past the end are all
    // covered.
    const size_t k = rng() % (n + 2);
    core::CandidateSet expected = set;
    // The reference ordering comes from candidate_set_sort_by_score with true, then a slice of the
    // first k rows.
    core::candidate_set_sort_by_score(expected, true);
    expected = core::candidate_set_slice(expected, 0, k);
    truncate_ranked(set, k);
    ASSERT_EQ(set.ids, expected.ids) << "round " << round;
    ASSERT_EQ(set.size(), expected.size());
    for (size_t i = 0; i < set.size(); ++i) {
      // Bitwise, so -0.0 and 0.0 rows must come out where the stable sort puts them.
      EXPECT_EQ(std::signbit(set.scores[i]), std::signbit(expected.scores[i])) << "round " << round;
      EXPECT_TRUE(set.scores[i] == expected.scores[i] ||
                  (std::isnan(set.scores[i]) && std::isnan(expected.scores[i])));
    }
    // NaN scores must sort after every number, infinities included.
    for (size_t i = 0; i + 1 < set.size(); ++i) {
      EXPECT_FALSE(std::isnan(set.scores[i]) && !std::isnan(set.scores[i + 1])) << "NaN before a number";
    }
  }
}

}  // namespace
}  // namespace quivra::search
