#include "core/huge_page_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace quivra::core {
namespace {

// A block and the byte it was marked with: its first and last 4 KiB and a
// stripe in the middle hold the mark, which is enough to see two blocks
// overlap or a release of pages still in use (they read back as zeros).
struct Block {
  uint8_t* p = nullptr;
  size_t bytes = 0;
  uint8_t mark = 0;
};

void fill(Block& b) {
  const size_t edge = std::min<size_t>(b.bytes, 4096);
  std::memset(b.p, b.mark, edge);
  std::memset(b.p + b.bytes - edge, b.mark, edge);
  std::memset(b.p + b.bytes / 2, b.mark, std::min<size_t>(b.bytes - b.bytes / 2, 512));
}

bool intact(const Block& b) {
  const size_t edge = std::min<size_t>(b.bytes, 4096);
  for (size_t i = 0; i < edge; ++i) {
    if (b.p[i] != b.mark || b.p[b.bytes - 1 - i] != b.mark) return false;
  }
  for (size_t i = b.bytes / 2; i < b.bytes && i < b.bytes / 2 + 512; ++i) {
    if (b.p[i] != b.mark) return false;
  }
  return true;
}

Block allocate(size_t bytes, uint8_t mark) {
  Block b{static_cast<uint8_t*>(pooled_allocate(bytes)), bytes, mark};
  fill(b);
  return b;
}

// Allocates and frees at random (seeded), checking every block before it
// goes; sizes mostly in the pooled band, some on either side of it.
void churn(uint32_t seed, size_t steps) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pooled(kPooledMinBytes, kPooledMaxBytes - 1);
  std::vector<Block> live;
  for (size_t step = 0; step < steps; ++step) {
    if (!live.empty() && rng() % 100 < 45) {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(intact(live[i])) << "seed " << seed << " step " << step;
      pooled_free(live[i].p, live[i].bytes);
      live[i] = live.back();
      live.pop_back();
      continue;
    }
    const uint32_t kind = rng() % 20;
    const size_t bytes = kind == 0 ? 1 + rng() % (kPooledMinBytes - 1)
                         : kind == 1 ? kPooledMaxBytes + rng() % (size_t{3} << 20)
                                     : pooled(rng);
    live.push_back(allocate(bytes, static_cast<uint8_t>(1 + rng() % 255)));
  }
  for (Block& b : live) {
    ASSERT_TRUE(intact(b)) << "seed " << seed;
    pooled_free(b.p, b.bytes);
  }
}

TEST(HugePagePoolTest, EverySizeIsUsableAlignedAndReturned) {
  const PoolStats before = pool_stats();
  const size_t sizes[] = {1,
                          4096,
                          kPooledMinBytes - 1,
                          kPooledMinBytes,
                          100'000,
                          kPooledMaxBytes - 1,
                          kPooledMaxBytes,
                          (size_t{5} << 20) + 123};
  std::vector<Block> blocks;
  uint8_t mark = 1;
  for (size_t bytes : sizes) {
    blocks.push_back(allocate(bytes, mark++));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().p) % 16, 0u) << bytes;
  }
  // The pooled sizes (and only they) are counted in 64-byte granules.
  EXPECT_EQ(pool_stats().allocated_bytes - before.allocated_bytes,
            kPooledMinBytes + 100'032 + kPooledMaxBytes);
  for (const Block& b : blocks) EXPECT_TRUE(intact(b)) << b.bytes;
  for (const Block& b : blocks) pooled_free(b.p, b.bytes);
  const PoolStats after = pool_stats();
  EXPECT_EQ(after.allocated_bytes, before.allocated_bytes);
  EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);  // the emptied region is unmapped
}

TEST(HugePagePoolTest, FreedNeighboursMergeIntoOneRange) {
  const PoolStats before = pool_stats();
  constexpr size_t kSize = 192 << 10;
  Block a = allocate(kSize, 1);
  Block b = allocate(kSize, 2);
  Block c = allocate(kSize, 3);
  Block d = allocate(kSize, 4);
  pooled_free(b.p, b.bytes);
  pooled_free(c.p, c.bytes);
  // Only the merged range of b and c fits this best, wherever the pool put
  // the four (the rest of the region is larger).
  Block bc = allocate(2 * kSize, 5);
  EXPECT_EQ(bc.p, std::min(b.p, c.p));
  EXPECT_TRUE(intact(a));
  EXPECT_TRUE(intact(d));
  for (Block* x : {&a, &d, &bc}) pooled_free(x->p, x->bytes);
  EXPECT_EQ(pool_stats().mapped_bytes, before.mapped_bytes);
}

TEST(HugePagePoolTest, RandomAllocationsNeverOverlapOrLoseContents) {
  const PoolStats before = pool_stats();
  for (uint32_t seed = 1; seed <= 3; ++seed) churn(seed, 1500);
  EXPECT_EQ(pool_stats().allocated_bytes, before.allocated_bytes);
  EXPECT_EQ(pool_stats().mapped_bytes, before.mapped_bytes);
}

TEST(HugePagePoolTest, ThreadsShareThePool) {
  const PoolStats before = pool_stats();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back([t] { churn(100 + t, 800); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pool_stats().allocated_bytes, before.allocated_bytes);
  EXPECT_EQ(pool_stats().mapped_bytes, before.mapped_bytes);
}

TEST(HugePagePoolTest, AVectorGrowsThroughEveryBand) {
  std::vector<uint32_t, PooledAllocator<uint32_t>> values;
  for (uint32_t i = 0; i < 1'500'000; ++i) values.push_back(i * 7 + 1);
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 7 + 1) << i;
  std::vector<uint32_t, PooledAllocator<uint32_t>> moved = std::move(values);
  EXPECT_EQ(moved.size(), 1'500'000u);
  EXPECT_EQ(moved.back(), 1'499'999u * 7 + 1);
}

}  // namespace
}  // namespace quivra::core
