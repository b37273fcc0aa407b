/*
 * Reads the system wall clock as whole milliseconds since the epoch, and clamps any earlier
 * reading to 0.
 */
#include "query/statement_clock.h"

#include <algorithm>
#include <chrono>

namespace quivra::query {

int64_t statement_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace quivra::query
