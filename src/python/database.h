// The classes Database and Table.
//
// A Database owns the path it was opened with and the catalog of table
// definitions (the engine database joins them as the table store's calls are
// wired in). Calls on one Database are serialised by its borrow flag: a
// method takes shared or exclusive use before its engine work and a
// conflicting call fails at once (RuntimeError "Already borrowed" / "Already
// mutably borrowed"); a Table method takes its Database exclusively, and a
// conflict there raises the panic exception.
//
// A Table is a name and a strong reference to its Database, which it keeps
// alive; it has no state of its own.
//
// Thread-safety: the objects are guarded by their borrow flags; everything
// here needs the interpreter lock except the engine work run by without_gil.
#pragma once

#include <Python.h>

#include <string>

#include "core/schema.h"
#include "python/borrow.h"
#include "python/failure.h"
#include "python/object.h"
#include "python/py_ref.h"

namespace quivra::python {

struct DatabaseData {
  std::string path;  // as given when opened
  core::TableCatalog catalog;
};
using DatabaseObject = Object<DatabaseData>;

struct TableData {
  PyRef database;  // the Database it came from, kept alive
  std::string name;
};
using TableObject = Object<TableData>;

// Takes a Database's flag for exclusive use on behalf of a Table method; the
// refusal is the panic exception "Already borrowed".
Outcome<Borrow> take_database_for_table(BorrowFlag& database_flag);

// The two types, made once per process; false with an exception set when the
// interpreter refuses.
bool make_database_types();
PyTypeObject* database_type();
PyTypeObject* table_type();

}  // namespace quivra::python
