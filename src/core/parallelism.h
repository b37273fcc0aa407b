// How many threads the engine's worker pools use by default: the processors
// this process may run on, as the operating system reports them.
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <cstdint>

namespace quivra::core {

// Pools never take more threads than this, whatever the machine offers.
inline constexpr uint32_t kMaxWorkerThreads = 32;
// The count used when the operating system cannot tell.
inline constexpr uint32_t kUnknownParallelism = 4;

// The processors in this process's affinity mask (sched_getaffinity),
// clamped to 1..kMaxWorkerThreads; kUnknownParallelism when the mask cannot
// be read.
uint32_t available_parallelism_clamped();

// `count` clamped to 1..kMaxWorkerThreads.
uint32_t clamp_worker_threads(uint64_t count);

}  // namespace quivra::core
