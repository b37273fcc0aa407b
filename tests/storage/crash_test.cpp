// Crash tests of a flush (segment file, log line, manifest, checkpoint) over
// the fault-injecting file system: a failure at every mutating step, followed
// by a simulated power loss, never leaves a manifest that names a missing or
// torn segment, and the log and manifest always read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/env.h"
#include "common/fault_injection_fs.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "docs";
constexpr uint64_t kDocsPerFlush = 20;

std::vector<SegmentDocument> docs_of_flush(uint32_t number) {
  std::vector<SegmentDocument> docs;
  for (uint64_t i = 0; i < kDocsPerFlush; ++i) {
    const uint64_t id = (number - 1) * kDocsPerFlush + i + 1;
    docs.push_back(
        SegmentDocument{id, "text of " + std::to_string(id), {{"k", std::to_string(id)}}, std::nullopt});
  }
  return docs;
}

// One flush as the table store runs it: the segment file (durable), the log
// line, the manifest (durable), then the checkpoint. During bulk ingest the
// line is not synced and no checkpoint is taken.
core::Status flush(core::FileSystem& fs, const std::string& root, uint32_t number, bool bulk) {
  const std::string name = segment_file_name(number);
  const std::string segments_dir = table_segments_dir(root, kTable);
  const auto docs = docs_of_flush(number);
  RETURN_IF_ERROR(write_segment_file((fs::path(segments_dir) / name).string(), docs, std::nullopt, {}, fs));
  RETURN_IF_ERROR(wal_append_flush(root, kTable, name, docs.front().id, docs.size(), !bulk, fs));
  const std::string manifest_path = table_manifest_path(root, kTable);
  TableManifestFile manifest;
  if (fs.exists(manifest_path)) {
    ASSIGN_OR_RETURN(manifest, load_table_manifest(manifest_path, fs));
  }
  ASSIGN_OR_RETURN(core::FileInfo info, fs.stat((fs::path(segments_dir) / name).string()));
  SegmentMeta meta{name,
                   docs.front().id,
                   docs.back().id,
                   tier_for_size(info.size),
                   next_generation(manifest),
                   core::unix_time_secs().value_or(0),
                   info.size,
                   docs.size(),
                   0};
  upsert_segment(manifest, meta);
  RETURN_IF_ERROR(save_table_manifest(manifest, manifest_path, fs));
  if (!bulk) RETURN_IF_ERROR(wal_checkpoint(root, kTable, manifest.segments, segments_dir, fs).status());
  return core::OkStatus();
}

// What a reopen reads: the manifest (when present) and the flush log must
// parse; every segment they name must exist and read back whole. Returns the
// segments the manifest lists.
std::vector<std::string> check_reopen(const std::string& root) {
  const std::string manifest_path = table_manifest_path(root, kTable);
  const std::string segments_dir = table_segments_dir(root, kTable);
  const auto check_segment = [&](const std::string& name) {
    const auto number = parse_segment_file_name(name);
    ASSERT_TRUE(number.has_value()) << name;
    auto docs = read_segment_docs((fs::path(segments_dir) / name).string());
    ASSERT_TRUE(docs.is_ok()) << name << ": " << docs.message();
    EXPECT_EQ(*docs, docs_of_flush(*number)) << name;
  };
  std::vector<std::string> listed;
  if (fs::exists(manifest_path)) {
    auto manifest = load_table_manifest(manifest_path);
    EXPECT_TRUE(manifest.is_ok()) << manifest.message();
    if (manifest.is_ok()) {
      listed = normalized_for_save(*manifest).segments;
      for (const std::string& name : listed) check_segment(name);
    }
  }
  test_util::LogCapture quiet;  // a cut tail is reported there
  auto log = wal_read_flush_log(root, kTable);
  EXPECT_TRUE(log.is_ok()) << log.message();
  if (log.is_ok()) {
    for (const WalFlushRecord& r : *log) {
      check_segment(r.segment);  // a logged segment was made durable first
      EXPECT_EQ(r.doc_count, kDocsPerFlush);
    }
  }
  return listed;
}

class CrashTest : public test_util::TempDirFixture<::testing::TestWithParam<bool>> {
 protected:

  // Two flushes done, on the plain file system.
  void reset() {
    fs::remove_all(dir_);
    for (uint32_t n = 1; n <= 2; ++n) ASSERT_OK(flush(core::default_file_system(), dir_, n, bulk()));
  }
  bool bulk() const { return GetParam(); }
};

TEST_P(CrashTest, FaultAtEveryStepOfAFlush) {
  reset();
  uint64_t steps = 0;
  {
    core::FaultInjectionFileSystem counting(core::default_file_system());
    ASSERT_OK(flush(counting, dir_, 3, bulk()));
    steps = counting.count(core::FaultKind::Any);
  }
  ASSERT_GE(steps, 6u);

  for (uint64_t k = 1; k <= steps; ++k) {
    for (const bool torn : {false, true}) {
      for (const bool keep_failing : {false, true}) {
        // A power loss drops what was not synced; a process that dies keeps
        // everything written, a torn last write included.
        for (const bool power_loss : {true, false}) {
          SCOPED_TRACE("step " + std::to_string(k) + (torn ? " torn" : "") +
                       (keep_failing ? " keep failing" : "") +
                       (power_loss ? " power loss" : " process exit"));
          reset();
          core::FaultInjectionFileSystem faulty(core::default_file_system());
          faulty.inject(core::Fault{core::FaultKind::Any, k, keep_failing, torn});
          const bool acknowledged = flush(faulty, dir_, 3, bulk()).is_ok();
          if (power_loss) ASSERT_OK(faulty.simulate_crash());

          const std::vector<std::string> listed = check_reopen(dir_);
          // Acknowledged flushes survive.
          std::vector<std::string> want = {segment_file_name(1), segment_file_name(2)};
          if (acknowledged) want.push_back(segment_file_name(3));
          if (!acknowledged && listed.size() == 3)
            want.push_back(segment_file_name(3));  // durable before the fault
          EXPECT_EQ(listed, want);

          // The table goes on: the next flush works and everything reads back.
          ASSERT_OK(flush(core::default_file_system(), dir_, 4, bulk()));
          const std::vector<std::string> after = check_reopen(dir_);
          ASSERT_FALSE(after.empty());
          EXPECT_EQ(after.back(), segment_file_name(4));
        }
      }
    }
  }
}

TEST_P(CrashTest, PowerLossWithoutFaults) {
  reset();
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  ASSERT_OK(flush(faulty, dir_, 3, bulk()));
  ASSERT_OK(faulty.simulate_crash());
  EXPECT_EQ(check_reopen(dir_),
            (std::vector<std::string>{segment_file_name(1), segment_file_name(2), segment_file_name(3)}));
  if (!bulk()) {
    // The checkpoint emptied the log.
    ASSERT_OK_AND_ASSIGN(auto log, wal_read_flush_log(dir_, kTable));
    EXPECT_TRUE(log.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Flush, CrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Bulk" : "Synced";
                         });

}  // namespace
}  // namespace quivra::storage
