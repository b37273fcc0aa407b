/*
 * Tests DocLengthMap, a map from 64-bit ids to 32-bit lengths, against std::map. insert_or_assign
 * reports whether the key was new, [] creates a zero entry, erase returns the number removed, and
 * iteration visits each id once. Equality ignores insertion order. A random run on narrow key
 * ranges checks inserts, erases, finds and size after every step.
 */
#include "sparse/doc_length_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>

namespace quivra::sparse {
namespace {

// Fails the test if iteration yields any id twice.
std::map<uint64_t, uint32_t> contents(const DocLengthMap& m) {
  std::map<uint64_t, uint32_t> out;
  for (const auto& [id, length] : m) {
    EXPECT_TRUE(out.emplace(id, length).second) << "id " << id << " visited twice";
  }
  return out;
}

TEST(DocLengthMapTest, BasicOperationsIncludingTheLargestId) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  DocLengthMap m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_FALSE(m.contains(0));
  EXPECT_TRUE(m.insert_or_assign(0, 4));
  EXPECT_TRUE(m.insert_or_assign(kMax, 9));
  EXPECT_FALSE(m.insert_or_assign(0, 5));
  // 77 is absent, so [] creates it at 0 and it ends at 3.
  m[77] += 3;
  EXPECT_EQ(m.size(), 3u);
  ASSERT_NE(m.find(kMax), m.end());
  EXPECT_EQ(m.find(kMax)->second, 9u);
  EXPECT_EQ(m.find(77)->second, 3u);
  EXPECT_EQ(m.find(78), m.end());
  EXPECT_EQ(contents(m), (std::map<uint64_t, uint32_t>{{0, 5}, {77, 3}, {kMax, 9}}));
  // The maps are equal even though their entries were built in a different order.
  EXPECT_EQ(m, (DocLengthMap{{kMax, 9}, {77, 3}, {0, 5}}));
  EXPECT_NE(m, (DocLengthMap{{kMax, 9}, {77, 3}, {0, 6}}));
  EXPECT_NE(m, (DocLengthMap{{77, 3}, {0, 5}}));
  EXPECT_EQ(m.erase(kMax), 1u);
  EXPECT_EQ(m.erase(kMax), 0u);
  EXPECT_EQ(m.erase(12345), 0u);
  EXPECT_EQ(contents(m), (std::map<uint64_t, uint32_t>{{0, 5}, {77, 3}}));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.erase(0), 0u);
}

TEST(DocLengthMapTest, RandomOperationsMatchAnOrderedMap) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    // Narrow key ranges force long probe runs, erasures inside them and
    // growth; the wide one mixes in the largest id.
    const uint64_t range = seed == 4 ? std::numeric_limits<uint64_t>::max() : (uint64_t{200} << (seed * 4));
    std::uniform_int_distribution<uint64_t> key(range - std::min<uint64_t>(range, 3000), range);
    std::uniform_int_distribution<int> op(0, 9);
    DocLengthMap m;
    std::map<uint64_t, uint32_t> ref;
    for (int step = 0; step < 20000; ++step) {
      const uint64_t k = seed % 2 ? key(rng) : key(rng) * 64;  // multiples of 64 as well
      const int o = op(rng);
      // About half the steps insert, three in ten erase and two in ten look up.
      if (o < 5) {
        const auto v = static_cast<uint32_t>(rng());
        EXPECT_EQ(m.insert_or_assign(k, v), !ref.contains(k));
        ref[k] = v;
      } else if (o < 8) {
        EXPECT_EQ(m.erase(k), ref.erase(k));
      } else {
        auto it = m.find(k);
        ASSERT_EQ(it != m.end(), ref.contains(k));
        if (it != m.end()) {
          EXPECT_EQ(it->second, ref.at(k));
        }
      }
      ASSERT_EQ(m.size(), ref.size());
    }
    EXPECT_EQ(contents(m), ref) << "seed " << seed;
    // A copy must compare equal to its source.
    DocLengthMap copy = m;
    EXPECT_EQ(copy, m);
  }
}

}  // namespace
}  // namespace quivra::sparse
