// Module definition of _quivra_sdk: multi-phase initialisation, so the module
// state lives in the module object and the module can be loaded by
// sub-interpreters.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quivra::python {
namespace {

PyModuleDef_Slot module_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quivra_sdk",
    "Embedded hybrid search and analytics database.",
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
