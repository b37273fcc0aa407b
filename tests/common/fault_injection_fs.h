// FaultInjectionFileSystem: a FileSystem for crash and error-path tests. It
// forwards every call to another FileSystem (normally default_file_system()
// over a fresh temporary directory) and can
//  - fail the n-th call of a kind of operation, counted from the moment the
//    fault is armed, with the error "injected fault", and optionally every
//    later call of that kind too; reads, maps and stats can be failed as well
//    as the mutating operations;
//  - count the mutating operations, so that a test can first run a complex
//    operation once to learn its number of steps N and then rerun it with a
//    fault at step k for k = 1..N;
//  - simulate_crash(): put the files on disk into a state a power loss at this
//    moment could leave behind.
//
// Crash model (in the spirit of LevelDB's fault-injection environment). The
// wrapper tracks every regular file it writes, appends to, syncs, renames or
// removes, as an inode with its durable contents, and for every path the
// durable directory entry:
//  - A file's durable contents are those at its last successful sync_file.
//    A file that existed before it was first tracked (before the wrapper was
//    made or since the last simulate_crash) is taken to be durable as it was.
//    A file created through the wrapper starts with empty durable contents.
//  - Creating, renaming (both the source and the target name) or removing a
//    file changes the directory entry; the change is durable once sync_dir of
//    the parent directory succeeds. Until then the durable entry is what it
//    was at the parent's last sync: absent, or the inode that was there (for
//    a rename target, the replaced file).
//  - simulate_crash() removes every tracked path whose durable entry is
//    absent and rewrites every other tracked path with the durable contents
//    of its durable inode. Afterwards the state on disk counts as durable and
//    all tracking starts afresh; an armed fault is disarmed, counters go on.
// What the model does not cover:
//  - Directories: create_dir_all, remove_dir_all and renames of directories
//    are taken as durable at once; files tracked below a removed or renamed
//    directory are forgotten (not restored by a crash).
//  - Partial outcomes of a power loss: unsynced data is dropped whole, never
//    kept in part or reordered; a rename is kept or undone as a unit per path
//    (a rename between two directories of which only one was synced can leave
//    the file under both names).
//  - Hard links, symbolic links and writes made around the wrapper: files
//    changed behind its back are not tracked correctly.
//  - Paths are compared lexically after normalisation ("a//b/./c" is
//    "a/b/c"); one file must be reached through one spelling of its path
//    (all absolute or all relative to the same directory).
//
// Thread-safety: all calls are serialised by one internal mutex, so the
// wrapper may be shared between threads; the wrapped FileSystem is called
// with that mutex held, except for the reads of an opened file, which only
// take it to count. REQUIRES: files opened through the wrapper do not
// outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::core {

// The kinds of operations that can be failed and are counted.
enum class FaultKind {
  Write,      // write_file and append_file
  SyncFile,   // sync_file
  SyncDir,    // sync_dir
  Rename,     // rename
  Remove,     // remove_file and remove_dir_all
  CreateDir,  // create_dir_all
  Read,       // read_file, open_read and every read_at of a file it opened
  Map,        // map_file
  Stat,       // stat and lstat
  Any,        // the mutating kinds together (Write to CreateDir), no reads
};

// One armed fault. Written with designated initializers
// ({.kind = FaultKind::Write, .nth = 2, .partial_write = true}): the two
// flags side by side are easily swapped by position.
struct Fault {
  FaultKind kind = FaultKind::Any;
  // The call of `kind` that fails, counted from when the fault is armed:
  // 1 is the next one.
  uint64_t nth = 1;
  // Every later call of `kind` fails too.
  bool keep_failing = false;
  // A failing write_file or append_file first writes the first half of its
  // data (rounded down), as a torn write would; otherwise a failing call has
  // no effect at all.
  bool partial_write = false;
  // With an error number (ENOSPC, EFBIG, ...), a failing write_file,
  // append_file or sync_file answers what the operating system's file
  // system answers for it at that path (change_error) instead of
  // "injected fault".
  int code = 0;
};

class FaultInjectionFileSystem final : public FileSystem {
 public:
  // REQUIRES: `base` outlives this object.
  explicit FaultInjectionFileSystem(FileSystem& base) : base_(base) {}

  FaultInjectionFileSystem(const FaultInjectionFileSystem&) = delete;
  FaultInjectionFileSystem& operator=(const FaultInjectionFileSystem&) = delete;

  // Arms `fault`, replacing any fault armed before. REQUIRES: fault.nth >= 1.
  void inject(const Fault& fault);
  // Disarms the armed fault, if any.
  void clear_fault();

  // Number of calls of `kind` since construction or the last
  // reset_counters(), failed ones included.
  uint64_t count(FaultKind kind) const;
  void reset_counters();

  // See the crash model above. The first error of the wrapped FileSystem
  // while restoring is returned; the tracking is reset either way.
  Status simulate_crash();

  Result<std::string> read_file(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override;
  Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) override;
  Status write_file(const std::string& path, std::string_view data) override;
  Status append_file(const std::string& path, std::string_view data) override;
  Status sync_file(const std::string& path) override;
  Status sync_dir(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove_file(const std::string& path) override;
  Status remove_dir_all(const std::string& path) override;
  Status create_dir_all(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  bool exists(const std::string& path) override;
  // Passed on as they are: locks are neither counted nor failed, and a crash
  // leaves lock files alone.
  Result<std::unique_ptr<LockFile>> open_lock_file(const std::string& path, LockFileAccess access) override;
  Status check_write_access(const std::string& path) override;

 private:
  class FaultyFile;  // what open_read returns
  using InodeId = uint64_t;
  static constexpr size_t kKinds = static_cast<size_t>(FaultKind::Any);

  // Counts a call of `kind` and tells whether the armed fault hits it.
  bool should_fail(FaultKind kind);  // REQUIRES: mu_ held

  // The inode currently at normalised path `key` (tracking the file if it
  // exists untracked), or none when no regular file is there.
  std::optional<InodeId> current_inode(const std::string& key);  // REQUIRES: mu_ held
  // Tracks a file that the wrapped file system just created at `key`.
  void note_created(const std::string& key);  // REQUIRES: mu_ held
  // Forgets every tracked path at or below directory `dir`.
  void forget_tree(const std::string& dir);  // REQUIRES: mu_ held
  Status write_impl(const std::string& path, std::string_view data, bool append);
  // The error of the armed fault for a call at `path`.
  Status injected(const std::string& path) const;  // REQUIRES: mu_ held, fault_ armed

  FileSystem& base_;

  mutable std::mutex mu_;
  std::array<uint64_t, kKinds> counts_{};  // guarded by mu_
  std::optional<Fault> fault_;             // guarded by mu_
  uint64_t fault_calls_ = 0;               // calls of fault_->kind since armed; guarded by mu_

  // Guarded by mu_. Keys of the path maps are normalised paths.
  InodeId next_inode_ = 0;
  std::map<InodeId, std::string> durable_data_;       // inode -> contents at last sync
  std::map<std::string, InodeId> current_;            // path -> inode now there
  std::map<std::string, std::optional<InodeId>> durable_entry_;  // path -> entry at the
                                                                 // parent's last sync, for
                                                                 // paths changed since
};

}  // namespace quivra::core
