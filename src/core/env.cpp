/*
 * Thin readers of environment settings and the wall clock: each number reader gives none when the
 * variable is unset and otherwise defers entirely to the number_text parser.
 */
#include "core/env.h"

#include <chrono>
#include <cstdlib>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::core {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  const auto v = env_var(name);
  // The whole value is compared, so "TRUE" passes but "true " does not.
  return v && (*v == "1" || ascii_lower(*v) == "true");
}

std::optional<uint64_t> env_u64(const char* name) {
  const auto v = env_var(name);
  return v ? parse_u64(*v) : std::nullopt;
}

std::optional<uint32_t> env_u32(const char* name) {
  const auto v = env_var(name);
  return v ? parse_u32(*v) : std::nullopt;
}

std::optional<double> env_f64(const char* name) {
  const auto v = env_var(name);
  return v ? parse_f64(*v) : std::nullopt;
}

Result<uint64_t> unix_time_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 gives a negative count, which the unsigned result cannot hold.
  if (ms < 0) return Error("system clock is set before 1970");
  return static_cast<uint64_t>(ms);
}

Result<uint64_t> unix_time_secs() {
  ASSIGN_OR_RETURN(uint64_t ms, unix_time_millis());
  // Whole seconds by truncation, so 1999 ms gives 1; an error from the millisecond read is
  // returned unchanged.
  return ms / 1000;
}

}  // namespace quivra::core
