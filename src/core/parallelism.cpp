/*
 * Counts the CPUs the calling thread may run on, as its affinity mask reports them, and clamps
 * that count to the worker-pool range.
 */
#include "core/parallelism.h"

#include <sched.h>

#include <algorithm>

namespace quivra::core {

uint32_t clamp_worker_threads(uint64_t count) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(count, 1, kMaxWorkerThreads));
}

uint32_t available_parallelism_clamped() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return kUnknownParallelism;
  const int count = CPU_COUNT(&set);
  // A mask with no CPUs uses the fallback rather than being clamped up to 1.
  if (count <= 0) return kUnknownParallelism;
  return clamp_worker_threads(static_cast<uint64_t>(count));
}

}  // namespace quivra::core
