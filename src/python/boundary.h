// The boundary between Python and the binding: every function, method and
// attribute the module exposes runs its body through `boundary`, which turns
// the body's Failure into a raised exception and a C++ exception escaping the
// binding or the engine into the module's panic exception. Nothing thrown
// ever reaches the interpreter, and the process never aborts on a fault. A
// thread that the interpreter ends while it finalises, inside Python code
// that the body runs, is stopped here (stop_this_thread) rather than
// unwound on into the interpreter.
//
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>

#include "python/failure.h"
#include "python/gil.h"
#include "python/py_ref.h"

namespace quivra::python {

// Runs `body` (returning Outcome<PyRef>) and answers a new reference, or null
// with an exception set.
template <typename Body>
PyObject* boundary(Body&& body) noexcept {
  try {
    Outcome<PyRef> outcome = body();
    if (outcome.ok()) {
      PyRef result = std::move(outcome).value();
      if (!result) raise_failure(Failure::raised());
      return result.release();
    }
    raise_failure(outcome.failure());
  } catch (abi::__forced_unwind&) {
    stop_this_thread();
  } catch (const std::bad_alloc&) {
    raise_failure(Failure::panic("memory allocation failed"));
  } catch (const std::exception& e) {
    raise_failure(Failure::panic(e.what()));
  } catch (...) {
    raise_failure(Failure::panic("unknown fault"));
  }
  return nullptr;
}

}  // namespace quivra::python
