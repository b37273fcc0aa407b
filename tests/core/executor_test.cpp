// The executor: pools of a given size, the process-wide pool outside any,
// loops that hand every index to exactly one call, pieces and blocking jobs
// on the threads the contracts name, and per-thread scratch.
#include "core/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "core/parallelism.h"

namespace quivra::core {
namespace {

TEST(WorkerPoolTest, WorkRunsOnAPoolOfTheGivenSize) {
  for (const uint32_t threads : {1u, 2u, 3u, 8u}) {
    ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(threads));
    EXPECT_EQ(pool.threads(), threads);
    uint32_t seen = 0;
    uint32_t slot = threads;
    pool.run([&] {
      seen = current_pool_threads();
      slot = current_worker_slot();
    });
    EXPECT_EQ(seen, threads);
    EXPECT_LT(slot, threads);

    // Loops started inside the pool stay on it: every call sees its size and
    // a slot below it.
    std::atomic<uint32_t> wrong{0};
    pool.run([&] {
      parallel_for(0, 1000, 1, [&](size_t, size_t) {
        if (current_pool_threads() != threads || current_worker_slot() >= threads) ++wrong;
      });
    });
    EXPECT_EQ(wrong.load(), 0u) << threads;
  }
  EXPECT_ERROR_TEXT(WorkerPool::make(0), "a worker pool needs at least one thread");
}

TEST(WorkerPoolTest, OutsideAnyPoolTheProcessWidePoolServes) {
  // A fresh thread has never worked in a pool.
  uint32_t outside = 0;
  uint32_t in_loop = 0;
  std::thread caller([&] {
    outside = current_pool_threads();
    parallel_for(0, 1, 1, [&](size_t, size_t) { in_loop = current_pool_threads(); });
  });
  caller.join();
  EXPECT_EQ(WorkerPool::process().threads(), available_parallelism_clamped());
  EXPECT_EQ(&WorkerPool::process(), &WorkerPool::process());
  EXPECT_EQ(outside, available_parallelism_clamped());
  EXPECT_EQ(in_loop, available_parallelism_clamped());
}

TEST(ParallelForTest, EveryIndexOnceInRangesOfTheWhole) {
  struct Case {
    size_t begin, end, grain;
  };
  ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(4));
  for (const Case c : std::vector<Case>{{0, 0, 1}, {5, 5, 3}, {0, 1, 1}, {0, 1000, 1}, {7, 1007, 4},
                                        {0, 100000, 256}, {3, 10, 0}, {0, 5, 100}}) {
    for (const bool isolated : {false, true}) {
      std::vector<std::atomic<int>> hits(c.end);
      std::atomic<int> bad_ranges{0};
      const auto body = [&](size_t b, size_t e) {
        if (b >= e || b < c.begin || e > c.end) ++bad_ranges;
        for (size_t i = b; i < e; ++i) ++hits[i];
      };
      pool.run([&] {
        if (isolated) {
          parallel_for_isolated(c.begin, c.end, c.grain, body);
        } else {
          parallel_for(c.begin, c.end, c.grain, body);
        }
      });
      EXPECT_EQ(bad_ranges.load(), 0);
      for (size_t i = 0; i < c.end; ++i) {
        ASSERT_EQ(hits[i].load(), i >= c.begin ? 1 : 0) << c.begin << ".." << c.end << " at " << i;
      }
    }
  }
}

TEST(ParallelForTest, AnIsolatedLoopsCallerRunsNoOtherTask) {
  // Tasks that each hold a lock while they wait for an inner loop: a waiting
  // thread that started a sibling task would ask for the lock it holds (a
  // thread-local flag stands for the lock, so a fault counts instead of
  // hanging).
  ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(4));
  thread_local bool holding = false;
  std::atomic<int> reentered{0};
  std::atomic<int> inner{0};
  for (int round = 0; round < 20; ++round) {
    pool.run([&] {
      parallel_for_each_index(64, TaskIsolation::Shared, [&](size_t) {
        if (holding) ++reentered;
        holding = true;
        parallel_for_isolated(0, 256, 1, [&](size_t b, size_t e) { inner += static_cast<int>(e - b); });
        holding = false;
      });
    });
  }
  EXPECT_EQ(reentered.load(), 0);
  EXPECT_EQ(inner.load(), 20 * 64 * 256);
}

TEST(ParallelForTest, EachIndexItsOwnCallIsolatedOrNot) {
  ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(3));
  for (const TaskIsolation isolation : {TaskIsolation::Shared, TaskIsolation::Isolated}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{37}}) {
      std::vector<std::atomic<int>> hits(n);
      std::vector<std::atomic<int>> nested(n);
      pool.run([&] {
        parallel_for_each_index(n, isolation, [&](size_t i) {
          ++hits[i];
          // Nested work inside an index runs on the same pool and is done
          // when the inner loop returns.
          parallel_for(0, 64, 1, [&](size_t b, size_t e) { nested[i] += static_cast<int>(e - b); });
          EXPECT_EQ(nested[i].load(), 64);
        });
      });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(hits[i].load(), 1) << i;
        EXPECT_EQ(nested[i].load(), 64) << i;
      }
    }
  }
}

TEST(RunPiecesTest, PieceZeroOnTheCallerEveryPieceOnce) {
  ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(2));
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{9}}) {
    std::vector<std::atomic<int>> hits(n);
    std::thread::id caller;
    std::thread::id first;
    pool.run([&] {
      caller = std::this_thread::get_id();
      run_pieces(n, [&](size_t i) {
        ++hits[i];
        if (i == 0) first = std::this_thread::get_id();
      });
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    if (n > 0) {
      EXPECT_EQ(first, caller);
    }
  }

  // Pieces started from every task of a loop on a two-thread pool, waiting by
  // helping: all of them finish.
  std::atomic<int> done{0};
  pool.run([&] {
    parallel_for_each_index(8, TaskIsolation::Shared, [&](size_t) {
      run_pieces(4, [&](size_t) { ++done; });
    });
  });
  EXPECT_EQ(done.load(), 32);
}

TEST(ParallelSortTest, SameOrderAsOneSortOnAnyPool) {
  // Sizes below one piece, of a few pieces and of pieces that do not divide
  // evenly; values drawn with repeats, so equal keys meet across pieces.
  for (const uint32_t threads : {1u, 3u, 8u}) {
    ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(threads));
    for (const size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{3 * 4096 + 17}, size_t{100003}}) {
      std::vector<uint64_t> values(n);
      uint64_t x = 0x9e3779b97f4a7c15ull + n;
      for (uint64_t& v : values) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x % (n / 3 + 1);
      }
      std::vector<uint64_t> want = values;
      std::sort(want.begin(), want.end());
      pool.run([&] { parallel_sort(values.begin(), values.end(), std::less<uint64_t>()); });
      EXPECT_EQ(values, want) << threads << " threads, " << n << " values";
    }
  }
}

TEST(RunBlockingTest, EveryJobAtOnceTheFirstOnTheCaller) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{6}}) {
    std::vector<std::atomic<int>> hits(n);
    std::vector<std::thread::id> ids(n);
    // Each job waits for all the others to have started: the call returns
    // only if every job runs at once.
    std::latch all_started(static_cast<std::ptrdiff_t>(n));
    run_blocking(n, [&](size_t i) {
      ++hits[i];
      ids[i] = std::this_thread::get_id();
      all_started.arrive_and_wait();
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    if (n > 0) {
      EXPECT_EQ(ids[0], std::this_thread::get_id());
    }
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), n);
  }
}

// Runs `n` blocking jobs that each wait until all have started (so they run
// at once) and answers how many ran once each.
size_t run_jobs_at_once(size_t n) {
  std::vector<std::atomic<int>> hits(n);
  std::latch all_started(static_cast<std::ptrdiff_t>(n));
  run_blocking(n, [&](size_t i) {
    ++hits[i];
    all_started.arrive_and_wait();
  });
  return static_cast<size_t>(std::count_if(hits.begin(), hits.end(), [](const auto& h) { return h.load() == 1; }));
}

// Threads once started are kept and serve later calls: calls of no more
// jobs than once ran at once start none, from one caller or from two at
// once, and every job still runs at once with the others.
TEST(RunBlockingTest, KeptThreadsServeLaterCalls) {
  ASSERT_EQ(run_jobs_at_once(7), 7u);
  const uint64_t started = blocking_threads_started();
  for (int round = 0; round < 20; ++round) {
    for (const size_t n : {size_t{2}, size_t{7}, size_t{4}}) ASSERT_EQ(run_jobs_at_once(n), n) << round;
  }
  EXPECT_EQ(blocking_threads_started(), started);
  // Two callers of three jobs each at once: four jobs on kept threads.
  std::atomic<int> ran{0};
  std::latch all_started(6);
  const auto job = [&](size_t) {
    ++ran;
    all_started.arrive_and_wait();
  };
  std::thread other([&] { run_blocking(3, job); });
  run_blocking(3, job);
  other.join();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(blocking_threads_started(), started);
}

// A child forked while threads are kept has none of them (nor the waits
// they left recorded): its calls start their own and every job runs. The
// second fork finds the parent's kept threads waiting for work.
TEST(RunBlockingTest, AForkedChildStartsItsOwnThreads) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(run_jobs_at_once(4), 4u);
    const pid_t child = ::fork();
    if (child == 0) {
      // A call waiting for threads that are not there would never end: the
      // alarm ends the child instead, long after a sound call is done.
      ::alarm(120);
      const bool ok = run_jobs_at_once(4) == 4 && run_jobs_at_once(3) == 3 && run_jobs_at_once(4) == 4;
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

TEST(PerWorkerTest, EachThreadItsOwnValue) {
  ASSERT_OK_AND_ASSIGN(WorkerPool pool, WorkerPool::make(4));
  pool.run([&] {
    PerWorker<std::vector<size_t>> seen;
    parallel_for(0, 20000, 16, [&](size_t b, size_t e) {
      std::vector<size_t>& mine = seen.local();
      for (size_t i = b; i < e; ++i) mine.push_back(i);
    });
    std::vector<int> hits(20000);
    size_t values = 0;
    seen.for_each([&](std::vector<size_t>& mine) {
      ++values;
      for (size_t i : mine) ++hits[i];
    });
    EXPECT_EQ(values, 4u);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << i;
  });
}

}  // namespace
}  // namespace quivra::core
