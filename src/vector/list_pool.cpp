// The pool behind ListAllocator: one free list per block size, blocks carved
// from chunks of kChunkBytes (huge-page hinted through allocate_row_block).
// Once no block is in use (every graph gone) the chunks go back to the
// system. Under AddressSanitizer the blocks come from the general heap, so
// that a list used after its free is still caught.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "vector/neighbour_graph.h"

namespace quivra::vector::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kMinBlock = 16;
constexpr size_t kMaxBlock = 4096;
constexpr size_t kSizes = 9;  // 16, 32, ..., 4096
constexpr size_t kChunkBytes = kHugeRowBlockBytes;

size_t size_index(size_t bytes) {
  const size_t block = std::bit_ceil(bytes < kMinBlock ? kMinBlock : bytes);
  return static_cast<size_t>(std::countr_zero(block) - std::countr_zero(kMinBlock));
}

class ListPool {
 public:
  void* allocate(size_t bytes) {
    const size_t s = size_index(bytes);
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
    if (FreeBlock* b = free_[s]) {
      free_[s] = b->next;
      return b;
    }
    return carve(kMinBlock << s);
  }

  void free(void* block, size_t bytes) {
    const size_t s = size_index(bytes);
    std::lock_guard<std::mutex> lock(mu_);
    auto* b = static_cast<FreeBlock*>(block);
    b->next = free_[s];
    free_[s] = b;
    if (--live_ == 0) release();
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  // A fresh block of `size` bytes, aligned to min(size, 64). REQUIRES: mu_.
  void* carve(size_t size) {
    const size_t align = size < 64 ? size : 64;
    uintptr_t at = (next_ + align - 1) & ~(uintptr_t{align} - 1);
    if (chunks_.empty() || at + size > end_) {
      // The rest of the old chunk stays unused: less than one block.
      chunks_.push_back(allocate_row_block(kChunkBytes));
      next_ = reinterpret_cast<uintptr_t>(chunks_.back());
      end_ = next_ + kChunkBytes;
      at = next_;
    }
    next_ = at + size;
    return reinterpret_cast<void*>(at);
  }

  // Every chunk back to the system. REQUIRES: mu_, no block in use.
  void release() {
    for (void* chunk : chunks_) free_row_block(chunk, kChunkBytes);
    chunks_.clear();
    free_.fill(nullptr);
    next_ = end_ = 0;
  }

  std::mutex mu_;
  size_t live_ = 0;  // blocks handed out and not freed
  std::array<FreeBlock*, kSizes> free_{};
  std::vector<void*> chunks_;
  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
};

// Never destroyed: lists may be freed by static destructors that run after
// this file's.
ListPool& pool() {
  static ListPool* const p = new ListPool();
  return *p;
}

}  // namespace

void* allocate_list_block(size_t bytes) {
  if (!kPooled || bytes > kMaxBlock) return ::operator new(bytes);
  return pool().allocate(bytes);
}

void free_list_block(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (!kPooled || bytes > kMaxBlock) {
    ::operator delete(block);
    return;
  }
  pool().free(block, bytes);
}

}  // namespace quivra::vector::detail
