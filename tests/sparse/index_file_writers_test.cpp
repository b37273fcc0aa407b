// The whole-file writers of the sparse index files: the block-max postings
// file, the lexicon and the term-route file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/forwarding_fs.h"
#include "core/file_system.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "sparse/term_route.h"

namespace quivra::sparse {
namespace {

// Forwards to the operating system's file system and records the paths of
// the files written.
class RecordingFileSystem final : public test_util::ForwardingFileSystem {
 public:
  // Returns a copy taken under the lock, so callers can compare it while other threads may still
  // be writing.
  std::vector<std::string> written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

  // The path is recorded before forwarding, so a write that fails underneath is still listed; only
  // write_file calls are recorded, so renames and directory creation never appear here.
  core::Status write_file(const std::string& path, std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_.push_back(path);
    }
    return inner().write_file(path, data);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> written_;
};

// Spreads docs documents over terms w0, w1 and w2 by d % 3, with frequency 1 + d % 4; for docs = 2
// this gives w0: (0, 1) and w1: (1, 2). doc_count and avg_doc_len are set directly, not derived.
Bm25Snapshot small_snapshot(uint32_t docs) {
  Bm25Snapshot s;
  for (uint32_t d = 0; d < docs; ++d) s.postings["w" + std::to_string(d % 3)].push_back({d, 1 + d % 4});
  s.doc_count = docs;
  s.avg_doc_len = 2.0f;
  return s;
}

// One writer: the file name the table store gives it, the temporary sibling
// it must use, and two versions of contents (old, new) with their images.
struct WriterCase {
  const char* name;
  const char* file_name;
  const char* temp_name;
  // Writes version 0 or 1 to the given path through the given file system; image gives the bytes
  // that version must leave on disk, built from the encoder alone so the two can be compared byte
  // for byte.
  std::function<core::Status(core::FileSystem&, const std::string&, int)> write;  // version 0 or 1
  std::function<std::string(int)> image;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// Version 1 of each case differs from version 0 in size: qbm3 grows from 2 to 300 documents, the
// lexicon from one term to three, and the route table from one entry with one segment to two
// entries.
std::vector<WriterCase> writer_cases() {
  const auto lexicon = [](int v) {
    std::vector<std::string> terms = {"a"};
    if (v == 1) terms.insert(terms.end(), {"b", "c"});
    return terms;
  };
  const auto routes = [](int v) {
    std::vector<RouteEntry> entries;
    entries.push_back(RouteEntry{"a", {0}});
    if (v == 1) {
      entries[0].segments.push_back(1);
      entries.push_back(RouteEntry{"z", {3}});
    }
    return entries;
  };
  return {
      {"qbm3", "bm25.bin", "bm25.qbm3.tmp",
       [](core::FileSystem& fs, const std::string& path, int v) {
         return write_qbm3_file(fs, path, small_snapshot(v == 0 ? 2 : 300));
       },
       [](int v) { return encode_qbm3(small_snapshot(v == 0 ? 2 : 300)).value(); }},
      {"lexicon", "seg_00003.bm25.lex.bin", "seg_00003.bm25.lex.lex.tmp",
       [lexicon](core::FileSystem& fs, const std::string& path, int v) { return write_lexicon_file(fs, path, lexicon(v)); },
       [lexicon](int v) { return encode_lexicon(lexicon(v)); }},
      {"route", "bm25.route.bin", "bm25.route.route.tmp",
       [routes](core::FileSystem& fs, const std::string& path, int v) {
         return write_route_table_file(fs, path, routes(v));
       },
       [routes](int v) { return encode_route_table(routes(v)); }},
  };
}

using IndexFileWriterTest = test_util::TempDirFixture<::testing::TestWithParam<WriterCase>>;

// The write goes through RecordingFileSystem, so the single recorded path shows the contents went
// only to the temporary sibling before being moved into place; the listing shows the sibling is
// gone and the missing table/indexes directories were created.
TEST_P(IndexFileWriterTest, CreatesTheDirectoryAndWritesThroughTheSibling) {
  const WriterCase& c = GetParam();
  RecordingFileSystem fs;
  const std::string dir = dir_ + "/table/indexes";
  const std::string path = dir + "/" + c.file_name;
  ASSERT_OK(c.write(fs, path, 1));
  ASSERT_OK_AND_ASSIGN(const std::string on_disk, fs.read_file(path));
  EXPECT_EQ(on_disk, c.image(1));
  EXPECT_EQ(fs.written(), std::vector<std::string>{dir + "/" + c.temp_name});
  ASSERT_OK_AND_ASSIGN(const auto names, fs.list_dir(dir));
  EXPECT_EQ(names, std::vector<std::string>{c.file_name});

  // A path whose parent is a file cannot be written; nothing else changes.
  const core::Status blocked = c.write(fs, path + "/inner.bin", 0);
  // Creating the parent directory fails because path is now a regular file, so the write stops
  // before touching path itself, as the next read confirms.
  EXPECT_EQ(blocked.message(), "File exists (os error 17)");
  ASSERT_OK_AND_ASSIGN(const std::string still, fs.read_file(path));
  EXPECT_EQ(still, c.image(1));
}

// The steps of one successful version-1 write are counted first, then each is made to fail in
// turn; after the failure, and again after a simulated crash, the file must hold one whole
// version.
TEST_P(IndexFileWriterTest, EveryFailedStepKeepsOldOrNewContents) {
  const WriterCase& c = GetParam();
  core::FaultInjectionFileSystem fs(core::default_file_system());
  const std::string path = dir_ + "/" + c.file_name;
  ASSERT_OK(c.write(fs, path, 0));
  fs.reset_counters();
  ASSERT_OK(c.write(fs, path, 1));
  // After reset_counters, count(Any) is the number of fault-injectable steps in one write, which
  // bounds the steps tried below.
  const uint64_t steps = fs.count(core::FaultKind::Any);
  ASSERT_GE(steps, 4u);  // directory, write, sync, rename, directory sync
  test_util::for_each_fault_step({.last = steps, .partial_write = {true}}, [&](const test_util::FaultStep& step) {
    // The file is reset to version 0 before each step, so the result is judged against a known old
    // image.
    ASSERT_OK(c.write(fs, path, 0));
    fs.inject(step.fault);
    EXPECT_ERROR_TEXT(c.write(fs, path, 1), "injected fault");
    fs.clear_fault();
    ASSERT_OK_AND_ASSIGN(const std::string now, fs.read_file(path));
    EXPECT_TRUE(now == c.image(0) || now == c.image(1));
    // The crash check also covers contents that were visible but not yet made durable when the
    // step failed.
    ASSERT_OK(fs.simulate_crash());
    ASSERT_OK_AND_ASSIGN(const std::string after_crash, fs.read_file(path));
    EXPECT_TRUE(after_crash == c.image(0) || after_crash == c.image(1));
  });
}

// The name generator uses each case's name, so the tests show up with the suffixes qbm3, lexicon
// and route.
INSTANTIATE_TEST_SUITE_P(Writers, IndexFileWriterTest, ::testing::ValuesIn(writer_cases()),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quivra::sparse
