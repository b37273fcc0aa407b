/*
 * Opens a file read-only and either copies it into page-aligned heap memory (at most kCopiedBytes)
 * or maps it shared and read-only, then wraps the bytes in a MappedFile whose destructor frees or
 * unmaps them according to copied_. The descriptor is closed before any error is returned, and the
 * memory is released if the object cannot be allocated.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/file_read_internal.h"
#include "core/file_system.h"

namespace quivra::core {

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
  int fd;
  // The open is retried when a signal interrupts it.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);

  struct stat st;
  Status status;
  void* addr = nullptr;
  size_t size = 0;
  bool copied = false;
  if (::fstat(fd, &st) != 0) {
    status = os_error(errno);
  } else if (S_ISDIR(st.st_mode)) {
    status = os_error(EISDIR);
  } else if (st.st_size < 0 ||
             static_cast<uint64_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    status = os_error(EFBIG);
  } else if (static_cast<uint64_t>(st.st_size) <= kCopiedBytes) {
    copied = true;
    if (st.st_size > 0) {
      // Page-aligned, as a map would be.
      const size_t stated = static_cast<size_t>(st.st_size);
      // std::aligned_alloc needs a size that is a multiple of the alignment, so the size is
      // rounded up to whole pages; for example, 5000 bytes become 8192.
      addr = std::aligned_alloc(kPageBytes, (stated + kPageBytes - 1) / kPageBytes * kPageBytes);
      Result<size_t> read = addr != nullptr ? detail::read_fd_at(fd, 0, stated, addr)
                                            : Result<size_t>(Error("memory allocation failed"));
      // A file cut short since the stat is what was read.
      if (read.is_ok()) {
        size = *read;
      } else {
        status = std::move(read).status();
      }
      // The buffer is freed when nothing was read, whether the read failed or the file was empty,
      // which keeps data_ null whenever size_ is 0.
      if (size == 0) {
        std::free(addr);
        addr = nullptr;
      }
    }
  } else {
    size = static_cast<size_t>(st.st_size);
    // This branch only sees files larger than kCopiedBytes, so the length is never zero.
    addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) status = os_error(errno);
  }
  // The mapping keeps its own reference to the file; a copy keeps none.
  ::close(fd);
  RETURN_IF_ERROR(status);

  auto* mapped = new (std::nothrow) MappedFile(static_cast<const uint8_t*>(addr), size, copied);
  if (mapped == nullptr) {
    if (copied) {
      std::free(addr);
    } else if (addr != nullptr) {
      ::munmap(addr, size);
    }
    return Error("memory allocation failed");
  }
  return capture_exceptions(
      [&]() -> Result<std::shared_ptr<const MappedFile>> {
        // If this shared_ptr constructor throws, the standard has it delete the pointer it was
        // given, so the file is released there too.
        return std::shared_ptr<const MappedFile>(mapped);
      });
}

MappedFile::~MappedFile() {
  // free of a null pointer does nothing, so an empty copied file needs no special case.
  if (copied_) {
    std::free(const_cast<uint8_t*>(data_));
  } else if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), size_);
  }
}

}  // namespace quivra::core
