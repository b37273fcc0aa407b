// The search log: appends, reading the newest records back, and the lines a
// read skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/provenance_json.h"
#include "db/search_log.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

core::ProvenanceRecord record(int n, size_t query_bytes = 0) {
  core::ProvenanceRecord r;
  r.query = "query " + std::to_string(n) + std::string(query_bytes, 'x');
  r.strategy = n % 2 == 0 ? std::optional<std::string>("hybrid") : std::nullopt;
  r.tier1.bm25_candidates = {core::ScoredDoc{static_cast<uint64_t>(n), 0.5f}};
  r.final_ids = {static_cast<uint64_t>(n), 7};
  r.total_latency_ms = n * 0.25;
  return r;
}

std::vector<std::string> queries(const std::vector<core::ProvenanceRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.query);
  return out;
}

class SearchLogTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
    std::filesystem::create_directories(table_dir(root_, "t"));
  }

  std::vector<core::ProvenanceRecord> read(uint64_t limit) {
    auto got = read_search_log(Table(root_, "t", fs_), limit);
    EXPECT_TRUE(got.is_ok()) << got.message();
    return got.is_ok() ? *got : std::vector<core::ProvenanceRecord>{};
  }

  std::string root_;
  core::FileSystem& fs_ = core::default_file_system();
};

TEST_F(SearchLogTest, AppendsReadBackNewestLastWithinTheLimit) {
  EXPECT_TRUE(read(50).empty());  // no log yet
  for (int n = 1; n <= 120; ++n) append_search_log(Table(root_, "t", fs_), record(n));
  EXPECT_EQ(test_util::read_text(search_log_path(root_, "t")).substr(0, 10), "{\"query\":\"");

  const auto last = read(50);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.front(), record(71));
  EXPECT_EQ(last.back(), record(120));
  EXPECT_EQ(read(1000).size(), 120u);
  EXPECT_EQ(read(1), std::vector<core::ProvenanceRecord>{record(120)});
  EXPECT_TRUE(read(0).empty());
}

TEST_F(SearchLogTest, LongRecordsAcrossReadChunks) {
  // Records of about 20 KB: lines straddle the steps of the backward read.
  for (int n = 1; n <= 30; ++n) append_search_log(Table(root_, "t", fs_), record(n, 20000 + 997 * n));
  const auto got = read(25);
  ASSERT_EQ(got.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], record(6 + i, 20000 + 997 * (6 + i))) << i;
  EXPECT_EQ(read(30).size(), 30u);
}

TEST_F(SearchLogTest, ARecordOfManyReadChunksAmongShortOnes) {
  // One record of 3 MiB between short ones, the log ending without a line
  // feed: every limit gives the newest records whole.
  const core::ProvenanceRecord big = record(2, 3 << 20);
  const std::string log = core::write_json_provenance_record(record(1)) + "\n" +
                          core::write_json_provenance_record(big) + "\r\n" +
                          core::write_json_provenance_record(record(3)) + "\n" +
                          core::write_json_provenance_record(record(4));
  test_util::write_text(search_log_path(root_, "t"), log);
  EXPECT_EQ(read(1), std::vector<core::ProvenanceRecord>{record(4)});
  EXPECT_EQ(read(2), (std::vector<core::ProvenanceRecord>{record(3), record(4)}));
  EXPECT_EQ(read(3), (std::vector<core::ProvenanceRecord>{big, record(3), record(4)}));
  EXPECT_EQ(read(50), (std::vector<core::ProvenanceRecord>{record(1), big, record(3), record(4)}));
}

TEST_F(SearchLogTest, LineEndsAtEveryOffsetAroundAReadStep) {
  // The read steps back 64 KiB at a time: the last line's length moves its
  // "\r\n" and the line feed before it across that step, byte by byte.
  const std::string first = core::write_json_provenance_record(record(1, 70000));
  const size_t bare = core::write_json_provenance_record(record(2)).size();
  for (size_t tail = 65536 - 4; tail <= 65536 + 4; ++tail) {
    const core::ProvenanceRecord last = record(2, tail - bare - 2);
    const std::string line = core::write_json_provenance_record(last) + "\r\n";
    ASSERT_EQ(line.size(), tail);
    test_util::write_text(search_log_path(root_, "t"), first + "\r\n" + line);
    EXPECT_EQ(read(50), (std::vector<core::ProvenanceRecord>{record(1, 70000), last})) << tail;
    EXPECT_EQ(read(1), std::vector<core::ProvenanceRecord>{last}) << tail;
  }
}

TEST_F(SearchLogTest, DamagedLinesAreSkipped) {
  const std::string good1 = core::write_json_provenance_record(record(1));
  const std::string good2 = core::write_json_provenance_record(record(2));
  const std::string good3 = core::write_json_provenance_record(record(3));
  std::string torn_utf8 = core::write_json_provenance_record(record(4));
  torn_utf8.replace(torn_utf8.find("query 4"), 7, "query \xE2\x82");  // a character cut in two
  const std::string log = good1 + "\n" +
                          "{\"query\":\"broken\"\n" +     // does not parse
                          "\n" +                          // blank
                          torn_utf8 + "\n" +              // not UTF-8
                          "\xFF\xFE\n" +                  // not UTF-8 either
                          good2 + "\r\n" +                // a carriage return before the line feed
                          good3;                          // no final line feed
  test_util::write_text(search_log_path(root_, "t"), log);
  EXPECT_EQ(queries(read(50)), (std::vector<std::string>{"query 1", "query 2", "query 3"}));
  EXPECT_EQ(queries(read(2)), (std::vector<std::string>{"query 2", "query 3"}));
}

TEST_F(SearchLogTest, FailedAppendsNeverFailAndNeverCostTheNextRecord) {
  // No table directory: nothing is created.
  append_search_log(Table(root_, "missing", fs_), record(1));
  EXPECT_FALSE(std::filesystem::exists(table_dir(root_, "missing")));
  ASSERT_OK_AND_ASSIGN(auto none, read_search_log(Table(root_, "missing", fs_), 10));
  EXPECT_TRUE(none.empty());

  core::FaultInjectionFileSystem faulty(fs_);
  append_search_log(Table(root_, "t", faulty), record(1));
  faulty.inject(core::Fault{.kind = core::FaultKind::Write, .nth = 1});
  append_search_log(Table(root_, "t", faulty), record(2));  // fails whole
  faulty.inject(core::Fault{.kind = core::FaultKind::Write, .nth = 1, .partial_write = true});
  append_search_log(Table(root_, "t", faulty), record(3));  // leaves half a line
  append_search_log(Table(root_, "t", faulty), record(4));
  EXPECT_EQ(queries(read(10)), (std::vector<std::string>{"query 1", "query 4"}));

  // A log that is not a file reads as an error.
  std::filesystem::create_directories(search_log_path(root_, "d"));
  EXPECT_TRUE(read_search_log(Table(root_, "d", fs_), 10).is_error());
}

}  // namespace
}  // namespace quivra::db
