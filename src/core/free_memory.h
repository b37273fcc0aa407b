// Handing the heap's free pages back to the system.
//
// A large table's posting lists grow by reallocation: each growth frees the
// old buffer, and the allocator keeps such memory for reuse, so a process
// that filled a big index holds hundreds of megabytes that no object uses.
// Code that knows it just freed a lot (a large addition, a load that dropped
// its intermediate copies) calls release_free_memory once it is done.
//
// Thread-safety: safe to call from any thread, at any time; it only changes
// what the allocator keeps, never what any object holds.
#pragma once

namespace quivra::core {

// Returns the whole pages of the allocator's free memory to the system
// (glibc: malloc_trim). Costs one walk over the free lists. Answers whether
// any memory went back; false with an allocator that has no such call.
bool release_free_memory();

// While one lives, the allocator takes memory from the system in large steps.
//
// glibc grows a thread's heap by exactly what an allocation lacks, one
// mprotect call per growth; each takes the process's memory-map lock for
// writing and stalls every other thread's page faults. A parallel load that
// makes a million lists grows its heaps tens of thousands of times. Within
// such a scope every new heap is made writable whole and the main heap grows
// by 64 MiB at least (glibc: M_TOP_PAD), so there are a few dozen calls
// instead. When the last scope ends the setting goes back to glibc's
// default (or what MALLOC_TOP_PAD_ / GLIBC_TUNABLES named). Setting it also
// fixes glibc's mmap threshold where it stands, for the rest of the process.
// Nothing else changes: the same objects at the same sizes. Scopes may
// overlap and nest, on any threads. A no-op with another allocator.
class LargeHeapGrowth {
 public:
  LargeHeapGrowth();
  ~LargeHeapGrowth();
  LargeHeapGrowth(const LargeHeapGrowth&) = delete;
  LargeHeapGrowth& operator=(const LargeHeapGrowth&) = delete;
};

}  // namespace quivra::core
