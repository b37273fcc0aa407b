// Dense search of a table held in memory by an object opened beside a
// writer: the writer's compaction changes the partition count that the
// manifest gives (its segment count, at least 4), but the reader's corpus
// stays split as it was loaded, and every one of its partitions is searched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "search/table_search.h"
#include "search_test_util.h"
#include "db/compaction_driver.h"

namespace quivra::search {
namespace {

using namespace quivra::search::testing;
using db::testing::docs;
using db::testing::unit_vector;

class DenseBesideWriterTest : public test_util::TempDirTest {};

TEST_F(DenseBesideWriterTest, AReaderSearchesEveryPartitionItsCorpusHasAfterAWritersCompaction) {
  // Six segments: a reader loads the table split into 6 partitions.
  test_util::ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
  auto writer = db::open_engine_database(dir_, true);
  ASSERT_OK(writer.status());
  for (uint64_t s = 0; s < 6; ++s) ASSERT_OK(db::add_documents(*writer, kTable, docs(s * 8, 8)).status());
  auto reader = db::open_engine_database(dir_, true);
  ASSERT_OK(reader.status());
  ASSERT_EQ(reader->find_corpus(kTable)->partition_count, 6u);

  // One segment now: the manifest gives 4 partitions.
  ASSERT_OK(db::run_table_compaction(*writer, kTable, true).status());
  ASSERT_EQ(db::table_partition_count(*reader, kTable), 4u);

  std::vector<uint64_t> missed;
  for (uint64_t id = 0; id < 48; ++id) {
    TableSearchOptions o;
    o.table = kTable;
    o.strategy = "dense";
    o.query_vector = unit_vector(id);
    o.top_k = 5;
    auto found = search_table(*reader, o);
    ASSERT_OK(found.status());
    if (!db::testing::contains(found->results, id)) missed.push_back(id);
  }
  EXPECT_EQ(missed, std::vector<uint64_t>{});
}

}  // namespace
}  // namespace quivra::search
