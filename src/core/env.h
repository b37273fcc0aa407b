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

// An on/off switch: true when `name` is set to "1" exactly or to "true" in
// any ASCII letter case ("TRUE", "True"); unset or any other value ("yes",
// "on", " 1") is off. The form of QUIVRA_CACHE_AUTO and QUIVRA_CACHE_DEBUG;
// a setting with another rule reads env_var and says so where it is read.
bool env_flag(const char* name);

// A number setting in the whole-number grammar of parse_u64 / parse_u32: an
// optional "+", then ASCII digits only (no blanks, no sign "-"), within the
// type's range. None when unset or anything else; each caller picks its
// default for none, and its own rule for 0.
std::optional<uint64_t> env_u64(const char* name);
std::optional<uint32_t> env_u32(const char* name);

// A decimal float setting in the grammar of parse_f64; none when unset or not
// a number.
std::optional<double> env_f64(const char* name);

// Wall clock: milliseconds and seconds since 1970-01-01T00:00:00Z. A clock set
// before 1970 is an error.
Result<uint64_t> unix_time_millis();
Result<uint64_t> unix_time_secs();

}  // namespace quivra::core
