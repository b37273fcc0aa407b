#include "core/executor.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <climits>
#include <exception>
#include <string>
#include <thread>

#include "core/parallelism.h"

namespace quivra::core {

struct WorkerPool::Arena {
  explicit Arena(int threads) : arena(threads) {}
  tbb::task_arena arena;
  uint32_t threads = 0;
};

namespace {

// Whether the calling thread works in some pool (a oneTBB arena).
bool in_pool() { return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized; }

// Runs `work` on the current pool: where the calling thread already works,
// else on the process-wide pool.
template <typename Work>
void on_current_pool(Work&& work) {
  if (in_pool()) {
    work();
  } else {
    WorkerPool::process().run(work);
  }
}

}  // namespace

WorkerPool::WorkerPool(std::unique_ptr<Arena> arena) : arena_(std::move(arena)) {}
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;
WorkerPool::~WorkerPool() = default;

Result<WorkerPool> WorkerPool::make(uint32_t threads) {
  if (threads == 0) return Error("a worker pool needs at least one thread");
  const int count = threads > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads);
  try {
    auto arena = std::make_unique<Arena>(count);
    arena->arena.initialize();
    arena->threads = static_cast<uint32_t>(count);
    return WorkerPool(std::move(arena));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

WorkerPool& WorkerPool::process() {
  // Made once, thread-safe, and never destroyed.
  static WorkerPool* pool = [] {
    const uint32_t threads = available_parallelism_clamped();
    auto arena = std::make_unique<Arena>(static_cast<int>(threads));
    arena->arena.initialize();
    arena->threads = threads;
    return new WorkerPool(std::move(arena));
  }();
  return *pool;
}

uint32_t WorkerPool::threads() const { return arena_->threads; }

void WorkerPool::run(FunctionRef<void()> work) {
  arena_->arena.execute([&] { work(); });
}

uint32_t current_pool_threads() {
  if (in_pool()) return static_cast<uint32_t>(tbb::this_task_arena::max_concurrency());
  return WorkerPool::process().threads();
}

uint32_t current_worker_slot() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : static_cast<uint32_t>(index);
}

void parallel_for(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body) {
  if (begin >= end) return;
  on_current_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain < 1 ? 1 : grain),
                      [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
  });
}

void parallel_for_isolated(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body) {
  if (begin >= end) return;
  on_current_pool([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain < 1 ? 1 : grain),
                        [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
    });
  });
}

void parallel_for_each_index(size_t n, TaskIsolation isolation, FunctionRef<void(size_t)> body) {
  if (n == 0) return;
  on_current_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t i = range.begin(); i != range.end(); ++i) {
            if (isolation == TaskIsolation::Isolated) {
              tbb::this_task_arena::isolate([&] { body(i); });
            } else {
              body(i);
            }
          }
        },
        tbb::simple_partitioner());
  });
}

void run_pieces(size_t n, FunctionRef<void(size_t)> piece) {
  if (n == 0) return;
  on_current_pool([&] {
    tbb::task_group group;
    for (size_t i = 1; i < n; ++i) group.run([&piece, i] { piece(i); });
    piece(0);
    group.wait();
  });
}

void run_blocking(size_t n, FunctionRef<void(size_t)> job) {
  if (n == 0) return;
  std::vector<std::thread> threads;
  std::vector<size_t> left_over;
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.reserve(n - 1);
      threads.emplace_back([job, i] { job(i); });
    } catch (const std::exception&) {
      left_over.push_back(i);
    }
  }
  job(0);
  for (size_t i : left_over) job(i);
  for (std::thread& t : threads) t.join();
}

}  // namespace quivra::core
