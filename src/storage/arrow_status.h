// The adapter between Arrow/Parquet C++ and our error values: an Arrow Status
// becomes an error text in its display form, of the kind its status code
// names, and exceptions thrown by the Parquet reader and writer are caught
// here, at the storage boundary.
//
// Thread-safety: stateless functions.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>
#include <parquet/exception.h>

#include "core/status.h"

namespace quivra::storage {

// The kind of error an Arrow status code stands for: KeyError is NotFound,
// IOError IoError, Invalid, IndexError and SerializationError (bytes that
// do not decode) Corruption, TypeError, NotImplemented and CapacityError
// (what was asked for cannot be done) InvalidArgument, anything else
// Internal; success is Ok.
core::StatusKind kind_of_arrow(const arrow::Status& status);

// The display form of an Arrow error ("IOError: ..."), of the kind
// kind_of_arrow gives; success stays success.
core::Status from_arrow(const arrow::Status& status);

template <typename T>
core::Result<T> from_arrow(arrow::Result<T> result) {
  if (!result.ok()) return from_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

// Runs `fn`, converting Parquet and Arrow exceptions (and std::bad_alloc) into
// error values. `fn` returns core::Status, core::Result<T>, arrow::Status,
// arrow::Result<T> or nothing. An exception's text is its what(); a Parquet
// exception that carries an Arrow status is of that status's kind, another
// Parquet exception (the decoder's complaint about a file) Corruption, and
// any other exception Internal.
template <typename Fn>
auto guard_arrow(Fn&& fn) {
  const auto run = [&]() {
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_same_v<R, arrow::Status>) {
      return from_arrow(fn());
    } else if constexpr (requires(R r) { r.ValueUnsafe(); }) {
      return from_arrow(fn());
    } else {
      return fn();
    }
  };
  using Out = decltype(core::capture_exceptions(run));
  return core::capture_exceptions([&]() -> Out {
    try {
      if constexpr (std::is_void_v<decltype(run())>) {
        run();
        return Out();
      } else {
        return Out(run());
      }
    } catch (const parquet::ParquetStatusException& e) {
      const core::StatusKind kind = kind_of_arrow(e.status());
      return Out(core::Status::error(kind == core::StatusKind::Ok ? core::StatusKind::Internal : kind, e.what()));
    } catch (const parquet::ParquetException& e) {
      return Out(core::Status::corruption(e.what()));
    }
  });
}

}  // namespace quivra::storage
