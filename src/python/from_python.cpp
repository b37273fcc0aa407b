/*
 * Converts Python objects into engine values: strings, bools, unsigned ints, doubles, f32 vectors,
 * lists of strings or ids, weight dicts and decay tuples. Each function answers an Outcome. A type
 * mismatch becomes a TypeError worded by wrong_type_message, and an exception Python already set
 * becomes Failure::raised(). Sequence conversions first take a tuple snapshot through sequence_of,
 * then convert item by item and stop at the first failure. vector_from_python tries a typed
 * buffer, then a list or tuple of exact floats, then the general item path, and all three end in
 * narrow_vector.
 */
#include "python/from_python.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "python/py_ref.h"

namespace quivra::python {
namespace {

// Matches by type name, so numpy never has to be imported, and both the "numpy.bool" and
// "numpy.bool_" spellings are accepted.
bool is_numpy_bool(PyObject* value) {
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// A sequence that is not a str, as a tuple: a snapshot that user code run by
// the item conversions (__float__, __index__) cannot change under us.
Outcome<PyRef> sequence_of(PyObject* value, const char* what) {
  // A str is itself a sequence of str, so without this check "abc" would be taken as three items.
  if (PyUnicode_Check(value)) {
    return Failure::type_error(std::string("a str is not taken as a list of ") + what);
  }
  if (!PySequence_Check(value)) return Failure::type_error(wrong_type_message(value, "Sequence"));
  // PySequence_Tuple answers a new reference, or null with the exception already set.
  PyRef tuple = PyRef::steal(PySequence_Tuple(value));
  if (!tuple) return Failure::raised();
  return tuple;
}

}  // namespace

std::string type_name(PyObject* value) {
  // If the name or its UTF-8 form cannot be had, the exception is cleared and tp_name is used
  // instead, so a message can always be built.
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return Py_TYPE(value)->tp_name;
  }
  return utf8;
}

std::string wrong_type_message(PyObject* value, const char* expected) {
  // None gets its own wording, without the word "object".
  if (value == Py_None) return std::string("'None' is not an instance of '") + expected + "'";
  return "'" + type_name(value) + "' object is not an instance of '" + expected + "'";
}

Outcome<std::string> text_from_python(PyObject* value) {
  if (!PyUnicode_Check(value)) return Failure::type_error(wrong_type_message(value, "str"));
  Py_ssize_t size = 0;
  // Passing the size keeps embedded NUL characters in the std::string.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return Failure::raised();
  return std::string(utf8, static_cast<size_t>(size));
}

Outcome<bool> bool_from_python(PyObject* value) {
  // PyBool_Check is true only for True and False, so an int such as 1 falls through to the
  // TypeError.
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return Failure::raised();
    return truth == 1;
  }
  return Failure::type_error(wrong_type_message(value, "bool"));
}

Outcome<uint64_t> u64_from_python(PyObject* value) {
  // PyNumber_Index accepts an int or an object with __index__ and raises TypeError for a float
  // such as 1.0.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return Failure::raised();
  unsigned long long out = PyLong_AsUnsignedLongLong(index.get());
  // All ones (2^64-1) is both a real value and the error marker, so PyErr_Occurred tells them
  // apart; a negative int sets OverflowError here.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Failure::raised();
  return static_cast<uint64_t>(out);
}

Outcome<uint32_t> u32_from_python(PyObject* value) {
  PY_ASSIGN_OR_RETURN(uint64_t wide, u64_from_python(value));
  // For example, 4294967295 passes, while 4294967296 (2^32) gets the OverflowError.
  if (wide > std::numeric_limits<uint32_t>::max()) {
    return Failure::overflow_error("out of range integral type conversion attempted");
  }
  return static_cast<uint32_t>(wide);
}

Outcome<double> f64_from_python(PyObject* value) {
  double out = PyFloat_AsDouble(value);
  // -1.0 is both a real value and the error marker, so PyErr_Occurred decides.
  if (out == -1.0 && PyErr_Occurred()) return Failure::raised();
  return out;
}

std::optional<float> finite_f32(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  auto narrowed = static_cast<float>(value);
  // Catches a finite double beyond the f32 range; for example, 1e39 passes the first check but
  // exceeds the largest f32 (about 3.4e38).
  if (!std::isfinite(narrowed)) return std::nullopt;
  return narrowed;
}

std::optional<std::vector<double>> exact_float_items(PyObject* value) {
  // Only an exact list or tuple qualifies, since the PySequence_Fast macros below need one of
  // those layouts.
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
  PyObject** items = PySequence_Fast_ITEMS(value);
  std::vector<double> out(static_cast<size_t>(n));
  // Reading a float runs no Python code, so the list cannot change meanwhile.
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A single non-float item (an int, a float subclass) discards the partial work, and the
    // caller's general path converts everything again.
    if (!PyFloat_CheckExact(items[i])) return std::nullopt;
    out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(items[i]);
  }
  return out;
}

std::optional<std::vector<Py_ssize_t>> buffer_shape(PyObject* value) {
  if (!PyObject_CheckBuffer(value)) return std::nullopt;
  Py_buffer view;
  // Strided views too (a column of a matrix), which have no contiguous form.
  if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The shape is copied before the release, because view.shape belongs to the view; a 0-d buffer
  // gives an empty vector.
  std::vector<Py_ssize_t> shape(view.shape, view.shape + view.ndim);
  PyBuffer_Release(&view);
  return shape;
}

std::optional<std::vector<double>> buffer_numbers(PyObject* value) {
  if (!PyObject_CheckBuffer(value)) return std::nullopt;
  Py_buffer view;
  // Asking for C-contiguous data lets items be read at a fixed stride; a strided view fails here
  // and answers none.
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<double>> out;
  // Under the buffer protocol a null format means unsigned bytes, which the check below then
  // refuses.
  std::string_view format = view.format != nullptr ? view.format : "B";
  // Only these byte-order prefixes are stripped; any other prefix leaves the format unmatched, so
  // the buffer is refused.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
  // Accepts a 1-D buffer of "f" with 4-byte items or "d" with 8-byte items; anything else leaves
  // out empty, so the answer is none.
  if (view.ndim == 1 && (format == "f" || format == "d") && view.itemsize == (format == "f" ? 4 : 8)) {
    const auto n = static_cast<size_t>(view.shape[0]);
    out.emplace();
    out->reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (format == "f") {
        float v;
        // memcpy reads the item without assuming view.buf is aligned for float.
        std::memcpy(&v, static_cast<const char*>(view.buf) + i * 4, 4);
        out->push_back(v);
      } else {
        double v;
        std::memcpy(&v, static_cast<const char*>(view.buf) + i * 8, 8);
        out->push_back(v);
      }
    }
  }
  // The view is released whether or not its items were taken.
  PyBuffer_Release(&view);
  return out;
}

Outcome<std::vector<float>> vector_from_python(PyObject* value, const std::string& what) {
  std::vector<double> wide;
  if (std::optional<std::vector<double>> numbers = buffer_numbers(value)) {
    wide = std::move(*numbers);
  } else if (std::optional<std::vector<double>> floats = exact_float_items(value)) {
    wide = std::move(*floats);
  } else {
    // The general path, where f64_from_python may run __float__ or __index__, which is why
    // sequence_of takes a tuple snapshot first.
    PY_ASSIGN_OR_RETURN(PyRef items, sequence_of(value, "numbers"));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    wide.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PY_ASSIGN_OR_RETURN(double item, f64_from_python(PyTuple_GET_ITEM(items.get(), i)));
      wide.push_back(item);
    }
  }
  return narrow_vector(wide, what);
}

Outcome<std::vector<float>> narrow_vector(const std::vector<double>& wide, const std::string& what) {
  std::vector<float> out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    std::optional<float> narrowed = finite_f32(wide[i]);
    if (!narrowed) {
      // For example, [1.0, nan] fails with "{what} item 1 is not a finite 32-bit float".
      return Failure::value_error(what + " item " + std::to_string(i) + " is not a finite 32-bit float");
    }
    out.push_back(*narrowed);
  }
  return out;
}

Outcome<std::vector<std::string>> texts_from_python(PyObject* value) {
  PY_ASSIGN_OR_RETURN(PyRef items, sequence_of(value, "str"));
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PY_ASSIGN_OR_RETURN(std::string item, text_from_python(PyTuple_GET_ITEM(items.get(), i)));
    out.push_back(std::move(item));
  }
  return out;
}

Outcome<std::vector<uint64_t>> ids_from_python(PyObject* value) {
  PY_ASSIGN_OR_RETURN(PyRef items, sequence_of(value, "ids"));
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PY_ASSIGN_OR_RETURN(uint64_t id, u64_from_python(PyTuple_GET_ITEM(items.get(), i)));
    out.push_back(id);
  }
  return out;
}

Outcome<core::TextWeightMap> weights_from_python(PyObject* value) {
  if (!PyDict_Check(value)) return Failure::type_error(wrong_type_message(value, "dict"));
  // A snapshot of the items: converting a value may run user code that
  // changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(value));
  if (!items) return Failure::raised();
  core::TextWeightMap out;
  // PyDict_Items answers a list of (key, value) 2-tuples, so the GET_ITEM macros address each pair
  // directly.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PY_ASSIGN_OR_RETURN(std::string key, text_from_python(PyTuple_GET_ITEM(pair, 0)));
    PY_ASSIGN_OR_RETURN(double weight, f64_from_python(PyTuple_GET_ITEM(pair, 1)));
    out.set(std::move(key), static_cast<float>(weight));
  }
  return out;
}

Outcome<core::DecaySpec> decay_from_python(PyObject* value) {
  if (!PyTuple_Check(value)) return Failure::type_error(wrong_type_message(value, "tuple"));
  Py_ssize_t n = PyTuple_GET_SIZE(value);
  if (n != 2) {
    // For example, ("ts",) gives "expected tuple of length 2, but got tuple of length 1".
    return Failure::value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  }
  PY_ASSIGN_OR_RETURN(std::string field, text_from_python(PyTuple_GET_ITEM(value, 0)));
  PY_ASSIGN_OR_RETURN(double half_life, f64_from_python(PyTuple_GET_ITEM(value, 1)));
  return core::DecaySpec{std::move(field), static_cast<float>(half_life)};
}

}  // namespace quivra::python
