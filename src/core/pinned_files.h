// PinnedFileSystem: a FileSystem over another one that keeps a set of files
// readable by their paths as they were when they were pinned, whatever
// happens to their names afterwards. It serves a reader that must read every
// file of one listing (a table's manifest) while a writer beside it may
// remove or replace them (a compaction merging them away): the reader pins
// every listed file first, and only then starts reading; a file that is
// already gone shows at its pin, before anything was read.
//
// A file is pinned by a handle of the inner file system (open_read), or, once
// `max_handles` files are pinned that way, by a memory map (map_file), which
// holds no file descriptor: a listing of thousands of files stays within the
// process's descriptor limit. Either stays readable after the file's name is
// removed or replaced.
//
// open_read and read_file of a pinned path read the pinned file; every other
// call, and every call on a path not pinned, goes to the inner file system
// unchanged. Reads of a file pinned by a handle go through that handle, so
// the inner file system still sees (and a test may fail) each one.
//
// REQUIRES: a pinned file is not truncated or rewritten in place while it is
// pinned (see mapped_file.h); removing or renaming it is fine. The inner file
// system outlives this object.
// Thread-safety: pin() while nothing reads through this object; afterwards
// any number of threads may call it at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::core {

class PinnedFileSystem final : public FileSystem {
 public:
  // Files pinned by a handle before the rest are mapped.
  static constexpr size_t kDefaultMaxHandles = 64;

  explicit PinnedFileSystem(FileSystem& inner, size_t max_handles = kDefaultMaxHandles);
  ~PinnedFileSystem() override;
  PinnedFileSystem(const PinnedFileSystem&) = delete;
  PinnedFileSystem& operator=(const PinnedFileSystem&) = delete;

  // Pins the file at `path` (again: nothing changes). Errors: the inner file
  // system's open_read or map_file, NotFound when nothing is at the path.
  Status pin(const std::string& path);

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
  Result<std::unique_ptr<LockFile>> open_lock_file(const std::string& path, LockFileAccess access) override;
  Status check_write_access(const std::string& path) override;

 private:
  FileSystem& inner_;
  const size_t max_handles_;
  size_t handles_ = 0;
  // Path -> the pinned file, a ReadableFile shared by every open_read of it.
  std::map<std::string, std::shared_ptr<ReadableFile>, std::less<>> pinned_;
};

}  // namespace quivra::core
