// Python values to engine values, for arguments and documents. Each function
// takes a borrowed, non-null object and answers the value or a Failure; a
// TypeError means the value has the wrong type, and the callers put it under
// the argument's name (argument_failure). Other failures (OverflowError for a
// negative unsigned, ValueError for a non-finite vector item) pass as they
// are.
//
// Thread-safety: needs the interpreter lock; may run user code (__index__,
// __float__), so callers convert before they take an object's borrow flag.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/search_request.h"
#include "python/arguments.h"
#include "python/failure.h"

namespace quivra::python {

// The module's message for a value of the wrong type:
// "'{}' object is not an instance of '{}'" ("'None' is not an instance of
// '{}'" for None), with the value's type name and the expected one.
std::string wrong_type_message(PyObject* value, const char* expected);

// A str, read as UTF-8.
Outcome<std::string> text_from_python(PyObject* value);
// A bool (numpy's bool scalars too); an int such as 1 is refused.
Outcome<bool> bool_from_python(PyObject* value);
// An int or any object with __index__; negative values raise OverflowError,
// and so do values above the type's range.
Outcome<uint64_t> u64_from_python(PyObject* value);
Outcome<uint32_t> u32_from_python(PyObject* value);
// A number: a float, an int or anything with __float__ or __index__.
Outcome<double> f64_from_python(PyObject* value);

// The value as a 32-bit float, or none when it is not finite as one (NaN,
// an infinity, or a finite double beyond the f32 range).
std::optional<float> finite_f32(double value);

// The items of a one-dimensional contiguous buffer of f32 or f64 values (a
// numpy array, an array.array of "f" or "d"), read without making a Python
// object per item; none when the object offers no such buffer.
std::optional<std::vector<double>> buffer_numbers(PyObject* value);

// The shape of the object's buffer (one length per dimension, none for a
// single value), or none when it offers no buffer.
std::optional<std::vector<Py_ssize_t>> buffer_shape(PyObject* value);

// The name of the value's type, for messages ("list", "ndarray").
std::string type_name(PyObject* value);

// The items of a list or tuple (exactly those types) whose items are all
// exactly float, read in place; none otherwise (the caller takes the general
// path, which gives the same values).
std::optional<std::vector<double>> exact_float_items(PyObject* value);

// A sequence of numbers (not a str), each narrowed to f32. A non-finite item
// raises ValueError "{what} item {i} is not a finite 32-bit float".
Outcome<std::vector<float>> vector_from_python(PyObject* value, const std::string& what);
// The values narrowed to f32; a non-finite one raises the ValueError above.
Outcome<std::vector<float>> narrow_vector(const std::vector<double>& values, const std::string& what);
// A sequence of str (not a str itself).
Outcome<std::vector<std::string>> texts_from_python(PyObject* value);
// A sequence of unsigned 64-bit ids (not a str).
Outcome<std::vector<uint64_t>> ids_from_python(PyObject* value);
// A dict from str to numbers, values narrowed to f32, in the dict's order.
Outcome<core::TextWeightMap> weights_from_python(PyObject* value);
// A tuple of exactly two items: field name (str) and half-life in days.
Outcome<core::DecaySpec> decay_from_python(PyObject* value);

// Parameter `i` of `args` converted by `convert` under its name, or none when
// it was not given or is None.
template <typename Convert>
auto optional_argument(const Arguments& args, size_t i, const char* name, Convert&& convert)
    -> Outcome<std::optional<typename decltype(convert(args[i]))::value_type>> {
  using T = typename decltype(convert(args[i]))::value_type;
  if (!args.given(i)) return std::optional<T>();
  auto converted = convert(args[i]);
  if (!converted.ok()) return argument_failure(name, std::move(converted).failure());
  return std::optional<T>(std::move(converted).value());
}

// Parameter `i` converted under its name. REQUIRES: it was given.
template <typename Convert>
auto required_argument(const Arguments& args, size_t i, const char* name, Convert&& convert)
    -> decltype(convert(args[i])) {
  auto converted = convert(args[i]);
  if (!converted.ok()) return argument_failure(name, std::move(converted).failure());
  return converted;
}

}  // namespace quivra::python
