// Running the pieces of one operation at once, for the table store's own
// use.
//
// Thread-safety: the pieces must not touch the same state unguarded.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cstddef>

#include "db/table_index_loader.h"

namespace quivra::db::detail {

// Runs `first` on the calling thread and `second` beside it on a pool of
// ingest_thread_count() threads (which also serves parallel loops inside
// either); both have finished when it returns.
template <typename A, typename B>
void run_together(A&& first, B&& second) {
  tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
  arena.execute([&] {
    tbb::task_group group;
    group.run([&] { second(); });
    first();
    group.wait();
  });
}

// Calls `body(i)` for every i in [0, n) on a pool of ingest_thread_count()
// threads, one index per task (for pieces of work of some size each); all
// calls have returned when it returns. `body` must not throw: callers keep
// one result slot per index and read them in index order afterwards, so the
// answer does not depend on the number of threads.
template <typename Body>
void parallel_for_each_index(size_t n, Body&& body) {
  if (n == 0) return;
  const size_t threads = ingest_thread_count();
  if (n == 1 || threads <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::simple_partitioner());
  });
}

// Calls body(begin, end) for the ranges of [0, count) cut into `ranges_of`
// items (the last may be shorter), at once on a pool of
// ingest_thread_count() threads when there is more than one range, else on
// the calling thread. Ranges must not touch the same state unguarded.
template <typename F>
void parallel_ranges(size_t count, size_t ranges_of, F&& body) {
  if (ranges_of == 0 || count <= ranges_of) {
    if (count > 0) body(size_t{0}, count);
    return;
  }
  parallel_for_each_index((count + ranges_of - 1) / ranges_of, [&](size_t r) {
    const size_t begin = r * ranges_of;
    body(begin, begin + ranges_of < count ? begin + ranges_of : count);
  });
}

}  // namespace quivra::db::detail
