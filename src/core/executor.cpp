#include "core/executor.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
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

namespace {

// One call of run_blocking: its jobs and how many of them still run on kept
// threads. The last one to end tells the caller under the lock, so that it
// is done with the call before the caller can return.
struct BlockingCall {
  explicit BlockingCall(FunctionRef<void(size_t)> job) : job(job) {}

  void finish() {
    std::lock_guard<std::mutex> lock(mu);
    if (--running == 0) cv.notify_all();
  }

  FunctionRef<void(size_t)> job;
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;  // guarded by mu
};

// Job `index` of `call`.
struct BlockingTask {
  BlockingCall* call = nullptr;
  size_t index = 0;
};

// The threads that run blocking jobs, kept for the process once started: a
// job goes to a kept thread that is idle, else to a new thread, which is
// kept in turn when the job is done (up to kMaxIdle idle ones; a thread
// finding that many idle ends). A thread counts as idle again before its
// job's call learns that the job ended, so a caller that runs as many jobs
// as ever ran at once finds a thread idle for each: no thread is started
// once that many exist, and no job waits behind another. After a fork the
// child has none of the parent's threads and starts its own.
//
// Thread-safety: start() from any thread.
class BlockingThreads {
 public:
  static constexpr size_t kMaxIdle = 64;

  // Made once, never destroyed: idle threads wait on it while the process
  // exits. A forked child makes its own (see after_fork_in_child).
  static BlockingThreads& process() {
    [[maybe_unused]] static const bool made = [] {
      instance_ = new BlockingThreads();
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return true;
    }();
    return *instance_;
  }

  // Runs `task` at once on an idle kept thread or on a new one. False when
  // no thread is idle and none can be started (`task` is then not run).
  bool start(BlockingTask task) {
    std::lock_guard<std::mutex> lock(mu_);
    // Every queued task has an idle thread of its own to take it.
    if (idle_ > queue_.size()) {
      queue_.push_back(task);
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this, task] { serve(task); }).detach();
    } catch (const std::exception&) {
      return false;
    }
    started_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  uint64_t started() const { return started_.load(std::memory_order_relaxed); }

 private:
  // The lock is held across a fork, so that no thread changes the state
  // meanwhile. Only the forking thread lives on in the child: the parent's
  // threads, and the waits they left recorded in the copies of the lock and
  // the condition variable, are not there, so the child starts afresh with
  // an instance of its own (the copy is left as it is).
  static void before_fork() { instance_->mu_.lock(); }
  static void after_fork_in_parent() { instance_->mu_.unlock(); }
  static void after_fork_in_child() { instance_ = new BlockingThreads(); }

  // Set once by process(), and anew only in a forked child while it runs
  // the forking thread alone.
  static inline BlockingThreads* instance_ = nullptr;

  // A kept thread: its first task, then each task handed to it while idle.
  // A thread counted as idle that is not waiting yet finds a task queued
  // meanwhile before it waits.
  void serve(BlockingTask task) {
    while (true) {
      task.call->job(task.index);
      bool keep = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        keep = idle_ < kMaxIdle;
        if (keep) ++idle_;
      }
      task.call->finish();
      if (!keep) return;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      task = queue_.front();
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BlockingTask> queue_;  // guarded by mu_
  size_t idle_ = 0;                 // kept threads without a task; guarded by mu_
  std::atomic<uint64_t> started_{0};
};

}  // namespace

void run_blocking(size_t n, FunctionRef<void(size_t)> job) {
  if (n == 0) return;
  BlockingCall call(job);
  std::vector<size_t> left_over;
  for (size_t i = 1; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lock(call.mu);
      ++call.running;
    }
    if (!BlockingThreads::process().start(BlockingTask{&call, i})) {
      std::lock_guard<std::mutex> lock(call.mu);
      --call.running;
      left_over.push_back(i);
    }
  }
  job(0);
  for (size_t i : left_over) job(i);
  std::unique_lock<std::mutex> lock(call.mu);
  call.cv.wait(lock, [&] { return call.running == 0; });
}

uint64_t blocking_threads_started() { return BlockingThreads::process().started(); }

}  // namespace quivra::core
