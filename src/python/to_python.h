// Engine values to new Python objects. Every function answers a new
// reference, or a `raised` failure when the interpreter could not make the
// object (out of memory). Texts are UTF-8; bytes that are not valid UTF-8
// become U+FFFD, so stored content never fails a conversion.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "python/failure.h"
#include "python/py_ref.h"

namespace quivra::python {

Outcome<PyRef> text_to_python(std::string_view text);
Outcome<PyRef> u64_to_python(uint64_t value);
Outcome<PyRef> f64_to_python(double value);

// A list of `values`, each converted by `convert` (T -> Outcome<PyRef>).
template <typename T, typename Convert>
Outcome<PyRef> list_to_python(const std::vector<T>& values, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return Failure::raised();
  for (size_t i = 0; i < values.size(); ++i) {
    PY_ASSIGN_OR_RETURN(PyRef item, convert(values[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Outcome<PyRef> texts_to_python(const std::vector<std::string>& texts);
Outcome<PyRef> u64s_to_python(const std::vector<uint64_t>& values);
Outcome<PyRef> f32s_to_python(const std::vector<float>& values);

// dict[key] = value (both borrowed); false with an exception set on failure.
bool dict_set(PyObject* dict, std::string_view key, PyObject* value);

// One JSON value as Python objects: null None, booleans bool, integers int
// over the whole u64 and i64 ranges, other numbers float, strings str, arrays
// list, objects dict whose keys are inserted in ascending byte order of the
// key text (a key given twice keeps its later value).
Outcome<PyRef> json_value_to_python(const core::JsonValue& value);

}  // namespace quivra::python
