// The deleted-id list: the id-list reader, the file form, strict reading
// (absent is empty, damaged is an error) and durable replacement.
#include "storage/tombstones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

using quivra::test_util::read_text;

using quivra::test_util::write_text;

// The reader keeps ids in file order with duplicates, so "[\n  42,\n  3,\r\n\t3\n]\n" gives {42,
// 3, 3}. White space may be space, tab, CR or LF, before, inside and after the array, and the full
// unsigned 64-bit range is accepted.
TEST(IdListJson, AcceptsArraysOfUnsignedIntegersWithWhiteSpace) {
  const std::pair<std::string, std::vector<uint64_t>> cases[] = {
      {"[3,17,42]", {3, 17, 42}},
      {"[]", {}},
      {" \t\r\n[ ]\n", {}},
      {"[\n  42,\n  3,\r\n\t3\n]\n", {42, 3, 3}},
      {"[0,18446744073709551615]", {0, UINT64_MAX}},
  };
  for (const auto& [text, ids] : cases) {
    auto parsed = parse_id_list_json(text);
    ASSERT_TRUE(parsed.is_ok()) << text << ": " << parsed.message();
    // Each case must parse and give exactly the listed ids, in order.
    EXPECT_EQ(*parsed, ids) << text;
  }
}

// Each refusal message ends in a line and column. A form feed after "[1]" is not taken as white
// space, so it is trailing characters. An exponent such as 1e2 is reported as floating point
// `100.0`, never as the integer 100.
TEST(IdListJson, RefusesEverythingElseWithAPositionedMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\f", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"[-1]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"[1e2]", "invalid type: floating point `100.0`, expected u64 at line 1 column 4"},
      {"[\"4\"]", "invalid type: string \"4\", expected u64 at line 1 column 4"},
      {"[null]", "invalid type: null, expected u64 at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    // The trace names the input on any failure, since several messages look alike.
    SCOPED_TRACE("input '" + text + "'");
    EXPECT_ERROR_TEXT(parse_id_list_json(text), message);
  }
  // A number beyond 64 bits is a float to the JSON reader, never a wrapped id.
  EXPECT_TRUE(parse_id_list_json("[18446744073709551616]").is_error());
  // Much longer literals are refused the same way, never truncated to 64 bits.
  EXPECT_TRUE(parse_id_list_json("[99999999999999999999999]").is_error());
}

// The written form is sorted, deduplicated and has no spaces, so {42, 3, 17, 3} becomes
// "[3,17,42]".
TEST(IdListJson, FileFormIsCompactSortedAndUnique) {
  EXPECT_EQ(id_list_json({42, 3, 17, 3}), "[3,17,42]");
  EXPECT_EQ(id_list_json({UINT64_MAX, 0}), "[0,18446744073709551615]");
  EXPECT_EQ(id_list_json({}), "[]");
}

// Each test gets the tombstone path of table "docs" under a fresh temporary directory. Nothing is
// created there, so tests begin with no file and no parent directories.
class TombstoneFileTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    path_ = table_tombstones_path(dir_, "docs");
  }
  std::string path_;
};

TEST_F(TombstoneFileTest, PathAndRoundTrip) {
  EXPECT_EQ(table_tombstones_path("/db", "t"), "/db/t/indexes/tombstones.bin");
  // A trailing slash on the root gives the same path.
  EXPECT_EQ(table_tombstones_path("/db/", "t"), "/db/t/indexes/tombstones.bin");

  ASSERT_OK_AND_ASSIGN(TombstoneSet none, read_tombstone_file(path_));  // no directory even
  EXPECT_TRUE(none.empty());

  // The write succeeds although no directory existed, so it creates the parent directories.
  ASSERT_OK(write_tombstone_file(path_, {42, 3, 17}));
  EXPECT_EQ(read_text(path_), "[3,17,42]");
  // No temporary file of the replacement is left behind, under either of two likely names.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::path(path_).replace_extension("bin.tmp")));
  ASSERT_OK_AND_ASSIGN(TombstoneSet back, read_tombstone_file(path_));
  EXPECT_EQ(back, (TombstoneSet{3, 17, 42}));

  // An empty set removes the file instead of writing "[]". Repeating it with no file present still
  // succeeds.
  ASSERT_OK(write_tombstone_file(path_, {}));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_OK(write_tombstone_file(path_, {}));  // nothing to remove
}

TEST_F(TombstoneFileTest, ReadsAnyOrderAndLayout) {
  // Pretty-printed, unsorted, repeated ids load into a set, so duplicates collapse.
  write_text(path_, "[\n  42,\n  3,\n  17,\n  3\n]\n");
  ASSERT_OK_AND_ASSIGN(TombstoneSet ids, read_tombstone_file(path_));
  EXPECT_EQ(ids, (TombstoneSet{3, 17, 42}));
}

// A file that exists but cannot be parsed or read must fail rather than look like "no deletions".
// The prefix carries the table name taken from the path.
TEST_F(TombstoneFileTest, DamagedOrUnreadableFileIsAnErrorNotAnEmptyList) {
  // Each error names the table and the file.
  const std::string named = "table docs: " + path_ + ": ";
  // A text cut after a comma reports EOF at column 6, the end of the six characters.
  write_text(path_, "[3,17,");
  EXPECT_ERROR_TEXT(read_tombstone_file(path_), named + "EOF while parsing a value at line 1 column 6");
  write_text(path_, "");
  EXPECT_ERROR_TEXT(read_tombstone_file(path_), named + "EOF while parsing a value at line 1 column 0");
  write_text(path_, "[3,-17]");
  EXPECT_TRUE(read_tombstone_file(path_).is_error());

  fs::remove(path_);
  // A directory at the file's path exists but cannot be read, and the OS error text is passed on.
  fs::create_directories(path_);  // something is there, but it cannot be read as a file
  EXPECT_ERROR_TEXT(read_tombstone_file(path_), named + "Is a directory (os error 21)");
}

// Whether the list is missing is told by the error's kind: a path that leads
// nowhere (also through a file) is no deletions, any other failed read an
// error whatever its text.
TEST_F(TombstoneFileTest, OnlyANotFoundReadIsAnEmptyList) {
  write_text(path("file"), "x");
  // The path runs through a regular file, so the read fails without any file being found, and that
  // counts as no deletions.
  ASSERT_OK_AND_ASSIGN(TombstoneSet none, read_tombstone_file(path("file") + "/tombstones.bin"));
  EXPECT_TRUE(none.empty());

  ASSERT_OK(write_tombstone_file(path_, {5}));
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  // Only the first read fails. The same filesystem then reads the file normally, as the next call
  // shows.
  faulty.inject({.kind = core::FaultKind::Read, .nth = 1});
  EXPECT_ERROR_TEXT(read_tombstone_file(path_, faulty), "table docs: " + path_ + ": injected fault");
  ASSERT_OK_AND_ASSIGN(TombstoneSet back, read_tombstone_file(path_, faulty));
  EXPECT_EQ(back, TombstoneSet{5});

  write_text(path_, "[5,");
  const core::Result<TombstoneSet> damaged = read_tombstone_file(path_);
  // Damaged content is classified as corruption, not merely as some error.
  EXPECT_TRUE(damaged.is_corruption()) << damaged.message();
}

TEST_F(TombstoneFileTest, EveryFailedOrCrashedReplacementLeavesOldOrNewList) {
  const TombstoneSet old_ids = {1, 2, 3};
  const TombstoneSet new_ids = {1, 2, 3, 9};
  // Learn the number of steps of one replacement.
  ASSERT_OK(write_tombstone_file(path_, old_ids));
  // A counting filesystem with no fault injected records how many filesystem steps one successful
  // replacement takes.
  uint64_t steps = 0;
  {
    core::FaultInjectionFileSystem counting(core::default_file_system());
    ASSERT_OK(write_tombstone_file(path_, new_ids, counting));
    steps = counting.count(core::FaultKind::Any);
  }
  // At least the four steps named must be counted, or the loop below would skip some of them.
  ASSERT_GE(steps, 4u);  // write, sync, rename, directory sync
  // One run for each step up to the counted total, trying each of the two partial-write settings.
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {false, true}}, [&](const test_util::FaultStep& step) {
        // Each run starts from a clean directory holding the old list.
        fs::remove_all(dir_);
        ASSERT_OK(write_tombstone_file(path_, old_ids));
        core::FaultInjectionFileSystem faulty(core::default_file_system());
        faulty.inject(step.fault);
        const core::Status st = write_tombstone_file(path_, new_ids, faulty);
        // A fault at any step must make the replacement report failure.
        EXPECT_TRUE(st.is_error());
        ASSERT_OK(faulty.simulate_crash());
        ASSERT_OK_AND_ASSIGN(TombstoneSet after, read_tombstone_file(path_));
        // After the simulated crash, the reread list is exactly the old or exactly the new list,
        // never a mix or empty.
        EXPECT_TRUE(after == old_ids || after == new_ids) << read_text(path_);
      });
}

}  // namespace
}  // namespace quivra::storage
