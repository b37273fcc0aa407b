// The write-ahead log: exact lines and checkpoint text, strict record
// reading, the cut of a damaged last line, appends and checkpoints.
#include "storage/wal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fault_injection_fs.h"
#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/env.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

using quivra::test_util::read_text;

using quivra::test_util::write_text;

// Golden flush record: compact JSON with the keys in the order segment, since_id, doc_count. It is
// both the expected append output and a parser input.
constexpr const char* kLine1 = R"({"segment":"seg_00001.parquet","since_id":1,"doc_count":100})";
// Its since_id of 101 is kLine1's since_id plus kLine1's doc_count.
constexpr const char* kLine2 = R"({"segment":"seg_00002.parquet","since_id":101,"doc_count":5})";

// The segments directory of table "t" exists from the start, so checkpoint tests only need to add
// or remove segment files.
class WalTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    fs::create_directories(segments_dir());
  }
  std::string flush_log() const { return wal_flush_log_path(dir_, "t"); }
  std::string segments_dir() const { return (fs::path(dir_) / "t" / "segments").string(); }
  // The content is a placeholder: only the file's presence is looked at.
  void touch_segment(const std::string& name) const { write_text(segments_dir() + "/" + name, "x"); }
};

// Exact text of paths, lines and checkpoint, which other readers of these files depend on.
TEST(WalText, GoldenLinesAndCheckpoint) {
  // All three files sit under <root>/<table>/wal.
  EXPECT_EQ(wal_flush_log_path("/db", "t"), "/db/t/wal/flush.jsonl");
  EXPECT_EQ(wal_compaction_log_path("/db", "t"), "/db/t/wal/compaction.jsonl");
  EXPECT_EQ(wal_checkpoint_path("/db", "t"), "/db/t/wal/checkpoint.json");

  EXPECT_EQ(wal_flush_line({"seg_00001.parquet", 1, 100}), kLine1);
  EXPECT_EQ(
      wal_compaction_line({{"seg_00001.parquet", "seg_00002.parquet"}, {"seg_00003.parquet"}, {1}}),
      R"({"removed":["seg_00001.parquet","seg_00002.parquet"],"added":["seg_00003.parquet"],"added_tiers":[1]})");
  // Empty lists are still written as [], never left out.
  EXPECT_EQ(wal_compaction_line({{}, {"seg_00003.parquet"}, {}}),
            R"({"removed":[],"added":["seg_00003.parquet"],"added_tiers":[]})");
  // Unlike the log lines, the checkpoint is pretty-printed with two-space indents and has no final
  // line feed.
  EXPECT_EQ(wal_checkpoint_text({"seg_00002.parquet", 1700000000}),
            "{\n  \"last_segment\": \"seg_00002.parquet\",\n  \"committed_unix_secs\": 1700000000\n}");

  // Lines read back as what was written.
  ASSERT_OK_AND_ASSIGN(auto flush, parse_wal_flush_line(kLine1));
  EXPECT_EQ(flush, (WalFlushRecord{"seg_00001.parquet", 1, 100}));
  // Tiers 0 and 255 cover the whole u8 range in a round trip.
  const WalCompactionRecord compaction{
      {"seg_00001.parquet"}, {"seg_00004.parquet", "seg_00005.parquet"}, {0, 255}};
  ASSERT_OK_AND_ASSIGN(auto back, parse_wal_compaction_line(wal_compaction_line(compaction)));
  EXPECT_EQ(back, compaction);
}

// The reader is lenient about form. Keys may come in any order. Unknown keys are skipped, even a
// repeated one with a nested value. White space may surround the line. A positional array form is
// read too, here with since_id at UINT64_MAX.
TEST(WalText, RecordForms) {
  struct Case {
    std::string line;
    WalFlushRecord want;
  };
  const std::vector<Case> flush = {
      {R"({"doc_count":3,"since_id":2,"segment":"seg_00007.parquet"})", {"seg_00007.parquet", 2, 3}},
      {R"({"segment":"seg_7.parquet","x":{"y":[1,{"z":null}]},"x":1,"since_id":0,"doc_count":1})",
       {"seg_7.parquet", 0, 1}},
      {" \t" + std::string(kLine1) + "\t\r ", {"seg_00001.parquet", 1, 100}},
      {R"(["seg_00001.parquet", 18446744073709551615, 2])", {"seg_00001.parquet", UINT64_MAX, 2}},
  };
  for (const Case& c : flush) {
    ASSERT_OK_AND_ASSIGN(auto r, parse_wal_flush_line(c.line));
    EXPECT_EQ(r, c.want) << c.line;
  }
  // A missing added_tiers reads as an empty list.
  ASSERT_OK_AND_ASSIGN(auto no_tiers,
                       parse_wal_compaction_line(R"({"added":["seg_00002.parquet"],"removed":[]})"));
  EXPECT_EQ(no_tiers, (WalCompactionRecord{{}, {"seg_00002.parquet"}, {}}));
  // The array form may stop after removed and added.
  ASSERT_OK_AND_ASSIGN(auto as_array, parse_wal_compaction_line(R"([["seg_00001.parquet"],[]])"));
  EXPECT_EQ(as_array, (WalCompactionRecord{{"seg_00001.parquet"}, {}, {}}));

  // The ids a merge left out travel under "purged", written only when there
  // are any, in the object form only.
  const WalCompactionRecord purging{{"seg_00001.parquet"}, {"seg_00002.parquet"}, {1}, {3, 18446744073709551615u}};
  // "purged" comes last and is written only because the list is non-empty.
  EXPECT_EQ(wal_compaction_line(purging),
            R"({"removed":["seg_00001.parquet"],"added":["seg_00002.parquet"],"added_tiers":[1],)"
            R"("purged":[3,18446744073709551615]})");
  ASSERT_OK_AND_ASSIGN(auto purged_back, parse_wal_compaction_line(wal_compaction_line(purging)));
  EXPECT_EQ(purged_back, purging);
  // "purged" is found in any key position.
  ASSERT_OK_AND_ASSIGN(auto purged_first,
                       parse_wal_compaction_line(R"({"purged":[7],"added":[],"removed":["seg_00001.parquet"]})"));
  EXPECT_EQ(purged_first, (WalCompactionRecord{{"seg_00001.parquet"}, {}, {}, {7}}));
}

// The reader is strict about content. Required keys must appear once with the exact name and case.
// Values must fit their type. doc_count must be non-zero. segment must be a plain segment file
// name, so "../../etc" is refused. Arrays need exactly three elements, and an extra one is
// reported as trailing characters.
TEST(WalText, RecordErrors) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> flush = {
      {R"({"segment":"seg_00001.parquet","since_id":1})", "missing field `doc_count` at line 1 column 43"},
      {R"({"since_id":1})", "missing field `segment` at line 1 column 13"},
      {R"({"segment":"seg_00001.parquet","since_id":1,"since_id":2,"doc_count":3})",
       "duplicate field `since_id` at line 1 column 54"},
      {R"({"segment":"seg_00001.parquet","since_id":-1,"doc_count":3})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {R"({"segment":"seg_00001.parquet","since_id":1.5,"doc_count":3})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 45"},
      {R"({"segment":"seg_00001.parquet","since_id":1,"doc_count":0})",
       "invalid value: integer `0`, expected a non-zero document count at line 1 column 57"},
      {R"({"segment":"../../etc","since_id":1,"doc_count":2})",
       "invalid value: string \"../../etc\", expected a segment file name at line 1 column 22"},
      {R"({"Segment":"seg_00001.parquet","since_id":1,"doc_count":2})",
       "missing field `segment` at line 1 column 57"},
      {"5", "invalid type: integer `5`, expected struct WalFlushRecord at line 1 column 1"},
      {R"(["seg_00001.parquet",1])",
       "invalid length 2, expected struct WalFlushRecord with 3 elements at line 1 column 23"},
      {R"(["seg_00001.parquet",1,2,3])", "trailing characters at line 1 column 26"},
      {std::string(kLine1) + " x", "trailing characters at line 1 column 62"},
  };
  for (const Case& c : flush) EXPECT_ERROR_TEXT(parse_wal_flush_line(c.line), c.error);

  // Tiers above 255 overflow u8. Names must be strings, and lists may not be null. A repeated
  // "purged" is an error, unlike a repeated unknown key.
  const std::vector<Case> compaction = {
      {R"({"removed":["seg_00001.parquet"]})", "missing field `added` at line 1 column 32"},
      {R"({"added":[]})", "missing field `removed` at line 1 column 11"},
      {R"({"removed":[],"added":[],"added_tiers":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 43"},
      {R"({"removed":[],"added":[1]})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"removed":null,"added":[]})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"([[]])", "invalid length 1, expected struct WalCompactionRecord with 3 elements at line 1 column 4"},
      {R"([[],[],[],[1]])", "trailing characters at line 1 column 11"},
      {R"({"removed":[],"added":[],"purged":[1],"purged":[2]})", "duplicate field `purged` at line 1 column 46"},
      {R"({"removed":[],"added":[],"purged":[-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      // "purged" is read once the rest of the record is whole.
      {R"({"purged":"x","removed":[]})", "missing field `added` at line 1 column 26"},
      {R"({"purged":"x","removed":5,"added":[]})",
       "invalid type: integer `5`, expected a sequence at line 1 column 25"},
      {R"({"purged":[],"purged":[],"added":[]})", "missing field `removed` at line 1 column 35"},
      {R"("x")", "invalid type: string \"x\", expected struct WalCompactionRecord at line 1 column 3"},
  };
  for (const Case& c : compaction) EXPECT_ERROR_TEXT(parse_wal_compaction_line(c.line), c.error);
}

// A zero doc_count is a no-op: no record is written and not even the wal directory is created.
TEST_F(WalTest, AppendAndReadFlushLog) {
  // Nothing at all for zero documents.
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00001.parquet", 1, 0, true));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "t" / "wal"));
  ASSERT_OK_AND_ASSIGN(auto none, wal_read_flush_log(dir_, "t"));
  EXPECT_TRUE(none.empty());

  // The last argument does not change the written text: both calls produce plain lines ending in a
  // line feed.
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00001.parquet", 1, 100, true));
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00002.parquet", 101, 5, false));
  EXPECT_EQ(read_text(flush_log()), std::string(kLine1) + "\n" + kLine2 + "\n");
  ASSERT_OK_AND_ASSIGN(auto records, wal_read_flush_log(dir_, "t"));
  EXPECT_EQ(records,
            (std::vector<WalFlushRecord>{{"seg_00001.parquet", 1, 100}, {"seg_00002.parquet", 101, 5}}));

  // An invalid segment name is refused before anything is written.
  EXPECT_ERROR_TEXT(wal_append_flush(dir_, "t", "../seg_00003.parquet", 1, 1, true),
                    "invalid segment file name `../seg_00003.parquet`");
  ASSERT_OK(wal_sync_flush_log(dir_, "t"));
  // Removing the log when it is already gone still succeeds.
  ASSERT_OK(wal_remove_flush_log(dir_, "t"));
  EXPECT_FALSE(fs::exists(flush_log()));
  ASSERT_OK(wal_remove_flush_log(dir_, "t"));
}

TEST_F(WalTest, ReadingSkipsBlankLinesAndRefusesDamageInTheMiddle) {
  // A CRLF ending, an empty line and a line of only white space are all skipped, and a last line
  // without its line feed still counts.
  write_text(flush_log(), std::string(kLine1) + "\r\n\n  \t \xc2\xa0\n" + kLine2);  // no final line feed
  ASSERT_OK_AND_ASSIGN(auto records, wal_read_flush_log(dir_, "t"));
  EXPECT_EQ(records.size(), 2u);

  write_text(flush_log(), std::string(kLine1) + "\nnot json\n" + kLine2 + "\n");
  EXPECT_ERROR_TEXT(wal_read_flush_log(dir_, "t"), "expected ident at line 1 column 2");
  // Bytes that are not UTF-8 in a middle line fail the whole read.
  write_text(flush_log(), std::string(kLine1) + "\n\xff\xfe\n" + kLine2 + "\n");
  EXPECT_ERROR_TEXT(wal_read_flush_log(dir_, "t"), "stream did not contain valid UTF-8");
  // A well-formed middle record with doc_count 0 also fails, with the parser's own message.
  write_text(flush_log(), std::string(kLine1) +
                              "\n{\"segment\":\"seg_00002.parquet\",\"since_id\":1,\"doc_count\":0}\n" +
                              kLine2);
  EXPECT_ERROR_TEXT(wal_read_flush_log(dir_, "t"),
                    "invalid value: integer `0`, expected a non-zero document count at line 1 column 57");
}

// Only the last line may be damaged. It is dropped with a logged notice that names the log, and
// the records before it are returned.
TEST_F(WalTest, DamagedLastLineIsCut) {
  // The first 30 characters of kLine2, as a torn append would leave them.
  const std::string torn = std::string(kLine2).substr(0, 30);
  const std::string tails[] = {
      torn,                                        // torn append
      "{}\n",                                      // complete but invalid
      std::string(kLine2).substr(0, 20) + "\xc3",  // cut inside a character
  };
  for (const std::string& tail : tails) {
    write_text(flush_log(), std::string(kLine1) + "\n" + tail);
    test_util::LogCapture log;
    auto records = wal_read_flush_log(dir_, "t");
    const std::string err = log.take();
    ASSERT_OK(records);
    EXPECT_EQ(*records, (std::vector<WalFlushRecord>{{"seg_00001.parquet", 1, 100}}));
    EXPECT_THAT(err, ::testing::StartsWith("quivra: " + flush_log() + ": "));

    // The next append replaces the damaged tail, so the log stays readable.
    ASSERT_OK(wal_append_flush(dir_, "t", "seg_00002.parquet", 101, 5, true));
    EXPECT_EQ(read_text(flush_log()), std::string(kLine1) + "\n" + kLine2 + "\n");
  }
  // A complete last line without its line feed is kept and continued.
  write_text(flush_log(), kLine1);
  // A whole last line without its line feed is kept. The append supplies the missing line feed
  // before kLine2.
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00002.parquet", 101, 5, true));
  EXPECT_EQ(read_text(flush_log()), std::string(kLine1) + "\n" + kLine2 + "\n");
}

TEST_F(WalTest, CompactionLog) {
  // A compaction with nothing removed and nothing added writes nothing, even with tiers given.
  ASSERT_OK(wal_append_compaction(dir_, "t", {}, {}, {1, 2}));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "t" / "wal"));
  ASSERT_OK(wal_append_compaction(dir_, "t", {"seg_00001.parquet", "seg_00002.parquet"},
                                  {"seg_00003.parquet"}, {1}));
  // A record that only removes has empty added and added_tiers lists.
  ASSERT_OK(wal_append_compaction(dir_, "t", {"seg_00003.parquet"}, {}, {}));
  EXPECT_EQ(
      read_text(wal_compaction_log_path(dir_, "t")),
      R"({"removed":["seg_00001.parquet","seg_00002.parquet"],"added":["seg_00003.parquet"],"added_tiers":[1]})"
      "\n"
      R"({"removed":["seg_00003.parquet"],"added":[],"added_tiers":[]})"
      "\n");
  ASSERT_OK_AND_ASSIGN(auto records, wal_read_compaction_log(dir_, "t"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].added_tiers, std::vector<uint8_t>{1});
  // Names must follow the segment naming pattern, so "x.parquet" is refused.
  EXPECT_ERROR_TEXT(wal_append_compaction(dir_, "t", {"x.parquet"}, {}, {}),
                    "invalid segment file name `x.parquet`");
  ASSERT_OK(wal_remove_compaction_log(dir_, "t"));
  // A removed log reads as no records.
  ASSERT_OK_AND_ASSIGN(records, wal_read_compaction_log(dir_, "t"));
  EXPECT_TRUE(records.empty());
}

// Only a log that is not there reads as no records: a failed look-up never
// hides the records, and a failed read is an error, never an empty log.
TEST_F(WalTest, OnlyAMissingLogReadsAsEmpty) {
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00001.parquet", 1, 100, true));
  ASSERT_OK(wal_append_compaction(dir_, "t", {"seg_00001.parquet"}, {"seg_00002.parquet"}, {1}));
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  // Every stat call fails, yet both logs still read in full, so a failed existence check never
  // turns into "no log".
  faulty.inject({.kind = core::FaultKind::Stat, .nth = 1, .keep_failing = true});
  ASSERT_OK_AND_ASSIGN(auto flushes, wal_read_flush_log(dir_, "t", faulty));
  EXPECT_EQ(flushes, (std::vector<WalFlushRecord>{{"seg_00001.parquet", 1, 100}}));
  ASSERT_OK_AND_ASSIGN(auto compactions, wal_read_compaction_log(dir_, "t", faulty));
  EXPECT_EQ(compactions.size(), 1u);

  // With reads failing, both readers return the fault instead of an empty list.
  faulty.inject({.kind = core::FaultKind::Read, .nth = 1, .keep_failing = true});
  EXPECT_ERROR_TEXT(wal_read_flush_log(dir_, "t", faulty), "injected fault");
  EXPECT_ERROR_TEXT(wal_read_compaction_log(dir_, "t", faulty), "injected fault");
  // Appending reads the log first (to cut a damaged tail): a failed read
  // leaves it as it was.
  EXPECT_ERROR_TEXT(wal_append_flush(dir_, "t", "seg_00003.parquet", 101, 5, true, faulty), "injected fault");
  faulty.clear_fault();
  // The failed append left the log with its single original line.
  EXPECT_EQ(read_text(flush_log()), std::string(kLine1) + "\n");

  // Missing logs, also below a path that is not a directory, are empty.
  ASSERT_OK_AND_ASSIGN(auto none, wal_read_flush_log(dir_, "other", faulty));
  EXPECT_TRUE(none.empty());
  write_text(path("file"), "x");
  // A log path below a regular file reads as missing, so the result is empty.
  ASSERT_OK_AND_ASSIGN(none, wal_read_flush_log(path("file"), "t", faulty));
  EXPECT_TRUE(none.empty());
  // A directory in the log's place is there but cannot be read.
  fs::create_directories(wal_flush_log_path(dir_, "d"));
  // A directory at the log path is reported with the OS error text.
  EXPECT_ERROR_TEXT(wal_read_flush_log(dir_, "d"), "Is a directory (os error 21)");
}

TEST_F(WalTest, NothingIsCreatedWithoutALog) {
  // Without a log, sync, remove and checkpoint all succeed. The checkpoint reports false and
  // nothing is created.
  ASSERT_OK(wal_sync_flush_log(dir_, "t"));
  ASSERT_OK(wal_remove_flush_log(dir_, "t"));
  ASSERT_OK(wal_remove_compaction_log(dir_, "t"));
  ASSERT_OK_AND_ASSIGN(bool taken, wal_checkpoint(dir_, "t", {"seg_00001.parquet"}, segments_dir()));
  EXPECT_FALSE(taken);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "t" / "wal"));
}

// A record whose segment is neither listed nor on disk was merged away: it
// no longer holds the log back. One on disk but not listed still does.
TEST_F(WalTest, CheckpointPassesOverSegmentsMergedAway) {
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00001.parquet", 1, 10, false));
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00002.parquet", 11, 10, false));
  // seg_00003 is listed and on disk. seg_00002 is on disk but not listed. seg_00001 is neither.
  touch_segment("seg_00003.parquet");
  touch_segment("seg_00002.parquet");
  ASSERT_OK_AND_ASSIGN(bool taken, wal_checkpoint(dir_, "t", {"seg_00003.parquet"}, segments_dir()));
  // seg_00002, on disk but unlisted, holds the log back, so no checkpoint is taken.
  EXPECT_FALSE(taken);
  fs::remove(fs::path(segments_dir()) / "seg_00002.parquet");
  ASSERT_OK_AND_ASSIGN(taken, wal_checkpoint(dir_, "t", {"seg_00003.parquet"}, segments_dir()));
  // Once seg_00002 is gone, both records point to segments merged away. The checkpoint is taken
  // and the flush log removed.
  EXPECT_TRUE(taken);
  EXPECT_FALSE(fs::exists(flush_log()));
}

// A checkpoint needs every logged segment to be both in the list and on disk.
TEST_F(WalTest, Checkpoint) {
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00001.parquet", 1, 100, true));
  ASSERT_OK(wal_append_flush(dir_, "t", "seg_00002.parquet", 101, 5, true));
  touch_segment("seg_00001.parquet");
  const std::vector<std::string> listed = {"seg_00001.parquet", "seg_00002.parquet"};

  // Not yet: a segment missing from the list, a missing file, an empty list.
  for (const auto& segments :
       {std::vector<std::string>{"seg_00002.parquet"}, listed, std::vector<std::string>{}}) {
    ASSERT_OK_AND_ASSIGN(bool taken, wal_checkpoint(dir_, "t", segments, segments_dir()));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(fs::exists(flush_log()));
    EXPECT_FALSE(fs::exists(wal_checkpoint_path(dir_, "t")));
  }

  touch_segment("seg_00002.parquet");
  // Read before the checkpoint, so the written time must be at least this value.
  const uint64_t before = core::unix_time_secs().value();
  ASSERT_OK_AND_ASSIGN(bool taken, wal_checkpoint(dir_, "t", listed, segments_dir()));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(fs::exists(flush_log()));
  const std::string text = read_text(wal_checkpoint_path(dir_, "t"));
  const std::string prefix = "{\n  \"last_segment\": \"seg_00002.parquet\",\n  \"committed_unix_secs\": ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  ASSERT_EQ(text.substr(text.size() - 2), "\n}");
  // The seconds lie between the fixed prefix and the closing "\n}".
  const uint64_t secs = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - 2));
  EXPECT_GE(secs, before);
  // Five seconds of slack for a slow run.
  EXPECT_LE(secs, before + 5);

  // With the log gone there is nothing to checkpoint. The call reports false and leaves the
  // checkpoint file as it was.
  ASSERT_OK_AND_ASSIGN(taken, wal_checkpoint(dir_, "t", listed, segments_dir()));
  EXPECT_FALSE(taken);
  EXPECT_EQ(read_text(wal_checkpoint_path(dir_, "t")), text);

  // A damaged log is reported, not checkpointed.
  write_text(flush_log(), std::string("garbage\n") + kLine1 + "\n");
  EXPECT_TRUE(wal_checkpoint(dir_, "t", listed, segments_dir()).is_error());
}

}  // namespace
}  // namespace quivra::storage
