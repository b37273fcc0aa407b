// MappedFile: a read-only memory map of a whole file. The file is opened,
// mapped in full and closed at once; the mapping lives until the last
// shared_ptr to it is released, so readers and a cache can hold it together.
// A file of at most kCopiedBytes is read into memory of its own (page-aligned,
// as a map) instead: a small file costs no map and unmap, and the copy holds
// no reference to the file, so a file replaced by a rename is freed by the
// rename rather than by whoever drops the last copy.
//
// The bytes are those of the file as it was opened. Replacing the file by a
// rename (replace_file) does not disturb an existing mapping; truncating or
// rewriting the file in place while it is mapped is not allowed (reading a
// page past a truncated end raises SIGBUS).
//
// Thread-safety: immutable after open(); any number of threads may read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/status.h"

namespace quivra::core {

class MappedFile {
 public:
  // Maps the file at `path`. An empty file gives an empty view (nothing is
  // mapped). Errors are the operating system's texts (see file_system.h); a
  // directory is "Is a directory (os error 21)". This is the operating
  // system's FileSystem::map_file; engine code maps through its FileSystem,
  // so that a test can fail the map.
  static Result<std::shared_ptr<const MappedFile>> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's bytes, valid as long as this object lives.
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Files of at most this many bytes are read, not mapped.
  static constexpr uint64_t kCopiedBytes = 32 * 1024;

 private:
  static constexpr size_t kPageBytes = 4096;
  MappedFile(const uint8_t* data, size_t size, bool copied) : data_(data), size_(size), copied_(copied) {}

  const uint8_t* data_;  // null when size_ == 0
  size_t size_;
  bool copied_;  // data_ is memory of its own (std::aligned_alloc), not a map
};

}  // namespace quivra::core
