// The build status and build manifest files: their exact texts, the reading
// rules (any damage reads as no status or as no records), replacement
// through a temporary sibling, and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/fault_injection_fs.h"
#include "common/test_util.h"
#include "db/build_status.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using test_util::read_text;
using test_util::write_text;

// The expected texts fix the layout: two-space indentation, keys in the order state, phase,
// segments_done, segments_total, message, updated_unix_secs, and no trailing newline after the
// closing brace.
TEST(BuildStatusText, KeysAndLayoutByState) {
  // A ready status with no phase and no message writes neither key, but both counts are written
  // even when they are zero.
  EXPECT_EQ(index_build_status_text({IndexBuildState::Ready, std::nullopt, 0, 0, std::nullopt, 17}),
            "{\n  \"state\": \"ready\",\n  \"segments_done\": 0,\n  \"segments_total\": 0,\n"
            "  \"updated_unix_secs\": 17\n}");
  // The message key sits between segments_total and updated_unix_secs, and its embedded quotes are
  // escaped as \" inside the JSON string.
  EXPECT_EQ(index_build_status_text({IndexBuildState::Failed, std::nullopt, 0, 0, "bad \"x\"", 5}),
            "{\n  \"state\": \"failed\",\n  \"segments_done\": 0,\n  \"segments_total\": 0,\n"
            "  \"message\": \"bad \\\"x\\\"\",\n  \"updated_unix_secs\": 5\n}");
  // A phase is written in snake case right after state, so MergeBm25 becomes "merge_bm25".
  EXPECT_EQ(index_build_status_text({IndexBuildState::Building, IndexBuildPhase::MergeBm25, 3, 4, std::nullopt, 9}),
            "{\n  \"state\": \"building\",\n  \"phase\": \"merge_bm25\",\n  \"segments_done\": 3,\n"
            "  \"segments_total\": 4,\n  \"updated_unix_secs\": 9\n}");
  // The per-segment phase run alone marks its building statuses, after the
  // other keys.
  IndexBuildStatus alone{IndexBuildState::Building, IndexBuildPhase::SegmentBm25, 1, 4, std::nullopt, 9};
  // segment_phase_only is written only when true, and then as the last key after
  // updated_unix_secs; the statuses above leave it false and show no such key.
  alone.segment_phase_only = true;
  EXPECT_EQ(index_build_status_text(alone),
            "{\n  \"state\": \"building\",\n  \"phase\": \"segment_bm25\",\n  \"segments_done\": 1,\n"
            "  \"segments_total\": 4,\n  \"updated_unix_secs\": 9,\n  \"segment_phase_only\": true\n}");
  // An empty record list still writes the segments key, with an empty array.
  EXPECT_EQ(index_build_manifest_text({}), "{\n  \"segments\": []\n}");
  // Each record is written as an object with segment, sparse_done and parquet_mtime_secs in that
  // order, nested at four and six spaces.
  EXPECT_EQ(index_build_manifest_text({{{"seg_00001.parquet", true, 12}}}),
            "{\n  \"segments\": [\n    {\n      \"segment\": \"seg_00001.parquet\",\n      \"sparse_done\": true,\n"
            "      \"parquet_mtime_secs\": 12\n    }\n  ]\n}");
}

TEST(BuildStatusText, EveryStatusReadsBackAsWritten) {
  // The failed case carries a newline and a non-ASCII character in its message and UINT64_MAX as
  // its time, so the writer's escaping and the reader's 64-bit range must agree. The trailing true
  // on the last case sets segment_phase_only.
  for (const IndexBuildStatus& s :
       {IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::SegmentBm25, 1, 2, std::nullopt, 3},
        IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::TableIndexes, 2, 2, std::nullopt, 3},
        IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::ReloadTexts, 0, 0, std::nullopt, 0},
        IndexBuildStatus{IndexBuildState::Failed, std::nullopt, 0, 0, "\n\u00e9", UINT64_MAX},
        IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::SegmentBm25, 2, 5, std::nullopt, 3, true}}) {
    // The written text must parse without error and compare equal to the status it came from.
    ASSERT_OK_AND_ASSIGN(IndexBuildStatus back, parse_index_build_status(index_build_status_text(s)));
    EXPECT_EQ(back, s);
  }
}

TEST(BuildStatusText, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<IndexBuildStatus> want;
  };
  const IndexBuildStatus ready{IndexBuildState::Ready, std::nullopt, 0, 0, std::nullopt, 7};
  // Accepted forms: keys in any order, null phase or message, unknown keys, an enum given as a
  // one-key object, a positional array of six items, and surrounding whitespace; missing counts
  // read as 0. A count of 4294967296 is refused, even though updated_unix_secs takes UINT64_MAX
  // above. Duplicate keys, trailing text, a seven-item array and a non-boolean segment_phase_only
  // also read as no status.
  const std::vector<Case> cases = {
      {R"({"updated_unix_secs": 7, "state": "ready"})", ready},
      {R"({"state": "ready", "phase": null, "message": null, "updated_unix_secs": 7, "extra": [1, {}]})", ready},
      {R"({"state": {"ready": null}, "updated_unix_secs": 7})", ready},
      {R"({"state": "building", "phase": {"reload_texts": null}, "segments_total": 4, "updated_unix_secs": 1})",
       IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::ReloadTexts, 0, 4, std::nullopt, 1}},
      {R"(["failed", null, 1, 2, "m", 3])",
       IndexBuildStatus{IndexBuildState::Failed, std::nullopt, 1, 2, "m", 3}},
      {"  {\"state\": \"ready\", \"updated_unix_secs\": 7}\n\t ", ready},
      {R"({"state": "building", "segment_phase_only": true, "phase": "segment_bm25", "updated_unix_secs": 1})",
       IndexBuildStatus{IndexBuildState::Building, IndexBuildPhase::SegmentBm25, 0, 0, std::nullopt, 1, true}},
      {R"({"state": "ready", "segment_phase_only": null, "updated_unix_secs": 7})", ready},
      {R"({"state": "ready", "segment_phase_only": false, "updated_unix_secs": 7})", ready},
      // Each of these reads as no status.
      {R"({"state": "ready"})", std::nullopt},
      {R"({"state": "done", "updated_unix_secs": 7})", std::nullopt},
      {R"({"state": "ready", "phase": "merge", "updated_unix_secs": 7})", std::nullopt},
      {R"({"state": "ready", "state": "ready", "updated_unix_secs": 7})", std::nullopt},
      {R"({"state": "ready", "segments_done": 4294967296, "updated_unix_secs": 7})", std::nullopt},
      {R"({"state": "ready", "updated_unix_secs": -1})", std::nullopt},
      {R"({"state": "ready", "updated_unix_secs": 7} x)", std::nullopt},
      {R"(["ready", null, 0, 0, null])", std::nullopt},
      {R"(["building", "segment_bm25", 0, 0, null, 1, true])", std::nullopt},
      {R"({"state": "ready", "segment_phase_only": 1, "updated_unix_secs": 7})", std::nullopt},
      {R"({"state": "ready", "segment_phase_only": true, "segment_phase_only": true, "updated_unix_secs": 7})",
       std::nullopt},
      {R"({"state": "ready", "updated_unix_secs": 7)", std::nullopt},
      {"", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  // Every case overwrites the same status file in one fresh directory, so each read sees only that
  // case's text.
  const std::string root = test_util::fresh_temp_dir("quivra_build_status");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(build_status_path(root, "t"), c.text);
    // The reader reports damage as nullopt rather than as an error status.
    EXPECT_EQ(read_index_build_status(Table(root, "t", core::default_file_system())), c.want);
  }
  // With the file gone, reading likewise gives nullopt.
  fs::remove(build_status_path(root, "t"));
  EXPECT_EQ(read_index_build_status(Table(root, "t", core::default_file_system())), std::nullopt);
}

// A missing parquet_mtime_secs reads as 0, and records may be objects or positional arrays. One
// bad record, such as one lacking sparse_done, empties the whole list instead of dropping only
// that record.
TEST(BuildManifestText, ReadingRules) {
  struct Case {
    std::string text;
    std::vector<SegmentBuildRecord> want;
  };
  const std::vector<Case> cases = {
      {R"({"segments": [{"segment": "a", "sparse_done": true}]})", {{"a", true, 0}}},
      {R"({"other": 1, "segments": [["a", false, 3], ["b", true]]})", {{"a", false, 3}, {"b", true, 0}}},
      {R"([[{"sparse_done": true, "segment": "c", "parquet_mtime_secs": 9}]])", {{"c", true, 9}}},
      // Damage gives no records.
      {R"({"segments": [{"segment": "a"}]})", {}},
      {R"({"segments": [["a"]]})", {}},
      {R"({"segments": [], "segments": []})", {}},
      {R"({})", {}},
      {R"({"segments": []} [])", {}},
      {"not json", {}},
  };
  const std::string root = test_util::fresh_temp_dir("quivra_build_manifest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(build_manifest_path(root, "t"), c.text);
    EXPECT_EQ(read_index_build_manifest(Table(root, "t", core::default_file_system())).segments, c.want);
  }
}

TEST(BuildStatusFiles, WritersReplaceThroughTheirTemporarySiblings) {
  const std::string root = test_util::fresh_temp_dir("quivra_build_writers") + "/db";
  // Every write below goes through the fault-injecting wrapper, while the checks use
  // std::filesystem directly on disk.
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  // The `fs::` in later calls still names the std::filesystem alias, because lookup of a name
  // before `::` ignores variables such as this reference.
  core::FileSystem& fs = faulty;

  ASSERT_OK(write_build_phase_status(Table(root, "t", fs), IndexBuildPhase::SegmentBm25, 0, 3));
  ASSERT_OK(write_index_build_manifest(Table(root, "t", fs), {{{"seg_00001.parquet", true, 4}}}));
  // The exact bytes are kept so the failed writes below can be shown to leave both files
  // untouched.
  const std::string status_before = read_text(build_status_path(root, "t"));
  const std::string manifest_before = read_text(build_manifest_path(root, "t"));

  // A write that tears leaves the previous file whole and no sibling behind.
  for (core::FaultKind kind : {core::FaultKind::Write, core::FaultKind::Rename}) {
    // The fault is set again before the manifest write, so each writer meets a torn first write or
    // first rename of its own.
    faulty.inject(core::Fault{.kind = kind, .nth = 1, .partial_write = true});
    EXPECT_FALSE(write_build_failed_status(Table(root, "t", fs), "boom").is_ok());
    faulty.inject(core::Fault{.kind = kind, .nth = 1, .partial_write = true});
    EXPECT_FALSE(write_index_build_manifest(Table(root, "t", fs), {}).is_ok());
    // Clearing the fault lets the reads below and the later writes run normally.
    faulty.clear_fault();
    EXPECT_EQ(read_text(build_status_path(root, "t")), status_before);
    EXPECT_EQ(read_text(build_manifest_path(root, "t")), manifest_before);
    // The temporary sibling is the target path plus ".tmp", and a failed write must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(build_status_path(root, "t") + ".tmp"));
    EXPECT_FALSE(fs::exists(build_manifest_path(root, "t") + ".tmp"));
  }

  ASSERT_OK(write_build_failed_status(Table(root, "t", fs), "boom"));
  const std::optional<IndexBuildStatus> failed = read_index_build_status(Table(root, "t", fs));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, IndexBuildState::Failed);
  EXPECT_EQ(failed->message, "boom");
  // The failed status is stamped with a nonzero time by the writer itself.
  EXPECT_GT(failed->updated_unix_secs, 0u);

  ASSERT_OK(remove_index_build_status(Table(root, "t", fs)));
  EXPECT_FALSE(fs::exists(build_status_path(root, "t")));
  // Removing a status that is already gone still succeeds.
  EXPECT_OK(remove_index_build_status(Table(root, "t", fs)));
}

}  // namespace
}  // namespace quivra::db
