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

}  // namespace quivra::core
