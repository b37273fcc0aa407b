#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "vector/neighbour_graph.h"

namespace quivra::vector::detail {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t block_alignment(size_t bytes) { return bytes >= kHugeRowBlockBytes ? kHugePage : 64; }

}  // namespace

void* allocate_row_block(size_t bytes) {
  void* block = ::operator new(bytes, std::align_val_t{block_alignment(bytes)});
#ifdef MADV_HUGEPAGE
  // Before any page is touched, or the hint comes too late for them. Failure
  // only means small pages.
  if (bytes >= kHugeRowBlockBytes) (void)madvise(block, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
  return block;
}

void free_row_block(void* block, size_t bytes) {
  ::operator delete(block, std::align_val_t{block_alignment(bytes)});
}

}  // namespace quivra::vector::detail
