/*
 * Turns Failure values into Python exceptions and maps engine and SQL error kinds onto Failures.
 * exception_of gives the Python exception class for each ErrorKind. raise_failure sets that class
 * with the message decoded from UTF-8. argument_failure adds the argument's name to a TypeError,
 * whether the Failure holds it or the interpreter has it pending.
 */
#include "python/failure.h"

#include "python/py_ref.h"

namespace quivra::python {
namespace {

// Made once per process and never freed: the interpreter may still hold
// exceptions of this type when the module object goes away.
PyObject* g_panic_type = nullptr;

// There is no class for `raised`; it returns null, so raise_failure handles that kind before
// calling here.
PyObject* exception_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::type_error:
      return PyExc_TypeError;
    case ErrorKind::value_error:
      return PyExc_ValueError;
    case ErrorKind::overflow_error:
      return PyExc_OverflowError;
    case ErrorKind::os_error:
      return PyExc_OSError;
    case ErrorKind::runtime_error:
      return PyExc_RuntimeError;
    case ErrorKind::panic:
      // Before make_panic_type has run, a panic is raised as SystemError.
      return g_panic_type != nullptr ? g_panic_type : PyExc_SystemError;
    case ErrorKind::raised:
      break;
  }
  return nullptr;
}

}  // namespace

void raise_failure(const Failure& failure) {
  if (failure.kind == ErrorKind::raised) {
    // A `raised` failure with nothing pending would leave the caller returning null with no
    // exception set, so a panic is set instead.
    if (!PyErr_Occurred()) {
      PyErr_SetString(exception_of(ErrorKind::panic), "failure reported without an exception");
    }
    return;
  }
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()), "replace"));
  // If the decode fails, its own exception stays set.
  if (!message) return;
  PyErr_SetObject(exception_of(failure.kind), message.get());
}

PyObject* panic_type() { return g_panic_type; }

bool make_panic_type() {
  // A second call keeps the first type.
  if (g_panic_type != nullptr) return true;
  g_panic_type = PyErr_NewExceptionWithDoc(
      "_quivra_sdk.PanicException",
      "An internal fault of the database engine or of the binding. The call that raised it "
      "changed nothing it did not finish; the objects involved stay usable.",
      PyExc_BaseException, nullptr);
  return g_panic_type != nullptr;
}

Failure engine_failure(EntryPoint entry, std::string message) {
  switch (entry) {
    case EntryPoint::open_database:
    case EntryPoint::table_store:
    case EntryPoint::add_documents:
      return Failure::os_error(std::move(message));
    case EntryPoint::sql_stream:
      return Failure::value_error(std::move(message));
    case EntryPoint::search_log:
    case EntryPoint::table_search:
      return Failure::runtime_error(std::move(message));
  }
  // An entry point value outside the switch becomes a panic.
  return Failure::panic(std::move(message));
}

Failure sql_failure(query::SqlErrorKind kind, std::string message) {
  // Every kind other than OSError becomes ValueError.
  return kind == query::SqlErrorKind::OSError ? Failure::os_error(std::move(message))
                                              : Failure::value_error(std::move(message));
}

Failure argument_failure(const char* name, Failure failure) {
  std::string prefix = std::string("argument '") + name + "': ";
  if (failure.kind == ErrorKind::type_error) {
    // For example, name "path" and message "expected str" give "argument 'path': expected str".
    return Failure::type_error(prefix + failure.message);
  }
  // A pending exception that is not a TypeError or a TypeError subclass is left untouched.
  if (failure.kind != ErrorKind::raised || !PyErr_ExceptionMatches(PyExc_TypeError)) return failure;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending exception, and normalizing makes the value an instance whose str()
  // can be read.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef text = PyRef::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  // If str() fails, its new exception is pending and the original TypeError is lost.
  if (!text) return Failure::raised();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return Failure::raised();
  // The interpreter no longer holds the TypeError; the returned failure carries it until
  // raise_failure sets it.
  return Failure::type_error(prefix + std::string(utf8, static_cast<size_t>(size)));
}

}  // namespace quivra::python
