// MetadataBatch: the metadata of a run of rows by key, checked against the
// map of each row that the same entries make.
#include "storage/metadata_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quivra::storage {
namespace {

// Seeded rows over awkward keys: case variants, a key that is a prefix of
// another, bytes above 0x7f (which order after ASCII), an empty key, and
// values that are empty, non-ASCII or hold escapes.
std::vector<SegmentMetadata> awkward_rows(uint64_t seed, size_t count) {
  const std::vector<std::string> keys = {"a", "A", "ab", "", "\xc3\xa9t\xc3\xa9", "z", "Quote\"d", "\x7f", "num"};
  const std::vector<std::string> values = {"", "x", " 12 ", "1e400", "NaN", "caf\xc3\xa9", "a\"b\\c\n", "-0"};
  std::mt19937_64 rng(seed);
  std::vector<SegmentMetadata> rows(count);
  for (SegmentMetadata& row : rows) {
    const size_t n = rng() % (keys.size() + 1);
    for (size_t i = 0; i < n; ++i) row[keys[rng() % keys.size()]] = values[rng() % values.size()];
  }
  return rows;
}

TEST(MetadataBatch, RowsAreTheMapsTheyWereMadeFrom) {
  for (const size_t count : {0u, 1u, 7u, 500u}) {
    const std::vector<SegmentMetadata> rows = awkward_rows(count + 1, count);
    const MetadataBatch batch = MetadataBatch::from_rows(rows);
    ASSERT_EQ(batch.rows(), count);
    for (size_t r = 0; r < count; ++r) EXPECT_EQ(batch.row(r), rows[r]) << "row " << r;
    // The keys are distinct and in the maps' byte order.
    for (size_t k = 1; k < batch.columns().size(); ++k) {
      EXPECT_LT(batch.columns()[k - 1].key, batch.columns()[k].key);
    }
    for (const MetadataBatchColumn& column : batch.columns()) {
      ASSERT_EQ(column.codes.size(), count);
      EXPECT_TRUE(std::any_of(column.codes.begin(), column.codes.end(),
                              [](uint32_t c) { return c != MetadataBatchColumn::kMissing; }))
          << "a key no row holds has no column";
    }
  }
}

TEST(MetadataBatch, EntriesInAnyOrderWithRepeatsAreTheMapsInsertOrAssignMakes) {
  // Entries of each row given in shuffled order, some keys twice: the later
  // value replaces the earlier one, as insert_or_assign into a map does.
  std::mt19937_64 rng(11);
  const std::vector<SegmentMetadata> source = awkward_rows(5, 300);
  MetadataBatch batch(source.size());
  std::vector<SegmentMetadata> want(source.size());
  for (size_t r = 0; r < source.size(); ++r) {
    std::vector<std::pair<std::string, std::string>> entries(source[r].begin(), source[r].end());
    if (!entries.empty() && rng() % 2 == 0) entries.push_back({entries.front().first, "again " + std::to_string(r)});
    std::shuffle(entries.begin(), entries.end(), rng);
    for (const auto& [key, value] : entries) {
      batch.set(batch.column_for(key), r, value);
      want[r].insert_or_assign(key, value);
    }
  }
  batch.finish();
  for (size_t r = 0; r < source.size(); ++r) EXPECT_EQ(batch.row(r), want[r]) << "row " << r;
  for (size_t k = 1; k < batch.columns().size(); ++k) {
    EXPECT_LT(batch.columns()[k - 1].key, batch.columns()[k].key);
  }
}

TEST(MetadataBatch, RowsOfManyDistinctKeysInVaryingOrder) {
  // Far more keys than a row holds, each row's keys in a shuffled order,
  // some keys given again later in the row.
  std::mt19937_64 rng(23);
  const size_t count = 400;
  MetadataBatch batch(count);
  std::vector<SegmentMetadata> want(count);
  for (size_t r = 0; r < count; ++r) {
    for (size_t i = 0, n = rng() % 12; i < n; ++i) {
      const std::string key = "k" + std::to_string(rng() % 700);
      const std::string value = std::to_string(rng() % 5);
      batch.set(batch.column_for(key), r, value);
      want[r].insert_or_assign(key, value);
    }
  }
  batch.finish();
  for (size_t r = 0; r < count; ++r) EXPECT_EQ(batch.row(r), want[r]) << "row " << r;
  for (size_t k = 1; k < batch.columns().size(); ++k) {
    EXPECT_LT(batch.columns()[k - 1].key, batch.columns()[k].key);
  }
  // After finish a key finds its column in the new order.
  for (size_t k = 0; k < batch.columns().size(); k += 7) {
    EXPECT_EQ(batch.column_for(batch.columns()[k].key), k);
  }
}

}  // namespace
}  // namespace quivra::storage
