// Environment variables and clocks, read the way the engine's settings are:
// a variable is looked up at the moment of use, never cached here.
//
// Thread-safety: safe to call from any thread as long as nobody modifies the
// environment concurrently (setenv is not thread-safe in POSIX).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/status.h"

namespace quivra::core {

// The value of environment variable `name`, or none when it is unset.
std::optional<std::string> env_var(const char* name);

// True when `name` is set to "1" or "true" (exactly), the form of every
// on/off switch of the engine.
bool env_flag(const char* name);

// Wall clock: milliseconds and seconds since 1970-01-01T00:00:00Z. A clock set
// before 1970 is an error.
Result<uint64_t> unix_time_millis();
Result<uint64_t> unix_time_secs();

// Monotonic clock in nanoseconds from an arbitrary origin; for latencies.
uint64_t monotonic_nanos();

}  // namespace quivra::core
