/*
 * Converts the arguments of the Database methods that build SQL text, and table-name parameters,
 * into checked values. Each converter reads parameters by position and fills defaults for optional
 * ones that were not given. A refusal by a statement builder or by the store's name rule becomes
 * ValueError. Failures from the from_python converters pass through unchanged.
 */
#include "python/database_arguments.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/from_python.h"
#include "python/py_ref.h"
#include "db/table_paths.h"

namespace quivra::python {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// The schema dict as (column, type) pairs in the dict's order.
Outcome<Columns> schema_from_python(PyObject* value) {
  if (!PyDict_Check(value)) return Failure::type_error(wrong_type_message(value, "dict"));
  // PyDict_Items returns a new list of (key, value) pairs, so the loop below reads a snapshot and
  // each item is a two-tuple.
  PyRef items = PyRef::steal(PyDict_Items(value));
  if (!items) return Failure::raised();
  Columns out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // A key or type that is not a str ends the whole schema with the converter's failure.
    PY_ASSIGN_OR_RETURN(std::string key, text_from_python(PyTuple_GET_ITEM(pair, 0)));
    PY_ASSIGN_OR_RETURN(std::string type, text_from_python(PyTuple_GET_ITEM(pair, 1)));
    out.emplace_back(std::move(key), std::move(type));
  }
  return out;
}

// A built statement whose table name the store also accepts; refusals
// raise ValueError.
Outcome<BuiltStatement> accepted(core::Result<BuiltStatement> built) {
  if (built.is_error()) return Failure::value_error(built.message());
  // The builder's own checks may still pass a table name that the store refuses, so the built name
  // is checked again.
  const core::Status usable = db::validate_table_name(built->table);
  if (usable.is_error()) return Failure::value_error(usable.message());
  return std::move(built).value();
}

}  // namespace

Outcome<std::string> table_name_argument(const Arguments& args, size_t i, const char* name) {
  PY_ASSIGN_OR_RETURN(std::string given, required_argument(args, i, name, text_from_python));
  // The name is folded before validation, so "Docs" is checked and returned as "docs".
  std::string folded = fold_table_name(given);
  const core::Status usable = db::validate_table_name(folded);
  if (usable.is_error()) return Failure::value_error(usable.message());
  return folded;
}

Outcome<BuiltStatement> create_table_from_arguments(const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, required_argument(args, 0, "name", text_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<std::string> mode, optional_argument(args, 1, "mode", text_from_python));
  PY_ASSIGN_OR_RETURN(auto schema, optional_argument(args, 2, "schema", schema_from_python));
  // With no mode and no schema this builds a "text" table with an empty column list.
  return accepted(create_table_statement(name, mode.value_or("text"), schema.value_or(Columns())));
}

Outcome<BuiltStatement> reindex_from_arguments(const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string table, required_argument(args, 0, "table", text_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<std::string> method, optional_argument(args, 1, "using", text_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<std::string> column, optional_argument(args, 2, "column", text_from_python));
  // The positional order is (table, using, column), but the builder takes the column before the
  // method.
  return accepted(reindex_statement(table, column.value_or("text"), method.value_or("BM25")));
}

Outcome<StreamRequest> stream_from_arguments(const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string query, required_argument(args, 0, "query", text_from_python));
  uint32_t page_size = 128;
  // A null slot means batch_size was not given, and the default of 128 stays.
  if (args[1] != nullptr) {
    PY_ASSIGN_OR_RETURN(page_size, required_argument(args, 1, "batch_size", u32_from_python));
  }
  core::Result<sql::SelectStatement> select = stream_select(query);
  if (select.is_error()) return Failure::value_error(select.message());
  // A batch_size of 0 becomes 1, so every page holds at least one row.
  return StreamRequest{std::move(select).value(), page_size == 0 ? 1u : page_size};
}

}  // namespace quivra::python
