/*
 * Checks that clamp_worker_threads bounds a count to 1..32 and that available_parallelism_clamped
 * follows the process affinity mask, by pinning the process to one CPU and then restoring the
 * original mask.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>

#include "core/parallelism.h"

namespace quivra::core {
namespace {

TEST(Parallelism, CountsAreClampedToTheWorkerRange) {
  struct Case {
    uint64_t in;
    uint32_t out;
  };
  // UINT64_MAX must clamp to 32, not wrap on narrowing to uint32_t.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{7, 7}, Case{32, 32}, Case{33, 32}, Case{UINT64_MAX, 32}}) {
    EXPECT_EQ(clamp_worker_threads(c.in), c.out) << c.in;
  }
}

// The count follows the affinity mask, so a process pinned to fewer
// processors gets fewer threads.
TEST(Parallelism, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(available_parallelism_clamped(), clamp_worker_threads(static_cast<uint64_t>(CPU_COUNT(&original))));

  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &original)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(available_parallelism_clamped(), 1u);
  // Restores the mask so later tests in the same process see every original CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace
}  // namespace quivra::core
