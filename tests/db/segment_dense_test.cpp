// Dense search over the segment files of a bulk-loaded (segment-only) table:
// the answer against an exhaustive ranking of the same vectors, with deleted
// ids left out, with and without the cache and a job runner, and what a
// missing or damaged vector file does; the exact vectors for re-scoring.
#include "db/segment_dense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "simd/kernel_table.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db_test_util.h"

namespace quivra::db {
namespace {

using testing::docs;
using testing::unit_vector;

constexpr uint64_t kDocs = 300;

// The exhaustive ranking: every document n (id n) scored by dot_f32, best
// first (the scores are distinct), deleted ones left out, first k.
core::CandidateSet brute_force(const std::vector<float>& query, size_t k, const storage::TombstoneSet& deleted = {}) {
  std::vector<std::pair<float, uint64_t>> scored;
  for (uint64_t n = 0; n < kDocs; ++n) {
    if (deleted.count(n) == 0) scored.emplace_back(simd::dot_f32(query, unit_vector(n)), n);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  core::CandidateSet out;
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) core::candidate_set_push(out, scored[i].second, scored[i].first);
  return out;
}

class SegmentDenseTest : public testing::StoreTest {
 protected:
  // Three bulk segments of 100 documents (ids 0..299), finished without
  // compaction: no document is in memory.
  void SetUp() override {
    testing::StoreTest::SetUp();
    EngineDatabase db = open();
    ASSERT_OK(db.begin_bulk_ingest("docs"));
    for (uint64_t first = 0; first < kDocs; first += 100) {
      ASSERT_OK_AND_ASSIGN(uint64_t added, add_documents(db, "docs", docs(first, 100)));
      ASSERT_EQ(added, 100u);
    }
    ASSERT_OK(db.finish_bulk_ingest("docs", false));
    const runtime::TableCorpus* corpus = db.find_corpus("docs");
    ASSERT_TRUE(corpus == nullptr || corpus->documents.empty());
    segments_ = manifest().segments;
    ASSERT_EQ(segments_.size(), 3u);
  }

  core::Result<core::CandidateSet> search(const std::vector<float>& query, size_t k,
                                          const storage::TombstoneSet* excluded = nullptr,
                                          storage::StorageCache* cache = nullptr,
                                          const SegmentJobRunner* runner = nullptr) {
    return search_segments_dense(Table(dir_, "docs", core::default_file_system()), segments_, query, k, excluded, cache,
                                 runner);
  }

  std::vector<std::string> segments_;
};

TEST_F(SegmentDenseTest, AnswersTheExhaustiveRankingWithAndWithoutCacheOrRunner) {
  storage::StorageCache cache(4, 1 << 20);
  // Jobs run last to first: the answer must not depend on it.
  const SegmentJobRunner backwards = [](size_t count, const std::function<void(size_t)>& job) {
    for (size_t i = count; i-- > 0;) job(i);
  };
  for (uint64_t seed : {1000u, 1001u, 1002u}) {
    const std::vector<float> query = unit_vector(seed);
    for (size_t k : {size_t{1}, size_t{10}, size_t{150}, size_t{400}}) {
      const core::CandidateSet expected = brute_force(query, k);
      ASSERT_OK_AND_ASSIGN(core::CandidateSet plain, search(query, k));
      EXPECT_EQ(plain, expected) << "seed " << seed << " k " << k;
      ASSERT_OK_AND_ASSIGN(core::CandidateSet cached, search(query, k, nullptr, &cache, &backwards));
      EXPECT_EQ(cached, expected) << "seed " << seed << " k " << k;
    }
  }
  // A document's own vector finds it first.
  ASSERT_OK_AND_ASSIGN(core::CandidateSet own, search(unit_vector(123), 1, nullptr, &cache));
  EXPECT_EQ(own.ids, (std::vector<uint64_t>{123}));
}

TEST_F(SegmentDenseTest, DeletedIdsNeverTakeAPlace) {
  const std::vector<float> query = unit_vector(2000);
  const core::CandidateSet best = brute_force(query, 5);
  const storage::TombstoneSet deleted(best.ids.begin(), best.ids.begin() + 3);
  ASSERT_OK_AND_ASSIGN(core::CandidateSet found, search(query, 10, &deleted));
  EXPECT_EQ(found, brute_force(query, 10, deleted));
  EXPECT_EQ(found.size(), 10u);
}

TEST_F(SegmentDenseTest, QueriesOfAnotherLengthOrNothingAskedAnswerNothing) {
  ASSERT_OK_AND_ASSIGN(core::CandidateSet longer, search(unit_vector(1, testing::kDim + 1), 10));
  EXPECT_TRUE(longer.empty());
  ASSERT_OK_AND_ASSIGN(core::CandidateSet none, search(unit_vector(1), 0));
  EXPECT_TRUE(none.empty());
  ASSERT_OK_AND_ASSIGN(core::CandidateSet empty, search({}, 10));
  EXPECT_TRUE(empty.empty());
}

TEST_F(SegmentDenseTest, MissingVectorFileLeavesItsSegmentOutAndDamageIsAnError) {
  const std::vector<float> query = unit_vector(3000);
  const std::string second = segment_vectors_path(dir_, "docs", segments_[1]);
  std::string bytes;
  {
    ASSERT_OK_AND_ASSIGN(bytes, core::default_file_system().read_file(second));
  }
  std::filesystem::remove(second);
  storage::TombstoneSet second_ids;
  for (uint64_t n = 100; n < 200; ++n) second_ids.insert(n);
  ASSERT_OK_AND_ASSIGN(core::CandidateSet without, search(query, 20));
  EXPECT_EQ(without, brute_force(query, 20, second_ids));

  ASSERT_OK(core::default_file_system().write_file(second, bytes.substr(0, bytes.size() / 2)));
  storage::StorageCache cache(4, 1 << 20);
  for (storage::StorageCache* c : {static_cast<storage::StorageCache*>(nullptr), &cache}) {
    auto damaged = search(query, 20, nullptr, c);
    ASSERT_TRUE(damaged.is_error());
    EXPECT_EQ(damaged.message(), "table docs: " + second + ": index blob failed validation");
  }
}

// A vector side file removed by hand (as a damaged one may be) is written
// again from the segment's rows by the next open, with or without reload,
// and the segment is back in dense search.
TEST_F(SegmentDenseTest, ARemovedVectorFileComesBackAtTheNextOpen) {
  const std::vector<float> query = unit_vector(3001);
  const core::CandidateSet everything = brute_force(query, 20);
  for (const bool reload : {true, false}) {
    for (const std::string& path : {segment_vectors_path(dir_, "docs", segments_[1]),
                                    segment_quant_vectors_path(dir_, "docs", segments_[2])}) {
      const std::string bytes = test_util::read_text(path);
      ASSERT_FALSE(bytes.empty()) << path;
      std::filesystem::remove(path);
      {
        EngineDatabase db = open(reload);
      }
      EXPECT_EQ(test_util::read_text(path), bytes) << path << " reload " << reload;
      ASSERT_OK_AND_ASSIGN(core::CandidateSet found, search(query, 20));
      EXPECT_EQ(found, everything) << path << " reload " << reload;
    }
  }
}

TEST_F(SegmentDenseTest, ExactVectorsForRescoring) {
  storage::StorageCache cache(4, 1 << 20);
  const std::vector<uint64_t> ids = {299, 5, 150, 5, 100000};
  for (storage::StorageCache* c : {static_cast<storage::StorageCache*>(nullptr), &cache}) {
    ASSERT_OK_AND_ASSIGN(
        auto vectors, load_segment_exact_vectors(Table(dir_, "docs", core::default_file_system()), manifest(), ids, c));
    ASSERT_EQ(vectors.size(), 3u);
    for (uint64_t id : {uint64_t{5}, uint64_t{150}, uint64_t{299}}) EXPECT_EQ(vectors.at(id), unit_vector(id)) << id;
  }
}

}  // namespace
}  // namespace quivra::db
