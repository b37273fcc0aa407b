// Running two pieces of work of one operation at once, for the table store's
// own use.
//
// Thread-safety: the two functions must not touch the same state unguarded.
#pragma once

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

}  // namespace quivra::store::detail
