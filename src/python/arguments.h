// The one argument parser of the module. A Signature is read from the text
// signature at the head of a docstring ("name($self, a, b=None)\n--\n\n"),
// so the names and defaults the interpreter shows (`__text_signature__`) are
// the ones the parser accepts. Parameters are taken by position or by keyword;
// those written with a default are optional. Errors are TypeErrors in the
// interpreter's own wording, with the callable written "{class}.{name}()" for
// methods and "{name}()" for functions:
//   "{} got an unexpected keyword argument '{}'"
//   "{} got multiple values for argument '{}'"
//   "{} takes {} positional arguments but {} {} given"
//   "{} takes from {} to {} positional arguments but {} {} given"
//   "{} missing {} required positional {}: {}"
//
// Thread-safety: a Signature is immutable after construction; parsing needs
// the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::python {

// The most parameters any callable of the module has.
inline constexpr size_t kMaxParameters = 18;

// Parsed arguments: borrowed references in parameter order, null for a
// parameter that was not given. Valid for the duration of the call.
class Arguments {
 public:
  PyObject* operator[](size_t i) const { return values_[i]; }
  PyObject*& slot(size_t i) { return values_[i]; }
  // Whether parameter i was given a value other than None.
  bool given(size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }

 private:
  std::array<PyObject*, kMaxParameters> values_{};
};

class Signature {
 public:
  // `owner` is the class name ("" for a module function); `doc` begins with
  // the text signature. A malformed signature is a bug in the binding and is
  // caught by the module's tests (the parser then accepts no parameter).
  Signature(std::string_view owner, std::string_view doc);

  // The callable as error messages write it: "Database.sql()" or "local()".
  const std::string& display() const { return display_; }
  const std::vector<std::string>& names() const { return names_; }
  size_t required() const { return required_; }

  // Parses a vectorcall argument list (positional `args[0..nargs)`, then the
  // values of `kwnames`). False with a TypeError set on failure.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Arguments& out) const;
  // The same for a tuple and an optional dict (constructors).
  bool parse(PyObject* args, PyObject* kwargs, Arguments& out) const;

 private:
  std::string display_;
  std::vector<std::string> names_;
  size_t required_ = 0;
};

}  // namespace quivra::python
