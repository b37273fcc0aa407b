// The extension module _quivra_sdk: multi-phase initialisation with one
// execution step that adds the public functions (local, connect) and classes, each also named
// in `__all__`. Importing runs no engine code and touches no file, variable
// or thread; it registers the wait at exit for the engine work of daemon
// threads (gil.h). The type objects are made once per process and shared by every
// module object (a reload builds a new module over the same types), so the
// module refuses sub-interpreters.
#include <Python.h>

#include "python/database.h"
#include "python/failure.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace quivra::python {
namespace {

// Adds `value` as the attribute `name` and appends the name to `__all__`
// (once: a reload runs the execution step again on the same module).
bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (PyObject_SetAttrString(module, name, value) < 0) return false;
  PyRef name_object = PyRef::steal(PyUnicode_FromString(name));
  if (!name_object) return false;
  int listed = PySequence_Contains(all.get(), name_object.get());
  if (listed < 0) return false;
  return listed == 1 || PyList_Append(all.get(), name_object.get()) == 0;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return add_public(module, name, reinterpret_cast<PyObject*>(type));
}

// The module functions, bound to the module like PyModule_AddFunctions does.
bool add_functions(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def = database_functions(); def->ml_name != nullptr; ++def) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function || !add_public(module, def->ml_name, function.get())) return false;
  }
  return true;
}

int exec_module(PyObject* module) {
  if (!make_panic_type() || !make_result_types() || !make_database_types()) return -1;
  if (!wait_for_released_threads_at_exit()) return -1;
  if (!add_functions(module)) return -1;
  if (!add_type(module, "Database", database_type()) || !add_type(module, "Table", table_type()) ||
      !add_type(module, "SearchResults", search_results_type()) ||
      !add_type(module, "AnalyticsResults", analytics_results_type())) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quivra_sdk",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quivra::python

extern "C" PyMODINIT_FUNC PyInit__quivra_sdk(void) {
  return PyModuleDef_Init(&quivra::python::module_def);
}
