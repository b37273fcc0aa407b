#include "core/free_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace quivra::core {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorCanTrim = true;
#else
constexpr bool kAllocatorCanTrim = false;  // the sanitizers' allocator keeps its own heap
#endif

// Tens of megabytes of small blocks, every other one freed: the heap keeps
// whole free pages between the blocks still held, and they go back.
TEST(FreeMemoryTest, FreedPagesBetweenHeldBlocksGoBack) {
  if (!kAllocatorCanTrim) GTEST_SKIP() << "no trimmable allocator here";
  constexpr size_t kBlock = 8192;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 8192; ++i) {
    blocks.emplace_back(new char[kBlock]);
    blocks.back()[0] = static_cast<char>(i);  // touched, so resident
  }
  for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  EXPECT_TRUE(release_free_memory());
  // The blocks still held keep their bytes.
  for (size_t i = 1; i < blocks.size(); i += 2) EXPECT_EQ(blocks[i][0], static_cast<char>(i));
}

// Scopes of large heap growth nest and overlap on threads that grow their
// heaps inside them; the blocks keep their bytes, and once the last scope is
// gone freed pages still go back as without them.
TEST(FreeMemoryTest, HeapGrowthScopesNestAndOverlapOnThreads) {
  constexpr int kThreads = 8;
  constexpr size_t kBlocks = 2048;
  constexpr size_t kBlock = 4096;
  std::vector<std::vector<std::unique_ptr<char[]>>> held(kThreads);
  std::vector<std::thread> threads;
  {
    LargeHeapGrowth outer;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&held, t] {
        LargeHeapGrowth scope;
        for (size_t i = 0; i < kBlocks; ++i) {
          LargeHeapGrowth nested;
          held[t].emplace_back(new char[kBlock]);
          held[t].back()[kBlock - 1] = static_cast<char>(t * 31 + i);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(held[t].size(), kBlocks);
    for (size_t i = 0; i < kBlocks; i += 2) held[t][i].reset();
    for (size_t i = 1; i < kBlocks; i += 2) EXPECT_EQ(held[t][i][kBlock - 1], static_cast<char>(t * 31 + i));
  }
  if (kAllocatorCanTrim) {
    EXPECT_TRUE(release_free_memory());
  }
}

}  // namespace
}  // namespace quivra::core
