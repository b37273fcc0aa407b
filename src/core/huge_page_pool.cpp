#include "core/huge_page_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace quivra::core {

namespace {

constexpr uintptr_t kRegionBytes = uintptr_t{32} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr size_t kGranule = 64;

// `value` rounded down or up to a multiple of `step`, a power of two.
uintptr_t round_down(uintptr_t value, uintptr_t step) { return value & ~(step - 1); }
uintptr_t round_up(uintptr_t value, uintptr_t step) { return round_down(value + step - 1, step); }
uintptr_t page_rounded(size_t bytes) { return round_up(bytes, 4096); }

// `length` bytes mapped from a multiple of `alignment`, advised for huge
// pages: map more, then unmap what lies outside the aligned part.
uintptr_t map_aligned(uintptr_t length, uintptr_t alignment) {
  void* m = mmap(nullptr, length + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = round_up(base, alignment);
  if (start > base) (void)munmap(m, start - base);
  const uintptr_t tail = base + length + alignment - (start + length);
  if (tail > 0) (void)munmap(reinterpret_cast<void*>(start + length), tail);
#ifdef MADV_HUGEPAGE
  // Before any page is touched; without it (or without huge pages at all)
  // the memory still serves, on small pages.
  (void)madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
  return start;
}

class Pool {
 public:
  void* allocate(size_t bytes) {
    const size_t want = round_up(bytes, kGranule);
    std::lock_guard<std::mutex> lock(mu_);
    auto fit = by_size_.lower_bound({want, 0});
    if (fit == by_size_.end()) {
      add_free(map_region(), kRegionBytes);
      fit = by_size_.lower_bound({want, 0});
    }
    const auto [length, start] = *fit;
    by_size_.erase(fit);
    free_at_.erase(start);
    if (length > want) add_free(start + want, length - want);
    used_[round_down(start, kRegionBytes)] += want;
    allocated_ += want;
    return reinterpret_cast<void*>(start);
  }

  void free(void* p, size_t bytes) noexcept {
    const size_t size = round_up(bytes, kGranule);
    const uintptr_t block = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = block;
    uintptr_t end = block + size;
    const uintptr_t region = round_down(block, kRegionBytes);
    std::lock_guard<std::mutex> lock(mu_);
    allocated_ -= size;
    // Merge with the free neighbours inside the same region (another
    // region may happen to be mapped right beside this one).
    if (end % kRegionBytes != 0) {
      const auto next = free_at_.find(end);
      if (next != free_at_.end()) {
        end += next->second;
        remove_free(next);
      }
    }
    if (start % kRegionBytes != 0) {
      auto prev = free_at_.lower_bound(start);
      if (prev != free_at_.begin()) {
        --prev;
        if (prev->first + prev->second == start) {
          start = prev->first;
          remove_free(prev);
        }
      }
    }
    const auto used = used_.find(region);
    used->second -= size;
    if (used->second == 0) {
      // Nothing left in the region: the merged range is all of it.
      used_.erase(used);
      (void)munmap(reinterpret_cast<void*>(region), kRegionBytes);
      return;
    }
    add_free(start, end - start);
    // The whole huge pages of the merged range that the block overlaps: the
    // others lay inside a free range already and went back then (or were
    // never touched).
    const uintptr_t first_page = std::max(round_up(start, kHugePage), round_down(block, kHugePage));
    const uintptr_t last_page = std::min(round_down(end, kHugePage), round_up(block + size, kHugePage));
    if (first_page < last_page) {
      (void)madvise(reinterpret_cast<void*>(first_page), last_page - first_page, MADV_DONTNEED);
    }
  }

  PoolStats stats() {
    std::lock_guard<std::mutex> lock(mu_);
    return PoolStats{used_.size() * kRegionBytes, allocated_};
  }

 private:
  // A fresh region, aligned to its size.
  uintptr_t map_region() {
    const uintptr_t region = map_aligned(kRegionBytes, kRegionBytes);
    used_.emplace(region, 0);
    return region;
  }

  void add_free(uintptr_t start, size_t length) {
    free_at_.emplace(start, length);
    by_size_.emplace(length, start);
  }

  void remove_free(std::map<uintptr_t, size_t>::iterator it) {
    by_size_.erase({it->second, it->first});
    free_at_.erase(it);
  }

  std::mutex mu_;
  std::map<uintptr_t, size_t> free_at_;             // start -> length
  std::set<std::pair<size_t, uintptr_t>> by_size_;  // (length, start), best fit first
  std::unordered_map<uintptr_t, size_t> used_;      // region -> bytes allocated in it
  size_t allocated_ = 0;
};

// Never destroyed: containers with static storage may free into it at exit.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

void* pooled_allocate(size_t bytes) {
  if (bytes < kPooledMinBytes) return ::operator new(bytes);
  if (bytes >= kPooledMaxBytes) return reinterpret_cast<void*>(map_aligned(page_rounded(bytes), kHugePage));
  return pool().allocate(bytes);
}

void* pooled_allocate_zeroed(size_t bytes) {
  void* p = pooled_allocate(bytes);
  if (bytes < kPooledMaxBytes) std::memset(p, 0, bytes);
  return p;
}

void pooled_free(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kPooledMinBytes) {
    ::operator delete(p);
  } else if (bytes >= kPooledMaxBytes) {
    (void)munmap(p, page_rounded(bytes));
  } else {
    pool().free(p, bytes);
  }
}

PoolStats pool_stats() { return pool().stats(); }

}  // namespace quivra::core
