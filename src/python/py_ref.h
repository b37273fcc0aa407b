// PyRef: one owned reference to a Python object. The binding never holds a
// raw PyObject* across a call that may fail: new references go straight into
// a PyRef, borrowed ones are only read in place.
//
// Thread-safety: like the object it refers to; every operation needs the
// interpreter lock (see gil.h for the code that runs without it).
#pragma once

#include <Python.h>

#include <utility>

namespace quivra::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (null allowed, e.g. a failed call).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed pointer.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  // A new reference to None.
  static PyRef none() { return borrow(Py_None); }

  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (the usual return of a C API function).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace quivra::python
