/*
 * Builds the module's heap types from a slot list; the types are immutable and cannot be
 * instantiated from Python unless instantiable is set.
 */
#include "python/object.h"

namespace quivra::python {

PyTypeObject* make_heap_type(const char* qualified_name, size_t basic_size, PyType_Slot* slots,
                             bool instantiable) {
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{qualified_name, static_cast<int>(basic_size), 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace quivra::python
