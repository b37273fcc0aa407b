// The engine's one source of worker threads.
//
// A WorkerPool is a work-stealing pool of a fixed number of threads (a oneTBB
// task arena). A thread that runs work on a pool joins it as one of those
// threads until the work returns, and parallel work started from inside runs
// on the same pool, so nested loops never take more threads than the pool
// has. The engine makes pools for one piece of work and drops them after it:
// a query's segment fan-out (the table's segment workers), a build phase
// (QUIVRA_INGEST_THREADS threads), a graph build (its thread option). The
// process-wide pool is made on first use with available_parallelism_clamped()
// threads and is never dropped (searches may still run while the process
// exits).
//
// The parallel loops below run on the *current pool*: the pool the calling
// thread works in, or the process-wide pool when it works in none. Blocking
// work (a network round trip or a file sync per job) does not belong on a
// pool sized for the processors; run_blocking gives each such job a thread
// of its own, from a set of threads kept for such jobs.
//
// Results never depend on the thread count: every loop here hands each index
// or range to exactly one call, and callers keep one result slot per index.
//
// Thread-safety: every function may be called from any thread, also from a
// worker of another pool. A WorkerPool may run work from several threads at
// once (each joins it while a slot is free, else its work waits for one). The
// bodies run concurrently and must not touch the same state unguarded; they
// must not throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/status.h"

namespace quivra::core {

// A non-owning reference to a callable, valid while the callable lives (the
// functions below take one for the length of the call).
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit, as a lambda argument converts
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class WorkerPool {
 public:
  // A pool of `threads` threads (a thread that runs work on it counts as one
  // of them). Errors: "a worker pool needs at least one thread" for 0; the
  // text of the failure when the pool cannot be set up.
  static Result<WorkerPool> make(uint32_t threads);

  // The process-wide pool, made on the first call with
  // available_parallelism_clamped() threads.
  static WorkerPool& process();

  WorkerPool(WorkerPool&&) noexcept;
  WorkerPool& operator=(WorkerPool&&) noexcept;
  ~WorkerPool();

  // The number of threads given at make().
  uint32_t threads() const;

  // Runs `work` on this pool: the calling thread joins the pool and returns
  // when `work` has returned (work it started has finished by then, as every
  // loop below waits for its own).
  void run(FunctionRef<void()> work);

 private:
  struct Arena;
  explicit WorkerPool(std::unique_ptr<Arena> arena);
  std::unique_ptr<Arena> arena_;
};

// Threads of the current pool.
uint32_t current_pool_threads();

// The calling thread's slot in the pool it works in: 0 .. that pool's
// threads - 1, never shared by two threads running at once; 0 for a thread
// that works in no pool.
uint32_t current_worker_slot();

// Calls body(b, e) for non-empty ranges [b, e) that together cover
// [begin, end) once, in parallel on the current pool. The pool chooses the
// cuts; a range of `grain` items or fewer is never cut further (0 counts as
// 1). All calls have returned when it returns.
void parallel_for(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body);

// parallel_for whose calling thread, while it waits for the loop, runs only
// the loop's own ranges and never another task of the pool: for a caller that
// holds a lock which such a task could ask for.
void parallel_for_isolated(size_t begin, size_t end, size_t grain, FunctionRef<void(size_t, size_t)> body);

// Whether a task that waits on nested parallel work may meanwhile start a
// sibling of its own loop on its thread.
enum class TaskIsolation {
  Shared,    // yes (the default of the pool)
  Isolated,  // no: the thread runs only the task's own nested work
};

// Calls body(i) for every i in [0, n), one index per task (for pieces of work
// of some size each), in parallel on the current pool. All calls have
// returned when it returns.
void parallel_for_each_index(size_t n, TaskIsolation isolation, FunctionRef<void(size_t)> body);

// Calls piece(i) for every i in [0, n): piece 0 on the calling thread, the
// others as tasks of the current pool, then waits for them while running
// tasks itself, so a caller that is a worker of a small pool never blocks a
// thread the pieces need. All calls have returned when it returns.
void run_pieces(size_t n, FunctionRef<void(size_t)> piece);

// Calls job(i) for every i in [0, n) at once: job 0 on the calling thread,
// every other on a thread of its own, handed its job first; a job for which
// no thread can be had runs on the calling thread after job 0. All jobs
// have returned when it returns. For jobs that mostly wait (network calls,
// file syncs), which must not hold a thread of a pool sized for the
// processors. The threads are kept for the process once started and serve
// later calls (as many as the most jobs ever run at once), so calls start
// no thread once that many exist.
void run_blocking(size_t n, FunctionRef<void(size_t)> job);

// Threads run_blocking has started in this process so far.
uint64_t blocking_threads_started();

// Sorts [first, last) by `less` on the current pool: sorted pieces, one per
// thread, merged pairwise. Equal elements may end in any order (callers sort
// distinct keys when the order must not depend on the thread count).
template <typename It, typename Less>
void parallel_sort(It first, It last, Less less) {
  constexpr size_t kMinPieceItems = 4096;
  const auto n = static_cast<size_t>(last - first);
  const size_t pieces = std::min<size_t>(current_pool_threads(), n / kMinPieceItems);
  if (pieces <= 1) {
    std::sort(first, last, less);
    return;
  }
  std::vector<size_t> bounds(pieces + 1);
  for (size_t p = 0; p <= pieces; ++p) bounds[p] = n * p / pieces;
  const auto at = [&](size_t piece) { return first + static_cast<std::ptrdiff_t>(bounds[piece]); };
  run_pieces(pieces, [&](size_t p) { std::sort(at(p), at(p + 1), less); });
  for (size_t width = 1; width < pieces; width *= 2) {
    run_pieces((pieces + 2 * width - 1) / (2 * width), [&](size_t m) {
      const size_t lo = m * 2 * width;
      const size_t mid = std::min(lo + width, pieces);
      const size_t hi = std::min(lo + 2 * width, pieces);
      if (mid < hi) std::inplace_merge(at(lo), at(mid), at(hi), less);
    });
  }
}

// One value of T per thread of the pool that is current when it is made, for
// scratch space that the threads of a parallel loop reuse.
// REQUIRES: local() is called only from that pool's threads (or from the
// thread that made it, outside any pool, while no loop runs).
// Thread-safety: each thread reaches only its own slot through local();
// iterating over all values must not overlap a loop that uses them.
template <typename T>
class PerWorker {
 public:
  PerWorker() : slots_(current_pool_threads()) {}

  T& local() { return slots_[current_worker_slot()].value; }

  template <typename F>
  void for_each(F&& f) {
    for (Slot& slot : slots_) f(slot.value);
  }

 private:
  // Slots a cache line pair apart, so that threads updating their own value
  // do not share a line.
  struct alignas(128) Slot {
    T value{};
  };
  std::vector<Slot> slots_;
};

}  // namespace quivra::core
