// The current time of a SQL statement: read once per statement and handed to
// every filter, sort key and expression of it, so that all rows see the same
// instant.
//
// Thread-safety: reads the wall clock only.
#pragma once

#include <cstdint>

namespace quivra::query {

// Milliseconds since 1970-01-01 UTC by the wall clock; 0 when the clock
// reads earlier.
int64_t statement_now_ms();

}  // namespace quivra::query
