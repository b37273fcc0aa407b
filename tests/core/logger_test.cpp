// The log seam: lines reach standard error byte for byte by default, a
// replaced sink takes them instead, and a replacement ends cleanly.
#include "core/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"

namespace quivra::core {
namespace {

using test_util::LogCapture;

// Points the process's standard error at a file for the life of the object.
class StandardErrorToFile {
 public:
  // Flushes first so earlier buffered output reaches the old target. The original descriptor is
  // saved with dup for the destructor. O_TRUNC starts each test with an empty file, and the opened
  // descriptor is closed once dup2 has copied it onto standard error.
  explicit StandardErrorToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushes before restoring so that output written during the redirect lands in the file, not on
  // the restored stream.
  ~StandardErrorToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

 private:
  // Duplicate of the original standard error. It is -1 only before the constructor's dup.
  int saved_ = -1;
};

using LoggerTest = test_util::TempDirTest;

// Every line gets the "quivra: " prefix and a line feed, the empty line included. "%.*s" with
// precision 1 prints only "t" of "tx". The redirect's scope closes before the read so the file is
// complete.
TEST_F(LoggerTest, DefaultSinkWritesTheLinesToStandardError) {
  const std::string file = path("stderr.txt");
  {
    StandardErrorToFile redirect(file);
    log_line("plain message");
    log_format("%s: dropping its damaged last line (%s)", "/db/t/wal/flush.jsonl", "cut");
    log_format("index cache budget %llu bytes (segment entries %llu)", 268435456ull, 32ull);
    log_format("rows of table %.*s", 1, "tx");
    log_line("");
  }
  EXPECT_EQ(test_util::read_text(file),
            "quivra: plain message\n"
            "quivra: /db/t/wal/flush.jsonl: dropping its damaged last line (cut)\n"
            "quivra: index cache budget 268435456 bytes (segment entries 32)\n"
            "quivra: rows of table t\n"
            "quivra: \n");
}

// Captures nest: while the inner one lives it takes the lines, and once it ends the outer one
// receives them again. take returns the text and clears it. After both end, lines go back to
// standard error.
TEST_F(LoggerTest, ReplacedSinkTakesTheLinesAndGivesThemBack) {
  const std::string file = path("stderr.txt");
  StandardErrorToFile redirect(file);
  {
    LogCapture outer;
    log_line("one");
    {
      LogCapture inner;
      log_format("two %d", 2);
      EXPECT_EQ(inner.take(), "quivra: two 2\n");
      EXPECT_EQ(inner.text(), "");
    }
    log_line("three");
    EXPECT_EQ(outer.text(), "quivra: one\nquivra: three\n");
  }
  log_line("four");  // standard error again
  std::fflush(stderr);
  EXPECT_EQ(test_util::read_text(file), "quivra: four\n");
  // Returns nullptr, so no capture's sink is left installed.
  EXPECT_EQ(set_log_sink(nullptr), nullptr);
}

TEST(Logger, LongAndConcurrentLinesArriveWhole) {
  const std::string long_text(10000, 'x');
  LogCapture capture;
  // A 10000-byte message arrives whole, not cut to a fixed buffer.
  log_format("%s", long_text.c_str());
  EXPECT_EQ(capture.take(), "quivra: " + long_text + "\n");

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_format("thread %d line %d", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = capture.take();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.rfind("quivra: thread ", 0), 0u) << line;
    // A second prefix inside a line would mean two threads' lines were mixed.
    EXPECT_EQ(line.find("quivra: ", 1), std::string::npos) << line;
    ++lines;
    start = end + 1;
  }
  // 4 threads of 200 lines each must give 800 whole lines.
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace quivra::core
