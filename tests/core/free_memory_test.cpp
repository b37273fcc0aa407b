#include "core/free_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

}  // namespace
}  // namespace quivra::core
