#include "python/database.h"

#include "python/to_python.h"

namespace quivra::python {
namespace {

PyTypeObject* g_database_type = nullptr;
PyTypeObject* g_table_type = nullptr;

PyObject* database_repr(PyObject* self) {
  return boundary([&]() -> Outcome<PyRef> {
    return text_to_python("Database(" + object_of<DatabaseData>(self).payload.path + ")");
  });
}

PyObject* table_repr(PyObject* self) {
  return boundary([&]() -> Outcome<PyRef> {
    return text_to_python("Table(" + object_of<TableData>(self).payload.name + ")");
  });
}

}  // namespace

Outcome<Borrow> take_database_for_table(BorrowFlag& database_flag) {
  Borrow use = Borrow::exclusive(database_flag);
  if (!use.held()) return Failure::panic(kAlreadyBorrowed);
  return use;
}

bool make_database_types() {
  if (g_database_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<DatabaseData>)},
        {Py_tp_repr, reinterpret_cast<void*>(database_repr)},
        {0, nullptr},
    };
    g_database_type = make_heap_type("_quivra_sdk.Database", sizeof(DatabaseObject), slots, false);
    if (g_database_type == nullptr) return false;
  }
  if (g_table_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<TableData>)},
        {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
        {0, nullptr},
    };
    g_table_type = make_heap_type("_quivra_sdk.Table", sizeof(TableObject), slots, false);
    if (g_table_type == nullptr) return false;
  }
  return true;
}

PyTypeObject* database_type() { return g_database_type; }
PyTypeObject* table_type() { return g_table_type; }

}  // namespace quivra::python
