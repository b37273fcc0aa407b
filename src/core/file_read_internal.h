// Reads from an open file descriptor, shared by the POSIX file system and
// the memory maps (which read small files rather than map them).
//
// Thread-safety: as pread, any number of threads on one descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace quivra::core::detail {

// Reads up to `n` bytes at `offset` of `fd` into `out` and returns how many
// were read: all `n` unless the end of the file comes first. Errors are the
// operating system's texts. REQUIRES: `out` holds at least `n` bytes.
Result<size_t> read_fd_at(int fd, uint64_t offset, size_t n, void* out);

}  // namespace quivra::core::detail
