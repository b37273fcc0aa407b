#include "core/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <cstring>
#include <mutex>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quivra::core {

namespace {

// The top padding of the scopes: the size of one non-main heap, so that each
// is made writable at once.
constexpr int kLargeTopPad = 64 << 20;

std::mutex growth_mu;
int growth_scopes = 0;  // guarded by growth_mu

#if defined(__GLIBC__)
// The top padding the process started with: MALLOC_TOP_PAD_, else
// glibc.malloc.top_pad in GLIBC_TUNABLES, else glibc's 128 KiB.
int starting_top_pad() {
  const auto parse = [](const char* text) -> int {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || v > static_cast<unsigned long long>(kLargeTopPad)) return -1;
    return static_cast<int>(v);
  };
  if (const char* env = std::getenv("MALLOC_TOP_PAD_"); env != nullptr) {
    if (const int v = parse(env); v >= 0) return v;
  }
  if (const char* env = std::getenv("GLIBC_TUNABLES"); env != nullptr) {
    constexpr std::string_view kName = "glibc.malloc.top_pad=";
    const std::string_view tunables(env);
    for (size_t at = tunables.find(kName); at != std::string_view::npos; at = tunables.find(kName, at + 1)) {
      if (at == 0 || tunables[at - 1] == ':') {
        if (const int v = parse(env + at + kName.size()); v >= 0) return v;
      }
    }
  }
  return 128 * 1024;
}
#endif

}  // namespace

bool release_free_memory() {
#if defined(__GLIBC__)
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

LargeHeapGrowth::LargeHeapGrowth() {
  std::lock_guard<std::mutex> lock(growth_mu);
#if defined(__GLIBC__)
  if (growth_scopes == 0) mallopt(M_TOP_PAD, kLargeTopPad);
#endif
  ++growth_scopes;
}

LargeHeapGrowth::~LargeHeapGrowth() {
  std::lock_guard<std::mutex> lock(growth_mu);
  --growth_scopes;
#if defined(__GLIBC__)
  if (growth_scopes == 0) mallopt(M_TOP_PAD, starting_top_pad());
#endif
}

}  // namespace quivra::core
