// Memory for the arrays that a search reads at scattered places (the
// posting lists of a live index), in pages advised for transparent huge
// pages.
//
// Lists that grow a batch at a time are reallocated again and again, and
// their pages are faulted a few at a time, between the pages of everything
// else the process allocates meanwhile; a search that jumps through them
// then pays a page walk on most jumps, and a table filled by many additions
// searched up to a third slower than the same table loaded in one call.
// In huge pages the lists need a few hundred translations in all, however
// they were grown.
//
// Requests below kPooledMinBytes come from operator new (too small to
// matter). Requests of kPooledMaxBytes and up get a mapping of their own,
// aligned to a huge page and advised before the caller touches it; its
// tail past the last whole huge page stays on small pages, so at most the
// huge page the caller is filling holds unused bytes. Requests in between
// come from a pool: regions of 32 MiB aligned to their size, each request
// served best-fit from the free ranges (64-byte granules, neighbours merged
// when freed). Freed pool memory goes back to the system at once where it
// covers whole huge pages, and a region with nothing allocated is unmapped.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace quivra::core {

inline constexpr size_t kPooledMinBytes = size_t{64} << 10;
inline constexpr size_t kPooledMaxBytes = size_t{2} << 20;

// `bytes` of memory aligned to at least 16, as the sizes above say. Throws
// std::bad_alloc.
void* pooled_allocate(size_t bytes);
// Frees what pooled_allocate(bytes) gave, with the same `bytes`.
void pooled_free(void* p, size_t bytes) noexcept;
// pooled_allocate(bytes) with every byte zero. A mapping of its own comes
// zeroed from the system, its pages faulted only as they are touched;
// smaller blocks are cleared here. Freed by pooled_free.
void* pooled_allocate_zeroed(size_t bytes);

// True when pooled_free(p, bytes) gives the memory to operator delete,
// whose heap keeps it until trimmed (free_memory.h); larger blocks the pool
// hands back itself.
inline bool freed_to_heap(size_t bytes) { return bytes < kPooledMinBytes; }

struct PoolStats {
  size_t mapped_bytes = 0;     // the pool's regions
  size_t allocated_bytes = 0;  // pooled requests in use, in 64-byte granules
};
PoolStats pool_stats();

// A standard allocator over pooled_allocate; all instances are equal, so
// containers using it move and swap their buffers freely.
template <typename T>
struct PooledAllocator {
  static_assert(alignof(T) <= 16, "the pool aligns to 16 bytes");
  using value_type = T;

  PooledAllocator() noexcept = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pooled_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { pooled_free(p, n * sizeof(T)); }

  template <typename U>
  friend bool operator==(const PooledAllocator&, const PooledAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quivra::core
