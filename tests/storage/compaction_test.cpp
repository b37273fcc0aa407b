// Compaction runs: new segment values, removed files, the manifest, the
// deleted-id list, errors; and crash tests over the fault-injecting file
// system: whatever step of a multi-group run fails (with or without a power
// loss after it), every live row is readable exactly once and every deleted
// id stays deleted, also after a later clean run.
#include "storage/compaction.h"

#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/segment_schema.h"
#include "storage/storage_test_util.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "docs";

using quivra::test_util::read_text;

class CompactionTest : public test_util::TempDirTest {
 protected:

  std::string manifest_path() const { return table_manifest_path(dir_, kTable); }
  std::string segment_path(const std::string& name) const {
    return (fs::path(table_segments_dir(dir_, kTable)) / name).string();
  }
  std::string tombstones_path() const { return table_tombstones_path(dir_, kTable); }

  TableManifestFile manifest() const {
    auto m = load_table_manifest(manifest_path());
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : TableManifestFile{};
  }

  // A flushed segment as the table store writes one, recorded with the given
  // tier and creation time.
  void flush(uint32_t number, const std::vector<uint64_t>& ids, uint8_t tier = 0, uint64_t created_at = 0) {
    const std::string name = segment_file_name(number);
    std::vector<SegmentDocument> docs;
    for (uint64_t id : ids) docs.push_back(doc(id));
    TableManifestFile m = fs::exists(manifest_path()) ? manifest() : TableManifestFile{};
    ASSERT_OK(write_segment_file(segment_path(name), docs, m.compression, m.column_types));
    upsert_segment(m, SegmentMeta{name, ids.empty() ? 0 : ids.front(), ids.empty() ? 0 : ids.back(), tier,
                                  next_generation(m), created_at == 0 ? number : created_at,
                                  fs::file_size(segment_path(name)), ids.size(), 0});
    ASSERT_OK(save_table_manifest(m, manifest_path()));
  }

  // The table store's delete: the list grows, the first segment whose range
  // holds the id is charged.
  void delete_ids(const std::vector<uint64_t>& ids) {
    ASSERT_OK_AND_ASSIGN(TombstoneSet set, read_tombstone_file(tombstones_path()));
    TableManifestFile m = manifest();
    for (uint64_t id : ids) {
      if (!set.insert(id).second) continue;
      for (SegmentMeta& meta : m.segment_meta) {
        if (meta.min_id <= id && id <= meta.max_id) {
          ++meta.deleted_count;
          break;
        }
      }
    }
    ASSERT_OK(write_tombstone_file(tombstones_path(), set));
    ASSERT_OK(save_table_manifest(m, manifest_path()));
  }

  // The ids a reader of the table sees, each as often as it is stored:
  // the rows of every listed segment, without the deleted ids. Every listed
  // segment must exist and hold exactly the documents written for its ids.
  std::vector<uint64_t> visible_ids() const {
    std::vector<uint64_t> ids;
    auto deleted = read_tombstone_file(tombstones_path());
    EXPECT_TRUE(deleted.is_ok()) << deleted.message();
    for (const std::string& name : normalized_for_save(manifest()).segments) {
      auto docs = read_segment_docs(segment_path(name));
      EXPECT_TRUE(docs.is_ok()) << name << ": " << docs.message();
      if (!docs.is_ok()) continue;
      for (const SegmentDocument& d : *docs) {
        EXPECT_EQ(d, doc(d.id)) << name;
        if (deleted.is_ok() && deleted->count(d.id) == 0) ids.push_back(d.id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  core::Result<CompactionResult> compact(CompactionMode mode, core::FileSystem& fs = core::default_file_system(),
                                         const CompactionConfig& config = CompactionConfig()) {
    return compact_table(dir_, kTable, config, mode, fs);
  }
};

const SegmentMeta* find_meta(const TableManifestFile& m, const std::string& file) {
  for (const SegmentMeta& meta : m.segment_meta) {
    if (meta.file == file) return &meta;
  }
  return nullptr;
}

TEST_F(CompactionTest, TableWithoutManifestIsLeftAlone) {
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Full));
  EXPECT_EQ(r, CompactionResult{});
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing created below the root
}

// Automatic and forced runs need two segments to merge: a lone one is left
// alone and the manifest is not even saved again.
TEST_F(CompactionTest, OneSegmentIsLeftAloneOutsideFullMode) {
  flush(1, range_ids(1, 10));
  delete_ids({3});
  const uint64_t inode = core::default_file_system().stat(manifest_path())->inode;
  CompactionConfig eager;
  eager.tier_threshold = 1;
  eager.max_segments = 0;
  for (CompactionMode mode : {CompactionMode::Auto, CompactionMode::Forced}) {
    ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(mode, core::default_file_system(), eager));
    EXPECT_EQ(r.segments_before, 1u);
    EXPECT_EQ(r.segments_after, 1u);
    EXPECT_EQ(r.merges, 0u);
  }
  EXPECT_EQ(core::default_file_system().stat(manifest_path())->inode, inode);
  EXPECT_TRUE(fs::exists(segment_path(segment_file_name(1))));
  EXPECT_EQ(read_text(tombstones_path()), "[3]");
}

// A full run rewrites a lone segment like any other group: a new tier-3
// file with the declared columns, the rows of deleted ids gone together with
// their tombstones, except those the caller still holds in memory.
TEST_F(CompactionTest, FullModeRewritesALoneSegment) {
  flush(1, range_ids(1, 10));
  TableManifestFile m = manifest();
  ASSERT_OK(set_column_types(m, {TypedColumn{"year", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}}));
  ASSERT_OK(save_table_manifest(m, manifest_path()));
  ASSERT_OK_AND_ASSIGN(const bool base_before, segment_has_base_schema(segment_path(segment_file_name(1))));
  ASSERT_TRUE(base_before);
  delete_ids({2, 7, 500});

  const auto held = [](uint64_t id) { return id == 7; };
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact_table(dir_, kTable, CompactionConfig(), CompactionMode::Full,
                                                         core::default_file_system(), held));
  EXPECT_EQ(r.merges, 1u);
  EXPECT_EQ(r.removed, std::vector<std::string>{segment_file_name(1)});
  EXPECT_EQ(r.added_segments, (std::vector<std::pair<std::string, uint8_t>>{{"seg_00002.parquet", 3}}));
  EXPECT_EQ(r.segments_before, 1u);
  EXPECT_EQ(r.segments_after, 1u);
  EXPECT_FALSE(fs::exists(segment_path(segment_file_name(1))));

  const TableManifestFile after = manifest();
  EXPECT_EQ(normalized_for_save(after).segments, std::vector<std::string>{"seg_00002.parquet"});
  const SegmentMeta* meta = find_meta(after, "seg_00002.parquet");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->row_count, 9u);  // 2 purged, 7 carried for the copy in memory
  EXPECT_EQ(meta->deleted_count, 0u);
  EXPECT_EQ(meta->min_id, 1u);
  EXPECT_EQ(meta->max_id, 10u);
  EXPECT_EQ(read_text(tombstones_path()), "[7,500]");
  ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(segment_path("seg_00002.parquet"), 16));
  EXPECT_TRUE(reader->schema()->Equals(*segment_schema(after.column_types)));
  std::vector<uint64_t> live = range_ids(1, 10);
  std::erase_if(live, [](uint64_t id) { return id == 2 || id == 7; });
  EXPECT_EQ(visible_ids(), live);

  // The rewritten segment is rewritten again by the next full run.
  ASSERT_OK_AND_ASSIGN(CompactionResult again, compact(CompactionMode::Full));
  EXPECT_EQ(again.added, std::vector<std::string>{"seg_00003.parquet"});
  EXPECT_EQ(read_text(tombstones_path()), "[500]");
  EXPECT_EQ(visible_ids(), live);
}

// A manifest that lists no segment has nothing to rewrite in any mode.
TEST_F(CompactionTest, TableWithoutSegmentsIsLeftAloneInEveryMode) {
  flush(1, range_ids(1, 3));
  delete_ids(range_ids(1, 3));
  ASSERT_OK(compact(CompactionMode::Full).status());  // merges every row away
  ASSERT_TRUE(manifest().segments.empty());
  const std::string text = read_text(manifest_path());
  for (CompactionMode mode : {CompactionMode::Auto, CompactionMode::Forced, CompactionMode::Full}) {
    ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(mode));
    EXPECT_EQ(r, CompactionResult{});
  }
  EXPECT_EQ(read_text(manifest_path()), text);
}

TEST_F(CompactionTest, FourOldestTierZeroSegmentsBecomeOneOfTierOne) {
  for (uint32_t n = 1; n <= 5; ++n) flush(n, range_ids(n * 100, n * 100 + 19));
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Auto));
  const std::vector<std::string> sources = {segment_file_name(1), segment_file_name(2), segment_file_name(3),
                                            segment_file_name(4)};
  EXPECT_EQ(r.removed, sources);
  EXPECT_EQ(r.added, std::vector<std::string>{"seg_00006.parquet"});
  EXPECT_EQ(r.added_segments, (std::vector<std::pair<std::string, uint8_t>>{{"seg_00006.parquet", 1}}));
  EXPECT_EQ(r.merges, 1u);
  EXPECT_EQ(r.segments_before, 5u);
  EXPECT_EQ(r.segments_after, 2u);
  for (const std::string& s : sources) EXPECT_FALSE(fs::exists(segment_path(s))) << s;

  const TableManifestFile m = manifest();
  EXPECT_EQ(normalized_for_save(m).segments,
            (std::vector<std::string>{segment_file_name(5), "seg_00006.parquet"}));
  const SegmentMeta* meta = find_meta(m, "seg_00006.parquet");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->min_id, 100u);
  EXPECT_EQ(meta->max_id, 419u);
  EXPECT_EQ(meta->tier, 1);
  EXPECT_EQ(meta->generation, 6u);
  EXPECT_EQ(meta->byte_size, fs::file_size(segment_path("seg_00006.parquet")));
  EXPECT_EQ(meta->row_count, 80u);
  EXPECT_EQ(meta->deleted_count, 0u);
  EXPECT_GT(meta->created_at, 1600000000u);  // the wall clock of the run

  ASSERT_OK_AND_ASSIGN(auto docs, read_segment_docs(segment_path("seg_00006.parquet")));
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  std::vector<uint64_t> want;
  for (uint32_t n = 1; n <= 4; ++n) {
    for (uint64_t id : range_ids(n * 100, n * 100 + 19)) want.push_back(id);
  }
  EXPECT_EQ(ids, want);
}

TEST_F(CompactionTest, TwoGroupsInOneRunTakeConsecutiveNamesAndOneTime) {
  for (uint32_t n = 1; n <= 8; ++n) flush(n, range_ids(n * 10, n * 10 + 4));
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Forced));
  EXPECT_EQ(r.added, (std::vector<std::string>{"seg_00009.parquet", "seg_00010.parquet"}));
  EXPECT_EQ(r.removed.size(), 8u);
  EXPECT_EQ(r.merges, 2u);
  EXPECT_EQ(r.segments_after, 2u);
  const TableManifestFile m = manifest();
  const SegmentMeta* first = find_meta(m, "seg_00009.parquet");
  const SegmentMeta* second = find_meta(m, "seg_00010.parquet");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->created_at, second->created_at);
  EXPECT_EQ(first->generation, 9u);
  EXPECT_EQ(second->generation, 10u);
  EXPECT_EQ(visible_ids().size(), 40u);
}

TEST_F(CompactionTest, FullModeMakesOneTierThreeSegment) {
  flush(1, range_ids(1, 5), 2);
  flush(2, range_ids(6, 10), 0);
  flush(3, range_ids(11, 15), 3);
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Full));
  EXPECT_EQ(r.added_segments, (std::vector<std::pair<std::string, uint8_t>>{{"seg_00004.parquet", 3}}));
  EXPECT_EQ(r.segments_after, 1u);
  EXPECT_EQ(visible_ids(), range_ids(1, 15));
}

TEST_F(CompactionTest, OnlyIdsWhoseRowsWereDroppedLeaveTheList) {
  // seg 5 is a large flush between small ones: its ids lie inside the range
  // of the merged group without belonging to it.
  flush(1, range_ids(1, 10));
  flush(5, range_ids(11, 20), 1);
  flush(2, range_ids(21, 30));
  flush(3, range_ids(31, 40));
  flush(4, range_ids(41, 50));
  delete_ids({5, 15, 33, 999});
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Auto));
  EXPECT_EQ(r.merges, 1u);
  // 5 and 33 were dropped by the merge; 15 still has its row in seg 5, and
  // 999 has no row anywhere: both stay.
  ASSERT_OK_AND_ASSIGN(TombstoneSet left, read_tombstone_file(tombstones_path()));
  EXPECT_EQ(left, (TombstoneSet{15, 999}));
  EXPECT_EQ(read_text(tombstones_path()), "[15,999]");
  std::vector<uint64_t> live = range_ids(1, 50);
  std::erase_if(live, [](uint64_t id) { return id == 5 || id == 15 || id == 33; });
  EXPECT_EQ(visible_ids(), live);
}

// Deleted ids that the caller still holds elsewhere keep their rows in the
// merged file and their tombstones; the others go with their rows.
TEST_F(CompactionTest, RowsOfDeletedIdsStillHeldElsewhereAreCarried) {
  for (uint32_t n = 1; n <= 4; ++n) flush(n, range_ids(n * 10, n * 10 + 5));
  delete_ids({10, 21, 32, 43});
  const auto held = [](uint64_t id) { return id == 21 || id == 43; };
  ASSERT_OK_AND_ASSIGN(CompactionResult r,
                       compact_table(dir_, kTable, CompactionConfig(), CompactionMode::Full,
                                     core::default_file_system(), held));
  ASSERT_EQ(r.added.size(), 1u);
  ASSERT_OK_AND_ASSIGN(TombstoneSet left, read_tombstone_file(tombstones_path()));
  EXPECT_EQ(left, (TombstoneSet{21, 43}));
  ASSERT_OK_AND_ASSIGN(auto docs, read_segment_docs(segment_path(r.added[0])));
  std::vector<uint64_t> stored;
  for (const SegmentDocument& d : docs) stored.push_back(d.id);
  std::sort(stored.begin(), stored.end());
  std::vector<uint64_t> want;
  for (uint32_t n = 1; n <= 4; ++n) {
    for (uint64_t id : range_ids(n * 10, n * 10 + 5)) {
      if (id != 10 && id != 32) want.push_back(id);
    }
  }
  EXPECT_EQ(stored, want);
}

// The journal hears of each group before its merge writes anything (the
// sources and the new name) and, when the merge left deleted rows out,
// again with their ids while the manifest still lists the sources; the
// sources are removed only after that. A journal that fails stops the run
// before the group changes anything.
TEST_F(CompactionTest, JournalNamesEveryGroupBeforeItTakesEffect) {
  flush(1, range_ids(1, 10));
  flush(5, range_ids(11, 20), 1);
  flush(2, range_ids(21, 30));
  flush(3, range_ids(31, 40));
  flush(4, range_ids(41, 50));
  delete_ids({5, 15, 33});
  const std::vector<std::string> sources = {segment_file_name(1), segment_file_name(2), segment_file_name(3),
                                            segment_file_name(4)};
  const TableManifestFile before = manifest();

  ASSERT_TRUE(compact_table(dir_, kTable, CompactionConfig(), CompactionMode::Auto, core::default_file_system(), {},
                            [](const WalCompactionRecord&) { return core::Error("journal full"); })
                  .is_error());
  EXPECT_EQ(manifest(), before);
  EXPECT_FALSE(fs::exists(segment_path("seg_00006.parquet")));

  std::vector<WalCompactionRecord> journal;
  const auto record = [&](const WalCompactionRecord& r) -> core::Status {
    journal.push_back(r);
    // Nothing of the group is in the manifest yet, and every source is there.
    const TableManifestFile now = manifest();
    EXPECT_EQ(std::count(now.segments.begin(), now.segments.end(), "seg_00006.parquet"), 0);
    for (const std::string& name : r.removed) EXPECT_TRUE(fs::exists(segment_path(name))) << name;
    return core::OkStatus();
  };
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact_table(dir_, kTable, CompactionConfig(), CompactionMode::Auto,
                                                         core::default_file_system(), {}, record));
  ASSERT_EQ(r.added, std::vector<std::string>{"seg_00006.parquet"});
  EXPECT_EQ(journal, (std::vector<WalCompactionRecord>{{sources, {"seg_00006.parquet"}, {1}, {}},
                                                       {sources, {"seg_00006.parquet"}, {1}, {5, 33}}}));
}

TEST_F(CompactionTest, GroupWhoseEveryRowIsDeletedAddsNoSegment) {
  for (uint32_t n = 1; n <= 4; ++n) flush(n, range_ids(n * 10, n * 10 + 1));
  flush(5, range_ids(100, 101));
  delete_ids({10, 11, 20, 21, 30, 31, 40, 41});
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Forced));
  EXPECT_EQ(r.merges, 1u);
  EXPECT_EQ(r.removed.size(), 4u);
  EXPECT_TRUE(r.added.empty());
  EXPECT_EQ(r.segments_after, 1u);
  EXPECT_EQ(normalized_for_save(manifest()).segments, std::vector<std::string>{segment_file_name(5)});
  EXPECT_FALSE(fs::exists(tombstones_path()));
  EXPECT_FALSE(fs::exists(segment_path("seg_00006.parquet")));
  EXPECT_EQ(visible_ids(), range_ids(100, 101));

  // The next run does not take a name that was just removed.
  for (uint32_t n = 7; n <= 10; ++n) flush(n, range_ids(n * 10, n * 10 + 1));
  ASSERT_OK_AND_ASSIGN(CompactionResult again, compact(CompactionMode::Forced));
  EXPECT_EQ(again.added, std::vector<std::string>{"seg_00011.parquet"});
}

// A run that merges every row away leaves a manifest without segments; its
// high-water marks still cover the numbers and ids that were used, also for
// a manifest written before the marks were kept.
TEST_F(CompactionTest, EmptiedTableKeepsItsHighWaterMarks) {
  flush(4, range_ids(1, 3));
  flush(9, range_ids(4, 6));
  TableManifestFile legacy = manifest();
  legacy.high_water_doc_id.reset();
  legacy.high_water_segment.reset();
  std::string text = table_manifest_text(normalized_for_save(legacy));
  text = text.substr(0, text.find(",\n  \"high_water_doc_id\"")) + "\n}";
  quivra::test_util::write_text(manifest_path(), text);
  ASSERT_EQ(manifest().high_water_segment, std::nullopt);

  delete_ids(range_ids(1, 6));
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Full));
  EXPECT_TRUE(r.added.empty());
  const TableManifestFile after = manifest();
  EXPECT_TRUE(after.segments.empty());
  EXPECT_EQ(after.high_water_doc_id, 6u);
  EXPECT_EQ(after.high_water_segment, 10u);  // the merged file took 10 before it was dropped
  EXPECT_EQ(next_free_segment_number(after), 11u);
}

TEST_F(CompactionTest, PrettyListIsReadAndRewrittenCompact) {
  for (uint32_t n = 1; n <= 4; ++n) flush(n, range_ids(n * 10, n * 10 + 4));
  fs::create_directories(fs::path(tombstones_path()).parent_path());
  std::ofstream(tombstones_path()) << "[\n  44,\n  500,\n  12,\n  12\n]\n";
  ASSERT_OK(compact(CompactionMode::Forced).status());
  EXPECT_EQ(read_text(tombstones_path()), "[500]");
  std::vector<uint64_t> live;
  for (uint32_t n = 1; n <= 4; ++n) {
    for (uint64_t id : range_ids(n * 10, n * 10 + 4)) {
      if (id != 12 && id != 44) live.push_back(id);
    }
  }
  EXPECT_EQ(visible_ids(), live);
}

TEST_F(CompactionTest, GroupsOfOneFileAreSkippedButTheManifestIsSaved) {
  flush(1, range_ids(1, 5));
  flush(2, range_ids(6, 10), 1);
  const uint64_t inode = core::default_file_system().stat(manifest_path())->inode;
  CompactionConfig config;
  config.tier_threshold = 1;
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Forced, core::default_file_system(), config));
  EXPECT_EQ(r.merges, 0u);
  EXPECT_EQ(r.segments_before, 2u);
  EXPECT_EQ(r.segments_after, 2u);
  EXPECT_NE(core::default_file_system().stat(manifest_path())->inode, inode);
  EXPECT_EQ(visible_ids(), range_ids(1, 10));
}

TEST_F(CompactionTest, ErrorsBeforeAnyMergeChangeNothing) {
  for (uint32_t n = 1; n <= 4; ++n) flush(n, range_ids(n * 10, n * 10 + 4));
  delete_ids({10});
  const std::string manifest_text = read_text(manifest_path());

  fs::rename(segment_path(segment_file_name(3)), segment_path("moved"));
  EXPECT_ERROR_TEXT(compact(CompactionMode::Forced), "missing segment file seg_00003.parquet");
  EXPECT_EQ(read_text(manifest_path()), manifest_text);
  EXPECT_EQ(read_text(tombstones_path()), "[10]");
  fs::rename(segment_path("moved"), segment_path(segment_file_name(3)));

  // A list that does not read is never taken as "nothing deleted".
  std::ofstream(tombstones_path()) << "[10,";
  EXPECT_ERROR_TEXT(compact(CompactionMode::Forced),
                    "table docs: " + tombstones_path() + ": EOF while parsing a value at line 1 column 4");
  EXPECT_EQ(read_text(manifest_path()), manifest_text);
  for (uint32_t n = 1; n <= 4; ++n) EXPECT_TRUE(fs::exists(segment_path(segment_file_name(n))));
}

TEST_F(CompactionTest, LeftoverFileUnderTheNextNameIsNeitherReusedNorTouched) {
  for (uint32_t n = 1; n <= 4; ++n) flush(n, range_ids(n * 10, n * 10 + 4));
  std::ofstream(segment_path("seg_00005.parquet")) << "left by a crash";
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Forced));
  EXPECT_EQ(r.added, std::vector<std::string>{"seg_00006.parquet"});
  EXPECT_EQ(read_text(segment_path("seg_00005.parquet")), "left by a crash");
}

TEST_F(CompactionTest, MergedFileTakesTheDeclaredColumnsAndCompression) {
  flush(1, range_ids(1, 5));
  flush(2, range_ids(6, 10));
  TableManifestFile m = manifest();
  ASSERT_OK(set_column_types(m, {TypedColumn{"year", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}}));
  core::CompressionConfig zstd;
  zstd.enabled = true;
  m.compression = zstd;
  ASSERT_OK(save_table_manifest(m, manifest_path()));
  ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Full));
  ASSERT_EQ(r.added.size(), 1u);
  ASSERT_OK_AND_ASSIGN(auto reader, open_segment_reader(segment_path(r.added[0]), 16));
  EXPECT_TRUE(reader->schema()->Equals(*segment_schema(m.column_types)));
  const auto file = parquet::ParquetFileReader::OpenFile(segment_path(r.added[0]));
  EXPECT_EQ(file->metadata()->RowGroup(0)->ColumnChunk(0)->compression(), parquet::Compression::ZSTD);
  EXPECT_EQ(visible_ids(), range_ids(1, 10));
}

// ---------------------------------------------------------------- crashes

struct CrashCase {
  bool torn;   // a failing write leaves half of its data
  bool crash;  // a power loss follows the failure
};

class CompactionCrashTest : public CompactionTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Eight tier-0 segments (two groups in a forced run) and one tier-1
  // segment whose ids lie inside the first group's range; deletions in both
  // groups, in the tier-1 segment and of an id with no row.
  void make_table() {
    fs::remove_all(dir_);
    flush(1, range_ids(1, 10));
    flush(9, range_ids(11, 20), 1);
    for (uint32_t n = 2; n <= 8; ++n) flush(n, range_ids(n * 100, n * 100 + 9));
    delete_ids(deleted_);
  }

  std::vector<uint64_t> expected_live() const {
    std::vector<uint64_t> live = range_ids(1, 20);
    for (uint32_t n = 2; n <= 8; ++n) {
      for (uint64_t id : range_ids(n * 100, n * 100 + 9)) live.push_back(id);
    }
    std::erase_if(live, [&](uint64_t id) {
      return std::find(deleted_.begin(), deleted_.end(), id) != deleted_.end();
    });
    std::sort(live.begin(), live.end());
    return live;
  }

  // Every deleted id is listed or has no row left in any listed segment.
  void expect_deleted_stay_deleted() const {
    const std::vector<uint64_t> visible = visible_ids();
    for (uint64_t id : deleted_) {
      EXPECT_FALSE(std::binary_search(visible.begin(), visible.end(), id)) << "deleted id " << id << " is back";
    }
  }

  const std::vector<uint64_t> deleted_ = {3, 15, 204, 509, 800, 4242};
};

TEST_P(CompactionCrashTest, FailureAtEveryStepOfAMultiGroupRun) {
  const CrashCase c = GetParam();
  make_table();
  uint64_t steps = 0;
  {
    core::FaultInjectionFileSystem counting(core::default_file_system());
    ASSERT_OK_AND_ASSIGN(CompactionResult r, compact(CompactionMode::Forced, counting));
    ASSERT_EQ(r.merges, 2u);
    steps = counting.count(core::FaultKind::Any);
    EXPECT_EQ(visible_ids(), expected_live());
  }
  ASSERT_GE(steps, 20u);
  const std::vector<uint64_t> live = expected_live();
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {c.torn}, .power_loss = {c.crash}, .stop_at_failure = true},
      [&](const test_util::FaultStep& step) {
        make_table();
        core::FaultInjectionFileSystem faulty(core::default_file_system());
        faulty.inject(step.fault);
        auto result = compact(CompactionMode::Forced, faulty);
        if (step.power_loss) ASSERT_OK(faulty.simulate_crash());
        EXPECT_EQ(visible_ids(), live);
        expect_deleted_stay_deleted();

        // A later clean run finishes the work from whatever was left.
        ASSERT_OK_AND_ASSIGN(CompactionResult again, compact(CompactionMode::Full));
        EXPECT_EQ(visible_ids(), live);
        expect_deleted_stay_deleted();
        EXPECT_EQ(normalized_for_save(manifest()).segments.size(), 1u);
      });
}

INSTANTIATE_TEST_SUITE_P(Faults, CompactionCrashTest,
                         ::testing::Values(CrashCase{false, false}, CrashCase{false, true}, CrashCase{true, true}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.torn ? "Torn" : "Clean") +
                                  (info.param.crash ? "ThenPowerLoss" : "Only");
                         });

}  // namespace
}  // namespace quivra::storage
