/*
 * Wraps another FileSystem so that pinned paths are read through a handle or memory map captured
 * at pin time, while every other call passes straight to the inner one. pin fills the path-to-file
 * map. It takes an inner open_read handle until max_handles_ have been used and a MappedFile after
 * that. read_file and open_read consult that map first, and open_read hands out wrappers that
 * share the pinned file.
 */
#include "core/pinned_files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/mapped_file.h"

namespace quivra::core {
namespace {

// One more opening of a pinned handle: reads go to the shared handle, whose
// read_at may be called from any number of threads.
class SharedReadableFile final : public ReadableFile {
 public:
  // Holds a share of the pinned file, so the pinned ReadableFile stays alive as long as any handle
  // opened from it, even after the PinnedFileSystem is gone.
  explicit SharedReadableFile(std::shared_ptr<ReadableFile> file) : file_(std::move(file)) {}
  uint64_t size() const override { return file_->size(); }
  Result<size_t> read_at(uint64_t offset, size_t n, void* out) override { return file_->read_at(offset, n, out); }

 private:
  const std::shared_ptr<ReadableFile> file_;
};

// A file pinned by its memory map: reads copy from the mapping.
class MappedReadableFile final : public ReadableFile {
 public:
  explicit MappedReadableFile(std::shared_ptr<const MappedFile> map) : map_(std::move(map)) {}
  uint64_t size() const override { return map_->size(); }
  // Clamps the read to the mapping's end: with size 100, offset 90 and n 20 it copies 10 bytes,
  // and at offset 100 or beyond it returns 0.
  Result<size_t> read_at(uint64_t offset, size_t n, void* out) override {
    const uint64_t size = map_->size();
    if (offset >= size) return size_t{0};
    const auto got = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    std::memcpy(out, map_->data() + offset, got);
    return got;
  }

 private:
  const std::shared_ptr<const MappedFile> map_;
};

}  // namespace

PinnedFileSystem::PinnedFileSystem(FileSystem& inner, size_t max_handles)
    : inner_(inner), max_handles_(max_handles) {}

PinnedFileSystem::~PinnedFileSystem() = default;

Status PinnedFileSystem::pin(const std::string& path) {
  // A second pin of the same path keeps the first file and uses no further handle.
  if (pinned_.contains(path)) return OkStatus();
  std::shared_ptr<ReadableFile> file;
  // handles_ counts only pins made through open_read, so mapped pins never use up the handle
  // limit; with max_handles 0 every pin is mapped.
  if (handles_ < max_handles_) {
    ASSIGN_OR_RETURN(std::unique_ptr<ReadableFile> handle, inner_.open_read(path));
    file = std::move(handle);
    ++handles_;
  } else {
    ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> map, inner_.map_file(path));
    file = std::make_shared<MappedReadableFile>(std::move(map));
  }
  pinned_.emplace(path, std::move(file));
  return OkStatus();
}

Result<std::string> PinnedFileSystem::read_file(const std::string& path) {
  const auto it = pinned_.find(path);
  if (it == pinned_.end()) return inner_.read_file(path);
  ReadableFile& file = *it->second;
  std::string out;
  // A size the process cannot allocate becomes an error result instead of an exception escaping
  // the Result interface.
  try {
    out.resize(static_cast<size_t>(file.size()));
  } catch (const std::bad_alloc&) {
    return Error("memory allocation failed");
  }
  ASSIGN_OR_RETURN(const size_t got, file.read_at(0, out.size(), out.data()));
  // read_at may return fewer bytes than size(), so the string is cut to what was actually read.
  out.resize(got);
  return out;
}

Result<std::unique_ptr<ReadableFile>> PinnedFileSystem::open_read(const std::string& path) {
  const auto it = pinned_.find(path);
  if (it == pinned_.end()) return inner_.open_read(path);
  // Each open gets its own wrapper over the same shared file rather than a new inner handle.
  return std::unique_ptr<ReadableFile>(std::make_unique<SharedReadableFile>(it->second));
}

// map_file ignores pins and always maps whatever is at the path now.
Result<std::shared_ptr<const MappedFile>> PinnedFileSystem::map_file(const std::string& path) {
  return inner_.map_file(path);
}
Status PinnedFileSystem::write_file(const std::string& path, std::string_view data) {
  return inner_.write_file(path, data);
}
Status PinnedFileSystem::append_file(const std::string& path, std::string_view data) {
  return inner_.append_file(path, data);
}
Status PinnedFileSystem::sync_file(const std::string& path) { return inner_.sync_file(path); }
Status PinnedFileSystem::sync_dir(const std::string& path) { return inner_.sync_dir(path); }
Status PinnedFileSystem::rename(const std::string& from, const std::string& to) { return inner_.rename(from, to); }
Status PinnedFileSystem::remove_file(const std::string& path) { return inner_.remove_file(path); }
Status PinnedFileSystem::remove_dir_all(const std::string& path) { return inner_.remove_dir_all(path); }
Status PinnedFileSystem::create_dir_all(const std::string& path) { return inner_.create_dir_all(path); }
Result<std::vector<std::string>> PinnedFileSystem::list_dir(const std::string& path) { return inner_.list_dir(path); }
Result<FileInfo> PinnedFileSystem::stat(const std::string& path) { return inner_.stat(path); }
Result<FileInfo> PinnedFileSystem::lstat(const std::string& path) { return inner_.lstat(path); }
bool PinnedFileSystem::exists(const std::string& path) { return inner_.exists(path); }
Result<std::unique_ptr<LockFile>> PinnedFileSystem::open_lock_file(const std::string& path, LockFileAccess access) {
  return inner_.open_lock_file(path, access);
}

Status PinnedFileSystem::check_write_access(const std::string& path) { return inner_.check_write_access(path); }

}  // namespace quivra::core
