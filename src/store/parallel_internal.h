// Running two pieces of work of one operation at once, for the table store's
// own use.
//
// Thread-safety: the two functions must not touch the same state unguarded.
#pragma once

#include <cstddef>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "store/table_index_loader.h"

namespace quivra::store::detail {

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
  const size_t ranges = (count + ranges_of - 1) / ranges_of;
  tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, ranges, [&](size_t r) {
      const size_t begin = r * ranges_of;
      body(begin, begin + ranges_of < count ? begin + ranges_of : count);
    });
  });
}

}  // namespace quivra::store::detail
