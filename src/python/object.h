// The layout shared by every object of the module and the glue that turns
// C++ functions into Python methods and attributes.
//
// An object is a PyObject header, the object's borrow flag and its payload,
// a plain C++ value built in place when the object is made and destroyed when
// the interpreter frees it. Types are heap types deriving from `object`, made
// once per process (`make_heap_type`) and kept for its lifetime.
//
// Methods use the vectorcall convention and the one argument parser
// (arguments.h): `method<Text, Body>` parses by the text signature in
// `Text.doc` and runs `Body(self, args)` through the boundary (boundary.h).
//
// Thread-safety: everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/boundary.h"
#include "python/failure.h"
#include "python/py_ref.h"

namespace quivra::python {

template <typename Payload>
struct Object {
  static constexpr bool is_python_object = true;
  PyObject_HEAD
  BorrowFlag borrow;
  Payload payload;
};

template <typename Payload>
Object<Payload>& object_of(PyObject* self) {
  return *reinterpret_cast<Object<Payload>*>(self);
}

// A new object of `type` holding `payload`. REQUIRES: `type` was made for
// Object<Payload> (its basic size and dealloc_object<Payload>).
template <typename Payload>
Outcome<PyRef> make_object(PyTypeObject* type, Payload&& payload) {
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return Failure::raised();
  auto& object = object_of<Payload>(raw);
  new (&object.borrow) BorrowFlag();
  new (&object.payload) Payload(std::move(payload));
  return PyRef::steal(raw);
}

template <typename Payload>
void dealloc_object(PyObject* self) {
  auto& object = object_of<Payload>(self);
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&object.payload);
  std::destroy_at(&object.borrow);
  type->tp_free(self);
  Py_DECREF(type);
}

// Makes a heap type named `qualified_name` ("_quivra_sdk.Name") for objects
// of `basic_size` bytes with the given slots (a {0, nullptr} entry ends them).
// Types that Python code cannot call get Py_TPFLAGS_DISALLOW_INSTANTIATION.
PyTypeObject* make_heap_type(const char* qualified_name, size_t basic_size, PyType_Slot* slots,
                             bool instantiable);

// The docstring of a method and the class it belongs to ("" for a module
// function). The doc begins with the text signature.
struct MethodText {
  const char* owner;
  const char* doc;
};

// A method or module function: parses the arguments by `Text`, then runs
// Body(PyObject* self, const Arguments&) -> Outcome<PyRef>.
template <const MethodText& Text, auto Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> Outcome<PyRef> {
    static const Signature signature(Text.owner, Text.doc);
    Arguments parsed;
    if (!signature.parse(args, nargs, kwnames, parsed)) return Failure::raised();
    return Body(self, parsed);
  });
}

// The method table entry, named by its text signature (the interpreter shows
// a `__text_signature__` only when the doc begins with the method's name).
template <const MethodText& Text, auto Body>
PyMethodDef method_def() {
  static const std::string name(std::string_view(Text.doc).substr(0, std::string_view(Text.doc).find('(')));
  return PyMethodDef{name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<Text, Body>)),
                     METH_FASTCALL | METH_KEYWORDS, Text.doc};
}

// A read-only attribute: runs Body(const Payload&) -> Outcome<PyRef> under
// shared use of the object.
template <typename Payload, auto Body>
PyObject* getter(PyObject* self, void*) {
  return boundary([&]() -> Outcome<PyRef> {
    auto& object = object_of<Payload>(self);
    Borrow use = Borrow::shared(object.borrow);
    if (!use.held()) return Failure::runtime_error(use.refusal());
    return Body(object.payload);
  });
}

// A method without parameters that reads the payload under shared use:
// Body(const Payload&) -> Outcome<PyRef>.
template <typename Payload, auto Body>
Outcome<PyRef> read_payload(PyObject* self, const Arguments&) {
  auto& object = object_of<Payload>(self);
  Borrow use = Borrow::shared(object.borrow);
  if (!use.held()) return Failure::runtime_error(use.refusal());
  return Body(object.payload);
}

}  // namespace quivra::python
