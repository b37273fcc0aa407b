// MappedFile: a read-only memory map of a whole file. The file is opened,
// mapped in full and closed at once; the mapping lives until the last
// shared_ptr to it is released, so readers and a cache can hold it together.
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

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data_;  // null when size_ == 0
  size_t size_;
};

}  // namespace quivra::core
