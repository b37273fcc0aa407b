// FileSystem: the one seam through which the engine's storage layer reads and
// writes files, so that tests can substitute an implementation that injects
// faults or simulates a power loss (the tests' FaultInjectionFileSystem).
//
// Paths are plain byte strings as the operating system takes them; relative
// paths are resolved against the process's working directory. Errors are the
// operating system's message followed by " (os error N)", for example
// "No such file or directory (os error 2)"; they do not name the path, callers
// add that context with a prefix, except where only the seam knows which of
// a caller's files failed (change_error): a change the system refuses for
// permission (EACCES, EPERM, EROFS: the process may not write there), whose
// text ends with ": " and the path refused ("Permission denied (os error 13):
// /db/t/manifest.json.tmp"; for a rename "from -> to"), and a write, sync or
// close that finds no room (ENOSPC, EDQUOT, EFBIG: a full disk, a used-up
// quota, the file-size limit), whose text begins with the path and ": "
// ("/db/t/segments/seg_00002.parquet.tmp: No space left on device (os error
// 28)"), so a caller that names its table puts "table t: " in front. Their
// kind is NotFound when nothing is at the path (ENOENT, ENOTDIR), IoError
// otherwise (see os_error).
//
// Durability: write_file, append_file, rename and the removals do not by
// themselves reach stable storage. Data reaches it with sync_file, a directory
// entry (creation, rename, removal) with sync_dir on the parent directory.
// replace_file combines these into a whole-file replacement that either leaves
// the old contents or the new ones, also across a power loss.
//
// Reading: read_file takes a whole file; open_read gives a handle for reads
// at any position (the segment reader's random access), map_file a shared
// read-only memory map (index files read in place). Engine code reads only
// through these, so that a test can fail any read.
//
// Locking: open_lock_file gives a handle on an advisory lock file, through
// which objects of this process and of others tell each other apart;
// check_write_access tells whether this process may change a directory.
//
// Thread-safety: every implementation is safe to call from any number of
// threads at once, and so is ReadableFile::read_at. Concurrent writers to the
// same path get no ordering guarantee beyond that of the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quivra::core {

class MappedFile;   // mapped_file.h
class ChangeWatch;  // change_watch.h

// What stat() reports about a file or directory (symbolic links followed).
struct FileInfo {
  uint64_t size = 0;      // bytes; for a directory whatever the OS reports
  int64_t mtime_ns = 0;   // last modification, nanoseconds since 1970-01-01T00:00:00Z
  uint64_t inode = 0;     // with `device`, identifies the file while it exists
  uint64_t device = 0;
  bool is_dir = false;
  bool is_file = false;     // a regular file
  bool is_symlink = false;  // only lstat reports a link itself
};

// A file opened for reading (FileSystem::open_read). The handle is closed
// when the object is destroyed; the file's name may be replaced or removed
// meanwhile, reads go on to see the file that was opened.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // The file's length when it was opened.
  virtual uint64_t size() const = 0;

  // Reads up to `n` bytes at `offset` into `out` and returns how many were
  // read: all `n` unless the end of the file comes first. Errors are the
  // operating system's texts. REQUIRES: `out` holds at least `n` bytes.
  virtual Result<size_t> read_at(uint64_t offset, size_t n, void* out) = 0;
};

// A handle on an advisory lock file (FileSystem::open_lock_file). The lock is
// held shared by any number of handles or exclusively by one; every handle is
// a holder of its own, also beside another handle of the same process on the
// same file. A handle holds no lock when opened, and its lock goes when it is
// destroyed or its process ends.
// Thread-safety: one handle is used by one thread at a time; handles on the
// same file may be used from any threads and processes at once.
class LockFile {
 public:
  virtual ~LockFile() = default;

  // Takes the lock exclusively when no other handle holds it, without
  // waiting: true when taken, false when another handle holds it (this one
  // then holds nothing). REQUIRES: this handle holds no lock.
  virtual Result<bool> try_lock_exclusive() = 0;

  // Takes the lock shared, waiting while another handle holds it exclusively.
  // An exclusive lock of this handle becomes shared; the change is not
  // atomic: another handle may take the lock exclusively in between, and this
  // call then waits until that handle lets go of it.
  virtual Status lock_shared() = 0;

  // Takes the lock shared when no other handle holds it exclusively, without
  // waiting: true when taken, false when another handle holds it
  // exclusively (this one then holds nothing). REQUIRES: this handle holds
  // no lock.
  virtual Result<bool> try_lock_shared() = 0;
};

// How open_lock_file opens a lock file.
enum class LockFileAccess : uint8_t {
  // For reading, created empty when missing (when the directory allows it;
  // otherwise a missing file is the error): a lock file that others made and
  // this process may only read still serves.
  Read,
  // For writing, created empty when missing: fails when this process may not
  // write the file (or make it), so that holding it shows the process may.
  Write,
  // For reading, never created: a missing file is a NotFound error. For
  // looking at a lock without leaving a file behind.
  ReadExisting,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole contents of the file at `path`.
  virtual Result<std::string> read_file(const std::string& path) = 0;

  // Opens the file at `path` for reading at any position. A directory is
  // "Is a directory (os error 21)".
  virtual Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path) = 0;

  // A read-only memory map of the whole file at `path` (see mapped_file.h);
  // an empty file gives an empty map.
  virtual Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) = 0;

  // Creates the file or truncates it, then writes all of `data`. No sync.
  virtual Status write_file(const std::string& path, std::string_view data) = 0;

  // Writes `data` at the end of the file, creating it when missing. No sync.
  virtual Status append_file(const std::string& path, std::string_view data) = 0;

  // Flushes the file's data and metadata to stable storage. This does not make
  // a new directory entry for the file durable; sync_dir on its parent does.
  virtual Status sync_file(const std::string& path) = 0;

  // Flushes the directory's entries (creations, renames, removals within it).
  virtual Status sync_dir(const std::string& path) = 0;

  // Moves `from` onto `to`, atomically replacing an existing `to`. REQUIRES:
  // both on the same file system.
  virtual Status rename(const std::string& from, const std::string& to) = 0;

  // Removes one file (or symbolic link); a directory is an error.
  virtual Status remove_file(const std::string& path) = 0;

  // Removes a directory and everything below it; symbolic links (also `path`
  // itself) are removed, not followed. A missing path is an error.
  virtual Status remove_dir_all(const std::string& path) = 0;

  // Creates the directory and any missing parents; an existing directory is
  // fine, an existing non-directory is an error ("File exists (os error 17)").
  virtual Status create_dir_all(const std::string& path) = 0;

  // The names of the entries of a directory, without "." and "..", sorted
  // byte-wise (unsigned byte order).
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;

  virtual Result<FileInfo> stat(const std::string& path) = 0;

  // What stat reports, except that a symbolic link is described itself
  // (is_symlink set) instead of the file it points to.
  virtual Result<FileInfo> lstat(const std::string& path) = 0;

  // True when stat(path) would succeed.
  virtual bool exists(const std::string& path) = 0;

  // Opens the lock file at `path` as `access` says. The handle holds no lock
  // yet. Errors: the operating system's, for example when the directory
  // cannot be written or the path is a directory.
  virtual Result<std::unique_ptr<LockFile>> open_lock_file(const std::string& path, LockFileAccess access) = 0;

  // Success when this process may change the directory (or file) at `path`:
  // create, replace and remove its entries. Otherwise the error, for
  // example "Permission denied (os error 13): <path>" for a directory of
  // another user or "Read-only file system (os error 30): <path>". Changes
  // nothing.
  virtual Status check_write_access(const std::string& path) = 0;

  // A watch on changes of the files this file system reads, for caches that
  // would otherwise stat every file at every use; null (the default) when
  // the implementation offers none, and the caller stats. The operating
  // system's file system gives every caller of a process the same watch.
  virtual std::shared_ptr<ChangeWatch> open_change_watch();
};

// The operating system's file system; lives for the whole process.
FileSystem& default_file_system();

// The error of a change that the system refused with `code` at `path`: the
// os_error text, followed by ": " and the path when the code says the
// process may not write there (EACCES, EPERM, EROFS); the path, ": " and the
// os_error text when it says there is no room (ENOSPC, EDQUOT, EFBIG); the
// bare os_error text otherwise.
Status change_error(int code, std::string_view path);

// The error value for an operating-system error number:
// "<strerror text> (os error <code>)", of kind NotFound for ENOENT and
// ENOTDIR (a missing entry or a missing directory on the way), IoError for
// every other number.
Status os_error(int code);

// `path` with the extension of its last component replaced by `ext`. The
// extension is what follows the last "." of the file name; a name without a
// "." or whose only "." is its first character has none, and then "." + `ext`
// is appended. An empty `ext` removes the extension with its dot. A path whose
// last component is empty, "." or ".." is returned unchanged.
//   ("x/catalog.json", "json.tmp")     -> "x/catalog.json.tmp"
//   ("bm25.route.bin", "route.tmp")    -> "bm25.route.route.tmp"
//   ("noext", "tmp")                   -> "noext.tmp"
std::string with_extension(std::string_view path, std::string_view ext);

// The directory that holds `path`: everything before its last "/", "/" for a
// path directly under the root, "." for a bare file name.
std::string parent_dir(std::string_view path);

// Replaces the file at `path` by `data` so that after a crash or power loss
// it holds either its old contents or all of `data`, never a mixture: writes
// `temp_path`, syncs it, renames it onto `path` and syncs the parent
// directory. When a step before the rename fails, the temporary file is
// removed (best effort) and `path` is left untouched. When the final directory
// sync fails, `path` already holds the new contents but they may not survive
// a power loss; the error is returned.
// REQUIRES: `temp_path` is in the same directory as `path` and belongs to this
// writer alone (with_extension(path, "<ext>.tmp") by convention).
Status replace_file(FileSystem& fs, const std::string& path, std::string_view data,
                    const std::string& temp_path);

// One file for replace_files: its path, its new contents and its temporary
// sibling (the same rule as replace_file).
struct FileReplacement {
  std::string path;
  std::string data;
  std::string temp_path;
};

// replace_file for several files at once, with one sync of each directory
// they share instead of one per file: every temporary file is written and
// synced, then each is renamed onto its target, then each distinct parent
// directory is synced. A failure before the renames removes the temporary
// files and leaves every target untouched; a failed rename removes the
// temporary files not yet renamed (targets renamed before it hold their new
// contents, not yet durable). Success means every target holds its new
// contents durably.
Status replace_files(FileSystem& fs, const std::vector<FileReplacement>& files);

// The first half of replace_file, for a writer that prepares a replacement
// ahead of the moment it may take effect: writes `temp_path` and syncs it;
// on an error the temporary file is removed (best effort).
Status write_synced_temp(FileSystem& fs, const std::string& temp_path, std::string_view data);

// The second half: renames the synced `temp_path` onto `path` and syncs the
// parent directory. A failed rename removes the temporary file.
Status commit_synced_temp(FileSystem& fs, const std::string& temp_path, const std::string& path);

// Creates each missing directory of `dirs` (with missing parents) so that
// the new entries survive a power loss: every directory that held a new
// entry is synced once afterwards, whichever of `dirs` made it. An empty
// list does nothing.
Status create_dirs_durably(FileSystem& fs, const std::vector<std::string>& dirs);

}  // namespace quivra::core
