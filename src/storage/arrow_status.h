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
// kind_of_arrow gives; success stays success. A status made by
// carry_through_arrow gives back the error it carries instead.
core::Status from_arrow(const arrow::Status& status);

// An Arrow IOError that carries `error`, one of our error values that passes
// through Arrow (the file system's, met by a stream that Arrow writes to):
// from_arrow gives back `error` itself, its text and kind, so what the file
// system said reaches the caller unchanged. Success stays success.
arrow::Status carry_through_arrow(const core::Status& error);

template <typename T>
core::Result<T> from_arrow(arrow::Result<T> result) {
  if (!result.ok()) return from_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

// Runs `fn`, converting Parquet and Arrow exceptions (and std::bad_alloc) into
// error values. `fn` returns core::Status, core::Result<T>, arrow::Status,
// arrow::Result<T> or nothing. An exception's text is its what(); a Parquet
// exception that carries an Arrow status is that status (from_arrow), another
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
      if (e.status().ok()) return Out(core::Status::internal(e.what()));
      return Out(from_arrow(e.status()));
    } catch (const parquet::ParquetException& e) {
      return Out(core::Status::corruption(e.what()));
    }
  });
}

}  // namespace quivra::storage
