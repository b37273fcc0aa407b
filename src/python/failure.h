// Failures on their way to Python. A binding function answers either its
// value or a Failure: the kind of Python exception and its message. The
// exception object is made only when the failure is raised into Python at
// the boundary (raise_failure), so code that runs without the interpreter
// lock can produce failures freely. A failure of kind `raised` stands for an
// exception the interpreter already holds (a failed C API call).
//
// Engine errors are texts; `engine_failure` picks the exception by the entry
// point that met the error, in one table for the whole module.
//
// Thread-safety: Failure and Outcome are plain values; raise_failure and the
// panic type need the interpreter lock.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "query/sql_result.h"

namespace quivra::python {

enum class ErrorKind : uint8_t {
  type_error,
  value_error,
  overflow_error,
  os_error,
  runtime_error,
  panic,   // the module's panic exception: a fault inside the binding or engine
  raised,  // the interpreter already holds the exception
};

struct Failure {
  ErrorKind kind = ErrorKind::raised;
  std::string message;

  static Failure raised() { return Failure{ErrorKind::raised, {}}; }
  static Failure type_error(std::string m) { return Failure{ErrorKind::type_error, std::move(m)}; }
  static Failure value_error(std::string m) { return Failure{ErrorKind::value_error, std::move(m)}; }
  static Failure overflow_error(std::string m) { return Failure{ErrorKind::overflow_error, std::move(m)}; }
  static Failure os_error(std::string m) { return Failure{ErrorKind::os_error, std::move(m)}; }
  static Failure runtime_error(std::string m) { return Failure{ErrorKind::runtime_error, std::move(m)}; }
  static Failure panic(std::string m) { return Failure{ErrorKind::panic, std::move(m)}; }
};

// A value of type T or a Failure.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  using value_type = T;

  Outcome(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : data_(std::in_place_index<1>, std::move(failure)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Failure> &&
                                                    !std::is_same_v<std::decay_t<U>, Outcome>>>
  Outcome(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return data_.index() == 0; }
  T& value() & { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  Failure&& failure() && { assert(!ok()); return std::get<1>(std::move(data_)); }
  const Failure& failure() const& { assert(!ok()); return std::get<1>(data_); }

 private:
  std::variant<T, Failure> data_;
};

// Raises `failure` into the interpreter (for `raised`, keeps what is set).
void raise_failure(const Failure& failure);

// The module's panic exception type, a subclass of BaseException that is not
// a module attribute. Made once per process by `make_panic_type` (the module's
// execution step); null before that.
PyObject* panic_type();
bool make_panic_type();

// The entry points whose engine errors map to one exception kind.
enum class EntryPoint : uint8_t {
  open_database,    // Database(path), local, connect
  sql_stream,       // every page of Database.sql_stream
  table_store,      // list_tables, fetch_documents, finish/resume index build
  search_log,       // Database.search_log read failures
  add_documents,    // Table.add and Table.add_arrow
  table_search,     // Table.search
};

// The failure an engine error text raises at `entry`.
Failure engine_failure(EntryPoint entry, std::string message);
// The failure of an error answer of the statement dispatcher (Database.sql,
// create_table, reindex): the kind the dispatcher chose.
Failure sql_failure(query::SqlErrorKind kind, std::string message);

// The argument rule: a TypeError (held or pending in the interpreter) becomes
// TypeError "argument '{name}': {message}"; every other failure passes as it
// is.
Failure argument_failure(const char* name, Failure failure);

}  // namespace quivra::python

// `PY_ASSIGN_OR_RETURN(auto x, f());` declares x from the value of an Outcome
// or returns its failure from the enclosing function.
#define PY_CONCAT_INNER(a, b) a##b
#define PY_CONCAT(a, b) PY_CONCAT_INNER(a, b)
#define PY_ASSIGN_OR_RETURN(lhs, rexpr) PY_ASSIGN_OR_RETURN_IMPL(PY_CONCAT(py_outcome_, __LINE__), lhs, rexpr)
#define PY_ASSIGN_OR_RETURN_IMPL(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                             \
  if (!tmp.ok()) return std::move(tmp).failure(); \
  lhs = std::move(tmp).value()
