// Running the pieces of one operation at once on the ingest pool
// (ingest_pool()), for the table store's own use.
//
// Thread-safety: the pieces must not touch the same state unguarded, must
// not wait for one another (a pool of one thread runs them one after the
// other) and must not throw.
#pragma once

#include <cstddef>

#include "core/executor.h"
#include "db/table_index_loader.h"

namespace quivra::db::detail {

// Runs `first` on the calling thread and `second` beside it on the ingest
// pool (which also serves parallel loops inside either); both have finished
// when it returns.
template <typename A, typename B>
void run_together(A&& first, B&& second) {
  ingest_pool().run([&] {
    core::run_pieces(2, [&](size_t piece) {
      if (piece == 0) {
        first();
      } else {
        second();
      }
    });
  });
}

// Calls `body(i)` for every i in [0, n) on the ingest pool, one index per
// task (for pieces of work of some size each); all calls have returned when
// it returns. Callers keep one result slot per index and read them in index
// order afterwards, so the answer does not depend on the number of threads.
template <typename Body>
void parallel_for_each_index(size_t n, Body&& body) {
  if (n == 0) return;
  if (n == 1 || ingest_thread_count() <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  ingest_pool().run([&] { core::parallel_for_each_index(n, core::TaskIsolation::Shared, body); });
}

// Calls body(begin, end) for the ranges of [0, count) cut into `ranges_of`
// items (the last may be shorter), at once on the ingest pool when there is
// more than one range, else on the calling thread. Ranges must not touch the
// same state unguarded.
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
