// The adapter between Arrow/Parquet C++ and our error values: an Arrow Status
// becomes an error text in its display form, and exceptions thrown by the
// Parquet reader and writer are caught here, at the storage boundary.
//
// Thread-safety: stateless functions.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include "core/status.h"

namespace quivra::storage {

// The display form of an Arrow error ("IOError: ..."); success stays success.
core::Status from_arrow(const arrow::Status& status);

template <typename T>
core::Result<T> from_arrow(arrow::Result<T> result) {
  if (!result.ok()) return from_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

// Runs `fn`, converting Parquet and Arrow exceptions (and std::bad_alloc) into
// error values. `fn` returns core::Status, core::Result<T>, arrow::Status,
// arrow::Result<T> or nothing.
template <typename Fn>
auto guard_arrow(Fn&& fn) {
  return core::capture_exceptions([&]() {
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_same_v<R, arrow::Status>) {
      return from_arrow(fn());
    } else if constexpr (requires(R r) { r.ValueUnsafe(); }) {
      return from_arrow(fn());
    } else {
      return fn();
    }
  });
}

}  // namespace quivra::storage
