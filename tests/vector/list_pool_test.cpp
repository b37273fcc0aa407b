// Neighbour lists on the list pool: lists of every block size, grown, freed
// and made again from several threads at once, keep exactly what was put in
// them; once every list is gone the pool starts afresh and still serves.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "vector/neighbour_graph.h"

namespace quivra::vector {
namespace {

// The value at position i of list `list` of thread `t`.
uint32_t mark(size_t t, size_t list, size_t i) {
  return static_cast<uint32_t>((t << 26) ^ (list << 12) ^ (i * 2654435761u));
}

void churn(size_t t, std::vector<NeighbourList>& lists) {
  std::mt19937_64 rng(t + 1);
  // Lengths from 0 to past the largest pooled block (4096 bytes).
  std::uniform_int_distribution<size_t> length(0, 1100);
  for (size_t round = 0; round < 4; ++round) {
    for (size_t l = 0; l < lists.size(); ++l) {
      if (rng() % 3 == 0) {
        NeighbourList().swap(lists[l]);  // freed
        continue;
      }
      lists[l].clear();
      const size_t n = length(rng);
      for (size_t i = 0; i < n; ++i) lists[l].push_back(mark(t, l, i));  // grown block by block
    }
  }
}

TEST(ListPoolTest, ListsKeepTheirValuesAcrossThreads) {
  constexpr size_t kThreads = 6;
  constexpr size_t kLists = 300;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::vector<NeighbourList>> lists(kThreads, std::vector<NeighbourList>(kLists));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) threads.emplace_back(churn, t, std::ref(lists[t]));
    for (std::thread& th : threads) th.join();
    size_t held = 0;
    for (size_t t = 0; t < kThreads; ++t) {
      for (size_t l = 0; l < kLists; ++l) {
        const NeighbourList& list = lists[t][l];
        held += list.size();
        for (size_t i = 0; i < list.size(); ++i) {
          ASSERT_EQ(list[i], mark(t, l, i)) << "pass " << pass << " thread " << t << " list " << l << " at " << i;
        }
      }
    }
    EXPECT_GT(held, 0u);
    // Every list dies at the end of the pass: the second pass runs on a pool
    // that gave its chunks back.
  }
}

}  // namespace
}  // namespace quivra::vector
