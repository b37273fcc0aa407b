/*
 * Reads a docstring's text signature into parameter names and a required count, then matches call
 * arguments against them, raising TypeErrors in the interpreter's wording. The tuple-and-dict form
 * rebuilds its arguments as a vectorcall stack plus a keyword-name tuple and hands them to the
 * vectorcall parser, so both forms share one set of checks.
 */
#include "python/arguments.h"

#include <algorithm>
#include <cstring>

#include "python/py_ref.h"

namespace quivra::python {
namespace {

// Strips only spaces; a tab or newline around a parameter would stay part of its name.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The serial comma appears only for three or more names: two give "'a' and 'b'", three give
      // "'a', 'b', and 'c'".
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string count_given(Py_ssize_t n) { return std::to_string(n) + (n == 1 ? " was" : " were"); }

// Always false, so a caller can return fail(...) directly as its parse result.
bool fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

Signature::Signature(std::string_view owner, std::string_view doc) {
  size_t open = doc.find('(');
  size_t close = doc.find(')');
  // Without '(' the name is empty, so the display becomes "()" or "{owner}.()".
  std::string_view name = doc.substr(0, open == std::string_view::npos ? 0 : open);
  display_ = (owner.empty() || owner == name) ? std::string(name) + "()"
                                               : std::string(owner) + "." + std::string(name) + "()";
  // On a malformed signature there are no parameters, so any call that passes an argument fails.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  std::string_view list = doc.substr(open + 1, close - open - 1);
  bool seen_default = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty() || item == "$self" || item == "$module" || item == "$type") continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Only parameters before the first default count as required: "f(a, b=1, c)" gives required_
      // 1 even though c has no default.
      if (!seen_default) ++required_;
    } else {
      seen_default = true;
    }
    names_.emplace_back(trim(item.substr(0, eq)));
  }
  // Names beyond kMaxParameters are dropped to fit the fixed array in Arguments, and required_ is
  // clamped to match.
  if (names_.size() > kMaxParameters) names_.resize(kMaxParameters);
  required_ = std::min(required_, names_.size());
}

bool Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Arguments& out) const {
  const auto n = static_cast<Py_ssize_t>(names_.size());
  if (nargs > n) {
    // With no optional parameters the message gives a single count; otherwise it gives a range
    // such as "from 1 to 3".
    if (required_ == names_.size()) {
      return fail(display_ + " takes " + std::to_string(n) + " positional arguments but " + count_given(nargs) +
                  " given");
    }
    return fail(display_ + " takes from " + std::to_string(required_) + " to " + std::to_string(n) +
                " positional arguments but " + count_given(nargs) + " given");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<size_t>(i)) = args[i];

  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    // The conversion has already set a Python exception, which is left in place.
    if (utf8 == nullptr) return false;
    std::string_view key_text(utf8, static_cast<size_t>(size));
    auto it = std::find(names_.begin(), names_.end(), key_text);
    if (it == names_.end()) {
      return fail(display_ + " got an unexpected keyword argument '" + std::string(key_text) + "'");
    }
    auto index = static_cast<size_t>(it - names_.begin());
    // A slot already filled by a positional argument or an earlier keyword is a duplicate.
    if (out[index] != nullptr) {
      return fail(display_ + " got multiple values for argument '" + std::string(key_text) + "'");
    }
    out.slot(index) = args[nargs + j];
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < required_; ++i) {
    if (out[i] == nullptr) missing.push_back(names_[i]);
  }
  if (!missing.empty()) {
    return fail(display_ + " missing " + std::to_string(missing.size()) + " required positional " +
                (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  }
  return true;
}

bool Signature::parse(PyObject* args, PyObject* kwargs, Arguments& out) const {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // Positional values come first and keyword values follow in dict order, the layout the
  // vectorcall parse expects.
  std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef kwnames;
  if (nkw > 0) {
    kwnames = PyRef::steal(PyTuple_New(nkw));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t j = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key is increfed to leave the dict's own
      // reference intact.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), j, key);
      stack[static_cast<size_t>(nargs + j)] = value;
      ++j;
    }
  }
  // The borrowed values stay alive through `args` and `kwargs` for the call.
  return parse(stack.data(), nargs, kwnames.get(), out);
}

}  // namespace quivra::python
