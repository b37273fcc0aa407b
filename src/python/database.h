// The classes Database and Table, and the module functions local and connect.
//
// A Database owns the path it was opened with, the engine database opened on
// that path and the catalog of table definitions loaded from its
// "catalog.json". Calls on one Database are serialised by its borrow flag: a
// method converts its arguments, then takes shared or exclusive use before
// its engine work, and a conflicting call fails at once (RuntimeError
// "Already borrowed" / "Already mutably borrowed"). A Table method takes its
// Database exclusively, and a conflict there raises the panic exception.
//
// Table names from Python are folded as the SQL parser folds an unquoted
// name (ASCII letters lower-cased) and checked by the store's name rule in
// every method that takes one; a refused name raises ValueError.
//
// A Table is a (folded) name and a strong reference to its Database, which
// it keeps alive; it has no state of its own.
//
// The interpreter lock is released around opening a database, Database.sql,
// each page of Database.sql_stream and the engine call of fetch_documents;
// every other method holds it throughout.
//
// Thread-safety: the objects are guarded by their borrow flags; everything
// here needs the interpreter lock except the engine work run by without_gil.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "core/schema.h"
#include "python/borrow.h"
#include "python/failure.h"
#include "python/object.h"
#include "python/py_ref.h"
#include "query/session.h"

namespace quivra::db {
class EngineDatabase;
}

namespace quivra::python {

struct DatabaseData {
  std::string path;                               // as given when opened
  std::unique_ptr<db::EngineDatabase> engine;  // never null
  core::TableCatalog catalog;
  uint64_t catalog_writer_term = 0;  // see query::QuerySession

  DatabaseData(std::string path, std::unique_ptr<db::EngineDatabase> engine, core::TableCatalog catalog);
  DatabaseData(DatabaseData&&) noexcept;
  ~DatabaseData();

  // What a SQL statement runs against. REQUIRES: exclusive use of the object.
  query::QuerySession session() { return query::QuerySession{path, *engine, catalog, &catalog_writer_term}; }
};
using DatabaseObject = Object<DatabaseData>;

struct TableData {
  PyRef database;    // the Database it came from, kept alive
  std::string name;  // folded, accepted by the store's name rule
};
using TableObject = Object<TableData>;

// Takes a Database's flag for exclusive use on behalf of a Table method; the
// refusal is the panic exception "Already borrowed".
Outcome<Borrow> take_database_for_table(BorrowFlag& database_flag);

// A new Table bound to `database` (a Database object) and `name`.
Outcome<PyRef> new_table(PyObject* database, std::string name);

// The types, made once per process; false with an exception set when the
// interpreter refuses.
bool make_database_types();
PyTypeObject* database_type();
PyTypeObject* table_type();

// The module functions `local` and `connect`, ended by a null entry. The
// entries live as long as the process.
PyMethodDef* database_functions();

// Defined in table.cpp: the methods of Table, ended by a null entry.
PyMethodDef* table_methods();

}  // namespace quivra::python
