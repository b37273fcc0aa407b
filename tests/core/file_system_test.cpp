/*
 * Tests the core file system: the operating-system implementation returned by default_file_system,
 * its error texts and kinds, lock files, the path-name helpers, the fault-injecting wrapper and
 * its crash model, the replace_file, replace_files and create_dirs_durably helpers, and
 * MappedFile. Fixture tests work below dir_ through path() and compare the whole tree with
 * snapshot() after failed or crashed operations. Fault tests wrap fs_ in a
 * FaultInjectionFileSystem, arm one fault with inject, read per-kind call counts, and call
 * simulate_crash to cut the disk back to what file and directory syncs made durable. Replacement
 * tests first count the steps of a clean run, then fail each step in turn through
 * for_each_fault_step.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/forwarding_fs.h"
#include "core/mapped_file.h"

namespace quivra::core {
namespace {

// The exact text os_error(2) produces (see FormatsTextAndCode): the system's message followed by
// "(os error N)". It is shared by every not-found case below.
constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";

// The shared fixture, with the file system under test at hand.
class TempDirTest : public test_util::TempDirTest {
 protected:
  // The contents of every regular file below the directory, by relative path.
  std::map<std::string, std::string> snapshot() {
    // Keys are paths relative to dir_ joined with "/", for example "sub/new". Directories appear
    // only through the files inside them, so an empty directory such as "sub" in the crash cases
    // adds no entry.
    std::map<std::string, std::string> out;
    collect("", out);
    return out;
  }

  // snapshot reads through this reference, never through a wrapper under test, so armed faults and
  // call counts are never touched by a snapshot.
  FileSystem& fs_ = default_file_system();

 private:
  // Recurses depth first, with rel empty meaning dir_ itself. An ASSERT failing here ends only
  // this helper, so snapshot can return a partial map while the test goes on with a fatal failure
  // recorded.
  void collect(const std::string& rel, std::map<std::string, std::string>& out) {
    auto names = fs_.list_dir(rel.empty() ? dir_ : path(rel));
    ASSERT_OK(names);
    for (const std::string& name : *names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      // stat follows links, so a link to a file is recorded with its target's contents, and a
      // dangling link fails the assertion.
      auto info = fs_.stat(path(child));
      ASSERT_OK(info);
      if (info->is_dir) {
        collect(child, out);
      } else {
        auto data = fs_.read_file(path(child));
        ASSERT_OK(data);
        out[child] = *data;
      }
    }
  }
};

using FileSystemTest = TempDirTest;

TEST_F(FileSystemTest, WriteAppendReadAndStat) {
  const std::string f = path("data.bin");
  // The length-5 constructor keeps the embedded NUL; building from a plain char pointer would stop
  // at "a". The 0xff byte checks that no text conversion happens.
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_OK(fs_.write_file(f, binary));
  ASSERT_OK_AND_ASSIGN(std::string got, fs_.read_file(f));
  EXPECT_EQ(got, binary);

  // write_file truncates: a shorter second write leaves nothing of the first.
  ASSERT_OK(fs_.write_file(f, "xy"));
  ASSERT_OK_AND_ASSIGN(got, fs_.read_file(f));
  EXPECT_EQ(got, "xy");
  // Taken after the truncating rewrite so that the append below can be checked to keep the same
  // inode and device.
  ASSERT_OK_AND_ASSIGN(FileInfo before, fs_.stat(f));

  ASSERT_OK(fs_.append_file(f, "z"));
  ASSERT_OK(fs_.append_file(path("fresh.log"), "line\n"));
  ASSERT_OK(fs_.append_file(path("fresh.log"), "line\n"));
  ASSERT_OK_AND_ASSIGN(got, fs_.read_file(f));
  EXPECT_EQ(got, "xyz");
  ASSERT_OK_AND_ASSIGN(got, fs_.read_file(path("fresh.log")));
  EXPECT_EQ(got, "line\nline\n");

  ASSERT_OK_AND_ASSIGN(FileInfo info, fs_.stat(f));
  EXPECT_EQ(info.size, 3u);
  EXPECT_FALSE(info.is_dir);
  EXPECT_EQ(info.inode, before.inode);  // rewritten in place, same file
  EXPECT_EQ(info.device, before.device);
  EXPECT_GE(info.mtime_ns, before.mtime_ns);
  // mtime_ns must be in nanoseconds: a value counted in seconds or microseconds would fall far
  // below this bound scaled by 10^9.
  EXPECT_GT(info.mtime_ns, int64_t{1'600'000'000} * 1'000'000'000);
  ASSERT_OK_AND_ASSIGN(FileInfo dir_info, fs_.stat(dir_));
  EXPECT_TRUE(dir_info.is_dir);

  EXPECT_TRUE(fs_.exists(f));
  EXPECT_TRUE(fs_.exists(dir_));
  EXPECT_FALSE(fs_.exists(path("missing")));

  // An empty file must round-trip to an empty string, not to an error.
  ASSERT_OK(fs_.write_file(path("empty"), ""));
  ASSERT_OK_AND_ASSIGN(got, fs_.read_file(path("empty")));
  EXPECT_EQ(got, "");
  ASSERT_OK(fs_.sync_file(f));
  ASSERT_OK(fs_.sync_dir(dir_));
}

TEST_F(FileSystemTest, LargeFileRoundTrips) {
  // 9 MiB plus 7 bytes is odd, so no power-of-two chunk size divides it, and a chunked read or
  // write loop must handle the short tail. The fill makes bytes depend on position, so a chunk
  // that is repeated or misplaced would not compare equal.
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_OK(fs_.write_file(path("big"), big));
  // Appending the same data doubles the file to just over 18 MiB; the read must return both copies
  // in order.
  ASSERT_OK(fs_.append_file(path("big"), big));
  ASSERT_OK_AND_ASSIGN(std::string got, fs_.read_file(path("big")));
  EXPECT_EQ(got, big + big);
}

// Reads at any position: whole, partial, short at the end, past the end; the
// opened file stays readable after its name is given to another file.
TEST_F(FileSystemTest, OpenedFileReadsAtAnyPosition) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 256);
  ASSERT_OK(fs_.write_file(path("f"), data));
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<ReadableFile> file, fs_.open_read(path("f")));
  EXPECT_EQ(file->size(), data.size());
  // Each case gives offset, length asked and bytes expected. {65535, 3000} crosses the 64 KiB
  // boundary; {99990, 100} leaves 100000 - 99990 = 10 bytes and reads 10; a read at the end or
  // past it returns 0 rather than an error, and so does a zero-length read.
  const struct {
    uint64_t offset;
    size_t n;
    size_t want;
  } cases[] = {
      {0, 100000, 100000}, {0, 5, 5}, {65535, 3000, 3000}, {99990, 100, 10},
      {100000, 8, 0},      {200000, 8, 0}, {7, 0, 0},
  };
  for (const auto& c : cases) {
    // The buffer is prefilled with '?' and only its first got bytes are compared, so bytes beyond
    // a short read are not checked.
    std::string buffer(c.n, '?');
    ASSERT_OK_AND_ASSIGN(size_t got, file->read_at(c.offset, c.n, buffer.data()));
    EXPECT_EQ(got, c.want) << c.offset << "+" << c.n;
    // The offset is clamped because std::string::substr throws when pos exceeds size: for {200000,
    // 8, 0} this compares substr(100000, 0), an empty string, with the empty result.
    EXPECT_EQ(buffer.substr(0, got), data.substr(std::min<uint64_t>(c.offset, data.size()), c.want));
  }
  char byte;
  // Unlike 200000, an offset of 2^64 - 1 is refused with the OS error text instead of giving a
  // short read of 0.
  EXPECT_ERROR_TEXT(file->read_at(std::numeric_limits<uint64_t>::max(), 1, &byte), "Invalid argument (os error 22)");

  // After the name "f" passes to a new file through f.tmp, the open handle still reads the old
  // file: the first four bytes are the old data, not "new".
  ASSERT_OK(replace_file(fs_, path("f"), "new", path("f.tmp")));
  std::string head(4, '?');
  ASSERT_OK_AND_ASSIGN(size_t got, file->read_at(0, 4, head.data()));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(head, data.substr(0, 4));
}

TEST_F(FileSystemTest, RenameReplacesTargetAtomically) {
  ASSERT_OK(fs_.write_file(path("new"), "new contents"));
  ASSERT_OK(fs_.write_file(path("target"), "old"));
  ASSERT_OK_AND_ASSIGN(FileInfo moved, fs_.stat(path("new")));
  // rename replaces the existing "target" in one step; afterwards target carries the inode that
  // "new" had, which shows the file was moved, not copied.
  ASSERT_OK(fs_.rename(path("new"), path("target")));
  ASSERT_OK_AND_ASSIGN(std::string got, fs_.read_file(path("target")));
  EXPECT_EQ(got, "new contents");
  EXPECT_FALSE(fs_.exists(path("new")));
  ASSERT_OK_AND_ASSIGN(FileInfo now, fs_.stat(path("target")));
  EXPECT_EQ(now.inode, moved.inode);

  // Directories move too.
  ASSERT_OK(fs_.create_dir_all(path("d1/sub")));
  ASSERT_OK(fs_.write_file(path("d1/sub/f"), "f"));
  // Renaming a non-empty directory carries its whole subtree with it.
  ASSERT_OK(fs_.rename(path("d1"), path("d2")));
  ASSERT_OK_AND_ASSIGN(got, fs_.read_file(path("d2/sub/f")));
  EXPECT_EQ(got, "f");
}

// stat follows a symbolic link, lstat describes the link itself; both tell
// regular files from directories.
TEST_F(FileSystemTest, LstatDescribesLinksThemselves) {
  ASSERT_OK(fs_.create_dir_all(path("dir")));
  ASSERT_OK(fs_.write_file(path("file"), "x"));
  // The links are made with the POSIX call; "dangling" points at a name that is never created.
  ASSERT_EQ(::symlink(path("dir").c_str(), path("link_to_dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool stat_dir, stat_file, lstat_dir, lstat_file, lstat_link;
  };
  // The expected flags per name. Only lstat of "link_to_dir" reports a link; stat of it reports
  // the directory it points to.
  for (const Case& c : {Case{"dir", true, false, true, false, false},
                        Case{"file", false, true, false, true, false},
                        Case{"link_to_dir", true, false, false, false, true}}) {
    ASSERT_OK_AND_ASSIGN(FileInfo followed, fs_.stat(path(c.name)));
    ASSERT_OK_AND_ASSIGN(FileInfo itself, fs_.lstat(path(c.name)));
    EXPECT_EQ(followed.is_dir, c.stat_dir) << c.name;
    EXPECT_EQ(followed.is_file, c.stat_file) << c.name;
    EXPECT_FALSE(followed.is_symlink) << c.name;
    EXPECT_EQ(itself.is_dir, c.lstat_dir) << c.name;
    EXPECT_EQ(itself.is_file, c.lstat_file) << c.name;
    EXPECT_EQ(itself.is_symlink, c.lstat_link) << c.name;
  }
  // stat of a dangling link fails because it follows the link to a missing target, while lstat
  // still describes the link itself.
  EXPECT_TRUE(fs_.stat(path("dangling")).is_error());
  ASSERT_OK_AND_ASSIGN(FileInfo dangling, fs_.lstat(path("dangling")));
  EXPECT_TRUE(dangling.is_symlink);
}

TEST_F(FileSystemTest, DirectoriesCreateListAndRemove) {
  ASSERT_OK(fs_.create_dir_all(path("a/b/c")));
  ASSERT_OK(fs_.create_dir_all(path("a/b/c")));   // existing: fine
  ASSERT_OK(fs_.create_dir_all(path("a//b/d/")));  // doubled and trailing slashes
  // The doubled and trailing slashes still produced "a/b/d" as a directory.
  EXPECT_TRUE(fs_.stat(path("a/b/d"))->is_dir);

  for (const char* name : {"b", "a.tmp", "B", "\xc3\xa9", "_x"}) {
    ASSERT_OK(fs_.write_file(path(name), name));
  }
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, fs_.list_dir(dir_));
  // The order is byte order: 'B' (0x42) < '_' (0x5F) < 'a' (0x61); "a" precedes "a.tmp" as its
  // prefix; the two-byte UTF-8 name starting with 0xC3 sorts last. The directory "a" made above is
  // listed beside the files.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "a.tmp", "b", "\xc3\xa9"}));

  ASSERT_OK(fs_.write_file(path("a/b/c/f1"), "1"));
  ASSERT_OK(fs_.write_file(path("a/f2"), "2"));
  // The link inside the tree points at the file "b" outside it, so removing the tree must delete
  // the link without following it.
  ASSERT_EQ(::symlink(path("b").c_str(), path("a/b/link").c_str()), 0);
  ASSERT_OK(fs_.remove_dir_all(path("a")));
  EXPECT_FALSE(fs_.exists(path("a")));
  // The link was removed, not followed.
  ASSERT_OK_AND_ASSIGN(std::string got, fs_.read_file(path("b")));
  EXPECT_EQ(got, "b");

  ASSERT_OK(fs_.remove_file(path("b")));
  EXPECT_FALSE(fs_.exists(path("b")));
}

TEST_F(FileSystemTest, ErrorsAreOsTextsWithoutPath) {
  ASSERT_OK(fs_.write_file(path("file"), "x"));
  ASSERT_OK(fs_.create_dir_all(path("dir")));
  // op returns Status, so calls returning a Result are reduced with .status() and every kind of
  // call fits one table.
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"read missing", [&] { return fs_.read_file(path("missing")).status(); }, kNoSuchFile},
      {"read directory", [&] { return fs_.read_file(path("dir")).status(); },
       "Is a directory (os error 21)"},
      {"write into missing dir", [&] { return fs_.write_file(path("no/f"), "x"); }, kNoSuchFile},
      {"write onto directory", [&] { return fs_.write_file(path("dir"), "x"); },
       "Is a directory (os error 21)"},
      {"append into missing dir", [&] { return fs_.append_file(path("no/f"), "x"); },
       kNoSuchFile},
      {"sync missing file", [&] { return fs_.sync_file(path("missing")); }, kNoSuchFile},
      {"sync missing dir", [&] { return fs_.sync_dir(path("missing")); }, kNoSuchFile},
      {"sync_dir on file", [&] { return fs_.sync_dir(path("file")); },
       "Not a directory (os error 20)"},
      {"rename missing", [&] { return fs_.rename(path("missing"), path("t")); }, kNoSuchFile},
      {"rename file onto dir", [&] { return fs_.rename(path("file"), path("dir")); },
       "Is a directory (os error 21)"},
      {"remove missing", [&] { return fs_.remove_file(path("missing")); }, kNoSuchFile},
      {"remove_file on dir", [&] { return fs_.remove_file(path("dir")); },
       "Is a directory (os error 21)"},
      {"remove_dir_all missing", [&] { return fs_.remove_dir_all(path("missing")); },
       kNoSuchFile},
      {"remove_dir_all on file", [&] { return fs_.remove_dir_all(path("file")); },
       "Not a directory (os error 20)"},
      {"create_dir_all over file", [&] { return fs_.create_dir_all(path("file")); },
       "File exists (os error 17)"},
      {"create_dir_all below file", [&] { return fs_.create_dir_all(path("file/sub")); },
       "Not a directory (os error 20)"},
      {"list missing", [&] { return fs_.list_dir(path("missing")).status(); }, kNoSuchFile},
      {"list file", [&] { return fs_.list_dir(path("file")).status(); },
       "Not a directory (os error 20)"},
      {"stat missing", [&] { return fs_.stat(path("missing")).status(); }, kNoSuchFile},
      {"open_read missing", [&] { return fs_.open_read(path("missing")).status(); }, kNoSuchFile},
      {"open_read directory", [&] { return fs_.open_read(path("dir")).status(); },
       "Is a directory (os error 21)"},
      {"map missing", [&] { return fs_.map_file(path("missing")).status(); }, kNoSuchFile},
      {"map directory", [&] { return fs_.map_file(path("dir")).status(); },
       "Is a directory (os error 21)"},
  };
  // SCOPED_TRACE labels any failure with the case name. Each expected text is the bare OS message,
  // with no path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(c.op(), c.text);
  }
  // Failed operations changed nothing.
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"file", "x"}}));
  EXPECT_TRUE(fs_.stat(path("dir"))->is_dir);
}

// Callers tell "nothing there" from a failure by the kind, never the text.
TEST_F(FileSystemTest, ErrorKindsSayWhetherNothingIsThere) {
  ASSERT_OK(fs_.write_file(path("file"), "x"));
  ASSERT_OK(fs_.create_dir_all(path("dir")));
  struct Case {
    const char* name;
    std::function<Status()> op;
    StatusKind kind;
  };
  // Reading below a regular file fails with ENOTDIR, which KindFollowsTheErrorNumber maps to
  // NotFound; an existing object of the wrong type (directory or file) gives IoError instead.
  const std::vector<Case> cases = {
      {"read missing", [&] { return fs_.read_file(path("missing")).status(); }, StatusKind::NotFound},
      {"read below a missing dir", [&] { return fs_.read_file(path("no/f")).status(); }, StatusKind::NotFound},
      {"read below a file", [&] { return fs_.read_file(path("file/f")).status(); }, StatusKind::NotFound},
      {"stat missing", [&] { return fs_.stat(path("missing")).status(); }, StatusKind::NotFound},
      {"open_read missing", [&] { return fs_.open_read(path("missing")).status(); }, StatusKind::NotFound},
      {"map missing", [&] { return fs_.map_file(path("missing")).status(); }, StatusKind::NotFound},
      {"list missing", [&] { return fs_.list_dir(path("missing")).status(); }, StatusKind::NotFound},
      {"remove missing", [&] { return fs_.remove_file(path("missing")); }, StatusKind::NotFound},
      {"read directory", [&] { return fs_.read_file(path("dir")).status(); }, StatusKind::IoError},
      {"open_read directory", [&] { return fs_.open_read(path("dir")).status(); }, StatusKind::IoError},
      {"write onto directory", [&] { return fs_.write_file(path("dir"), "x"); }, StatusKind::IoError},
      {"create_dir_all over file", [&] { return fs_.create_dir_all(path("file")); }, StatusKind::IoError},
      {"remove_file on dir", [&] { return fs_.remove_file(path("dir")); }, StatusKind::IoError},
      {"lock file below a missing dir", [&] { return fs_.open_lock_file(path("no/l"), LockFileAccess::Read).status(); },
       StatusKind::NotFound},
      {"lock file onto directory", [&] { return fs_.open_lock_file(path("dir"), LockFileAccess::Read).status(); }, StatusKind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.op();
    // The message is printed only when the kind differs, to show which OS error came back.
    EXPECT_EQ(st.kind(), c.kind) << st.message();
  }
}

// Whether another process could take the lock of `path` in `mode` (LOCK_EX
// or LOCK_SH) now, without waiting: 0 yes, 1 no, 2 the attempt failed. The
// child makes only system calls.
int lockable_in_child(const std::string& path, int mode) {
  // The pointer is taken before fork so that the child needs no std::string work after forking.
  const char* name = path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens a descriptor of its own: a flock lock belongs to an open file description,
    // so the child competes as a separate holder.
    const int fd = ::open(name, O_RDONLY);
    if (fd < 0) ::_exit(2);
    // LOCK_NB makes the attempt return EWOULDBLOCK instead of waiting. A lock the child does take
    // goes away when it exits, and _exit skips exit handlers and the stdio buffers copied from the
    // parent.
    if (::flock(fd, mode | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  // A failed fork, a failed wait or a child killed by a signal all report 2, the same as a failed
  // attempt inside the child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

// Every handle is a holder of its own, beside handles of this process (made
// through any file system that passes the call on) as beside other
// processes; a lock taken exclusively turns shared, and goes with its
// handle.
TEST_F(FileSystemTest, LockFileHandlesAreHoldersOfTheirOwn) {
  FaultInjectionFileSystem ffs(fs_);
  test_util::ForwardingFileSystem forwarding(ffs);
  // The OS file system, the fault wrapper over it, and the forwarding wrapper over the fault
  // wrapper; each must open a handle of its own.
  const std::vector<FileSystem*> seams = {&fs_, &ffs, &forwarding};
  const std::string lock = path("db.lock");
  // Each call opens a fresh handle and drops it on return, so any lock it takes is released before
  // the next seam is tried.
  const auto try_exclusive = [&](FileSystem& seam) {
    auto handle = seam.open_lock_file(lock, LockFileAccess::Read);
    EXPECT_OK(handle);
    // When opening fails, false stands in so that taken can still be checked and the lambda can
    // return.
    auto taken = handle.is_ok() ? (*handle)->try_lock_exclusive() : Result<bool>(false);
    EXPECT_OK(taken);
    return taken.is_ok() && *taken;
  };

  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LockFile> first, fs_.open_lock_file(lock, LockFileAccess::Read));
  // Read access creates the lock file, empty, when it does not exist (compare ReadExisting below).
  EXPECT_EQ(test_util::read_text(lock), "");
  EXPECT_EQ(lockable_in_child(lock, LOCK_EX), 0);  // opening takes no lock
  ASSERT_OK_AND_ASSIGN(bool alone, first->try_lock_exclusive());
  EXPECT_TRUE(alone);
  for (FileSystem* seam : seams) EXPECT_FALSE(try_exclusive(*seam));
  EXPECT_EQ(lockable_in_child(lock, LOCK_SH), 1);

  // Turns the exclusive lock held by first into a shared one in place, after which a child can
  // share it.
  ASSERT_OK(first->lock_shared());
  ASSERT_EQ(lockable_in_child(lock, LOCK_SH), 0);
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LockFile> second, forwarding.open_lock_file(lock, LockFileAccess::Read));
  ASSERT_OK(second->lock_shared());
  // Dropping first releases only its lock; second still holds a shared lock, so no exclusive lock
  // is possible through any seam or in another process.
  first.reset();
  for (FileSystem* seam : seams) EXPECT_FALSE(try_exclusive(*seam));
  EXPECT_EQ(lockable_in_child(lock, LOCK_EX), 1);
  second.reset();
  EXPECT_EQ(lockable_in_child(lock, LOCK_EX), 0);
  // With both handles gone, each seam's handle takes the lock and releases it in turn.
  for (FileSystem* seam : seams) EXPECT_TRUE(try_exclusive(*seam));
  // Locks are neither counted nor failed by the fault injection.
  EXPECT_EQ(ffs.count(FaultKind::Any), 0u);
}

// What each access does with a lock file that is missing, and trying a
// shared lock without waiting.
TEST_F(FileSystemTest, LockFileAccessAndTryingASharedLock) {
  const std::string lock = path("probe.lock");
  // ReadExisting on a missing file gives NotFound and, as the next check shows, creates nothing.
  EXPECT_TRUE(fs_.open_lock_file(lock, LockFileAccess::ReadExisting).is_not_found());
  EXPECT_FALSE(fs_.exists(lock));
  // Write access creates the file, empty, for the second handle to open with ReadExisting.
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LockFile> writer, fs_.open_lock_file(lock, LockFileAccess::Write));
  EXPECT_EQ(test_util::read_text(lock), "");
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LockFile> looker, fs_.open_lock_file(lock, LockFileAccess::ReadExisting));

  ASSERT_OK_AND_ASSIGN(bool exclusive, writer->try_lock_exclusive());
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(lockable_in_child(lock, LOCK_SH), 1);
  // A refused shared lock is the answer false, not an error.
  ASSERT_OK_AND_ASSIGN(bool shared, looker->try_lock_shared());
  EXPECT_FALSE(shared);
  writer.reset();
  ASSERT_OK_AND_ASSIGN(shared, looker->try_lock_shared());
  EXPECT_TRUE(shared);
  // A shared lock admits other shared holders but blocks an exclusive one.
  EXPECT_EQ(lockable_in_child(lock, LOCK_SH), 0);
  EXPECT_EQ(lockable_in_child(lock, LOCK_EX), 1);
  looker.reset();
  EXPECT_EQ(lockable_in_child(lock, LOCK_EX), 0);
}

TEST_F(FileSystemTest, WriteAccessOfADirectory) {
  ASSERT_OK(fs_.create_dir_all(path("dir")));
  // An existing directory passes; a missing one gives NotFound rather than IoError.
  EXPECT_OK(fs_.check_write_access(path("dir")));
  EXPECT_TRUE(fs_.check_write_access(path("missing")).is_not_found());
}

// A change refused for permission names what was refused after the text, one
// that finds no room names the file before it; other errors keep the bare
// text.
TEST(OsError, ARefusedChangeNamesThePath) {
  // Permission and read-only errors add ": path" after the text, and the status stays an IoError.
  EXPECT_EQ(change_error(EACCES, "/db/t/manifest.json.tmp").message(),
            "Permission denied (os error 13): /db/t/manifest.json.tmp");
  EXPECT_EQ(change_error(EROFS, "/db").message(), "Read-only file system (os error 30): /db");
  EXPECT_TRUE(change_error(EPERM, "/db").message().ends_with("(os error 1): /db"));
  EXPECT_TRUE(change_error(EACCES, "/db").is_io_error());
  // Out-of-space, file-size and quota errors put "path: " before the text instead.
  EXPECT_EQ(change_error(ENOSPC, "/db/t/x.tmp").message(), "/db/t/x.tmp: No space left on device (os error 28)");
  EXPECT_EQ(change_error(EFBIG, "/db/t/x.tmp").message(), "/db/t/x.tmp: File too large (os error 27)");
  EXPECT_TRUE(change_error(EDQUOT, "/db").message().starts_with("/db: "));
  EXPECT_TRUE(change_error(ENOSPC, "/db").is_io_error());
  // Any other number gives exactly os_error's status, with the same text, the same kind and no
  // path.
  EXPECT_EQ(change_error(ENOENT, "/db"), os_error(ENOENT));
  EXPECT_EQ(change_error(EIO, "/db"), os_error(EIO));
}

// A write the device has no room for names the file written ("/dev/full"
// refuses every write with ENOSPC; the file is a link to it).
TEST_F(FileSystemTest, AWriteWithoutRoomNamesTheFile) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const std::string full = path("full");
  // write_file and append_file open "full" through the link, so every write reaches the device and
  // fails with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
  const std::string expected = full + ": No space left on device (os error 28)";
  EXPECT_ERROR_TEXT(fs_.write_file(full, "rows"), expected);
  EXPECT_ERROR_TEXT(fs_.append_file(full, "rows"), expected);
  // The error that names the path is still an IoError.
  EXPECT_TRUE(fs_.write_file(full, "rows").is_io_error());
}

TEST(OsError, KindFollowsTheErrorNumber) {
  EXPECT_TRUE(os_error(ENOENT).is_not_found());
  // ENOTDIR counts as nothing there, just like ENOENT: a file in the middle of a path means the
  // name below it cannot exist.
  EXPECT_TRUE(os_error(ENOTDIR).is_not_found());
  for (const int code : {EACCES, EIO, EISDIR, EEXIST, ENOSPC, EINVAL, ELOOP, ENAMETOOLONG}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(os_error(code).is_io_error());
  }
}

TEST(OsError, FormatsTextAndCode) {
  EXPECT_EQ(os_error(2).message(), kNoSuchFile);
  EXPECT_EQ(os_error(13).message(), "Permission denied (os error 13)");
}

TEST(PathNames, WithExtension) {
  struct Case {
    const char* path;
    const char* ext;
    const char* want;
  };
  // The expected rule: only the part after the last dot of the last component is replaced, so
  // "bm25.route.bin" + "route.tmp" gives "bm25.route.route.tmp". A leading dot is not an
  // extension, so ".hidden" gains ".tmp"; dots in directories are ignored; an empty ext removes
  // ".json" with its dot; "", "dir/" and ".." come back unchanged.
  const Case cases[] = {
      {"x/catalog.json", "json.tmp", "x/catalog.json.tmp"},
      {"bm25.route.bin", "route.tmp", "bm25.route.route.tmp"},
      {"/db/t/indexes/tombstones.bin", "bin.tmp", "/db/t/indexes/tombstones.bin.tmp"},
      {"seg_00001.bm25.lex.bin", "lex.tmp", "seg_00001.bm25.lex.lex.tmp"},
      {"noext", "tmp", "noext.tmp"},
      {".hidden", "tmp", ".hidden.tmp"},
      {"dir/.hidden", "tmp", "dir/.hidden.tmp"},
      {".hidden.json", "tmp", ".hidden.tmp"},
      {"dir.d/noext", "tmp", "dir.d/noext.tmp"},
      {"a.b/c.d", "tmp", "a.b/c.tmp"},
      {"trailing.", "tmp", "trailing.tmp"},
      {"file.json", "", "file"},
      {"noext", "", "noext"},
      {"", "tmp", ""},
      {"dir/", "tmp", "dir/"},
      {"..", "tmp", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_extension(c.path, c.ext), c.want) << c.path << " + " << c.ext;
  }
}

TEST(PathNames, ParentDir) {
  // Trailing and doubled slashes are skipped before the last component is cut; a name without a
  // slash, and the empty path, have "." as parent, and "/" is its own parent.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "a/b"}, {"/a/b", "/a"}, {"/a", "/"},     {"a", "."},
      {"a//b", "a"},    {"a/b/", "a"},  {"/", "/"},      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parent_dir(in), want) << in;
}

using FaultInjectionTest = TempDirTest;

TEST_F(FaultInjectionTest, FailsTheNthCallOfAKind) {
  FaultInjectionFileSystem ffs(fs_);
  ASSERT_OK(ffs.write_file(path("a"), "a"));
  ASSERT_OK(ffs.write_file(path("b"), "b"));
  // Counting starts when the wrapper is built, so writes made through it count before any fault is
  // armed.
  EXPECT_EQ(ffs.count(FaultKind::Write), 2u);

  // Counting starts when armed: the 2nd rename from now fails, once.
  ffs.inject({.kind = FaultKind::Rename, .nth = 2});
  ASSERT_OK(ffs.write_file(path("c"), "c"));  // other kinds are unaffected
  ASSERT_OK(ffs.rename(path("a"), path("a2")));
  EXPECT_ERROR_TEXT(ffs.rename(path("b"), path("b2")), "injected fault");
  // The fault fires only once, so the third rename from arming succeeds, moving "b" to "b3".
  ASSERT_OK(ffs.rename(path("b"), path("b3")));
  // The failed call had no effect.
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"a2", "a"}, {"b3", "b"}, {"c", "c"}}));
  // The failed call is counted as well: a2, b2 (failed) and b3 make 3.
  EXPECT_EQ(ffs.count(FaultKind::Rename), 3u);

  // keep_failing makes the nth call and every later SyncFile call fail until clear_fault; the
  // SyncDir call below is of another kind and passes.
  ffs.inject({.kind = FaultKind::SyncFile, .nth = 1, .keep_failing = true});
  EXPECT_ERROR_TEXT(ffs.sync_file(path("c")), "injected fault");
  EXPECT_ERROR_TEXT(ffs.sync_file(path("c")), "injected fault");
  ASSERT_OK(ffs.sync_dir(dir_));
  ffs.clear_fault();
  ASSERT_OK(ffs.sync_file(path("c")));

  // Any counts every mutating kind; torn writes keep the first half.
  ffs.inject({.kind = FaultKind::Any, .nth = 3, .partial_write = true});
  ASSERT_OK(ffs.create_dir_all(path("sub")));
  ASSERT_OK(ffs.remove_file(path("c")));
  // Any counted create_dir_all as 1 and remove_file as 2, so the append is the 3rd and fails. The
  // torn write creates sub/log and keeps 5 of the 10 bytes, "01234".
  EXPECT_ERROR_TEXT(ffs.append_file(path("sub/log"), "0123456789"), "injected fault");
  ASSERT_OK_AND_ASSIGN(std::string got, ffs.read_file(path("sub/log")));
  EXPECT_EQ(got, "01234");

  ffs.inject({.kind = FaultKind::Remove, .nth = 1});
  // remove_dir_all fails at its first removal and leaves the tree in place.
  EXPECT_ERROR_TEXT(ffs.remove_dir_all(path("sub")), "injected fault");
  EXPECT_TRUE(ffs.exists(path("sub/log")));

  EXPECT_EQ(ffs.count(FaultKind::Write), 4u);
  EXPECT_EQ(ffs.count(FaultKind::SyncFile), 3u);
  EXPECT_EQ(ffs.count(FaultKind::SyncDir), 1u);
  EXPECT_EQ(ffs.count(FaultKind::Rename), 3u);
  EXPECT_EQ(ffs.count(FaultKind::Remove), 2u);
  EXPECT_EQ(ffs.count(FaultKind::CreateDir), 1u);
  // The total is the sum of the six kinds above, 4 + 3 + 1 + 3 + 2 + 1 = 14, so Any sums the
  // mutating kinds only.
  EXPECT_EQ(ffs.count(FaultKind::Any), 14u);
  ffs.reset_counters();
  EXPECT_EQ(ffs.count(FaultKind::Any), 0u);
}

// Reads, maps and stats fail on their own kinds; a read fault can hit the
// opening of a file or any later read of it. Any never touches them.
TEST_F(FaultInjectionTest, FailsReadsMapsAndStats) {
  ASSERT_OK(fs_.write_file(path("f"), "0123456789"));
  FaultInjectionFileSystem ffs(fs_);

  // Though armed on the first call and set to keep failing, this fault hits none of the reads,
  // maps or stats below, and Any stays at 0.
  ffs.inject({.kind = FaultKind::Any, .nth = 1, .keep_failing = true});
  ASSERT_OK(ffs.read_file(path("f")));
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<ReadableFile> file, ffs.open_read(path("f")));
  ASSERT_OK(ffs.map_file(path("f")));
  ASSERT_OK(ffs.stat(path("f")));
  EXPECT_EQ(ffs.count(FaultKind::Any), 0u);
  EXPECT_EQ(ffs.count(FaultKind::Read), 2u);

  // Open, read, read: the 3rd read-kind call from now fails, once.
  ffs.inject({.kind = FaultKind::Read, .nth = 3});
  // The open is read-kind call 1, the first read_at is 2, and the next read_at is 3 and fails;
  // retrying it at 547 succeeds since the fault was one-shot.
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<ReadableFile> second, ffs.open_read(path("f")));
  char buffer[4];
  ASSERT_OK(second->read_at(0, 4, buffer));
  EXPECT_ERROR_TEXT(second->read_at(4, 4, buffer), "injected fault");
  ASSERT_OK_AND_ASSIGN(size_t got, second->read_at(4, 4, buffer));
  EXPECT_EQ(std::string(buffer, got), "4567");

  ffs.inject({.kind = FaultKind::Read, .nth = 1});
  EXPECT_ERROR_TEXT(ffs.open_read(path("f")), "injected fault");
  ffs.inject({.kind = FaultKind::Read, .nth = 1});
  EXPECT_ERROR_TEXT(ffs.read_file(path("f")), "injected fault");
  ffs.inject({.kind = FaultKind::Read, .nth = 1});
  // A handle opened before the fault was armed still passes its reads through the wrapper's fault
  // and counters.
  EXPECT_ERROR_TEXT(file->read_at(0, 1, buffer), "injected fault");
  ffs.inject({.kind = FaultKind::Map, .nth = 1});
  EXPECT_ERROR_TEXT(ffs.map_file(path("f")), "injected fault");
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const MappedFile> mapped, ffs.map_file(path("f")));
  EXPECT_EQ(mapped->view(), "0123456789");
  ffs.inject({.kind = FaultKind::Stat, .nth = 1});
  EXPECT_ERROR_TEXT(ffs.stat(path("f")), "injected fault");
  ASSERT_OK_AND_ASSIGN(FileInfo info, ffs.stat(path("f")));
  EXPECT_EQ(info.size, 10u);

  // Read is 2 from the first block, 4 from open and three read_at calls, and 3 single failures: 2
  // + 4 + 3 = 9. Map and Stat are each first call, failure, retry.
  EXPECT_EQ(ffs.count(FaultKind::Read), 9u);
  EXPECT_EQ(ffs.count(FaultKind::Map), 3u);
  EXPECT_EQ(ffs.count(FaultKind::Stat), 3u);
  EXPECT_EQ(ffs.count(FaultKind::Any), 0u);
}

// The forwarding base of the test file systems passes each call on to the
// same operation of the inner file system: every kind is counted there once
// per call, the answers are the inner ones, and no change watch is offered.
TEST_F(FaultInjectionTest, ForwardingFileSystemPassesEveryCallOn) {
  FaultInjectionFileSystem ffs(fs_);
  test_util::ForwardingFileSystem forwarding(ffs);
  ASSERT_OK(forwarding.create_dir_all(path("d")));
  ASSERT_OK(forwarding.write_file(path("d/f"), "012"));
  ASSERT_OK(forwarding.append_file(path("d/f"), "345"));
  ASSERT_OK(forwarding.sync_file(path("d/f")));
  ASSERT_OK(forwarding.rename(path("d/f"), path("d/g")));
  ASSERT_OK(forwarding.sync_dir(path("d")));
  ASSERT_OK_AND_ASSIGN(std::string data, forwarding.read_file(path("d/g")));
  EXPECT_EQ(data, "012345");
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<ReadableFile> file, forwarding.open_read(path("d/g")));
  char buffer[2];
  ASSERT_OK_AND_ASSIGN(size_t got, file->read_at(4, 2, buffer));
  EXPECT_EQ(std::string(buffer, got), "45");
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const MappedFile> mapped, forwarding.map_file(path("d/g")));
  EXPECT_EQ(mapped->view(), "012345");
  // The link target "g" is relative, so it resolves inside "d".
  ASSERT_EQ(::symlink("g", path("d/link").c_str()), 0);
  ASSERT_OK_AND_ASSIGN(FileInfo through_link, forwarding.stat(path("d/link")));
  EXPECT_EQ(through_link.size, 6u);
  EXPECT_FALSE(through_link.is_symlink);
  ASSERT_OK_AND_ASSIGN(FileInfo link, forwarding.lstat(path("d/link")));
  EXPECT_TRUE(link.is_symlink);
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, forwarding.list_dir(path("d")));
  EXPECT_EQ(names, (std::vector<std::string>{"g", "link"}));
  EXPECT_TRUE(forwarding.exists(path("d/g")));
  EXPECT_FALSE(forwarding.exists(path("d/f")));
  ASSERT_OK(forwarding.remove_file(path("d/link")));
  ASSERT_OK(forwarding.remove_dir_all(path("d")));
  EXPECT_FALSE(fs_.exists(path("d")));
  EXPECT_EQ(forwarding.open_change_watch(), nullptr);

  // Each forwarded call counts once in the wrapped fault layer: Write is write_file plus
  // append_file, Remove is remove_file plus one remove_dir_all.
  EXPECT_EQ(ffs.count(FaultKind::CreateDir), 1u);
  EXPECT_EQ(ffs.count(FaultKind::Write), 2u);
  EXPECT_EQ(ffs.count(FaultKind::SyncFile), 1u);
  EXPECT_EQ(ffs.count(FaultKind::Rename), 1u);
  EXPECT_EQ(ffs.count(FaultKind::SyncDir), 1u);
  EXPECT_EQ(ffs.count(FaultKind::Remove), 2u);
  EXPECT_EQ(ffs.count(FaultKind::Read), 3u);  // read_file, open_read and one read_at
  EXPECT_EQ(ffs.count(FaultKind::Map), 1u);
  // stat and lstat make the two Stat calls, so the two exists calls are not counted as Stat.
  EXPECT_EQ(ffs.count(FaultKind::Stat), 2u);
  // A fault armed in the inner file system reaches through.
  ffs.inject({.kind = FaultKind::Write, .nth = 1, .partial_write = true});
  EXPECT_ERROR_TEXT(forwarding.append_file(path("log"), "abcd"), "injected fault");
  // The torn write keeps half of "abcd", "ab", in a file the append created.
  EXPECT_EQ(test_util::read_text(path("log")), "ab");
}

TEST_F(FaultInjectionTest, CountsCallsFromManyThreads) {
  FaultInjectionFileSystem ffs(fs_);
  constexpr int kThreads = 4;
  constexpr int kFiles = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while threads run; the other
    // captures are shared. Names carry both t and i, so no two threads touch one file.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string f = path("t" + std::to_string(t) + "_" + std::to_string(i));
        EXPECT_OK(ffs.write_file(f, "x"));
        EXPECT_OK(ffs.sync_file(f));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 25 files give 100 calls of each kind; a counter that lost updates under
  // concurrency would fall short.
  EXPECT_EQ(ffs.count(FaultKind::Write), uint64_t{kThreads * kFiles});
  EXPECT_EQ(ffs.count(FaultKind::SyncFile), uint64_t{kThreads * kFiles});
  ASSERT_OK_AND_ASSIGN(auto names, ffs.list_dir(dir_));
  EXPECT_EQ(names.size(), size_t{kThreads * kFiles});
}

using Files = std::map<std::string, std::string>;

TEST_F(FaultInjectionTest, SimulatedCrashKeepsOnlyDurableState) {
  struct Case {
    const char* name;
    std::function<void(FaultInjectionFileSystem&)> steps;
    Files want;  // every file in the directory after the crash
  };
  // Each case starts from "durable" = "d" (on disk before the wrapper exists)
  // and an empty subdirectory "sub".
  auto d = [&](const std::string& n) { return path(n); };
  // Rules the cases trace: data survives only after sync_file; a new, renamed or removed name
  // survives only after its directory is synced ("sub/" and dir_ + "/." name the same directories
  // as "sub" and dir_); a rename synced only in the target directory leaves the file under both
  // names; a removed then recreated name with no directory sync comes back with the old contents
  // "d".
  const std::vector<Case> cases = {
      {"unsynced append dropped",
       [&](auto& f) { ASSERT_OK(f.append_file(d("durable"), "+more")); },
       {{"durable", "d"}}},
      {"synced append kept",
       [&](auto& f) {
         ASSERT_OK(f.append_file(d("durable"), "+more"));
         ASSERT_OK(f.sync_file(d("durable")));
       },
       {{"durable", "d+more"}}},
      {"unsynced truncating rewrite dropped",
       [&](auto& f) { ASSERT_OK(f.write_file(d("durable"), "")); },
       {{"durable", "d"}}},
      {"new file never synced disappears",
       [&](auto& f) { ASSERT_OK(f.write_file(d("new"), "n")); },
       {{"durable", "d"}}},
      {"new file synced but its entry not synced disappears",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("sub/new"), "n"));
         ASSERT_OK(f.sync_file(d("sub/new")));
         ASSERT_OK(f.sync_dir(dir_));  // the wrong directory
       },
       {{"durable", "d"}}},
      {"new file with entry synced but data not is empty",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("sub/new"), "n"));
         ASSERT_OK(f.sync_dir(d("sub")));
         ASSERT_OK(f.append_file(d("sub/new"), "more"));
       },
       {{"durable", "d"}, {"sub/new", ""}}},
      {"new file with data and entry synced survives",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("sub/new"), "n"));
         ASSERT_OK(f.sync_file(d("sub/new")));
         ASSERT_OK(f.sync_dir(d("sub/")));
       },
       {{"durable", "d"}, {"sub/new", "n"}}},
      {"rename without dir sync undone",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("tmp"), "replacement"));
         ASSERT_OK(f.sync_file(d("tmp")));
         ASSERT_OK(f.rename(d("tmp"), d("durable")));
       },
       {{"durable", "d"}}},
      {"rename with dir sync kept",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("tmp"), "replacement"));
         ASSERT_OK(f.sync_file(d("tmp")));
         ASSERT_OK(f.rename(d("tmp"), d("durable")));
         ASSERT_OK(f.sync_dir(dir_));
       },
       {{"durable", "replacement"}}},
      {"renamed file keeps only synced data",
       [&](auto& f) {
         ASSERT_OK(f.write_file(d("tmp"), "replacement"));
         ASSERT_OK(f.rename(d("tmp"), d("durable")));
         ASSERT_OK(f.sync_dir(dir_));
       },
       {{"durable", ""}}},
      {"rename of durable file away undone",
       [&](auto& f) { ASSERT_OK(f.rename(d("durable"), d("sub/moved"))); },
       {{"durable", "d"}}},
      {"rename away with only the target dir synced leaves both names",
       [&](auto& f) {
         ASSERT_OK(f.rename(d("durable"), d("sub/moved")));
         ASSERT_OK(f.sync_dir(d("sub")));
       },
       {{"durable", "d"}, {"sub/moved", "d"}}},
      {"remove without dir sync undone",
       [&](auto& f) { ASSERT_OK(f.remove_file(d("durable"))); },
       {{"durable", "d"}}},
      {"remove with dir sync kept",
       [&](auto& f) {
         ASSERT_OK(f.remove_file(d("durable")));
         ASSERT_OK(f.sync_dir(dir_ + "/."));
       },
       {}},
      {"recreated after durable removal disappears",
       [&](auto& f) {
         ASSERT_OK(f.remove_file(d("durable")));
         ASSERT_OK(f.sync_dir(dir_));
         ASSERT_OK(f.write_file(d("durable"), "again"));
         ASSERT_OK(f.sync_file(d("durable")));
       },
       {}},
      {"removed and recreated without dir sync comes back old",
       [&](auto& f) {
         ASSERT_OK(f.remove_file(d("durable")));
         ASSERT_OK(f.write_file(d("durable"), "again"));
         ASSERT_OK(f.sync_file(d("durable")));
       },
       {{"durable", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt through fs_ before the wrapper exists, so this starting state counts as
    // durable for every case.
    ASSERT_OK(fs_.remove_dir_all(dir_));
    ASSERT_OK(fs_.create_dir_all(path("sub")));
    ASSERT_OK(fs_.write_file(path("durable"), "d"));
    FaultInjectionFileSystem ffs(fs_);
    c.steps(ffs);
    // The crash undoes everything not made durable; snapshot then sees only files, so the empty
    // "sub" never appears in want.
    ASSERT_OK(ffs.simulate_crash());
    EXPECT_EQ(snapshot(), c.want);
  }
}

TEST_F(FaultInjectionTest, CrashResetsTrackingAndFault) {
  FaultInjectionFileSystem ffs(fs_);
  ASSERT_OK(ffs.write_file(path("f"), "one"));
  ASSERT_OK(ffs.sync_file(path("f")));
  ASSERT_OK(ffs.sync_dir(dir_));
  ffs.inject({.kind = FaultKind::Write, .nth = 1, .keep_failing = true});
  // A non-torn failed append leaves "one" on disk before the crash.
  EXPECT_ERROR_TEXT(ffs.append_file(path("f"), "two"), "injected fault");
  ASSERT_OK(ffs.simulate_crash());
  // After the crash the state on disk is durable and the fault is gone.
  ASSERT_OK(ffs.append_file(path("f"), "+two"));
  ASSERT_OK(ffs.sync_file(path("f")));
  ASSERT_OK(ffs.append_file(path("f"), "+three"));
  ASSERT_OK(ffs.simulate_crash());
  // "+two" was synced and survives; "+three" was not and is dropped, which also shows the fault
  // ended with the first crash.
  EXPECT_EQ(snapshot(), (Files{{"f", "one+two"}}));
  // Files below a removed directory are forgotten, not resurrected.
  ASSERT_OK(ffs.create_dir_all(path("d")));
  ASSERT_OK(ffs.write_file(path("d/x"), "x"));
  ASSERT_OK(ffs.remove_dir_all(path("d")));
  // Files below a directory removed before the crash do not come back, though nothing was synced.
  ASSERT_OK(ffs.simulate_crash());
  EXPECT_EQ(snapshot(), (Files{{"f", "one+two"}}));
}

class ReplaceFileTest : public TempDirTest {
 protected:
  std::string target() const { return path("catalog.json"); }
  // with_extension replaces ".json" by ".json.tmp", so the temporary is "catalog.json.tmp" in the
  // same directory.
  std::string temp() const { return with_extension(target(), "json.tmp"); }
};

TEST_F(ReplaceFileTest, ReplacesThroughSyncedTemporary) {
  FaultInjectionFileSystem ffs(fs_);
  ASSERT_OK(replace_file(ffs, target(), "first", temp()));
  ASSERT_OK(replace_file(ffs, target(), "second", temp()));
  EXPECT_EQ(snapshot(), (Files{{"catalog.json", "second"}}));
  // Each replacement is one write, sync, rename and directory sync.
  EXPECT_EQ(ffs.count(FaultKind::Write), 2u);
  EXPECT_EQ(ffs.count(FaultKind::SyncFile), 2u);
  EXPECT_EQ(ffs.count(FaultKind::Rename), 2u);
  EXPECT_EQ(ffs.count(FaultKind::SyncDir), 2u);
  // Two replacements times four steps give 8, with no other mutating call.
  EXPECT_EQ(ffs.count(FaultKind::Any), 8u);
  // Durable without anything more from the caller.
  ASSERT_OK(ffs.simulate_crash());
  EXPECT_EQ(snapshot(), (Files{{"catalog.json", "second"}}));

  // Straight through the operating system, into a directory given relatively.
  ASSERT_OK(replace_file(fs_, target(), "third", temp()));
  EXPECT_EQ(snapshot(), (Files{{"catalog.json", "third"}}));
  // A missing parent directory fails the first step with the bare not-found text.
  EXPECT_ERROR_TEXT(replace_file(fs_, path("none/x.json"), "x", path("none/x.json.tmp")),
                    kNoSuchFile);
}

// Several files of one directory: one directory sync for all; a fault at
// any step before the renames leaves every target as it was and no
// temporary file; success survives a power loss whole.
TEST_F(ReplaceFileTest, SeveralFilesShareOneDirectorySync) {
  // Builds three replacements whose temporaries are a.tmp, b.tmp and c.tmp; tag changes only the
  // contents.
  const auto replacements = [&](const std::string& tag) {
    std::vector<FileReplacement> files;
    for (const char* name : {"a.bin", "b.lex", "c.bin"}) {
      files.push_back({path(name), tag + name, with_extension(path(name), "tmp")});
    }
    return files;
  };
  FaultInjectionFileSystem clean(fs_);
  ASSERT_OK(replace_files(clean, replacements("old ")));
  EXPECT_EQ(clean.count(FaultKind::SyncDir), 1u);
  EXPECT_EQ(clean.count(FaultKind::Rename), 3u);
  clean.reset_counters();
  ASSERT_OK(replace_files(clean, replacements("new ")));
  // Counted on a run where all targets already exist, matching the runs with faults below.
  const uint64_t steps = clean.count(FaultKind::Any);
  ASSERT_OK(clean.simulate_crash());
  const Files replaced = {{"a.bin", "new a.bin"}, {"b.lex", "new b.lex"}, {"c.bin", "new c.bin"}};
  EXPECT_EQ(snapshot(), replaced);

  const Files old_state = {{"a.bin", "old a.bin"}, {"b.lex", "old b.lex"}, {"c.bin", "old c.bin"}};
  const uint64_t first_rename = 7;  // after three writes and three syncs
  // Steps 1 to 6 are the writes and syncs of the temporaries, each also tried as a torn write. A
  // fault there must leave the old state, with no temporary visible, both at once and after a
  // crash.
  test_util::for_each_fault_step(
      {.last = first_rename - 1, .partial_write = {true}}, [&](const test_util::FaultStep& step) {
        ASSERT_OK(replace_files(fs_, replacements("old ")));
        FaultInjectionFileSystem ffs(fs_);
        ffs.inject(step.fault);
        // Each step resets the old state through fs_, then fails the new replacement through a
        // fresh wrapper.
        EXPECT_ERROR_TEXT(replace_files(ffs, replacements("new ")), "injected fault");
        EXPECT_EQ(snapshot(), old_state);
        ASSERT_OK(ffs.simulate_crash());
        EXPECT_EQ(snapshot(), old_state);
      });
  test_util::for_each_fault_step({.first = first_rename, .last = steps}, [&](const test_util::FaultStep& step) {
    ASSERT_OK(replace_files(fs_, replacements("old ")));
    FaultInjectionFileSystem ffs(fs_);
    ffs.inject(step.fault);
    EXPECT_ERROR_TEXT(replace_files(ffs, replacements("new ")), "injected fault");
    // No temporary file is left, and each target is old or new whole.
    for (const auto& [name, data] : snapshot()) {
      // at throws for a name not in the map, so a leftover temporary fails the test as well as a
      // target that is neither whole old nor whole new.
      EXPECT_TRUE(data == old_state.at(name) || data == replaced.at(name)) << name;
    }
  });
}

// The crash model takes new directories as durable at once, so their
// parents' syncs are counted: one per directory that received an entry,
// none when nothing was made.
TEST_F(FaultInjectionTest, CreateDirsDurablySyncsEveryParentThatGotAnEntry) {
  struct Case {
    std::vector<std::string> dirs;
    uint64_t syncs;
  };
  FaultInjectionFileSystem ffs(fs_);
  // Case 1: "t" is new in the root and gets three entries, so the root and "t" are synced once
  // each, 2. Case 2 makes nothing. Case 3: "t/wal" exists, and "u", "u/v" and "u/v/w" are new, so
  // the root, "u" and "u/v" are synced, 3.
  for (const Case& c : {Case{{"t/segments", "t/wal", "t/indexes"}, 2},  // "t" and the root
                        Case{{"t/segments", "t/wal"}, 0},
                        Case{{"t/wal", "u/v/w"}, 3},                    // "u/v", "u" and the root
                        Case{{}, 0}}) {
    std::vector<std::string> dirs;
    for (const std::string& d : c.dirs) dirs.push_back(path(d));
    ffs.reset_counters();
    ASSERT_OK(create_dirs_durably(ffs, dirs));
    for (const std::string& d : dirs) EXPECT_TRUE(ffs.exists(d)) << d;
    EXPECT_EQ(ffs.count(FaultKind::SyncDir), c.syncs) << testing::PrintToString(c.dirs);
  }
  // Creating "x/y" must sync at least one parent, so a SyncDir fault must surface as the error.
  ffs.inject({.kind = FaultKind::SyncDir});
  EXPECT_ERROR_TEXT(create_dirs_durably(ffs, {path("x/y")}), "injected fault");
}

TEST_F(ReplaceFileTest, NeverLeavesATornTargetWhenAStepFails) {
  const std::string old_data(1000, 'o');
  const std::string new_data(3000, 'n');
  // Learn the number of steps from a clean run.
  uint64_t steps;
  {
    // The clean run replaces an existing target; the faulted runs reuse its step count for both
    // starting states.
    ASSERT_OK(fs_.write_file(target(), old_data));
    FaultInjectionFileSystem ffs(fs_);
    ASSERT_OK(replace_file(ffs, target(), new_data, temp()));
    steps = ffs.count(FaultKind::Any);
    ASSERT_GE(steps, 4u);
  }
  for (bool had_target : {true, false}) {
    SCOPED_TRACE(had_target ? "over a file" : "no file before");
    // Every step is tried as a plain failure, as a torn write and with the fault kept failing
    // afterwards.
    test_util::for_each_fault_step(
        {.last = steps, .partial_write = {true}, .keep_failing = {false, true}},
        [&](const test_util::FaultStep& step) {
          ASSERT_OK(fs_.remove_dir_all(dir_));
          ASSERT_OK(fs_.create_dir_all(dir_));
          // Without an old target, old_state stays empty, so the checks below expect no file at
          // all.
          if (had_target) ASSERT_OK(fs_.write_file(target(), old_data));
          Files old_state;
          if (had_target) old_state = {{"catalog.json", old_data}};

          FaultInjectionFileSystem ffs(fs_);
          ffs.inject(step.fault);
          EXPECT_ERROR_TEXT(replace_file(ffs, target(), new_data, temp()), "injected fault");
          Files after = snapshot();
          // A failure at the last step, the directory sync, comes after the rename, so the new
          // contents are already visible, yet the crash below still restores the old ones.
          if (step.fault.nth == steps) {
            // Only the final directory sync failed: the new file is in place.
            EXPECT_EQ(after, (Files{{"catalog.json", new_data}}));
          } else if (step.fault.keep_failing) {
            // Removing the temporary file failed as well; the target is intact.
            EXPECT_EQ(after.erase("catalog.json.tmp"), 1u);
            EXPECT_EQ(after, old_state);
          } else {
            EXPECT_EQ(after, old_state);
          }
          // Whatever happened, a power loss now leaves the old contents.
          ASSERT_OK(ffs.simulate_crash());
          EXPECT_EQ(snapshot(), old_state);
        });
    // An ASSERT inside the lambda ends only that call, so a fatal failure from the first pass is
    // checked here to skip the second.
    if (HasFatalFailure()) return;
  }
}

using MappedFileTest = TempDirTest;

// Small files are read into memory of their own, larger ones mapped; either
// way the bytes are the whole file as opened, page-aligned, and outlive the
// name.
TEST_F(MappedFileTest, MapsWholeFileAndOutlivesTheName) {
  const size_t copied = MappedFile::kCopiedBytes;
  // Sizes sit on both sides of a 4096-byte page and of kCopiedBytes, plus one larger than both.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4097}, copied, copied + 1, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    ASSERT_OK(fs_.write_file(path("index.bin"), data));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const MappedFile> mapped, MappedFile::open(path("index.bin")));
    ASSERT_EQ(mapped->size(), data.size());
    EXPECT_EQ(mapped->view(), data);
    EXPECT_EQ(mapped->bytes().size(), data.size());
    EXPECT_EQ(mapped->bytes()[size - 1], static_cast<uint8_t>(data[size - 1]));
    // The start is page-aligned for copied files as well as mapped ones.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped->data()) % 4096, 0u);

    // Replacing the file by a rename leaves the mapping as it was; only a
    // map holds on to the file it was made from.
    std::shared_ptr<const MappedFile> shared = mapped;
    // Only the copy keeps the bytes alive while the name is replaced and then removed.
    mapped.reset();
    ASSERT_OK(replace_file(fs_, path("index.bin"), "other", path("index.bin.tmp")));
    ASSERT_OK(fs_.remove_file(path("index.bin")));
    EXPECT_EQ(shared->view(), data);
    // /proc/self/maps lists the file only when it is mapped, so the path is found just for sizes
    // above kCopiedBytes; Linux shows a removed file there with " (deleted)" after its path, which
    // still contains the searched path.
    std::ifstream maps("/proc/self/maps");
    const std::string listed((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(listed.find(path("index.bin")) != std::string::npos, size > copied);
  }
}

TEST_F(MappedFileTest, EmptyFileAndErrors) {
  ASSERT_OK(fs_.write_file(path("empty"), ""));
  // An empty file opens with size 0 and an empty view rather than failing.
  ASSERT_OK_AND_ASSIGN(auto empty, MappedFile::open(path("empty")));
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->bytes().empty());
  EXPECT_EQ(empty->view(), "");

  EXPECT_ERROR_TEXT(MappedFile::open(path("missing")), kNoSuchFile);
  // The errors are the same bare OS texts that the FileSystem calls give.
  EXPECT_ERROR_TEXT(MappedFile::open(dir_), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace quivra::core
