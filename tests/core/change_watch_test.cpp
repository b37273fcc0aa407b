#include "core/change_watch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/file_system.h"

namespace quivra::core {
namespace {

namespace fs = std::filesystem;

class ChangeWatchTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    watch_ = ChangeWatch::open();
    if (watch_ == nullptr) GTEST_SKIP() << "no change events on this machine";
    fs::create_directories(path("t/indexes"));
    write("t/indexes/a.bin", "alpha");
    write("t/indexes/b.bin", "bravo");
    write("t/manifest.json", "{}");
  }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << text;
  }

  // Whether the mark taken before `change` is still current after it.
  bool current_after(const std::string& file, const std::function<void()>& change) {
    watch_->poll();
    const std::optional<ChangeMark> mark = watch_->mark(path(file));
    EXPECT_TRUE(mark.has_value()) << file;
    if (!mark) return false;
    watch_->poll();
    EXPECT_TRUE(watch_->current(*mark)) << "nothing changed yet";
    change();
    watch_->poll();
    return watch_->current(*mark);
  }

  std::unique_ptr<ChangeWatch> watch_;
};

TEST_F(ChangeWatchTest, EveryChangeOfTheFileOrItsPathEndsTheMark) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same length", [&] { write("t/indexes/a.bin", "ALPHA"); }},
      {"truncated", [&] { fs::resize_file(path("t/indexes/a.bin"), 1); }},
      {"replaced by a rename", [&] {
         write("t/indexes/a.tmp", "other");
         fs::rename(path("t/indexes/a.tmp"), path("t/indexes/a.bin"));
       }},
      {"removed", [&] { fs::remove(path("t/indexes/a.bin")); }},
      {"attributes changed", [&] { ::chmod(path("t/indexes/a.bin").c_str(), 0600); }},
      {"written through a hard link elsewhere", [&] {
         fs::create_hard_link(path("t/indexes/a.bin"), path("link.bin"));
         watch_->poll();
         std::ofstream(path("link.bin"), std::ios::binary | std::ios::app) << "!";
       }},
      {"its directory moved away and another put in its place", [&] {
         fs::rename(path("t"), path("old"));
         fs::create_directories(path("t/indexes"));
         fs::copy_file(path("old/indexes/a.bin"), path("t/indexes/a.bin"));
       }},
      {"a parent directory replaced", [&] {
         fs::rename(path("t/indexes"), path("t/gone"));
         fs::create_directory(path("t/indexes"));
         write("t/indexes/a.bin", "alpha");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("t"));
    fs::remove_all(path("old"));
    fs::remove(path("link.bin"));
    fs::create_directories(path("t/indexes"));
    write("t/indexes/a.bin", "alpha");
    EXPECT_FALSE(current_after("t/indexes/a.bin", c.change));
  }
}

TEST_F(ChangeWatchTest, MarksOfUnchangedFilesStayCurrent) {
  watch_->poll();
  const auto a = watch_->mark(path("t/indexes/a.bin"));
  const auto manifest = watch_->mark(path("t/manifest.json"));
  ASSERT_TRUE(a && manifest);
  // Reading changes nothing; a change in another directory leaves both.
  EXPECT_EQ(test_util::read_text(path("t/indexes/a.bin")), "alpha");
  fs::create_directories(path("elsewhere"));
  write("elsewhere/x", "x");
  watch_->poll();
  EXPECT_TRUE(watch_->current(*a));
  EXPECT_TRUE(watch_->current(*manifest));
  // A new file beside a.bin ends a.bin's mark (a recheck, never a stale
  // answer) but not the manifest's.
  write("t/indexes/c.bin", "charlie");
  watch_->poll();
  EXPECT_FALSE(watch_->current(*a));
  EXPECT_TRUE(watch_->current(*manifest));
  // A fresh mark of the same file is current again.
  const auto again = watch_->mark(path("t/indexes/a.bin"));
  ASSERT_TRUE(again);
  watch_->poll();
  EXPECT_TRUE(watch_->current(*again));
}

// A mark of an absence: current while nothing happens in the directory,
// ended by the file's creation (also by a rename onto its name), by any other
// entry's change there and by a change of a directory on the way; none for a
// path that names something or that cannot be followed.
TEST_F(ChangeWatchTest, MarksOfAbsentFilesEndWhenTheDirectoryChanges) {
  const std::string missing = path("t/indexes/status.json");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true},
      {"read of a neighbour", [&] { (void)test_util::read_text(path("t/indexes/a.bin")); }, true},
      {"file elsewhere", [&] { write("t/other.json", "x"); }, true},
      {"the file made", [&] { write("t/indexes/status.json", "{}"); }, false},
      {"renamed onto its name", [&] { fs::rename(path("t/indexes/b.bin"), missing); }, false},
      {"a neighbour written", [&] { write("t/indexes/a.bin", "again"); }, false},
      {"directory renamed", [&] { fs::rename(path("t/indexes"), path("t/old")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("t"));
    fs::create_directories(path("t/indexes"));
    write("t/indexes/a.bin", "alpha");
    write("t/indexes/b.bin", "bravo");
    watch_->poll();
    const std::optional<ChangeMark> mark = watch_->mark_absent(missing);
    ASSERT_TRUE(mark.has_value());
    watch_->poll();
    EXPECT_TRUE(watch_->current(*mark));
    c.change();
    watch_->poll();
    EXPECT_EQ(watch_->current(*mark), c.stays);
  }
  fs::create_directories(path("t/indexes"));
  write("t/indexes/a.bin", "alpha");
  EXPECT_TRUE(watch_->mark_absent(missing).has_value());
  EXPECT_FALSE(watch_->mark_absent(path("t/indexes/a.bin")).has_value());     // names a file
  EXPECT_FALSE(watch_->mark_absent(path("t/indexes")).has_value());           // names a directory
  EXPECT_FALSE(watch_->mark_absent(path("t/none/status.json")).has_value());  // no directory to watch
  EXPECT_FALSE(watch_->mark_absent("t/indexes/status.json").has_value());     // relative
}

TEST_F(ChangeWatchTest, PathsItCannotFollowGetNoMark) {
  fs::create_directory_symlink(path("t"), path("via"));
  fs::create_symlink(path("t/indexes/a.bin"), path("t/indexes/link.bin"));
  const std::vector<std::string> refused = {
      "t/indexes/a.bin",                  // relative
      path("t/../t/indexes/a.bin"),       // ".."
      path("t/./indexes/a.bin"),          // "."
      path("via/indexes/a.bin"),          // through a linked directory
      path("t/indexes/link.bin"),         // a linked file
      path("t/indexes/missing.bin"),      // no such file
      "/",
  };
  for (const std::string& p : refused) EXPECT_FALSE(watch_->mark(p).has_value()) << p;
  EXPECT_TRUE(watch_->mark(path("t//indexes/a.bin")).has_value());
}

TEST_F(ChangeWatchTest, AForkedChildGetsNoMarks) {
  watch_->poll();
  const auto mark = watch_->mark(path("t/indexes/a.bin"));
  ASSERT_TRUE(mark);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child shares the parent's queue of events: it must neither read
    // it nor trust marks.
    watch_->poll();
    const bool ok = !watch_->current(*mark) && !watch_->mark(path("t/indexes/b.bin")).has_value();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent still sees its own events.
  write("t/indexes/a.bin", "ALPHA");
  watch_->poll();
  EXPECT_FALSE(watch_->current(*mark));
}

TEST(ChangeWatchSeamTest, OnlyTheOperatingSystemsFileSystemOffersOne) {
  // A substitute file system (faults, simulated power loss) sees changes the
  // kernel does not report: its readers stat every time.
  FaultInjectionFileSystem faulty(default_file_system());
  EXPECT_EQ(faulty.open_change_watch(), nullptr);
  if (ChangeWatch::open() == nullptr) return;
  // One for the process, kept: databases opened one after another share its
  // watches instead of setting them up again.
  std::shared_ptr<ChangeWatch> first = default_file_system().open_change_watch();
  ASSERT_NE(first, nullptr);
  const std::weak_ptr<ChangeWatch> kept = first;
  first.reset();
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(default_file_system().open_change_watch(), kept.lock());
}

}  // namespace
}  // namespace quivra::core
