// The arguments of the Database methods that turn into SQL text, converted
// and checked before the database is taken (see statements.h for the checks
// of the built text).
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "python/arguments.h"
#include "python/failure.h"
#include "python/statements.h"
#include "sql/select_statement.h"

namespace quivra::python {

// Parameter `i` as a table name: a str, folded as the SQL parser folds an
// unquoted name and checked by the store's name rule. A refused name raises
// ValueError with the store's text. REQUIRES: the parameter was given.
Outcome<std::string> table_name_argument(const Arguments& args, size_t i, const char* name);

// create_table(name, mode=None, schema=None): mode None is "text"; schema a
// dict of str to str or None. Refused arguments raise ValueError.
// REQUIRES: `args` parsed by kCreateTableText.
Outcome<BuiltStatement> create_table_from_arguments(const Arguments& args);

// reindex(table, using=None, column=None): using None is "BM25", column None
// is "text". REQUIRES: `args` parsed by kReindexText.
Outcome<BuiltStatement> reindex_from_arguments(const Arguments& args);

// sql_stream(query, batch_size=128): the SELECT to page and the page size
// (0 counts as 1; sizes of 2^32 or more raise OverflowError). Refusals of the
// query raise ValueError. REQUIRES: `args` parsed by
// kSqlStreamText.
struct StreamRequest {
  sql::SelectStatement select;
  uint32_t page_size = 128;
};
Outcome<StreamRequest> stream_from_arguments(const Arguments& args);

}  // namespace quivra::python
