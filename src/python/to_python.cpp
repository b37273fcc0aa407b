/*
 * Turns engine values (text, unsigned integers, doubles, float vectors and JSON trees) into new
 * Python objects. Each result is held by an owning PyRef inside an Outcome, whose failure means
 * the interpreter raised an exception. Scalars map straight onto CPython constructors. Vectors and
 * JSON arrays go through the list_to_python template, which fills a preallocated list. JSON
 * objects recurse through json_value_to_python and are filled through dict_set.
 */
#include "python/to_python.h"

#include <algorithm>

namespace quivra::python {

Outcome<PyRef> text_to_python(std::string_view text) {
  // The "replace" handler swaps malformed bytes for U+FFFD, so a null result here can only mean
  // the interpreter could not allocate.
  PyRef out = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!out) return Failure::raised();
  return out;
}

Outcome<PyRef> u64_to_python(uint64_t value) {
  PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  if (!out) return Failure::raised();
  return out;
}

Outcome<PyRef> f64_to_python(double value) {
  PyRef out = PyRef::steal(PyFloat_FromDouble(value));
  if (!out) return Failure::raised();
  return out;
}

Outcome<PyRef> texts_to_python(const std::vector<std::string>& texts) {
  return list_to_python(texts, [](const std::string& t) { return text_to_python(t); });
}

Outcome<PyRef> u64s_to_python(const std::vector<uint64_t>& values) {
  return list_to_python(values, u64_to_python);
}

Outcome<PyRef> f32s_to_python(const std::vector<float>& values) {
  // Each float widens to double exactly, so 0.1f arrives in Python as 0.10000000149011612.
  return list_to_python(values, [](float v) { return f64_to_python(static_cast<double>(v)); });
}

bool dict_set(PyObject* dict, std::string_view key, PyObject* value) {
  PyRef key_object = PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
  // The short-circuit skips PyDict_SetItem when the key cannot be built; the exception is already
  // set then. The dict takes its own references, and key_object drops this function's reference on
  // return.
  return key_object && PyDict_SetItem(dict, key_object.get(), value) == 0;
}

Outcome<PyRef> json_value_to_python(const core::JsonValue& value) {
  switch (value.kind()) {
    case core::JsonKind::Null:
      return PyRef::none();
    case core::JsonKind::Bool:
      return PyRef::borrow(value.bool_value() ? Py_True : Py_False);
    case core::JsonKind::Integer: {
      // The unsigned path keeps values above INT64_MAX, such as 18446744073709551615, exact.
      PyRef out = PyRef::steal(value.is_u64() ? PyLong_FromUnsignedLongLong(value.u64_value())
                                              : PyLong_FromLongLong(value.i64_value()));
      if (!out) return Failure::raised();
      return out;
    }
    case core::JsonKind::Float:
      return f64_to_python(value.float_value());
    case core::JsonKind::String:
      return text_to_python(value.string_value());
    case core::JsonKind::Array:
      return list_to_python(value.elements(), json_value_to_python);
    case core::JsonKind::Object: {
      std::vector<const core::JsonMember*> members;
      members.reserve(value.members().size());
      for (const core::JsonMember& m : value.members()) members.push_back(&m);
      // A stable sort keeps repeated keys in document order. The later duplicate is inserted last
      // and overwrites the earlier one: {"b":1,"a":2,"b":3} becomes {'a': 2, 'b': 3}.
      std::stable_sort(members.begin(), members.end(),
                       [](const core::JsonMember* a, const core::JsonMember* b) { return a->key < b->key; });
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return Failure::raised();
      for (const core::JsonMember* m : members) {
        // If a nested conversion fails, the partly filled dict is released when its PyRef goes out
        // of scope.
        PY_ASSIGN_OR_RETURN(PyRef item, json_value_to_python(m->value));
        if (!dict_set(dict.get(), m->key, item.get())) return Failure::raised();
      }
      return dict;
    }
  }
  // Reached only for a kind outside the cases above.
  return Failure::panic("unknown JSON value kind");
}

}  // namespace quivra::python
